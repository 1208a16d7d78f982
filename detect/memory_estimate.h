// How much memory a detection takes, known before the image is read: lets a
// front end that runs several images at once keep them within the memory
// the machine has.
#pragma once

#include <cstdint>

namespace spot {

// Estimated most bytes held at once by find_blobs on an image of rows x cols
// x planes, counting the image as doubles, the all-ones ibuffer, both
// pyramids and the label images; measured on photos, with some room. Sizes
// whose product does not fit give UINT64_MAX.
uint64_t peak_bytes_estimate(int64_t rows, int64_t cols, int32_t planes);

}  // namespace spot
