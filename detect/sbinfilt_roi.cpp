// STUB: replaced by the region-of-interest filter.
#include "detect/find_blobs.h"
namespace spot {
void sbinfilt_level_roi(const buffer<double>&, const buffer<int32_t>&, buffer<double>&,
                        buffer<int32_t>&, double, double, int32_t, int32_t, std::FILE*) {}
owned_buffer<int32_t> binomial_kernel(int32_t n) { return new_int_buffer(n, n, 1); }
}  // namespace spot
