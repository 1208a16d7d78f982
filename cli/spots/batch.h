// One `spots detect` run: the list of images, and the jobs that process
// them (app/image_job.h) on the library's thread pool (core/parallel.h).
//
// Every image is read, detected and written by one job (`-j`), its detection
// on `--threads` threads; images share nothing but the (read-only) mask, and
// a result never depends on either count. An image is started only when its
// estimated memory need fits beside the images running. What goes to
// standard output, and every message, is emitted in input order.
#pragma once

#include <cstddef>
#include <vector>

#include "app/image_list.h"
#include "app/run_settings.h"

namespace spot {

// Runs every image (named by name_outputs); returns the number that failed.
std::size_t run_jobs(const std::vector<named_image>& images, const run_settings& settings);

}  // namespace spot
