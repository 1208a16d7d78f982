// Pictures drawn on any number of threads are the same bits: ellipses that
// overlap across the bands of columns, reach past the borders, share their
// areas or paint nothing; label painting and the background fill; overlays
// with thin and thick outlines and numbers.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <random>
#include <vector>

#include "core/parallel.h"
#include "core/samples.h"
#include "render/render.h"

namespace spot {
namespace {

const int32_t thread_counts[] = {2, 3, 7, 0};  // 0: every core

struct blob_list {
    owned_buffer<double> mvec, pvec;
};

// Many blobs over a rows x cols picture: large and small, some with equal
// areas, some centred outside it, a few that paint nothing.
blob_list random_blobs(int32_t n, int32_t rows, int32_t cols, int32_t planes, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    blob_list b{new_double_buffer(6, n, 1), new_double_buffer(planes, n, 1)};
    for (int32_t j = 0; j < n; ++j) {
        const double sx = 1.0 + u(rng) * (j % 5 == 0 ? cols / 3.0 : 12.0);
        const double sy = 1.0 + u(rng) * (j % 7 == 0 ? rows / 3.0 : 12.0);
        const double cov = (u(rng) - 0.5) * 1.8 * sx * sy;
        double* m = &b.mvec->at(0, j);
        m[0] = j % 4 == 0 ? 50.0 : std::floor(sx * sy * 3.0);  // equal areas every fourth blob
        m[1] = -20.0 + u(rng) * (cols + 40.0);
        m[2] = -20.0 + u(rng) * (rows + 40.0);
        m[3] = sx * sx, m[4] = cov, m[5] = sy * sy;
        if (j % 97 == 0) m[4] = sx * sy * 2.0;  // no proper ellipse
        if (j % 89 == 0) m[0] = std::nan("");
        for (int32_t p = 0; p < planes; ++p) b.pvec->at(p, j) = u(rng);
    }
    return b;
}

template <typename T>
bool same_bits(const buffer<T>& a, const buffer<T>& b) {
    return a.size() == b.size() && std::memcmp(a.data, b.data, a.size() * sizeof(T)) == 0;
}

template <typename T>
owned_buffer<T> new_picture(int32_t rows, int32_t cols, int32_t planes);
template <>
owned_buffer<double> new_picture<double>(int32_t rows, int32_t cols, int32_t planes) {
    return new_double_buffer(rows, cols, planes);
}
template <>
owned_buffer<uint8_t> new_picture<uint8_t>(int32_t rows, int32_t cols, int32_t planes) {
    return new_byte_buffer(rows, cols, planes);
}

template <typename T>
owned_buffer<T> ellipses(const blob_list& b, int32_t rows, int32_t cols, int32_t planes,
                         int32_t threads) {
    auto picture = new_picture<T>(rows, cols, planes);
    fill_background(*picture, background_colour, 3, threads);
    draw_ellipses(*picture, *b.mvec, *b.pvec, threads);
    return picture;
}

struct picture_case {
    int32_t rows, cols, planes, blobs;
};

// Sizes on both sides of the smallest picture that is shared out, a tall
// and a wide one.
const picture_case cases[] = {
    {40, 50, 3, 30}, {180, 240, 3, 600}, {233, 170, 1, 400}, {1000, 30, 3, 200}, {20, 2000, 1, 300},
};

TEST(ThreadCount, EllipsePictures) {
    for (const picture_case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rows << " x " << c.cols << " x " << c.planes);
        const blob_list b = random_blobs(c.blobs, c.rows, c.cols, c.planes, 7u + c.rows);
        const auto d1 = ellipses<double>(b, c.rows, c.cols, c.planes, 1);
        const auto u1 = ellipses<uint8_t>(b, c.rows, c.cols, c.planes, 1);
        for (const int32_t threads : thread_counts) {
            SCOPED_TRACE(testing::Message() << threads << " threads");
            EXPECT_TRUE(same_bits(*d1, *ellipses<double>(b, c.rows, c.cols, c.planes, threads)));
            EXPECT_TRUE(same_bits(*u1, *ellipses<uint8_t>(b, c.rows, c.cols, c.planes, threads)));
        }
    }
}

TEST(ThreadCount, LabelPictures) {
    for (const picture_case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rows << " x " << c.cols << " x " << c.planes);
        const blob_list b = random_blobs(c.blobs, c.rows, c.cols, c.planes, 11u + c.cols);
        auto limg = new_int_buffer(c.rows, c.cols, 1);
        std::mt19937 rng(3);
        // Labels of pvec, 0, one past it and negative ones.
        std::uniform_int_distribution<int32_t> label(-2, c.blobs + 1);
        for (std::size_t i = 0; i < limg->size(); ++i) limg->data[i] = label(rng);
        auto painted = [&](int32_t threads) {
            auto picture = new_double_buffer(c.rows, c.cols, c.planes);
            fill_background(*picture, background_colour, 3, threads);
            paint_labels(*picture, *limg, *b.pvec, threads);
            return picture;
        };
        const auto one = painted(1);
        for (const int32_t threads : thread_counts) {
            SCOPED_TRACE(testing::Message() << threads << " threads");
            EXPECT_TRUE(same_bits(*one, *painted(threads)));
        }
    }
}

TEST(ThreadCount, OverlayPictures) {
    overlay_style numbered;
    numbered.numbers = true;
    overlay_style thick = numbered;
    thick.line_width = 5;  // offsets of a disc around each outline pixel, or spans
    overlay_style widest;
    widest.line_width = 100000;  // as wide as the picture allows: spans a row at a time
    widest.line_colour = std::array<double, 3>{1.0, 0.5, 0.0};  // a grey photo drawn in colour
    widest.numbers = true;
    const overlay_style styles[] = {overlay_style{}, numbered, thick, widest};
    for (const picture_case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rows << " x " << c.cols << " x " << c.planes);
        // Fewer blobs than the ellipses: the widest outlines cover much of the picture.
        const blob_list b = random_blobs(c.blobs / 4, c.rows, c.cols, c.planes, 13u + c.rows);
        sample_image samples(c.rows, c.cols, c.planes, 255);
        std::mt19937 rng(5);
        std::uniform_int_distribution<int> sample(0, 255);
        for (std::size_t i = 0; i < samples.narrow().size(); ++i)
            samples.narrow().data[i] = static_cast<uint8_t>(sample(rng));
        const owned_buffer<double> photo = sample_doubles(samples, 1);
        for (std::size_t s = 0; s < std::size(styles); ++s) {
            SCOPED_TRACE(testing::Message() << "style " << s);
            const auto u1 = draw_overlay(samples, *b.mvec, *b.pvec, styles[s], true, 1);
            const auto d1 = draw_overlay_values(*photo, *b.mvec, *b.pvec, styles[s], 1);
            for (const int32_t threads : thread_counts) {
                SCOPED_TRACE(testing::Message() << threads << " threads");
                EXPECT_TRUE(same_bits(*u1, *draw_overlay(samples, *b.mvec, *b.pvec, styles[s], true, threads)));
                EXPECT_TRUE(same_bits(*d1, *draw_overlay_values(*photo, *b.mvec, *b.pvec, styles[s], threads)));
            }
        }
    }
}

}  // namespace
}  // namespace spot
