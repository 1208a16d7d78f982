// The options of how an image is read (--page, --level, --region, --range,
// --alpha, --max-pixels) and the `spots info` command.
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

#include "imageio/image_reader.h"

namespace spot {

// The options as typed; checked by parse_input_options.
struct input_texts {
    std::string page, level, region, range, alpha, max_pixels;
};

void add_input_options(CLI::App* command, input_texts& t);

// Throws std::invalid_argument naming the option and what it expects.
read_options parse_input_options(const CLI::App& command, const input_texts& t);

// The options given, as words of a command line (" --level 1 --range auto"),
// for showing the command that reads the same way; checked texts need no
// quoting.
std::string input_option_words(const CLI::App& command, const input_texts& t);

// Prints each file's format, pages and levels; 0 when every file could be
// read, else 1 (with one message line per file on standard error).
int run_info(const std::vector<std::string>& files);

}  // namespace spot
