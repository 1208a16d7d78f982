// Byte pictures hold exactly what the double pictures are written as.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/samples.h"
#include "render/render.h"

namespace spot {
namespace {

// Three overlapping blobs, one reaching past the border, colours that
// round both ways and one out of range (wraps like the writer).
struct blobs {
    // One column per blob: area, mean x, mean y, variance x, covariance, variance y. The third
    // blob is centred on pixel (1, 1) with variances of 6, so it is cut by the border.
    owned_buffer<double> mvec = new_double_buffer(6, 3, 1);
    owned_buffer<double> pvec;
    explicit blobs(int32_t planes) : pvec(new_double_buffer(planes, 3, 1)) {
        const double m[3][6] = {{40, 6, 5, 9, 2, 4}, {25, 9, 7, 4, -1, 3}, {30, 1, 1, 6, 0, 6}};
        const double colours[] = {0.2, 0.5, 0.998, 1.0 / 255, 0.7, 0.0, 1.01, 0.33, -0.001};
        for (int j = 0; j < 3; ++j) {
            for (int i = 0; i < 6; ++i) mvec->at(i, j) = m[j][i];
            // The stride stays 3 for grey pictures too, so one plane takes 0.2, 1 / 255 and 1.01.
            // The last gives floor(258.055) = 258, which wraps to 2.
            for (int p = 0; p < planes; ++p) pvec->at(p, j) = colours[3 * j + p];
        }
    }
};

TEST(BytePictures, EllipsesAreTheWrittenBytesOfTheDoublePicture) {
    for (int32_t planes : {1, 3}) {
        const blobs b(planes);
        auto d = new_double_buffer(11, 14, planes);
        auto u = new_byte_buffer(11, 14, planes);
        fill_background(*d, background_colour);
        fill_background(*u, background_colour);
        draw_ellipses(*d, *b.mvec, *b.pvec);
        draw_ellipses(*u, *b.mvec, *b.pvec);
        for (std::size_t i = 0; i < d->size(); ++i)
            ASSERT_EQ(u->data[i], picture_byte(d->data[i])) << "planes " << planes << " at " << i;
    }
}

TEST(BytePictures, LabelRowsAreTheWrittenBytesOfThePaintedPicture) {
    const int32_t rows = 7, cols = 5;
    for (int32_t planes : {1, 3}) {
        const blobs b(planes);
        auto limg = new_int_buffer(rows, cols, 1);
        const int32_t labels[] = {0, 1, 2, 3, 4, -1, 2};  // 4 and -1 are no blob of pvec
        // With 7 rows, i % 7 is the row and i / 7 the column. Odd columns are shifted by one, so
        // column 0 starts 0, 1, 2 and column 1 starts 1, 2, 3, and neighbours along a row differ
        // as well.
        for (std::size_t i = 0; i < limg->size(); ++i) limg->data[i] = labels[(i % 7 + i / 7 % 2) % 7];
        auto d = new_double_buffer(rows, cols, planes);
        fill_background(*d, background_colour);
        paint_labels(*d, *limg, *b.pvec);
        // Rows 2..5 as one band, in file order.
        std::vector<uint8_t> lines(4 * cols * planes);
        // The arguments after the background are three blobs, first row 2 and four rows. The
        // output is interleaved by row, so sample (i, c, p) of the band lies at (i * cols + c) *
        // planes + p and belongs to picture row 2 + i.
        paint_label_rows(*limg, *b.pvec, background_colour, 3, 2, 4, lines.data());
        for (int32_t i = 0; i < 4; ++i)
            for (int32_t c = 0; c < cols; ++c)
                for (int32_t p = 0; p < planes; ++p)
                    ASSERT_EQ(lines[(i * cols + c) * planes + p], picture_byte(d->at(2 + i, c, p)));
        // Rows 5 to 7 go past the last row, 6. The buffer has room for four rows, so it is the row
        // range that is refused.
        EXPECT_THROW(paint_label_rows(*limg, *b.pvec, background_colour, 3, 5, 3, lines.data()),
                     std::invalid_argument);
    }
}

TEST(BytePictures, WriterRuleWrapsAndRounds) {
    EXPECT_EQ(picture_byte(1.0), 255);
    EXPECT_EQ(picture_byte(0.5), 127);
    EXPECT_EQ(picture_byte(0.0), 0);
    // -0.001 * 255.5 is about -0.26, whose floor -1 wraps to 255.
    EXPECT_EQ(picture_byte(-0.001), 255);
    EXPECT_EQ(picture_byte(256 / 255.5), 0);
    for (int k = 0; k < 256; ++k) EXPECT_EQ(picture_byte(sample_value(k, 255)), k);
}

}  // namespace
}  // namespace spot
