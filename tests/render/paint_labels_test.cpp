// Background fill and label painting.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "render/render.h"

namespace spot {
namespace {

// The samples start at 0.5, so one that fill_background leaves untouched cannot pass for
// background, not even where the expected value is zero.
TEST(Background, FillsOnePlaneThreeAndFour) {
    for (int32_t planes : {1, 3, 4}) {
        auto pic = new_double_buffer(3, 5, planes);
        for (std::size_t i = 0; i < pic->size(); ++i) pic->data[i] = 0.5;
        fill_background(*pic, background_colour);
        // Planes beyond the third are expected to be zero. A one-plane picture is compared with
        // want[0] alone, so its background is 0.0.
        const double want[4] = {0.0, 1.0, 0.0, 0.0};
        for (int32_t p = 0; p < planes; ++p)
            for (int32_t c = 0; c < 5; ++c)
                for (int32_t r = 0; r < 3; ++r)
                    ASSERT_EQ(pic->at(r, c, p), want[p]) << planes << " " << r << " " << c << " " << p;
    }
}

TEST(Background, TakesAnyColourVectorAndEmptyPictures) {
    auto pic = new_double_buffer(2, 2, 3);
    // A colour shorter than the plane count is allowed: the explicit count of 1 covers plane 0,
    // and planes 1 and 2 must read zero.
    const double grey[1] = {0.25};
    fill_background(*pic, grey, 1);
    EXPECT_EQ(pic->at(1, 1, 0), 0.25);
    EXPECT_EQ(pic->at(1, 1, 1), 0.0);
    EXPECT_EQ(pic->at(1, 1, 2), 0.0);
    // One dimension is zero in each case, so the buffers hold no samples and filling must be a
    // no-op.
    for (auto dims : {std::vector<int32_t>{0, 4, 3}, {4, 0, 3}, {4, 4, 0}}) {
        auto empty = new_double_buffer(dims[0], dims[1], dims[2]);
        EXPECT_NO_THROW(fill_background(*empty, background_colour));
    }
}

// Labels of a 3 x 4 picture; N = 2 blobs in pvec.
class PaintLabels : public ::testing::Test {
protected:
    void SetUp() override {
        pic_ = new_double_buffer(3, 4, 3);
        fill_background(*pic_, background_colour);
    }
    // Expects twelve labels, column by column. n sets how many columns of pvec_ are visible: with
    // n = 2 the last three values lie beyond the view.
    void paint(std::vector<int32_t> labels, int32_t n) {
        labels_ = std::move(labels);
        auto lim = wrap_buffer(labels_.data(), 3, 4, 1);
        auto pv = wrap_buffer(pvec_.data(), 3, n, 1);
        paint_labels(*pic_, *lim, *pv);
    }
    bool is_background(int32_t r, int32_t c) const {
        return pic_->at(r, c, 0) == 0.0 && pic_->at(r, c, 1) == 1.0 && pic_->at(r, c, 2) == 0.0;
    }
    // k counts from zero, so label k + 1 paints blob k. For k = 1 the colour starts at index 3:
    // 0.4, 0.5, 0.6.
    bool is_blob(int32_t r, int32_t c, int32_t k) const {
        for (int32_t p = 0; p < 3; ++p)
            if (pic_->at(r, c, p) != pvec_[static_cast<std::size_t>(k * 3 + p)]) return false;
        return true;
    }

    owned_buffer<double> pic_;
    std::vector<double> pvec_{0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9};
    std::vector<int32_t> labels_;
};

TEST_F(PaintLabels, PaintsBlobColoursAndSkipsZeroNegativeAndBeyondN) {
    // Subtracting 1 from this label would overflow, so it must be rejected before being turned
    // into an index.
    const int32_t lo = std::numeric_limits<int32_t>::min();
    // Column-major: column 0 is labels 0..2, column 1 is 3..5, ...
    paint({1, 2, 0,  -1, lo, 3,  2, 1, 1,  0, 99, -7}, 2);
    EXPECT_TRUE(is_blob(0, 0, 0));
    EXPECT_TRUE(is_blob(1, 0, 1));
    EXPECT_TRUE(is_blob(0, 2, 1));
    EXPECT_TRUE(is_blob(1, 2, 0));
    EXPECT_TRUE(is_blob(2, 2, 0));
    // These seven pixels carry 0, -1, lo, 3, 0, 99 and -7. Label 3 has a colour in pvec_ but
    // exceeds n = 2, so painting it would show.
    for (auto [r, c] : {std::pair{2, 0}, {0, 1}, {1, 1}, {2, 1}, {0, 3}, {1, 3}, {2, 3}})
        EXPECT_TRUE(is_background(r, c)) << r << " " << c;
}

TEST_F(PaintLabels, NoBlobsLeaveThePictureUnchanged) {
    paint({1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3}, 0);
    for (int32_t c = 0; c < 4; ++c)
        for (int32_t r = 0; r < 3; ++r) EXPECT_TRUE(is_background(r, c));
}

TEST(Paint, GreyPicture) {
    auto pic = new_double_buffer(2, 2, 1);
    // Column-major again: label 2 at (0, 0) gives 0.75 and label 1 at (0, 1) gives 0.25. Labels 0
    // and 3 leave the initial zeros.
    std::vector<int32_t> labels{2, 0, 1, 3};
    std::vector<double> pvec{0.25, 0.75};
    auto lim = wrap_buffer(labels.data(), 2, 2, 1);
    auto pv = wrap_buffer(pvec.data(), 1, 2, 1);
    paint_labels(*pic, *lim, *pv);
    EXPECT_EQ(std::vector<double>(pic->data, pic->data + 4),
              (std::vector<double>{0.75, 0.0, 0.25, 0.0}));
}

TEST(Paint, MismatchedSizesAreRejected) {
    auto pic = new_double_buffer(3, 4, 3);
    // Both vectors are large enough for the biggest shapes below, 3 x 5 labels and 4 x 2 colours,
    // so the wrong shapes still describe valid memory.
    std::vector<int32_t> labels(20, 1);
    std::vector<double> pvec(12, 0.5);
    struct dims {
        int32_t lrows, lcols, prows;
    };
    // The 4 x 3 case has the right number of labels but swapped dimensions, so comparing totals
    // would not catch it.
    for (const dims d : {dims{4, 3, 3}, dims{3, 5, 3}, dims{2, 4, 3}, dims{3, 4, 1}, dims{3, 4, 4}}) {
        auto lim = wrap_buffer(labels.data(), d.lrows, d.lcols, 1);
        auto pv = wrap_buffer(pvec.data(), d.prows, 2, 1);
        EXPECT_THROW(paint_labels(*pic, *lim, *pv), std::invalid_argument)
            << d.lrows << " " << d.lcols << " " << d.prows;
    }
    // The sizes must be checked before the first write, because a rejected call may not leave a
    // partly painted picture.
    for (std::size_t i = 0; i < pic->size(); ++i) ASSERT_EQ(pic->data[i], 0.0);
}

}  // namespace
}  // namespace spot
