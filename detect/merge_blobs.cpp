// STUB: replaced by merging. Keeps no blob.
#include "detect/find_blobs.h"
namespace spot {
result_set& merge_and_cleanup(result_set& rs, const buffer<double>&, const buffer<double>& colours,
                              const buffer<int32_t>&, const buffer<int32_t>&, double, int32_t,
                              double) {
    rs.slot[0] = new_double_buffer(6, 0, 1);
    rs.slot[1] = new_double_buffer(colours.rows, 0, 1);
    rs.slot[2] = new_int_buffer(1, 0, 1);
    rs.slot[3] = new_int_buffer(1, colours.cols, 1);
    return rs;
}
void merge_blobs(const buffer<double>&, const buffer<double>&, buffer<double>&, buffer<double>&,
                 buffer<int32_t>&, const buffer<int32_t>&, double, double) {}
void combine_blobs(const double*, const double*, double*, const double*, const double*, double*,
                   int32_t) {}
}  // namespace spot
