// Image files in for spots, through the one image reader
// (imageio/image_reader.h): the detector's double buffer, the weights the
// file itself brings (alpha as a mask, blank samples) and the range its
// colours are reported in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/buffer.h"
#include "imageio/image_reader.h"

namespace spot {

struct decoded_image {
    owned_buffer<double> pixels;
    owned_buffer<int32_t> weights;  // null: every pixel counts once
    int32_t value_max = 255;        // 255, 65535, a PNM maxval, or 1 for numbers
    std::string format;
};

// A file, or bytes already read (standard input); `name` only names it in
// messages. Throw image_error.
decoded_image decode_image_file(const std::string& path, const read_options& options = {});
decoded_image decode_image(const std::vector<unsigned char>& bytes, const std::string& name,
                           const read_options& options = {});

// A whole file, or the image on standard input for "-" (read_standard_input
// in cli/spots/image_size.h). Throws image_error.
std::vector<unsigned char> read_whole_file(const std::string& path);

}  // namespace spot
