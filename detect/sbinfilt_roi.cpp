// Region-of-interest support filter: the members of a parent are the n x n
// fine pixels centred on its four children, each weighted by a binomial
// kernel, and the support threshold is cmin times the kernel's total.
#include <cmath>
#include <algorithm>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <vector>

#include "detect/find_blobs.h"
#include "detect/lanes.h"
#include "detect/level_reader.h"
#include "detect/sbinfilt_parent.h"

namespace spot {
namespace {

using sbinfilt_detail::column_run;
using sbinfilt_detail::filter_in_runs;
using sbinfilt_detail::robust_mean;

// choose(17, 8)^2 still fits 32 bits; choose(18, 9)^2 does not.
constexpr int32_t largest_side = 18;

template <int P>
void filter_level_roi(const level0& fine_image, const buffer<int32_t>* fine_ibuffer,
                      buffer<double>& coarse_image, buffer<int32_t>& coarse_ibuffer, double dmax2,
                      double cmin, int32_t n, int32_t miter, int32_t threads) {
    const int32_t rows = fine_image.rows();
    const int32_t cols = fine_image.cols();
    const int32_t planes = P > 0 ? P : fine_image.planes();
    // A level held as doubles with counts is read in place; otherwise (level
    // 0 as samples, or without counts) the n fine columns around each pair
    // of children are put side by side as doubles and counts first.
    const bool in_place = fine_image.doubles() && fine_ibuffer;
    const std::ptrdiff_t coarse_rows = coarse_image.rows;
    const std::ptrdiff_t coarse_plane = static_cast<std::ptrdiff_t>(coarse_image.plane_size());

    const int32_t lo = -((n - 1) / 2);
    const int32_t hi = (n + 2) / 2;
    const int32_t m = n * n;
    const std::size_t nm = static_cast<std::size_t>(m);
    const double threshold = std::ldexp(1.0, 2 * n - 2) * cmin;

    // Member k = (column offset - lo) * n + (row offset - lo).
    std::vector<double> kernel(nm);
    std::vector<int32_t> row_off(nm), col_off(nm);
    std::vector<std::ptrdiff_t> offset(nm);
    {
        const owned_buffer<int32_t> table = binomial_kernel(n);
        for (int32_t a = 0; a < n; ++a) {
            for (int32_t b = 0; b < n; ++b) {
                const std::size_t k = static_cast<std::size_t>(a * n + b);
                kernel[k] = static_cast<double>(table->at(b, a));
                row_off[k] = lo + b;
                col_off[k] = lo + a;
                offset[k] = row_off[k] + static_cast<std::ptrdiff_t>(rows) * col_off[k];
            }
        }
    }

    const std::size_t np = static_cast<std::size_t>(planes);
    const std::size_t window_column = static_cast<std::size_t>(rows);

    // The members of one parent and the working mean, one set per thread,
    // and the window of fine columns where the level is not read in place.
    struct scratch {
        std::vector<int32_t> count;
        std::vector<double> kc, weight, dist, work, colour, mean;
        std::unique_ptr<detail::level_reader> fine;
        std::vector<double> window_image;
        std::vector<int32_t> window_counts;
    };
    std::vector<scratch> scratches(static_cast<std::size_t>(std::max(threads, 1)));

    filter_in_runs(coarse_image, threads, [&](int32_t j0, int32_t j1, int32_t worker,
                                              column_run& run) {
        scratch& s = scratches[static_cast<std::size_t>(worker)];
        if (s.count.empty()) {
            s.count.assign(nm, 0);
            for (auto* v : {&s.kc, &s.weight, &s.dist, &s.work}) v->assign(nm, 0.0);
            s.colour.assign(nm * np, 0.0);
            s.mean.assign(np, 0.0);
            if (!in_place) {
                s.fine = std::make_unique<detail::level_reader>(fine_image, fine_ibuffer);
                s.window_image.assign(window_column * static_cast<std::size_t>(n) * np, 0.0);
                s.window_counts.assign(window_column * static_cast<std::size_t>(n), 0);
            }
        }
        // Where the members are read: column c of the level is column
        // c - first_col of `image` and `ibuf`, planes fine_plane apart.
        const double* image = in_place ? fine_image.doubles()->data : s.window_image.data();
        const int32_t* ibuf = in_place ? fine_ibuffer->data : s.window_counts.data();
        const std::ptrdiff_t fine_plane = static_cast<std::ptrdiff_t>(
            in_place ? fine_image.plane_size() : window_column * static_cast<std::size_t>(n));
        int32_t first_col = 0;
        const auto load_window = [&](int32_t c) {
            first_col = c + lo;
            for (int32_t j = 0; j < n; ++j) {
                const int32_t x = first_col + j;
                if (x < 0 || x >= cols) continue;  // never read: outside the level
                const double* v = s.fine->image(x);
                const int32_t* k = s.fine->counts(x);
                std::copy(k, k + rows, s.window_counts.data() + window_column * j);
                for (int32_t p = 0; p < planes; ++p)
                    std::copy(v + p * s.fine->stride(), v + p * s.fine->stride() + rows,
                              s.window_image.data() + window_column * j + p * fine_plane);
            }
        };
        std::fill(s.mean.begin(), s.mean.end(), 0.0);
        int32_t* const count = s.count.data();
        double* const kc = s.kc.data();
        double* const col = s.colour.data();
        run.first_mean = static_cast<std::size_t>(coarse_rows) * static_cast<std::size_t>(j1);

        // As in the twelve-member filter, members outside the level or with
        // ibuffer 0 keep colour 0.
        const auto gather = [&](int32_t r, int32_t c, bool interior) {
            const std::ptrdiff_t base = r + static_cast<std::ptrdiff_t>(rows) * (c - first_col);
            double counted = 0.0;
            for (std::size_t k = 0; k < nm; ++k) {
                const bool inside = interior || (r + row_off[k] >= 0 && r + row_off[k] < rows &&
                                                 c + col_off[k] >= 0 && c + col_off[k] < cols);
                count[k] = inside ? ibuf[base + offset[k]] : 0;
                kc[k] = kernel[k] * static_cast<double>(count[k]);
                counted += kc[k];
            }
            for (int32_t p = 0; p < planes; ++p) {
                const double* src = image + base + p * fine_plane;
                double* dst = col + p * static_cast<std::ptrdiff_t>(m);
                for (std::size_t k = 0; k < nm; ++k) dst[k] = count[k] != 0 ? src[offset[k]] : 0.0;
            }
            // The first support sum, with every weight 1: a mean is computed
            // exactly when it is positive.
            return counted > 0.0;
        };

        for (int32_t c = 2 * j0; c < cols && c < 2 * j1; c += 2) {
            if (!in_place) load_window(c);
            const bool interior_column = c + lo >= 0 && c + hi <= cols;
            double* out = coarse_image.data + coarse_rows * (c / 2);
            int32_t* flag = coarse_ibuffer.data + coarse_rows * (c / 2);
            for (int32_t r = 0; r < rows; r += 2) {
                const bool computes =
                    gather(r, c, interior_column && r + lo >= 0 && r + hi <= rows);
                const double sum = robust_mean<0, P, true>(
                    m, planes, kernel.data(), count, kc, col, s.weight.data(), s.dist.data(),
                    s.work.data(), s.mean.data(), dmax2, miter);
                const std::ptrdiff_t pr = r / 2;
                if (computes && run.first_mean > static_cast<std::size_t>(out - coarse_image.data + pr))
                    run.first_mean = static_cast<std::size_t>(out - coarse_image.data + pr);
                flag[pr] = sum >= threshold ? 1 : 0;
                for (int32_t p = 0; p < planes; ++p) out[pr + p * coarse_plane] = s.mean[p];
            }
        }
        std::copy(s.mean.begin(), s.mean.end(), run.end_mean);
    });
}

}  // namespace

owned_buffer<int32_t> binomial_kernel(int32_t n) {
    if (n < 0 || n > largest_side)
        throw std::invalid_argument("binomial kernel side must lie in 0..18");
    owned_buffer<int32_t> table = new_int_buffer(n, n, 1);
    if (n == 0) return table;
    // Pascal's triangle, one row at a time, in two rows that swap roles.
    std::vector<int32_t> first(static_cast<std::size_t>(n), 0), second(first);
    first[0] = 1;
    second[0] = 1;
    for (int32_t i = 1; i < n; ++i) {
        for (int32_t j = 1; j < n; ++j) second[j] = first[j - 1] + first[j];
        first.swap(second);
    }
    for (int32_t a = 0; a < n; ++a)
        for (int32_t b = 0; b < n; ++b) table->at(b, a) = first[a] * first[b];
    return table;
}

void sbinfilt_level_roi(const buffer<double>& fine_image, const buffer<int32_t>& fine_ibuffer,
                        buffer<double>& coarse_image, buffer<int32_t>& coarse_ibuffer, double dmax2,
                        double cmin, int32_t roi_side, int32_t miter, std::FILE* log,
                        int32_t threads) {
    sbinfilt_level_roi(level0(fine_image), &fine_ibuffer, coarse_image, coarse_ibuffer, dmax2,
                       cmin, roi_side, miter, log, threads);
}

void sbinfilt_level_roi(const level0& fine_image, const buffer<int32_t>* fine_ibuffer,
                        buffer<double>& coarse_image, buffer<int32_t>& coarse_ibuffer, double dmax2,
                        double cmin, int32_t roi_side, int32_t miter, std::FILE* log,
                        int32_t threads) {
    // Only even sides centre on the children; above 18 the kernel overflows.
    if (roi_side % 2 != 0 || roi_side < 2 || roi_side > largest_side) {
        if (log) std::fprintf(log, "Error wrong roi_side value %d (not 2,4,6)\n", roi_side);
        return;
    }
    threads = resolve_threads(threads);
    lanes::with_planes(fine_image.planes(), [&](auto planes) {
        filter_level_roi<planes()>(fine_image, fine_ibuffer, coarse_image, coarse_ibuffer, dmax2,
                                   cmin, roi_side, miter, threads);
    });
}

}  // namespace spot
