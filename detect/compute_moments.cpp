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
// P > 0 fixes the plane count (up to 3 held in registers); P == 0 adds the
// colours in memory.
template <int P>
void accumulate(const buffer<int32_t>& limg, const buffer<double>& image, buffer<double>& pvec,
                buffer<double>& mvec) {
    static_assert(P >= 0 && P <= 3, "colour sums for at most three planes are held in registers");
    const int32_t rows = limg.rows, cols = limg.cols;
    const std::size_t planes = static_cast<std::size_t>(P > 0 ? P : image.planes);
    const std::size_t stride = image.plane_size();
    const int32_t n = mvec.cols;
    for (int32_t c = 0; c < cols; ++c) {
        const std::size_t base = static_cast<std::size_t>(rows) * static_cast<std::size_t>(c);
        const int32_t* lab = limg.data + base;
        const double* im = image.data + base;
        const double x = static_cast<double>(c) + 1.0;
        const double xx = x * x;
        for (int32_t r = 0; r < rows;) {
            const int32_t label = lab[r];
            if (label <= 0) {
                ++r;
                continue;
            }
            if (label > n) throw std::invalid_argument("compute_moments: a label exceeds the blob count");
            double* mc = mvec.data + 6 * static_cast<std::size_t>(label - 1);
            double* pc = pvec.data + planes * static_cast<std::size_t>(label - 1);
            double m0 = mc[0], m1 = mc[1], m2 = mc[2], m3 = mc[3], m4 = mc[4], m5 = mc[5];
            double p0 = P > 0 ? pc[0] : 0.0, p1 = P > 1 ? pc[1] : 0.0, p2 = P > 2 ? pc[2] : 0.0;
            do {
                const double y = static_cast<double>(r) + 1.0;
                m0 += 1.0;
                m1 += x;
                m2 += y;
                m3 += xx;
                m4 += x * y;
                m5 += y * y;
                if (P > 0) p0 += im[r];
                if (P > 1) p1 += im[r + stride];
                if (P > 2) p2 += im[r + 2 * stride];
                if (P == 0)
                    for (std::size_t k = 0; k < planes; ++k) pc[k] += im[r + k * stride];
                ++r;
            } while (r < rows && lab[r] == label);
            mc[0] = m0, mc[1] = m1, mc[2] = m2, mc[3] = m3, mc[4] = m4, mc[5] = m5;
            if (P > 0) pc[0] = p0;
            if (P > 1) pc[1] = p1;
            if (P > 2) pc[2] = p2;
        }
    }
}

}  // namespace

void compute_moments(const buffer<int32_t>& limg, const buffer<double>& image,
                     buffer<double>& pvec, buffer<double>& mvec) {
    if (limg.rows != image.rows || limg.cols != image.cols || mvec.rows != 6 ||
        pvec.rows != image.planes || pvec.cols != mvec.cols)
        throw std::invalid_argument("compute_moments: label image, image, pvec and mvec do not match");
    switch (image.planes) {
        case 1: accumulate<1>(limg, image, pvec, mvec); break;
        case 2: accumulate<2>(limg, image, pvec, mvec); break;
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
