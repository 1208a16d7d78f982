// Blob rendering.
//
// Turns a blob list back into pictures, modified in place: double buffers,
// or byte buffers that hold exactly the bytes a double picture is written as
// (picture_byte, core/samples.h), an eighth of the memory:
//   fill_background  sets every plane of a picture to one value
//   draw_ellipses    draws every blob of mvec/pvec as a filled ellipse of its
//                    mean colour at twice its standard deviation, largest area
//                    first so that smaller blobs stay on top
//   paint_labels     gives every labelled pixel its blob's mean colour
//   paint_label_rows the same picture over a background, a band of rows at a
//                    time in file order, for painting straight into a file
//   draw_overlay     the photo with every blob's outline drawn over it
//
// Blob columns are as the detector returns them: mvec rows are area, mean x,
// mean y (1-based: x = column + 1, y = row + 1), var x (a), cov xy (b),
// var y (c); pvec has one row per picture plane. No pixel outside the
// picture is ever written, whatever the moments.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/buffer.h"
#include "core/samples.h"

namespace spot {

// Filling, drawing and painting go by bands of columns on `threads` threads
// (0: every core, core/parallel.h); the picture is the same for every count.

// Planes 0, 1, 2: black for a grey picture, pure green for a colour one.
extern const double background_colour[3];

// Plane p becomes colour[p] for p < ncolour, 0.0 for the planes beyond.
void fill_background(buffer<double>& picture, const double* colour, int32_t ncolour = 3,
                     int32_t threads = 0);
void fill_background(buffer<uint8_t>& picture, const double* colour, int32_t ncolour = 3,
                     int32_t threads = 0);

// Pixels whose label k (read as signed) satisfies 1 <= k <= pvec.cols take
// column k - 1 of pvec; all others keep their value. limg must have the
// picture's rows and columns, pvec the picture's planes as rows (else
// std::invalid_argument).
void paint_labels(buffer<double>& picture, const buffer<int32_t>& limg, const buffer<double>& pvec,
                  int32_t threads = 0);

// Rows first_row .. first_row + n - 1 of the label picture over `background`
// (ncolour values as for fill_background), as bytes in file order: sample p
// of pixel c of row i at lines[(i * limg.cols + c) * pvec.rows + p]. Each
// byte is what fill_background, paint_labels and the writer give.
void paint_label_rows(const buffer<int32_t>& limg, const buffer<double>& pvec,
                      const double* background, int32_t ncolour, int32_t first_row, int32_t n,
                      uint8_t* lines);
// The same with the colours' bytes made once for many bands: entry 0 the
// background, entry k the colour of label k, `planes` bytes each.
struct label_colours {
    std::vector<uint8_t> bytes;
    int32_t planes = 0;
    int32_t count = 0;  // labels 1 .. count have a colour
};
label_colours make_label_colours(const buffer<double>& pvec, const double* background,
                                 int32_t ncolour);
void paint_label_rows(const buffer<int32_t>& limg, const label_colours& colours, int32_t first_row,
                      int32_t n, uint8_t* lines);

// Eigen-decomposition of the symmetric [a b; b c]: lambda1 >= lambda2 and the
// unit eigenvectors e1 = (v[0], v[1]), e2 = (v[2], v[3]).
struct ellipse_axes_t {
    double lambda1 = 0.0;
    double lambda2 = 0.0;
    double v[4] = {0.0, 0.0, 0.0, 0.0};
};
ellipse_axes_t ellipse_axes(double a, double b, double c);

// The drawn ellipse of a blob with var x a, cov xy b and var y c, as the blob
// tables report it: the semi-axes at twice the standard deviation (NaN where
// an eigenvalue is negative or not finite) and the angle of the major axis
// in degrees in (-90, 90], from +x (columns) towards +y (rows, down).
struct ellipse_shape {
    double semi_major, semi_minor, orientation_deg;
};
ellipse_shape shape_of_ellipse(double a, double b, double c);

// One blob: `moments` holds its six mvec entries, `colour` one value per
// picture plane. A blob whose moments describe no proper ellipse (lambda2
// <= 0, or anything not finite) paints nothing.
void draw_ellipse(buffer<double>& picture, const double* moments, const double* colour);
void draw_ellipse(buffer<uint8_t>& picture, const double* moments, const double* colour);
// The same pixels of a one-plane label picture set to `label`.
void draw_ellipse(buffer<int32_t>& labels, const double* moments, int32_t label);

// All blobs, in decreasing order of area (of equal areas the lower index
// ends on top). mvec must have 6 rows, pvec the picture's planes as rows and
// at least mvec's columns (else std::invalid_argument).
void draw_ellipses(buffer<double>& picture, const buffer<double>& mvec, const buffer<double>& pvec,
                   int32_t threads = 0);
void draw_ellipses(buffer<uint8_t>& picture, const buffer<double>& mvec, const buffer<double>& pvec,
                   int32_t threads = 0);

// draw_overlay: the photo with the outline of every blob's ellipse drawn
// over it.
//
// The ellipse is exactly the one draw_ellipse fills (it is rendered with
// draw_ellipse into a scratch plane). Its outline starts with the pixels of
// the ellipse that have a 4-neighbour inside the picture but outside the
// ellipse; a wider line adds the pixels outside the ellipse that lie within
// width - 1 of those, so that the blob itself stays visible and small blobs
// get a ring. Where an ellipse runs off the picture the outline stops at the
// border instead of following it. Outlines are drawn in the renderer's
// order, largest blob first; by default in black over blobs whose mean
// colour is light (luminance above one half) and in white over dark ones.
// With numbers, each blob's 1-based index (its row in the blob table) is
// written right of its ellipse, in the outline's ink on a halo of the other.
struct overlay_style {
    int32_t line_width = 0;  // 0: default_line_width of the picture; at most widest_line of it
    std::optional<std::array<double, 3>> line_colour;  // RGB in 0..1; none: black or white by blob
    bool numbers = false;
};

// About one pixel per 500 pixels of the longer side, at least 1.
int32_t default_line_width(int32_t rows, int32_t cols);
// The widest outline drawn: a twentieth of the longer side, at least 8;
// wider lines are drawn at that width. (The ring around an outline is drawn
// a row at a time, in work that grows with the outline's box widened by the
// width, not with the width's square.)
int32_t widest_line(int32_t rows, int32_t cols);

// A colour name (black, white, red, green, blue, yellow, cyan, magenta,
// orange) or #rrggbb; false for anything else.
bool parse_colour(const std::string& text, std::array<double, 3>& rgb);

// Luminance of a blob colour (Rec. 709 weights; the value itself for grey).
double luminance(const double* colour, int32_t planes);

// `image` with the outlines of the blobs of mvec/pvec, as the bytes a picture
// file stores (core/samples.h: clamped_picture_byte, or picture_byte for PNM
// with clamp false): the image is read, samples or doubles, and never copied
// as doubles. pvec must have the image's planes as rows. A grey image with a
// line colour that is not grey gives a three-plane picture.
owned_buffer<uint8_t> draw_overlay(const level0& image, const buffer<double>& mvec,
                                   const buffer<double>& pvec, const overlay_style& style = {},
                                   bool clamp = true, int32_t threads = 0);
// The same picture as doubles: the image's values with the ink's.
owned_buffer<double> draw_overlay_values(const buffer<double>& image, const buffer<double>& mvec,
                                         const buffer<double>& pvec, const overlay_style& style = {},
                                         int32_t threads = 0);

}  // namespace spot
