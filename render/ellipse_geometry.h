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
};

// The geometry of the six mvec entries `moments` on a picture of w columns
// and h rows; nothing painted for no proper ellipse.
ellipse_geometry geometry_of(const double* moments, int64_t w, int64_t h);

// inside[r - first_row] for rows first_row .. last_row of column `col`
// (first_col .. last_col): 1 where draw_ellipse paints, else 0.
void ellipse_column(const ellipse_geometry& g, int64_t col, uint8_t* inside);

}  // namespace spot
