// Merging of touching blobs of similar colour.
//
// The merge order is defined by a greedy loop: candidate pairs are chosen
// once, then each pass merges the live candidate whose groups' pooled
// colours are closest (ties to the earliest candidate) while that distance is
// below dmax squared and below 10000. Walking the whole candidate list per
// pass is quadratic on big photos, so the loop runs on a priority queue keyed
// by (distance, candidate position): entries whose key no longer matches the
// current pooled colours are skipped when they surface, and a merge re-keys
// the candidates of the merged group from per-group candidate lists.
//
// Of several candidates joining the same two groups only the earliest can
// ever be chosen (they always share the distance), so the later ones are
// dropped from the lists as soon as they are seen together.
//
// The greedy loop's root look-up also rewrites the looked-up blob's link on
// every pass in which one of its candidates is still live. That leaves links
// that differ from the bare merge tree, and merge_map must match them, so the
// links are rebuilt afterwards by replaying the merges with each blob's last
// look-up.
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "detect/find_blobs.h"

namespace spot {
namespace {

// No pair at this squared distance or beyond is ever merged.
constexpr double unreachable_distance = 10000;

struct candidate_list {
    std::vector<int32_t> first, second;  // first < second, lexicographic order
};

double area_of(const buffer<double>& moments, int32_t i) {
    return moments.data[static_cast<std::size_t>(moments.rows) * static_cast<std::size_t>(i)];
}

bool is_candidate(double minc, double area_a, double area_b, int32_t count) {
    const double h = std::min(area_a, area_b);
    return minc * std::sqrt(h) < static_cast<double>(count) && h > 0;
}

void check_pair_table(const buffer<int32_t>& pair_counts, int32_t n) {
    if (pair_counts.cols == 0) return;
    if (pair_counts.rows != 3 || pair_counts.planes != 1)
        throw std::invalid_argument("pair_counts must have 3 rows and one plane");
    int32_t prev_a = -1, prev_b = -1;
    for (int32_t c = 0; c < pair_counts.cols; ++c) {
        const int32_t* col = pair_counts.data + 3 * static_cast<std::size_t>(c);
        const int32_t a = col[0], b = col[1];
        if (a < 0 || b <= a || b >= n)
            throw std::invalid_argument("pair_counts holds a pair outside the blob list");
        if (a < prev_a || (a == prev_a && b <= prev_b))
            throw std::invalid_argument("pair_counts is not in ascending pair order");
        prev_a = a;
        prev_b = b;
    }
}

// Pairs absent from the sparse table have count 0; they can be candidates
// only for a negative minc, which makes every pair of non-empty blobs one.
candidate_list choose_candidates(const buffer<double>& moments,
                                 const buffer<int32_t>& pair_counts, double minc) {
    const int32_t n = moments.cols;
    check_pair_table(pair_counts, n);
    candidate_list list;
    const int32_t k = pair_counts.cols;
    const int32_t* pc = pair_counts.data;
    if (!(minc < 0)) {
        for (int32_t c = 0; c < k; ++c) {
            const int32_t a = pc[3 * c], b = pc[3 * c + 1];
            if (is_candidate(minc, area_of(moments, a), area_of(moments, b), pc[3 * c + 2])) {
                list.first.push_back(a);
                list.second.push_back(b);
            }
        }
        return list;
    }

    int64_t filled = 0;
    for (int32_t i = 0; i < n; ++i) filled += area_of(moments, i) > 0 ? 1 : 0;
    if (filled * (filled - 1) / 2 > std::numeric_limits<int32_t>::max())
        throw std::length_error("too many blob pairs to merge");
    int32_t c = 0;
    for (int32_t a = 0; a < n; ++a)
        for (int32_t b = a + 1; b < n; ++b) {
            int32_t count = 0;
            if (c < k && pc[3 * c] == a && pc[3 * c + 1] == b) count = pc[3 * c++ + 2];
            if (is_candidate(minc, area_of(moments, a), area_of(moments, b), count)) {
                list.first.push_back(a);
                list.second.push_back(b);
            }
        }
    return list;
}

struct keyed {
    double d;
    int32_t pos;
};
struct comes_later {
    bool operator()(const keyed& x, const keyed& y) const {
        return x.d > y.d || (x.d == y.d && x.pos > y.pos);
    }
};

class greedy_merger {
public:
    greedy_merger(buffer<double>& wm, buffer<double>& wp, const candidate_list& cands,
                  double dmax2)
        : wm_(wm), wp_(wp), cands_(cands), dmax2_(dmax2), n_(wp.cols),
          planes_(static_cast<std::size_t>(wp.rows)) {
        const std::size_t k = cands.first.size(), n = static_cast<std::size_t>(n_);
        parent_.resize(n);
        for (int32_t i = 0; i < n_; ++i) parent_[i] = i;
        lists_.resize(n);
        stamp_.assign(n, 0);
        rep_.assign(n, 0);
        dead_.assign(k, 0);
        chosen_.assign(k, 0);
        joined_.assign(k, 0);
        dominated_by_.assign(k, -1);
        scratch_m_.resize(6);
        scratch_c_.resize(planes_);
    }

    void run() {
        const int32_t k = static_cast<int32_t>(cands_.first.size());
        for (int32_t r = 0; r < k; ++r) {
            lists_[cands_.first[r]].push_back(r);
            lists_[cands_.second[r]].push_back(r);
        }
        rebuild_queue();
        while (!heap_.empty()) {
            std::pop_heap(heap_.begin(), heap_.end(), comes_later());
            const keyed top = heap_.back();
            heap_.pop_back();
            if (dead_[top.pos]) continue;
            const int32_t ra = find(cands_.first[top.pos]), rb = find(cands_.second[top.pos]);
            // A live record always joins two groups: internal ones die at the merge.
            if (!(distance(ra, rb) == top.d)) continue;  // re-keyed since
            merge(top.pos, ra, rb);
            // Stale entries pile up when big groups keep merging; start
            // afresh from the live records before they outgrow the list.
            if (heap_.size() > 2 * cands_.first.size() + 64) rebuild_queue();
        }
    }

    // Links as the greedy loop's look-ups leave them (see the file comment).
    void write_links(buffer<int32_t>& merge_map) {
        const int32_t k = static_cast<int32_t>(cands_.first.size());
        const int32_t merges = static_cast<int32_t>(merged_.size());
        const int32_t final_pass = merges + 1;
        // Pass in which each record is looked up for the last time: merge m
        // ends pass m; a record made internal by merge m is retired in pass
        // m + 1; one still live at the end is looked up in the final pass.
        for (int32_t r = 0; r < k; ++r) {
            if (dominated_by_[r] >= 0)
                joined_[r] = joined_[dominated_by_[r]];  // earlier record, already settled
            else if (!dead_[r])
                joined_[r] = final_pass;
        }
        std::vector<int32_t> last_pass(static_cast<std::size_t>(n_), 0);
        for (int32_t r = 0; r < k; ++r) {
            const int32_t pass = chosen_[r] ? joined_[r] - 1 : joined_[r];
            int32_t& la = last_pass[cands_.first[r]];
            int32_t& lb = last_pass[cands_.second[r]];
            la = std::max(la, pass);
            lb = std::max(lb, pass);
        }

        // Blobs grouped by last look-up pass (counting sort).
        std::vector<int32_t> start(static_cast<std::size_t>(final_pass) + 2, 0);
        for (int32_t i = 0; i < n_; ++i) ++start[last_pass[i] + 1];
        for (std::size_t p = 1; p < start.size(); ++p) start[p] += start[p - 1];
        std::vector<int32_t> by_pass(static_cast<std::size_t>(n_));
        {
            std::vector<int32_t> fill(start.begin(), start.end() - 1);
            for (int32_t i = 0; i < n_; ++i) by_pass[fill[last_pass[i]]++] = i;
        }

        int32_t* links = merge_map.data;
        for (int32_t i = 0; i < n_; ++i) parent_[i] = links[i] = i;
        for (int32_t pass = 1; pass <= final_pass; ++pass) {
            for (int32_t e = start[pass]; e < start[pass + 1]; ++e)
                links[by_pass[e]] = find(by_pass[e]);
            if (pass <= merges) {
                const auto [lo, hi] = merged_[pass - 1];
                parent_[hi] = lo;
                links[hi] = lo;
            }
        }
    }

private:
    int32_t find(int32_t x) {
        while (parent_[x] != x) {
            parent_[x] = parent_[parent_[x]];
            x = parent_[x];
        }
        return x;
    }

    double distance(int32_t ra, int32_t rb) const {
        const double* a = wp_.data + planes_ * static_cast<std::size_t>(ra);
        const double* b = wp_.data + planes_ * static_cast<std::size_t>(rb);
        double d = 0;
        for (std::size_t p = 0; p < planes_; ++p) d += (a[p] - b[p]) * (a[p] - b[p]);
        return d;
    }

    // Only keys that could still win enter the queue.
    void push(int32_t r, int32_t ra, int32_t rb) {
        const double d = distance(ra, rb);
        if (d < unreachable_distance && d < dmax2_) {
            heap_.push_back({d, r});
            std::push_heap(heap_.begin(), heap_.end(), comes_later());
        }
    }

    void rebuild_queue() {
        heap_.clear();
        const int32_t k = static_cast<int32_t>(cands_.first.size());
        for (int32_t r = 0; r < k; ++r) {
            if (dead_[r]) continue;
            const double d = distance(find(cands_.first[r]), find(cands_.second[r]));
            if (d < unreachable_distance && d < dmax2_) heap_.push_back({d, r});
        }
        std::make_heap(heap_.begin(), heap_.end(), comes_later());
    }

    void merge(int32_t chosen, int32_t ra, int32_t rb) {
        merged_.emplace_back(std::min(ra, rb), std::max(ra, rb));
        const int32_t m = static_cast<int32_t>(merged_.size());
        const int32_t lo = merged_.back().first, hi = merged_.back().second;
        dead_[chosen] = 1;
        chosen_[chosen] = 1;
        joined_[chosen] = m + 1;

        combine_blobs(wm_.data + 6 * static_cast<std::size_t>(ra),
                      wm_.data + 6 * static_cast<std::size_t>(rb), scratch_m_.data(),
                      wp_.data + planes_ * static_cast<std::size_t>(ra),
                      wp_.data + planes_ * static_cast<std::size_t>(rb), scratch_c_.data(),
                      static_cast<int32_t>(planes_));
        double* mlo = wm_.data + 6 * static_cast<std::size_t>(lo);
        double* mhi = wm_.data + 6 * static_cast<std::size_t>(hi);
        double* plo = wp_.data + planes_ * static_cast<std::size_t>(lo);
        double* phi = wp_.data + planes_ * static_cast<std::size_t>(hi);
        std::copy(scratch_m_.begin(), scratch_m_.end(), mlo);
        std::fill(mhi, mhi + 6, 0.0);
        std::copy(scratch_c_.begin(), scratch_c_.end(), plo);
        std::fill(phi, phi + planes_, 0.0);
        parent_[hi] = lo;

        std::vector<int32_t>& group = lists_[lo];
        std::vector<int32_t>& other = lists_[hi];
        if (group.size() < other.size()) group.swap(other);
        group.insert(group.end(), other.begin(), other.end());
        std::vector<int32_t>().swap(other);

        // Keep one live record per neighbouring group, the earliest. Records
        // now inside the group retire; as two groups never share more than
        // one live record, that is normally just the chosen one.
        neighbour_.clear();
        std::size_t kept = 0;
        for (const int32_t r : group) {
            if (dead_[r]) continue;
            const int32_t a = find(cands_.first[r]), b = find(cands_.second[r]);
            if (a == b) {
                dead_[r] = 1;
                joined_[r] = m + 1;
                continue;
            }
            const int32_t c = a == lo ? b : a;
            if (stamp_[c] != m) {
                stamp_[c] = m;
                rep_[c] = r;
            } else if (r < rep_[c]) {
                rep_[c] = r;
            }
            group[kept++] = r;
            neighbour_.push_back(c);
        }
        group.resize(kept);
        kept = 0;
        for (std::size_t e = 0; e < group.size(); ++e) {
            const int32_t r = group[e];
            if (rep_[neighbour_[e]] != r) {
                dead_[r] = 1;
                dominated_by_[r] = rep_[neighbour_[e]];
                continue;
            }
            group[kept++] = r;
            push(r, find(cands_.first[r]), find(cands_.second[r]));
        }
        group.resize(kept);
    }

    buffer<double>& wm_;
    buffer<double>& wp_;
    const candidate_list& cands_;
    const double dmax2_;
    const int32_t n_;
    const std::size_t planes_;

    std::vector<int32_t> parent_;               // union-find over blobs; roots are lowest indices
    std::vector<std::vector<int32_t>> lists_;  // per root: its group's live records
    std::vector<int32_t> stamp_, rep_;         // per root: merge that last saw it, its record
    std::vector<int32_t> neighbour_;
    std::vector<char> dead_, chosen_;
    std::vector<int32_t> joined_;        // per record: 1 + the merge that made it internal
    std::vector<int32_t> dominated_by_;  // per record: the earlier record of the same groups
    std::vector<std::pair<int32_t, int32_t>> merged_;  // (lo, hi) per merge
    std::vector<keyed> heap_;  // binary heap, earliest (distance, position) first
    std::vector<double> scratch_m_, scratch_c_;
};

}  // namespace

void combine_blobs(const double* moments_a, const double* moments_b, double* moments_out,
                   const double* colour_a, const double* colour_b, double* colour_out,
                   int32_t planes) {
    const double na = moments_a[0], nb = moments_b[0];
    const double xa = moments_a[1], ya = moments_a[2], xb = moments_b[1], yb = moments_b[2];
    const double n = na + nb;
    const double t = 1 / n;
    const double x = t * (na * xa + nb * xb);
    const double y = t * (na * ya + nb * yb);
    const double xx = t * (na * (xa * xa + moments_a[3]) + nb * (xb * xb + moments_b[3])) - x * x;
    const double xy = t * (na * (xa * ya + moments_a[4]) + nb * (xb * yb + moments_b[4])) - x * y;
    const double yy = t * (na * (ya * ya + moments_a[5]) + nb * (yb * yb + moments_b[5])) - y * y;
    // Outputs written last, so that they may share storage with an input.
    for (int32_t p = 0; p < planes; ++p) colour_out[p] = t * (na * colour_a[p] + nb * colour_b[p]);
    moments_out[0] = n;
    moments_out[1] = x;
    moments_out[2] = y;
    moments_out[3] = xx;
    moments_out[4] = xy;
    moments_out[5] = yy;
}

void merge_blobs(const buffer<double>& moments, const buffer<double>& colours, buffer<double>& wm,
                 buffer<double>& wp, buffer<int32_t>& merge_map, const buffer<int32_t>& pair_counts,
                 double minc, double dmax2) {
    const int32_t n = colours.cols;
    const std::size_t count = static_cast<std::size_t>(n);
    if (moments.rows != 6 || moments.cols != n || wm.rows != 6 || wm.cols != n ||
        wp.rows != colours.rows || wp.cols != n || merge_map.size() != count)
        throw std::invalid_argument("merge_blobs: blob matrices disagree in size");
    std::copy(moments.data, moments.data + moments.size(), wm.data);
    std::copy(colours.data, colours.data + colours.size(), wp.data);
    for (int32_t i = 0; i < n; ++i) merge_map.data[i] = i;

    const candidate_list cands = choose_candidates(moments, pair_counts, minc);
    greedy_merger merger(wm, wp, cands, dmax2);
    merger.run();
    merger.write_links(merge_map);
}

result_set& merge_and_cleanup(result_set& rs, const buffer<double>& moments,
                              const buffer<double>& colours, const buffer<int32_t>& seed_levels,
                              const buffer<int32_t>& pair_counts, double minc, int32_t amin,
                              double dmax) {
    const int32_t planes = colours.rows, n = colours.cols;
    if (seed_levels.size() != static_cast<std::size_t>(n))
        throw std::invalid_argument("merge_and_cleanup: seed_levels must have one entry per blob");

    owned_buffer<double> wm = new_double_buffer(6, n, 1);
    owned_buffer<double> wp = new_double_buffer(planes, n, 1);
    owned_buffer<int32_t> merge_map = new_int_buffer(1, n, 1);
    merge_blobs(moments, colours, *wm, *wp, *merge_map, pair_counts, minc, dmax * dmax);
    const int32_t m = prune_blobs(*wm, *merge_map, amin);

    owned_buffer<double> mvec = new_double_buffer(6, m, 1);
    owned_buffer<double> pvec = new_double_buffer(planes, m, 1);
    owned_buffer<int32_t> new_seed_levels = new_int_buffer(1, m, 1);
    compact_blobs(*wm, *wp, seed_levels, *mvec, *pvec, *new_seed_levels, *merge_map);
    free_buffer(wm);
    free_buffer(wp);

    rs.slot[0] = std::move(mvec);
    rs.slot[1] = std::move(pvec);
    rs.slot[2] = std::move(new_seed_levels);
    rs.slot[3] = std::move(merge_map);
    return rs;
}

}  // namespace spot
