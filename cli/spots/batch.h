// One `spots detect` run: the list of images, the names of their outputs,
// and the workers that process them.
//
// Every image is read, detected and written by one job (`-j`), its detection
// on `--threads` threads; images share nothing but the (read-only) mask, and
// a result never depends on either count. What goes to standard output, and
// every message, is emitted in input order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/spots/blob_table.h"
#include "cli/spots/image_write.h"
#include "cli/spots/overlay.h"
#include "imageio/image_reader.h"

namespace spot {

enum class output_kind { ellipses, labels, overlay, json, csv };
const char* option_name(output_kind kind);  // "--ellipses", ...

struct output_request {
    output_kind kind;
    std::string pattern;  // may hold {name}, {ext}, {dir}; "-" is standard output
    picture_format format = picture_format::png;  // pictures only
};

struct run_settings {
    detector_parameters parameters;
    std::optional<std::string> mask_pattern;
    std::vector<output_request> outputs;
    overlay_style overlay;
    std::string report;        // the HTML report's path, "" for none
    std::string command_line;  // shown in the report
    std::string out_dir;  // "" for none
    int jobs = 0;  // images at once; 0: from the cores (run_jobs)
    // parameters.threads 0: the cores left over by the images at once
    uint64_t memory_limit = 0;  // bytes the images held at once may take; 0: the memory available
    bool quiet = false;
    bool verbose = false;
    read_options read;  // page, level, region, range, alpha, pixel limit
};

// Output names used with --out-dir when no output is named.
std::vector<output_request> default_outputs();

struct image_job {
    std::string input;                 // as given, or folder/file
    std::string error;                 // set when the input could not even be listed
    std::vector<std::string> outputs;  // one per output request
    std::optional<std::string> mask;
};

// Replaces {name} (the input's file name without its last extension;
// "stdin" for "-"), {ext} (that extension without the dot), {file} (the
// whole file name, "stdin" for "-") and {dir} (the input's folder, "." if
// none). Throws std::invalid_argument for any other
// {...}.
std::string expand_pattern(const std::string& pattern, const std::string& input);
bool has_placeholder(const std::string& pattern);

struct image_list {
    std::vector<image_job> jobs;
    std::vector<std::string> skipped;  // files of the folders that are not images, sorted
};

// Files and folders as given: a folder stands for its image files (by
// image extension or by content), sorted by name.
image_list list_images(const std::vector<std::string>& inputs);

// "skipped 3 files that are not images: a/notes.txt, ..." (the first ten
// names); "" when none was.
std::string skipped_summary(const std::vector<std::string>& skipped);

// Fills the output and mask names of every job; throws std::invalid_argument
// when two outputs would share a file, an output would overwrite an input,
// or several images would go to one standard output.
void name_outputs(std::vector<image_job>& jobs, const run_settings& settings);

// "" when the image has a level lowsc; otherwise why the detection can
// only be empty, with the range that makes sense.
std::string lowsc_problem(int32_t lowsc, int32_t rows, int32_t cols);

// A mask file as the detector's ibuffer: its sample values as counts.
// Throws std::exception naming what is wrong.
owned_buffer<int32_t> read_mask(const std::string& path);

// Runs work() on the calling thread and on up to threads - 1 more, started
// here, and returns when all have returned; work() takes its own tasks.
void run_workers(std::size_t threads, const std::function<void()>& work);

// Runs every job; returns the number that failed.
std::size_t run_jobs(const std::vector<image_job>& jobs, const run_settings& settings);

// The images at once (jobs) and the threads per image for `images` images:
// what the settings ask, the rest filled in from the cores the process may
// use so that jobs x threads does not exceed them (one image: every core on
// it; many: one image per core).
run_settings share_cores(const run_settings& settings, std::size_t images);

}  // namespace spot
