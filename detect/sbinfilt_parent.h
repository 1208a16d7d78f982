// The per-parent robust mean shared by the two support filters.
//
// A parent's members arrive gathered into plain arrays: their counts (the
// fine ibuffer values, 0 outside the level), kc = kernel weight x count as
// double (the count alone for the twelve-member filter), and their colours
// plane by plane (colour[p * members + k]). robust_mean prunes the farthest
// member while it lies at dmax or beyond, then runs `miter` cos^2 reweighting
// passes (weights from sbinfilt_weight.h), updates the working mean and
// returns the last support sum.
//
// The sums run over k ascending, plane by plane, in double, and a mean is the
// weighted sum times the reciprocal of the support.
//
// M and P fix the member and plane counts at compile time when positive
// (0: taken from the arguments). Kernel says whether the support sums carry
// the kernel weights; without it every kernel weight is 1 and the
// multiplications by it are left out, which changes no bit.
//
// The region-of-interest filter runs it one parent at a time; the
// twelve-member filter has its own four-parent form (sbinfilt.cpp).
//
// Both filters split a level pair into runs of coarse columns for threads
// (filter_in_runs below).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/parallel.h"
#include "detect/sbinfilt_weight.h"

namespace spot::sbinfilt_detail {

// What a run of coarse columns leaves for the working mean that carries over
// from parent to parent: the first parent of the run (index in the coarse
// plane) that computed a mean, or the run's end when none did, and the
// working mean at the run's end (planes doubles, meaningful only when some
// parent of the run computed one).
struct column_run {
    std::size_t first_mean;
    double* end_mean;
};

// Filters a level pair as runs of coarse columns handed out to `threads`
// threads. filter(j0, j1, worker, run) filters coarse columns j0 .. j1 - 1
// as one pass that starts with a working mean of zero, writes every flag and
// colour there, and fills `run`. Each parent's computation depends on the
// carried mean only where it computes none, so only the parents before a
// run's first mean can be wrong; they get the mean carried over from the
// runs before, in visiting order. The result is the bits of one pass over
// the whole level, for every thread count.
template <typename Filter>
void filter_in_runs(buffer<double>& coarse_image, int32_t threads, Filter&& filter) {
    const std::size_t rows = static_cast<std::size_t>(coarse_image.rows);
    const std::size_t planes = static_cast<std::size_t>(coarse_image.planes);
    const std::size_t plane = coarse_image.plane_size();
    const column_runs runs(coarse_image.cols, plane, threads, 16);
    std::vector<std::size_t> first(static_cast<std::size_t>(runs.count));
    std::vector<double> ends(first.size() * planes, 0.0);
    runs.each([&](int64_t i, int32_t j0, int32_t j1, int32_t worker) {
        column_run run{0, ends.data() + static_cast<std::size_t>(i) * planes};
        filter(j0, j1, worker, run);
        first[static_cast<std::size_t>(i)] = run.first_mean;
    });
    if (runs.count <= 1) return;  // the first run starts from zero, as the level does

    // The mean each run receives, in visiting order.
    std::vector<double> incoming(ends.size(), 0.0);
    for (int64_t i = 1; i < runs.count; ++i) {
        const std::size_t prev = static_cast<std::size_t>(i - 1);
        const bool had_mean = first[prev] < rows * static_cast<std::size_t>(runs.end(i - 1));
        const double* from = had_mean ? &ends[prev * planes] : &incoming[prev * planes];
        std::copy(from, from + planes, &incoming[(prev + 1) * planes]);
    }
    parallel_for(runs.threads, runs.count - 1, [&](int64_t j, int32_t) {
        const std::size_t i = static_cast<std::size_t>(j + 1);
        const double* mean = &incoming[i * planes];
        for (std::size_t p = 0; p < planes; ++p) {
            double* out = coarse_image.data + p * plane;
            for (std::size_t e = rows * static_cast<std::size_t>(runs.start(j + 1)); e < first[i];
                 ++e)
                out[e] = mean[p];
        }
    });
}

template <int M, int P, bool Kernel>
inline double robust_mean(int32_t members, int32_t planes, const double* __restrict kernel,
                          const int32_t* __restrict count, const double* __restrict kc,
                          const double* __restrict colour, double* __restrict weight,
                          double* __restrict dist, double* __restrict work, double* __restrict mean,
                          double dmax2, int32_t miter) {
    const int32_t m = M > 0 ? M : members;
    const int32_t np = P > 0 ? P : planes;

    // Weighted mean of the members over s (s > 0); says whether it moved.
    // work[k] holds the member's factor kc * weight, formed once for all planes.
    const auto update_mean = [&](double s) {
        const double inv = 1.0 / s;
        for (int32_t k = 0; k < m; ++k) work[k] = kc[k] * weight[k];
        bool moved = false;
        if constexpr (P == 1 || P == 3) {
            // Planes side by side: independent sums, each still k ascending.
            double acc[3] = {0.0, 0.0, 0.0};
            for (int32_t k = 0; k < m; ++k) {
                acc[0] += work[k] * colour[k];
                if constexpr (P == 3) {
                    acc[1] += work[k] * colour[m + k];
                    acc[2] += work[k] * colour[2 * m + k];
                }
            }
            for (int32_t p = 0; p < P; ++p) {
                const double mp = acc[p] * inv;
                moved |= mp != mean[p];
                mean[p] = mp;
            }
        } else {
            for (int32_t p = 0; p < np; ++p) {
                const double* col = colour + static_cast<std::ptrdiff_t>(p) * m;
                double acc = 0.0;
                for (int32_t k = 0; k < m; ++k) acc += work[k] * col[k];
                const double mp = acc * inv;
                moved |= mp != mean[p];
                mean[p] = mp;
            }
        }
        return moved;
    };
    // Squared distance of every member to the working mean, planes in order
    // (0.0 + t * t is t * t: the first plane needs no running sum).
    const auto distances = [&]() {
        if (np == 0) {
            for (int32_t k = 0; k < m; ++k) dist[k] = 0.0;
            return;
        }
        for (int32_t k = 0; k < m; ++k) {
            const double t = colour[k] - mean[0];
            double d = t * t;
            for (int32_t p = 1; p < np; ++p) {
                const double u = colour[static_cast<std::ptrdiff_t>(p) * m + k] - mean[p];
                d += u * u;
            }
            dist[k] = d;
        }
    };

    for (int32_t k = 0; k < m; ++k) weight[k] = 1.0;

    double s;
    for (;;) {
        s = 0.0;
        for (int32_t k = 0; k < m; ++k) s += kc[k] * weight[k];
        if (s <= 0.0) break;
        update_mean(s);
        distances();
        // Strict >, from 0.0: ties go to the lowest k, distance 0 never wins.
        int32_t far = -1;
        double dfar = 0.0;
        for (int32_t k = 0; k < m; ++k) {
            if (count[k] * weight[k] == 0.0) continue;
            if (dist[k] > dfar) {
                far = k;
                dfar = dist[k];
            }
        }
        if (far < 0 || !(dfar >= dmax2)) break;
        weight[far] = 0.0;
    }

    if (s > 0.0 && miter > 0) {
        const double inv_dmax2 = 1.0 / dmax2;
        for (int32_t it = 0; it < miter; ++it) {
            distances();
            s = 0.0;
            for (int32_t k = 0; k < m; ++k) {
                double w = 0.0;
                // Pruned members are judged afresh; members outside or with
                // ibuffer 0 never are.
                if (count[k] != 0 && dist[k] < dmax2) {
                    w = support_weight(dist[k], inv_dmax2);
                    s += Kernel ? kernel[k] * w : w;
                }
                weight[k] = w;
            }
            // A pass that leaves the mean where it was makes every later
            // pass repeat it bit for bit: the rest can be skipped.
            if (!(s > 0.0) || !update_mean(s)) break;
        }
    }
    return s;
}

}  // namespace spot::sbinfilt_detail
