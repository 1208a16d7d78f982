// Test-only model of the merging and clean-up stage, written as plainly as
// possible: a dense candidate flag per blob pair, a candidate list walked in
// full on every merge pass, and a root look-up that rewrites the looked-up
// blob's link. Quadratic, so only for small inputs and the shared photos;
// the library's stage must agree with it bit for bit.
#pragma once

#include <cstdint>
#include <vector>

#include "core/buffer.h"

namespace spot::test {

// Dense triangular table of N(N-1)/2 counts (pair a < b at b(b-1)/2 + a)
// from the sparse 3 x K table (a, b, count per column).
std::vector<int32_t> dense_pair_counts(const buffer<int32_t>& sparse, int32_t n);

// merge_blobs on a dense count table; wm, wp and merge_map as in the library.
void literal_merge_blobs(const buffer<double>& moments, const buffer<double>& colours,
                         buffer<double>& wm, buffer<double>& wp, buffer<int32_t>& merge_map,
                         const std::vector<int32_t>& dense_counts, double minc, double dmax2);

struct literal_stage {
    owned_buffer<double> wm, wp;         // working moments and colours after merging
    owned_buffer<int32_t> merged_links;  // merge_map as merging left it
    owned_buffer<double> mvec, pvec;
    owned_buffer<int32_t> seed_levels, merge_map;  // merge_map after compaction
};

// The whole stage: merging, pruning and compaction.
literal_stage literal_merge_and_cleanup(const buffer<double>& moments,
                                        const buffer<double>& colours,
                                        const buffer<int32_t>& seed_levels,
                                        const buffer<int32_t>& sparse_counts, double minc,
                                        int32_t amin, double dmax);

// Link resolution and renumbering of a label image.
void literal_relabel(buffer<int32_t>& limg, buffer<int32_t>& merge_map);

}  // namespace spot::test
