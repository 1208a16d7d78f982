// compute_moments against the sums formed literally, pixel by pixel in scan
// order, in doubles: equal to the last bit on random label images, and where
// a blob's coordinate sums pass 2^53 (beyond which doubles round them).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "detect/find_blobs.h"
#include "support/support.h"

namespace spot {
namespace {

struct literal_moments {
    owned_buffer<double> mvec, pvec;
};

literal_moments literally(const buffer<int32_t>& limg, const buffer<double>& image, int32_t n) {
    literal_moments out{new_double_buffer(6, n, 1), new_double_buffer(image.planes, n, 1)};
    for (int32_t c = 0; c < limg.cols; ++c)
        for (int32_t r = 0; r < limg.rows; ++r) {
            const int32_t label = limg.at(r, c);
            if (label <= 0) continue;
            test::add_to_moment_sums(out.mvec->data + 6 * static_cast<std::size_t>(label - 1),
                                     c + 1.0, r + 1.0);
            for (int32_t p = 0; p < image.planes; ++p) out.pvec->at(p, label - 1) += image.at(r, c, p);
        }
    for (int32_t j = 0; j < n; ++j) {
        double* m = out.mvec->data + 6 * static_cast<std::size_t>(j);
        if (!(m[0] > 0)) continue;
        const double f = test::normalise_moments(m);
        for (int32_t p = 0; p < image.planes; ++p) out.pvec->at(p, j) *= f;
    }
    return out;
}

bool same_bits(const buffer<double>& a, const buffer<double>& b) {
    return a.rows == b.rows && a.cols == b.cols && a.planes == b.planes &&
           std::memcmp(a.data, b.data, a.size() * sizeof(double)) == 0;
}

void expect_literal(const buffer<int32_t>& limg, const buffer<double>& image, int32_t n) {
    auto mvec = new_double_buffer(6, n, 1);
    auto pvec = new_double_buffer(image.planes, n, 1);
    compute_moments(limg, image, *pvec, *mvec);
    const literal_moments want = literally(limg, image, n);
    EXPECT_TRUE(same_bits(*mvec, *want.mvec));
    EXPECT_TRUE(same_bits(*pvec, *want.pvec));
}

TEST(ComputeMomentsExact, EqualsPixelByPixelSumsOnRandomLabels) {
    std::mt19937 rng(99);
    std::uniform_real_distribution<double> colour(0, 1);
    struct {
        int32_t rows, cols, planes, n;
    } const cases[] = {{1, 1, 1, 1}, {7, 5, 3, 4}, {64, 48, 3, 30}, {33, 90, 1, 200}, {20, 20, 5, 9}};
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message() << k.rows << "x" << k.cols << "x" << k.planes);
        auto limg = new_int_buffer(k.rows, k.cols, 1);
        // Runs down the columns, and some labels never used.
        for (std::size_t i = 0; i < limg->size(); ++i)
            limg->data[i] = i > 0 && rng() % 4 ? limg->data[i - 1]
                                               : static_cast<int32_t>(rng() % (k.n + 1)) / 2 * 2;
        auto image = new_double_buffer(k.rows, k.cols, k.planes);
        for (std::size_t i = 0; i < image->size(); ++i) image->data[i] = colour(rng);
        expect_literal(*limg, *image, k.n);
    }
}

// One row of 320000 pixels, all one blob: the sum of x*x is about 1.09e16,
// beyond 2^53 = 9.007e15, so the doubles added pixel by pixel round.
TEST(ComputeMomentsExact, SumsBeyondTwoToThe53RoundAsPixelByPixel) {
    const int32_t cols = 320000;
    auto limg = new_int_buffer(1, cols, 1);
    auto image = new_double_buffer(1, cols, 2);
    for (int32_t c = 0; c < cols; ++c) {
        limg->data[c] = c < 1000 ? 2 : 1;
        image->data[c] = (c % 255) / 255.0;
        image->data[cols + c] = 0.1 * (c % 7);
    }
    expect_literal(*limg, *image, 2);
}

// Moments added into matrices that do not arrive zero-filled (outside the
// contract, which wants zeros) still add up as pixel by pixel.
TEST(ComputeMomentsExact, AddsToWhatTheMatricesHold) {
    auto limg = new_int_buffer(3, 3, 1);
    for (std::size_t i = 0; i < limg->size(); ++i) limg->data[i] = 1 + static_cast<int32_t>(i % 2);
    auto image = new_double_buffer(3, 3, 1);
    for (std::size_t i = 0; i < image->size(); ++i) image->data[i] = 0.25 * static_cast<double>(i);
    auto mvec = new_double_buffer(6, 2, 1), pvec = new_double_buffer(1, 2, 1);
    mvec->data[6] = 3;  // blob 2 starts with an area of 3
    compute_moments(*limg, *image, *pvec, *mvec);
    EXPECT_EQ(mvec->at(0, 0), 5);
    EXPECT_EQ(mvec->at(0, 1), 7);
}

}  // namespace
}  // namespace spot
