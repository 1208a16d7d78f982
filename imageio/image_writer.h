// Pictures out through libvips: interleaved 8-bit rows (1 grey or 3 RGB
// channels) encoded in memory as PNG, JPEG or TIFF.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace spot {

enum class encoded_format { png, jpeg, tiff };

// Throws std::runtime_error with libvips's reason if encoding fails.
std::vector<unsigned char> encode_rows(const uint8_t* pixels, int32_t width, int32_t height,
                                       int32_t channels, encoded_format format);

}  // namespace spot
