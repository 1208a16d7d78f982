// STUB: replaced by label seeding and propagation. Leaves no labels.
#include "detect/find_blobs.h"
namespace spot {
result_set& make_label_image(result_set& rs, const pyramid<double>& images,
                             const pyramid<int32_t>&, int32_t, int32_t, double, std::FILE*) {
    const buffer<double>& im = images.level(0);
    rs.slot[0] = new_int_buffer(im.rows, im.cols, 1);
    rs.slot[1] = new_int_buffer(3, 0, 1);
    rs.slot[2] = new_double_buffer(im.planes, 0, 1);
    rs.slot[3] = new_int_buffer(1, 0, 1);
    return rs;
}
int32_t propagate_labels(const buffer<int32_t>&, buffer<int32_t>&, const buffer<double>&,
                         const buffer<int32_t>&, const buffer<double>&, double) { return 0; }
void seed_labels(buffer<int32_t>&, const buffer<double>&, const buffer<int32_t>&,
                 const buffer<double>&, buffer<double>&, int32_t, int32_t, std::FILE*) {}
}  // namespace spot
