// STUB: replaced by pruning, compaction and relabelling.
#include "detect/find_blobs.h"
namespace spot {
int32_t prune_blobs(buffer<double>&, const buffer<int32_t>&, int32_t) { return 0; }
void compact_blobs(const buffer<double>&, const buffer<double>&, const buffer<int32_t>&,
                   buffer<double>&, buffer<double>&, buffer<int32_t>&, buffer<int32_t>&) {}
void relabel_image(buffer<int32_t>& limg, buffer<int32_t>&) {
    for (std::size_t i = 0; i < limg.size(); ++i) limg.data[i] = 0;
}
}  // namespace spot
