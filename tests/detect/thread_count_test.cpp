// The detector gives the same bits for every thread count: blob matrices,
// seed levels, label image and both pictures.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/parallel.h"
#include "core/samples.h"
#include "detect/find_blobs.h"
#include "render/render.h"
#include "support/support.h"

namespace spot {
namespace {

struct outcome {
    std::vector<double> mvec, pvec, ellipses, labels;
    std::vector<int32_t> seed_levels, limg;
};

template <typename T>
std::vector<T> contents(const buffer<T>& b) {
    return std::vector<T>(b.data, b.data + b.size());
}

outcome detect(const buffer<double>& image, const buffer<int32_t>* ibuffer,
               detector_parameters params, int32_t threads) {
    params.threads = threads;
    result_set rs = find_blobs(image, ibuffer, params, nullptr);
    const buffer<double>& mvec = slot_buffer<double>(rs, result_slot::mvec);
    const buffer<double>& pvec = slot_buffer<double>(rs, result_slot::pvec);
    const buffer<int32_t>& limg = slot_buffer<int32_t>(rs, result_slot::limg);
    auto ellipses = new_double_buffer(image.rows, image.cols, image.planes);
    fill_background(*ellipses, background_colour);
    draw_ellipses(*ellipses, mvec, pvec);
    auto labels = new_double_buffer(image.rows, image.cols, image.planes);
    fill_background(*labels, background_colour);
    paint_labels(*labels, limg, pvec);
    return {contents(mvec),      contents(pvec), contents(*ellipses), contents(*labels),
            contents(slot_buffer<int32_t>(rs, result_slot::seed_levels)), contents(limg)};
}

// Byte comparison: the same bits, NaN or not.
template <typename T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

void expect_same_for_every_thread_count(const buffer<double>& image,
                                        const buffer<int32_t>* ibuffer = nullptr,
                                        const detector_parameters& params = {}) {
    const outcome one = detect(image, ibuffer, params, 1);
    for (const int32_t threads : {2, 3, 7, available_cores()}) {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        const outcome many = detect(image, ibuffer, params, threads);
        EXPECT_TRUE(same_bits(one.mvec, many.mvec));
        EXPECT_TRUE(same_bits(one.pvec, many.pvec));
        EXPECT_TRUE(same_bits(one.seed_levels, many.seed_levels));
        EXPECT_TRUE(same_bits(one.limg, many.limg));
        EXPECT_TRUE(same_bits(one.ellipses, many.ellipses));
        EXPECT_TRUE(same_bits(one.labels, many.labels));
    }
}

owned_buffer<double> noise(int32_t rows, int32_t cols, int32_t planes, uint32_t seed) {
    auto image = new_double_buffer(rows, cols, planes);
    std::mt19937 rng(seed);
    for (std::size_t i = 0; i < image->size(); ++i) image->data[i] = (rng() % 256) / 255.0;
    return image;
}

TEST(ThreadCount, SharedPhotos) {
    SPOT_REQUIRE_SHARED();
    for (const std::string& photo : test::shared_photos()) {
        SCOPED_TRACE(photo);
        expect_same_for_every_thread_count(*test::load_photo(photo));
    }
}

TEST(ThreadCount, Noise) {
    expect_same_for_every_thread_count(*noise(300, 700, 3, 1));
}

// Bands of pixels that take no part leave many coarse pixels without a mean
// of their own: they take the one carried over from the parents before them,
// across the runs the threads were given. With cmin 0 every coarse pixel is
// supported, so those colours reach the labels. Both support filters.
TEST(ThreadCount, NoiseWithMaskedBands) {
    const auto image = noise(260, 900, 1, 2);
    auto ibuffer = new_int_buffer(image->rows, image->cols, 1);
    for (int32_t c = 0; c < ibuffer->cols; ++c)
        for (int32_t r = 0; r < ibuffer->rows; ++r) ibuffer->at(r, c) = (c / 37) % 3 != 0;
    for (const int32_t roi_side : {0, 4}) {
        SCOPED_TRACE(testing::Message() << "roi_side " << roi_side);
        detector_parameters params;
        params.roi_side = roi_side;
        params.cmin = 0.0;
        expect_same_for_every_thread_count(*image, ibuffer.get(), params);
    }
}

TEST(ThreadCount, Uniform) {
    auto image = new_double_buffer(400, 300, 3);
    for (std::size_t i = 0; i < image->size(); ++i) image->data[i] = 0.25;
    expect_same_for_every_thread_count(*image);
}

TEST(ThreadCount, OneRowStrip) {
    auto strip = noise(1, 40000, 1, 3);
    // Long runs of one value, so that blobs form along the strip.
    for (int32_t c = 0; c < strip->cols; ++c) strip->at(0, c) = ((c / 300) % 4) / 3.0;
    expect_same_for_every_thread_count(*strip);
}

// Many small sets of blobs joined by candidates, and one large set, merged
// on several threads: the same merges, links and pooled statistics.
TEST(ThreadCount, MergingInManyNeighbourhoods) {
    const int32_t n = 30000;
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> unit(0, 1);
    auto moments = new_double_buffer(6, n, 1);
    auto colours = new_double_buffer(3, n, 1);
    auto seeds = new_int_buffer(1, n, 1);
    for (int32_t i = 0; i < n; ++i) {
        double* m = moments->data + 6 * static_cast<std::size_t>(i);
        m[0] = std::floor(10 + 400 * unit(rng));
        m[1] = 1 + 3000 * unit(rng);
        m[2] = 1 + 3000 * unit(rng);
        m[3] = 5 + 50 * unit(rng);
        m[4] = 10 * unit(rng) - 5;
        m[5] = 5 + 50 * unit(rng);
        // Colours close enough that many candidates merge, and some ties.
        for (int32_t p = 0; p < 3; ++p)
            colours->at(p, i) = i % 11 == 0 ? 0.5 : 0.4 + 0.2 * unit(rng);
        seeds->data[i] = 1 + i % 9;
    }
    // Sets of up to seven neighbours, cut where i % 7 == 6, each joined by
    // chains and by some longer links; blobs 0 .. 2999 are one set.
    std::vector<std::array<int32_t, 3>> pairs;
    for (int32_t a = 0; a < n; ++a)
        for (const int32_t step : {1, 2, 5}) {
            const int32_t b = a + step;
            if (b >= n) continue;
            const bool same_set = b < 3000 || a / 7 == b / 7;
            if (!same_set || (step > 1 && unit(rng) < 0.5)) continue;
            pairs.push_back({a, b, static_cast<int32_t>(5 + 60 * unit(rng))});
        }
    auto counts = new_int_buffer(3, static_cast<int32_t>(pairs.size()), 1);
    for (std::size_t c = 0; c < pairs.size(); ++c)
        for (int r = 0; r < 3; ++r) counts->data[3 * c + r] = pairs[c][r];

    const auto merged = [&](int32_t threads) {
        result_set rs;
        merge_and_cleanup(rs, *moments, *colours, *seeds, *counts, 0.5, 20, 0.16, threads);
        outcome o;
        o.mvec = contents(slot_buffer<double>(rs, merge_slot::mvec));
        o.pvec = contents(slot_buffer<double>(rs, merge_slot::pvec));
        o.seed_levels = contents(slot_buffer<int32_t>(rs, merge_slot::seed_levels));
        o.limg = contents(slot_buffer<int32_t>(rs, merge_slot::merge_map));
        return o;
    };
    const outcome one = merged(1);
    // Some merging happened, and some blobs were kept apart.
    ASSERT_LT(one.seed_levels.size(), static_cast<std::size_t>(n) / 2);
    ASSERT_GT(one.seed_levels.size(), static_cast<std::size_t>(n) / 50);
    for (const int32_t threads : {2, 3, 7, available_cores()}) {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        const outcome many = merged(threads);
        EXPECT_TRUE(same_bits(one.mvec, many.mvec));
        EXPECT_TRUE(same_bits(one.pvec, many.pvec));
        EXPECT_TRUE(same_bits(one.seed_levels, many.seed_levels));
        EXPECT_TRUE(same_bits(one.limg, many.limg));
    }
}

// Labels for the moments: three huge ones, bands of `band` rows across every
// column, small blocks (one per block_area pixels), and pixels without a label (0 and -1). Returns
// the label count, a few above the largest label used.
int32_t moment_labels(buffer<int32_t>& limg, int32_t band, int32_t block_area, uint32_t seed) {
    std::mt19937 rng(seed);
    for (int32_t c = 0; c < limg.cols; ++c)
        for (int32_t r = 0; r < limg.rows; ++r) limg.at(r, c) = 1 + (r / band) % 3;
    const int32_t blocks = static_cast<int32_t>(limg.size() / block_area);
    for (int32_t b = 0; b < blocks; ++b) {
        const int32_t r0 = static_cast<int32_t>(rng() % limg.rows);
        const int32_t c0 = static_cast<int32_t>(rng() % limg.cols);
        const int32_t height = 1 + static_cast<int32_t>(rng() % 30);
        const int32_t width = 1 + static_cast<int32_t>(rng() % 3);
        for (int32_t c = c0; c < std::min(limg.cols, c0 + width); ++c)
            for (int32_t r = r0; r < std::min(limg.rows, r0 + height); ++r) limg.at(r, c) = 4 + b;
    }
    for (std::size_t i = 0; i < limg.size(); ++i)
        if (rng() % 50 == 0) limg.data[i] = -static_cast<int32_t>(rng() % 2);
    return 4 + blocks + 3;
}

struct moments_case {
    const char* name;
    int32_t rows, cols, planes;
    int32_t maxval;  // 0: doubles
    int32_t band;    // rows of each band of the huge labels
    int32_t block_area;
};

// Every label's colour sums are a chain of additions in scan order; run
// across the columns' runs (one column each on many threads), they stay the
// same chains. Both sums, the whole-number one and the doubles of the image
// whose coordinate sums pass 2^53 (a wide one, nearly all one blob), on
// doubles and on samples of one and two bytes, and on stripes one pixel
// high, whose runs down the columns are too many to list.
TEST(ThreadCount, MomentsOfLabelsAcrossColumnRuns) {
    const moments_case cases[] = {
        {"tall and narrow", 30000, 24, 3, 0, 97, 60},
        {"four planes", 500, 400, 4, 0, 97, 60},
        {"one-byte samples", 3000, 240, 3, 255, 97, 60},
        {"two-byte samples", 3000, 240, 1, 1000, 97, 60},
        {"sums beyond 2^53", 32, 100000, 2, 0, 97, 2000},
        {"one-pixel stripes", 600, 300, 3, 0, 1, 60},
    };
    for (const moments_case& k : cases) {
        SCOPED_TRACE(k.name);
        auto limg = new_int_buffer(k.rows, k.cols, 1);
        const int32_t n = moment_labels(*limg, k.band, k.block_area, 11);
        std::mt19937 rng(12);
        const auto doubles = new_double_buffer(k.rows, k.cols, k.planes);
        sample_image samples;
        if (k.maxval > 0) {
            samples = sample_image(k.rows, k.cols, k.planes, k.maxval);
            for (std::size_t i = 0; i < doubles->size(); ++i) {
                // Some samples above maxval, which read as 1.
                const uint32_t v = rng() % (k.maxval + 20);
                if (samples.wide())
                    samples.wide_samples().data[i] = static_cast<uint16_t>(v);
                else
                    samples.narrow().data[i] = static_cast<uint8_t>(v);
            }
        } else {
            // Colours of very different magnitudes, so that any other order
            // of the additions rounds otherwise.
            for (std::size_t i = 0; i < doubles->size(); ++i) {
                const double v = (rng() % 100000) / 99991.0;
                doubles->data[i] = i % 5 == 0 ? v * 1e9 : i % 5 == 1 ? -v : i % 5 == 2 ? v * 1e-7 : v;
            }
        }
        const level0 image = k.maxval > 0 ? level0(samples) : level0(*doubles);
        const auto moments = [&](int32_t threads) {
            auto pvec = new_double_buffer(k.planes, n, 1);
            auto mvec = new_double_buffer(6, n, 1);
            compute_moments(*limg, image, *pvec, *mvec, threads);
            return outcome{contents(*mvec), contents(*pvec), {}, {}, {}, {}};
        };
        const outcome one = moments(1);
        for (const int32_t threads : {2, 3, 7, available_cores()}) {
            SCOPED_TRACE(testing::Message() << threads << " threads");
            const outcome many = moments(threads);
            EXPECT_TRUE(same_bits(one.mvec, many.mvec));
            EXPECT_TRUE(same_bits(one.pvec, many.pvec));
        }
        // A label beyond the table is refused on every count.
        limg->at(k.rows - 1, k.cols / 2) = n + 1;
        for (const int32_t threads : {1, 2, 3, 7, available_cores()})
            EXPECT_THROW(moments(threads), std::invalid_argument) << threads << " threads";
    }
}

// A child made by fork after the pool started has no workers: it detects on
// its own thread, with the same result, and exits normally.
TEST(ThreadPool, ForkedChildDetectsAloneAndExits) {
    const auto image = noise(200, 300, 3, 4);
    const outcome parent = detect(*image, nullptr, {}, 3);
    std::fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const outcome child = detect(*image, nullptr, {}, 3);
        std::exit(same_bits(child.limg, parent.limg) && same_bits(child.mvec, parent.mvec) ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace spot
