/*
 * Tests how pixels get colour labels from a coarser level of a pyramid. The first tests call
 * propagate_labels and seed_labels directly: one hands parent labels down to active child pixels
 * of a close enough colour, the other numbers active pixels that are still without a label. Later
 * tests run both through make_label_image on pyramids filled by hand and read the outcome from the
 * slots of a result_set. The last test paints noisy shapes and judges the labels with
 * compute_moments. Labels count from 1 and 0 means none, so label n has its colour in column n-1.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <ostream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "detect/find_blobs.h"
#include "support/support.h"

namespace spot {
namespace {

// Builds an int buffer from rows written out row by row.
owned_buffer<int32_t> int_grid(int32_t rows, int32_t cols, const std::vector<int32_t>& row_major) {
    // The vector must hold at least rows * cols values, as its length is not checked. Going
    // through at() keeps the written layout apart from the storage, which runs down the columns.
    auto b = new_int_buffer(rows, cols, 1);
    for (int32_t r = 0; r < rows; ++r)
        for (int32_t c = 0; c < cols; ++c) b->at(r, c) = row_major[r * cols + c];
    return b;
}

// The inverse of int_grid for plane 0, so that expected labels can be written the way the grid
// looks.
std::vector<int32_t> row_major(const buffer<int32_t>& b) {
    std::vector<int32_t> out;
    for (int32_t r = 0; r < b.rows; ++r)
        for (int32_t c = 0; c < b.cols; ++c) out.push_back(b.at(r, c));
    return out;
}

// Flushes and rewinds first, because the text was just written through the same stream and the
// position stands at its end. The stream stays open and the caller closes it. ch is an int so that
// EOF stays distinct from every byte value.
std::string captured(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string s;
    for (int ch; (ch = std::fgetc(f)) != EOF;) s.push_back(static_cast<char>(ch));
    return s;
}

// ---------------------------------------------------------------------------
// The candidate rule, one active child pixel at a time. The parent level is
// (rows+1)/2 x (cols+1)/2, written row by row; colours[n-1] is the grey colour
// of label n. dmax 0.5, so thr = 0.25 exactly; all values are dyadic.
struct candidate_case {
    const char* name;
    int32_t rows, cols;
    std::vector<int32_t> parent;
    std::vector<double> colours;
    int32_t r, c;
    double pixel;
    bool active;
    // 0 means that no label is taken; if the pixel is active it must then be counted as left over.
    int32_t expected;
};
void PrintTo(const candidate_case& k, std::ostream* os) { *os << k.name; }

// In a 4 x 4 child level under parents {1 2; 3 4}: child (1,1) has A = 1,
// T = 3, V = 2; child (2,2) has A = 4, T = 2, V = 3.
const std::vector<int32_t> kParents = {1, 2, 3, 4};

// With thr 0.25 a label needs a squared distance strictly below it: 0.5 gives 0.25 and is
// rejected, 0.4375 gives 0.19140625 and passes. On a tie the horizontal neighbour beats the
// vertical one, and either beats the parent. In HorizontalNearest the pixel 0.5 is 0.140625 from
// label 1, 0 from label 2 and 0.015625 from label 3, so 2 wins.
const candidate_case kCandidateCases[] = {
    {"ParentNearest", 4, 4, kParents, {0.125, 0.5, 0.375, 0.75}, 1, 1, 0.0, true, 1},
    {"VerticalNearest", 4, 4, kParents, {0.125, 0.5, 0.375, 0.75}, 1, 1, 0.375, true, 3},
    {"HorizontalNearest", 4, 4, kParents, {0.125, 0.5, 0.375, 0.75}, 1, 1, 0.5, true, 2},
    {"EvenSideNeighbours", 4, 4, kParents, {0.0, 0.5, 0.25, 0.75}, 2, 2, 0.5, true, 2},
    {"EvenSideNeighboursV", 4, 4, kParents, {0.0, 0.5, 0.25, 0.75}, 2, 2, 0.25, true, 3},
    {"ThreeTiedTakeHorizontal", 4, 4, kParents, {0.25, 0.25, 0.25, 0.75}, 1, 1, 0.0, true, 2},
    {"ParentAndVerticalTiedTakeVertical", 4, 4, kParents, {0.25, 0.375, 0.25, 0.75}, 1, 1, 0.0, true, 3},
    {"ParentAndHorizontalTiedTakeHorizontal", 4, 4, kParents, {0.25, 0.25, 0.375, 0.75}, 1, 1, 0.0, true, 2},
    {"NearestAtExactlyThrRejected", 4, 4, kParents, {0.5, 0.75, 0.75, 0.75}, 1, 1, 0.0, true, 0},
    {"NearestBeyondThr", 4, 4, kParents, {0.625, 0.75, 0.75, 0.75}, 1, 1, 0.0, true, 0},
    {"JustInsideThr", 4, 4, kParents, {0.4375, 0.75, 0.75, 0.75}, 1, 1, 0.0, true, 1},
    {"InactiveStaysZero", 4, 4, kParents, {0.0, 0.0, 0.0, 0.0}, 1, 1, 0.0, false, 0},
    {"UnlabelledCandidatesIgnored", 4, 4, {0, 2, 0, 4}, {0.0, 0.125, 0.0, 0.0}, 1, 1, 0.0, true, 2},
    {"NoLabelledCandidate", 4, 4, {0, 0, 0, 4}, {0.0, 0.0, 0.0, 0.0}, 1, 1, 0.0, true, 0},
    // At the border the neighbours are the parent itself, so the exact
    // colours of the other labels are never seen.
    {"Row0Column0ClampToParent", 4, 4, kParents, {0.375, 0.0, 0.0, 0.0}, 0, 0, 0.0, true, 1},
    {"Row0ClampsVertical", 4, 4, {1, 2, 3, 4}, {0.375, 0.25, 0.0, 0.0}, 0, 1, 0.0, true, 2},
    {"Column0ClampsHorizontal", 4, 4, {1, 2, 3, 4}, {0.375, 0.0, 0.25, 0.0}, 1, 0, 0.0, true, 3},
    {"LastRowAndColumnClamp", 4, 4, kParents, {0.0, 0.0, 0.0, 0.375}, 3, 3, 0.0, true, 4},
    {"LastRowClampColumn0", 4, 4, kParents, {0.0, 0.0, 0.375, 0.0}, 3, 0, 0.0, true, 3},
    // Odd child sizes: the last child row or column has a parent of its own
    // and looks back at the row or column before it.
    {"OddLastRowLooksUp", 3, 3, kParents, {0.375, 0.25, 0.375, 0.0}, 2, 2, 0.25, true, 2},
    {"OddLastRowColumn0", 3, 3, kParents, {0.0, 0.75, 0.375, 0.75}, 2, 0, 0.0, true, 1},
};

class LabelCandidateRule : public ::testing::TestWithParam<std::tuple<candidate_case, int32_t>> {};

// Each case runs with 1, 2 and 3 planes, its grey value in the last plane.
TEST_P(LabelCandidateRule, PicksNearestLabelWithinThr) {
    const candidate_case& k = std::get<0>(GetParam());
    const int32_t planes = std::get<1>(GetParam());
    // Halving rounds up, so a 3 x 3 child level has a 2 x 2 parent level and its last row and
    // column keep a parent.
    const int32_t prows = (k.rows + 1) / 2, pcols = (k.cols + 1) / 2;
    auto parent = int_grid(prows, pcols, k.parent);
    const int32_t n = static_cast<int32_t>(k.colours.size());
    auto colours = new_double_buffer(planes, n, 1);
    // Only the last plane carries values; the others are left equal in image and colours. The
    // distance is then the same for 1, 2 and 3 planes, and a sum that stopped early would pick a
    // wrong label.
    for (int32_t j = 0; j < n; ++j) colours->at(planes - 1, j) = k.colours[j];
    auto image = new_double_buffer(k.rows, k.cols, planes);
    image->at(k.r, k.c, planes - 1) = k.pixel;
    auto ibuffer = new_int_buffer(k.rows, k.cols, 1);
    // Just this one pixel is active, so both the returned count and the rest of child can be
    // checked exactly.
    ibuffer->at(k.r, k.c) = k.active ? 1 : 0;
    auto child = new_int_buffer(k.rows, k.cols, 1);

    const int32_t left = propagate_labels(*parent, *child, *image, *ibuffer, *colours, 0.25);

    EXPECT_EQ(child->at(k.r, k.c), k.expected);
    // The return value counts active pixels left without a label. An inactive pixel is not among
    // them, although its label is 0 too.
    EXPECT_EQ(left, k.active && k.expected == 0 ? 1 : 0);
    // Storage runs down the columns, so pixel (r, c) sits at r + rows * c. Every other pixel is
    // inactive and must hold 0.
    for (std::size_t i = 0; i < child->size(); ++i)
        if (i != static_cast<std::size_t>(k.r + k.rows * k.c)) {
            EXPECT_EQ(child->data[i], 0);
        }
}

// Combine crosses each case with the three plane counts. The generated names, such as
// ParentNearest_2planes, must be unique and may hold only letters, digits and underscores, which
// also limits the name field of a case.
INSTANTIATE_TEST_SUITE_P(
    LabelRule, LabelCandidateRule,
    ::testing::Combine(::testing::ValuesIn(kCandidateCases), ::testing::Values(1, 2, 3)),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + "_" +
               std::to_string(std::get<1>(info.param)) + "planes";
    });

TEST(LabelPropagation, EveryPlaneCounts) {
    // Labels 1 and 2 agree in plane 0 and differ in plane 2 only.
    auto parent = int_grid(1, 1, {1});
    auto colours = new_double_buffer(3, 1, 1);
    colours->at(2, 0) = 0.5;
    auto image = new_double_buffer(2, 2, 3);
    auto ibuffer = int_grid(2, 2, {1, 1, 1, 1});
    image->at(1, 1, 2) = 0.5;
    auto child = new_int_buffer(2, 2, 1);
    // The one label has colour (0, 0, 0.5). Pixel (1,1) matches it exactly, while the other three
    // are 0.25 away through plane 2 alone, far above thr 0.01, and are left over.
    EXPECT_EQ(propagate_labels(*parent, *child, *image, *ibuffer, *colours, 0.01), 3);
    EXPECT_EQ(row_major(*child), (std::vector<int32_t>{0, 0, 0, 1}));
}

TEST(LabelPropagation, RejectsParentsThatDoNotCoverTheLevel) {
    // Three child rows need two parent rows, but there is just one. The two columns do fit the
    // four child columns, so the row count alone must cause the throw.
    auto parent = new_int_buffer(1, 2, 1);
    auto colours = new_double_buffer(1, 0, 1);
    auto image = new_double_buffer(3, 4, 1);
    auto ibuffer = new_int_buffer(3, 4, 1);
    auto child = new_int_buffer(3, 4, 1);
    EXPECT_THROW(propagate_labels(*parent, *child, *image, *ibuffer, *colours, 1.0),
                 std::invalid_argument);
}

// ---------------------------------------------------------------------------
// Seeding.

TEST(LabelSeeding, NewLabelsFollowColumnMajorOrderAfterTheOldOnes) {
    // The 7 is larger than the number of old labels on purpose: seeding has to leave a pixel that
    // already has a label as it is, whatever the number.
    auto child = int_grid(2, 3, {0, 7, 0,
                                 0, 0, 0});
    auto ibuffer = int_grid(2, 3, {1, 1, 0,
                                   1, 1, 1});
    auto image = new_double_buffer(2, 3, 2);
    // Each value tells its own position. A plane has 6 entries, so a pixel's second plane is 0.75
    // above its first: (1,1) is entry 3 and gives 0.375 and 1.125.
    for (std::size_t i = 0; i < image->size(); ++i) image->data[i] = 0.125 * static_cast<double>(i);
    auto old_colours = new_double_buffer(2, 1, 1);
    old_colours->data[0] = 9.0;
    old_colours->data[1] = 8.0;
    // One column for the old label and four for the new ones. Old colours must come first and
    // unchanged, so that labels given earlier still point at the right column.
    auto new_colours = new_double_buffer(2, 5, 1);
    // With 1 old label and 4 announced seeds, the new numbers run from 2 to 5.
    seed_labels(*child, *image, *ibuffer, *old_colours, *new_colours, 1, 4, nullptr);
    // Column-major scan: (0,0), (1,0), (1,1), (1,2); (0,1) is taken and
    // (0,2) inactive.
    EXPECT_EQ(row_major(*child), (std::vector<int32_t>{2, 7, 0,
                                                       3, 4, 5}));
    const std::vector<double> expected = {9.0, 8.0,                      // old label 1
                                          0.0, 0.75, 0.125, 0.875,       // (0,0), (1,0)
                                          0.375, 1.125, 0.625, 1.375};   // (1,1), (1,2)
    EXPECT_EQ(std::vector<double>(new_colours->data, new_colours->data + 10), expected);
}

TEST(LabelSeeding, MoreCandidatesThanAnnouncedPrintsOopsAndStops) {
    auto child = new_int_buffer(2, 2, 1);
    auto ibuffer = int_grid(2, 2, {1, 1, 1, 1});
    auto image = new_double_buffer(2, 2, 1);
    auto old_colours = new_double_buffer(1, 0, 1);
    // There is room for the two announced colours only, so seeding must stop before it stores a
    // third.
    auto new_colours = new_double_buffer(1, 2, 1);
    std::FILE* log = std::tmpfile();
    ASSERT_NE(log, nullptr);
    seed_labels(*child, *image, *ibuffer, *old_colours, *new_colours, 0, 2, log);
    EXPECT_EQ(captured(log), "OOPS!\n");
    std::fclose(log);
    // The scan goes down column 0 first, so (0,0) and (1,0) get labels 1 and 2. The third
    // candidate, (0,1), triggers the message, and the fourth adds no second one.
    EXPECT_EQ(row_major(*child), (std::vector<int32_t>{1, 0, 2, 0}));
}

// ---------------------------------------------------------------------------
// The whole stage on hand-filled pyramids.

struct stage_input {
    // The tests write to image and ones after the pyramids are built and count on level 0 showing
    // the change, so these buffers must live as long as the pyramids. Members are destroyed in
    // reverse order, which takes the pyramids down first.
    owned_buffer<double> image;
    owned_buffer<int32_t> ones;
    pyramid<double> images;
    pyramid<int32_t> ibuffers;
};

// Starts from an image nobody has filled and an all-ones ibuffer. Tests then overwrite single
// levels by hand, so a coarse level need not be what reducing the finer one would give.
stage_input make_input(int32_t rows, int32_t cols, int32_t planes) {
    stage_input in;
    in.image = new_double_buffer(rows, cols, planes);
    in.ones = new_int_buffer(rows, cols, 1);
    set_ibuffer_to_ones(*in.ones, nullptr);
    in.images = make_image_pyramid(*in.image);
    in.ibuffers = make_ibuffer_pyramid(*in.ones);
    return in;
}

// Replaces whatever make_ibuffer_pyramid put into the level, so that a test decides by itself
// which coarse pixels are active.
void set_active(pyramid<int32_t>& ibuffers, int32_t level) {
    buffer<int32_t>& b = ibuffers.mutable_level(level);
    for (std::size_t i = 0; i < b.size(); ++i) b.data[i] = 1;
}

TEST(LabelImage, TwoByTwoSeedLevelNumbersColumnMajor) {
    // 4 x 4 image: levels 4 x 4, 2 x 2, 1 x 1; lowsc 1 seeds level 1.
    stage_input in = make_input(4, 4, 3);
    buffer<double>& l1 = in.images.mutable_level(1);
    // Neighbouring pixels differ by at least 0.25 in each plane, well over the dmax of 0.1, so no
    // pixel can take a neighbour's label.
    const double grey[2][2] = {{0.0, 0.5}, {0.25, 0.75}};  // [r][c]
    for (int32_t r = 0; r < 2; ++r)
        for (int32_t c = 0; c < 2; ++c)
            for (int32_t p = 0; p < 3; ++p) l1.at(r, c, p) = grey[r][c] + 0.0625 * p;
    set_active(in.ibuffers, 1);
    // Level 0 repeats level 1 in 2 x 2 blocks, after l1 has been filled. Each child therefore lies
    // at distance 0 from its parent's colour, and the label grid must show the same blocks.
    for (int32_t r = 0; r < 4; ++r)
        for (int32_t c = 0; c < 4; ++c)
            for (int32_t p = 0; p < 3; ++p) in.image->at(r, c, p) = l1.at(r / 2, c / 2, p);

    result_set rs;
    make_label_image(rs, in.images, in.ibuffers, 3, 1, 0.1, nullptr);

    EXPECT_EQ(row_major(slot_buffer<int32_t>(rs, label_slot::limg)),
              (std::vector<int32_t>{1, 1, 3, 3,
                                    1, 1, 3, 3,
                                    2, 2, 4, 4,
                                    2, 2, 4, 4}));
    const auto& colours = slot_buffer<double>(rs, label_slot::label_colours);
    ASSERT_EQ(colours.rows, 3);
    ASSERT_EQ(colours.cols, 4);
    const std::vector<double> seeds = {0.0, 0.25, 0.5, 0.75};  // (0,0), (1,0), (0,1), (1,1)
    for (int32_t j = 0; j < 4; ++j)
        for (int32_t p = 0; p < 3; ++p) EXPECT_EQ(colours.at(p, j), seeds[j] + 0.0625 * p);
    // Seed levels are stored counting from 1, so level 1 appears as 2.
    EXPECT_EQ(row_major(slot_buffer<int32_t>(rs, label_slot::seed_levels)),
              (std::vector<int32_t>{2, 2, 2, 2}));
    const auto& pairs = slot_buffer<int32_t>(rs, label_slot::pair_counts);
    EXPECT_EQ(pairs.rows, 3);
    EXPECT_EQ(pairs.cols, 0);  // the four colours are far apart
}

// An 8 x 8 grey image (levels 8 x 8, 4 x 4, 2 x 2, 1 x 1). Level 2 is uniform
// and fully active; level 1 has two pixels of another colour, (3,0) and
// (1,2), and one inactive pixel (2,2); level 0 copies level 1.
stage_input two_tone_input() {
    stage_input in = make_input(8, 8, 1);
    set_active(in.ibuffers, 2);
    set_active(in.ibuffers, 1);
    // Must follow set_active, which would turn the pixel on again.
    in.ibuffers.mutable_level(1).at(2, 2) = 0;
    buffer<double>& l1 = in.images.mutable_level(1);
    l1.at(3, 0) = 0.875;
    l1.at(1, 2) = 0.875;
    // Runs last because it copies the two odd pixels set just above. Each level-1 pixel (r, c)
    // covers rows 2r to 2r+1 and columns 2c to 2c+1 of level 0.
    for (int32_t r = 0; r < 8; ++r)
        for (int32_t c = 0; c < 8; ++c) in.image->at(r, c) = l1.at(r / 2, c / 2);
    return in;
}

struct lowsc_case {
    int32_t lowsc;
    // The number of labels expected; seed_levels has one entry for each of them, counted from 1.
    int32_t n;
    std::vector<int32_t> seed_levels;
    int32_t label_under_30, label_under_12;  // Limg below level-1 pixels (3,0), (1,2)
};
void PrintTo(const lowsc_case& k, std::ostream* os) { *os << "lowsc " << k.lowsc; }

class LabelImageLowsc : public ::testing::TestWithParam<lowsc_case> {};

// With lowsc 1, level 2 seeds labels 1 to 4 with colour 0. At level 1 the two pixels of 0.875 are
// too far from these, so they become seeds 5 and 6, with (3,0) first because its column comes
// first. With lowsc 2 that second seeding is skipped and the pixels below them stay 0.
TEST_P(LabelImageLowsc, SeedsDownToLowscThenOnlyPropagates) {
    const lowsc_case& k = GetParam();
    stage_input in = two_tone_input();
    result_set rs;
    make_label_image(rs, in.images, in.ibuffers, 4, k.lowsc, 0.25, nullptr);

    const auto& limg = slot_buffer<int32_t>(rs, label_slot::limg);
    const auto& colours = slot_buffer<double>(rs, label_slot::label_colours);
    const auto& seeds = slot_buffer<int32_t>(rs, label_slot::seed_levels);
    ASSERT_EQ(limg.rows, 8);
    ASSERT_EQ(limg.cols, 8);
    EXPECT_EQ(colours.rows, 1);
    EXPECT_EQ(colours.cols, k.n);
    EXPECT_EQ(seeds.rows, 1);
    EXPECT_EQ(std::vector<int32_t>(seeds.data, seeds.data + seeds.cols), k.seed_levels);
    // These are the 2 x 2 blocks under the level-1 pixels (3,0) and (1,2).
    for (int32_t r = 6; r < 8; ++r)
        for (int32_t c = 0; c < 2; ++c) EXPECT_EQ(limg.at(r, c), k.label_under_30);
    for (int32_t r = 2; r < 4; ++r)
        for (int32_t c = 4; c < 6; ++c) EXPECT_EQ(limg.at(r, c), k.label_under_12);
    // Labels 1 to 4 come from the uniform level 2, later ones from the two odd pixels.
    for (int32_t j = 0; j < colours.cols; ++j)
        EXPECT_EQ(colours.at(0, j), j < 4 ? 0.0 : 0.875);
    if (k.n == 0) {
        for (std::size_t i = 0; i < limg.size(); ++i) EXPECT_EQ(limg.data[i], 0);
        EXPECT_EQ(slot_buffer<int32_t>(rs, label_slot::pair_counts).cols, 0);
    }
    EXPECT_EQ(slot_buffer<int32_t>(rs, label_slot::pair_counts).rows, 3);
}

// Seeding starts at the level below the top, which is level 2 here. A lowsc of 3 or more therefore
// gives no labels, and 9, beyond the pyramid, is accepted with the same empty result.
INSTANTIATE_TEST_SUITE_P(LabelLowsc, LabelImageLowsc,
                         ::testing::Values(lowsc_case{1, 6, {3, 3, 3, 3, 2, 2}, 5, 6},
                                           lowsc_case{2, 4, {3, 3, 3, 3}, 0, 0},
                                           lowsc_case{3, 0, {}, 0, 0},
                                           lowsc_case{9, 0, {}, 0, 0}),
                         [](const auto& info) { return "lowsc" + std::to_string(info.param.lowsc); });

TEST(LabelImage, InactiveSeedLevelPixelGetsNoLabel) {
    stage_input in = two_tone_input();
    result_set rs;
    make_label_image(rs, in.images, in.ibuffers, 4, 1, 0.25, nullptr);
    // Level-1 pixel (2,2) is inactive, so it is neither labelled nor seeded;
    // its level-0 children still inherit from the labelled neighbours.
    const auto& limg = slot_buffer<int32_t>(rs, label_slot::limg);
    // Child (4,4) has no parent label, and its vertical neighbour (1,2) has the far colour 0.875,
    // but its horizontal neighbour (2,1) has colour 0 and is taken.
    for (int32_t r = 4; r < 6; ++r)
        for (int32_t c = 4; c < 6; ++c) EXPECT_GE(limg.at(r, c), 1);
    // Four seeds at level 2 and two at level 1; seeding the inactive pixel would have made a
    // seventh.
    EXPECT_EQ(slot_buffer<double>(rs, label_slot::label_colours).cols, 6);
}

TEST(LabelImage, InactiveFullResolutionPixelStaysZero) {
    stage_input in = two_tone_input();
    // Level 0 of the ibuffer pyramid sees these writes. Zero and negative entries must both count
    // as inactive, and the neighbour (0,1) still gets its label.
    in.ones->at(0, 0) = 0;
    in.ones->at(7, 7) = -5;
    result_set rs;
    make_label_image(rs, in.images, in.ibuffers, 4, 2, 0.25, nullptr);
    const auto& limg = slot_buffer<int32_t>(rs, label_slot::limg);
    EXPECT_EQ(limg.at(0, 0), 0);
    EXPECT_EQ(limg.at(7, 7), 0);
    EXPECT_GE(limg.at(0, 1), 1);
}

// With no level below the top there is nothing to seed. All slots must still be filled, with zero
// columns where they hold one column per label, and the colours keep their 3 rows.
TEST(LabelImage, SingleLevelPyramidHasNoLabels) {
    stage_input in = make_input(1, 1, 3);
    in.image->data[0] = 0.5;
    result_set rs;
    make_label_image(rs, in.images, in.ibuffers, 1, 2, 0.16, nullptr);
    const auto& limg = slot_buffer<int32_t>(rs, label_slot::limg);
    ASSERT_EQ(limg.size(), 1u);
    EXPECT_EQ(limg.data[0], 0);
    EXPECT_EQ(slot_buffer<int32_t>(rs, label_slot::pair_counts).cols, 0);
    EXPECT_EQ(slot_buffer<double>(rs, label_slot::label_colours).rows, 3);
    EXPECT_EQ(slot_buffer<double>(rs, label_slot::label_colours).cols, 0);
    EXPECT_EQ(slot_buffer<int32_t>(rs, label_slot::seed_levels).cols, 0);
}

TEST(LabelImage, RejectsArgumentsOutsideTheContract) {
    // A 4 x 4 image has three levels. The first call asks for four with a valid lowsc, the second
    // has the right level count but a lowsc of 0, so each throw has one cause.
    stage_input in = make_input(4, 4, 1);
    result_set rs;
    EXPECT_THROW(make_label_image(rs, in.images, in.ibuffers, 4, 2, 0.16, nullptr),
                 std::invalid_argument);
    EXPECT_THROW(make_label_image(rs, in.images, in.ibuffers, 3, 0, 0.16, nullptr),
                 std::invalid_argument);
}

// ---------------------------------------------------------------------------
// Flat-coloured convex shapes on a flat background with mild noise, through
// the first three stages: no label may take pixels of two regions, and a
// label inside a shape has its centroid inside that shape.

struct shape {
    double r0, c0, a, b;  // centre and half-axes (rows, columns)
    bool disc;            // ellipse, else rectangle
    double colour[3];
};

// Shape s is region s + 1. The shapes neither overlap nor leave the 130 x 150 image. Adding one
// means raising the 4 in region_of and the 5 used for the region counts below.
const shape kShapes[] = {
    {30, 30, 18, 14, false, {0.9, 0.2, 0.2}},
    {40, 95, 20, 20, true, {0.2, 0.8, 0.3}},
    {95, 50, 14, 30, true, {0.95, 0.9, 0.3}},
    {100, 120, 16, 10, false, {0.3, 0.3, 0.9}},
};
const double kBackground[3] = {0.45, 0.5, 0.6};

// Offsets are divided by the half-axes, so both kinds of shape compare with 1, edge included. For
// the first shape, (30, 44) gives dc = 14 / 14 = 1 and is inside. Takes doubles because centroids
// are tested as well as pixels.
int region_of(double r, double c) {
    for (int s = 0; s < 4; ++s) {
        const shape& k = kShapes[s];
        const double dr = (r - k.r0) / k.a, dc = (c - k.c0) / k.b;
        if (k.disc ? dr * dr + dc * dc <= 1.0 : std::fabs(dr) <= 1.0 && std::fabs(dc) <= 1.0)
            return s + 1;
    }
    return 0;
}

TEST(LabelImageSynthetic, LabelsStayInsideOneShape) {
    const int32_t rows = 130, cols = 150;
    auto image = new_double_buffer(rows, cols, 3);
    // A fixed start makes the noise the same on each run. Unsigned arithmetic wraps by definition,
    // and the top 24 bits divided by 2^24 lie in [0, 1), so the noise lies in [-0.02, 0.02).
    uint32_t state = 12345u;
    for (int32_t c = 0; c < cols; ++c)
        for (int32_t r = 0; r < rows; ++r) {
            const int s = region_of(r, c);
            const double* colour = s ? kShapes[s - 1].colour : kBackground;
            for (int32_t p = 0; p < 3; ++p) {
                state = state * 1664525u + 1013904223u;
                const double noise = (static_cast<double>(state >> 8) / 16777216.0 - 0.5) * 0.04;
                image->at(r, c, p) = colour[p] + noise;
            }
        }
    result_set rs;
    test::label_with_defaults(*image, rs);
    const auto& limg = slot_buffer<int32_t>(rs, label_slot::limg);
    const int32_t n = slot_buffer<double>(rs, label_slot::label_colours).cols;
    auto pvec = new_double_buffer(3, n, 1);
    auto mvec = new_double_buffer(6, n, 1);
    compute_moments(limg, *image, *pvec, *mvec);

    // Collects the regions each label touches; a label confined to one shape ends with a single
    // entry.
    std::vector<std::set<int>> regions(static_cast<std::size_t>(n));
    std::vector<int64_t> covered(5, 0), area(5, 0);
    for (int32_t c = 0; c < cols; ++c)
        for (int32_t r = 0; r < rows; ++r) {
            const int s = region_of(r, c);
            ++area[s];
            const int32_t label = limg.at(r, c);
            if (label == 0) continue;
            ++covered[s];
            regions[label - 1].insert(s);
        }
    for (int32_t j = 0; j < n; ++j) {
        // A label that owns no pixel has an empty region set and would fail the size check, so it
        // is passed over.
        if (mvec->at(0, j) == 0) continue;
        // An assertion that ends the test, since the next line reads the first element of the set.
        ASSERT_EQ(regions[j].size(), 1u) << "label " << j + 1 << " crosses regions";
        const int s = *regions[j].begin();
        if (s == 0) continue;  // the background is not convex
        // The mean of points in a convex shape lies in that shape. Moments count rows and columns
        // from 1, hence the - 1, with the row in entry 2 and the column in entry 1.
        EXPECT_EQ(region_of(mvec->at(2, j) - 1, mvec->at(1, j) - 1), s)
            << "centroid of label " << j + 1 << " leaves its shape";
        // Noise moves a pixel by 0.02 at most, so the mean over pixels of one region stays within
        // 0.025 of the flat colour.
        for (int32_t p = 0; p < 3; ++p)
            EXPECT_NEAR(pvec->at(p, j), kShapes[s - 1].colour[p], 0.025);
    }
    // Guards against passing with hardly any labels, since unlabelled pixels are skipped by the
    // checks above.
    for (int s = 0; s < 5; ++s)
        EXPECT_GT(static_cast<double>(covered[s]), 0.8 * static_cast<double>(area[s]))
            << "region " << s << " is mostly unlabelled";
}

}  // namespace
}  // namespace spot
