// The labelling passes against the candidate and counting rules followed
// literally, pixel by pixel, on random levels: both walks (four children at
// a time with AVX2, and one by one) must give the literal rule's labels,
// counts and leftovers exactly, also where colours are infinite or NaN.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include "detect/find_blobs.h"
#include "detect/lanes.h"
#include "detect/label_candidates.h"

namespace spot {
namespace {

struct level_case {
    // labels must be at least 1, because make_level takes a remainder by it.
    int32_t rows, cols, planes, labels;
    bool odd_values;  // some colours and pixels infinite or NaN
};

struct random_level {
    owned_buffer<int32_t> parent, ibuffer;
    owned_buffer<double> image, colours;
};

// Few labels and few colour values, so that candidates often tie, agree or
// lie exactly at thr.
random_level make_level(const level_case& k, std::mt19937& rng) {
    // Drawn values are reduced with %, so the chances below are approximate. The order of the
    // draws fixes the levels that a given seed produces.
    std::uniform_int_distribution<int32_t> pick(0, 1 << 20);
    // The dyadic values make exact ties and exact hits on thr possible; 0.3 has no exact binary
    // form and brings rounding into the sums.
    const double values[] = {0.0, 0.125, 0.25, 0.375, 0.5, 0.3};
    const double odd[] = {std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity(),
                          std::numeric_limits<double>::quiet_NaN()};
    auto value = [&]() {
        if (k.odd_values && pick(rng) % 23 == 0) return odd[pick(rng) % 3];
        return values[pick(rng) % 6];
    };
    random_level l;
    l.parent = new_int_buffer((k.rows + 1) / 2, (k.cols + 1) / 2, 1);
    // About two entries in three repeat the one before; the rest are 0 one time in five and
    // otherwise a label from 1 to labels. The first entry has no predecessor and is drawn afresh.
    for (std::size_t i = 0; i < l.parent->size(); ++i) {
        // Runs of one label, so that whole groups of children agree.
        l.parent->data[i] = i > 0 && pick(rng) % 3 ? l.parent->data[i - 1]
                                                    : (pick(rng) % 5 == 0 ? 0 : 1 + pick(rng) % k.labels);
    }
    l.colours = new_double_buffer(k.planes, k.labels, 1);
    for (std::size_t i = 0; i < l.colours->size(); ++i) l.colours->data[i] = value();
    l.image = new_double_buffer(k.rows, k.cols, k.planes);
    for (std::size_t i = 0; i < l.image->size(); ++i) l.image->data[i] = value();
    l.ibuffer = new_int_buffer(k.rows, k.cols, 1);
    // Both 0 and -1 mean inactive, so a walk that tested for non-zero would be caught.
    for (std::size_t i = 0; i < l.ibuffer->size(); ++i)
        l.ibuffer->data[i] = pick(rng) % 9 == 0 ? 0 : (pick(rng) % 17 == 0 ? -1 : 1);
    return l;
}

// The rules as written: distances only for labels >= 1, 0 otherwise.
struct literal {
    // Held by reference, so the level must outlive this object.
    const random_level& l;
    double thr;
    std::map<std::pair<int32_t, int32_t>, int32_t> counts;  // 0-based (lo, hi)
    // Counts active pixels only, since label() returns early for the others.
    int64_t left = 0;

    // label must be at least 1. Planes are added in rising order; ties and thr are compared
    // exactly, so another order could round differently and change the label.
    double d(int32_t r, int32_t c, int32_t label) const {
        double s = 0;
        for (int32_t p = 0; p < l.image->planes; ++p) {
            const double e = l.image->at(r, c, p) - l.colours->at(p, label - 1);
            s = p == 0 ? e * e : s + e * e;
        }
        return s;
    }
    double between(int32_t x, int32_t y) const {
        double s = 0;
        for (int32_t p = 0; p < l.colours->rows; ++p) {
            const double e = l.colours->at(p, x - 1) - l.colours->at(p, y - 1);
            s = p == 0 ? e * e : s + e * e;
        }
        return s;
    }
    // Sorts the pair, so that (a, t) and (t, a) share one count.
    void add(int32_t x, int32_t y) { ++counts[{std::min(x, y) - 1, std::max(x, y) - 1}]; }

    int32_t label(int32_t r, int32_t c, bool counting) {
        if (l.ibuffer->at(r, c) <= 0) return 0;
        const buffer<int32_t>& p = *l.parent;
        const int32_t pr = r / 2, pc = c / 2;
        // Odd rows look at the next parent row and even rows at the one before, clamped to the
        // level. With 2 parent rows, child row 3 has parent 1, asks for 2 and gets 1, which makes
        // the neighbour the parent itself.
        const int32_t vr = std::min(std::max(r % 2 ? pr + 1 : pr - 1, 0), p.rows - 1);
        const int32_t hc = std::min(std::max(c % 2 ? pc + 1 : pc - 1, 0), p.cols - 1);
        const int32_t a = p.at(pr, pc), t = p.at(vr, pc), v = p.at(pr, hc);
        // The 0 for an unlabelled candidate is a placeholder; the comparisons below test the label
        // first, so it cannot win. A NaN distance fails every comparison: its label is not taken,
        // and it also keeps the other labelled candidates from being nearest.
        const double da = a >= 1 ? d(r, c, a) : 0, dt = t >= 1 ? d(r, c, t) : 0,
                     dv = v >= 1 ? d(r, c, v) : 0;
        const double dat = a >= 1 && t >= 1 ? between(a, t) : 0;
        const double dav = a >= 1 && v >= 1 ? between(a, v) : 0;
        const double dtv = t >= 1 && v >= 1 ? between(t, v) : 0;
        int32_t choice = 0;
        // The candidates are tried as a, t, v with <=, so on a tie the later one replaces the
        // earlier. With pixel 0.125, a at 0 and t at 0.25, both distances are 0.015625 and t wins.
        if (a >= 1 && da < thr && (t == 0 || da <= dt) && (v == 0 || da <= dv)) choice = a;
        if (t >= 1 && dt < thr) {
            // choice can only be a or 0 here. Unlike the pairs with v below, a colour distance of
            // 0 is counted, so two labels of equal colour make a pair.
            if (counting && choice >= 1 && t != choice && dat < thr) add(a, t);
            if ((a == 0 || dt <= da) && (v == 0 || dt <= dv)) choice = t;
        }
        if (v >= 1 && dv < thr) {
            // Tests v against the choice so far but may count two pairs. The pair (a, v) counts
            // even when t has replaced a. The > 0 drops missing or identical labels, whose
            // distance is 0.
            if (counting && choice >= 1 && v != choice) {
                if (dav > 0 && dav < thr) add(a, v);
                if (dtv > 0 && dtv < thr) add(t, v);
            }
            if ((a == 0 || dv <= da) && (t == 0 || dv <= dt)) choice = v;
        }
        left += choice == 0;
        return choice;
    }
};

// Each column holds the lower label, the higher label and the count, with labels from 0. The map
// makes the comparison independent of column order.
std::map<std::pair<int32_t, int32_t>, int32_t> counts_of(const buffer<int32_t>& sparse) {
    std::map<std::pair<int32_t, int32_t>, int32_t> out;
    for (int32_t j = 0; j < sparse.cols; ++j)
        out[{sparse.at(0, j), sparse.at(1, j)}] = sparse.at(2, j);
    return out;
}

class LabelLanes : public ::testing::TestWithParam<level_case> {
protected:
    // Runs after a failed assertion too, so the forced plain walk does not carry over into later
    // tests.
    void TearDown() override { lanes::force_plain(false); }
};

TEST_P(LabelLanes, BothBuildsFollowTheLiteralRules) {
    const level_case& k = GetParam();
    // Seeded from the sizes alone, so each case meets the same levels on every run.
    std::mt19937 rng(static_cast<uint32_t>(k.rows * 7919 + k.cols * 131 + k.planes));
    for (int trial = 0; trial < 6; ++trial) {
        const random_level l = make_level(k, rng);
        // 0.0625 and 0.140625 are the squares of 0.25 and 0.375, which distances between the
        // dyadic values hit exactly. 1e300 lets through any finite distance here, but not infinity
        // or NaN.
        const double thr = trial % 3 == 0 ? 0.0625 : (trial % 3 == 1 ? 0.140625 : 1e300);
        // Counting does not alter the choice of label, so the two runs differ only in the pairs
        // they gather.
        literal coarse{l, thr, {}, 0}, full{l, thr, {}, 0};
        auto expected_coarse = new_int_buffer(k.rows, k.cols, 1);
        auto expected_full = new_int_buffer(k.rows, k.cols, 1);
        for (int32_t c = 0; c < k.cols; ++c)
            for (int32_t r = 0; r < k.rows; ++r) {
                expected_coarse->at(r, c) = coarse.label(r, c, false);
                expected_full->at(r, c) = full.label(r, c, true);
            }

        // The same expected values serve both walks, so the two must also agree with each other
        // exactly.
        for (const bool scalar : {false, true}) {
            SCOPED_TRACE(testing::Message() << "trial " << trial << (scalar ? " scalar" : ""));
            lanes::force_plain(scalar);
            auto child = new_int_buffer(k.rows, k.cols, 1);
            const int32_t left =
                propagate_labels(*l.parent, *child, *l.image, *l.ibuffer, *l.colours, thr);
            EXPECT_EQ(left, coarse.left);
            EXPECT_TRUE(std::equal(child->data, child->data + child->size(), expected_coarse->data));

            auto limg = new_int_buffer(k.rows, k.cols, 1);
            auto counts = label_full_resolution(*l.parent, *limg, *l.image, *l.ibuffer,
                                                *l.colours, thr);
            EXPECT_TRUE(std::equal(limg->data, limg->data + limg->size(), expected_full->data));
            EXPECT_EQ(counts_of(*counts), full.counts);
        }
    }
}

// Many sizes are not multiples of four or are odd, so groups of four children leave a remainder
// and borders clamp. The last three cases add infinite and NaN values.
INSTANTIATE_TEST_SUITE_P(
    RandomLevels, LabelLanes,
    ::testing::Values(level_case{1, 1, 1, 1, false}, level_case{3, 2, 3, 2, false},
                      level_case{4, 4, 1, 3, false}, level_case{9, 7, 3, 4, false},
                      level_case{16, 11, 2, 5, false}, level_case{37, 23, 3, 6, false},
                      level_case{64, 5, 4, 3, false}, level_case{38, 29, 3, 6, true},
                      level_case{21, 40, 1, 4, true}, level_case{45, 13, 5, 7, true}),
    [](const auto& info) {
        const level_case& k = info.param;
        // The label count is not part of the name, so two cases must differ in size, planes or
        // odd_values.
        return std::to_string(k.rows) + "x" + std::to_string(k.cols) + "x" +
               std::to_string(k.planes) + (k.odd_values ? "_odd" : "");
    });

}  // namespace
}  // namespace spot
