/*
 * Tests the step that carries labels from a half-size label image to full resolution. Each active
 * pixel chooses among the label of its parent (A) and those of the nearest parents above or below
 * (T) and to the left or right (V), taking the closest colour within thr, or 0. On the way,
 * label_full_resolution counts pairs of different labels with close colours that meet at a pixel,
 * and returns them as a sparse table. Hand-sized cases fix the rules for one pixel, and a larger
 * pseudo-random image is compared with a dense table addressed through pair_index.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "detect/find_blobs.h"

namespace spot {
namespace {

using pair_list = std::vector<std::array<int32_t, 3>>;  // a, b (0-based), count

// Each column of the table is one pair. The order of columns is kept, so comparing the lists also
// checks how the table is sorted.
pair_list pairs_of(const buffer<int32_t>& counts) {
    EXPECT_EQ(counts.rows, 3);
    pair_list out;
    for (int32_t j = 0; j < counts.cols; ++j)
        out.push_back({counts.at(0, j), counts.at(1, j), counts.at(2, j)});
    return out;
}

// Takes the values row by row, as they read on the page, and stores them in the column-major
// buffer.
owned_buffer<int32_t> int_grid(int32_t rows, int32_t cols, const std::vector<int32_t>& row_major) {
    auto b = new_int_buffer(rows, cols, 1);
    for (int32_t r = 0; r < rows; ++r)
        for (int32_t c = 0; c < cols; ++c) b->at(r, c) = row_major[r * cols + c];
    return b;
}

// For labels a < b, counted from 1, the index is (b - 1) * (b - 2) / 2 + a - 1: the pair (3, 4)
// gives 3 * 2 / 2 + 2 = 5. Swapping the labels changes nothing, and raising the number of labels
// moves no existing pair.
TEST(PairIndex, LaysPairsOutByTheLargerLabel) {
    struct {
        int32_t a, b;
        int64_t index;
    } const cases[] = {
        {1, 2, 0}, {2, 1, 0}, {1, 3, 1}, {2, 3, 2}, {3, 2, 2}, {1, 4, 3}, {3, 4, 5}, {1, 5, 6},
        // N(N-1) overflows 32 bits long before the index does.
        {46341, 46342, int64_t{46340} * 46341 / 2 + 46340},
        {INT32_MAX - 1, INT32_MAX, int64_t{INT32_MAX - 2} * (INT32_MAX - 1) / 2 + INT32_MAX - 2},
    };
    for (const auto& k : cases) EXPECT_EQ(pair_index(k.a, k.b), k.index) << k.a << "," << k.b;
}

// ---------------------------------------------------------------------------
// One active pixel of a 4 x 4 level 0 under level-1 labels written row by
// row (2 x 2); colours[n-1] is the grey colour of label n. dmax 0.5, so
// thr = 0.25 exactly. Under {1 2; 3 4}, pixel (1,1) has A = 1, T = 3, V = 2;
// in row 0 T is the parent, in column 0 V is.
struct count_case {
    const char* name;
    std::vector<int32_t> parent;
    std::vector<double> colours;
    int32_t r, c;
    double pixel;
    bool active;
    // Counted from 1, with 0 for no label, unlike the pairs below, where {0, 2, 1} means that
    // labels 1 and 3 met once.
    int32_t label;
    pair_list pairs;
};
void PrintTo(const count_case& k, std::ostream* os) { *os << k.name; }

const std::vector<int32_t> kParents = {1, 2, 3, 4};

// In the first case the pixel in row 0 has A = T = 1 and V = 2. Label 1 is nearest and takes it;
// then V, at 0.1875 squared = 0.035, is also within thr. The colours of 1 and 2 lie 0.0625 apart,
// so the pair counts once through A and once through T, giving 2. With identical colours the pair
// of A and T still counts, but pairs with V need a distance above 0. Ties go to T over A, and to V
// over both.
const count_case kCountCases[] = {
    {"Row0CountsParentHorizontalTwice", kParents, {0.0, 0.25, 0.75, 0.75}, 0, 1, 0.0625, true, 1,
     {{0, 1, 2}}},
    {"Column0VerticalNearer", kParents, {0.0, 0.75, 0.25, 0.75}, 1, 0, 0.1875, true, 3,
     {{0, 2, 1}}},
    {"Column0ParentNearer", kParents, {0.0, 0.75, 0.25, 0.75}, 1, 0, 0.0625, true, 1,
     {{0, 2, 1}}},
    {"Column0TieCountsTwice", kParents, {0.0, 0.75, 0.25, 0.75}, 1, 0, 0.125, true, 1,
     {{0, 2, 2}}},
    {"SharedNeighbourLabelCountsTwice", {1, 2, 2, 4}, {0.0, 0.25, 0.75, 0.75}, 1, 1, 0.0625, true,
     1, {{0, 1, 2}}},
    {"IdenticalColoursCountOnlyParentVertical", kParents, {0.0, 0.0, 0.0, 0.75}, 1, 1, 0.0, true,
     2, {{0, 2, 1}}},
    {"ParentBeyondThrStillPairsThroughHorizontal", kParents, {0.75, 0.375, 0.25, 0.75}, 1, 1, 0.25,
     true, 3, {{0, 1, 1}, {1, 2, 1}}},
    {"ThreeCloseLabelsEachPairOnce", kParents, {0.125, 0.0, 0.25, 0.75}, 1, 1, 0.125, true, 1,
     {{0, 1, 1}, {0, 2, 1}, {1, 2, 1}}},
    {"HorizontalNearestCountsNothing", kParents, {0.125, 0.0, 0.75, 0.75}, 1, 1, 0.0, true, 2, {}},
    {"VerticalNearestCountsNothing", kParents, {0.125, 0.75, 0.0, 0.75}, 1, 1, 0.0, true, 3, {}},
    {"VerticalAtExactlyThr", kParents, {0.125, 0.75, 0.5, 0.75}, 1, 1, 0.0, true, 1, {}},
    {"VerticalJustWithinThr", kParents, {0.125, 0.75, 0.4375, 0.75}, 1, 1, 0.0, true, 1,
     {{0, 2, 1}}},
    {"HorizontalAtExactlyThr", kParents, {0.125, 0.5, 0.75, 0.75}, 1, 1, 0.0, true, 1, {}},
    // {T, V} counts although T is far from the pixel.
    {"HorizontalJustWithinThr", kParents, {0.125, 0.4375, 0.75, 0.75}, 1, 1, 0.0, true, 1,
     {{0, 1, 1}, {1, 2, 1}}},
    // A and T tie and T takes the pixel, but their colours lie exactly thr apart.
    {"PairDistanceAtExactlyThr", kParents, {0.25, 0.75, -0.25, 0.75}, 1, 1, 0.0, true, 3, {}},
    {"InactivePixelCountsNothing", kParents, {0.0, 0.125, 0.0625, 0.75}, 1, 1, 0.0, false, 0, {}},
};

class LabelFullResolutionCounts
    : public ::testing::TestWithParam<std::tuple<count_case, int32_t>> {};

// Each case runs with 1, 2 and 3 planes, its grey value in the last plane.
TEST_P(LabelFullResolutionCounts, LabelsAndCountsOnePixel) {
    const count_case& k = std::get<0>(GetParam());
    const int32_t planes = std::get<1>(GetParam());
    auto parent = int_grid(2, 2, k.parent);
    const int32_t n = static_cast<int32_t>(k.colours.size());
    auto colours = new_double_buffer(planes, n, 1);
    // The other planes are 0 in both colours and image, so they add nothing to a distance and the
    // expected results hold for 1, 2 and 3 planes.
    for (int32_t j = 0; j < n; ++j) colours->at(planes - 1, j) = k.colours[j];
    auto image = new_double_buffer(4, 4, planes);
    image->at(k.r, k.c, planes - 1) = k.pixel;
    auto ibuffer = new_int_buffer(4, 4, 1);
    ibuffer->at(k.r, k.c) = k.active ? 1 : 0;
    auto limg = new_int_buffer(4, 4, 1);

    // The last argument is the squared distance limit, 0.5 * 0.5, and is compared with sums of
    // squares without a root.
    auto counts = label_full_resolution(*parent, *limg, *image, *ibuffer, *colours, 0.25);

    EXPECT_EQ(limg->at(k.r, k.c), k.label);
    EXPECT_EQ(pairs_of(*counts), k.pairs);
    for (std::size_t i = 0; i < limg->size(); ++i)
        if (i != static_cast<std::size_t>(k.r + 4 * k.c)) {
            EXPECT_EQ(limg->data[i], 0);
        }
}

INSTANTIATE_TEST_SUITE_P(
    LabelCounts, LabelFullResolutionCounts,
    ::testing::Combine(::testing::ValuesIn(kCountCases), ::testing::Values(1, 2, 3)),
    [](const auto& info) {
        // Test names must be unique, and each case appears three times, so the number of planes is
        // appended.
        return std::string(std::get<0>(info.param).name) + "_" +
               std::to_string(std::get<1>(info.param)) + "planes";
    });

TEST(LabelFullResolution, NoLabelsGiveAnEmptyTable) {
    auto parent = new_int_buffer(2, 3, 1);
    // No columns means no labels; the table must still have its 3 rows, with no columns.
    auto colours = new_double_buffer(3, 0, 1);
    auto image = new_double_buffer(3, 5, 3);
    auto ibuffer = new_int_buffer(3, 5, 1);
    set_ibuffer_to_ones(*ibuffer, nullptr);
    auto limg = new_int_buffer(3, 5, 1);
    auto counts = label_full_resolution(*parent, *limg, *image, *ibuffer, *colours, 1.0);
    EXPECT_EQ(counts->rows, 3);
    EXPECT_EQ(counts->cols, 0);
    for (std::size_t i = 0; i < limg->size(); ++i) EXPECT_EQ(limg->data[i], 0);
}

TEST(LabelFullResolution, OneLabelTakesOnlyPixelsWithinThr) {
    auto parent = int_grid(1, 1, {1});
    auto colours = new_double_buffer(1, 1, 1);
    auto image = new_double_buffer(2, 2, 1);
    // Its squared distance to the colour 0 is 0.25, exactly thr. The limit itself is outside, so
    // this pixel stays 0 while the others take label 1.
    image->at(1, 0) = 0.5;
    auto ibuffer = int_grid(2, 2, {1, 1, 1, 1});
    auto limg = new_int_buffer(2, 2, 1);
    auto counts = label_full_resolution(*parent, *limg, *image, *ibuffer, *colours, 0.25);
    EXPECT_EQ(counts->cols, 0);
    EXPECT_EQ(limg->at(0, 0), 1);
    EXPECT_EQ(limg->at(1, 0), 0);
    EXPECT_EQ(limg->at(0, 1), 1);
    EXPECT_EQ(limg->at(1, 1), 1);
}

// Many labels of close colours packed tightly, against a dense triangular
// table filled by following the counting steps literally: checks the
// accumulation over pixels, the growth of the sparse table and its order.
TEST(LabelFullResolution, SparseCountsEqualTheDenseTable) {
    // The parent sides are the full sides halved and rounded up: 41 gives 21 and 57 gives 29.
    const int32_t rows = 41, cols = 57, prows = 21, pcols = 29, n = 90, planes = 2;
    uint32_t state = 2024u;
    // A generator with a fixed seed, so a failure repeats on any platform. Unsigned arithmetic
    // wraps by definition, and the shift drops the low bits, which vary least in this kind of
    // generator.
    auto next = [&state](uint32_t m) {
        state = state * 1664525u + 1013904223u;
        return (state >> 8) % m;
    };
    auto parent = new_int_buffer(prows, pcols, 1);
    for (std::size_t i = 0; i < parent->size(); ++i)
        parent->data[i] = next(10) == 0 ? 0 : static_cast<int32_t>(1 + next(n));
    auto colours = new_double_buffer(planes, n, 1);
    // Colours are multiples of 1/16 and pixels multiples of 1/32, so squared distances are exact
    // in doubles and ties are true ties. With thr = 0.04, two colours are close when their squared
    // steps add up to at most 10, since 10 / 256 = 0.039 and 11 / 256 = 0.043.
    for (std::size_t i = 0; i < colours->size(); ++i) colours->data[i] = 0.0625 * next(5);
    auto image = new_double_buffer(rows, cols, planes);
    for (std::size_t i = 0; i < image->size(); ++i) image->data[i] = 0.03125 * next(10);
    auto ibuffer = new_int_buffer(rows, cols, 1);
    for (std::size_t i = 0; i < ibuffer->size(); ++i) ibuffer->data[i] = next(8) == 0 ? 0 : 1;
    const double thr = 0.04;

    auto limg = new_int_buffer(rows, cols, 1);
    auto counts = label_full_resolution(*parent, *limg, *image, *ibuffer, *colours, thr);

    // One slot for each unordered pair: 90 * 89 / 2 = 4005.
    std::vector<int32_t> dense(static_cast<std::size_t>(n) * (n - 1) / 2, 0);
    auto colour_dist = [&](int32_t x, int32_t y) {
        double d = 0;
        for (int32_t p = 0; p < planes; ++p) {
            const double e = colours->at(p, x - 1) - colours->at(p, y - 1);
            d += e * e;
        }
        return d;
    };
    for (int32_t c = 0; c < cols; ++c)
        for (int32_t r = 0; r < rows; ++r) {
            if (ibuffer->at(r, c) <= 0) continue;
            const int32_t pr = r / 2, pc = c / 2;
            // An odd row lies in the lower half of its parent and looks to the next parent row, an
            // even one to the row before: row 5 has parent 2 and neighbour 3. Row 0 would look to
            // -1 and is clamped to its own parent. Columns work the same way.
            const int32_t vr = std::min(std::max(r % 2 ? pr + 1 : pr - 1, 0), prows - 1);
            const int32_t hc = std::min(std::max(c % 2 ? pc + 1 : pc - 1, 0), pcols - 1);
            const int32_t a = parent->at(pr, pc), t = parent->at(vr, pc), v = parent->at(pr, hc);
            auto d = [&](int32_t label) {
                double s = 0;
                for (int32_t p = 0; p < planes; ++p) {
                    const double e = image->at(r, c, p) - colours->at(p, label - 1);
                    s += e * e;
                }
                return s;
            };
            // A missing label gets distance 0, which would win each comparison, so the conditions
            // below test for label 0 before comparing distances.
            const double da = a ? d(a) : 0, dt = t ? d(t) : 0, dv = v ? d(v) : 0;
            const double dat = a && t ? colour_dist(a, t) : 0, dav = a && v ? colour_dist(a, v) : 0,
                         dtv = t && v ? colour_dist(t, v) : 0;
            int32_t choice = 0;
            if (a >= 1 && da < thr && (t == 0 || da <= dt) && (v == 0 || da <= dv)) choice = a;
            if (t >= 1 && dt < thr) {
                // Must come before the choice moves to T: at this point a nonzero choice can only
                // be A, so the pair is A and T.
                if (choice >= 1 && t != choice && dat < thr) ++dense[pair_index(a, t)];
                if ((a == 0 || dt <= da) && (v == 0 || dt <= dv)) choice = t;
            }
            if (v >= 1 && dv < thr) {
                if (choice >= 1 && v != choice) {
                    // The test for a distance above 0 also keeps out missing and equal labels,
                    // whose distance is 0, so pair_index is not called with label 0 or with a
                    // label paired with itself. A may be beyond thr of the pixel and still count
                    // here, provided T was chosen.
                    if (dav > 0 && dav < thr) ++dense[pair_index(a, v)];
                    if (dtv > 0 && dtv < thr) ++dense[pair_index(t, v)];
                }
                // With <= a tie goes to the label looked at last; a strict comparison would leave
                // it with the earlier one.
                if ((a == 0 || dv <= da) && (t == 0 || dv <= dt)) choice = v;
            }
            ASSERT_EQ(limg->at(r, c), choice) << r << "," << c;
        }
    pair_list expected;
    // Lists pairs by smaller label, then by larger, which is the order required of the sparse
    // table; it differs from the order of pair_index, which runs by the larger label first.
    for (int32_t a = 1; a <= n; ++a)
        for (int32_t b = a + 1; b <= n; ++b)
            if (dense[pair_index(a, b)] != 0) expected.push_back({a - 1, b - 1, dense[pair_index(a, b)]});
    ASSERT_GT(expected.size(), 8u * n);  // more pairs than the table first holds
    EXPECT_EQ(pairs_of(*counts), expected);
}

}  // namespace
}  // namespace spot
