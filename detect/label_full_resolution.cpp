// STUB: replaced by full-resolution labelling.
#include "detect/find_blobs.h"
namespace spot {
owned_buffer<int32_t> label_full_resolution(const buffer<int32_t>&, buffer<int32_t>&,
                                            const buffer<double>&, const buffer<int32_t>&,
                                            const buffer<double>&, double) {
    return new_int_buffer(3, 0, 1);
}
int64_t pair_index(int32_t a, int32_t b) {
    const int64_t lo = a < b ? a : b, hi = a < b ? b : a;
    return (hi - 2) * (hi - 1) / 2 + lo - 1;
}
}  // namespace spot
