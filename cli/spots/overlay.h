// The overlay picture: the input photo with the outline of every blob's
// ellipse drawn over it.
//
// The ellipse is exactly the one draw_ellipse fills (it is rendered with
// draw_ellipse into a scratch plane); its outline is the set of its pixels
// that have a 4-neighbour inside the picture but outside the ellipse, one
// pixel wide. Where an ellipse runs off the picture the outline stops at the
// border instead of following it. Outlines are drawn in the renderer's
// order, largest blob first, in black over blobs whose mean colour is light
// (luminance above one half) and in white over dark ones.
#pragma once

#include "core/buffer.h"

namespace spot {

// Luminance of a blob colour (Rec. 709 weights; the value itself for grey).
double luminance(const double* colour, int32_t planes);

// A copy of `image` with the outlines of the blobs of mvec/pvec. pvec must
// have the image's planes as rows.
owned_buffer<double> draw_overlay(const buffer<double>& image, const buffer<double>& mvec,
                                  const buffer<double>& pvec);

}  // namespace spot
