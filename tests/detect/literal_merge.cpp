/*
 * Merging copies the blob columns into working arrays, then keeps joining the closest candidate
 * pair of groups until none is near enough, recording each join as a link from the higher column
 * to the lower. The clean-up saves those zero-based links, drops small or flat groups, packs the
 * survivors and shifts the links to one-based, with 0 for a dropped root. Relabelling expects that
 * shifted form, so it has to follow the clean-up. The order of the arithmetic and of the candidate
 * walk is part of the result, because callers compare bits.
 */
#include "detect/literal_merge.h"

#include <algorithm>
#include <cmath>

namespace spot::test {
namespace {

// Needs a < b. Pairs (0,1), (0,2), (1,2), (0,3) land at 0, 1, 2, 3, so tri(0, n) is also the table
// size, and it gives 0 for n = 0.
std::size_t tri(int64_t a, int64_t b) { return static_cast<std::size_t>(b * (b - 1) / 2 + a); }

// Shortens only the link of the blob asked for. With 2 -> 1 -> 0, looking up 2 leaves 2 -> 0;
// blobs passed on the way keep their links. The final links depend on this, so full path
// compression would change them.
int32_t root_of(int32_t* merge_map, int32_t blob) {
    int32_t j = blob;
    while (merge_map[j] != j) j = merge_map[j];
    merge_map[blob] = j;
    return j;
}

void literal_combine(const double* ma, const double* mb, double* mo, const double* ca,
                     const double* cb, double* co, int32_t planes) {
    const double na = ma[0], nb = mb[0];
    const double n = na + nb;
    const double t = 1 / n;
    mo[0] = n;
    const double x = t * (na * ma[1] + nb * mb[1]);
    const double y = t * (na * ma[2] + nb * mb[2]);
    mo[1] = x;
    mo[2] = y;
    // Adding the squared mean turns each variance into a mean square, which can be pooled by area
    // before the new squared mean is taken off. Two blobs of area 1 at 1 and 3 without spread give
    // 0.5 * (1 + 9) - 4 = 1. The inputs' means are read here after mo[1] and mo[2] are written, so
    // mo must not overlap ma or mb.
    mo[3] = t * (na * (ma[1] * ma[1] + ma[3]) + nb * (mb[1] * mb[1] + mb[3])) - x * x;
    mo[4] = t * (na * (ma[1] * ma[2] + ma[4]) + nb * (mb[1] * mb[2] + mb[4])) - x * y;
    mo[5] = t * (na * (ma[2] * ma[2] + ma[5]) + nb * (mb[2] * mb[2] + mb[5])) - y * y;
    for (int32_t p = 0; p < planes; ++p) co[p] = t * (na * ca[p] + nb * cb[p]);
}

}  // namespace

std::vector<int32_t> dense_pair_counts(const buffer<int32_t>& sparse, int32_t n) {
    // Pairs absent from the sparse table keep a count of 0, which still passes the candidate test
    // when minc is negative.
    std::vector<int32_t> dense(tri(0, n), 0);
    for (int32_t c = 0; c < sparse.cols; ++c)
        dense[tri(sparse.at(0, c), sparse.at(1, c))] = sparse.at(2, c);
    return dense;
}

void literal_merge_blobs(const buffer<double>& moments, const buffer<double>& colours,
                         buffer<double>& wm, buffer<double>& wp, buffer<int32_t>& merge_map,
                         const std::vector<int32_t>& dense_counts, double minc, double dmax2) {
    const int32_t n = colours.cols, planes = colours.rows;
    for (int32_t i = 0; i < n; ++i) {
        for (int32_t r = 0; r < 6; ++r) wm.at(r, i) = moments.at(r, i);
        for (int32_t p = 0; p < planes; ++p) wp.at(p, i) = colours.at(p, i);
        merge_map.data[i] = i;
    }

    std::vector<char> flags(dense_counts.size(), 0);
    int64_t k = 0;
    for (int32_t a = 0; a < n; ++a)
        for (int32_t b = a + 1; b < n; ++b) {
            // The smaller area sets the bar: with minc 0.5 and areas 100 and 400 the count must
            // exceed 5. Original areas are used, so candidates are settled once and growing groups
            // don't alter them. A NaN minc fails the comparison and an empty blob fails h > 0.
            const double h = std::min(moments.at(0, a), moments.at(0, b));
            if (minc * std::sqrt(h) < static_cast<double>(dense_counts[tri(a, b)]) && h > 0) {
                flags[tri(a, b)] = 1;
                ++k;
            }
        }
    std::vector<int32_t> first, second;
    for (int32_t a = 0; a < n; ++a)
        for (int32_t b = a + 1; b < n; ++b)
            if (flags[tri(a, b)]) {
                first.push_back(a);
                second.push_back(b);
            }

    std::vector<double> scratch_m(6), scratch_c(static_cast<std::size_t>(planes));
    int32_t* links = merge_map.data;
    for (;;) {
        // The start value is also a cap: a squared distance of 10000 or more is never chosen,
        // however large dmax2 is.
        double best = 10000;
        int64_t chosen = -1;
        int32_t ca = 0, cb = 0;
        for (int64_t r = 0; r < k; ++r) {
            if (first[r] < 0) continue;
            const int32_t ra = root_of(links, first[r]);
            const int32_t rb = root_of(links, second[r]);
            // Earlier merges already joined both ends, so the candidate is retired for good.
            if (ra == rb) {
                first[r] = second[r] = -1;
                continue;
            }
            double d = 0;
            for (int32_t p = 0; p < planes; ++p)
                d += (wp.at(p, ra) - wp.at(p, rb)) * (wp.at(p, ra) - wp.at(p, rb));
            // Strictly less, so among equal distances the earliest candidate wins: lowest a, then
            // lowest b.
            if (d < best) {
                best = d;
                chosen = r;
                ca = ra;
                cb = rb;
            }
        }
        if (chosen < 0 || !(best < dmax2)) break;
        const int32_t lo = std::min(ca, cb), hi = std::max(ca, cb);
        literal_combine(&wm.at(0, ca), &wm.at(0, cb), scratch_m.data(), &wp.at(0, ca),
                        &wp.at(0, cb), scratch_c.data(), planes);
        for (int32_t r = 0; r < 6; ++r) {
            wm.at(r, lo) = scratch_m[r];
            wm.at(r, hi) = 0;
        }
        for (int32_t p = 0; p < planes; ++p) {
            wp.at(p, lo) = scratch_c[p];
            wp.at(p, hi) = 0;
        }
        // Links point to lower columns, so chains end. Blobs already under hi are not touched and
        // reach lo through it.
        links[hi] = lo;
        first[chosen] = second[chosen] = -1;
    }
}

literal_stage literal_merge_and_cleanup(const buffer<double>& moments,
                                        const buffer<double>& colours,
                                        const buffer<int32_t>& seed_levels,
                                        const buffer<int32_t>& sparse_counts, double minc,
                                        int32_t amin, double dmax) {
    const int32_t planes = colours.rows, n = colours.cols;
    literal_stage s;
    s.wm = new_double_buffer(6, n, 1);
    s.wp = new_double_buffer(planes, n, 1);
    s.merge_map = new_int_buffer(1, n, 1);
    literal_merge_blobs(moments, colours, *s.wm, *s.wp, *s.merge_map,
                        dense_pair_counts(sparse_counts, n), minc, dmax * dmax);
    s.merged_links = new_int_buffer(1, n, 1);
    std::copy(s.merge_map->data, s.merge_map->data + n, s.merged_links->data);

    // Pruning on a copy of the area row, so that wm stays as merging left it.
    std::vector<double> area(static_cast<std::size_t>(n));
    int32_t m = 0;
    for (int32_t i = 0; i < n; ++i) {
        area[i] = s.wm->at(0, i);
        // Members were zeroed by merging, so their copied area is already 0 and they are neither
        // counted nor packed.
        if (s.merge_map->data[i] != i) continue;
        const buffer<double>& w = *s.wm;
        if (static_cast<double>(amin) < w.at(0, i) &&
            w.at(5, i) * w.at(3, i) - w.at(4, i) * w.at(4, i) > 2e-9)
            ++m;
        else
            area[i] = 0;
    }

    s.mvec = new_double_buffer(6, m, 1);
    s.pvec = new_double_buffer(planes, m, 1);
    s.seed_levels = new_int_buffer(1, m, 1);
    int32_t k = 0;
    for (int32_t i = 0; i < n; ++i) {
        int32_t& link = s.merge_map->data[i];
        // Only a pruned root gets 0; its members still point at it. Links {0, 0, 2} with blob 2
        // pruned become {1, 1, 0}.
        if (link == i && area[i] == 0)
            link = 0;
        else
            link = link + 1;
        if (area[i] > 0) {
            s.mvec->at(0, k) = area[i];
            for (int32_t r = 1; r < 6; ++r) s.mvec->at(r, k) = s.wm->at(r, i);
            for (int32_t p = 0; p < planes; ++p) s.pvec->at(p, k) = s.wp->at(p, i);
            s.seed_levels->data[k] = seed_levels.data[i];
            ++k;
        }
    }
    return s;
}

void literal_relabel(buffer<int32_t>& limg, buffer<int32_t>& merge_map) {
    const int32_t n = merge_map.cols;
    int32_t* links = merge_map.data;
    for (int32_t i = 0; i < n; ++i) {
        int32_t j = links[i] - 1;
        while (j >= 0) {
            // Ends at a root that links to itself or at -1 below a pruned one, so members of a
            // pruned group get 0 too: {1, 1, 0, 3} resolves to {1, 1, 0, 0}.
            const int32_t next = links[j] - 1;
            if (next == j) break;
            j = next;
        }
        links[i] = j + 1;
    }
    std::vector<int32_t> number(static_cast<std::size_t>(n), 0);
    int32_t next = 1;
    for (int32_t i = 0; i < n; ++i) {
        if (links[i] < 1) continue;
        const int32_t r = links[i] - 1;
        // A root has a lower index than its members, so it takes its number first and they copy
        // it. Numbers thus follow the order of the packed columns.
        if (number[r] >= 1)
            number[i] = number[r];
        else
            number[i] = next++;
    }
    for (std::size_t e = 0; e < limg.size(); ++e)
        if (limg.data[e] > 0) limg.data[e] = number[limg.data[e] - 1];
}

}  // namespace spot::test
