// Background fill and label painting.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "core/band_tiles.h"
#include "core/parallel.h"
#include "core/samples.h"
#include "render/render.h"

namespace spot {

// Colours pictures by label, along two routes. For a planar picture of doubles, fill_background
// lays the ground first and paint_labels then overwrites the labelled pixels only, so whatever the
// picture held elsewhere shows through. For interleaved bytes, make_label_colours converts the
// colours once into a table whose entry 0 is the background, and paint_label_rows looks every
// pixel up in it, so those lines need no fill beforehand. Both routes take the colour of label j
// from column j - 1 of pvec.
const double background_colour[3] = {0.0, 1.0, 0.0};

namespace {

// Bands of whole columns of every plane; the first write of a fresh block
// (its page faults) is shared by the threads too.
template <typename T, typename Value>
void fill_planes(buffer<T>& picture, int32_t threads, Value value) {
    const std::size_t rows = static_cast<std::size_t>(picture.rows);
    const std::size_t n = picture.plane_size();
    const column_runs runs(picture.cols, n * static_cast<std::size_t>(std::max(picture.planes, 1)),
                           resolve_threads(threads), 1 << 20);
    runs.each([&](int64_t, int32_t first, int32_t end, int32_t) {
        // A band writes its own columns in every plane, so bands with separate columns never share
        // an element.
        T* plane = picture.data;
        for (int32_t p = 0; p < picture.planes; ++p, plane += n)
            std::fill(plane + rows * static_cast<std::size_t>(first),
                      plane + rows * static_cast<std::size_t>(end), value(p));
    });
}

}  // namespace

void fill_background(buffer<double>& picture, const double* colour, int32_t ncolour,
                     int32_t threads) {
    // Planes past ncolour get 0 and colour is not read there: with ncolour 3 and 5 planes, planes
    // 3 and 4 are zero.
    fill_planes(picture, threads, [&](int32_t p) { return p < ncolour ? colour[p] : 0.0; });
}

void fill_background(buffer<uint8_t>& picture, const double* colour, int32_t ncolour,
                     int32_t threads) {
    // The conversion to a byte runs once per plane and band, not per pixel.
    fill_planes(picture, threads,
                [&](int32_t p) { return picture_byte(p < ncolour ? colour[p] : 0.0); });
}

// Entry k of the table starts at byte k * planes. With 3 planes and 2 blobs it has 9 bytes: the
// background at 0 .. 2, blob 1 at 3 .. 5, blob 2 at 6 .. 8.
label_colours make_label_colours(const buffer<double>& pvec, const double* background,
                                 int32_t ncolour) {
    if (pvec.planes < 1) throw std::invalid_argument("paint_label_rows: pvec has no plane");
    label_colours t;
    t.planes = pvec.rows;
    t.count = pvec.cols;
    const std::size_t planes = static_cast<std::size_t>(pvec.rows);
    t.bytes.resize(planes * (static_cast<std::size_t>(t.count) + 1));
    for (std::size_t p = 0; p < planes; ++p)
        t.bytes[p] = picture_byte(static_cast<int32_t>(p) < ncolour ? background[p] : 0.0);
    // The values of pvec already lie blob by blob, one column each, so a shift by one entry puts
    // them in place.
    for (std::size_t i = 0; i < planes * static_cast<std::size_t>(t.count); ++i)
        t.bytes[planes + i] = picture_byte(pvec.data[i]);
    return t;
}

namespace {

// Planes is the colours' plane count where it is fixed, so that a pixel's
// bytes are copied in one go, else 0.
template <std::size_t Planes>
void paint_tiles(const buffer<int32_t>& limg, const label_colours& colours, int32_t first_row,
                 int32_t n, uint8_t* lines) {
    const std::size_t planes = Planes ? Planes : static_cast<std::size_t>(colours.planes);
    // A negative count becomes 0, which sends every label to the background instead of wrapping to
    // a huge limit.
    const uint32_t count = static_cast<uint32_t>(std::max(colours.count, 0));
    const std::size_t rows = static_cast<std::size_t>(limg.rows);
    const std::size_t line = static_cast<std::size_t>(limg.cols) * planes;
    const uint8_t* table = colours.bytes.data();
    // Through a tile of labels: a run of each column in, a run of each
    // line out.
    int32_t tile[tile_side * tile_side];
    // Labels lie column by column but lines run row by row; going through a small tile keeps both
    // the reads and the writes close together.
    for_each_tile(static_cast<std::size_t>(limg.cols), static_cast<std::size_t>(n),
                  [&](std::size_t c0, std::size_t w, std::size_t i0, std::size_t h) {
        const int32_t* column = limg.data + rows * c0 + static_cast<std::size_t>(first_row) + i0;
        // Tile columns stay tile_side apart even when h is smaller, which the step of lab below
        // relies on.
        for (std::size_t c = 0; c < w; ++c, column += rows)
            std::copy(column, column + h, tile + c * tile_side);
        uint8_t* out = lines + i0 * line + c0 * planes;
        for (std::size_t i = 0; i < h; ++i, out += line) {
            uint8_t* px = out;
            const int32_t* lab = tile + i;
            // The unsigned subtraction folds both range checks into one: label 0 wraps to
            // 4294967295 and fails the test like a label above count, so k never passes the
            // table's last entry.
            for (std::size_t c = 0; c < w; ++c, px += planes, lab += tile_side) {
                // Labels outside 1 .. count (unlabelled, or none of the
                // blobs') take the background.
                const uint32_t k = static_cast<uint32_t>(*lab) - 1 < count ? static_cast<uint32_t>(*lab) : 0;
                const uint8_t* colour = table + k * planes;
                for (std::size_t p = 0; p < planes; ++p) px[p] = colour[p];
            }
        }
    });
}

}  // namespace

void paint_label_rows(const buffer<int32_t>& limg, const label_colours& colours, int32_t first_row,
                      int32_t n, uint8_t* lines) {
    // Comparing with rows - n avoids the overflow first_row + n could have. Of 100 rows with n =
    // 10, first_row 90 passes and 91 throws.
    if (limg.planes < 1 || first_row < 0 || n < 0 || first_row > limg.rows - n)
        throw std::invalid_argument("paint_label_rows: rows outside the label image");
    with_tile_planes(colours.planes, [&](auto planes) {
        paint_tiles<planes()>(limg, colours, first_row, n, lines);
    });
}

void paint_label_rows(const buffer<int32_t>& limg, const buffer<double>& pvec,
                      const double* background, int32_t ncolour, int32_t first_row, int32_t n,
                      uint8_t* lines) {
    // The table is rebuilt on each call; a caller painting an image in several blocks can build it
    // once and use the other overload.
    paint_label_rows(limg, make_label_colours(pvec, background, ncolour), first_row, n, lines);
}

void paint_labels(buffer<double>& picture, const buffer<int32_t>& limg, const buffer<double>& pvec,
                  int32_t threads) {
    if (limg.rows != picture.rows || limg.cols != picture.cols || limg.planes < 1)
        throw std::invalid_argument("paint_labels: label image and picture differ in size");
    // Each painted pixel reads one colour value per plane, so pvec needs a row for every plane.
    if (pvec.rows != picture.planes || pvec.planes < 1)
        throw std::invalid_argument("paint_labels: pvec rows must equal the picture's planes");

    const int32_t n = pvec.cols;
    const int32_t planes = picture.planes;
    const std::size_t plane_step = picture.plane_size();
    const std::size_t k = static_cast<std::size_t>(pvec.rows);
    // Column-major: a band of columns is one run of plane 0 of both buffers.
    const std::size_t rows = static_cast<std::size_t>(picture.rows);
    const column_runs runs(picture.cols, plane_step, resolve_threads(threads), 1 << 20);
    runs.each([&](int64_t, int32_t first, int32_t end, int32_t) {
        const std::size_t from = rows * static_cast<std::size_t>(first);
        const std::size_t to = rows * static_cast<std::size_t>(end);
        const int32_t* label = limg.data + from;
        double* px = picture.data + from;
        for (std::size_t i = from; i < to; ++i, ++label, ++px) {
            const int32_t lab = *label;
            if (lab <= 0 || lab > n) continue;
            // With k = 3, label 5 has its colour at elements 12 .. 14.
            const double* colour = pvec.data + static_cast<std::size_t>(lab - 1) * k;
            double* out = px;
            for (int32_t p = 0; p < planes; ++p, out += plane_step) *out = colour[p];
        }
    });
}

}  // namespace spot
