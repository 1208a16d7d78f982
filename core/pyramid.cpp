#include <stdexcept>

#include "core/buffer.h"

namespace spot {

int32_t level_count(int32_t rows, int32_t cols) {
    const int32_t m = rows > cols ? rows : cols;
    if (m <= 0) throw std::invalid_argument("an image without rows and columns has no pyramid");
    // Smallest k with 2^k >= m, by an integer loop so that powers of two are exact.
    int32_t k = 0;
    int64_t span = 1;
    while (span < m) {
        span *= 2;
        ++k;
    }
    return k + 1;
}

pyramid<double> make_image_pyramid(const buffer<double>& image) {
    pyramid<double> p;
    p.level0_ = &image;
    const int32_t nsc = level_count(image.rows, image.cols);
    p.upper_.reserve(static_cast<std::size_t>(nsc - 1));
    int32_t rows = image.rows, cols = image.cols;
    for (int32_t i = 1; i < nsc; ++i) {
        rows = (rows + 1) / 2;
        cols = (cols + 1) / 2;
        p.upper_.push_back(new_double_buffer(rows, cols, image.planes));
    }
    return p;
}

pyramid<int32_t> make_ibuffer_pyramid(const buffer<int32_t>& ibuffer) {
    pyramid<int32_t> p;
    p.level0_ = &ibuffer;
    const int32_t nsc = level_count(ibuffer.rows, ibuffer.cols);
    p.upper_.reserve(static_cast<std::size_t>(nsc - 1));
    int32_t rows = ibuffer.rows, cols = ibuffer.cols;
    for (int32_t i = 1; i < nsc; ++i) {
        rows = (rows + 1) / 2;
        cols = (cols + 1) / 2;
        p.upper_.push_back(new_int_buffer(rows, cols, 1));
    }
    return p;
}

void set_ibuffer_to_ones(buffer<int32_t>& ibuffer, std::FILE* log) {
    if (log) std::fprintf(log, "setting %dx%d ibuffer to ones.\n", ibuffer.rows, ibuffer.cols);
    const std::size_t n = ibuffer.plane_size();
    for (std::size_t i = 0; i < n; ++i) ibuffer.data[i] = 1;
}

}  // namespace spot
