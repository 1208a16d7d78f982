// The options of `spots detect` and `spots sweep`: their definitions for
// CLI11, and the option texts turned into settings by one family of
// parsers, each refusing with "<option>: expected <what>, got '<text>'".
// The detector's parameters are checked by detector_parameters' check().
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/spots/batch.h"
#include "cli/spots/shell_words.h"
#include "cli/spots/sweep.h"

namespace spot {

struct usage_error : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

[[noreturn]] void refuse(const std::string& option, const std::string& expected, const std::string& text);
// "a,b,,c" as {"a", "b", "", "c"} (one empty part for "").
std::vector<std::string> split_list(const std::string& text, char separator);
// An integer from lo to hi, as strtoll reads it.
int64_t parse_integer(const std::string& option, const std::string& text, int64_t lo, int64_t hi,
                      const std::string& expected);
// Digits only, at most `most`.
bool read_count(const std::string& text, uint64_t most, uint64_t& out);
uint64_t parse_count(const std::string& option, const std::string& text, uint64_t most,
                     const std::string& expected);
// Any number strtod reads (inf and nan included: the range is the check's).
double parse_real(const std::string& option, const std::string& text);

// The detector's parameters as typed (the library's defaults until given).
struct parameter_texts {
    std::string dmax, cmin, amin, minc, miter, lowsc, roi_side;
};

// How an image is read (--page, --level, --region, --range, --alpha,
// --max-pixels), as typed.
struct input_texts {
    std::string page, level, region, range, alpha, max_pixels;
    bool no_rotate = false;
};

constexpr std::size_t output_count = 6;  // --ellipses, --labels, --label-map, --overlay, --json, --csv

struct detect_options {
    parameter_texts parameters;
    std::string mask, out_dir, jobs, threads, memory, tile, overlap = "256", overlay_level;
    std::string line_width = "0", line_colour, report, table;
    bool numbers = false;
    std::string outputs[output_count];
    std::vector<std::string> images;
    input_texts input;
    bool quiet = false, verbose = false, slide_seeds = false, recursive = false;
    detect_options();
};

struct sweep_options {
    detect_options common;  // parameters, mask, reading, overlay, jobs, memory, quiet
    std::string image;
};

void add_detect_options(CLI::App* detect, detect_options& o);
void add_sweep_options(CLI::App* sweep, sweep_options& o);

// Throw usage_error (std::invalid_argument) naming the option.
run_settings settings_from(const CLI::App& detect, const detect_options& o);
sweep_plan sweep_plan_from(const CLI::App& sweep, const sweep_options& o);

}  // namespace spot
