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
#include <stdexcept>

#include "core/buffer.h"

namespace spot::detail {

// Squared distance between the pixel colour at px (planes `stride` apart) and
// the label colour lc (planes contiguous). P > 0 fixes the plane count at
// compile time; P == 0 uses `planes`. Terms are summed from plane 0 up.
template <int P>
inline double pixel_distance(const double* px, std::size_t stride, const double* lc,
                             int32_t planes) {
    const int32_t n = P > 0 ? P : planes;
    double d = 0.0;
    for (int32_t k = 0; k < n; ++k) {
        const double e = px[static_cast<std::size_t>(k) * stride] - lc[k];
        d += e * e;
    }
    return d;
}

// Squared distance between two label colours.
template <int P>
inline double colour_distance(const double* a, const double* b, int32_t planes) {
    const int32_t n = P > 0 ? P : planes;
    double d = 0.0;
    for (int32_t k = 0; k < n; ++k) {
        const double e = a[k] - b[k];
        d += e * e;
    }
    return d;
}

// Calls visit(i, A, T, V) for every child pixel of a rows x cols level, where
// i = r + rows * c is the pixel's index in plane 0. Rows are taken in pairs
// that share a parent, so the clamps cost nothing per pixel.
template <typename Visit>
inline void for_each_child(const buffer<int32_t>& parent, int32_t rows, int32_t cols,
                           Visit&& visit) {
    const int32_t prows = parent.rows, pcols = parent.cols;
    const int32_t pairs = rows / 2;  // complete row pairs; an odd last row follows
    for (int32_t c = 0; c < cols; ++c) {
        const int32_t pc = c >> 1;
        const int32_t hc = (c & 1) ? std::min(pc + 1, pcols - 1) : std::max(pc - 1, 0);
        const int32_t* pa = parent.data + static_cast<std::size_t>(prows) * pc;
        const int32_t* ph = parent.data + static_cast<std::size_t>(prows) * hc;
        std::size_t i = static_cast<std::size_t>(rows) * static_cast<std::size_t>(c);
        for (int32_t pr = 0; pr < pairs; ++pr, i += 2) {
            const int32_t a = pa[pr], v = ph[pr];
            visit(i, a, pa[std::max(pr - 1, 0)], v);
            visit(i + 1, a, pa[std::min(pr + 1, prows - 1)], v);
        }
        if (rows & 1) {
            const int32_t pr = pairs;
            visit(i, pa[pr], pa[std::max(pr - 1, 0)], ph[pr]);
        }
    }
}

// The parent labels must cover the child level's parents: the candidate
// indices are only in range then.
inline void check_parent_size(const buffer<int32_t>& parent, int32_t rows, int32_t cols) {
    if (parent.rows < (rows + 1) / 2 || parent.cols < (cols + 1) / 2)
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
