/*
 * Feeds recorded pre-merge matrices of the shared photos to the merging stage and checks the
 * outcome twice, against the recorded final blobs and, bit for bit, against a plain loop. A last
 * test runs the whole detector from each photo, recomputes moments and colours from the label
 * image it returns, and then compares with the same recording. The results are read from the slots
 * of a result set, and column counts are asserted before entries are compared, because the
 * comparison takes its length from the recorded vector.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "detect/find_blobs.h"
#include "detect/literal_merge.h"
#include "support/support.h"

namespace spot {
namespace {

// Values are copied in storage order, column after column, so the vector may hold at most rows *
// cols entries. Each element type has its own specialisation because each has its own allocating
// function.
template <typename T>
owned_buffer<T> make_buffer(int32_t rows, int32_t cols, const std::vector<T>& values);
template <>
owned_buffer<double> make_buffer(int32_t rows, int32_t cols, const std::vector<double>& values) {
    auto b = new_double_buffer(rows, cols, 1);
    std::copy(values.begin(), values.end(), b->data);
    return b;
}
template <>
owned_buffer<int32_t> make_buffer(int32_t rows, int32_t cols, const std::vector<int32_t>& values) {
    auto b = new_int_buffer(rows, cols, 1);
    std::copy(values.begin(), values.end(), b->data);
    return b;
}

// Cuts at the first dot: "coins.pgm" gives "coins". Without a dot, find returns npos and the whole
// name comes back.
std::string stem(const std::string& file) { return file.substr(0, file.find('.')); }

// The pre-merge matrices of a reference run, as the stage receives them.
struct premerge_input {
    // One column per pre-merge blob: six moments in mvec, one colour per plane in pvec.
    owned_buffer<double> mvec, pvec;
    owned_buffer<int32_t> seed_levels, pair_counts, limg;
};

premerge_input premerge_of(const test::reference_dump& d) {
    const auto& p = d.premerge;
    return {make_buffer<double>(6, d.n, p.mvec), make_buffer<double>(d.planes, d.n, p.pvec),
            make_buffer<int32_t>(1, d.n, p.seed_levels),
            make_buffer<int32_t>(3, static_cast<int32_t>(p.pair_counts.size() / 3), p.pair_counts),
            make_buffer<int32_t>(d.rows, d.cols, p.limg)};
}

// Largest relative difference, and how many entries differ at all.
struct difference {
    double worst = 0;
    std::size_t unequal = 0;
};
// Counts entries that are not exactly equal, so 0.0 and -0.0 pass while a NaN counts as unequal
// even against a NaN. A NaN leaves worst unchanged, which is why the tests check unequal and only
// print worst.
difference compare(const std::vector<double>& expected, const buffer<double>& actual) {
    difference out;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (expected[i] == actual.data[i]) continue;
        ++out.unequal;
        // The floor keeps an expected 0 from dividing by zero: an actual 1e-16 is then reported as
        // about 1e284.
        const double scale = std::max(std::fabs(expected[i]), 1e-300);
        out.worst = std::max(out.worst, std::fabs(expected[i] - actual.data[i]) / scale);
    }
    return out;
}

TEST(MergeReference, FinalBlobsOfTheSharedPhotosFromTheirPremergeData) {
    SPOT_REQUIRE_SHARED();
    for (const std::string& photo : test::shared_photos()) {
        SCOPED_TRACE(photo);
        const test::reference_dump d = test::load_reference(stem(photo));
        premerge_input in = premerge_of(d);
        result_set rs;
        merge_and_cleanup(rs, *in.mvec, *in.pvec, *in.seed_levels, *in.pair_counts, 0.5, 20, 0.16);
        // Relabelling works in place, so in.limg holds the final labels from here on and no longer
        // the recorded pre-merge ones.
        relabel_image(*in.limg, slot_buffer<int32_t>(rs, merge_slot::merge_map));

        const auto& mvec = slot_buffer<double>(rs, merge_slot::mvec);
        const auto& pvec = slot_buffer<double>(rs, merge_slot::pvec);
        const auto& seeds = slot_buffer<int32_t>(rs, merge_slot::seed_levels);
        ASSERT_EQ(mvec.cols, d.m);
        ASSERT_EQ(pvec.cols, d.m);
        ASSERT_EQ(pvec.rows, d.planes);
        const difference dm = compare(d.mvec, mvec), dp = compare(d.pvec, pvec);
        EXPECT_EQ(dm.unequal, 0u) << "mvec, worst relative difference " << dm.worst;
        EXPECT_EQ(dp.unequal, 0u) << "pvec, worst relative difference " << dp.worst;
        EXPECT_EQ(std::vector<int32_t>(seeds.data, seeds.data + seeds.size()), d.seed_levels);
        // Comparing inside EXPECT_TRUE keeps a failure from printing every pixel label.
        EXPECT_TRUE(std::vector<int32_t>(in.limg->data, in.limg->data + in.limg->size()) == d.limg)
            << "relabelled Limg differs from the reference";
    }
}

TEST(MergeReference, AgreesWithThePlainLoopOnTheSharedPhotos) {
    SPOT_REQUIRE_SHARED();
    for (const std::string& photo : test::shared_photos()) {
        SCOPED_TRACE(photo);
        const test::reference_dump d = test::load_reference(stem(photo));
        premerge_input in = premerge_of(d);
        auto wm = new_double_buffer(6, d.n, 1), wp = new_double_buffer(d.planes, d.n, 1);
        auto links = new_int_buffer(1, d.n, 1);
        // This call takes the squared distance, whereas the plain loop below takes dmax itself.
        // The outputs keep all d.n columns, so columns absorbed by a merge are compared as well.
        merge_blobs(*in.mvec, *in.pvec, *wm, *wp, *links, *in.pair_counts, 0.5, 0.16 * 0.16);
        const test::literal_stage lit = test::literal_merge_and_cleanup(
            *in.mvec, *in.pvec, *in.seed_levels, *in.pair_counts, 0.5, 20, 0.16);
        // Stricter than compare: even the sign of a zero must agree.
        EXPECT_EQ(std::memcmp(wm->data, lit.wm->data, wm->size() * sizeof(double)), 0);
        EXPECT_EQ(std::memcmp(wp->data, lit.wp->data, wp->size() * sizeof(double)), 0);
        EXPECT_EQ(std::memcmp(links->data, lit.merged_links->data, links->size() * sizeof(int32_t)),
                  0);
    }
}

// ---------------------------------------------------------------------------
// The whole detector on the real photos.

std::vector<int> logged_blob_counts(std::FILE* log) {
    // The detector has just written to this stream, and C requires repositioning before a switch
    // from writing to reading.
    std::rewind(log);
    std::vector<int> counts;
    char line[512];
    while (std::fgets(line, sizeof line, log)) {
        int n = 0;
        if (std::sscanf(line, "blobs=%d", &n) == 1) counts.push_back(n);
    }
    return counts;
}

TEST(MergeInvariants, FullDetectorOnTheSharedPhotos) {
    SPOT_REQUIRE_SHARED();
    for (const std::string& photo : test::shared_photos()) {
        SCOPED_TRACE(photo);
        owned_buffer<double> image = test::load_photo(photo);
        const std::vector<double> original(image->data, image->data + image->size());
        std::FILE* log = std::tmpfile();
        ASSERT_NE(log, nullptr);
        result_set rs;
        find_blobs(*image, nullptr, rs, 0.16, 0.5, 0, 5, 2, 0.5, 20, log);
        const std::vector<int> counts = logged_blob_counts(log);
        std::fclose(log);

        const auto& mvec = slot_buffer<double>(rs, result_slot::mvec);
        const auto& pvec = slot_buffer<double>(rs, result_slot::pvec);
        const auto& limg = slot_buffer<int32_t>(rs, result_slot::limg);
        const int32_t m = mvec.cols;
        // Fatal, because both entries are indexed next. The second count must equal the number of
        // final columns.
        ASSERT_EQ(counts.size(), 2u);
        EXPECT_EQ(counts[1], m);
        EXPECT_LE(counts[1], counts[0]);
        EXPECT_EQ(pvec.cols, m);
        EXPECT_EQ(slot_buffer<int32_t>(rs, result_slot::seed_levels).cols, m);
        ASSERT_EQ(limg.rows, image->rows);
        ASSERT_EQ(limg.cols, image->cols);
        EXPECT_TRUE(std::equal(original.begin(), original.end(), image->data))
            << "the image was written";

        int32_t top = 0;
        for (std::size_t e = 0; e < limg.size(); ++e) top = std::max(top, limg.data[e]);
        EXPECT_LE(top, m);
        // The check on top does not stop the test, so the buffers are sized for the larger of m
        // and top. compute_moments then has a column for every label, even after that check has
        // failed.
        auto mvec2 = new_double_buffer(6, std::max(m, top), 1);
        auto pvec2 = new_double_buffer(image->planes, std::max(m, top), 1);
        compute_moments(limg, *image, *pvec2, *mvec2);
        // Pooling blobs rounds differently from summing their pixels, so a tolerance is needed:
        // 1e-9 absolute up to magnitude 1 and relative above it, which allows 5e-6 on an area of
        // 5000.
        for (int32_t k = 0; k < m; ++k)
            for (int32_t r = 0; r < 6; ++r)
                EXPECT_NEAR(mvec2->at(r, k), mvec.at(r, k),
                            1e-9 * std::max(1.0, std::fabs(mvec.at(r, k))))
                    << "column " << k << " row " << r;
        for (int32_t k = 0; k < m; ++k)
            for (int32_t p = 0; p < image->planes; ++p)
                EXPECT_NEAR(pvec2->at(p, k), pvec.at(p, k), 1e-9) << "column " << k;

        // And the whole run agrees with the reference one.
        const test::reference_dump d = test::load_reference(stem(photo));
        // Fatal, since compare reads as many entries as the recording holds. Unlike the
        // recomputation above, these comparisons allow no rounding difference.
        ASSERT_EQ(m, d.m);
        EXPECT_EQ(compare(d.mvec, mvec).unequal, 0u);
        EXPECT_EQ(compare(d.pvec, pvec).unequal, 0u);
        const auto& seeds = slot_buffer<int32_t>(rs, result_slot::seed_levels);
        EXPECT_EQ(std::vector<int32_t>(seeds.data, seeds.data + seeds.size()), d.seed_levels);
        EXPECT_TRUE(std::vector<int32_t>(limg.data, limg.data + limg.size()) == d.limg)
            << "final Limg differs from the reference";
    }
}

}  // namespace
}  // namespace spot
