/*
 * Cuts an image into overlapping tiles, detects each one separately and joins the results into one
 * table. make_tiles lays out the tiles; detect_tile reads and detects one and hands the raw tables
 * to keep_owned, which moves the blobs into the image's coordinates and drops those centred
 * outside the tile's core. stitch_tiles then sorts the tiles by number and concatenates them, so
 * they may arrive in any order.
 */
#include "app/tiled_detection.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "detect/find_blobs.h"

namespace spot {

std::string tiling_problem(const tiling& t, int32_t lowsc) {
    if (t.tile < 1) return "--tile must be at least 1";
    if (t.overlap < 0) return "--overlap must be at least 0";
    if (t.overlap >= t.tile)
        return "--overlap " + std::to_string(t.overlap) + " must be smaller than --tile " +
               std::to_string(t.tile);
    // At least 1 here, since the overlap is now known to be below the tile. The default 2048 less
    // 256 gives 1792, or 7 x 256: it passes for lowsc up to 8 and fails at 9.
    const int64_t step = int64_t{t.tile} - t.overlap;
    // The clamp keeps the shift defined for any lowsc; a negative one gives an alignment of 1.
    const int32_t shift = std::clamp(lowsc, 0, 30);
    const int64_t align = int64_t{1} << shift;
    if (step % align != 0)
        return "--tile " + std::to_string(t.tile) + " less --overlap " + std::to_string(t.overlap) +
               " is " + std::to_string(step) + ", which must be a multiple of " +
               std::to_string(align) + " (2^lowsc), so that the tiles' pyramids lie on the image's";
    return "";
}

int64_t tile_alignment(const tiling& t) {
    const int64_t step = int64_t{t.tile} - t.overlap;
    // step & -step keeps only the lowest set bit: 1792 gives 256.
    return step > 0 ? step & -step : 0;
}

namespace {

// The tiles' spans along one side of n pixels: [read0, read1) and
// [core0, core1) of each.
struct span {
    int64_t read0, read1, core0, core1;
};

// Neighbouring cores meet without gap or overlap, since core1 of tile i and core0 of tile i + 1
// are the same (i + 1) * step + half. For n = 5000 with tiles of 2048 and overlap 256 the cores
// are [0, 1920), [1920, 3712) and [3712, 5000).
std::vector<span> spans(int64_t n, const tiling& t) {
    const int64_t step = int64_t{t.tile} - t.overlap;
    // One tile, then the steps needed to cover the rest, rounded up: for n = 5000, 2952 pixels
    // remain, two steps of 1792, so 3 tiles. The last tile then reads more than the overlap, so
    // its core is not empty.
    const int64_t count = n <= t.tile ? 1 : (n - t.tile + step - 1) / step + 1;
    const int64_t half = t.overlap / 2;
    std::vector<span> out;
    for (int64_t i = 0; i < count; ++i) {
        const int64_t read0 = i * step;
        const int64_t read1 = std::min(n, read0 + t.tile);
        const int64_t core0 = i == 0 ? 0 : read0 + half;
        const int64_t core1 = i + 1 == count ? n : (i + 1) * step + half;
        out.push_back({read0, read1, core0, core1});
    }
    return out;
}

}  // namespace

std::vector<tile_region> make_tiles(int64_t width, int64_t height, const tiling& t, int32_t lowsc) {
    const std::string problem = tiling_problem(t, lowsc);
    if (!problem.empty()) throw std::invalid_argument(problem);
    if (width < 1 || height < 1) throw std::invalid_argument("the image has no pixels to tile");
    const std::vector<span> xs = spans(width, t);
    const std::vector<span> ys = spans(height, t);
    // Each tile is a read, a detection and an entry of the list: a count
    // beyond this is a tile side too small for the image, not a slide's.
    constexpr std::size_t most_tiles = std::size_t{1} << 24;
    if (xs.size() * ys.size() > most_tiles)
        throw std::invalid_argument("--tile " + std::to_string(t.tile) + " makes " +
                                    std::to_string(xs.size() * ys.size()) + " tiles of this " +
                                    std::to_string(width) + " x " + std::to_string(height) +
                                    " image, more than " + std::to_string(most_tiles) + "; give a larger --tile");
    std::vector<tile_region> out;
    out.reserve(xs.size() * ys.size());
    // The position in this list becomes the tile's index, by which stitch_tiles orders the table.
    for (const span& y : ys) {
        for (const span& x : xs) {
            tile_region r;
            r.index = static_cast<int32_t>(out.size());
            r.read = {x.read0, y.read0, x.read1 - x.read0, y.read1 - y.read0};
            r.core = {x.core0, y.core0, x.core1 - x.core0, y.core1 - y.core0};
            out.push_back(r);
        }
    }
    return out;
}

namespace {

// The labels with a pixel on an edge of `limg` that faces a neighbour.
std::vector<uint8_t> labels_on_inner_edges(const tile_region& region, int64_t width, int64_t height,
                                           const buffer<int32_t>& limg, int32_t blobs) {
    std::vector<uint8_t> on(static_cast<std::size_t>(blobs) + 1, 0);
    const auto mark = [&](int32_t r, int32_t c) {
        const int32_t k = limg.at(r, c);
        if (k > 0 && k <= blobs) on[static_cast<std::size_t>(k)] = 1;
    };
    // A side on the image's own border is skipped: a blob touching it has not been cut by the
    // tiling.
    const pixel_region& g = region.read;
    if (g.x > 0)
        for (int32_t r = 0; r < limg.rows; ++r) mark(r, 0);
    if (g.x + g.width < width)
        for (int32_t r = 0; r < limg.rows; ++r) mark(r, limg.cols - 1);
    if (g.y > 0)
        for (int32_t c = 0; c < limg.cols; ++c) mark(0, c);
    if (g.y + g.height < height)
        for (int32_t c = 0; c < limg.cols; ++c) mark(limg.rows - 1, c);
    return on;
}

// Half-open in centroid coordinates: pixel i spans [i - 0.5, i + 0.5).
bool holds(int64_t first, int64_t count, double centre) {
    // Cores that meet share this bound exactly, so a centroid on it goes to the later tile alone.
    // A core of 1792 pixels from 1920 takes [1919.5, 3711.5). NaN fails the comparison and is held
    // by no core.
    return centre >= static_cast<double>(first) - 0.5 &&
           centre < static_cast<double>(first + count) - 0.5;
}

}  // namespace

tile_blobs keep_owned(const tile_region& region, int64_t width, int64_t height,
                      const buffer<double>& mvec, const buffer<double>& pvec,
                      const buffer<int32_t>& seed_levels, const buffer<int32_t>& limg) {
    tile_blobs out;
    out.tile = region.index;
    out.planes = pvec.rows;
    const int32_t n = mvec.cols;
    const std::vector<uint8_t> edge = labels_on_inner_edges(region, width, height, limg, n);
    const double dx = static_cast<double>(region.read.x);
    const double dy = static_cast<double>(region.read.y);
    const bool whole = region.read.width == width && region.read.height == height;
    for (int32_t j = 0; j < n; ++j) {
        double m[6];
        for (int32_t i = 0; i < 6; ++i) m[i] = mvec.at(i, j);
        // Only the means move with the tile's origin; the other four moments are kept as they are.
        m[1] += dx;
        m[2] += dy;
        // An image in one tile keeps every blob, those without a finite centroid too.
        const bool owned = whole || (holds(region.core.x, region.core.width, m[1] - 1.0) &&
                                     holds(region.core.y, region.core.height, m[2] - 1.0));
        // The test above takes 1 off each mean because means are 1-based and cores count from 0.
        if (!owned) continue;
        out.mvec.insert(out.mvec.end(), m, m + 6);
        for (int32_t p = 0; p < pvec.rows; ++p) out.pvec.push_back(pvec.at(p, j));
        out.seed_levels.push_back(seed_levels.at(0, j));
        // Column j of the tables is label j + 1 in limg. The four vectors grow together, one blob
        // at a time, which stitch_tiles relies on for its offsets.
        out.cut.push_back(edge[static_cast<std::size_t>(j) + 1]);
    }
    return out;
}

tile_blobs detect_tile(const std::string& path, const read_options& read, const tile_region& region,
                       int64_t width, int64_t height, const detector_parameters& parameters) {
    read_options o = read;
    o.region = region.read;
    image_read image = read_image_file(path, o);
    const level0 im = image.doubles ? level0(*image.doubles) : level0(image.samples);
    result_set rs = find_blobs(im, image.weights.get(), parameters, nullptr);
    const owned_buffer<double> mvec = take_slot<double>(rs, result_slot::mvec);
    const owned_buffer<double> pvec = take_slot<double>(rs, result_slot::pvec);
    const owned_buffer<int32_t> seeds = take_slot<int32_t>(rs, result_slot::seed_levels);
    const owned_buffer<int32_t> limg = take_slot<int32_t>(rs, result_slot::limg);
    tile_blobs out = keep_owned(region, width, height, *mvec, *pvec, *seeds, *limg);
    // stitch_tiles requires both values to agree across tiles, including those that keep no blob,
    // so they come from the image read.
    out.planes = image.planes();
    out.value_max = image.value_max;
    return out;
}

slide_blobs stitch_tiles(std::vector<tile_blobs> tiles) {
    // Sorting makes the table independent of the order the tiles came in, and puts equal numbers
    // side by side for the check below.
    std::sort(tiles.begin(), tiles.end(),
              [](const tile_blobs& a, const tile_blobs& b) { return a.tile < b.tile; });
    for (std::size_t i = 1; i < tiles.size(); ++i)
        if (tiles[i].tile == tiles[i - 1].tile)
            throw std::invalid_argument("tile " + std::to_string(tiles[i].tile) + " given twice");
    slide_blobs s;
    s.planes = tiles.empty() ? 1 : tiles.front().planes;
    s.value_max = tiles.empty() ? 255 : tiles.front().value_max;
    int64_t total = 0;
    // The first tile sets the values for the table. planes is also the stride by which each tile's
    // pvec is read below, so a tile that differs cannot be joined.
    for (const tile_blobs& t : tiles) {
        if (t.planes != s.planes || t.value_max != s.value_max)
            throw std::invalid_argument("tile " + std::to_string(t.tile) +
                                        " differs from the others in planes or value range");
        total += t.count();
    }
    if (total > INT32_MAX) throw std::length_error("more blobs than a table holds");
    const auto m = static_cast<int32_t>(total);
    s.mvec = new_double_buffer(6, m, 1);
    s.pvec = new_double_buffer(s.planes, m, 1);
    s.seed_levels = new_int_buffer(1, m, 1);
    s.tile.reserve(static_cast<std::size_t>(m));
    s.cut.reserve(static_cast<std::size_t>(m));
    int32_t j = 0;
    for (const tile_blobs& t : tiles) {
        // j runs on across the tiles while k restarts at each: with 3 and 2 blobs, the second tile
        // fills columns 3 and 4.
        for (int32_t k = 0; k < t.count(); ++k, ++j) {
            for (int32_t i = 0; i < 6; ++i) s.mvec->at(i, j) = t.mvec[static_cast<std::size_t>(6 * k + i)];
            for (int32_t p = 0; p < s.planes; ++p)
                s.pvec->at(p, j) = t.pvec[static_cast<std::size_t>(k) * s.planes + p];
            s.seed_levels->at(0, j) = t.seed_levels[static_cast<std::size_t>(k)];
            s.tile.push_back(t.tile);
            s.cut.push_back(t.cut[static_cast<std::size_t>(k)]);
        }
    }
    return s;
}

}  // namespace spot
