// Pyramid support filter: every coarse pixel gets the robust mean colour of
// twelve fine pixels around its four children and a 0/1 flag saying whether
// enough of them agree on it.
//
// The per-parent procedure is a chain of short dependent sums (twelve terms
// in a fixed order), so one parent at a time leaves the processor waiting
// on each addition. Four parents of one coarse column run side by side
// instead, one per vector lane: every lane performs exactly the arithmetic of
// robust_mean (sbinfilt_parent.h) on its own parent, in the same order, so
// the results are the same to the last bit. Lanes that are done (pruning
// stopped, mean settled) keep their values through masked updates while the
// others go on. Half the time went into the library's cosine; where it can
// be matched bit for bit, four cosines are computed at once instead
// (sbinfilt_cosine.h).
#include <cmath>
#include <cstddef>
#include <vector>

#include "detect/find_blobs.h"
#include "detect/sbinfilt_cosine.h"
#include "detect/sbinfilt_parent.h"

namespace spot {
namespace {

using sbinfilt_detail::robust_mean;
using sbinfilt_detail::half_pi_squared;

constexpr int32_t member_count = 12;
// The 4 x 4 block around the children (2pr, 2pc) .. (2pr + 1, 2pc + 1)
// without its corners, column by column: this order decides every tie.
constexpr int32_t row_offset[member_count] = {0, 1, -1, 0, 1, 2, -1, 0, 1, 2, 0, 1};
constexpr int32_t col_offset[member_count] = {-1, -1, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2};

// ---------------------------------------------------------------------------
// Lanes. GCC/Clang vector types: arithmetic and comparisons work lane by
// lane (a comparison gives all-ones or zero per lane). The 32-byte type is
// one AVX register, or two SSE2 registers in the portable build; every helper
// is inlined, so no vector crosses a call (the pragma silences the warning
// about the calling convention such a call would have; templates are
// instantiated at the end of the file, so it holds for the whole file).
#pragma GCC diagnostic ignored "-Wpsabi"

constexpr int lanes = 4;
typedef double lane_double __attribute__((vector_size(lanes * sizeof(double))));
typedef int64_t lane_mask __attribute__((vector_size(lanes * sizeof(int64_t))));

#define SPOT_LANE_INLINE inline __attribute__((always_inline))

// a where m is set, else b.
SPOT_LANE_INLINE lane_double select(const lane_mask& m, const lane_double& a,
                                    const lane_double& b) {
    return m ? a : b;
}
SPOT_LANE_INLINE bool any(const lane_mask& m) {
    int64_t acc = 0;
    for (int l = 0; l < lanes; ++l) acc |= m[l];
    return acc != 0;
}
SPOT_LANE_INLINE lane_double splat(double v) { return lane_double{} + v; }

// The gathered members of `lanes` parents: kc = ibuffer value as double,
// colour 0 where the count is 0 (or the member is outside the level).
template <int P>
struct lane_members {
    lane_double kc[member_count];
    lane_double colour[P][member_count];
};

// What robust_mean leaves per lane: the working mean where one was computed
// (has_mean), and the last support sum.
template <int P>
struct lane_result {
    lane_double mean[P];
    lane_mask has_mean;
    lane_double s;
};

// Weighted mean over s of the lanes in `m` (s > 0 there); `moved` gets the
// lanes whose mean changed in some plane.
template <int P>
SPOT_LANE_INLINE void lane_update_mean(const lane_members<P>& in,
                                       const lane_double (&weight)[member_count],
                                       const lane_double& s, const lane_mask& m,
                                       lane_double (&mean)[P], lane_mask& moved) {
    const lane_double inv = 1.0 / select(m, s, splat(1.0));
    lane_double work[member_count];
    for (int32_t k = 0; k < member_count; ++k) work[k] = in.kc[k] * weight[k];
    moved = lane_mask{};
    for (int p = 0; p < P; ++p) {
        lane_double acc = splat(0.0);
        for (int32_t k = 0; k < member_count; ++k) acc += work[k] * in.colour[p][k];
        const lane_double mp = acc * inv;
        moved |= m & (mp != mean[p]);
        mean[p] = select(m, mp, mean[p]);
    }
}

// Squared distance of every member to the working mean, planes in order.
template <int P>
SPOT_LANE_INLINE void lane_distances(const lane_members<P>& in, const lane_double (&mean)[P],
                                     lane_double (&dist)[member_count]) {
    for (int32_t k = 0; k < member_count; ++k) {
        const lane_double t = in.colour[0][k] - mean[0];
        lane_double d = t * t;
        for (int p = 1; p < P; ++p) {
            const lane_double u = in.colour[p][k] - mean[p];
            d += u * u;
        }
        dist[k] = d;
    }
}

// The cosines of the weights, cos[k] = cos(sqrt(q[k])) lane by lane: the
// library's own functions, one call per argument (an argument of 0 has
// cosine 1 and needs none) ...
struct library_cosine {
    static SPOT_LANE_INLINE void apply(const lane_double (&q)[member_count],
                                       lane_double (&cos)[member_count]) {
        for (int32_t k = 0; k < member_count; ++k)
            for (int l = 0; l < lanes; ++l)
                cos[k][l] = q[k][l] == 0.0 ? 1.0 : std::cos(std::sqrt(q[k][l]));
    }
};
#if defined(SPOT_HAVE_COSINE4)
// ... or the same bits four at a time (sbinfilt_cosine.h), where the
// library was found to compute exactly that.
struct table_cosine {
    static SPOT_LANE_INLINE void apply(const lane_double (&q)[member_count],
                                       lane_double (&cos)[member_count]) {
        if (!sbinfilt_detail::rounding_to_nearest()) return library_cosine::apply(q, cos);
        // A vector of doubles may be read and written as its doubles.
        sbinfilt_detail::cosines_of_roots(reinterpret_cast<const double*>(q),
                                          reinterpret_cast<double*>(cos), member_count * lanes);
    }
};
#endif

// robust_mean<12, P, false> on every lane (see sbinfilt_parent.h for the
// procedure; the weight's argument is formed the same way, as
// sqrt(d / dmax2 * (pi/2)^2), and its cosine is the library's).
template <int P, typename Cosine>
SPOT_LANE_INLINE void lane_robust_mean(const lane_members<P>& in, double dmax2, int32_t miter,
                                       lane_result<P>& out) {
    const lane_double limit = splat(dmax2), zero = splat(0.0);
    lane_double weight[member_count], dist[member_count];
    for (int32_t k = 0; k < member_count; ++k) weight[k] = splat(1.0);
    out.has_mean = lane_mask{};
    out.s = zero;

    // Prune: the lanes in `pruning` still remove members.
    lane_mask pruning = ~lane_mask{};
    do {
        lane_double s = zero;
        for (int32_t k = 0; k < member_count; ++k) s += in.kc[k] * weight[k];
        out.s = select(pruning, s, out.s);
        const lane_mask live = pruning & (s > zero);
        if (!any(live)) break;
        lane_mask moved;
        lane_update_mean(in, weight, s, live, out.mean, moved);
        out.has_mean |= live;
        lane_distances(in, out.mean, dist);
        // Strict >, from 0.0: ties go to the lowest k, distance 0 never wins.
        lane_double far = splat(-1.0), dfar = zero;
        for (int32_t k = 0; k < member_count; ++k) {
            const lane_mask farther = (in.kc[k] * weight[k] != zero) & (dist[k] > dfar);
            far = select(farther, splat(k), far);
            dfar = select(farther, dist[k], dfar);
        }
        pruning = live & (far >= zero) & (dfar >= limit);
        for (int32_t k = 0; k < member_count; ++k)
            weight[k] = select(pruning & (far == splat(k)), zero, weight[k]);
    } while (any(pruning));

    // Reweight the lanes with a positive support; a lane whose mean did not
    // move would repeat its pass bit for bit and drops out.
    // The first pass measures against the mean pruning left, from which the
    // distances at hand were taken.
    lane_mask reweighting = out.s > zero;
    for (int32_t it = 0; it < miter && any(reweighting); ++it) {
        if (it > 0) lane_distances(in, out.mean, dist);
        lane_mask near[member_count];
        lane_double q[member_count], cos[member_count];
        for (int32_t k = 0; k < member_count; ++k) {
            near[k] = (in.kc[k] != zero) & (dist[k] < limit);
            // Lanes that need no weight get cosine 1 for nothing.
            q[k] = select(reweighting & near[k], dist[k] / limit * half_pi_squared, zero);
        }
        Cosine::apply(q, cos);
        // Lanes that are not reweighting get weights too, but their sums
        // and means are left as they were.
        lane_double s = zero;
        for (int32_t k = 0; k < member_count; ++k) {
            weight[k] = select(near[k], cos[k] * cos[k], zero);
            s += weight[k];  // adding 0.0 for the others changes no bit
        }
        out.s = select(reweighting, s, out.s);
        const lane_mask live = reweighting & (s > zero);
        lane_mask moved = lane_mask{};
        if (any(live)) lane_update_mean(in, weight, s, live, out.mean, moved);
        reweighting = live & moved;
    }
}

// A lane past the end of the column: no member, no mean, nothing written.
template <int P>
SPOT_LANE_INLINE void clear_lane(lane_members<P>& g, int l) {
    for (int32_t k = 0; k < member_count; ++k) {
        g.kc[k][l] = 0.0;
        for (int p = 0; p < P; ++p) g.colour[p][k][l] = 0.0;
    }
}

// Members outside the level and members with ibuffer 0 keep colour 0, so
// that not even a non-finite colour under a 0 reaches the sums.
template <int P>
SPOT_LANE_INLINE void gather_lane(lane_members<P>& g, int l, const double* image,
                                  const int32_t* ibuf, std::ptrdiff_t fine_plane,
                                  const std::ptrdiff_t (&offset)[member_count], int32_t rows,
                                  int32_t cols, int32_t r, int32_t c, bool interior) {
    const std::ptrdiff_t base = r + static_cast<std::ptrdiff_t>(rows) * c;
    for (int32_t k = 0; k < member_count; ++k) {
        const int32_t rr = r + row_offset[k], cc = c + col_offset[k];
        const bool inside = interior || (rr >= 0 && rr < rows && cc >= 0 && cc < cols);
        const int32_t count = inside ? ibuf[base + offset[k]] : 0;
        g.kc[k][l] = static_cast<double>(count);
        for (int p = 0; p < P; ++p)
            g.colour[p][k][l] = count != 0 ? image[base + offset[k] + p * fine_plane] : 0.0;
    }
}

// The same for four parents that are all inside, without the range checks:
// their fine pixels lie two rows apart, so member k of lane l is at
// base + offset[k] + 2 l.
template <int P>
SPOT_LANE_INLINE void gather_interior(lane_members<P>& g, const double* image, const int32_t* ibuf,
                                      std::ptrdiff_t fine_plane,
                                      const std::ptrdiff_t (&offset)[member_count],
                                      std::ptrdiff_t base) {
    static_assert(lanes == 4, "four lanes, four rows of parents");
    for (int32_t k = 0; k < member_count; ++k) {
        const int32_t* n = ibuf + base + offset[k];
        const lane_double count = {static_cast<double>(n[0]), static_cast<double>(n[2]),
                                   static_cast<double>(n[4]), static_cast<double>(n[6])};
        const lane_mask counted = count != splat(0.0);
        g.kc[k] = count;
        for (int p = 0; p < P; ++p) {
            const double* v = image + base + offset[k] + p * fine_plane;
            g.colour[p][k] = select(counted, lane_double{v[0], v[2], v[4], v[6]}, splat(0.0));
        }
    }
}

template <int P, typename Cosine>
SPOT_LANE_INLINE void filter_level_lanes(const buffer<double>& fine_image,
                                         const buffer<int32_t>& fine_ibuffer,
                                         buffer<double>& coarse_image,
                                         buffer<int32_t>& coarse_ibuffer, double dmax2,
                                         double cmin, int32_t miter) {
    const int32_t rows = fine_image.rows;
    const int32_t cols = fine_image.cols;
    const std::ptrdiff_t fine_plane = static_cast<std::ptrdiff_t>(fine_image.plane_size());
    const int32_t coarse_rows = coarse_image.rows;
    const std::ptrdiff_t coarse_plane = static_cast<std::ptrdiff_t>(coarse_image.plane_size());
    const double threshold = member_count * cmin;

    std::ptrdiff_t offset[member_count];
    for (int32_t k = 0; k < member_count; ++k)
        offset[k] = row_offset[k] + static_cast<std::ptrdiff_t>(rows) * col_offset[k];

    double carried[P] = {};  // the working mean, carried from parent to parent
    lane_members<P> g;
    lane_result<P> res{};
    for (int32_t c = 0; c < cols; c += 2) {
        const bool interior_column = c >= 1 && c + 2 < cols;
        double* out = coarse_image.data + static_cast<std::ptrdiff_t>(coarse_rows) * (c / 2);
        int32_t* flag = coarse_ibuffer.data + static_cast<std::ptrdiff_t>(coarse_rows) * (c / 2);
        for (int32_t pr0 = 0; pr0 < coarse_rows; pr0 += lanes) {
            const int n = coarse_rows - pr0 < lanes ? coarse_rows - pr0 : lanes;
            const int32_t r0 = 2 * pr0;
            if (n == lanes && interior_column && r0 >= 1 && r0 + 2 * lanes < rows) {
                gather_interior(g, fine_image.data, fine_ibuffer.data, fine_plane, offset,
                                r0 + static_cast<std::ptrdiff_t>(rows) * c);
            } else {
                for (int l = 0; l < lanes; ++l) {
                    const int32_t r = r0 + 2 * l;
                    if (l < n)
                        gather_lane(g, l, fine_image.data, fine_ibuffer.data, fine_plane, offset,
                                    rows, cols, r, c, interior_column && r >= 1 && r + 2 < rows);
                    else
                        clear_lane(g, l);
                }
            }
            lane_robust_mean<P, Cosine>(g, dmax2, miter, res);
            // In visiting order: a parent without any member of non-zero
            // count takes the mean its predecessor left.
            for (int l = 0; l < n; ++l) {
                const std::ptrdiff_t pr = pr0 + l;
                if (res.has_mean[l])
                    for (int p = 0; p < P; ++p) carried[p] = res.mean[p][l];
                flag[pr] = res.s[l] >= threshold ? 1 : 0;
                for (int p = 0; p < P; ++p) out[pr + p * coarse_plane] = carried[p];
            }
        }
    }
}

// The lane filter is compiled for AVX2 (one register per four lanes) and
// runs where the processor has it, with the four-at-a-time cosine where that
// matches the library's. Without AVX2 (or off x86-64) the parents go one at
// a time: split into SSE2 halves and waiting on one library cosine per lane,
// the lanes would be slower than that. The lane arithmetic is compiled
// without fused multiply-adds, so every variant rounds identically.
#if defined(SPOT_HAVE_COSINE4)
template <int P, typename Cosine>
__attribute__((target("avx2"))) void filter_level_lanes_avx2(
    const buffer<double>& fi, const buffer<int32_t>& fb, buffer<double>& ci,
    buffer<int32_t>& cb, double dmax2, double cmin, int32_t miter) {
    filter_level_lanes<P, Cosine>(fi, fb, ci, cb, dmax2, cmin, miter);
}

enum class lane_variant { none, avx2, avx2_table_cosine };

lane_variant pick_variant() {
    if (!__builtin_cpu_supports("avx2")) return lane_variant::none;
    if (__builtin_cpu_supports("fma") && sbinfilt_detail::cosines_match_library())
        return lane_variant::avx2_table_cosine;
    return lane_variant::avx2;
}
#endif

// Runs the lane filter if this processor has one; false if it has not.
template <int P>
bool run_lanes(const buffer<double>& fi, const buffer<int32_t>& fb, buffer<double>& ci,
               buffer<int32_t>& cb, double dmax2, double cmin, int32_t miter) {
#if defined(SPOT_HAVE_COSINE4)
    static const lane_variant variant = pick_variant();
    if (variant == lane_variant::avx2_table_cosine) {
        filter_level_lanes_avx2<P, table_cosine>(fi, fb, ci, cb, dmax2, cmin, miter);
        return true;
    }
    if (variant == lane_variant::avx2) {
        filter_level_lanes_avx2<P, library_cosine>(fi, fb, ci, cb, dmax2, cmin, miter);
        return true;
    }
#else
    (void)fi, (void)fb, (void)ci, (void)cb, (void)dmax2, (void)cmin, (void)miter;
#endif
    return false;
}

#undef SPOT_LANE_INLINE

// ---------------------------------------------------------------------------
// One parent at a time; P > 0 fixes the plane count, 0 takes it from the
// image.
template <int P>
void filter_level(const buffer<double>& fine_image, const buffer<int32_t>& fine_ibuffer,
                  buffer<double>& coarse_image, buffer<int32_t>& coarse_ibuffer, double dmax2,
                  double cmin, int32_t miter) {
    const int32_t rows = fine_image.rows;
    const int32_t cols = fine_image.cols;
    const int32_t planes = P > 0 ? P : fine_image.planes;
    const std::ptrdiff_t fine_plane = static_cast<std::ptrdiff_t>(fine_image.plane_size());
    const std::ptrdiff_t coarse_rows = coarse_image.rows;
    const std::ptrdiff_t coarse_plane = static_cast<std::ptrdiff_t>(coarse_image.plane_size());
    const double threshold = member_count * cmin;

    std::ptrdiff_t offset[member_count];
    for (int32_t k = 0; k < member_count; ++k)
        offset[k] = row_offset[k] + static_cast<std::ptrdiff_t>(rows) * col_offset[k];

    const std::size_t np = static_cast<std::size_t>(planes);
    int32_t count[member_count];
    double kc[member_count], weight[member_count], dist[member_count], work[member_count];
    std::vector<double> colour(member_count * np, 0.0);
    std::vector<double> mean(np, 0.0);  // carried from parent to parent
    double* const col = colour.data();

    const double* const image = fine_image.data;
    const int32_t* const ibuf = fine_ibuffer.data;

    // Members outside the level and members with ibuffer 0 keep colour 0, so
    // that not even a non-finite colour under a 0 reaches the sums.
    const auto gather_interior = [&](std::ptrdiff_t base) {
        for (int32_t k = 0; k < member_count; ++k) {
            count[k] = ibuf[base + offset[k]];
            kc[k] = static_cast<double>(count[k]);
        }
        for (int32_t p = 0; p < planes; ++p) {
            const double* src = image + base + p * fine_plane;
            double* dst = col + p * member_count;
            for (int32_t k = 0; k < member_count; ++k) {
                const double v = src[offset[k]];
                dst[k] = count[k] != 0 ? v : 0.0;
            }
        }
    };
    const auto gather_border = [&](int32_t r, int32_t c, std::ptrdiff_t base) {
        for (int32_t k = 0; k < member_count; ++k) {
            const int32_t rr = r + row_offset[k], cc = c + col_offset[k];
            const bool inside = rr >= 0 && rr < rows && cc >= 0 && cc < cols;
            count[k] = inside ? ibuf[base + offset[k]] : 0;
            kc[k] = static_cast<double>(count[k]);
        }
        for (int32_t p = 0; p < planes; ++p) {
            const double* src = image + base + p * fine_plane;
            double* dst = col + p * member_count;
            for (int32_t k = 0; k < member_count; ++k)
                dst[k] = count[k] != 0 ? src[offset[k]] : 0.0;
        }
    };

    for (int32_t c = 0; c < cols; c += 2) {
        const bool interior_column = c >= 1 && c + 2 < cols;
        double* out = coarse_image.data + coarse_rows * (c / 2);
        int32_t* flag = coarse_ibuffer.data + coarse_rows * (c / 2);
        for (int32_t r = 0; r < rows; r += 2) {
            const std::ptrdiff_t base = r + static_cast<std::ptrdiff_t>(rows) * c;
            if (interior_column && r >= 1 && r + 2 < rows)
                gather_interior(base);
            else
                gather_border(r, c, base);
            const double s =
                robust_mean<member_count, P, false>(member_count, planes, nullptr, count, kc, col,
                                                    weight, dist, work, mean.data(), dmax2, miter);
            const std::ptrdiff_t pr = r / 2;
            flag[pr] = s >= threshold ? 1 : 0;
            for (int32_t p = 0; p < planes; ++p) out[pr + p * coarse_plane] = mean[p];
        }
    }
}

// The lanes where the processor has them, else one parent at a time.
template <int P>
void filter_level_fastest(const buffer<double>& fi, const buffer<int32_t>& fb, buffer<double>& ci,
                          buffer<int32_t>& cb, double dmax2, double cmin, int32_t miter) {
    if (!run_lanes<P>(fi, fb, ci, cb, dmax2, cmin, miter))
        filter_level<P>(fi, fb, ci, cb, dmax2, cmin, miter);
}

}  // namespace

void sbinfilt_level(const buffer<double>& fine_image, const buffer<int32_t>& fine_ibuffer,
                    buffer<double>& coarse_image, buffer<int32_t>& coarse_ibuffer, double dmax2,
                    double cmin, int32_t miter) {
    const buffer<double>& fi = fine_image;
    const buffer<int32_t>& fb = fine_ibuffer;
    buffer<double>& ci = coarse_image;
    buffer<int32_t>& cb = coarse_ibuffer;
    switch (fine_image.planes) {
        case 1: filter_level_fastest<1>(fi, fb, ci, cb, dmax2, cmin, miter); break;
        case 2: filter_level_fastest<2>(fi, fb, ci, cb, dmax2, cmin, miter); break;
        case 3: filter_level_fastest<3>(fi, fb, ci, cb, dmax2, cmin, miter); break;
        case 4: filter_level_fastest<4>(fi, fb, ci, cb, dmax2, cmin, miter); break;
        default: filter_level<0>(fi, fb, ci, cb, dmax2, cmin, miter); break;
    }
}

void sbinfilt_pyramid(pyramid<double>& images, pyramid<int32_t>& ibuffers, int32_t nsc, double dmax,
                      double cmin, int32_t roi_side, int32_t miter, std::FILE* log) {
    const double dmax2 = dmax * dmax;
    // Bottom-up: level i + 1 is complete before it is read as the next fine level.
    for (int32_t i = 0; i + 1 < nsc; ++i) {
        if (roi_side >= 1)
            sbinfilt_level_roi(images.level(i), ibuffers.level(i), images.mutable_level(i + 1),
                               ibuffers.mutable_level(i + 1), dmax2, cmin, roi_side, miter, log);
        else
            sbinfilt_level(images.level(i), ibuffers.level(i), images.mutable_level(i + 1),
                           ibuffers.mutable_level(i + 1), dmax2, cmin, miter);
    }
}

}  // namespace spot
