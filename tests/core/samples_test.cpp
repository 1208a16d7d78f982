/*
 * Pins down how stored picture samples become doubles and how they lie in memory. The value rule
 * is tested on its own first, and two later tests then take sample_value as the yardstick for the
 * column reader and the whole-image conversion. Planes follow one another and each is stored
 * column by column, so sample (r, c, p) sits at r + rows * (c + cols * p); tests that fill data[i]
 * directly depend on that order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "core/samples.h"

namespace spot {
namespace {

TEST(Samples, ValueRuleOfTheReaders) {
    // At maxval 255 the rule multiplies by a rounded 1/255 instead of dividing. The two can differ
    // in the last bit, so this exact comparison needs the same product.
    for (uint32_t k = 0; k < 256; ++k) EXPECT_EQ(sample_value(k, 255), k * 0.00392156862745098);
    EXPECT_EQ(sample_value(5, 15), 5.0 / 15.0);
    EXPECT_EQ(sample_value(15, 15), 1.0);
    EXPECT_EQ(sample_value(200, 15), 1.0);  // above maxval
    EXPECT_EQ(sample_value(1000, 65535), 1000.0 / 65535.0);
    EXPECT_EQ(sample_value(65535, 65535), 1.0);
}

// Maxval alone picks the storage: up to 255 a sample takes one byte, so 2 * 3 * 1 gives 6; from
// 256 it takes two, so 2 * 3 * 3 * 2 gives 36.
TEST(Samples, WidthFollowsMaxvalAndTheOtherKindIsRefused) {
    sample_image narrow(2, 3, 1, 255);
    EXPECT_FALSE(narrow.wide());
    EXPECT_EQ(narrow.bytes(), 6u);
    EXPECT_THROW(narrow.wide_samples(), std::logic_error);
    sample_image wide(2, 3, 3, 256);
    EXPECT_TRUE(wide.wide());
    EXPECT_EQ(wide.bytes(), 36u);
    EXPECT_THROW(wide.narrow(), std::logic_error);
    EXPECT_THROW(sample_image(1, 1, 1, 0), std::invalid_argument);
    EXPECT_THROW(sample_image(1, 1, 1, 65536), std::invalid_argument);
}

TEST(Samples, PutRowsTransposesInterleavedRowsAndDropsExtraChannels) {
    // Two rows of two RGBA pixels, given as rows 1..2 of a 3-row image.
    const uint8_t rgba[] = {1, 2, 3, 99, 4, 5, 6, 99, 7, 8, 9, 99, 10, 11, 12, 99};
    sample_image im(3, 2, 3, 255);
    // After the first row and row count come the samples, the step between input rows (8) and the
    // channels per pixel (4). Row 0 is not covered and must stay 0.
    im.put_rows(1, 2, rgba, 8, 4);
    const buffer<uint8_t>& b = im.narrow();
    EXPECT_EQ(b.at(0, 0, 0), 0);
    EXPECT_EQ(b.at(1, 0, 0), 1);
    EXPECT_EQ(b.at(1, 1, 2), 6);
    EXPECT_EQ(b.at(2, 0, 1), 8);
    EXPECT_EQ(b.at(2, 1, 2), 12);
    // Two rows from row 2 would need a row 3, which a 3-row image lacks.
    EXPECT_THROW(im.put_rows(2, 2, rgba, 8, 4), std::invalid_argument);

    const uint16_t grey[] = {300, 65535};
    sample_image w(1, 2, 1, 65535);
    w.put_rows(0, 1, grey, 2, 1);
    EXPECT_EQ(w.wide_samples().at(0, 1), 65535);
    EXPECT_THROW(im.put_rows(0, 1, grey, 2, 1), std::logic_error);
}

TEST(Samples, ColumnsGiveTheValueRuleForEverySample) {
    // Every sample of the width, those above maxval included.
    for (const int32_t maxval : {1, 15, 255, 256, 1000, 65535}) {
        SCOPED_TRACE(maxval);
        // n is the number of values the width can hold, and n / 8 rows by 2 columns by 4 planes is
        // n samples, so each value occurs exactly once.
        const int32_t n = maxval > 255 ? 65536 : 256;
        sample_image im(n / 8, 2, 4, maxval);
        for (int32_t i = 0; i < n; ++i) {
            if (im.wide())
                im.wide_samples().data[i] = static_cast<uint16_t>(i);
            else
                im.narrow().data[i] = static_cast<uint8_t>(i);
        }
        level0_columns reader{level0(im)};
        int32_t mismatches = 0;
        for (int32_t c = 0; c < 2; ++c) {
            const double* col = reader.column(c);
            for (int32_t p = 0; p < 4; ++p)
                for (int32_t r = 0; r < im.rows(); ++r) {
                    // The sample's index is also its value. With maxval 15 there are 32 rows, so r
                    // = 1, c = 1, p = 2 gives 1 + 32 * 5 = 161, which must read as 1.0.
                    const uint32_t s = static_cast<uint32_t>(r + im.rows() * (c + 2 * p));
                    mismatches += col[r + p * reader.stride()] != sample_value(s, maxval);
                }
        }
        EXPECT_EQ(mismatches, 0);
    }
}

TEST(Samples, ColumnsOfSamplesEqualTheReadersDoubles) {
    sample_image im(3, 2, 3, 255);
    for (std::size_t i = 0; i < im.narrow().size(); ++i) im.narrow().data[i] = uint8_t(40 * i + 7);
    const level0 l0(im);
    level0_columns reader(l0);
    // Converted samples hold one column with its planes end to end, so planes are 3 rows apart.
    EXPECT_EQ(reader.stride(), 3u);
    for (int32_t c = 0; c < 2; ++c) {
        const double* col = reader.column(c);
        for (int32_t p = 0; p < 3; ++p)
            for (int32_t r = 0; r < 3; ++r)
                EXPECT_EQ(col[r + p * reader.stride()], im.narrow().at(r, c, p) * 0.00392156862745098);
    }

    auto doubles = new_double_buffer(3, 2, 3);
    const level0 d0(*doubles);
    level0_columns direct(d0);
    // Doubles are read in place: column 1 points into the buffer itself, and the next plane is a
    // whole 3 * 2 plane away.
    EXPECT_EQ(direct.stride(), 6u);
    EXPECT_EQ(direct.column(1), doubles->data + 3);
    EXPECT_EQ(d0.samples(), nullptr);
    EXPECT_EQ(l0.doubles(), nullptr);
}

TEST(ThreadCount, SampleDoublesAreTheSame) {
    // Narrow and wide samples, on both sides of the size that is shared out.
    for (const int32_t maxval : {255, 1000}) {
        for (const int32_t cols : {5, 700}) {
            sample_image im(333, cols, 3, maxval);
            for (std::size_t i = 0; i < static_cast<std::size_t>(333) * cols * 3; ++i) {
                // The remainder reaches maxval + 4, so wide samples include 1001 to 1004, above
                // maxval, while 256 to 259 wrap to 0 to 3 in a byte.
                const uint32_t v = static_cast<uint32_t>(i * 2654435761u >> 7) % (maxval + 5);
                if (im.wide())
                    im.wide_samples().data[i] = static_cast<uint16_t>(v);
                else
                    im.narrow().data[i] = static_cast<uint8_t>(v);
            }
            // The single-thread result is checked against the value rule first, so bitwise
            // equality with it proves the other thread counts too.
            const auto one = sample_doubles(im, 1);
            for (std::size_t i = 0; i < one->size(); ++i)
                ASSERT_EQ(one->data[i], sample_value(im.wide() ? im.wide_samples().data[i]
                                                               : im.narrow().data[i],
                                                     maxval));
            for (const int32_t threads : {2, 3, 7, 0}) {
                const auto many = sample_doubles(im, threads);
                EXPECT_EQ(std::memcmp(one->data, many->data, one->size() * sizeof(double)), 0)
                    << maxval << " " << cols << " " << threads;
            }
        }
    }
}

}  // namespace
}  // namespace spot
