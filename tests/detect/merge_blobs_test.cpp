/*
 * Tests the merging stage at three depths: hand-worked cases for which blobs join, pooled moments
 * against those of the combined pixel set, and bit comparison with the plain model in
 * literal_merge. Small helpers turn pixel sets and pair lists into the column buffers the library
 * takes. The comparisons with the model feed one input to both sides and check the working arrays
 * and links; the random one goes on through clean-up and relabelling, each step using the output
 * of the one before.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "detect/find_blobs.h"
#include "detect/literal_merge.h"
#include "support/support.h"

namespace spot {
namespace {

using pair_count = std::array<int32_t, 3>;  // a, b, count
using pixel = std::array<int32_t, 2>;       // row, column

owned_buffer<double> matrix(int32_t rows, int32_t cols, const std::vector<double>& values) {
    auto b = new_double_buffer(rows, cols, 1);
    for (std::size_t i = 0; i < values.size(); ++i) b->data[i] = values[i];
    return b;
}

owned_buffer<int32_t> sparse_counts(const std::vector<pair_count>& pairs) {
    auto b = new_int_buffer(3, static_cast<int32_t>(pairs.size()), 1);
    for (std::size_t c = 0; c < pairs.size(); ++c)
        for (int r = 0; r < 3; ++r) b->data[3 * c + r] = pairs[c][r];
    return b;
}

// Moment column of a pixel set, accumulated and normalised the way the
// moments stage does it.
std::array<double, 6> moments_of(const std::vector<pixel>& pixels) {
    std::array<double, 6> m{};
    // The column goes in first as x and the row second as y, both shifted to count from one.
    for (const auto& p : pixels) test::add_to_moment_sums(m.data(), p[1] + 1, p[0] + 1);
    test::normalise_moments(m.data());
    return m;
}

std::vector<pixel> rectangle(int32_t row0, int32_t col0, int32_t rows, int32_t cols) {
    std::vector<pixel> out;
    for (int32_t c = col0; c < col0 + cols; ++c)
        for (int32_t r = row0; r < row0 + rows; ++r) out.push_back({r, c});
    return out;
}

void expect_near_relative(double expected, double actual, double tol) {
    // The tolerance is relative above 1 and absolute below it: with tol 1e-12, an expected 50
    // allows 5e-11, while 0.25 allows 1e-12.
    EXPECT_NEAR(actual, expected, tol * std::max(1.0, std::fabs(expected)));
}

template <typename T>
bool same_bits(const buffer<T>& a, const buffer<T>& b) {
    // The shape tests come first and short-circuit, so memcmp never runs past a smaller buffer.
    // Comparing bytes accepts equal NaN patterns and rejects 0.0 against -0.0.
    return a.rows == b.rows && a.cols == b.cols && a.planes == b.planes &&
           std::memcmp(a.data, b.data, a.size() * sizeof(T)) == 0;
}

// ---------------------------------------------------------------------------
// Which pairs merge: one plane of colour, a moment column that only carries
// the area.

struct merge_case {
    const char* name;
    std::vector<double> areas;
    std::vector<double> colours;
    std::vector<pair_count> pairs;
    double minc;
    // A plain distance; the test squares it for merge_blobs. The boundary case uses 0.5 because
    // 0.25 is exact in binary, so the distance really equals the limit.
    double dmax;
    std::vector<int32_t> links;  // merge_map after merging
};

class MergeBlobsCase : public testing::TestWithParam<merge_case> {};

TEST_P(MergeBlobsCase, LeavesTheExpectedLinks) {
    const merge_case& c = GetParam();
    const int32_t n = static_cast<int32_t>(c.areas.size());
    auto moments = new_double_buffer(6, n, 1);
    for (int32_t i = 0; i < n; ++i) {
        moments->at(0, i) = c.areas[i];
        // Any finite centre and spread will do, since the choice of pairs rests on areas, counts
        // and colours alone.
        moments->at(1, i) = i + 1;
        moments->at(2, i) = 1;
        moments->at(3, i) = moments->at(5, i) = 1;
    }
    auto colours = matrix(1, n, c.colours);
    auto pairs = sparse_counts(c.pairs);
    auto wm = new_double_buffer(6, n, 1), wp = new_double_buffer(1, n, 1);
    auto links = new_int_buffer(1, n, 1);
    merge_blobs(*moments, *colours, *wm, *wp, *links, *pairs, c.minc, c.dmax * c.dmax);
    EXPECT_EQ(std::vector<int32_t>(links->data, links->data + n), c.links);

    // Roots carry the group's total area, members nothing.
    for (int32_t i = 0; i < n; ++i) {
        double total = 0;
        for (int32_t j = 0; j < n; ++j) {
            // Links may form chains such as {0, 0, 1}, so each blob is followed to its root before
            // its area is credited. The areas are whole numbers, which keeps the sums exact and
            // allows the equality check below.
            int32_t r = j;
            while (links->data[r] != r) r = links->data[r];
            if (r == i) total += c.areas[j];
        }
        EXPECT_EQ(wm->at(0, i), links->data[i] == i ? total : 0.0) << "column " << i;
    }
}

// Comparisons with NaN are false, so as minc it must leave no candidates, even with a count of 50.
const double nan = std::numeric_limits<double>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Merge, MergeBlobsCase,
    testing::Values(
        merge_case{"count5_below_minc_sqrt100", {100, 400}, {0.5, 0.5}, {{0, 1, 5}}, 0.5, 0.16,
                   {0, 1}},
        merge_case{"count6_above_minc_sqrt100", {100, 400}, {0.5, 0.5}, {{0, 1, 6}}, 0.5, 0.16,
                   {0, 0}},
        merge_case{"minc0_any_positive_count", {3, 500}, {0.2, 0.25}, {{0, 1, 1}}, 0, 0.16,
                   {0, 0}},
        merge_case{"minc0_zero_count", {3, 500}, {0.2, 0.25}, {{0, 1, 0}}, 0, 0.16, {0, 1}},
        merge_case{"empty_blob_never_candidate", {0, 50}, {0.2, 0.2}, {{0, 1, 100}}, 0, 0.16,
                   {0, 1}},
        merge_case{"negative_minc_every_filled_pair", {10, 0, 10, 10}, {0.1, 0.1, 0.1, 0.1}, {},
                   -1, 0.16, {0, 1, 0, 0}},
        merge_case{"nan_minc_no_candidates", {10, 10}, {0.1, 0.1}, {{0, 1, 50}}, nan, 0.16,
                   {0, 1}},
        merge_case{"distance_exactly_dmax2", {100, 100}, {0, 0.5}, {{0, 1, 50}}, 0.5, 0.5, {0, 1}},
        merge_case{"distance_just_below_dmax2", {100, 100}, {0, 0.5}, {{0, 1, 50}}, 0.5,
                   0.5000001, {0, 0}},
        // Both pairs lie at 0.25; whichever merges first pulls its pooled
        // colour out of reach of the third blob.
        merge_case{"tie_goes_to_lower_first_index", {100, 100, 100}, {0, 0.5, 1},
                   {{0, 1, 50}, {1, 2, 50}}, 0.5, 0.55, {0, 0, 2}},
        merge_case{"tie_goes_to_lower_second_index", {100, 100, 100}, {0.5, 0, 1},
                   {{0, 1, 50}, {0, 2, 50}}, 0.5, 0.55, {0, 0, 2}},
        merge_case{"distance_10000_never_merges", {100, 100}, {0, 100}, {{0, 1, 50}}, 0.5, 1e6,
                   {0, 1}},
        merge_case{"distance_below_10000_merges", {100, 100}, {0, 99.99}, {{0, 1, 50}}, 0.5, 1e6,
                   {0, 0}},
        // (1,2) is closest and merges first; the pooled pair then joins 0, and
        // no later look-up of blob 2 shortens its link.
        merge_case{"closest_first_leaves_chain", {100, 100, 100}, {0, 0.3, 0.31},
                   {{0, 1, 50}, {1, 2, 50}}, 0.5, 1, {0, 0, 1}},
        // Blob 2 keeps a live candidate to the far blob 3, so the last pass
        // looks it up and links it straight to the root.
        merge_case{"live_candidate_shortens_link", {100, 100, 100, 100}, {0, 0.3, 0.31, 5},
                   {{0, 1, 50}, {1, 2, 50}, {2, 3, 50}}, 0.5, 1, {0, 0, 0, 3}},
        merge_case{"no_blobs", {}, {}, {}, 0.5, 0.16, {}},
        merge_case{"one_blob", {30}, {0.4}, {}, -1, 0.16, {0}}),
    [](const testing::TestParamInfo<merge_case>& info) { return std::string(info.param.name); });

TEST(MergeBlobs, ThreeEqualBlobsPoolIntoTheLowestColumn) {
    // The rectangles tile a 7 by 8 block without overlap, 20 + 15 + 21 = 56 pixels, so the pooled
    // column can be checked against moments taken from all the pixels at once.
    const std::vector<std::vector<pixel>> blobs = {rectangle(0, 0, 4, 5), rectangle(4, 0, 3, 5),
                                                   rectangle(0, 5, 7, 3)};
    const std::vector<double> colour = {0.2, 0.4, 0.6};
    auto moments = new_double_buffer(6, 3, 1);
    auto colours = new_double_buffer(3, 3, 1);
    std::vector<pixel> all;
    for (int32_t j = 0; j < 3; ++j) {
        const auto m = moments_of(blobs[j]);
        for (int r = 0; r < 6; ++r) moments->at(r, j) = m[r];
        for (int p = 0; p < 3; ++p) colours->at(p, j) = colour[p];
        all.insert(all.end(), blobs[j].begin(), blobs[j].end());
    }
    // All three pairs pass, as the highest bar is 0.5 * sqrt(20), about 2.24, against a count of
    // 4. The colours are equal, so each distance is 0 and two merges join everything; the third
    // candidate then has both ends in one group.
    auto pairs = sparse_counts({{0, 1, 5}, {0, 2, 4}, {1, 2, 3}});
    auto wm = new_double_buffer(6, 3, 1), wp = new_double_buffer(3, 3, 1);
    auto links = new_int_buffer(1, 3, 1);
    merge_blobs(*moments, *colours, *wm, *wp, *links, *pairs, 0.5, 0.16);

    EXPECT_EQ(std::vector<int32_t>(links->data, links->data + 3), (std::vector<int32_t>{0, 0, 0}));
    const auto expected = moments_of(all);
    EXPECT_EQ(wm->at(0, 0), 56.0);
    // Pooling in two steps rounds differently from summing the pixels directly, hence a tolerance
    // here but exact checks on the area and the cleared columns.
    for (int r = 1; r < 6; ++r) expect_near_relative(expected[r], wm->at(r, 0), 1e-12);
    for (int p = 0; p < 3; ++p) expect_near_relative(colour[p], wp->at(p, 0), 1e-15);
    for (int32_t j = 1; j < 3; ++j) {
        for (int r = 0; r < 6; ++r) EXPECT_EQ(wm->at(r, j), 0.0);
        for (int p = 0; p < 3; ++p) EXPECT_EQ(wp->at(p, j), 0.0);
    }
    // The inputs are only read.
    EXPECT_EQ(moments->at(0, 2), 21.0);
    EXPECT_EQ(colours->at(2, 1), 0.6);
}

TEST(MergeBlobs, RefusesAPairTableOutsideTheBlobList) {
    auto moments = new_double_buffer(6, 2, 1), colours = new_double_buffer(1, 2, 1);
    auto wm = new_double_buffer(6, 2, 1), wp = new_double_buffer(1, 2, 1);
    auto links = new_int_buffer(1, 2, 1);
    // In turn: an index equal to the blob count, a blob paired with itself, a negative index, and
    // the same pair listed twice.
    for (const auto& bad : std::vector<std::vector<pair_count>>{
             {{0, 2, 9}}, {{1, 1, 9}}, {{-1, 1, 9}}, {{0, 1, 9}, {0, 1, 9}}}) {
        auto pairs = sparse_counts(bad);
        EXPECT_THROW(merge_blobs(*moments, *colours, *wm, *wp, *links, *pairs, 0.5, 1),
                     std::invalid_argument);
    }
    // A single element can hold the dense count of two blobs, but it lacks the three rows of a
    // sparse table and must be refused by its shape.
    auto dense = new_int_buffer(1, 1, 1);
    EXPECT_THROW(merge_blobs(*moments, *colours, *wm, *wp, *links, *dense, 0.5, 1),
                 std::invalid_argument);
}

TEST(CombineBlobs, PoolsToTheStatisticsOfTheUnion) {
    // Areas 24 and 9 make the weights unequal, so a plain average of the two would fail. The
    // second blob is one row high, which brings in a zero variance along y.
    const auto a = rectangle(2, 3, 4, 6), b = rectangle(0, 0, 1, 9);
    std::vector<pixel> both = a;
    both.insert(both.end(), b.begin(), b.end());
    const auto ma = moments_of(a), mb = moments_of(b), expected = moments_of(both);
    const double ca[2] = {0.25, 1.0}, cb[2] = {0.75, 0.0};
    double mo[6], co[2];
    combine_blobs(ma.data(), mb.data(), mo, ca, cb, co, 2);

    EXPECT_EQ(mo[0], 33.0);
    for (int r = 1; r < 6; ++r) expect_near_relative(expected[r], mo[r], 1e-12);
    expect_near_relative((24 * 0.25 + 9 * 0.75) / 33, co[0], 1e-15);
    expect_near_relative(24.0 / 33, co[1], 1e-15);
    EXPECT_EQ(ma, moments_of(a));  // inputs untouched

    // Writing over the first input gives the same result.
    std::array<double, 6> in_place = ma;
    double c_in_place[2] = {ca[0], ca[1]};
    combine_blobs(in_place.data(), mb.data(), in_place.data(), c_in_place, cb, c_in_place, 2);
    for (int r = 0; r < 6; ++r) EXPECT_EQ(in_place[r], mo[r]);
    for (int p = 0; p < 2; ++p) EXPECT_EQ(c_in_place[p], co[p]);
}

// ---------------------------------------------------------------------------
// The queue-driven loop against the plain one, on random blob lists with
// many exact colour ties, empty blobs and repeated contacts between groups.

struct random_blobs {
    int32_t n, planes;
    owned_buffer<double> moments, colours;
    owned_buffer<int32_t> seed_levels, pairs, limg;
};

random_blobs make_random_blobs(std::mt19937& rng) {
    std::uniform_real_distribution<double> unit(0, 1);
    auto pick = [&](int32_t count) {
        return std::uniform_int_distribution<int32_t>(0, count - 1)(rng);
    };
    random_blobs r;
    // Includes 0 and 1 blobs, where no pair exists and the buffers have no or one column.
    const int32_t sizes[] = {0, 1, 2, 3, 5, 8, 12, 20, 30, 40, 60, 120};
    r.n = sizes[pick(12)];
    r.planes = 1 + pick(3);
    r.moments = new_double_buffer(6, r.n, 1);
    r.colours = new_double_buffer(r.planes, r.n, 1);
    r.seed_levels = new_int_buffer(1, r.n, 1);
    // Most of these areas are perfect squares, so minc * sqrt(area) often hits a whole count
    // exactly, for example 0.5 * 10 = 5, and tests the strict comparison.
    const double areas[] = {0, 1, 4, 16, 25, 100, 101, 400, 1024};
    // These levels are exact in binary, so equal colour differences give equal bits, not just
    // close values. With one shade, every filled blob has the same colour and all distances tie.
    const double levels[] = {0, 0.0625, 0.125, 0.25, 0.5, 0.75};
    const int32_t shades = 1 + pick(6);  // few shades: many exact ties
    for (int32_t i = 0; i < r.n; ++i) {
        r.moments->at(0, i) = unit(rng) < 0.8 ? areas[pick(9)] : 1 + pick(600);
        if (r.moments->at(0, i) > 0) {
            r.moments->at(1, i) = 1 + 50 * unit(rng);
            r.moments->at(2, i) = 1 + 50 * unit(rng);
            r.moments->at(3, i) = 10 * unit(rng);
            r.moments->at(4, i) = unit(rng) - 0.5;
            // About a third of the filled blobs have no spread along y. Their determinant is then
            // zero or negative, so they are pruned unless merging gives them some.
            r.moments->at(5, i) = pick(3) == 0 ? 0 : 10 * unit(rng);
            for (int32_t p = 0; p < r.planes; ++p) r.colours->at(p, i) = levels[pick(shades)];
        }
        r.seed_levels->data[i] = 1 + pick(6);
    }
    const double densities[] = {0.05, 0.2, 0.6, 1.0};
    const double density = densities[pick(4)];
    std::vector<pair_count> pairs;
    for (int32_t a = 0; a < r.n; ++a)
        for (int32_t b = a + 1; b < r.n; ++b)
            if (unit(rng) < density) pairs.push_back({a, b, pick(14)});
    r.pairs = sparse_counts(pairs);
    r.limg = new_int_buffer(7, 9, 1);
    // Labels run from 0 to n. Zero stands for no blob, and it is the only label when n is 0.
    for (std::size_t e = 0; e < r.limg->size(); ++e) r.limg->data[e] = pick(r.n + 1);
    return r;
}

TEST(MergeBlobs, AgreesWithThePlainLoopOnRandomBlobLists) {
    std::mt19937 rng(20240611);
    const double mincs[] = {0, 0.5, 1, 2, -1, -0.0, nan};
    const double dmaxes[] = {0.05, 0.16, 0.3, 0.6, 1000};
    int32_t merged_runs = 0;
    for (int trial = 0; trial < 3000; ++trial) {
        random_blobs r = make_random_blobs(rng);
        // The two indices step through all 35 combinations of minc and dmax every 35 trials. -0.0
        // must act like 0, and 1000 puts dmax squared above the 10000 cap.
        const double minc = mincs[trial % 7], dmax = dmaxes[(trial / 7) % 5];
        SCOPED_TRACE(testing::Message() << "trial " << trial << " n=" << r.n << " minc=" << minc
                                        << " dmax=" << dmax);

        auto wm = new_double_buffer(6, r.n, 1), wp = new_double_buffer(r.planes, r.n, 1);
        auto links = new_int_buffer(1, r.n, 1);
        merge_blobs(*r.moments, *r.colours, *wm, *wp, *links, *r.pairs, minc, dmax * dmax);
        // The model takes dmax and squares it itself, as merge_and_cleanup does below, while
        // merge_blobs expects the square.
        test::literal_stage lit = test::literal_merge_and_cleanup(
            *r.moments, *r.colours, *r.seed_levels, *r.pairs, minc, 20, dmax);
        // ASSERT stops at the first differing stage, so a failure names the step that went wrong
        // and not the later ones it spoils.
        ASSERT_TRUE(same_bits(*wm, *lit.wm));
        ASSERT_TRUE(same_bits(*wp, *lit.wp));
        ASSERT_TRUE(same_bits(*links, *lit.merged_links));
        // Counts blobs that ended up linked to another, so the final check can tell that the
        // trials did not agree merely by leaving every blob alone.
        for (int32_t i = 0; i < r.n; ++i) merged_runs += links->data[i] != i ? 1 : 0;

        result_set rs;
        merge_and_cleanup(rs, *r.moments, *r.colours, *r.seed_levels, *r.pairs, minc, 20, dmax);
        ASSERT_TRUE(same_bits(slot_buffer<double>(rs, merge_slot::mvec), *lit.mvec));
        ASSERT_TRUE(same_bits(slot_buffer<double>(rs, merge_slot::pvec), *lit.pvec));
        ASSERT_TRUE(same_bits(slot_buffer<int32_t>(rs, merge_slot::seed_levels), *lit.seed_levels));
        ASSERT_TRUE(same_bits(slot_buffer<int32_t>(rs, merge_slot::merge_map), *lit.merge_map));

        // Both relabellers work in place, so the library gets a copy and the model may overwrite
        // the original.
        auto limg = new_int_buffer(r.limg->rows, r.limg->cols, 1);
        std::copy(r.limg->data, r.limg->data + r.limg->size(), limg->data);
        relabel_image(*limg, slot_buffer<int32_t>(rs, merge_slot::merge_map));
        test::literal_relabel(*r.limg, *lit.merge_map);
        ASSERT_TRUE(same_bits(*limg, *r.limg));
        // Relabelling also rewrites the merge map with resolved links, so it is compared again
        // after its first check above.
        ASSERT_TRUE(same_bits(slot_buffer<int32_t>(rs, merge_slot::merge_map), *lit.merge_map));
    }
    EXPECT_GT(merged_runs, 10000);  // the comparison saw plenty of merging
}

// One big group growing through a field of near-equal blobs keeps re-keying
// a long frontier: the case where stale queue entries pile up.
TEST(MergeBlobs, AgreesWithThePlainLoopOnANoisyGrid) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> unit(0, 1);
    for (const int32_t side : {12, 40}) {
        const int32_t n = side * side;
        auto moments = new_double_buffer(6, n, 1), colours = new_double_buffer(3, n, 1);
        auto seeds = new_int_buffer(1, n, 1);
        std::vector<pair_count> pairs;
        for (int32_t i = 0; i < n; ++i) {
            // Blobs are numbered down the columns, so i + 1 is the neighbour below and i + side
            // the one to the right. The conditions on the pairs keep them from wrapping over the
            // edge.
            const int32_t r = i % side, c = i / side;
            // The moments of a 2 by 2 pixel tile: area 4, one-based centre, and variance 0.25 on
            // each axis. The bar for a candidate is 0.5 * sqrt(4) = 1, so a count of 3 admits
            // every neighbouring pair.
            const double column[6] = {4, 2.0 * c + 1.5, 2.0 * r + 1.5, 0.25, 0, 0.25};
            for (int k = 0; k < 6; ++k) moments->at(k, i) = column[k];
            for (int32_t p = 0; p < 3; ++p)
                colours->at(p, i) =
                    0.2 * (r + c) / side + 0.05 * unit(rng) + (2 * c > side ? 0.5 : 0);
            if (r + 1 < side) pairs.push_back({i, i + 1, 3});
            if (c + 1 < side) pairs.push_back({i, i + side, 3});
        }
        std::sort(pairs.begin(), pairs.end());
        auto counts = sparse_counts(pairs);
        auto wm = new_double_buffer(6, n, 1), wp = new_double_buffer(3, n, 1);
        auto links = new_int_buffer(1, n, 1);
        merge_blobs(*moments, *colours, *wm, *wp, *links, *counts, 0.5, 0.16 * 0.16);
        // Only the merging results are compared here. The seed levels and the minimum area of 20
        // are passed because the model runs the whole stage, and neither affects wm, wp or
        // merged_links.
        const test::literal_stage lit =
            test::literal_merge_and_cleanup(*moments, *colours, *seeds, *counts, 0.5, 20, 0.16);
        EXPECT_TRUE(same_bits(*wm, *lit.wm));
        EXPECT_TRUE(same_bits(*wp, *lit.wp));
        EXPECT_TRUE(same_bits(*links, *lit.merged_links));
    }
}

}  // namespace
}  // namespace spot
