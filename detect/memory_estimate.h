// How much memory a run of the detector takes, from the image's size alone,
// known before the image is read: lets a front end refuse an image the
// machine cannot hold, or run several at once within the memory it has.
//
// The figures follow the buffers the library holds at each step:
//   level 0        the caller's samples (1 or 2 bytes) or doubles (8), and
//                  the ibuffer (4 bytes a pixel) when one is given
//   detection      the most find_blobs adds at once: the pyramids above
//                  level 0 during the support filter, or the label image,
//                  the level-1 labels and the per-thread pair tallies while
//                  level 0 is labelled, or the blob tables while merging
//   pictures       one byte picture beside the label image and the blob
//                  list, drawn after detection
// and 16 MB for the program itself.
// The blob count is not known before a run; it is taken as one label per 128
// pixels (photos give one per 150 to 250), so the estimate errs high for
// ordinary pictures and low only for pure noise.
#pragma once

#include <cstdint>
#include <string>

namespace spot {

// Sums and products of byte counts that stay at UINT64_MAX past it, so that
// an image too large to count is still too large.
inline uint64_t saturated_add(uint64_t a, uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}
inline uint64_t saturated_times(uint64_t a, uint64_t b) {
    return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b;
}

struct memory_estimate {
    uint64_t level0 = 0;
    uint64_t detection = 0;
    uint64_t pictures = 0;
    // Level 0 held throughout, plus the larger of detection and pictures.
    uint64_t peak() const { return level0 + (detection > pictures ? detection : pictures); }
};

// bytes_per_sample: 1 or 2 for a file's samples, 8 for doubles. threads: as
// in detector_parameters (0: every core).
memory_estimate estimate_memory(int32_t rows, int32_t cols, int32_t planes,
                                int32_t bytes_per_sample, bool with_ibuffer, int32_t threads = 0);
// estimate_memory(...).peak()
uint64_t peak_bytes_estimate(int32_t rows, int32_t cols, int32_t planes, int32_t bytes_per_sample,
                             bool with_ibuffer, int32_t threads = 0);
// The same for a caller that holds the image as doubles, without an
// ibuffer, on every core, for sizes that may not even fit: UINT64_MAX when
// rows or cols pass 32 bits (or are negative).
uint64_t peak_bytes_estimate(int64_t rows, int64_t cols, int32_t planes);

// Memory the process can still get: MemAvailable of /proc/meminfo, or the
// address-space limit (ulimit -v) when lower; 0 when neither is known.
uint64_t available_memory_bytes();

// "" when `need` bytes fit in `available` (or available is 0: unknown);
// otherwise "needs about 21.4 GB of memory at its peak, 15.2 GB are
// available".
std::string memory_shortfall(uint64_t need, uint64_t available);

// 1234567890 -> "1.2 GB", 20480 -> "20.5 kB" (decimal units).
std::string format_bytes(uint64_t bytes);

}  // namespace spot
