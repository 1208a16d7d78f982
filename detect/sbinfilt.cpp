// STUB: replaced by the support-filter implementation.
#include "detect/find_blobs.h"
namespace spot {
void sbinfilt_pyramid(pyramid<double>&, pyramid<int32_t>&, int32_t, double, double, int32_t,
                      int32_t, std::FILE*) {}
void sbinfilt_level(const buffer<double>&, const buffer<int32_t>&, buffer<double>&,
                    buffer<int32_t>&, double, double, int32_t) {}
}  // namespace spot
