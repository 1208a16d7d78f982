#include <gtest/gtest.h>

#include "detect/memory_estimate.h"

namespace spot {
namespace {

TEST(MemoryEstimate, GrowsWithTheImageAndItsKind) {
    const memory_estimate colour = estimate_memory(4000, 4000, 3, 1, false, 1);
    const memory_estimate grey = estimate_memory(4000, 4000, 1, 1, false, 1);
    const memory_estimate doubles = estimate_memory(4000, 4000, 3, 8, true, 1);
    // Level 0 is the samples (plus the program); the pyramids above it take
    // a third of 8 bytes a plane and 4 a pixel.
    EXPECT_EQ(colour.level0, (uint64_t{16} << 20) + 48000000u);
    EXPECT_EQ(doubles.level0, (uint64_t{16} << 20) + 16000000u * 28);
    EXPECT_NEAR(static_cast<double>(colour.detection), 16e6 * 28 / 3, 16e6 * 0.1);
    EXPECT_LT(grey.peak(), colour.peak());
    EXPECT_LT(colour.peak() / 16e6, 20.0);
    // Each thread keeps a pair tally of its own.
    EXPECT_GT(estimate_memory(4000, 4000, 3, 1, false, 64).peak(), colour.peak());
    EXPECT_EQ(peak_bytes_estimate(0, 5, 3, 1, false), 0u);
}

TEST(MemoryEstimate, ShortfallSaysWhatIsNeededAndWhatThereIs) {
    EXPECT_EQ(memory_shortfall(5, 10), "");
    EXPECT_EQ(memory_shortfall(5, 0), "");
    EXPECT_EQ(memory_shortfall(21400000000u, 15200000000u),
              "needs about 21.4 GB of memory at its peak, 15.2 GB are available");
    EXPECT_EQ(format_bytes(999), "999 bytes");
    EXPECT_EQ(format_bytes(20480), "20.5 kB");
}

}  // namespace
}  // namespace spot
