#include "detect/memory_estimate.h"

#include <limits>

namespace spot {

namespace {

// Bytes per pixel: measured peaks of 32 (one plane) and 66 (three planes)
// on 12-megapixel pictures, rounded up.
constexpr uint64_t bytes_per_pixel_base = 18;
constexpr uint64_t bytes_per_pixel_plane = 18;
// Tables, logs and the like that do not grow with the image.
constexpr uint64_t fixed_bytes = uint64_t{1} << 20;

}  // namespace

uint64_t peak_bytes_estimate(int64_t rows, int64_t cols, int32_t planes) {
    constexpr uint64_t none = std::numeric_limits<uint64_t>::max();
    if (rows < 0 || cols < 0 || planes < 0) return none;
    const uint64_t per_pixel = bytes_per_pixel_base + bytes_per_pixel_plane * static_cast<uint64_t>(planes);
    const uint64_t r = static_cast<uint64_t>(rows), c = static_cast<uint64_t>(cols);
    if (c != 0 && r > none / c) return none;
    const uint64_t pixels = r * c;
    if (pixels != 0 && per_pixel > (none - fixed_bytes) / pixels) return none;
    return pixels * per_pixel + fixed_bytes;
}

}  // namespace spot
