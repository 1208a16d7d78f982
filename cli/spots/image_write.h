// Pictures out: a one- or three-plane double buffer as an 8-bit PNG, JPEG,
// TIFF or PNM file, encoded in memory so that the caller can write it
// atomically or to standard output.
//
// Samples become floor(value * 255.5). PNM keeps the low eight bits of that
// integer exactly like pnm/pnm.h's writer, so its files are the ones
// spotfind writes; the other formats clamp it to 0..255.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/buffer.h"

namespace spot {

enum class picture_format { png, jpeg, tiff, pnm };

// By the extension of `name` (.png, .jpg, .jpeg, .tif, .tiff, .ppm, .pgm,
// .pnm, any case); "-" is PNG. False for anything else.
bool picture_format_for(const std::string& name, picture_format& format);

// Throws std::invalid_argument for a picture of neither 1 nor 3 planes.
std::vector<unsigned char> encode_picture(const buffer<double>& picture, picture_format format);
// A byte picture (render/render.h) as it is: its bytes are already the
// writer's, an eighth of a double picture's memory.
std::vector<unsigned char> encode_picture(const buffer<uint8_t>& picture, picture_format format);
// Interleaved rows in file order (channels 1 or 3).
std::vector<unsigned char> encode_rows(const std::vector<uint8_t>& pixels, int32_t width,
                                       int32_t height, int32_t channels, picture_format format);

}  // namespace spot
