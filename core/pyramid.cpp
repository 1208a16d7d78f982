/*
 * Builds pyramids from a borrowed level 0 and owned, zero-filled coarser levels. The make
 * functions differ in what they record for level 0; coarse_levels then allocates the rest, with
 * level_count fixing how many. Pixels are not reduced here. Setting an ibuffer to ones is a
 * separate step on the caller's array.
 */
#include <algorithm>
#include <stdexcept>

#include "core/buffer.h"
#include "core/samples.h"
#include "core/parallel.h"

namespace spot {

int32_t level_count(int32_t rows, int32_t cols) {
    const int32_t m = rows > cols ? rows : cols;
    if (m <= 0) throw std::invalid_argument("an image without rows and columns has no pyramid");
    if (m > max_side)
        throw std::invalid_argument("an image of more than 1073741824 rows or columns has no pyramid");
    // Smallest k with 2^k >= m, by an integer loop so that powers of two are exact.
    int32_t k = 0;
    // For m = 5, span runs 1, 2, 4, 8, so k ends at 3 and the result is 4 levels with sides 5, 3,
    // 2, 1.
    int64_t span = 1;
    while (span < m) {
        span *= 2;
        ++k;
    }
    return k + 1;
}

namespace {

// Levels 1..nsc-1 over a level 0 of rows x cols: each halves the one below,
// rounding up, zero-filled by `make`.
template <typename T, typename Make>
std::vector<owned_buffer<T>> coarse_levels(int32_t rows, int32_t cols, Make make) {
    // Must be taken before the loop overwrites rows and cols; a refused size throws before any
    // level is allocated. A side of 0 stays 0 in every level.
    const int32_t nsc = level_count(rows, cols);
    std::vector<owned_buffer<T>> levels;
    levels.reserve(static_cast<std::size_t>(nsc - 1));
    for (int32_t i = 1; i < nsc; ++i) {
        rows = half_up(rows);
        cols = half_up(cols);
        levels.push_back(make(rows, cols));
    }
    return levels;
}

}  // namespace

pyramid<double> make_image_pyramid(const buffer<double>& image) {
    pyramid<double> p;
    p.level0_ = &image;
    p.base_ = std::make_shared<const level0>(image);
    p.upper_ = coarse_levels<double>(image.rows, image.cols, [&](int32_t rows, int32_t cols) {
        return new_double_buffer(rows, cols, image.planes);
    });
    return p;
}

pyramid<double> make_image_pyramid(const level0& image) {
    pyramid<double> p;
    // Null for samples, so level(0) throws and readers go through base(). base_ copies only the
    // level0 record: the caller's record may go away, the storage it points to may not.
    p.level0_ = image.doubles();
    p.base_ = std::make_shared<const level0>(image);
    const int32_t planes = image.planes();
    p.upper_ = coarse_levels<double>(image.rows(), image.cols(), [&](int32_t rows, int32_t cols) {
        return new_double_buffer(rows, cols, planes);
    });
    return p;
}

pyramid<int32_t> make_unweighted_ibuffer_pyramid(int32_t rows, int32_t cols) {
    pyramid<int32_t> p;
    // level0_ stays null, which counts() reports as every pixel counting once.
    p.upper_ = coarse_levels<int32_t>(rows, cols, [](int32_t r, int32_t c) {
        return new_int_buffer(r, c, 1);
    });
    return p;
}

pyramid<int32_t> make_ibuffer_pyramid(const buffer<int32_t>& ibuffer) {
    pyramid<int32_t> p;
    p.level0_ = &ibuffer;
    p.upper_ = coarse_levels<int32_t>(ibuffer.rows, ibuffer.cols, [](int32_t rows, int32_t cols) {
        return new_int_buffer(rows, cols, 1);
    });
    return p;
}

void set_ibuffer_to_ones(buffer<int32_t>& ibuffer, std::FILE* log, int32_t threads) {
    if (log) std::fprintf(log, "setting %dx%d ibuffer to ones.\n", ibuffer.rows, ibuffer.cols);
    // In runs of columns, so that the pages are faulted in by every thread.
    const std::size_t rows = static_cast<std::size_t>(ibuffer.rows);
    // For 1000 x 1000 on 4 threads this gives 16 runs of 63 columns, the last cut to 55. Runs
    // share no column, so the fills need no lock.
    const column_runs runs(ibuffer.cols, ibuffer.plane_size(), resolve_threads(threads), 1024);
    runs.each([&](int64_t, int32_t c0, int32_t c1, int32_t) {
        std::fill(ibuffer.data + rows * static_cast<std::size_t>(c0),
                  ibuffer.data + rows * static_cast<std::size_t>(c1), 1);
    });
}

}  // namespace spot
