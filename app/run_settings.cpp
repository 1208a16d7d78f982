/*
 * Splits the cores between the images run at once and the threads within each, keeping a positive
 * count the caller gives, and runs tasks with that split.
 */
#include "app/run_settings.h"

#include <algorithm>

#include "core/parallel.h"

namespace spot {

core_share share_cores(int32_t jobs, int32_t threads, std::size_t images) {
    const int32_t cores = available_cores();
    const int32_t most_jobs = static_cast<int32_t>(std::clamp<std::size_t>(images, 1, 1024));
    if (jobs <= 0) jobs = std::clamp(threads > 0 ? cores / threads : cores, 1, most_jobs);
    // With 8 cores, 3 images and both counts open, jobs becomes 3 and threads 8 / 3 = 2.
    if (threads <= 0) threads = std::max(1, cores / std::min(jobs, most_jobs));
    return {jobs, threads};
}

void run_tasks(const core_share& share, std::size_t count, const std::function<void(std::size_t)>& task) {
    const int32_t at_once = static_cast<int32_t>(std::min<std::size_t>(static_cast<std::size_t>(share.jobs), count));
    if (at_once > 1) {
        const int32_t all = at_once * share.threads;
        parallel_for(all, all, [](int64_t, int32_t) {});
    }
    parallel_for(at_once, static_cast<int64_t>(count), [&](int64_t i, int32_t) { task(static_cast<std::size_t>(i)); });
}

}  // namespace spot
