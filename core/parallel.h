// Work spread over the cores of the process.
//
// The library has one small pool of worker threads (std::thread), made when
// first needed and reused by every later call, in every caller thread. A
// caller hands it a number of tasks; the tasks are taken in ascending order,
// one at a time, by the caller itself and by up to threads - 1 workers, and
// parallel_for returns when every task is done. The caller always takes
// part, so a job finishes even when every worker is busy with another
// caller's job (several images detected at once share the pool).
//
// Workers run only the tasks they are given: they never call back into a
// host program (MATLAB, Octave, Python), whose interfaces belong to the
// calling thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace spot {

// The number of cores the process may run on (its CPU affinity), at least 1.
int32_t available_cores();

// A thread count as the detector's parameters give it: 0 (or less) is every
// core the process may use, anything else itself.
int32_t resolve_threads(int32_t threads);

// Runs task(i, worker) for i = 0 .. tasks - 1 on at most `threads` threads
// (the caller counts as one); `worker` (0 .. threads - 1) tells the thread
// apart, so that each can keep scratch of its own. The first exception a
// task throws is rethrown here once every task has stopped; the tasks not
// yet started are then skipped.
void parallel_for(int32_t threads, int64_t tasks,
                  const std::function<void(int64_t task, int32_t worker)>& task);

// A level of `cols` columns and `pixels` pixels cut into runs of whole
// columns for `threads` threads: one run on the caller's thread when the
// level is small or one thread is asked for, else about four runs per thread
// of at most `longest` columns each (so that a thread that is slowed down
// holds up little).
struct column_runs {
    column_runs(int32_t cols, std::size_t pixels, int32_t threads, int32_t longest) {
        constexpr std::size_t least_parallel = 1 << 14;
        this->threads = pixels < least_parallel || cols < 2 ? 1 : std::max(threads, 1);
        run_cols = this->threads == 1 ? std::max(cols, 1)
                                      : std::clamp((cols + 4 * this->threads - 1) /
                                                       (4 * this->threads),
                                                   1, longest);
        this->cols = cols;
        count = (static_cast<int64_t>(cols) + run_cols - 1) / run_cols;
    }
    int32_t start(int64_t i) const { return static_cast<int32_t>(i * run_cols); }
    int32_t end(int64_t i) const {
        return static_cast<int32_t>(std::min<int64_t>(cols, (i + 1) * run_cols));
    }
    // run(i, first column, end column, worker) for every run.
    template <typename Run>
    void each(Run&& run) const {
        parallel_for(threads, count, [&](int64_t i, int32_t worker) {
            run(i, start(i), end(i), worker);
        });
    }

    int32_t threads;
    int32_t run_cols;
    int32_t cols;
    int64_t count;
};

}  // namespace spot
