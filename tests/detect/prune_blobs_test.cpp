/*
 * Small hand-made blobs check pruning, the merging stage with its compaction, and the relabelling
 * of an image. Blobs travel as columns of area, mean position and second moments, and links
 * between columns say which blob was absorbed by which. Pruning clears the area of rejected roots,
 * the stage packs the surviving columns together and returns a merge map, and relabelling follows
 * that map to turn old labels into final ones. The map therefore has to come from the stage before
 * an image can be relabelled, and relabelling rewrites it too.
 */
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "detect/find_blobs.h"

namespace spot {
namespace {

using pair_count = std::array<int32_t, 3>;  // a, b, count

// Each pair becomes one column of three consecutive entries. Its a and b are zero-based blob
// columns, whereas image labels start at 1.
owned_buffer<int32_t> sparse_counts(const std::vector<pair_count>& pairs) {
    auto b = new_int_buffer(3, static_cast<int32_t>(pairs.size()), 1);
    for (std::size_t c = 0; c < pairs.size(); ++c)
        for (int r = 0; r < 3; ++r) b->data[3 * c + r] = pairs[c][r];
    return b;
}

std::vector<int32_t> values(const buffer<int32_t>& b) {
    return std::vector<int32_t>(b.data, b.data + b.size());
}

// ---------------------------------------------------------------------------

struct prune_case {
    const char* name;
    double area, xx, xy, yy;
    int32_t amin;
    bool kept;
};

class PruneBlobsCase : public testing::TestWithParam<prune_case> {};

// A root stays only if its area exceeds amin and xx * yy - xy * xy exceeds 2e-9. The return value
// counts the kept roots, and a rejected one is marked by area 0.
TEST_P(PruneBlobsCase, KeepsOnlyLargeNonDegenerateRoots) {
    const prune_case& c = GetParam();
    auto wm = new_double_buffer(6, 1, 1);
    const double column[6] = {c.area, 4, 5, c.xx, c.xy, c.yy};
    for (int r = 0; r < 6; ++r) wm->data[r] = column[r];
    // New buffers hold zeros, and link 0 in column 0 points at the column itself, which makes it a
    // root.
    auto links = new_int_buffer(1, 1, 1);
    EXPECT_EQ(prune_blobs(*wm, *links, c.amin), c.kept ? 1 : 0);
    EXPECT_EQ(wm->data[0], c.kept ? c.area : 0.0);
    for (int r = 1; r < 6; ++r) EXPECT_EQ(wm->data[r], column[r]);  // only the area changes
}

// Both limits are strict: area 20 fails against amin 20 and 21 passes. The collinear case has
// determinant 4 * 1 - 2 * 2 = 0. With amin -5 the single pixel passes the area test but still
// falls to its zero determinant.
INSTANTIATE_TEST_SUITE_P(
    Prune, PruneBlobsCase,
    testing::Values(prune_case{"area_equal_to_amin", 20, 4, 0, 4, 20, false},
                    prune_case{"area_one_above_amin", 21, 4, 0, 4, 20, true},
                    prune_case{"one_row_blob", 1000, 8000, 0, 0, 20, false},
                    prune_case{"collinear_diagonal", 60, 4, 2, 1, 20, false},
                    prune_case{"determinant_exactly_2e-9", 50, 2e-9, 0, 1, 20, false},
                    prune_case{"determinant_above_2e-9", 50, 4e-9, 0, 1, 20, true},
                    prune_case{"negative_amin_single_pixel", 1, 0, 0, 0, -5, false}),
    [](const testing::TestParamInfo<prune_case>& info) {
        std::string s = info.param.name;
        // Test names may hold only letters, digits and underscores, so "2e-9" becomes "2e_9".
        for (char& ch : s)
            if (ch == '-') ch = '_';
        return s;
    });

TEST(PruneBlobs, LooksAtRootsOnly) {
    auto wm = new_double_buffer(6, 2, 1);
    wm->at(0, 0) = 50;
    wm->at(3, 0) = wm->at(5, 0) = 2;
    wm->at(0, 1) = 5;  // a member column carrying an area is left alone
    auto links = new_int_buffer(1, 2, 1);
    // Links are zero-based here, so this makes column 1 a member of column 0. As a root it would
    // lose its area, since 5 is below amin 20.
    links->data[1] = 0;
    EXPECT_EQ(prune_blobs(*wm, *links, 20), 1);
    EXPECT_EQ(wm->at(0, 1), 5.0);
}

// ---------------------------------------------------------------------------
// The stage from merging to the relabelled image.

struct stage_output {
    owned_buffer<double> mvec, pvec;
    owned_buffer<int32_t> seed_levels, merge_map;
};

// Runs the stage on one-plane blobs. Seed levels 10, 11, 12 and so on show which input column a
// surviving level came from. The slots are taken out of rs because it ends with this function.
stage_output run_stage(const std::vector<std::array<double, 6>>& moments,
                       const std::vector<double>& grey, const std::vector<pair_count>& pairs,
                       double minc, int32_t amin, double dmax) {
    const int32_t n = static_cast<int32_t>(moments.size());
    auto m = new_double_buffer(6, n, 1), p = new_double_buffer(1, n, 1);
    auto levels = new_int_buffer(1, n, 1);
    for (int32_t i = 0; i < n; ++i) {
        for (int r = 0; r < 6; ++r) m->at(r, i) = moments[i][r];
        p->data[i] = grey[i];
        levels->data[i] = 10 + i;
    }
    auto counts = sparse_counts(pairs);
    result_set rs;
    EXPECT_EQ(&merge_and_cleanup(rs, *m, *p, *levels, *counts, minc, amin, dmax), &rs);
    return {take_slot<double>(rs, merge_slot::mvec), take_slot<double>(rs, merge_slot::pvec),
            take_slot<int32_t>(rs, merge_slot::seed_levels),
            take_slot<int32_t>(rs, merge_slot::merge_map)};
}

// A square of side s has variance s * s / 12 along each axis, hence area / 12: 2.5 for area 30.
std::array<double, 6> square_blob(double area, double x, double y) {
    return {area, x, y, area / 12, 0, area / 12};
}

TEST(MergeAndCleanup, BlobMergedIntoARootThatMergedFurtherDown) {
    // (1, 2) are closest and merge first; the pair then joins 0.
    const auto out =
        run_stage({square_blob(30, 3, 3), square_blob(30, 9, 3), square_blob(30, 15, 3)},
                  {0.0, 0.3, 0.31}, {{0, 1, 9}, {1, 2, 9}}, 0.5, 20, 1);
    // Entries are one-based parents, and a kept root names itself. Entry 2 still names column 1,
    // although that column has since joined column 0, so the stage leaves chains for relabel_image
    // to follow.
    EXPECT_EQ(values(*out.merge_map), (std::vector<int32_t>{1, 1, 2}));
    ASSERT_EQ(out.mvec->cols, 1);
    EXPECT_EQ(out.mvec->at(0, 0), 90.0);
    EXPECT_DOUBLE_EQ(out.mvec->at(1, 0), 9.0);
    // Blobs 1 and 2 pool to 0.305 over area 60; joining 0.0 over area 30 gives 18.3 / 90, which is
    // 0.61 / 3.
    EXPECT_DOUBLE_EQ(out.pvec->at(0, 0), 0.61 / 3);
    EXPECT_EQ(values(*out.seed_levels), (std::vector<int32_t>{10}));

    auto limg = new_int_buffer(1, 4, 1);
    const int32_t before[4] = {3, 2, 1, 0};
    std::copy(before, before + 4, limg->data);
    relabel_image(*limg, *out.merge_map);
    EXPECT_EQ(values(*limg), (std::vector<int32_t>{1, 1, 1, 0}));
    EXPECT_EQ(values(*out.merge_map), (std::vector<int32_t>{1, 1, 1}));
}

TEST(MergeAndCleanup, KeptGroupsInAscendingOrderWithTheirLowestSeedLevel) {
    // Groups {0, 3} kept, {1, 4} too small together, {2} kept, {5} degenerate.
    const auto out = run_stage(
        {square_blob(40, 2, 2), square_blob(8, 5, 5), square_blob(25, 9, 9), square_blob(40, 2, 9),
         square_blob(8, 5, 9), {500, 7, 7, 40, 0, 0}},
        {0.5, 0.1, 0.9, 0.5, 0.1, 0.3}, {{0, 3, 9}, {1, 4, 2}, {2, 5, 50}}, 0.5, 20, 0.16);
    // Columns 1 and 5 are dropped roots, marked 0: the first pools only 8 + 8 = 16, the second has
    // no spread in y. Entry 4 still points at dropped column 1. Blobs 2 and 5 share a count of 50
    // but stay apart, their colours being 0.6 from each other with dmax 0.16.
    EXPECT_EQ(values(*out.merge_map), (std::vector<int32_t>{1, 0, 3, 1, 2, 0}));
    ASSERT_EQ(out.mvec->cols, 2);
    ASSERT_EQ(out.pvec->cols, 2);
    EXPECT_EQ(out.mvec->at(0, 0), 80.0);
    EXPECT_EQ(out.mvec->at(0, 1), 25.0);
    EXPECT_EQ(out.pvec->at(0, 1), 0.9);
    // The first group holds levels 10 and 13 and keeps 10.
    EXPECT_EQ(values(*out.seed_levels), (std::vector<int32_t>{10, 12}));

    auto limg = new_int_buffer(2, 4, 1);
    const int32_t before[8] = {0, 1, 2, 3, 4, 5, 6, 4};
    std::copy(before, before + 8, limg->data);
    relabel_image(*limg, *out.merge_map);
    EXPECT_EQ(values(*limg), (std::vector<int32_t>{0, 1, 0, 2, 1, 0, 0, 1}));
}

TEST(MergeAndCleanup, EveryBlobDropped) {
    for (const int32_t planes : {1, 3}) {
        auto m = new_double_buffer(6, 2, 1), p = new_double_buffer(planes, 2, 1);
        auto levels = new_int_buffer(1, 2, 1);
        m->at(0, 0) = 20;
        m->at(3, 0) = m->at(5, 0) = 3;
        m->at(0, 1) = 400;  // a line: no spread across it
        m->at(3, 1) = 100;
        // The colours are equal, so only the low count keeps these two apart. Merged, they would
        // have area 420 and spread in both directions, and would survive.
        auto counts = sparse_counts({{0, 1, 1}});
        result_set rs;
        merge_and_cleanup(rs, *m, *p, *levels, *counts, 0.5, 20, 0.16);
        const auto& mvec = slot_buffer<double>(rs, merge_slot::mvec);
        const auto& pvec = slot_buffer<double>(rs, merge_slot::pvec);
        const auto& seeds = slot_buffer<int32_t>(rs, merge_slot::seed_levels);
        EXPECT_EQ(mvec.rows, 6);
        EXPECT_EQ(mvec.cols, 0);
        EXPECT_EQ(pvec.rows, planes);
        EXPECT_EQ(pvec.cols, 0);
        EXPECT_EQ(seeds.rows, 1);
        EXPECT_EQ(seeds.cols, 0);
        auto limg = new_int_buffer(3, 3, 1);
        for (std::size_t e = 0; e < limg->size(); ++e) limg->data[e] = static_cast<int32_t>(e % 3);
        relabel_image(*limg, slot_buffer<int32_t>(rs, merge_slot::merge_map));
        EXPECT_EQ(values(*limg), std::vector<int32_t>(9, 0));
    }
}

TEST(MergeAndCleanup, NoBlobs) {
    auto m = new_double_buffer(6, 0, 1), p = new_double_buffer(3, 0, 1);
    auto levels = new_int_buffer(1, 0, 1);
    auto counts = new_int_buffer(3, 0, 1);
    result_set rs;
    merge_and_cleanup(rs, *m, *p, *levels, *counts, 0.5, 20, 0.16);
    EXPECT_EQ(slot_buffer<double>(rs, merge_slot::mvec).cols, 0);
    EXPECT_EQ(slot_buffer<double>(rs, merge_slot::pvec).rows, 3);
    EXPECT_EQ(slot_buffer<int32_t>(rs, merge_slot::merge_map).cols, 0);
    auto limg = new_int_buffer(2, 2, 1);
    // Label 0 needs no map entry, so an empty map is accepted for an image of zeros.
    relabel_image(*limg, slot_buffer<int32_t>(rs, merge_slot::merge_map));
    EXPECT_EQ(values(*limg), std::vector<int32_t>(4, 0));
}

// ---------------------------------------------------------------------------

TEST(RelabelImage, ResolvesChainsAndNumbersKeptRootsInOrder) {
    // After compaction: 0 kept root; 1 -> 0; 2 dropped root; 3 kept root;
    // 4 -> 1 -> 0; 5 -> 3; 6 -> 2 (dropped).
    auto links = new_int_buffer(1, 7, 1);
    // Entries are parent + 1, or 0 for a dropped root: entry 4 holds 2 for column 1, whose entry 1
    // leads to column 0.
    const int32_t compacted[7] = {1, 1, 0, 4, 2, 4, 3};
    std::copy(compacted, compacted + 7, links->data);
    auto limg = new_int_buffer(2, 4, 1);
    const int32_t before[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    std::copy(before, before + 8, limg->data);
    relabel_image(*limg, *links);
    // Each entry now names its final root by old column, so root 3 stays 4. The image instead gets
    // the root's rank among the kept ones, so label 4 becomes 2.
    EXPECT_EQ(values(*links), (std::vector<int32_t>{1, 1, 0, 4, 1, 4, 0}));
    EXPECT_EQ(values(*limg), (std::vector<int32_t>{0, 1, 1, 0, 2, 1, 2, 0}));
}

TEST(RelabelImage, RefusesLabelsAndLinksOutsideTheMap) {
    auto links = new_int_buffer(1, 2, 1);
    links->data[0] = 1;
    links->data[1] = 2;
    auto limg = new_int_buffer(1, 2, 1);
    // Both links are valid roots, so only this label, beyond the two entries, can cause the
    // refusal.
    limg->data[1] = 3;
    EXPECT_THROW(relabel_image(*limg, *links), std::invalid_argument);

    links->data[0] = 2;  // upwards: would never end
    links->data[1] = 1;
    // This label is in range, which leaves the circular links as the only cause.
    limg->data[1] = 1;
    EXPECT_THROW(relabel_image(*limg, *links), std::invalid_argument);
}

}  // namespace
}  // namespace spot
