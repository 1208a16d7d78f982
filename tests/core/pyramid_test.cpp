/*
 * Exercises the pyramids built over an image and its ibuffer. The level count comes from the
 * longer side, each level halves the one before, rounding up, and level 0 is the caller's own
 * buffer. geometry() builds both pyramids for one size, checks that they agree level by level and
 * returns the sizes for the tests to compare with written-out lists. The last test covers filling
 * an ibuffer with ones.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/buffer.h"

namespace spot {
namespace {

TEST(Pyramid, LevelCountIsExactAtPowersOfTwo) {
    // The count is 1 plus the rounded-up halvings that bring the longer side to 1: 5, 3, 2, 1
    // gives 4 levels, and 1025 needs one more than 1024.
    const std::pair<int32_t, int32_t> cases[] = {{1, 1},   {2, 2},   {3, 3},   {4, 3},
                                                 {5, 4},   {8, 4},   {512, 10}, {513, 11},
                                                 {640, 11}, {1000, 11}, {1024, 11}, {1025, 12}};
    for (const auto& [m, nsc] : cases) {
        EXPECT_EQ(level_count(m, 1), nsc) << m;
        EXPECT_EQ(level_count(1, m), nsc) << m;
    }
    EXPECT_EQ(level_count(512, 513), 11);
    EXPECT_EQ(level_count(0, 7), 4);  // one side 0 still has a level count
    EXPECT_THROW(level_count(0, 0), std::invalid_argument);
    // The largest side the pyramid takes, and the first it refuses.
    EXPECT_EQ(level_count(max_side, 1), 31);
    // 31 levels mean 30 halvings, so max_side is at most 2^30 and the max_side + 1 below cannot
    // overflow.
    EXPECT_EQ(level_count(0, max_side), 31);
    for (const int32_t side : {max_side + 1, INT32_MAX}) {
        EXPECT_THROW(level_count(side, 0), std::invalid_argument) << side;
        EXPECT_THROW(level_count(1, side), std::invalid_argument) << side;
    }
}

std::vector<std::pair<int32_t, int32_t>> geometry(int32_t rows, int32_t cols, int32_t planes) {
    auto image = new_double_buffer(rows, cols, planes);
    auto ones = new_int_buffer(rows, cols, 1);
    // Both pyramids refer to these buffers at level 0, so image and ones are declared first and
    // thus destroyed last.
    const pyramid<double> images = make_image_pyramid(*image);
    const pyramid<int32_t> ibuffers = make_ibuffer_pyramid(*ones);
    EXPECT_EQ(images.nsc(), ibuffers.nsc());
    EXPECT_EQ(&images.level(0), image.get());  // level 0 is the caller's buffer, not a copy
    EXPECT_EQ(&ibuffers.level(0), ones.get());
    std::vector<std::pair<int32_t, int32_t>> sizes;
    for (int32_t i = 0; i < images.nsc(); ++i) {
        const buffer<double>& level = images.level(i);
        const buffer<int32_t>& ilevel = ibuffers.level(i);
        EXPECT_EQ(level.planes, planes);
        EXPECT_EQ(ilevel.planes, 1);
        EXPECT_EQ(ilevel.rows, level.rows);
        EXPECT_EQ(ilevel.cols, level.cols);
        // Level 0 holds whatever the caller put there; the levels above it must start at zero.
        if (i > 0) {
            for (std::size_t k = 0; k < level.size(); ++k) EXPECT_EQ(level.data[k], 0.0);
            for (std::size_t k = 0; k < ilevel.size(); ++k) EXPECT_EQ(ilevel.data[k], 0);
        }
        sizes.push_back({level.rows, level.cols});
    }
    return sizes;
}

TEST(Pyramid, LevelsHalveRoundingUp) {
    using sizes = std::vector<std::pair<int32_t, int32_t>>;
    EXPECT_EQ(geometry(1, 1, 1), (sizes{{1, 1}}));
    EXPECT_EQ(geometry(3, 5, 1), (sizes{{3, 5}, {2, 3}, {1, 2}, {1, 1}}));
    EXPECT_EQ(geometry(1, 1000, 1),
              (sizes{{1, 1000}, {1, 500}, {1, 250}, {1, 125}, {1, 63}, {1, 32}, {1, 16}, {1, 8},
                     {1, 4}, {1, 2}, {1, 1}}));
    EXPECT_EQ(geometry(480, 640, 3),
              (sizes{{480, 640}, {240, 320}, {120, 160}, {60, 80}, {30, 40}, {15, 20}, {8, 10},
                     {4, 5}, {2, 3}, {1, 2}, {1, 1}}));
    EXPECT_EQ(geometry(512, 512, 1).size(), 10u);
    EXPECT_EQ(geometry(513, 512, 1).size(), 11u);
    // No pixel, but the tallest column the pyramid takes: 31 levels halving
    // without overflow down to 1 x 0.
    const sizes tall = geometry(max_side, 0, 1);
    ASSERT_EQ(tall.size(), 31u);
    // Plain division matches rounding up here because max_side is even; the side of 0 stays 0.
    EXPECT_EQ(tall[1], (std::pair<int32_t, int32_t>{max_side / 2, 0}));
    EXPECT_EQ(tall.back(), (std::pair<int32_t, int32_t>{1, 0}));
    // (2147483647 + 1) / 2 = 1073741824, but that addition overflows in 32 bits, so the half must
    // be formed without it.
    EXPECT_EQ(half_up(INT32_MAX), 1073741824);
}

TEST(Pyramid, SetIbufferToOnesPrintsThenFillsPlaneZero) {
    auto ib = new_int_buffer(2, 3, 2);
    std::FILE* log = std::tmpfile();
    ASSERT_NE(log, nullptr);
    set_ibuffer_to_ones(*ib, log);
    // The stream was just written, and must be repositioned before it can be read.
    std::rewind(log);
    char line[64] = {};
    ASSERT_NE(std::fgets(line, sizeof line, log), nullptr);
    std::fclose(log);
    EXPECT_EQ(std::string(line), "setting 2x3 ibuffer to ones.\n");
    // One plane is 2 * 3 = 6 elements, so plane 0 ends at index 5.
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(ib->data[i], 1);
    for (std::size_t i = 6; i < 12; ++i) EXPECT_EQ(ib->data[i], 0);  // plane 1 untouched
}

}  // namespace
}  // namespace spot
