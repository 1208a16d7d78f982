// PNG and deflate TIFF encoded on several threads: the same file for every
// thread count, decoded by libvips to exactly the rows given, across band
// and strip boundaries, for grey and colour, one row or one column.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "imageio/image_reader.h"
#include "imageio/parallel_deflate.h"

namespace spot {
namespace {

const int32_t thread_counts[] = {2, 3, 7, 0};  // 0: every core

struct rows_case {
    int32_t width, height, channels;
};

// Flat runs (as the pictures have) with noise between them.
std::vector<uint8_t> pixels(const rows_case& c) {
    std::vector<uint8_t> p(static_cast<std::size_t>(c.width) * c.height * c.channels);
    // Seeded from the size alone, so a case has the same pixels on every run and a failure can be
    // repeated.
    std::mt19937 rng(static_cast<unsigned>(c.width * 31 + c.height));
    // Stretches of 97 bytes, one of noise and then two flat: bytes 0 to 96 are random, 97 to 290
    // flat, 291 to 387 random again. The flat value rises by one every 1000 bytes and wraps after
    // 255.
    for (std::size_t i = 0; i < p.size(); ++i)
        p[i] = (i / 97) % 3 == 0 ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>(i / 1000);
    return p;
}

using encoder = std::vector<unsigned char> (*)(int32_t, int32_t, int32_t, const row_source&, int32_t);

TEST(ParallelDeflate, EveryThreadCountGivesTheSameFileOfTheSameRows) {
    // The extremes are a single pixel, one row of 300000 bytes and one column of 70000 rows, more
    // than 16 bits can count.
    const rows_case cases[] = {{1, 1, 1},   {700, 400, 3}, {2000, 301, 1},
                               {100000, 1, 3}, {1, 70000, 1}, {333, 517, 3}};
    for (const rows_case& c : cases) {
        const std::vector<uint8_t> px = pixels(c);
        const std::size_t line = static_cast<std::size_t>(c.width) * c.channels;
        // Copies rows `first` to `first + n - 1`. It only reads px and writes to the caller's
        // lines, so calls from several threads do not disturb each other.
        const row_source fill = [&](int32_t first, int32_t n, uint8_t* lines) {
            std::memcpy(lines, px.data() + first * line, n * line);
        };
        for (const encoder encode : {encoder(&encode_png), encoder(&encode_deflate_tiff)}) {
            SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << " x " << c.channels
                                            << (encode == encoder(&encode_png) ? " PNG" : " TIFF"));
            // The one-thread file is the reference. Only this one is decoded, since the others
            // must equal it byte for byte.
            const std::vector<unsigned char> one = encode(c.width, c.height, c.channels, fill, 1);
            for (const int32_t threads : thread_counts)
                EXPECT_EQ(encode(c.width, c.height, c.channels, fill, threads), one) << threads;
            const image_read back = read_image_memory(one.data(), one.size(), "x", read_options{});
            ASSERT_EQ(back.samples.cols(), c.width);
            ASSERT_EQ(back.samples.rows(), c.height);
            ASSERT_EQ(back.samples.planes(), c.channels);
            const buffer<uint8_t>& s = back.samples.narrow();
            // Mismatches are counted so that a broken image gives one failure, not up to 840000
            // for the 700 x 400 colour case.
            int64_t wrong = 0;
            for (int32_t r = 0; r < c.height; ++r)
                for (int32_t col = 0; col < c.width; ++col)
                    for (int32_t p = 0; p < c.channels; ++p)
                        wrong += s.at(r, col, p) != px[(r * static_cast<std::size_t>(c.width) + col) *
                                                            c.channels + p];
            EXPECT_EQ(wrong, 0);
        }
    }
}

TEST(ParallelDeflate, RefusesWhatCannotBeEncoded) {
    const row_source none = [](int32_t, int32_t, uint8_t*) {};
    for (const encoder encode : {encoder(&encode_png), encoder(&encode_deflate_tiff)}) {
        // Two channels and a negative width are invalid arguments, while a width of 0 is a runtime
        // error. Neither exception type derives from the other, so a swap would fail.
        EXPECT_THROW(encode(4, 4, 2, none, 1), std::invalid_argument);
        EXPECT_THROW(encode(-1, 4, 3, none, 1), std::invalid_argument);
        EXPECT_THROW(encode(0, 4, 3, none, 1), std::runtime_error);
    }
}

}  // namespace
}  // namespace spot
