// STUB: replaced by background fill and label painting.
#include "render/render.h"
namespace spot {
const double background_colour[3] = {0.0, 1.0, 0.0};
void fill_background(buffer<double>&, const double*, int32_t) {}
void paint_labels(buffer<double>&, const buffer<int32_t>&, const buffer<double>&) {}
}  // namespace spot
