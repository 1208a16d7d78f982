// Background fill and label painting.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "render/render.h"

namespace spot {

const double background_colour[3] = {0.0, 1.0, 0.0};

void fill_background(buffer<double>& picture, const double* colour, int32_t ncolour) {
    const std::size_t n = picture.plane_size();
    double* plane = picture.data;
    for (int32_t p = 0; p < picture.planes; ++p, plane += n)
        std::fill(plane, plane + n, p < ncolour ? colour[p] : 0.0);
}

void paint_labels(buffer<double>& picture, const buffer<int32_t>& limg, const buffer<double>& pvec) {
    if (limg.rows != picture.rows || limg.cols != picture.cols || limg.planes < 1)
        throw std::invalid_argument("paint_labels: label image and picture differ in size");
    if (pvec.rows != picture.planes || pvec.planes < 1)
        throw std::invalid_argument("paint_labels: pvec rows must equal the picture's planes");

    const int32_t n = pvec.cols;
    const int32_t planes = picture.planes;
    const std::size_t plane_step = picture.plane_size();
    const std::size_t k = static_cast<std::size_t>(pvec.rows);
    // Column-major: the pixel walk (column outer, row inner) is one pass
    // over plane 0 of both buffers.
    const int32_t* label = limg.data;
    double* px = picture.data;
    for (std::size_t i = 0; i < plane_step; ++i, ++label, ++px) {
        const int32_t lab = *label;
        if (lab <= 0 || lab > n) continue;
        const double* colour = pvec.data + static_cast<std::size_t>(lab - 1) * k;
        double* out = px;
        for (int32_t p = 0; p < planes; ++p, out += plane_step) *out = colour[p];
    }
}

}  // namespace spot
