// Tiles seeded from the slide's own coarse levels, so that the labels come
// down into every tile as they come down into the whole image.
//
// The pyramid levels up to `level` (K) of a tile's core equal the whole
// image's when the core lies 2^K pixels or more inside the tile and on its
// grid. So the work goes in three steps:
//   1. each tile's levels 1..K; the cores of level K make the slide's level K;
//   2. on that (small) level, the support filter up to the top and the
//      labelling from the top down to level K, seeds included, once for the
//      slide;
//   3. each tile again: its levels 1..K, the slide's labels of level K over
//      the tile as the parents, the labelling down to full resolution, the
//      moments and the merge within the tile, blobs kept by core as ever.
// Step 3 reads and filters each tile a second time. Blobs that reach beyond
// the tile (and those merged with such blobs) can still differ.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/tiled_detection.h"

namespace spot {

// The shared level K for a tiling of a width x height image: the largest
// with 2^K dividing the step between tiles and half the overlap, and
// 2^(K + 1) at most half the overlap; 0 when there is none (no overlap, or
// an image within one tile).
int32_t shared_level(const tiling& t, int64_t width, int64_t height);

// Level K of a tile's core: at (row, col) of the slide's level K.
struct coarse_block {
    int64_t row = 0, col = 0;
    owned_buffer<double> image;
    owned_buffer<int32_t> ibuffer;
};

coarse_block coarse_tile(const std::string& path, const read_options& read, const tile_region& region,
                         int32_t level, const detector_parameters& parameters);

// The slide's labels of level K, their colours and seed levels.
struct slide_coarse {
    int32_t level = 0;
    owned_buffer<int32_t> labels;
    owned_buffer<double> colours;
    owned_buffer<int32_t> seeds;
};

slide_coarse label_slide(std::vector<coarse_block> blocks, int64_t width, int64_t height, int32_t level,
                         const detector_parameters& parameters);

tile_blobs detect_seeded_tile(const std::string& path, const read_options& read, const tile_region& region,
                              int64_t width, int64_t height, const slide_coarse& coarse,
                              const detector_parameters& parameters);

}  // namespace spot
