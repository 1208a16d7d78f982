// The overlay picture: the input photo with the outline of every blob's
// ellipse drawn over it.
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
#pragma once

#include <array>
#include <optional>
#include <string>

#include "core/buffer.h"
#include "core/samples.h"

namespace spot {

struct overlay_style {
    int32_t line_width = 0;  // 0: default_line_width of the picture
    std::optional<std::array<double, 3>> line_colour;  // RGB in 0..1; none: black or white by blob
    bool numbers = false;
};

// About one pixel per 500 pixels of the longer side, at least 1.
int32_t default_line_width(int32_t rows, int32_t cols);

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
                                   bool clamp = true);
// The same picture as doubles: the image's values with the ink's.
owned_buffer<double> draw_overlay_values(const buffer<double>& image, const buffer<double>& mvec,
                                         const buffer<double>& pvec, const overlay_style& style = {});

}  // namespace spot
