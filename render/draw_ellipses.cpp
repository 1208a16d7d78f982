// STUB: replaced by ellipse rendering.
#include "render/render.h"
namespace spot {
ellipse_axes_t ellipse_axes(double, double, double) { return {}; }
void draw_ellipse(buffer<double>&, const double*, const double*) {}
void draw_ellipses(buffer<double>&, const buffer<double>&, const buffer<double>&) {}
}  // namespace spot
