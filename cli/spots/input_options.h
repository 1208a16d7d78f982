// The options of how an image is read (--page, --level, --region, --range,
// --alpha, --max-pixels).
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

#include "cli/spots/options.h"
#include "imageio/image_reader.h"

namespace spot {

void add_input_options(CLI::App* command, input_texts& t);

// Throws std::invalid_argument naming the option and what it expects.
read_options parse_input_options(const CLI::App& command, const input_texts& t);

// The options given, as words of a command line (" --level 1 --range auto"),
// for showing the command that reads the same way (shell_word).
std::string input_option_words(const CLI::App& command, const input_texts& t);

}  // namespace spot
