// Internal to the labelling stage: the parent candidates of a child pixel and
// the colour distances they are judged by. Shared by propagate_labels and
// label_full_resolution, which must agree on both exactly.
//
// A child (r, c) looks at three labels of the level above: its parent
// A = P(r/2, c/2), the vertical neighbour T on the child's side of the 2 x 2
// block (row r/2 - 1 for even r, r/2 + 1 for odd r) and the horizontal
// neighbour V (column c/2 - 1 for even c, c/2 + 1 for odd c), both clamped
// into the parent level, so at the border they fall back on the parent.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "core/buffer.h"
#include "detect/lanes.h"

namespace spot::detail {

// The label colours, with label 0 standing at infinity in every plane: for
// a finite pixel its distance is infinite, so it is never within thr and
// never nearer than a labelled candidate, and the candidate rule needs no
// test for "labelled". A pixel with a non-finite plane is within thr of no
// label either way. Colour distances to it are infinite or NaN, so it never
// counts as a pair.
class candidate_colours {
public:
    explicit candidate_colours(const buffer<double>& label_colours)
        : colours_(label_colours.data),
          planes_(static_cast<std::size_t>(label_colours.rows)),
          none_(planes_, std::numeric_limits<double>::infinity()) {}
    // Colour of label n <= N; a label below 1 is no label.
    const double* of(int32_t n) const {
        return n > 0 ? colours_ + planes_ * static_cast<std::size_t>(n - 1) : none_.data();
    }

private:
    const double* colours_;
    std::size_t planes_;
    std::vector<double> none_;
};

// Squared distance between the pixel colour at px (planes `stride` apart) and
// the label colour lc (planes contiguous). P > 0 fixes the plane count at
// compile time; P == 0 uses `planes` (at least 1). Terms are summed from
// plane 0 up.
template <int P>
inline double pixel_distance(const double* px, std::size_t stride, const double* lc,
                             int32_t planes) {
    const int32_t n = P > 0 ? P : planes;
    // The first square starts the sum: adding it to 0.0 would change nothing.
    double e = px[0] - lc[0];
    double d = e * e;
    for (int32_t k = 1; k < n; ++k) {
        e = px[static_cast<std::size_t>(k) * stride] - lc[k];
        d += e * e;
    }
    return d;
}

// Squared distance between two label colours.
template <int P>
inline double colour_distance(const double* a, const double* b, int32_t planes) {
    return pixel_distance<P>(a, 1, b, planes);
}

// The candidate rule: which of the three candidates takes a pixel, from its
// squared distances to them (infinite for a candidate without a label). The
// nearest takes it if it lies strictly within thr; among equal distances the
// horizontal neighbour V wins over the vertical one T, which wins over the
// parent A. D is a double or four lanes; a later winner (v over t over a)
// overrides an earlier one, and none wins when all are at thr or beyond.
template <typename D>
struct candidate_wins {
    using mask = decltype(D{} < D{});
    mask a, t, v;
};
template <typename D>
SPOT_LANE candidate_wins<D> candidate_rule(const D& da, const D& dt, const D& dv, const D& thr) {
    using mask = typename candidate_wins<D>::mask;
    return {mask((da < thr) & (da <= dt) & (da <= dv)), mask((dt < thr) & (dt <= da) & (dt <= dv)),
            mask((dv < thr) & (dv <= da) & (dv <= dt))};
}
// The label the rule gives one pixel; written as selects, since which
// candidate wins at a blob boundary is as good as random.
inline int32_t chosen_label(const candidate_wins<double>& wins, int32_t a, int32_t t, int32_t v) {
    const int32_t take_a = -static_cast<int32_t>(wins.a), take_t = -static_cast<int32_t>(wins.t),
                  take_v = -static_cast<int32_t>(wins.v);
    const int32_t held_t = (t & take_t) | (a & take_a & ~take_t);
    return (v & take_v) | (held_t & ~take_v);
}

// Index of the neighbour on the child's side: i/2 - 1 for even i, i/2 + 1
// for odd i, clamped into 0..last (selects, not branches).
inline int32_t neighbour_index(int32_t i, int32_t last) {
    const int32_t half = i >> 1;
    return (i & 1) ? std::min(half + 1, last) : std::max(half - 1, 0);
}

// Walks child columns c0 .. c1 - 1 of a level of `rows` rows two child rows
// at a time. For child column c and parent row pr, visit(base, r, a, above, below, v) receives the
// element index of (0, c), the even child row r = 2 pr, the parent label,
// the vertical neighbours of the even and of the odd child, and the
// horizontal neighbour; the odd child r + 1 exists when r + 1 < rows. The
// labelling passes of processors without AVX2 (label_lanes.inc has the
// others).
template <typename Visit>
inline void for_each_parent_row(const buffer<int32_t>& parent, int32_t rows, int32_t c0,
                                int32_t c1, Visit&& visit) {
    const int32_t last_row = parent.rows - 1, last_col = parent.cols - 1;
    const int32_t parent_rows = half_up(rows);
    for (int32_t c = c0; c < c1; ++c) {
        const std::size_t base = static_cast<std::size_t>(rows) * static_cast<std::size_t>(c);
        const int32_t* pa = parent.data + static_cast<std::size_t>(parent.rows) * (c >> 1);
        const int32_t* ph =
            parent.data + static_cast<std::size_t>(parent.rows) * neighbour_index(c, last_col);
        for (int32_t pr = 0; pr < parent_rows; ++pr)
            visit(base, 2 * pr, pa[pr], pa[std::max(pr - 1, 0)], pa[std::min(pr + 1, last_row)],
                  ph[pr]);
    }
}

// The parent labels must cover the child level's parents: the candidate
// indices are only in range then.
inline void check_parent_size(const buffer<int32_t>& parent, int32_t rows, int32_t cols) {
    if (parent.rows < half_up(rows) || parent.cols < half_up(cols))
        throw std::invalid_argument("the parent labels do not cover the level below");
}

// The child level's image, ibuffer and label colours must agree in size.
inline void check_level(const buffer<int32_t>& labels, const buffer<double>& image,
                        const buffer<int32_t>& ibuffer, const buffer<double>& label_colours) {
    if (image.rows != labels.rows || image.cols != labels.cols || ibuffer.rows != labels.rows ||
        ibuffer.cols != labels.cols || image.planes < 1 || label_colours.rows != image.planes)
        throw std::invalid_argument("label buffer, image level, ibuffer level and label colours "
                                    "do not match");
}

}  // namespace spot::detail
