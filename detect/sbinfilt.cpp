// Pyramid support filter: every coarse pixel gets the robust mean colour of
// twelve fine pixels around its four children and a 0/1 flag saying whether
// enough of them agree on it.
//
// The per-parent procedure is a chain of short dependent sums, so one parent
// at a time leaves the processor waiting on each addition. Four parents of
// one coarse column run side by side instead, one per vector lane; lanes
// that are done (pruning stopped, mean settled) keep their values through
// masked updates while the others go on.
//
// The members of four consecutive parents of a coarse column lie two fine
// rows apart. Each fine column is therefore first split by row parity into
// doubles (counts, colours, count x colour), with zeros above and below the
// level and for columns outside it: member k of the four parents is then
// four consecutive values of one half, and no parent needs a border case.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "core/parallel.h"
#include "detect/find_blobs.h"
#include "detect/lanes.h"
#include "detect/level_reader.h"
#include "detect/sbinfilt_parent.h"
#include "detect/sbinfilt_weight.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

// Rounding must not depend on how the compiler pairs multiplications and
// additions: the fused operations below are written out, the rest is not
// fused, in every build.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

namespace spot {
namespace {

using sbinfilt_detail::weight_coefficients;
using sbinfilt_detail::weight_terms;

constexpr int32_t member_count = 12;
// The 4 x 4 block around the children (2pr, 2pc) .. (2pr + 1, 2pc + 1)
// without its corners, column by column: this order decides every tie.
constexpr int32_t row_offset[member_count] = {0, 1, -1, 0, 1, 2, -1, 0, 1, 2, 0, 1};
constexpr int32_t col_offset[member_count] = {-1, -1, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2};

using lanes::lane_double;
using lanes::lane_int;
using lanes::lane_mask;
using lanes::width;

// The members of four parents, each quantity as twelve lane vectors; the
// planes of colour are `planes` consecutive groups of twelve. Members
// outside the level or with count 0 have colour 0, and a reach of 0, the
// squared distance below which they would get a weight; the others dmax2.
struct lane_members {
    lane_double kc[member_count];
    lane_mask counted[member_count];
    lane_double reach[member_count];
    lane_double* colour;
};

// The working mean of every lane (where has_mean says one was computed) and
// the last support sum.
struct lane_result {
    lane_double* mean;
    lane_mask has_mean;
    lane_double s;
};

// Where member k of parents pr0 .. pr0 + 3 lies in the split columns: at
// index pr0 + member_shift(k) of the half member_half(k) of the column of
// offset col_offset[k]. Fine row 2 pr + d is row pr + floor(d / 2) of the
// half of parity d & 1, stored one place down (the odd half starts with
// row -1).
constexpr int32_t member_half(int32_t k) { return row_offset[k] & 1; }
constexpr int32_t member_shift(int32_t k) { return 1 + (row_offset[k] - member_half(k)) / 2; }

// Four fine columns c - 1 .. c + 2, split by row parity, in a ring indexed
// by column modulo 4: each fine column is split once per level pair.
// Per column: 1 + planes quantities (count, colours), each as an even and an
// odd half of `half` doubles.
class split_columns {
public:
    split_columns(int32_t planes, int32_t coarse_rows)
        : planes_(planes),
          half_(static_cast<std::size_t>(coarse_rows) + 2 * lanes::width),
          column_(2 * half_ * (1 + static_cast<std::size_t>(planes))),
          store_(4 * column_, 0.0) {
        for (int32_t k = 0; k < member_count; ++k)
            member_at_[k] = static_cast<std::size_t>(member_half(k)) * half_ + member_shift(k);
    }

    // Column x of the fine level; zeros where x is outside it.
    void fill(detail::level_reader& fine, int32_t x) {
        double* col = column(x);
        if (x < 0 || x >= fine.cols()) {
            std::fill(col, col + column_, 0.0);
            return;
        }
        const int32_t rows = fine.rows();
        // Row 2i goes to place 1 + i of the even half, row 2i + 1 to place
        // 1 + i of the odd half; place 0 and the places past the last row
        // read as outside the level.
        const std::size_t filled = 1 + static_cast<std::size_t>(rows) / 2;
        for (std::size_t q = 0; q <= static_cast<std::size_t>(planes_); ++q) {
            double* even = col + 2 * half_ * q;
            double* odd = even + half_;
            even[0] = 0.0;
            odd[0] = 0.0;
            std::fill(even + filled + (rows & 1), even + half_, 0.0);
            std::fill(odd + filled, odd + half_, 0.0);
        }
        // One quantity at a time, two rows a step.
        const int32_t pairs = rows / 2;
        double* even = col + 1;
        double* odd = col + half_ + 1;
        if (fine.unit_counts()) {
            // Every count 1: the colours go straight from level 0 into the
            // halves, without a converted column between.
            std::fill(even, even + pairs + (rows & 1), 1.0);
            std::fill(odd, odd + pairs, 1.0);
            for (int32_t p = 0; p < planes_; ++p) {
                level0_rows(fine.level(), x, p, 0, 2, pairs + (rows & 1), even + 2 * half_ * (1 + p));
                level0_rows(fine.level(), x, p, 1, 2, pairs, odd + 2 * half_ * (1 + p));
            }
            return;
        }
        const std::size_t plane = fine.stride();
        const int32_t* n = fine.counts(x);
        const double* v = fine.image(x);
        for (int32_t i = 0; i < pairs; ++i) {
            even[i] = static_cast<double>(n[2 * i]);
            odd[i] = static_cast<double>(n[2 * i + 1]);
        }
        if (rows & 1) even[pairs] = static_cast<double>(n[rows - 1]);
        // Colour 0 under a count of 0, so that not even a non-finite colour
        // there reaches the sums.
        for (int32_t p = 0; p < planes_; ++p) {
            const double* vp = v + p * plane;
            double* ep = even + 2 * half_ * (1 + p);
            double* op = odd + 2 * half_ * (1 + p);
            for (int32_t i = 0; i < pairs; ++i) {
                ep[i] = n[2 * i] != 0 ? vp[2 * i] : 0.0;
                op[i] = n[2 * i + 1] != 0 ? vp[2 * i + 1] : 0.0;
            }
            if (rows & 1) ep[pairs] = n[rows - 1] != 0 ? vp[rows - 1] : 0.0;
        }
    }

    // Where the members of parents pr0 .. pr0 + 3 above fine columns c,
    // c + 1 start: member k at at[col_offset[k] + 1] + member_at(k), plane p
    // of its colour quantity_step() (1 + p) further on.
    void member_columns(int32_t c, int32_t pr0, const double* (&at)[4]) const {
        for (int32_t j = 0; j < 4; ++j) at[j] = column(c - 1 + j) + pr0;
    }
    std::size_t member_at(int32_t k) const { return member_at_[k]; }
    std::size_t quantity_step() const { return 2 * half_; }

private:
    double* column(int32_t x) { return store_.data() + (x & 3) * column_; }
    const double* column(int32_t x) const { return store_.data() + (x & 3) * column_; }

    int32_t planes_;
    std::size_t half_;
    std::size_t column_;
    std::vector<double> store_;
    std::size_t member_at_[member_count];
};

// What one thread needs for runs of coarse columns: the fine level's reader,
// the split columns, the colours and working mean of four lanes (new[] of
// the vector type itself, which aligns it; a std::vector would drop the
// type's alignment) and the mean carried from parent to parent.
struct level_scratch {
    level_scratch(int32_t planes, int32_t coarse_rows, const level0& fine_image,
                  const buffer<int32_t>* fine_counts, bool binary)
        : fine(fine_image, fine_counts),
          binary_counts(binary),
          split(planes, coarse_rows),
          lane_values(new lane_double[(member_count + 1) * static_cast<std::size_t>(planes)]()),
          carried(static_cast<std::size_t>(planes), 0.0) {}
    detail::level_reader fine;
    bool binary_counts;  // every count of the fine level is 0 or 1
    split_columns split;
    std::unique_ptr<lane_double[]> lane_values;
    std::vector<double> carried;
};

// The level loop, compiled twice: for AVX2 with the fused multiply-add
// instruction, chosen at run time where the processor has both
// (lanes::use_avx2), and for the baseline processor.
#if defined(__x86_64__)
SPOT_TARGET_BEGIN("avx2,fma")
namespace lanes_avx2 {
#define SPOT_LANES_AVX2 1
#define SPOT_LANES_FMA 1
#include "detect/sbinfilt_lanes.inc"
#undef SPOT_LANES_FMA
#undef SPOT_LANES_AVX2
}  // namespace lanes_avx2
SPOT_TARGET_END
#endif

namespace lanes_portable {
#include "detect/sbinfilt_lanes.inc"
}  // namespace lanes_portable

// Whether every count is 0 or 1, looked at on the threads (a level's
// counts are several megabytes).
bool all_flags(const buffer<int32_t>& counts, int32_t threads) {
    const column_runs runs(counts.cols, counts.size(), threads, 1 << 20);
    const std::size_t rows = static_cast<std::size_t>(counts.rows);
    std::atomic<bool> flags{true};
    runs.each([&](int64_t, int32_t first, int32_t end, int32_t) {
        if (!flags.load(std::memory_order_relaxed)) return;
        const int32_t* from = counts.data + rows * static_cast<std::size_t>(first);
        const int32_t* to = counts.data + rows * static_cast<std::size_t>(end);
        if (!std::all_of(from, to, [](int32_t n) { return n == 0 || n == 1; }))
            flags.store(false, std::memory_order_relaxed);
    });
    if (!flags) return false;
    // Planes after the first, where a caller gives them, one pass.
    return std::all_of(counts.data + counts.plane_size(), counts.data + counts.size(),
                       [](int32_t n) { return n == 0 || n == 1; });
}

template <int P>
void filter_level(const level0& fi, const buffer<int32_t>* fb, buffer<double>& ci,
                  buffer<int32_t>& cb, double dmax2, double cmin, int32_t miter,
                  int32_t threads) {
    if (ci.rows == 0 || fi.cols() == 0) return;
    const bool avx2 = lanes::use_avx2();
    const int32_t planes = P > 0 ? P : fi.planes();
    // True of level 0 without weights, of masks, and of the flags of the
    // levels above.
    const bool binary = !fb || all_flags(*fb, threads);
    std::vector<std::unique_ptr<level_scratch>> scratch(static_cast<std::size_t>(threads));
    sbinfilt_detail::filter_in_runs(
        ci, threads,
        [&](int32_t j0, int32_t j1, int32_t worker, sbinfilt_detail::column_run& run) {
            std::unique_ptr<level_scratch>& mine = scratch[static_cast<std::size_t>(worker)];
            if (!mine) mine = std::make_unique<level_scratch>(planes, ci.rows, fi, fb, binary);
#if defined(__x86_64__)
            if (avx2)
                return lanes_avx2::filter_columns_lanes<P>(ci, cb, dmax2, cmin, miter, j0,
                                                           j1, *mine, run);
#endif
            (void)avx2;
            lanes_portable::filter_columns_lanes<P>(ci, cb, dmax2, cmin, miter, j0, j1,
                                                    *mine, run);
        });
}

}  // namespace

void sbinfilt_level(const level0& fine_image, const buffer<int32_t>* fine_ibuffer,
                    buffer<double>& coarse_image, buffer<int32_t>& coarse_ibuffer, double dmax2,
                    double cmin, int32_t miter, int32_t threads) {
    threads = resolve_threads(threads);
    lanes::with_planes(fine_image.planes(), [&](auto planes) {
        filter_level<planes()>(fine_image, fine_ibuffer, coarse_image, coarse_ibuffer, dmax2,
                               cmin, miter, threads);
    });
}

void sbinfilt_level(const buffer<double>& fine_image, const buffer<int32_t>& fine_ibuffer,
                    buffer<double>& coarse_image, buffer<int32_t>& coarse_ibuffer, double dmax2,
                    double cmin, int32_t miter, int32_t threads) {
    sbinfilt_level(level0(fine_image), &fine_ibuffer, coarse_image, coarse_ibuffer, dmax2, cmin,
                   miter, threads);
}

void sbinfilt_pyramid(pyramid<double>& images, pyramid<int32_t>& ibuffers, int32_t nsc, double dmax,
                      double cmin, int32_t roi_side, int32_t miter, std::FILE* log,
                      int32_t threads) {
    const double dmax2 = dmax * dmax;
    threads = resolve_threads(threads);
    // Bottom-up: level i + 1 is complete before it is read as the next fine level.
    // Level 0 is read as it is held: samples or doubles, with or without
    // counts.
    for (int32_t i = 0; i + 1 < nsc; ++i) {
        const level0 fine = i == 0 ? images.base() : level0(images.level(i));
        const buffer<int32_t>* counts = i == 0 ? ibuffers.counts() : &ibuffers.level(i);
        if (roi_side >= 1)
            sbinfilt_level_roi(fine, counts, images.mutable_level(i + 1),
                               ibuffers.mutable_level(i + 1), dmax2, cmin, roi_side, miter, log,
                               threads);
        else
            sbinfilt_level(fine, counts, images.mutable_level(i + 1),
                           ibuffers.mutable_level(i + 1), dmax2, cmin, miter, threads);
    }
}

}  // namespace spot
