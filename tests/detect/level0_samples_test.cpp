// Level 0 as samples, or as doubles, without an ibuffer gives the same bits
// as level 0 as the readers' doubles with an ibuffer of ones, on every path.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <tuple>

#include "core/samples.h"
#include "detect/find_blobs.h"
#include "detect/label_candidates.h"

namespace spot {
namespace {

// Patches of near-constant colour with noise and stripes, in samples of
// the given maxval; some samples above maxval (they read as 1.0).
sample_image patches(int32_t rows, int32_t cols, int32_t planes, int32_t maxval) {
    // The wide limit applies to maxval 1000 as well, so its stripe samples are 65535, far above
    // maxval. With maxval 15 the stripes are 255. With 255 and 65535, top equals maxval and no
    // sample exceeds it.
    sample_image im(rows, cols, planes, maxval);
    uint32_t state = 12345;
    const auto noise = [&] {
        state = state * 1664525u + 1013904223u;
        return state >> 24;
    };
    const int32_t top = maxval > 255 ? 65535 : 255;
    for (int32_t p = 0; p < planes; ++p)
        for (int32_t c = 0; c < cols; ++c)
            for (int32_t r = 0; r < rows; ++r) {
                // Tiles of 9 rows by 13 columns take one of five levels, from 0 to maxval in
                // quarters. The noise adds -3 to 3 steps of maxval / 60: at most 12 either way for
                // maxval 255, and none for 15, where the integer division gives 0.
                const int32_t patch = (r / 9 + 3 * (c / 13) + p) % 5;
                int64_t v = static_cast<int64_t>(maxval) * patch / 4 +
                            (static_cast<int64_t>(noise() % 7) - 3) * (maxval / 60);
                if ((r + c) % 31 == 0) v = top;
                // Noise on the darkest and brightest tiles can leave the sample range, so clamp
                // before the narrowing cast, which would wrap -12 to 244.
                v = v < 0 ? 0 : v > top ? top : v;
                if (im.wide())
                    im.wide_samples().at(r, c, p) = static_cast<uint16_t>(v);
                else
                    im.narrow().at(r, c, p) = static_cast<uint8_t>(v);
            }
    return im;
}

template <typename T>
void expect_same(const buffer<T>& a, const buffer<T>& b, const char* what) {
    // The shapes must agree before memcmp, which reads a.size() elements from both buffers.
    // Comparing bytes also tells 0.0 from -0.0, which == would not.
    ASSERT_EQ(a.rows, b.rows) << what;
    ASSERT_EQ(a.cols, b.cols) << what;
    ASSERT_EQ(a.planes, b.planes) << what;
    EXPECT_EQ(std::memcmp(a.data, b.data, a.size() * sizeof(T)), 0) << what;
}

using level0_case = std::tuple<int32_t /*maxval*/, int32_t /*planes*/, int32_t /*roi_side*/,
                               bool /*scalar labelling*/, int32_t /*threads*/>;
class Level0Samples : public ::testing::TestWithParam<level0_case> {};

TEST_P(Level0Samples, SameBitsAsDoublesWithOnes) {
    const auto [maxval, planes, roi_side, scalar, threads] = GetParam();
    const sample_image samples = patches(83, 101, planes, maxval);
    const owned_buffer<double> doubles = sample_doubles(samples);
    owned_buffer<int32_t> ones = new_int_buffer(83, 101, 1);
    set_ibuffer_to_ones(*ones, nullptr);

    detector_parameters params;
    params.roi_side = roi_side;
    params.threads = threads;
    params.amin = 5;
    // This setting lives outside params, so it covers all three runs and is put back before the
    // first assertion. A failed ASSERT returns at once and would otherwise leave it on for later
    // tests.
    lanes::force_plain(scalar);
    result_set ra = find_blobs(samples, nullptr, params, nullptr);
    result_set rb = find_blobs(*doubles, ones.get(), params, nullptr);
    // Doubles without an ibuffer too, as the plug-in and Python hand them.
    result_set rc = find_blobs(*doubles, nullptr, params, nullptr);
    lanes::force_plain(false);
    // Guards against a hollow pass: results without blobs would compare equal whatever the input
    // path.
    ASSERT_GT(slot_buffer<double>(ra, result_slot::mvec).cols, 1);
    for (result_set* r : {&ra, &rc}) {
        expect_same(slot_buffer<double>(*r, result_slot::mvec), slot_buffer<double>(rb, result_slot::mvec), "mvec");
        expect_same(slot_buffer<double>(*r, result_slot::pvec), slot_buffer<double>(rb, result_slot::pvec), "pvec");
        expect_same(slot_buffer<int32_t>(*r, result_slot::seed_levels),
                    slot_buffer<int32_t>(rb, result_slot::seed_levels), "seed_levels");
        expect_same(slot_buffer<int32_t>(*r, result_slot::limg), slot_buffer<int32_t>(rb, result_slot::limg),
                    "limg");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, Level0Samples,
    ::testing::Values(level0_case{255, 3, 0, false, 1}, level0_case{255, 1, 0, true, 3},
                      level0_case{255, 3, 4, false, 3}, level0_case{15, 3, 0, true, 1},
                      level0_case{65535, 3, 0, false, 3}, level0_case{1000, 1, 6, true, 1}));

TEST(Level0Log, TheLogStillSaysTheIbufferIsOnes) {
    const sample_image samples = patches(6, 7, 1, 255);
    char text[4096] = {};
    // The stream gets one byte less than the zeroed array, so text stays terminated however much
    // is logged.
    std::FILE* log = fmemopen(text, sizeof text - 1, "w");
    ASSERT_NE(log, nullptr);
    result_set rs;
    find_blobs(samples, nullptr, rs, 0.16, 0.5, 0, 5, 2, 0.5, 20, log);
    std::fclose(log);
    // The 54 characters are the whole literal, 29 for the first line and 25 for the start of the
    // second; the rest of the log is free to vary.
    EXPECT_EQ(std::strncmp(text, "setting 6x7 ibuffer to ones.\nsbinfilt_pyramid: nsc=4  ", 54), 0)
        << text;
}

}  // namespace
}  // namespace spot
