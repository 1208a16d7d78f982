#include "cli/spots/overlay.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "render/render.h"

namespace spot {

namespace {

// Index range along one axis that holds every pixel draw_ellipse can paint
// for a centroid `mean` (1-based) and variance `var`: its own range is
// +-2 sqrt of the matching diagonal entry, up to rounding, which the margin
// covers. False when nothing can be painted.
bool scan_range(double mean, double var, int32_t n, int64_t& lo, int64_t& hi) {
    if (!std::isfinite(mean) || !std::isfinite(var) || !(var >= 0.0) || n <= 0) return false;
    // With mean 10, var 4 and n 100, half is 4 and centre is 9, so the range is 3..15 including
    // the margin of 2.
    const double half = 2.0 * std::sqrt(var);
    const double centre = mean - 1.0;
    // The limits are clamped while still doubles, since converting a double beyond the range of
    // int64_t is undefined.
    const double first = std::max(std::floor(centre - half) - 2.0, 0.0);
    const double last = std::min(std::ceil(centre + half) + 2.0, static_cast<double>(n - 1));
    // An ellipse wholly beside the picture ends here: mean -20 and var 4 give first 0 and last
    // -15.
    if (!(first <= last)) return false;
    lo = static_cast<int64_t>(first);
    hi = static_cast<int64_t>(last);
    return true;
}

}  // namespace

// Any plane count other than 3 takes the plain mean; a count of 0 returns 0 instead of dividing by
// zero.
double luminance(const double* colour, int32_t planes) {
    if (planes == 3) return 0.2126 * colour[0] + 0.7152 * colour[1] + 0.0722 * colour[2];
    double sum = 0.0;
    for (int32_t p = 0; p < planes; ++p) sum += colour[p];
    return planes > 0 ? sum / planes : 0.0;
}

owned_buffer<double> draw_overlay(const buffer<double>& image, const buffer<double>& mvec,
                                  const buffer<double>& pvec) {
    if (mvec.rows != 6 || pvec.rows != image.planes || pvec.cols < mvec.cols)
        throw std::invalid_argument("blob matrices do not match the image");
    owned_buffer<double> out = new_double_buffer(image.rows, image.cols, image.planes);
    if (image.size() > 0) std::memcpy(out->data, image.data, image.size() * sizeof(double));
    const int32_t n = mvec.cols;
    if (n == 0 || image.plane_size() == 0) return out;

    // The renderer's order: decreasing area, of equal areas the higher index
    // first, so that later (smaller) outlines end on top.
    std::vector<int32_t> order(static_cast<std::size_t>(n));
    std::iota(order.rbegin(), order.rend(), 0);
    auto area = [&](int32_t j) {
        const double a = mvec.at(0, j);
        return std::isnan(a) ? -INFINITY : a;
    };
    std::stable_sort(order.begin(), order.end(),
                     [&](int32_t x, int32_t y) { return area(x) > area(y); });

    // Each blob is drawn into the scratch plane with its own label value, so
    // its pixels are the ones holding that value right after drawing.
    owned_buffer<double> labels = new_double_buffer(image.rows, image.cols, 1);
    const double* lab = labels->data;
    const auto rows = static_cast<std::size_t>(image.rows);
    const auto cols = static_cast<std::size_t>(image.cols);
    const std::size_t plane = image.plane_size();
    std::vector<std::size_t> outline;
    for (const int32_t j : order) {
        const double* m = &mvec.at(0, j);
        const double k = static_cast<double>(j) + 1.0;
        draw_ellipse(*labels, m, &k);
        int64_t c0, c1, r0, r1;
        if (!scan_range(m[1], m[3], image.cols, c0, c1) || !scan_range(m[2], m[5], image.rows, r0, r1))
            continue;
        outline.clear();
        for (auto c = static_cast<std::size_t>(c0); c <= static_cast<std::size_t>(c1); ++c) {
            for (auto r = static_cast<std::size_t>(r0); r <= static_cast<std::size_t>(r1); ++r) {
                const std::size_t i = r + rows * c;
                if (lab[i] != k) continue;
                const bool edge = (r > 0 && lab[i - 1] != k) || (r + 1 < rows && lab[i + 1] != k) ||
                                  (c > 0 && lab[i - rows] != k) ||
                                  (c + 1 < cols && lab[i + rows] != k);
                if (edge) outline.push_back(i);
            }
        }
        const double ink = luminance(&pvec.at(0, j), pvec.rows) > 0.5 ? 0.0 : 1.0;
        for (int32_t p = 0; p < image.planes; ++p) {
            double* dst = out->data + static_cast<std::size_t>(p) * plane;
            for (const std::size_t i : outline) dst[i] = ink;
        }
    }
    return out;
}

}  // namespace spot
