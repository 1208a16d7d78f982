// Area, centroid, second central moments and mean colour of every label.
// The sums are formed pixel by pixel in scan order and normalised by the
// reciprocal of the area, so the results are reproducible to the last bit.
#include <cstddef>
#include <stdexcept>

#include "detect/find_blobs.h"

namespace spot {
namespace {

// A run of one label down a column is summed in registers; the additions
// are the same, in the same order, as adding into the matrices directly.
template <int P>
void accumulate(const buffer<int32_t>& limg, const buffer<double>& image, buffer<double>& pvec,
                buffer<double>& mvec) {
    const int32_t rows = limg.rows, cols = limg.cols;
    const int32_t planes = P > 0 ? P : image.planes;
    const std::size_t stride = image.plane_size();
    const int32_t n = mvec.cols;
    const int32_t* lab = limg.data;
    const double* im = image.data;
    double* const mv = mvec.data;
    double* const pv = pvec.data;

    int32_t current = 0;  // label held in m[] and p[], 0 for none
    double m[6] = {0, 0, 0, 0, 0, 0};
    double p[P > 0 ? P : 1] = {};
    auto store = [&]() {
        double* mc = mv + 6 * static_cast<std::size_t>(current - 1);
        for (int j = 0; j < 6; ++j) mc[j] = m[j];
        if (P > 0) {
            double* pc = pv + static_cast<std::size_t>(P) * static_cast<std::size_t>(current - 1);
            for (int k = 0; k < P; ++k) pc[k] = p[k];
        }
    };
    auto load = [&](int32_t label) {
        const double* mc = mv + 6 * static_cast<std::size_t>(label - 1);
        for (int j = 0; j < 6; ++j) m[j] = mc[j];
        if (P > 0) {
            const double* pc =
                pv + static_cast<std::size_t>(P) * static_cast<std::size_t>(label - 1);
            for (int k = 0; k < P; ++k) p[k] = pc[k];
        }
        current = label;
    };

    std::size_t i = 0;
    for (int32_t c = 0; c < cols; ++c) {
        const double x = static_cast<double>(c) + 1.0;
        const double xx = x * x;
        for (int32_t r = 0; r < rows; ++r, ++i) {
            const int32_t label = lab[i];
            if (label <= 0) continue;
            if (label != current) {
                if (label > n)
                    throw std::invalid_argument("compute_moments: a label exceeds the blob count");
                if (current > 0) store();
                load(label);
            }
            const double y = static_cast<double>(r) + 1.0;
            m[0] += 1.0;
            m[1] += x;
            m[2] += y;
            m[3] += xx;
            m[4] += x * y;
            m[5] += y * y;
            if (P > 0) {
                for (int k = 0; k < P; ++k) p[k] += im[i + static_cast<std::size_t>(k) * stride];
            } else {
                double* pc =
                    pv + static_cast<std::size_t>(planes) * static_cast<std::size_t>(label - 1);
                for (int32_t k = 0; k < planes; ++k)
                    pc[k] += im[i + static_cast<std::size_t>(k) * stride];
            }
        }
    }
    if (current > 0) store();
}

}  // namespace

void compute_moments(const buffer<int32_t>& limg, const buffer<double>& image,
                     buffer<double>& pvec, buffer<double>& mvec) {
    if (limg.rows != image.rows || limg.cols != image.cols || mvec.rows != 6 ||
        pvec.rows != image.planes || pvec.cols != mvec.cols)
        throw std::invalid_argument("compute_moments: label image, image, pvec and mvec do not match");
    switch (image.planes) {
        case 1: accumulate<1>(limg, image, pvec, mvec); break;
        case 3: accumulate<3>(limg, image, pvec, mvec); break;
        default: accumulate<0>(limg, image, pvec, mvec);
    }

    const int32_t planes = pvec.rows;
    for (int32_t j = 0; j < mvec.cols; ++j) {
        double* m = mvec.data + 6 * static_cast<std::size_t>(j);
        if (!(m[0] > 0)) continue;
        const double f = 1.0 / m[0];
        m[1] = f * m[1];
        m[2] = f * m[2];
        m[3] = f * m[3] - m[1] * m[1];
        m[4] = f * m[4] - m[1] * m[2];
        m[5] = f * m[5] - m[2] * m[2];
        double* p = pvec.data + static_cast<std::size_t>(planes) * static_cast<std::size_t>(j);
        for (int32_t k = 0; k < planes; ++k) p[k] *= f;
    }
}

}  // namespace spot
