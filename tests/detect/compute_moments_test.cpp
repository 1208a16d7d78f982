/*
 * Feeds small label images to compute_moments and compares the results exactly. Label j fills
 * column j - 1 of two matrices: mvec holds the area, mean x, mean y and the covariances xx, xy and
 * yy, and pvec holds the mean colour, one row per plane. The table of cases uses one grey plane
 * and looks mainly at the moments; the planes test then fixes the rounding of means and moments,
 * and the last test covers refused input.
 */
#include <gtest/gtest.h>

#include <array>
#include <ostream>
#include <string>
#include <vector>

#include "detect/find_blobs.h"

namespace spot {
namespace {

using column = std::array<double, 6>;

// Copies the column into an array so that six values are compared, and printed on failure, as one.
column mvec_column(const buffer<double>& mvec, int32_t j) {
    column out;
    for (int32_t i = 0; i < 6; ++i) out[i] = mvec.at(i, j);
    return out;
}

// Position counted from 0, while the moments count from 1: the pixel at r = 2, c = 3 has x = 4 and
// y = 3.
struct pixel {
    int32_t r, c, label;
};

struct moment_case {
    const char* name;
    int32_t rows, cols;
    std::vector<pixel> pixels;
    int32_t n;
    std::vector<column> expected;  // one per label, exact
};
// GoogleTest finds this overload by argument type and prints the name in place of the raw bytes of
// the struct.
void PrintTo(const moment_case& k, std::ostream* os) { *os << k.name; }

// The areas are 1, 2 or 4, whose reciprocals are exact in binary, so exact comparison is fair.
// Label 1 of InterleavedLabels has x = 1, 2, 1, 3 and y = 1, 2, 3, 1. Both means are 7 / 4 = 1.75,
// xx is 15 / 4 - 1.75 * 1.75 = 0.6875 and xy is 11 / 4 - 3.0625 = -0.3125.
const moment_case kMomentCases[] = {
    {"SinglePixelAtOrigin", 3, 4, {{0, 0, 1}}, 1, {{1, 1, 1, 0, 0, 0}}},
    {"SinglePixelIsOneBased", 3, 4, {{2, 3, 1}}, 1, {{1, 4, 3, 0, 0, 0}}},
    {"TwoPixelsInRow0", 3, 4, {{0, 0, 1}, {0, 1, 1}}, 1, {{2, 1.5, 1, 0.25, 0, 0}}},
    {"LabelWithoutPixelsStaysZero", 3, 4, {{1, 1, 2}}, 3,
     {{0, 0, 0, 0, 0, 0}, {1, 2, 2, 0, 0, 0}, {0, 0, 0, 0, 0, 0}}},
    {"NoLabels", 3, 4, {}, 0, {}},
    // Labels alternating down and across the columns.
    {"InterleavedLabels", 3, 3,
     {{0, 0, 1}, {1, 1, 1}, {2, 0, 1}, {0, 2, 1}, {0, 1, 2}, {1, 0, 2}, {1, 2, 2}, {2, 1, 2}}, 2,
     {{4, 1.75, 1.75, 0.6875, -0.3125, 0.6875}, {4, 2, 2, 0.5, 0, 0.5}}},
    // x*x beyond 32 bits: 49999.5 +- 0.5.
    {"LargeCoordinatesStayExact", 1, 50000, {{0, 49998, 1}, {0, 49999, 1}}, 1,
     {{2, 49999.5, 1, 0.25, 0, 0}}},
};

class ComputeMomentsCases : public ::testing::TestWithParam<moment_case> {};

TEST_P(ComputeMomentsCases, AreaCentroidAndCovariance) {
    const moment_case& k = GetParam();
    auto limg = new_int_buffer(k.rows, k.cols, 1);
    for (const pixel& p : k.pixels) limg->at(p.r, p.c) = p.label;
    // Unlabelled pixels carry a colour that must not leak into any blob.
    auto image = new_double_buffer(k.rows, k.cols, 1);
    for (std::size_t i = 0; i < image->size(); ++i) image->data[i] = 7.0;
    auto pvec = new_double_buffer(1, k.n, 1);
    auto mvec = new_double_buffer(6, k.n, 1);
    compute_moments(*limg, *image, *pvec, *mvec);
    for (int32_t j = 0; j < k.n; ++j) {
        EXPECT_EQ(mvec_column(*mvec, j), k.expected[j]) << "label " << j + 1;
        // A label without pixels has area 0 and keeps a colour of 0; scaling it by 1 / 0 would
        // give NaN.
        EXPECT_EQ(pvec->at(0, j), k.expected[j][0] > 0 ? 7.0 : 0.0);
    }
}

INSTANTIATE_TEST_SUITE_P(ComputeMomentsExamples, ComputeMomentsCases, ::testing::ValuesIn(kMomentCases),
                         [](const auto& info) { return std::string(info.param.name); });

class ComputeMomentsPlanes : public ::testing::TestWithParam<int32_t> {};

// Sums run in scan order and are scaled by the reciprocal of the area; for
// these values that differs in the last bit from dividing by the area.
TEST_P(ComputeMomentsPlanes, MeanColourAndMomentsUseReciprocalOfArea) {
    const int32_t planes = GetParam();
    auto limg = new_int_buffer(2, 3, 1);
    limg->at(0, 0) = 1;
    limg->at(1, 0) = 1;
    limg->at(0, 2) = 1;
    limg->at(1, 1) = 2;
    auto image = new_double_buffer(2, 3, planes);
    const double values[3] = {0.1, 0.7, 0.3};  // at (0,0), (1,0), (0,2)
    for (int32_t p = 0; p < planes; ++p) {
        // The factor p + 1 gives each plane its own values, so reading the wrong plane shows up.
        image->at(0, 0, p) = values[0] * (p + 1);
        image->at(1, 0, p) = values[1] * (p + 1);
        image->at(0, 2, p) = values[2] * (p + 1);
        image->at(1, 1, p) = 0.5 + p;
        image->at(0, 1, p) = 9.0;  // label 0
    }
    auto pvec = new_double_buffer(planes, 2, 1);
    auto mvec = new_double_buffer(6, 2, 1);
    compute_moments(*limg, *image, *pvec, *mvec);

    const double f = 1.0 / 3.0;
    for (int32_t p = 0; p < planes; ++p) {
        // Added in column-major scan order, (0,0), (1,0), (0,2), starting from 0; another grouping
        // could round differently and fail the exact comparison.
        const double sum = ((0.0 + values[0] * (p + 1)) + values[1] * (p + 1)) + values[2] * (p + 1);
        EXPECT_EQ(pvec->at(p, 0), f * sum) << "plane " << p;
        EXPECT_EQ(pvec->at(p, 1), 0.5 + p);
    }
    // x = 1, 1, 3 and y = 1, 2, 1.
    const double mx = f * 5.0, my = f * 4.0;
    // The sums behind these are x 5, y 4, xx 1 + 1 + 9 = 11, xy 1 + 2 + 3 = 6 and yy 1 + 4 + 1 =
    // 6.
    const column expected = {3, mx, my, f * 11.0 - mx * mx, f * 6.0 - mx * my, f * 6.0 - my * my};
    EXPECT_EQ(mvec_column(*mvec, 0), expected);
    EXPECT_EQ(mvec_column(*mvec, 1), (column{1, 2, 2, 0, 0, 0}));
}

INSTANTIATE_TEST_SUITE_P(ComputeMomentsByPlanes, ComputeMomentsPlanes, ::testing::Values(1, 2, 3, 4));

TEST(ComputeMoments, RejectsLabelsBeyondTheTableAndMismatchedSizes) {
    auto limg = new_int_buffer(2, 2, 1);
    // The matrices have 2 columns, so label 3 would have to be added past their end.
    limg->at(1, 1) = 3;
    auto image = new_double_buffer(2, 2, 3);
    auto pvec = new_double_buffer(3, 2, 1);
    auto mvec = new_double_buffer(6, 2, 1);
    EXPECT_THROW(compute_moments(*limg, *image, *pvec, *mvec), std::invalid_argument);
    // Three columns are enough for label 3, which leaves the single colour row against 3 image
    // planes as the reason for refusal.
    auto grey_pvec = new_double_buffer(1, 3, 1);
    auto wide_mvec = new_double_buffer(6, 3, 1);
    EXPECT_THROW(compute_moments(*limg, *image, *grey_pvec, *wide_mvec), std::invalid_argument);
}

}  // namespace
}  // namespace spot
