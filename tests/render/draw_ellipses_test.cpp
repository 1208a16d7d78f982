// Ellipse drawing: the exact pixel sets, clipping, drawing order and blobs
// whose moments describe no ellipse.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "render/render.h"

namespace spot {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kBack = -1.0;  // background value, never a blob colour here

// A picture whose storage is surrounded by guard values, so that any write
// outside it shows.
class guarded_picture {
public:
    // The whole storage is first filled with the guard value, then the part between the two guards
    // is set to the background. A 9 x 16 x 3 picture has 432 values and takes 432 + 2 * 64 = 560.
    // The picture is a view into the vector, so storage_ must be declared before pic_ and must not
    // be resized.
    guarded_picture(int32_t rows, int32_t cols, int32_t planes)
        : storage_(static_cast<std::size_t>(rows) * cols * planes + 2 * kGuard, kMark),
          pic_(wrap_buffer(storage_.data() + kGuard, rows, cols, planes)) {
        std::fill(storage_.begin() + kGuard, storage_.end() - kGuard, kBack);
    }
    buffer<double>& operator*() { return *pic_; }
    buffer<double>* operator->() { return pic_.get(); }
    // Walks both guards at once, from the front and from the back. Writes that land further than
    // 64 values outside the picture are beyond what it can see.
    bool guards_intact() const {
        for (std::size_t i = 0; i < kGuard; ++i)
            if (storage_[i] != kMark || storage_[storage_.size() - 1 - i] != kMark) return false;
        return true;
    }
    // Pixels (row, column) whose plane-0 value is not the background.
    std::set<std::pair<int, int>> painted() const {
        std::set<std::pair<int, int>> s;
        for (int32_t c = 0; c < pic_->cols; ++c)
            for (int32_t r = 0; r < pic_->rows; ++r)
                if (pic_->at(r, c) != kBack) s.insert({r, c});
        return s;
    }

private:
    static constexpr std::size_t kGuard = 64;
    static constexpr double kMark = -12345.0;
    std::vector<double> storage_;
    wrapped_buffer<double> pic_;
};

// Moments of one blob: area, mean x, mean y, var x, cov xy, var y.
struct blob {
    double m[6];
};

// Gives every plane the same colour, so the colour vector has to be as long as the picture has
// planes.
void draw_one(guarded_picture& pic, const blob& b, double colour = 0.5) {
    std::vector<double> col(static_cast<std::size_t>(pic->planes), colour);
    draw_ellipse(*pic, b.m, col.data());
}

// Pixels strictly inside d^T S^-1 d < 4, in exact integer arithmetic;
// `boundary` receives the pixels where equality holds.
std::set<std::pair<int, int>> exact_inside(int rows, int cols, int mx, int my, int a, int b, int c,
                                           std::set<std::pair<int, int>>* boundary) {
    std::set<std::pair<int, int>> s;
    // Multiplying the inequality by the determinant a * c - b * b removes the division, which
    // needs a positive determinant to keep its direction. For a = 4, b = 0, c = 1 the limit is 16:
    // an offset of (3, 1) gives 9 + 4 = 13 and is inside, while (4, 0) gives 16 and is on the
    // boundary.
    const long det4 = 4L * (static_cast<long>(a) * c - static_cast<long>(b) * b);
    for (int col = 0; col < cols; ++col)
        for (int r = 0; r < rows; ++r) {
            // Means count pixels from 1 and the indices count from 0, hence the + 1.
            const long dx = col + 1 - mx, dy = r + 1 - my;
            const long form = c * dx * dx - 2L * b * dx * dy + a * dy * dy;
            if (form < det4) s.insert({r, col});
            if (form == det4 && boundary) boundary->insert({r, col});
        }
    return s;
}

TEST(EllipseAxes, WorkedExampleAndEqualVariances) {
    const ellipse_axes_t e = ellipse_axes(4.0, 0.0, 1.0);
    EXPECT_EQ(e.lambda1, 4.0);
    EXPECT_EQ(e.lambda2, 1.0);
    EXPECT_EQ(e.v[0], -1.0);
    EXPECT_EQ(e.v[1], 0.0);
    EXPECT_EQ(e.v[2], 0.0);
    EXPECT_EQ(e.v[3], -1.0);

    // A circle has no preferred direction, so the axes are fixed by convention as the identity,
    // with positive signs unlike the case above.
    const ellipse_axes_t circle = ellipse_axes(3.0, 0.0, 3.0);
    EXPECT_EQ(circle.lambda1, 3.0);
    EXPECT_EQ(circle.lambda2, 3.0);
    EXPECT_EQ(std::vector<double>(circle.v, circle.v + 4), (std::vector<double>{1, 0, 0, 1}));

    const double r = std::sqrt(0.5);
    // The eigenvalues are 5 + 3 and 5 - 3. The values are compared exactly, signs included,
    // because an eigenvector is otherwise free to point either way.
    const ellipse_axes_t up = ellipse_axes(5.0, 3.0, 5.0);
    EXPECT_EQ(up.lambda1, 8.0);
    EXPECT_EQ(up.lambda2, 2.0);
    EXPECT_EQ(std::vector<double>(up.v, up.v + 4), (std::vector<double>{r, r, r, -r}));
    // This case settles the layout: (r, -r) is the direction that belongs to 8, so the first two
    // entries of v are the axis of lambda1. In the case before, v reads the same by rows and by
    // columns and could not tell.
    const ellipse_axes_t down = ellipse_axes(5.0, -3.0, 5.0);
    EXPECT_EQ(down.lambda1, 8.0);
    EXPECT_EQ(down.lambda2, 2.0);
    EXPECT_EQ(std::vector<double>(down.v, down.v + 4), (std::vector<double>{r, -r, r, r}));
}

TEST(EllipseShape, OrientationFromXTowardsYDownAndSemiAxesAtTwoSigma) {
    EXPECT_DOUBLE_EQ(shape_of_ellipse(4.0, 0.0, 1.0).orientation_deg, 0.0);
    EXPECT_DOUBLE_EQ(shape_of_ellipse(2.0, 1.0, 2.0).orientation_deg, 45.0);  // along x = y, y down
    EXPECT_DOUBLE_EQ(shape_of_ellipse(2.0, -1.0, 2.0).orientation_deg, -45.0);
    EXPECT_DOUBLE_EQ(shape_of_ellipse(1.0, 0.0, 4.0).orientation_deg, 90.0);
    EXPECT_DOUBLE_EQ(shape_of_ellipse(1.0, -0.0, 4.0).orientation_deg, 90.0);  // never -90
    const ellipse_shape s = shape_of_ellipse(4.0, 0.0, 1.0);
    // A semi-axis is twice the square root of its eigenvalue: 4 gives 4 and 1 gives 2.
    EXPECT_DOUBLE_EQ(s.semi_major, 4.0);
    EXPECT_DOUBLE_EQ(s.semi_minor, 2.0);
    // A negative eigenvalue (cov beyond the variances) has no semi-axis.
    const ellipse_shape bad = shape_of_ellipse(1.0, 2.0, 1.0);
    // The eigenvalues are 1 + 2 = 3 and 1 - 2 = -1. The first still has its semi-axis, and the
    // second shows up as NaN.
    EXPECT_DOUBLE_EQ(bad.semi_major, 2.0 * std::sqrt(3.0));
    EXPECT_TRUE(std::isnan(bad.semi_minor));
}

TEST(EllipseDraw, WorkedExamplePaintsExactlyTwentyOnePixels) {
    guarded_picture pic(9, 16, 3);
    const double colour[3] = {0.25, 0.5, 0.75};
    const blob b{{21, 10, 5, 4, 0, 1}};
    draw_ellipse(*pic, b.m, colour);

    // The centre (10, 5) is row 4, column 9 by index, and the semi-axes are 4 and 2. At the corner
    // offset (3, 1) the form is 9 / 16 + 1 / 4 = 13 / 16, below 1, so the full 3 x 7 block is
    // painted; offsets of 4 across or 2 down reach exactly 1 and stay out.
    std::set<std::pair<int, int>> want;
    for (int r = 3; r <= 5; ++r)
        for (int c = 6; c <= 12; ++c) want.insert({r, c});
    EXPECT_EQ(pic.painted(), want);
    EXPECT_EQ(pic->at(4, 5), kBack);  // q == 1 exactly: outside
    EXPECT_EQ(pic->at(4, 13), kBack);
    for (int p = 0; p < 3; ++p) EXPECT_EQ(pic->at(4, 9, p), colour[p]);
    EXPECT_TRUE(pic.guards_intact());
}

TEST(EllipseDraw, CirclesAndDiagonalEllipsesMatchTheExactShape) {
    struct shape {
        int a, b, c;
    };
    // Each determinant is positive, as the exact form requires; the tightest is 7 * 7 - 6 * 6 =
    // 13. The largest variance is 9, so no ellipse reaches more than 6 from the centre and none is
    // clipped in a 21 x 21 picture.
    for (const shape s : {shape{4, 0, 4}, shape{9, 0, 9}, shape{5, 3, 5}, shape{5, -3, 5},
                          shape{7, 6, 7}, shape{6, 2, 3}, shape{3, -2, 6}}) {
        SCOPED_TRACE(::testing::Message() << "a=" << s.a << " b=" << s.b << " c=" << s.c);
        guarded_picture pic(21, 21, 1);
        draw_one(pic, blob{{50, 11, 11, double(s.a), double(s.b), double(s.c)}});
        std::set<std::pair<int, int>> boundary;
        const auto want = exact_inside(21, 21, 11, 11, s.a, s.b, s.c, &boundary);
        auto got = pic.painted();
        // Where the exact form equals 4 the rounding may go either way.
        for (const auto& p : boundary) got.erase(p);
        EXPECT_EQ(got, want);
        // Keeps two empty or nearly empty sets from passing as a match.
        EXPECT_GT(want.size(), 8u);
        EXPECT_TRUE(pic.guards_intact());
    }
}

TEST(EllipseDraw, DiagonalEllipsesAreMirrorImages) {
    guarded_picture up(21, 21, 1), down(21, 21, 1);
    draw_one(up, blob{{50, 11, 11, 5, 3, 5}});
    draw_one(down, blob{{50, 11, 11, 5, -3, 5}});
    ASSERT_FALSE(up.painted().empty());
    std::set<std::pair<int, int>> mirrored;
    // The centre 11 is column index 10, so mirroring takes column c to 20 - c.
    for (const auto& [r, c] : up.painted()) mirrored.insert({r, 20 - c});
    EXPECT_EQ(down.painted(), mirrored);
    // Long axis along the diagonal for b > 0, along the anti-diagonal for b < 0.
    EXPECT_NE(up->at(13, 13), kBack);
    EXPECT_EQ(up->at(7, 13), kBack);
    EXPECT_NE(down->at(7, 13), kBack);
    EXPECT_EQ(down->at(13, 13), kBack);
}

// An ellipse near a border is the unclipped ellipse cut to the picture: the
// same blob drawn, shifted, into a larger picture gives the same pixels.
TEST(EllipseDraw, ClipsAtEveryBorder) {
    // The longest semi-axis is 2 * sqrt(30), just under 11, so a margin of 20 keeps the ellipse
    // whole in the larger picture. The means are multiples of a quarter and stay exact when the
    // margin is added, so both drawings work from the same distances.
    const int rows = 12, cols = 15, pad = 20;
    const double xs[] = {0.5, 1.0, 8.25, 15.0, 16.5};
    const double ys[] = {0.5, 1.0, 6.75, 12.0, 13.5};
    const double moments[][3] = {{30, 0, 6}, {9, 5, 9}, {4, -1.5, 2}};
    int clipped = 0;
    for (double x : xs)
        for (double y : ys)
            for (const auto& m : moments) {
                SCOPED_TRACE(::testing::Message() << "x=" << x << " y=" << y << " a=" << m[0]);
                guarded_picture small(rows, cols, 2), big(rows + 2 * pad, cols + 2 * pad, 1);
                draw_one(small, blob{{40, x, y, m[0], m[1], m[2]}});
                draw_one(big, blob{{40, x + pad, y + pad, m[0], m[1], m[2]}});
                std::set<std::pair<int, int>> want;
                for (const auto& [r, c] : big.painted()) {
                    const int rs = r - pad, cs = c - pad;
                    if (rs >= 0 && rs < rows && cs >= 0 && cs < cols) want.insert({rs, cs});
                    else ++clipped;
                }
                EXPECT_EQ(small.painted(), want);
                // painted() sees the first plane alone, so the second is compared with it here.
                for (int32_t c = 0; c < cols; ++c)
                    for (int32_t r = 0; r < rows; ++r)
                        EXPECT_EQ(small->at(r, c, 1), small->at(r, c, 0));
                EXPECT_TRUE(small.guards_intact());
            }
    // Without this the test could pass with ellipses that all lay inside and were never cut.
    EXPECT_GT(clipped, 0);
}

TEST(EllipseDraw, BlobsFarOutsideTouchNothing) {
    // The semi-axes are 4, so a centre at -40 or 60 is well clear of the picture. 1e300 does not
    // fit an integer, so the limits have to be cut to the picture before they are converted.
    for (const auto& m : {std::vector<double>{1, -40, 5, 4, 0, 4}, {1, 5, -40, 4, 0, 4},
                          {1, 60, 5, 4, 0, 4}, {1, 5, 60, 4, 0, 4}, {1, 1e300, 1e300, 4, 0, 4},
                          {1, -1e300, 3, 4, 0, 4}}) {
        guarded_picture pic(10, 10, 1);
        draw_ellipse(*pic, m.data(), std::vector<double>{0.5}.data());
        EXPECT_TRUE(pic.painted().empty()) << m[1] << " " << m[2];
        EXPECT_TRUE(pic.guards_intact());
    }
}

struct degenerate_case {
    const char* what;
    blob b;
};

// Moments that describe no proper ellipse paint nothing and write nothing
// outside the picture.
TEST(EllipseDraw, DegenerateAndNonFiniteMomentsPaintNothing) {
    // Singular cases have a determinant of 0, as in 4 * 1 - 2 * 2, and indefinite ones a negative
    // one, as in 1 - 3 * 3. The tiny variances are lost when added to 1, and the overflowing ones
    // turn the sum or the squares infinite. An area that is not finite drops the blob too,
    // although its shape would be a proper ellipse.
    const degenerate_case cases[] = {
        {"all zero", {{0, 0, 0, 0, 0, 0}}},
        {"zero variances", {{20, 8, 8, 0, 0, 0}}},
        {"singular", {{20, 8, 8, 4, 2, 1}}},
        {"singular, equal variances", {{20, 8, 8, 2, 2, 2}}},
        {"one variance zero", {{20, 8, 8, 4, 0, 0}}},
        {"negative definite", {{20, 8, 8, -4, 0, -1}}},
        {"indefinite", {{20, 8, 8, 1, 3, 1}}},
        {"indefinite, unequal", {{20, 8, 8, 4, 5, 1}}},
        {"negative variance", {{20, 8, 8, 4, 0, -1}}},
        {"tiny variance vanishes", {{20, 8, 8, 1, 0, 1e-300}}},
        {"subnormal variance", {{20, 8, 8, 1, 0, 1e-310}}},
        {"NaN area", {{kNaN, 8, 8, 4, 0, 1}}},
        {"NaN mean x", {{20, kNaN, 8, 4, 0, 1}}},
        {"NaN mean y", {{20, 8, kNaN, 4, 0, 1}}},
        {"NaN var x", {{20, 8, 8, kNaN, 0, 1}}},
        {"NaN cov", {{20, 8, 8, 4, kNaN, 1}}},
        {"NaN var y", {{20, 8, 8, 4, 0, kNaN}}},
        {"all NaN", {{kNaN, kNaN, kNaN, kNaN, kNaN, kNaN}}},
        {"infinite area", {{kInf, 8, 8, 4, 0, 1}}},
        {"infinite mean x", {{20, kInf, 8, 4, 0, 1}}},
        {"-infinite mean y", {{20, 8, -kInf, 4, 0, 1}}},
        {"infinite var x", {{20, 8, 8, kInf, 0, 1}}},
        {"infinite var, equal", {{20, 8, 8, kInf, 0, kInf}}},
        {"-infinite cov", {{20, 8, 8, 4, -kInf, 1}}},
        {"infinite var y", {{20, 8, 8, 4, 0, kInf}}},
        {"overflowing trace", {{20, 8, 8, 1e308, 0, 1e308}}},
        {"overflowing discriminant", {{20, 8, 8, 1e200, 0, 1}}},
        {"overflowing covariance", {{20, 8, 8, 1e160, 1e160, 1e160}}},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.what);
        for (int planes : {1, 3}) {
            guarded_picture pic(16, 16, planes);
            draw_one(pic, t.b);
            EXPECT_TRUE(pic.painted().empty());
            EXPECT_TRUE(pic.guards_intact());

            // The same moments go through the path that sorts by area, where a NaN must not upset
            // the order. The const_cast holds only while draw_ellipses leaves the moments alone,
            // which two_blobs::draw checks.
            guarded_picture all(16, 16, planes);
            auto mv = wrap_buffer(const_cast<double*>(t.b.m), 6, 1, 1);
            std::vector<double> colour(static_cast<std::size_t>(planes), 0.5);
            auto pv = wrap_buffer(colour.data(), planes, 1, 1);
            draw_ellipses(*all, *mv, *pv);
            EXPECT_TRUE(all.painted().empty());
            EXPECT_TRUE(all.guards_intact());
        }
    }
}

// Huge but finite moments may cover the picture; they still stay inside it.
TEST(EllipseDraw, HugeMomentsStayInsideThePicture) {
    const blob cases[] = {
        {{20, 8, 8, 1e6, 0, 1e6}},      {{20, 8, 8, 1e12, 3e5, 1e6}},
        {{20, 8, 8, 1e150, 0, 1e150}},  {{20, -1e9, 8, 1e19, 0, 1}},
        {{20, 8, 8, 1e300, 0, 1e-300}}, {{20, 8, 8, 5e307, 1e307, 5e307}},
    };
    // How much of the picture gets covered is left open for these moments, and only the guards are
    // checked. The fourth centre lies 1e9 to the left, but its semi-axis of about 6.3e9 reaches
    // across the picture.
    for (const blob& b : cases) {
        guarded_picture pic(7, 9, 3);
        draw_one(pic, b);
        EXPECT_TRUE(pic.guards_intact()) << b.m[3];
    }
    // A variance of 1e6 gives a semi-axis of 2000, so all 7 * 9 = 63 pixels are inside.
    guarded_picture cover(7, 9, 1);
    draw_one(cover, cases[0]);
    EXPECT_EQ(cover.painted().size(), 63u);
}

// Two overlapping blobs through draw_ellipses.
struct two_blobs {
    std::vector<double> mvec, pvec;
    void add(double area, double mx, double my, double var, double colour) {
        // Appends one column of six moments; equal variances without covariance make a circle of
        // radius 2 * sqrt(var).
        mvec.insert(mvec.end(), {area, mx, my, var, 0.0, var});
        pvec.push_back(colour);
    }
    void draw(guarded_picture& pic) {
        const int32_t n = static_cast<int32_t>(pvec.size());
        // The copies show that drawing sorts neither the moments nor the colours in place. The
        // views are made here and not in add(), because growing the vectors may move their
        // storage.
        const std::vector<double> m0 = mvec, p0 = pvec;
        auto mv = wrap_buffer(mvec.data(), 6, n, 1);
        auto pv = wrap_buffer(pvec.data(), 1, n, 1);
        draw_ellipses(*pic, *mv, *pv);
        EXPECT_EQ(mvec, m0);
        EXPECT_EQ(pvec, p0);
    }
};

TEST(RenderOrder, SmallerAreaEndsOnTopWhateverTheOrder) {
    for (bool small_first : {false, true}) {
        // The radii are about 4.9 round x = 10 and 6 round x = 12. Column index 10 is x = 11,
        // inside both; x = 16 is 6 from the small centre and 4 from the large one.
        guarded_picture pic(20, 20, 1);
        two_blobs t;
        if (small_first) t.add(30, 10, 10, 6, 0.3);
        t.add(50, 12, 10, 9, 0.5);
        if (!small_first) t.add(30, 10, 10, 6, 0.3);
        t.draw(pic);
        EXPECT_EQ(pic->at(9, 10), 0.3) << small_first;  // overlap
        EXPECT_EQ(pic->at(9, 15), 0.5) << small_first;  // large blob only
        EXPECT_EQ(pic->at(9, 5), 0.3) << small_first;   // small blob only
    }
}

TEST(RenderOrder, EqualAreasLeaveTheLowerIndexOnTop) {
    for (bool swap : {false, true}) {
        guarded_picture pic(20, 20, 1);
        two_blobs t;
        // Swapping the two centres keeps the indices, and x = 11 is one step from both, so the
        // colour seen there depends on the index and not on the place.
        t.add(40, swap ? 12 : 10, 10, 6, 0.25);
        t.add(40, swap ? 10 : 12, 10, 6, 0.75);
        t.add(40, 30, 30, 1, 0.5);  // outside: only takes part in the order
        t.draw(pic);
        EXPECT_EQ(pic->at(9, 10), 0.25) << swap;
    }
    // Three of one area over a larger one, colours by index: index 0 wins.
    guarded_picture pic(20, 20, 1);
    two_blobs t;
    t.add(25, 10, 10, 4, 0.1);
    t.add(25, 10, 10, 4, 0.2);
    t.add(99, 10, 10, 9, 0.9);
    t.add(25, 10, 10, 4, 0.3);
    t.draw(pic);
    EXPECT_EQ(pic->at(9, 9), 0.1);
    EXPECT_EQ(pic->at(9, 14), 0.9);
}

TEST(RenderOrder, GreyPictureTakesEachBlobsValue) {
    guarded_picture pic(12, 30, 1);
    two_blobs t;
    t.add(20, 5, 6, 2, 0.2);
    t.add(21, 15, 6, 2, 0.4);
    t.add(22, 25, 6, 2, 0.6);
    t.draw(pic);
    // The radius is about 2.8 and the centres are 10 apart, so the circles do not meet; x = 10
    // lies midway between the first two and stays background.
    EXPECT_EQ(pic->at(5, 4), 0.2);
    EXPECT_EQ(pic->at(5, 14), 0.4);
    EXPECT_EQ(pic->at(5, 24), 0.6);
    EXPECT_EQ(pic->at(5, 9), kBack);
}

TEST(RenderOrder, NoBlobsLeaveThePictureUnchanged) {
    guarded_picture pic(5, 6, 3);
    std::vector<double> none;
    // An empty vector may give a null pointer, so with no columns the views must not be read.
    auto mv = wrap_buffer(none.data(), 6, 0, 1);
    auto pv = wrap_buffer(none.data(), 3, 0, 1);
    draw_ellipses(*pic, *mv, *pv);
    EXPECT_TRUE(pic.painted().empty());
    EXPECT_TRUE(pic.guards_intact());
}

TEST(RenderOrder, MismatchedMatricesAreRejected) {
    std::vector<double> store(64, 1.0);
    guarded_picture pic(4, 4, 3);
    struct dims {
        int32_t mrows, mcols, prows, pcols;
    };
    // The moments need six rows, the colours one row per plane and at least one column per blob.
    // Each entry breaks one of these, and the store of 64 values covers the largest view, 6 x 3,
    // so the sizes alone cause the refusal.
    for (const dims d : {dims{5, 2, 3, 2}, dims{7, 2, 3, 2}, dims{6, 2, 1, 2}, dims{6, 2, 4, 2},
                         dims{6, 3, 3, 2}, dims{6, 1, 3, 0}}) {
        auto mv = wrap_buffer(store.data(), d.mrows, d.mcols, 1);
        auto pv = wrap_buffer(store.data(), d.prows, d.pcols, 1);
        EXPECT_THROW(draw_ellipses(*pic, *mv, *pv), std::invalid_argument)
            << d.mrows << " " << d.mcols << " " << d.prows << " " << d.pcols;
    }
    // The sizes are checked before the first pixel is painted, so a refused call leaves the
    // picture as it was.
    EXPECT_TRUE(pic.painted().empty());
    // More pvec columns than blobs is fine.
    std::vector<double> m{20, 2, 2, 1, 0, 1};
    auto mv = wrap_buffer(m.data(), 6, 1, 1);
    auto pv = wrap_buffer(store.data(), 3, 4, 1);
    EXPECT_NO_THROW(draw_ellipses(*pic, *mv, *pv));
}

}  // namespace
}  // namespace spot
