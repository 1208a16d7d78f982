// STUB: replaced by the moments stage.
#include "detect/find_blobs.h"
namespace spot {
void compute_moments(const buffer<int32_t>&, const buffer<double>&, buffer<double>&,
                     buffer<double>&) {}
}  // namespace spot
