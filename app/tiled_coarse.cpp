/*
 * Detects blobs in an image read tile by tile, labelling its coarse levels once for the whole and
 * its fine levels in each tile. The calls go in order: shared_level picks a level K, coarse_tile
 * cuts each tile's core at K, label_slide joins the cores and labels from the top down to K, and
 * detect_seeded_tile carries those labels on to full resolution. A tile is read and filtered in
 * both passes, as nothing but its coarse block is kept from the first. The tiles start from one
 * slide_coarse, so its labels mean the same in each.
 */
#include "app/tiled_coarse.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "core/parallel.h"
#include "detect/find_blobs.h"

namespace spot {

// Raises k while 2^k divides both tile minus overlap and half the overlap, and half the overlap
// still holds two pixels of that level. With tile 1024 and overlap 128 these are 896 and 64: 32
// divides both and 2 x 32 = 64 fits, 2 x 64 does not, so the result is 5. An image that fits one
// tile gives 0.
int32_t shared_level(const tiling& t, int64_t width, int64_t height) {
    if (width <= t.tile && height <= t.tile) return 0;
    const int64_t step = int64_t{t.tile} - t.overlap, half = t.overlap / 2;
    int32_t k = 0;
    while (k < 30) {
        const int64_t next = int64_t{1} << (k + 1);
        if (step % next != 0 || half % next != 0 || 2 * next > half) break;
        ++k;
    }
    return k;
}

namespace {

// What the labelling carries from one level to the next.
struct descent {
    // Labels of the level last done, from which the next finer one is labelled; colours has a
    // column and seeds an entry for each of the n labels.
    owned_buffer<int32_t> parent;
    owned_buffer<double> colours;
    owned_buffer<int32_t> seeds;
    int32_t n = 0;
};

// Levels `from` down to `to` of the pyramids, which start at the whole
// image's level `offset`: seeded at and above lowsc, else propagated, by the
// steps of the detector's labelling.
void descend(descent& d, const pyramid<double>& images, const pyramid<int32_t>& ibuffers, int32_t from,
             int32_t to, int32_t offset, int32_t lowsc, double thr, int32_t threads) {
    const int32_t planes = d.colours->rows;
    for (int32_t level = from; level >= to; --level) {
        const buffer<double>& image = images.level(level);
        const buffer<int32_t>& ibuffer = ibuffers.level(level);
        owned_buffer<int32_t> child = new_int_buffer(image.rows, image.cols, 1);
        const int32_t k = propagate_labels(*d.parent, *child, image, ibuffer, *d.colours, thr, threads);
        if (level + offset >= lowsc) {
            // Tested before d.n + k is formed, which could overflow.
            if (k > INT32_MAX - d.n) throw std::length_error("too many labels");
            owned_buffer<double> colours = new_double_buffer(planes, d.n + k, 1);
            owned_buffer<int32_t> seeds = new_int_buffer(1, d.n + k, 1);
            std::copy(d.seeds->data, d.seeds->data + d.n, seeds->data);
            // Seed levels are stored as the whole image's level plus one: level 2 with offset 3
            // gives 6. Earlier labels keep theirs.
            std::fill(seeds->data + d.n, seeds->data + d.n + k, level + offset + 1);
            // Takes the old colours along with the wider buffer, so d.colours may be replaced only
            // after this call.
            seed_labels(*child, image, ibuffer, *d.colours, *colours, d.n, k, nullptr, threads);
            d.colours = std::move(colours);
            d.seeds = std::move(seeds);
            d.n += k;
        }
        d.parent = std::move(child);
    }
}

struct tile_pyramids {
    image_read image;
    pyramid<double> images;
    pyramid<int32_t> ibuffers;
};

// The tile's pixels and its levels 1..level.
tile_pyramids filtered_tile(const std::string& path, const read_options& read, const tile_region& region,
                            int32_t level, const detector_parameters& p) {
    read_options o = read;
    o.region = region.read;
    tile_pyramids t{read_image_file(path, o), {}, {}};
    const level0 im = t.image.doubles ? level0(*t.image.doubles) : level0(t.image.samples);
    t.images = make_image_pyramid(im);
    t.ibuffers = t.image.weights ? make_ibuffer_pyramid(*t.image.weights)
                                 : make_unweighted_ibuffer_pyramid(im.rows(), im.cols());
    // nsc counts levels from 0: with nsc 5 the last is level 4, and level 5 is refused.
    if (t.images.nsc() <= level) throw std::invalid_argument("the tile has no level " + std::to_string(level));
    sbinfilt_pyramid(t.images, t.ibuffers, level + 1, p.dmax, p.cmin, p.roi_side, p.miter, nullptr,
                     resolve_threads(p.threads));
    return t;
}

// Divides by 2^level rounding up, so that a partial pixel at an edge counts: up(1025, 3) = 1032 >>
// 3 = 129.
int64_t up(int64_t v, int32_t level) { return (v + (int64_t{1} << level) - 1) >> level; }

}  // namespace

coarse_block coarse_tile(const std::string& path, const read_options& read, const tile_region& region,
                         int32_t level, const detector_parameters& parameters) {
    const tile_pyramids t = filtered_tile(path, read, region, level, parameters);
    const buffer<double>& image = t.images.level(level);
    const buffer<int32_t>& ibuffer = t.ibuffers.level(level);
    coarse_block b;
    b.row = region.core.y >> level;
    b.col = region.core.x >> level;
    // Where the core starts inside the tile that was read, in pixels of the level. At level 5, a
    // core from y 960 of height 896 in a tile read from y 896 gives b.row 30, r0 = 30 - 28 = 2 and
    // rows = 58 - 30 = 28.
    const int64_t r0 = b.row - (region.read.y >> level), c0 = b.col - (region.read.x >> level);
    const auto rows = static_cast<int32_t>(up(region.core.y + region.core.height, level) - b.row);
    const auto cols = static_cast<int32_t>(up(region.core.x + region.core.width, level) - b.col);
    b.image = new_double_buffer(rows, cols, image.planes);
    b.ibuffer = new_int_buffer(rows, cols, 1);
    for (int32_t p = 0; p < image.planes; ++p)
        for (int32_t c = 0; c < cols; ++c)
            for (int32_t r = 0; r < rows; ++r)
                b.image->at(r, c, p) = image.at(static_cast<int32_t>(r0 + r), static_cast<int32_t>(c0 + c), p);
    for (int32_t c = 0; c < cols; ++c)
        for (int32_t r = 0; r < rows; ++r)
            b.ibuffer->at(r, c) = ibuffer.at(static_cast<int32_t>(r0 + r), static_cast<int32_t>(c0 + c));
    return b;
}

slide_coarse label_slide(std::vector<coarse_block> blocks, int64_t width, int64_t height, int32_t level,
                         const detector_parameters& p) {
    if (blocks.empty()) throw std::invalid_argument("no tiles");
    const auto rows = static_cast<int32_t>(up(height, level)), cols = static_cast<int32_t>(up(width, level));
    const int32_t planes = blocks.front().image->planes;
    owned_buffer<double> image = new_double_buffer(rows, cols, planes);
    owned_buffer<int32_t> ibuffer = new_int_buffer(rows, cols, 1);
    for (const coarse_block& b : blocks) {
        for (int32_t q = 0; q < planes; ++q)
            for (int32_t c = 0; c < b.image->cols; ++c)
                for (int32_t r = 0; r < b.image->rows; ++r)
                    image->at(static_cast<int32_t>(b.row + r), static_cast<int32_t>(b.col + c), q) =
                        b.image->at(r, c, q);
        for (int32_t c = 0; c < b.ibuffer->cols; ++c)
            for (int32_t r = 0; r < b.ibuffer->rows; ++r)
                ibuffer->at(static_cast<int32_t>(b.row + r), static_cast<int32_t>(b.col + c)) = b.ibuffer->at(r, c);
    }
    // The blocks are copied into the joined image by now; dropping them here keeps them from
    // taking memory beside the pyramids.
    blocks.clear();
    const int32_t threads = resolve_threads(p.threads);
    pyramid<double> images = make_image_pyramid(*image);
    pyramid<int32_t> ibuffers = make_ibuffer_pyramid(*ibuffer);
    const int32_t nsc = images.nsc();
    sbinfilt_pyramid(images, ibuffers, nsc, p.dmax, p.cmin, p.roi_side, p.miter, nullptr, threads);
    // The top level carries no label; when level K is the top, its labels
    // are that one 0.
    descent d{new_int_buffer(1, 1, 1), new_double_buffer(planes, 0, 1), new_int_buffer(1, 0, 1), 0};
    // Level 0 of these pyramids is the whole image's level K, hence the offset. With nsc 6 and K =
    // 3 the loop does levels 4 to 0, which are 7 to 3 of the whole image.
    descend(d, images, ibuffers, nsc - 2, 0, level, p.lowsc, p.dmax * p.dmax, threads);
    return {level, std::move(d.parent), std::move(d.colours), std::move(d.seeds)};
}

tile_blobs detect_seeded_tile(const std::string& path, const read_options& read, const tile_region& region,
                              int64_t width, int64_t height, const slide_coarse& coarse,
                              const detector_parameters& p) {
    const int32_t level = coarse.level;
    tile_pyramids t = filtered_tile(path, read, region, level, p);
    const int32_t threads = resolve_threads(p.threads);
    const double thr = p.dmax * p.dmax;
    const buffer<double>& top = t.images.level(level);
    descent d;
    d.parent = new_int_buffer(top.rows, top.cols, 1);
    const int64_t r0 = region.read.y >> level, c0 = region.read.x >> level;
    for (int32_t c = 0; c < top.cols; ++c)
        for (int32_t r = 0; r < top.rows; ++r)
            d.parent->at(r, c) = coarse.labels->at(static_cast<int32_t>(r0 + r), static_cast<int32_t>(c0 + c));
    // Takes over all the slide's labels, also those absent from this tile, so that their numbers
    // stay the same; labels seeded here are added after them.
    d.n = coarse.colours->cols;
    d.colours = new_double_buffer(coarse.colours->rows, d.n, 1);
    std::copy(coarse.colours->data, coarse.colours->data + static_cast<std::size_t>(coarse.colours->rows) * static_cast<std::size_t>(d.n), d.colours->data);
    d.seeds = new_int_buffer(1, d.n, 1);
    std::copy(coarse.seeds->data, coarse.seeds->data + d.n, d.seeds->data);
    // Stops at level 1, as level 0 is left to label_full_resolution; the offset is 0 because a
    // tile's pyramid starts at full resolution.
    descend(d, t.images, t.ibuffers, level - 1, 1, 0, p.lowsc, thr, threads);
    const level0& im = t.images.base();
    owned_buffer<int32_t> limg = new_int_buffer(im.rows(), im.cols(), 1);
    owned_buffer<int32_t> pairs =
        label_full_resolution(*d.parent, *limg, im, t.ibuffers.counts(), *d.colours, thr, threads);
    // The moments need only level 0, so the levels above are given back first; im refers to level
    // 0, which has to stay.
    for (int32_t i = 1; i < t.images.nsc(); ++i) {
        t.images.free_level(i);
        t.ibuffers.free_level(i);
    }
    owned_buffer<double> pvec = new_double_buffer(d.colours->rows, d.n, 1);
    owned_buffer<double> mvec = new_double_buffer(6, d.n, 1);
    compute_moments(*limg, im, *pvec, *mvec, threads);
    result_set rs;
    merge_and_cleanup(rs, *mvec, *pvec, *d.seeds, *pairs, p.minc, p.amin, p.dmax, threads);
    owned_buffer<int32_t> merge_map = take_slot<int32_t>(rs, merge_slot::merge_map);
    // Merging changes the numbering, so limg is renumbered before keep_owned reads it beside the
    // merged vectors.
    relabel_image(*limg, *merge_map, threads);
    tile_blobs out = keep_owned(region, width, height, slot_buffer<double>(rs, merge_slot::mvec),
                                slot_buffer<double>(rs, merge_slot::pvec),
                                slot_buffer<int32_t>(rs, merge_slot::seed_levels), *limg);
    out.planes = t.image.planes();
    out.value_max = t.image.value_max;
    return out;
}

}  // namespace spot
