// The pixels draw_ellipse paints for a blob, for renderers that need them
// without painting (the overlay's outlines).
#pragma once

#include <cstdint>

namespace spot {

// A blob's clipped bounds and its inside test.
struct ellipse_geometry {
    int64_t first_col = 0, last_col = -1, first_row = 0, last_row = -1;
    double mx = 0.0, my = 0.0, axx = 0.0, axy = 0.0, ayy = 0.0;
    bool paints() const { return first_col <= last_col && first_row <= last_row; }
    // The one inside test of every renderer: pixel (row r, column col) is
    // painted when inside(dx(col), r).
    double dx(int64_t col) const { return (static_cast<double>(col) - mx) + 1.0; }
    bool inside(double dx, int64_t r) const {
        const double dy = (static_cast<double>(r) - my) + 1.0;
        return (ayy * dy + 2.0 * axy * dx) * dy + axx * (dx * dx) < 1.0;
    }
};

// The geometry of the six mvec entries `moments` on a picture of w columns
// and h rows; nothing painted for no proper ellipse.
ellipse_geometry geometry_of(const double* moments, int64_t w, int64_t h);

// inside[r - first_row] for rows first_row .. last_row of column `col`
// (first_col .. last_col): 1 where draw_ellipse paints, else 0.
void ellipse_column(const ellipse_geometry& g, int64_t col, uint8_t* inside);

}  // namespace spot
