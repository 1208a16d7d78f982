// The first three stages on the shared photos against the labels, colours,
// moments and pair counts that an independent implementation recorded.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "detect/find_blobs.h"
#include "support/support.h"

namespace spot {
namespace {

template <typename T>
std::vector<T> values(const buffer<T>& b) {
    return std::vector<T>(b.data, b.data + b.size());
}

// Index of the first difference, or -1.
template <typename T>
long first_difference(const std::vector<T>& a, const std::vector<T>& b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i)
        if (!(a[i] == b[i])) return static_cast<long>(i);
    return a.size() == b.size() ? -1 : static_cast<long>(n);
}

double largest_relative_difference(const std::vector<double>& a, const std::vector<double>& b) {
    double worst = 0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        const double scale = std::max(std::fabs(a[i]), std::fabs(b[i]));
        if (scale > 0) worst = std::max(worst, std::fabs(a[i] - b[i]) / scale);
    }
    return worst;
}

class PremergeReference : public ::testing::TestWithParam<std::string> {};

TEST_P(PremergeReference, MatchesRecordedLabelsMomentsAndPairs) {
    SPOT_REQUIRE_SHARED();
    const std::string file = GetParam();
    const test::reference_dump ref = test::load_reference(file.substr(0, file.find('.')));
    owned_buffer<double> image = test::load_photo(file);
    ASSERT_EQ(image->rows, ref.rows);
    ASSERT_EQ(image->cols, ref.cols);
    ASSERT_EQ(image->planes, ref.planes);

    result_set rs;
    test::label_with_defaults(*image, rs);
    const auto& limg = slot_buffer<int32_t>(rs, label_slot::limg);
    const auto& pairs = slot_buffer<int32_t>(rs, label_slot::pair_counts);
    const auto& colours = slot_buffer<double>(rs, label_slot::label_colours);
    const auto& seeds = slot_buffer<int32_t>(rs, label_slot::seed_levels);
    const int32_t n = colours.cols;
    auto pvec = new_double_buffer(image->planes, n, 1);
    auto mvec = new_double_buffer(6, n, 1);
    compute_moments(limg, *image, *pvec, *mvec);

    ASSERT_EQ(n, ref.n);
    EXPECT_EQ(first_difference(values(limg), ref.premerge.limg), -1) << "Limg";
    // The seed colours are support-filter means, whose last bits depend on
    // the order of the filter's sums; where a parent is close to a tie (a
    // member at about dmax, two modes of colour) a rounding can send its
    // mean a little elsewhere. Measured: the colour photos within 1e-15,
    // coins with two colours 1.9e-5 off. Labels, moments and pairs must not
    // move.
    const std::vector<double> got = values(colours);
    const std::vector<double>& want = ref.premerge.label_colours;
    ASSERT_EQ(got.size(), want.size());
    std::size_t off = 0;
    double worst = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        const double d = std::fabs(got[i] - want[i]);
        off += d > 1e-14;
        worst = std::max(worst, d);
    }
    EXPECT_LE(off, 2u) << "label_colours off by more than 1e-14";
    EXPECT_LE(worst, 2e-5) << "label_colours";
    EXPECT_EQ(values(seeds), ref.premerge.seed_levels);
    EXPECT_EQ(first_difference(values(*mvec), ref.premerge.mvec), -1)
        << "mvec, largest relative difference "
        << largest_relative_difference(values(*mvec), ref.premerge.mvec);
    EXPECT_EQ(first_difference(values(*pvec), ref.premerge.pvec), -1)
        << "pvec, largest relative difference "
        << largest_relative_difference(values(*pvec), ref.premerge.pvec);
    const std::vector<int32_t> ours = values(pairs);
    const long at = first_difference(ours, ref.premerge.pair_counts);
    EXPECT_EQ(at, -1) << "pair_counts: " << ours.size() / 3 << " pairs here, "
                      << ref.premerge.pair_counts.size() / 3 << " recorded; first difference in pair "
                      << at / 3;
}

INSTANTIATE_TEST_SUITE_P(PremergePhotos, PremergeReference,
                         ::testing::Values("astronaut.ppm", "chelsea.ppm", "coffee.ppm",
                                           "coins.pgm"),
                         [](const auto& info) {
                             return info.param.substr(0, info.param.find('.'));
                         });

}  // namespace
}  // namespace spot
