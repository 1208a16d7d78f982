// Detection of an image too large to hold, tile by tile, in the image's
// coordinates.
//
// The image is cut into tiles of at most `tile` x `tile` pixels, read as
// regions of the file, neighbours sharing `overlap` pixels; tile origins lie
// on multiples of the step (tile - overlap), which must be a multiple of
// 2^lowsc so that every tile's pyramid levels up to lowsc lie on the whole
// image's grid. Each tile is detected on its own. A tile's core is the tile
// less half the overlap on each side that has a neighbour; the cores
// partition the image, and a blob is kept by the one tile whose core holds
// its centroid, so a blob on a seam seen alike by both tiles is kept once.
// A kept blob with a pixel on an inner edge of its tile is marked `cut`: the
// overlap was too small to hold it whole.
//
// Tiles are numbered 0, 1, ... by rows of tiles, left to right; the slide's
// table is the tiles' kept blobs in that order, each tile's in the
// detector's order, so an image within one tile gives the untiled result.
// A tile's result depends on nothing but the file, its region and the
// parameters: every worker and thread count gives the same bits.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/buffer.h"
#include "detect/detector_parameters.h"
#include "imageio/image_reader.h"

namespace spot {

struct tiling {
    int32_t tile = 2048;
    int32_t overlap = 256;
    bool slide_seeds = false;  // seed the tiles from the slide's coarse levels (app/tiled_coarse.h)
};

struct tile_region {
    int32_t index = 0;
    pixel_region read;  // the pixels detected
    pixel_region core;  // the pixels whose blobs it keeps
};

// "" when the tiling can be used with `lowsc`; otherwise why not, naming the
// options as spots spells them ("--tile", "--overlap").
std::string tiling_problem(const tiling& t, int32_t lowsc);

// Largest power of two that divides the step between tile origins.
int64_t tile_alignment(const tiling& t);

// The tiles of a width x height image, in their order. Throws
// std::invalid_argument with tiling_problem, or for more than 2^24 tiles.
std::vector<tile_region> make_tiles(int64_t width, int64_t height, const tiling& t, int32_t lowsc);

// The blobs a tile keeps, in the image's coordinates (mvec's means 1-based,
// as ever).
struct tile_blobs {
    int32_t tile = 0;
    int32_t planes = 0;
    int32_t value_max = 255;
    std::vector<double> mvec;   // 6 per blob
    std::vector<double> pvec;   // planes per blob
    std::vector<int32_t> seed_levels;
    std::vector<uint8_t> cut;   // 1: touches an inner edge of the tile
    int32_t count() const { return static_cast<int32_t>(seed_levels.size()); }
};

// The owned blobs of one detection of `region`'s pixels (mvec, pvec,
// seed_levels and Limg as find_blobs leaves them) in an image of
// width x height.
tile_blobs keep_owned(const tile_region& region, int64_t width, int64_t height,
                      const buffer<double>& mvec, const buffer<double>& pvec,
                      const buffer<int32_t>& seed_levels, const buffer<int32_t>& limg);

// Reads the tile's region of `path` (as `read` says otherwise: page, level,
// alpha, range, pixel limit), detects and keeps its blobs. Throws
// image_error for the file, std::exception from the detector.
tile_blobs detect_tile(const std::string& path, const read_options& read, const tile_region& region,
                       int64_t width, int64_t height, const detector_parameters& parameters);

// The slide's table: the tiles' blobs in tile order.
struct slide_blobs {
    int32_t planes = 0;
    int32_t value_max = 255;
    owned_buffer<double> mvec;          // 6 x M
    owned_buffer<double> pvec;          // planes x M
    owned_buffer<int32_t> seed_levels;  // 1 x M
    std::vector<int32_t> tile;
    std::vector<uint8_t> cut;
};

// `tiles` in any order; each tile at most once. An image's planes and
// value_max are those of its tiles (planes 1 when there is none).
slide_blobs stitch_tiles(std::vector<tile_blobs> tiles);

}  // namespace spot
