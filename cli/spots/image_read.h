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

// An image as the reader gave it: level 0 as samples (8/16-bit files) or
// doubles. Everything reads it through detector_input(), so samples are
// never copied as doubles.
struct decoded_image {
    image_read read;

    // 255, 65535, a PNM maxval, or 1 for numbers.
    int32_t value_max() const { return read.value_max; }

    const buffer<int32_t>* weights() const { return read.weights.get(); }
    // The detector's ibuffer: `mask` (the --mask counts, or null) with the
    // pixels the file itself rules out (alpha 0, blank samples) at 0; `own`
    // holds it when it is a new one. Null when every pixel counts once.
    const buffer<int32_t>* detector_weights(const buffer<int32_t>* mask,
                                            owned_buffer<int32_t>& own) const;
    int32_t rows() const { return read.rows(); }
    int32_t cols() const { return read.cols(); }
    int32_t planes() const { return read.planes(); }
    // What the detector reads.
    level0 detector_input() const {
        return read.doubles ? level0(*read.doubles) : level0(read.samples);
    }
    // rows x cols x planes with no elements, for pictures of the image's size.
    buffer<double> shape() const { return buffer<double>{rows(), cols(), planes(), nullptr}; }
};

// A file, or bytes already read (standard input); `name` only names it in
// messages. Throw image_error.
decoded_image decode_image_file(const std::string& path, const read_options& options = {});
decoded_image decode_image(const std::vector<unsigned char>& bytes, const std::string& name,
                           const read_options& options = {});

}  // namespace spot
