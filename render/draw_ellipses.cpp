// Blobs as filled ellipses at twice their standard deviation.
//
// The arithmetic (eigen-decomposition, bounds, quarter-inverse coefficients,
// the strict q < 1 test) keeps its exact order of operations: pictures are
// compared byte for byte with other renderers of the same blob lists.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "core/parallel.h"
#include "core/samples.h"
#include "render/ellipse_geometry.h"
#include "render/render.h"

namespace spot {

namespace {

bool all_finite(std::initializer_list<double> values) {
    for (double v : values)
        if (!std::isfinite(v)) return false;
    return true;
}

// Clamps a bound in floating point before converting, so that no value
// (huge, infinite, NaN) reaches an integer conversion.
int64_t clamp_bound(double v, int64_t lo, int64_t hi) {
    const double dlo = static_cast<double>(lo);
    const double dhi = static_cast<double>(hi);
    if (!(v >= dlo)) return lo;
    if (v > dhi) return hi;
    return static_cast<int64_t>(v);
}

}  // namespace

ellipse_axes_t ellipse_axes(double a, double b, double c) {
    ellipse_axes_t e;
    const double t = a + c;
    const double d = std::sqrt(b * b * 4.0 + (a - c) * (a - c));
    e.lambda1 = (d + t) * 0.5;
    e.lambda2 = (t - d) * 0.5;

    if (a == c) {
        // The vector formula gives (0, 0) here (circles, 45-degree
        // ellipses); the eigenvectors are known exactly.
        if (b == 0.0) {
            e.v[0] = 1.0, e.v[1] = 0.0;
            e.v[2] = 0.0, e.v[3] = 1.0;
        } else {
            const double r = std::sqrt(0.5);
            const double s = b > 0.0 ? 1.0 : -1.0;
            e.v[0] = r, e.v[1] = s * r;
            e.v[2] = r, e.v[3] = -s * r;
        }
        return e;
    }

    const double lambdas[2] = {e.lambda1, e.lambda2};
    for (int i = 0; i < 2; ++i) {
        const double lambda = lambdas[i];
        const double x = (b + c) - lambda;
        const double y = (lambda - a) - b;
        const double inv = 1.0 / std::sqrt(x * x + y * y);
        e.v[2 * i] = x * inv;
        e.v[2 * i + 1] = y * inv;
    }
    return e;
}

ellipse_shape shape_of_ellipse(double a, double b, double c) {
    constexpr double degrees_per_radian = 180.0 / 3.141592653589793238462643383279502884;
    const ellipse_axes_t e = ellipse_axes(a, b, c);
    const auto semi_axis = [](double lambda) {
        return lambda >= 0.0 && std::isfinite(lambda) ? 2.0 * std::sqrt(lambda)
                                                        : std::numeric_limits<double>::quiet_NaN();
    };
    double angle = 0.5 * std::atan2(2.0 * b, a - c) * degrees_per_radian;
    if (angle <= -90.0) angle += 180.0;
    return {semi_axis(e.lambda1), semi_axis(e.lambda2), angle};
}

ellipse_geometry geometry_of(const double* moments, int64_t w, int64_t h) {
    ellipse_geometry g;
    const double mx = moments[1], my = moments[2];
    const double a = moments[3], b = moments[4], c = moments[5];
    if (!all_finite({moments[0], mx, my, a, b, c})) return g;

    const ellipse_axes_t e = ellipse_axes(a, b, c);
    const double l1 = e.lambda1, l2 = e.lambda2;
    const double v0 = e.v[0], v1 = e.v[1], v2 = e.v[2], v3 = e.v[3];
    // No proper ellipse: the reciprocals below would be undefined.
    if (!all_finite({l1, l2, v0, v1, v2, v3}) || !(l2 > 0.0)) return g;

    const double gx = 2.0 * std::sqrt(v2 * v2 * l2 + v0 * v0 * l1);
    const double gy = 2.0 * std::sqrt(v3 * v3 * l2 + v1 * v1 * l1);
    const double col0 = std::ceil((mx - gx) - 1.0);
    const double col1 = std::floor((gx + mx) - 1.0);
    const double row0 = std::ceil((my - gy) - 1.0);
    const double row1 = std::floor((gy + my) - 1.0);

    const double axx = (v2 * v2 / l2 + v0 * v0 / l1) * 0.25;
    const double axy = (v2 * v3 / l2 + v0 * v1 / l1) * 0.25;
    const double ayy = (v3 * v3 / l2 + v1 * v1 / l1) * 0.25;
    if (!all_finite({gx, gy, col0, col1, row0, row1, axx, axy, ayy})) return g;

    g.first_col = clamp_bound(col0, 0, w);
    g.last_col = clamp_bound(col1, -1, w - 1);
    g.first_row = clamp_bound(row0, 0, h);
    g.last_row = clamp_bound(row1, -1, h - 1);
    g.mx = mx, g.my = my, g.axx = axx, g.axy = axy, g.ayy = ayy;
    return g;
}

void ellipse_column(const ellipse_geometry& g, int64_t col, uint8_t* inside) {
    const double dx = g.dx(col);
    for (int64_t r = g.first_row; r <= g.last_row; ++r) inside[r - g.first_row] = g.inside(dx, r);
}

namespace {

// Columns from .. to (inclusive) of the blob's range.
template <typename T>
void paint(buffer<T>& picture, const ellipse_geometry& g, const T* colour, int64_t from,
           int64_t to) {
    const int64_t h = picture.rows;
    const int32_t planes = picture.planes;
    const std::size_t plane_step = picture.plane_size();
    for (int64_t col = from; col <= to; ++col) {
        const double dx = g.dx(col);
        T* column = picture.data + static_cast<std::size_t>(col) * static_cast<std::size_t>(h);
        for (int64_t r = g.first_row; r <= g.last_row; ++r) {
            if (g.inside(dx, r)) {
                T* px = column + r;
                for (int32_t p = 0; p < planes; ++p, px += plane_step) *px = colour[p];
            }
        }
    }
}

template <typename T>
void draw_one(buffer<T>& picture, const double* moments, const T* colour) {
    const ellipse_geometry g = geometry_of(moments, picture.cols, picture.rows);
    if (g.paints()) paint(picture, g, colour, g.first_col, g.last_col);
}

template <typename T>
void draw_all(buffer<T>& picture, const buffer<double>& mvec, const buffer<double>& pvec,
              int32_t threads) {
    if (mvec.rows != 6 || mvec.planes < 1)
        throw std::invalid_argument("draw_ellipses: mvec must have 6 rows");
    if (pvec.rows != picture.planes || pvec.planes < 1)
        throw std::invalid_argument("draw_ellipses: pvec rows must equal the picture's planes");
    if (pvec.cols < mvec.cols)
        throw std::invalid_argument("draw_ellipses: pvec has fewer columns than mvec");

    // Largest area first; of equal areas the higher index first, so that the
    // lower index ends on top. A stable sort of the indices in descending
    // order gives exactly that, in N log N rather than an insertion sort's
    // N^2. Blobs whose area is NaN paint nothing and cannot be ordered, so
    // they are left out.
    const double* area = mvec.data;
    std::vector<int32_t> order;
    order.reserve(static_cast<std::size_t>(mvec.cols));
    for (int32_t j = mvec.cols - 1; j >= 0; --j)
        if (!std::isnan(area[static_cast<std::size_t>(j) * 6])) order.push_back(j);
    std::stable_sort(order.begin(), order.end(), [area](int32_t i, int32_t j) {
        return area[static_cast<std::size_t>(i) * 6] > area[static_cast<std::size_t>(j) * 6];
    });

    // A byte picture gets the colours as the writer would write them.
    const std::size_t k = static_cast<std::size_t>(pvec.rows);
    std::vector<T> converted;
    const T* colours;
    if constexpr (std::is_same_v<T, double>) {
        colours = pvec.data;
    } else {
        converted.resize(k * static_cast<std::size_t>(mvec.cols));
        for (std::size_t i = 0; i < converted.size(); ++i) converted[i] = picture_byte(pvec.data[i]);
        colours = converted.data();
    }

    // Each band of columns draws, in the one order, the blobs that reach
    // it: a pixel ends with the colour of the last blob over it, whichever
    // band it lies in, so the picture is the same for every band count.
    const std::size_t n = order.size();
    const column_runs runs(picture.cols, picture.plane_size(), resolve_threads(threads), 1 << 20);
    std::vector<ellipse_geometry> shapes(n);
    const int64_t chunk = 4096;
    parallel_for(runs.threads, static_cast<int64_t>((n + chunk - 1) / chunk),
                 [&](int64_t i, int32_t) {
                     const std::size_t end = std::min(n, static_cast<std::size_t>((i + 1) * chunk));
                     for (std::size_t m = static_cast<std::size_t>(i * chunk); m < end; ++m)
                         shapes[m] = geometry_of(
                             mvec.data + static_cast<std::size_t>(order[m]) * 6, picture.cols,
                             picture.rows);
                 });
    runs.each([&](int64_t, int32_t first, int32_t end, int32_t) {
        for (std::size_t m = 0; m < n; ++m) {
            const ellipse_geometry& g = shapes[m];
            if (!g.paints() || g.last_col < first || g.first_col >= end) continue;
            paint(picture, g, colours + static_cast<std::size_t>(order[m]) * k,
                  std::max<int64_t>(g.first_col, first), std::min<int64_t>(g.last_col, end - 1));
        }
    });
}

}  // namespace

void draw_ellipse(buffer<double>& picture, const double* moments, const double* colour) {
    draw_one(picture, moments, colour);
}

void draw_ellipse(buffer<uint8_t>& picture, const double* moments, const double* colour) {
    std::vector<uint8_t> bytes(static_cast<std::size_t>(picture.planes));
    for (std::size_t p = 0; p < bytes.size(); ++p) bytes[p] = picture_byte(colour[p]);
    draw_one(picture, moments, bytes.data());
}

void draw_ellipse(buffer<int32_t>& labels, const double* moments, int32_t label) {
    if (labels.planes != 1) throw std::invalid_argument("draw_ellipse: labels must have one plane");
    draw_one(labels, moments, &label);
}

void draw_ellipses(buffer<double>& picture, const buffer<double>& mvec, const buffer<double>& pvec,
                   int32_t threads) {
    draw_all(picture, mvec, pvec, threads);
}

void draw_ellipses(buffer<uint8_t>& picture, const buffer<double>& mvec, const buffer<double>& pvec,
                   int32_t threads) {
    draw_all(picture, mvec, pvec, threads);
}

}  // namespace spot
