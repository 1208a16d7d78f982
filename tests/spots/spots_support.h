// Helpers of the spots tests: the fixtures, running the program, and the
// library's own answer for the same pixels.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/blob_table.h"
#include "cli/spots/image_read.h"
#include "core/buffer.h"
#include "support/support.h"

namespace spot::test {

std::string spots_path();
std::string data_file(const std::string& name);

// What a fixture's pixels are made from.
enum class pixels { rgb8, grey8, rgb16, grey16, jpeg };

struct format_case {
    const char* file;
    pixels kind;
};
// Every format fixture the build writes (make_fixtures.cpp) that the reader takes.
const std::vector<format_case>& format_cases();
// A case's file name as a test name: "rgb8.ppm" becomes "rgb8_ppm".
std::string format_case_name(const ::testing::TestParamInfo<format_case>& info);

// The samples the readers must deliver for a fixture, as the detector's
// double buffer; JPEG files are decoded here with libjpeg directly.
owned_buffer<double> expected_pixels(const format_case& c);
int32_t expected_value_max(pixels kind);

// The values a decoded image stands for, as doubles.
owned_buffer<double> doubles_of(const decoded_image& image);

// The mask fixture as an ibuffer.
owned_buffer<int32_t> expected_mask();

// Arguments that spots refuses, and what it must say.
struct refusal_case {
    std::vector<std::string> args;
    const char* message;
};

// Runs spots with the arguments.
process_result run_spots(const std::vector<std::string>& args, const std::string& stdin_path = "");

// Compares a "spots-blobs" document with find_blobs on `image` with the
// same parameters (and ibuffer): every number exactly, the semi-axes and the
// orientation against the renderer's eigen-decomposition.
void expect_same_blobs(const nlohmann::json& doc, const buffer<double>& image, int32_t value_max,
                       const detector_parameters& p, const buffer<int32_t>* ibuffer);

// The lines of a text, without their line ends.
std::vector<std::string> lines_of(const std::string& text);

// The data of a report page (its "spots-data" script), or null.
nlohmann::json report_data(const std::string& page);

// Names of the regular files in a folder, sorted.
std::vector<std::string> list_files(const std::string& dir);

}  // namespace spot::test
