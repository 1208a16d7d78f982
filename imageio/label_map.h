// The label image as a file other programs read as numbers: each pixel the
// 1-based index of its blob (the JSON's "index"), 0 where there is none,
// written losslessly by libvips as a 16-bit grey PNG or a 32-bit unsigned
// grey TIFF (deflate).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/buffer.h"

namespace spot {

enum class label_map_format { png, tiff };

// The most a 16-bit PNG holds.
constexpr int32_t png_label_limit = 65535;

// By the extension of `name` (.png, .tif, .tiff, any case); false for any
// other. "-" (standard output) is not named by this: see label_map_format_of.
bool label_map_format_for(const std::string& name, label_map_format& format);

// For standard output, by the largest label: PNG when it fits, else TIFF.
label_map_format label_map_format_of(int32_t largest);

// The largest value of a label image (0 for none).
int32_t largest_label(const buffer<int32_t>& limg);

// A label image that the chosen format cannot hold.
class label_map_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The file's bytes. Throws label_map_error for a PNG of labels above
// png_label_limit ("the largest label, 70000, does not fit a 16-bit PNG
// (at most 65535); name a .tif file") or a label below 0, and
// std::runtime_error with libvips's reason if encoding fails.
std::vector<unsigned char> encode_label_map(const buffer<int32_t>& limg, label_map_format format);

}  // namespace spot
