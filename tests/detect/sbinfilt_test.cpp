#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "detect/find_blobs.h"
#include "detect/lanes.h"
#include "detect/sbinfilt_weight.h"
#include "pnm/pnm.h"
#include "support/support.h"

namespace spot {
namespace {

// One fine level and the coarse level it feeds.
struct level_pair {
    owned_buffer<double> fine, coarse;
    owned_buffer<int32_t> fine_ibuffer, coarse_ibuffer;
};

level_pair make_pair(int32_t rows, int32_t cols, int32_t planes) {
    level_pair lp;
    lp.fine = new_double_buffer(rows, cols, planes);
    lp.fine_ibuffer = new_int_buffer(rows, cols, 1);
    lp.coarse = new_double_buffer((rows + 1) / 2, (cols + 1) / 2, planes);
    lp.coarse_ibuffer = new_int_buffer((rows + 1) / 2, (cols + 1) / 2, 1);
    for (std::size_t i = 0; i < lp.fine_ibuffer->size(); ++i) lp.fine_ibuffer->data[i] = 1;
    return lp;
}

void run(level_pair& lp, double dmax, double cmin, int32_t miter, int32_t roi_side = 0,
         std::FILE* log = nullptr) {
    if (roi_side >= 1)
        sbinfilt_level_roi(*lp.fine, *lp.fine_ibuffer, *lp.coarse, *lp.coarse_ibuffer,
                           dmax * dmax, cmin, roi_side, miter, log);
    else
        sbinfilt_level(*lp.fine, *lp.fine_ibuffer, *lp.coarse, *lp.coarse_ibuffer, dmax * dmax,
                       cmin, miter);
}

// Runs sbinfilt_pyramid (dmax 0.16, miter 5) into a log file; what it wrote there.
std::string logged_sbinfilt(pyramid<double>& images, pyramid<int32_t>& ibuffers, int32_t nsc,
                            double cmin, int32_t roi_side) {
    std::FILE* log = std::tmpfile();
    if (!log) {
        ADD_FAILURE() << "cannot make a temporary file";
        return "(no log)";
    }
    sbinfilt_pyramid(images, ibuffers, nsc, 0.16, cmin, roi_side, 5, log);
    std::rewind(log);
    std::string text;
    for (int ch; (ch = std::fgetc(log)) != EOF;) text += static_cast<char>(ch);
    std::fclose(log);
    return text;
}

// ---------------------------------------------------------------------------
// Worked examples: one parent's support and colour. The support s is read
// off the flag: the parent is flagged at cmin = (s - 0.5) / T and not at
// (s + 0.5) / T, T being 12 or the kernel total.

struct fine_pixel {
    int32_t r, c;
    double colour;
    int32_t count;
};

struct support_case {
    const char* name;
    int32_t rows, cols;
    double fill;         // colour of every fine pixel not listed in `pixels`
    int32_t fill_count;  // and its ibuffer value
    std::vector<fine_pixel> pixels;
    int32_t roi_side;  // 0: the twelve-member filter
    double dmax;
    int32_t miter;
    int32_t pr, pc;
    double support;
    double colour;
};

const support_case support_cases[] = {
    // A corner parent of a level of at least 3 x 3 has 8 members in range.
    {"uniform_corner", 6, 6, 0.5, 1, {}, 0, 0.16, 5, 0, 0, 8, 0.5},
    {"uniform_interior", 6, 6, 0.5, 1, {}, 0, 0.16, 5, 1, 1, 12, 0.5},
    {"uniform_corner_miter0", 6, 6, 0.5, 1, {}, 0, 0.16, 0, 0, 0, 8, 0.5},
    // Member 5 of parent (1, 1) lies 2 dmax and more from the other eleven.
    {"eleven_plus_one", 6, 6, 0.25, 1, {{4, 2, 0.75, 1}}, 0, 0.16, 5, 1, 1, 11, 0.25},
    {"eleven_plus_one_miter0", 6, 6, 0.25, 1, {{4, 2, 0.75, 1}}, 0, 0.16, 0, 1, 1, 11, 0.25},
    // Members 3 and 11 tie at distance 0.25 from the mean 0.5; member 3 goes
    // first, and the new mean brings member 11 back within dmax.
    {"tie_first_listed_removed",
     4, 4, 0.5, 1, {{0, 0, 0.75, 1}, {1, 2, 0.25, 1}}, 0, 0.24, 0, 0, 0, 7, 3.25 / 7},
    {"tie_first_listed_removed_mirrored",
     4, 4, 0.5, 1, {{0, 0, 0.25, 1}, {1, 2, 0.75, 1}}, 0, 0.24, 0, 0, 0, 7, 3.75 / 7},
    // Member 3 lies exactly dmax (0.4375) from the first mean 0.5625.
    {"member_at_dmax_removed", 4, 4, 0.5, 1, {{0, 0, 1.0, 1}}, 0, 0.4375, 0, 0, 0, 7, 0.5},
    {"member_at_dmax_reweighted", 4, 4, 0.5, 1, {{0, 0, 1.0, 1}}, 0, 0.4375, 5, 0, 0, 7, 0.5},
    // dmax 0: no member earns a reweighting weight; pruning still works.
    {"dmax0_reweighted", 4, 4, 0.5, 1, {}, 0, 0.0, 5, 0, 0, 0, 0.5},
    {"dmax0_miter0", 4, 4, 0.5, 1, {}, 0, 0.0, 0, 0, 0, 8, 0.5},
    {"dmax0_prunes_positive_distance", 4, 4, 0.5, 1, {{0, 0, 0.75, 1}}, 0, 0.0, 0, 0, 0, 7, 0.5},
    {"ibuffer0_ignored", 4, 4, 0.5, 1, {{0, 0, 1e6, 0}}, 0, 0.16, 5, 0, 0, 7, 0.5},
    {"ibuffer0_ignored_nan",
     4, 4, 0.5, 1, {{0, 0, std::numeric_limits<double>::quiet_NaN(), 0}}, 0, 0.16, 5, 0, 0, 7, 0.5},
    {"ibuffer0_ignored_dmax0", 4, 4, 0.5, 1, {{0, 0, -1e6, 0}}, 0, 0.0, 0, 0, 0, 7, 0.5},
    {"ibuffer2_counts_double", 4, 4, 0.5, 1, {{0, 0, 0.5, 2}}, 0, 0.16, 0, 0, 0, 9, 0.5},
    // Reweighting divides by the plain sum of the weights, not by the
    // count-weighted one: with counts of 2 the mean doubles, and the next
    // pass finds every member beyond dmax of it.
    {"ibuffer2_reweighted_over_plain_weights", 4, 4, 0.25, 2, {}, 0, 0.16, 1, 0, 0, 8, 0.5},
    {"ibuffer2_reweighted_twice", 4, 4, 0.25, 2, {}, 0, 0.16, 2, 0, 0, 0, 0.5},
    // roi 2: the four children, T = 4.
    {"roi2_uniform", 4, 4, 0.5, 1, {}, 2, 0.16, 5, 0, 0, 4, 0.5},
    {"roi2_outlier_child", 4, 4, 0.5, 1, {{0, 0, 0.9, 1}}, 2, 0.16, 0, 0, 0, 3, 0.5},
    // roi 4: T = 64; the corner has offsets 0..2 in range, (3+3+1)^2 = 49.
    {"roi4_interior", 6, 6, 0.5, 1, {}, 4, 0.16, 5, 1, 1, 64, 0.5},
    {"roi4_corner", 6, 6, 0.5, 1, {}, 4, 0.16, 5, 0, 0, 49, 0.5},
    // The corner member (-1, -1) (kernel 1) ties with the child (0, 0)
    // (kernel 9) and goes first; the child then goes too. Child first would
    // keep the corner: s = 55.
    {"roi4_tie_corner_before_child",
     6, 6, 0.5, 1, {{1, 1, 0.6796875, 1}, {2, 2, 0.2578125, 1}}, 4, 0.2, 0, 1, 1, 54, 0.5},
    // roi 6 on 3 x 3: (10+10+5)^2 = 625 of T = 1024.
    {"roi6_on_3x3", 3, 3, 0.5, 1, {}, 6, 0.16, 5, 0, 0, 625, 0.5},
};

class SbinfiltSupport : public ::testing::TestWithParam<support_case> {};

// Each case runs with 1, 2 and 3 planes (the extra planes 0), which must not
// change anything.
TEST_P(SbinfiltSupport, SupportAndColourOfParent) {
    const support_case& tc = GetParam();
    const double total = tc.roi_side >= 1 ? std::ldexp(1.0, 2 * tc.roi_side - 2) : 12.0;
    for (int32_t planes = 1; planes <= 3; ++planes) {
        SCOPED_TRACE(planes);
        level_pair lp = make_pair(tc.rows, tc.cols, planes);
        for (int32_t r = 0; r < tc.rows; ++r)
            for (int32_t c = 0; c < tc.cols; ++c) {
                lp.fine->at(r, c, 0) = tc.fill;
                lp.fine_ibuffer->at(r, c) = tc.fill_count;
            }
        for (const fine_pixel& px : tc.pixels) {
            lp.fine->at(px.r, px.c, 0) = px.colour;
            lp.fine_ibuffer->at(px.r, px.c) = px.count;
        }
        const double below = (tc.support - 0.5) / total, above = (tc.support + 0.5) / total;
        run(lp, tc.dmax, below, tc.miter, tc.roi_side);
        EXPECT_EQ(lp.coarse_ibuffer->at(tc.pr, tc.pc), 1) << "support below " << tc.support;
        EXPECT_NEAR(lp.coarse->at(tc.pr, tc.pc, 0), tc.colour, 1e-12);
        for (int32_t p = 1; p < planes; ++p) EXPECT_EQ(lp.coarse->at(tc.pr, tc.pc, p), 0.0);
        run(lp, tc.dmax, above, tc.miter, tc.roi_side);
        EXPECT_EQ(lp.coarse_ibuffer->at(tc.pr, tc.pc), 0) << "support above " << tc.support;
    }
}

INSTANTIATE_TEST_SUITE_P(Sbinfilt, SbinfiltSupport, ::testing::ValuesIn(support_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------

// Visiting order (0,0), (1,0), (2,0), (3,0): only fine row 3 counts, so
// parents 0 and 3 have no counted member. Parent 0 gets the zero start,
// parent 3 the mean parent 2 left; a second call starts at zero again.
TEST(SbinfiltLevel, WorkingMeanCarriesOverAndStartsAtZeroPerCall) {
    level_pair lp = make_pair(8, 2, 1);
    for (int32_t r = 0; r < 8; ++r) {
        for (int32_t c = 0; c < 2; ++c) {
            lp.fine->at(r, c) = r == 3 ? 0.75 : 0.125;
            lp.fine_ibuffer->at(r, c) = r == 3 ? 1 : 0;
        }
    }
    for (int call = 0; call < 2; ++call) {
        run(lp, 0.16, 0.5, 5);
        const double expected[4] = {0.0, 0.75, 0.75, 0.75};
        for (int32_t pr = 0; pr < 4; ++pr) {
            EXPECT_NEAR(lp.coarse->at(pr, 0), expected[pr], 1e-15) << pr;
            EXPECT_EQ(lp.coarse_ibuffer->at(pr, 0), 0) << pr;
        }
    }
    // cmin 0 or less flags every parent, those without members included.
    for (double cmin : {0.0, -1.0}) {
        run(lp, 0.16, cmin, 5);
        for (int32_t pr = 0; pr < 4; ++pr) EXPECT_EQ(lp.coarse_ibuffer->at(pr, 0), 1) << pr;
    }
}

// A member outside the level must act exactly like a member of count 0: the
// level padded by two rows and columns of ibuffer 0 on every side (which
// turns border parents into interior ones) gives the same bits.
TEST(SbinfiltLevel, OutsideMembersActLikeCountZero) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> colour(0.0, 1.0);
    for (int32_t roi_side : {0, 4, 6}) {
        for (int32_t planes : {1, 3, 4}) {
            SCOPED_TRACE(testing::Message() << "roi " << roi_side << " planes " << planes);
            const int32_t rows = 9, cols = 10;
            level_pair small = make_pair(rows, cols, planes);
            level_pair padded = make_pair(rows + 4, cols + 4, planes);
            for (std::size_t i = 0; i < padded.fine_ibuffer->size(); ++i)
                padded.fine_ibuffer->data[i] = 0;
            for (int32_t p = 0; p < planes; ++p) {
                for (int32_t c = 0; c < cols; ++c) {
                    for (int32_t r = 0; r < rows; ++r) {
                        // Close colours, so that pruning and reweighting both bite.
                        const double v = 0.4 + 0.15 * colour(rng);
                        small.fine->at(r, c, p) = v;
                        padded.fine->at(r + 2, c + 2, p) = v;
                        padded.fine_ibuffer->at(r + 2, c + 2) = 1;
                    }
                }
                for (int32_t c = 0; c < cols + 4; ++c)  // garbage under the zeros
                    padded.fine->at(0, c, p) = 1e9;
            }
            run(small, 0.1, 0.5, 3, roi_side);
            run(padded, 0.1, 0.5, 3, roi_side);
            for (int32_t pc = 0; pc < small.coarse->cols; ++pc) {
                for (int32_t pr = 0; pr < small.coarse->rows; ++pr) {
                    EXPECT_EQ(small.coarse_ibuffer->at(pr, pc),
                              padded.coarse_ibuffer->at(pr + 1, pc + 1));
                    for (int32_t p = 0; p < planes; ++p)
                        EXPECT_EQ(small.coarse->at(pr, pc, p),
                                  padded.coarse->at(pr + 1, pc + 1, p))
                            << pr << "," << pc << "," << p;
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------

TEST(SbinfiltPyramid, FillsEveryLevelBottomUp) {
    auto image = new_double_buffer(8, 8, 3);
    for (int32_t p = 0; p < 3; ++p)
        for (int32_t c = 0; c < 8; ++c)
            for (int32_t r = 0; r < 8; ++r) image->at(r, c, p) = 0.25 * (p + 1);
    auto ones = new_int_buffer(8, 8, 1);
    set_ibuffer_to_ones(*ones, nullptr);
    // A negative dmax acts as its magnitude.
    for (double dmax : {0.16, -0.16}) {
        auto images = make_image_pyramid(*image);
        auto ibuffers = make_ibuffer_pyramid(*ones);
        ASSERT_EQ(images.nsc(), 4);
        sbinfilt_pyramid(images, ibuffers, 4, dmax, 0.5, 0, 5, nullptr);
        for (int32_t level = 1; level < 4; ++level) {
            const buffer<double>& im = images.level(level);
            const buffer<int32_t>& ib = ibuffers.level(level);
            for (int32_t c = 0; c < im.cols; ++c) {
                for (int32_t r = 0; r < im.rows; ++r) {
                    for (int32_t p = 0; p < 3; ++p)
                        EXPECT_NEAR(im.at(r, c, p), 0.25 * (p + 1), 1e-15);
                    // The top level's parent has four members in range.
                    EXPECT_EQ(ib.at(r, c), level < 3 ? 1 : 0) << level << ":" << r << "," << c;
                }
            }
        }
        EXPECT_EQ(ones->at(0, 0), 1);
    }
}

TEST(SbinfiltPyramid, PositiveRoiSideSelectsWindowFilter) {
    auto image = new_double_buffer(4, 4, 1);
    auto ones = new_int_buffer(4, 4, 1);
    set_ibuffer_to_ones(*ones, nullptr);
    // Parent (0, 0): the twelve-member filter sees 8 of 12, the 2 x 2 window 4 of 4.
    const struct {
        int32_t roi_side;
        int32_t flag;
    } cases[] = {{2, 1}, {0, 0}, {-2, 0}};
    for (const auto& tc : cases) {
        auto images = make_image_pyramid(*image);
        auto ibuffers = make_ibuffer_pyramid(*ones);
        sbinfilt_pyramid(images, ibuffers, images.nsc(), 0.16, 0.9, tc.roi_side, 5, nullptr);
        EXPECT_EQ(ibuffers.level(1).at(0, 0), tc.flag) << tc.roi_side;
    }
}

TEST(SbinfiltPyramid, RefusedSideLeavesLevelsZeroAndSaysSoOncePerLevelPair) {
    auto image = new_double_buffer(5, 5, 1);
    for (std::size_t i = 0; i < image->size(); ++i) image->data[i] = 0.5;
    auto ones = new_int_buffer(5, 5, 1);
    set_ibuffer_to_ones(*ones, nullptr);
    // Odd sides, and sides whose kernel would overflow 32 bits.
    for (int32_t side : {3, 1, 19, 20}) {
        auto images = make_image_pyramid(*image);
        auto ibuffers = make_ibuffer_pyramid(*ones);
        ASSERT_EQ(images.nsc(), 4);
        const std::string line =
            "Error wrong roi_side value " + std::to_string(side) + " (not 2,4,6)\n";
        EXPECT_EQ(logged_sbinfilt(images, ibuffers, 4, 0.0, side), line + line + line);
        for (int32_t level = 1; level < 4; ++level) {
            for (std::size_t i = 0; i < images.level(level).size(); ++i)
                EXPECT_EQ(images.level(level).data[i], 0.0);
            for (std::size_t i = 0; i < ibuffers.level(level).size(); ++i)
                EXPECT_EQ(ibuffers.level(level).data[i], 0);
        }
    }
}

TEST(SbinfiltPyramid, SinglePixelImageHasNoLevelPair) {
    auto image = new_double_buffer(1, 1, 3);
    image->data[0] = 0.5;
    auto ones = new_int_buffer(1, 1, 1);
    set_ibuffer_to_ones(*ones, nullptr);
    for (int32_t side : {0, 3}) {
        auto images = make_image_pyramid(*image);
        auto ibuffers = make_ibuffer_pyramid(*ones);
        ASSERT_EQ(images.nsc(), 1);
        EXPECT_EQ(logged_sbinfilt(images, ibuffers, 1, 0.5, side), "");
        EXPECT_EQ(image->data[0], 0.5);
        EXPECT_EQ(ones->data[0], 1);
    }
}

// ---------------------------------------------------------------------------

TEST(SbinfiltKernel, BinomialProductsSummingToPowerOfFour) {
    auto k4 = binomial_kernel(4);
    const int32_t row4[4] = {1, 3, 3, 1};
    ASSERT_EQ(k4->rows, 4);
    ASSERT_EQ(k4->cols, 4);
    for (int32_t a = 0; a < 4; ++a)
        for (int32_t b = 0; b < 4; ++b) EXPECT_EQ(k4->at(b, a), row4[a] * row4[b]);
    EXPECT_EQ(binomial_kernel(1)->at(0, 0), 1);
    for (int32_t n = 1; n <= 18; ++n) {
        auto k = binomial_kernel(n);
        int64_t sum = 0;
        for (std::size_t i = 0; i < k->size(); ++i) sum += k->data[i];
        EXPECT_EQ(sum, int64_t{1} << (2 * n - 2)) << n;
    }
    EXPECT_EQ(binomial_kernel(18)->at(8, 8), 24310 * 24310);
    EXPECT_THROW(binomial_kernel(19), std::invalid_argument);
}

// ---------------------------------------------------------------------------
// The weight polynomial against cos^2((pi/2) sqrt(t)), computed the long way.

TEST(SbinfiltWeight, IsTheSquaredCosineToAboutOneRounding) {
    using sbinfilt_detail::support_weight;
    EXPECT_EQ(support_weight(0.0, 1.0), 1.0);
    EXPECT_EQ(support_weight(0.0, 1.0 / 0.0256), 1.0);
    double worst = 0;
    for (int i = 0; i <= 200000; ++i) {
        const long double t = i / 200000.0L;
        const long double c = std::cos(1.5707963267948966192313216916397514L * std::sqrt(t));
        const double w = support_weight(static_cast<double>(t), 1.0);
        ASSERT_GE(w, 0.0) << static_cast<double>(t);
        worst = std::max(worst, static_cast<double>(std::fabs(w - c * c)));
    }
    EXPECT_LT(worst, 3e-16);
    // Just below t = 1 the weight is tiny but positive, never rounded below 0.
    const double below_one = std::nextafter(1.0, 0.0);
    EXPECT_GE(support_weight(below_one, 1.0), 0.0);
    EXPECT_LT(support_weight(below_one, 1.0), 1e-30);
}

// The filter is chosen by the processor at run time; the plain form must
// give the same bits on every level: a photo in colour and in grey, and
// noise whose ibuffer keeps bands of pixels out (parents without a mean).
TEST(SbinfiltLevel, PlainFormGivesTheSameBits) {
    struct restore_choice {
        ~restore_choice() { lanes::force_plain(false); }
    } restore;
    const owned_buffer<double> photo =
        read_pnm_image((std::string(SPOT_SOURCE_DIR) + "/examples/chelsea.ppm").c_str(), "test", false);
    auto grey = new_double_buffer(photo->rows, photo->cols, 1);
    for (int32_t c = 0; c < photo->cols; ++c)
        for (int32_t r = 0; r < photo->rows; ++r)
            grey->at(r, c) = (photo->at(r, c, 0) + photo->at(r, c, 1) + photo->at(r, c, 2)) / 3.0;
    auto noise = new_double_buffer(157, 203, 2);
    std::mt19937 rng(11);
    for (std::size_t i = 0; i < noise->size(); ++i) noise->data[i] = (rng() % 64) / 63.0;
    const struct {
        const char* name;
        const buffer<double>* image;
        bool bands;
    } cases[] = {{"chelsea", photo.get(), false}, {"chelsea grey", grey.get(), false},
                 {"noise with bands", noise.get(), true}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const buffer<double>& image = *k.image;
        auto ibuffer = new_int_buffer(image.rows, image.cols, 1);
        for (int32_t c = 0; c < image.cols; ++c)
            for (int32_t r = 0; r < image.rows; ++r)
                ibuffer->at(r, c) = k.bands ? (c / 9) % 3 != 0 : 1;
        pyramid<double> chosen_images = make_image_pyramid(image), plain_images = make_image_pyramid(image);
        pyramid<int32_t> chosen_flags = make_ibuffer_pyramid(*ibuffer), plain_flags = make_ibuffer_pyramid(*ibuffer);
        lanes::force_plain(false);
        sbinfilt_pyramid(chosen_images, chosen_flags, chosen_images.nsc(), 0.16, 0.5, 0, 5, nullptr);
        lanes::force_plain(true);
        sbinfilt_pyramid(plain_images, plain_flags, plain_images.nsc(), 0.16, 0.5, 0, 5, nullptr);
        for (int32_t i = 1; i < chosen_images.nsc(); ++i) {
            const buffer<double>& want = chosen_images.level(i);
            ASSERT_EQ(std::memcmp(plain_images.level(i).data, want.data, want.size() * sizeof(double)), 0)
                << "level " << i;
            ASSERT_EQ(std::memcmp(plain_flags.level(i).data, chosen_flags.level(i).data,
                                  want.plane_size() * sizeof(int32_t)),
                      0)
                << "level " << i;
        }
    }
}

}  // namespace
}  // namespace spot
