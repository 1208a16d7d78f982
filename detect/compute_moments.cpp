// Area, centroid, second central moments and mean colour of every label.
// The sums are formed pixel by pixel in scan order and normalised by the
// reciprocal of the area, so the results are reproducible to the last bit.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "detect/find_blobs.h"
#include "detect/lanes.h"

namespace spot {
namespace {

// Up to this value every integer is a double, and so is every sum of two.
constexpr uint64_t exact_limit = uint64_t{1} << 53;

// A run of one label down a column is summed in registers; the additions
// are the same, in the same order, as adding into the matrices directly.
// P > 0 fixes the plane count (up to 3 held in registers); P == 0 adds the
// colours in memory. The fallback for images too large for whole-number
// sums (below).
template <int P>
void accumulate(const buffer<int32_t>& limg, level0_columns& image, buffer<double>& pvec,
                buffer<double>& mvec) {
    static_assert(P >= 0 && P <= 3, "colour sums for at most three planes are held in registers");
    const int32_t rows = limg.rows, cols = limg.cols;
    const std::size_t planes = static_cast<std::size_t>(P > 0 ? P : image.image().planes());
    const std::size_t stride = image.stride();
    const int32_t n = mvec.cols;
    for (int32_t c = 0; c < cols; ++c) {
        const std::size_t base = static_cast<std::size_t>(rows) * static_cast<std::size_t>(c);
        const int32_t* lab = limg.data + base;
        const double* im = image.column(c);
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

// Adds v to the whole number kept in the storage of a double. One slot at
// a time: a wider copy of several slots at once stalls on the stores just
// made.
inline void add_whole(double* slot, uint64_t v) {
    uint64_t sum;
    std::memcpy(&sum, slot, sizeof sum);
    sum += v;
    std::memcpy(slot, &sum, sizeof sum);
}

// The same sums, the geometric ones as whole numbers. Every term of them
// is a positive whole number, so as long as a blob's sums stay within
// exact_limit the double sums above are exact at every step and equal
// these; the caller checks that. A run of one label down a column adds its
// coordinates in closed form; only the colours are summed pixel by pixel.
// The whole-number sums are kept in mvec's own storage, as bit patterns of
// uint64_t in place of the doubles, until the caller converts them.
template <int P>
void accumulate_whole(const buffer<int32_t>& limg, level0_columns& image,
                      buffer<double>& pvec, buffer<double>& mvec) {
    const int32_t rows = limg.rows, cols = limg.cols;
    const std::size_t planes = static_cast<std::size_t>(P > 0 ? P : image.image().planes());
    const std::size_t stride = image.stride();
    const int32_t n = mvec.cols;
    for (int32_t c = 0; c < cols; ++c) {
        const std::size_t base = static_cast<std::size_t>(rows) * static_cast<std::size_t>(c);
        const int32_t* lab = limg.data + base;
        const double* im = image.column(c);
        const uint64_t x = static_cast<uint64_t>(c) + 1;
        for (int32_t r = 0; r < rows;) {
            const int32_t label = lab[r];
            if (label <= 0) {
                ++r;
                continue;
            }
            if (label > n) throw std::invalid_argument("compute_moments: a label exceeds the blob count");
            double* pc = pvec.data + planes * static_cast<std::size_t>(label - 1);
            const int32_t start = r;
            double p0 = P > 0 ? pc[0] : 0.0, p1 = P > 1 ? pc[1] : 0.0, p2 = P > 2 ? pc[2] : 0.0;
            do {
                if (P > 0) p0 += im[r];
                if (P > 1) p1 += im[r + stride];
                if (P > 2) p2 += im[r + 2 * stride];
                if (P == 0)
                    for (std::size_t k = 0; k < planes; ++k) pc[k] += im[r + k * stride];
                ++r;
            } while (r < rows && lab[r] == label);
            if (P > 0) pc[0] = p0;
            if (P > 1) pc[1] = p1;
            if (P > 2) pc[2] = p2;

            // y runs over start + 1 .. r.
            const uint64_t count = static_cast<uint64_t>(r - start);
            const uint64_t y0 = static_cast<uint64_t>(start), y1 = static_cast<uint64_t>(r);
            const uint64_t sum_y = (y1 * (y1 + 1) - y0 * (y0 + 1)) / 2;
            const uint64_t sum_yy =
                (y1 * (y1 + 1) * (2 * y1 + 1) - y0 * (y0 + 1) * (2 * y0 + 1)) / 6;
            double* mc = mvec.data + 6 * static_cast<std::size_t>(label - 1);
            add_whole(mc + 0, count);
            add_whole(mc + 1, count * x);
            add_whole(mc + 2, sum_y);
            add_whole(mc + 3, count * x * x);
            add_whole(mc + 4, x * sum_y);
            add_whole(mc + 5, sum_yy);
        }
    }
}

template <int P>
void accumulate_any(const buffer<int32_t>& limg, const level0& level, buffer<double>& pvec,
                    buffer<double>& mvec) {
    // Level 0 a column at a time, samples converted as the readers do.
    level0_columns image(level);
    // The whole-number sums and the closed forms cannot wrap: each is at
    // most twice pixels x (larger side)^2, kept below 2^63. And they start
    // from the zeros mvec arrives with.
    const double side = static_cast<double>(limg.rows > limg.cols ? limg.rows : limg.cols);
    const double bound = static_cast<double>(limg.rows) * static_cast<double>(limg.cols) * side * side;
    bool zero = true;
    for (std::size_t i = 0; i < mvec.size(); ++i) zero &= mvec.data[i] == 0.0;
    if (bound < 4e18 && zero) {
        accumulate_whole<P>(limg, image, pvec, mvec);
        bool exact = true;
        for (std::size_t i = 0; i < mvec.size(); ++i) {
            uint64_t v;
            std::memcpy(&v, mvec.data + i, sizeof v);
            exact &= v <= exact_limit;
            mvec.data[i] = static_cast<double>(v);
        }
        if (exact) return;
        // A sum beyond 2^53 is rounded in the pixel-by-pixel order: start
        // again in that order.
        std::memset(mvec.data, 0, mvec.size() * sizeof(double));
        std::memset(pvec.data, 0, pvec.size() * sizeof(double));
    }
    accumulate<P>(limg, image, pvec, mvec);
}

}  // namespace

void compute_moments(const buffer<int32_t>& limg, const level0& image, buffer<double>& pvec,
                     buffer<double>& mvec) {
    if (limg.rows != image.rows() || limg.cols != image.cols() || mvec.rows != 6 ||
        pvec.rows != image.planes() || pvec.cols != mvec.cols)
        throw std::invalid_argument("compute_moments: label image, image, pvec and mvec do not match");
    // Four planes take the general form: its sums for three stay in registers.
    // An image without pixels adds nothing, however many columns it claims.
    if (limg.size() > 0)
        lanes::with_planes(image.planes(), [&](auto planes) {
            accumulate_any<(planes() <= 3 ? planes() : 0)>(limg, image, pvec, mvec);
        });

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
