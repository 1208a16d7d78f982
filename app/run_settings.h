// The settings of a run over many images, and how it shares the cores: the
// images at once (jobs), the threads of each image's detection, and the
// library's thread pool (core/parallel.h) that runs them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "app/output_names.h"
#include "detect/detector_parameters.h"
#include "imageio/image_reader.h"
#include "render/render.h"

namespace spot {

struct run_settings {
    detector_parameters parameters;
    output_plan names;  // outputs, mask, --out-dir, --report
    overlay_style overlay;
    std::string command_line;  // shown in the report
    int jobs = 0;  // images at once; 0: from the cores (share_cores)
    // parameters.threads 0: the cores left over by the images at once
    uint64_t memory_limit = 0;  // bytes the images held at once may take; 0: the memory available
    bool quiet = false;
    bool verbose = false;
    read_options read;  // page, level, region, range, alpha, pixel limit
    bool table_json_lines = false;  // names.table: JSON Lines, else CSV
};

// The images at once (jobs) and the threads per image for `images` images:
// what the settings ask, the rest filled in from the cores the process may
// use so that jobs x threads does not exceed them (one image: every core on
// it; many: one image per core).
struct core_share {
    int32_t jobs, threads;
};
core_share share_cores(int32_t jobs, int32_t threads, std::size_t images);

// Runs task(i) for i = 0 .. count - 1, share.jobs at once, on the library's
// thread pool (core/parallel.h). The pool keeps as many workers as one call
// has asked for; it is first made large enough for share.jobs detections of
// share.threads threads each, so that a detection started by a worker finds
// the helpers it asks for.
void run_tasks(const core_share& share, std::size_t count, const std::function<void(std::size_t)>& task);

}  // namespace spot
