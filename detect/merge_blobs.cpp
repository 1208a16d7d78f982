// Merging of touching blobs of similar colour.
//
// The merge order is defined by a greedy loop: candidate pairs are chosen
// once, then each pass merges the live candidate whose groups' pooled
// colours are closest (ties to the earliest candidate) while that distance is
// below dmax squared and below 10000. Walking the whole candidate list per
// pass is quadratic on big photos, so the loop runs on a priority queue keyed
// by (distance, candidate position): a merge re-keys the candidates of the
// merged group from per-group candidate lists, and the entries of candidates
// re-keyed or retired since are skipped when they surface.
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
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/parallel.h"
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
            if (is_merge_candidate(minc, area_of(moments, a), area_of(moments, b), pc[3 * c + 2])) {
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
            if (is_merge_candidate(minc, area_of(moments, a), area_of(moments, b), count)) {
                list.first.push_back(a);
                list.second.push_back(b);
            }
        }
    return list;
}

// The live candidates by (distance, position), earliest first. The keys
// fall into buckets by their leading bits (non-negative doubles order as
// their bit patterns: exponent, then the top ten bits of the mantissa), a
// few entries each, and a bitmap tells the non-empty ones. Merging mostly
// moves on to larger distances, so the work stays in a few buckets at a
// time, in cache; a key below the current bucket (a pooled colour now and
// then comes closer to a neighbour) only moves the cursor back. Entries are
// not removed when a candidate is re-keyed or retired: each carries the
// candidate's version, and the caller drops a stale one when it comes out.
class candidate_queue {
public:
    struct entry {
        uint64_t key;  // bits of the distance
        int32_t pos;
        uint32_t version;
    };

    // Keys below `limit` (positive) enter.
    explicit candidate_queue(double limit) {
        uint64_t top;
        std::memcpy(&top, &limit, sizeof top);
        // The buckets span the forty binary orders of magnitude below the
        // limit; smaller keys share bucket 0.
        const uint64_t top_exponent = top >> 52;
        floor_ = top_exponent > span ? (top_exponent - span) << lead_bits : 0;
        bucket_count_ = static_cast<std::size_t>(((top_exponent + 1) << lead_bits) - floor_);
        buckets_.resize(bucket_count_);
        nonempty_.assign((bucket_count_ + 63) / 64, 0);
        ordered_.assign(bucket_count_, 0);
    }

    bool empty() const { return size_ == 0; }

    // 0 <= d < the limit.
    void push(double d, int32_t pos, uint32_t version) {
        entry e;
        std::memcpy(&e.key, &d, sizeof e.key);
        e.pos = pos;
        e.version = version;
        const std::size_t i = bucket_of(e.key);
        std::vector<entry>& b = buckets_[i];
        b.push_back(e);
        if (ordered_[i]) std::push_heap(b.begin(), b.end(), later);
        nonempty_[i / 64] |= uint64_t{1} << (i % 64);
        if (i < cursor_) cursor_ = i;
        ++size_;
    }

    // The earliest entry; the queue must not be empty.
    entry pop() {
        std::size_t w = cursor_ / 64;
        uint64_t bits = nonempty_[w] & (~uint64_t{0} << (cursor_ % 64));
        while (!bits) bits = nonempty_[++w];
        const std::size_t i = 64 * w + static_cast<std::size_t>(__builtin_ctzll(bits));
        cursor_ = i;
        std::vector<entry>& b = buckets_[i];
        // A bucket holds a handful of entries, looked through at each pop;
        // one that grows long (many equal distances) is made a heap.
        if (!ordered_[i] && b.size() > small_bucket) {
            std::make_heap(b.begin(), b.end(), later);
            ordered_[i] = 1;
        }
        entry e;
        if (ordered_[i]) {
            std::pop_heap(b.begin(), b.end(), later);
            e = b.back();
        } else {
            std::size_t best = 0;
            for (std::size_t j = 1; j < b.size(); ++j) best = later(b[best], b[j]) ? j : best;
            e = b[best];
            b[best] = b.back();
        }
        b.pop_back();
        if (b.empty()) nonempty_[w] &= ~(uint64_t{1} << (i % 64));
        --size_;
        return e;
    }

private:
    static constexpr int lead_bits = 10;  // mantissa bits that pick the bucket
    static constexpr std::size_t small_bucket = 32;
    static constexpr uint64_t span = 40;

    std::size_t bucket_of(uint64_t key) const {
        const uint64_t lead = key >> (52 - lead_bits);  // exponent and leading mantissa bits
        if (lead < floor_) return 0;
        const uint64_t i = lead - floor_;
        return i < bucket_count_ ? static_cast<std::size_t>(i) : bucket_count_ - 1;
    }
    struct comes_later {
        bool operator()(const entry& x, const entry& y) const {
            return x.key > y.key || (x.key == y.key && x.pos > y.pos);
        }
    };
    static constexpr comes_later later{};

    uint64_t floor_ = 0;
    std::size_t bucket_count_ = 0;
    std::vector<std::vector<entry>> buckets_;
    std::vector<uint64_t> nonempty_;  // bit i: bucket i holds entries
    std::size_t cursor_ = 0;          // no bucket below holds entries
    std::vector<char> ordered_;       // per bucket: kept as a heap
    std::size_t size_ = 0;
};

class greedy_merger {
public:
    greedy_merger(buffer<double>& wm, buffer<double>& wp, const candidate_list& cands,
                  double dmax2)
        : wm_(wm), wp_(wp), cands_(cands), dmax2_(dmax2), n_(wp.cols),
          planes_(static_cast<std::size_t>(wp.rows)),
          blobs_(static_cast<std::size_t>(wp.cols)), records_(cands.first.size()),
          state_(cands.first.size(), 0),
          queue_(dmax2 < unreachable_distance ? dmax2 : unreachable_distance) {
        for (int32_t i = 0; i < n_; ++i) blobs_[i].parent = i;
        scratch_m_.resize(6);
        scratch_c_.resize(planes_);
    }

    void run() {
        build_lists();
        const int32_t k = static_cast<int32_t>(cands_.first.size());
        for (int32_t r = 0; r < k; ++r) push(r, cands_.first[r], cands_.second[r]);
        while (!queue_.empty()) {
            const candidate_queue::entry top = queue_.pop();
            // Retired, or re-keyed since: a live record is always keyed by
            // the distance of its two groups' current colours.
            if (top.version != state_[top.pos]) continue;
            merge(top.pos, root(cands_.first[top.pos]), root(cands_.second[top.pos]));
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
            record& rec = records_[r];
            if (rec.dominated_by >= 0)
                rec.joined = records_[rec.dominated_by].joined;  // earlier record, already settled
            else if (!dead(r))
                rec.joined = final_pass;
        }
        std::vector<int32_t> last_pass(static_cast<std::size_t>(n_), 0);
        for (int32_t r = 0; r < k; ++r) {
            const record& rec = records_[r];
            const int32_t pass = rec.chosen ? rec.joined - 1 : rec.joined;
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

        // The merges replayed on a union-find of the merge tree itself, as
        // the loop's look-ups walked it.
        int32_t* links = merge_map.data;
        std::vector<int32_t> up(static_cast<std::size_t>(n_));
        for (int32_t i = 0; i < n_; ++i) up[i] = links[i] = i;
        const auto find = [&up](int32_t x) {
            while (up[x] != x) {
                up[x] = up[up[x]];
                x = up[x];
            }
            return x;
        };
        for (int32_t pass = 1; pass <= final_pass; ++pass) {
            for (int32_t e = start[pass]; e < start[pass + 1]; ++e)
                links[by_pass[e]] = find(by_pass[e]);
            if (pass <= merges) {
                const auto [lo, hi] = merged_[pass - 1];
                up[hi] = lo;
                links[hi] = lo;
            }
        }
    }

private:
    // What the loop keeps per blob, and per candidate record, each in one
    // place: the loop jumps between blobs all over the picture, and every
    // separate array would cost a cache miss of its own.
    struct blob {
        int32_t parent = 0;    // union-find; a group's root is its lowest index
        int32_t stamp = 0;     // as a root: the merge that last saw it as a neighbour
        int32_t rep = 0;       // and its earliest record then
        int32_t size = 0;      // as a root: its group's mentions, in store_ from begin
        std::size_t begin = 0;
    };
    struct record {
        int32_t joined = 0;         // 1 + the merge that made it internal
        int32_t dominated_by = -1;  // the earlier record of the same groups
        bool chosen = false;
    };
    // Per record, the version of its live key, bumped each time it is
    // keyed, with the top bit set once it is retired: queue entries carry
    // the version, so that one compare tells a live entry. Kept apart from
    // the rest, it is the part looked at most.
    static constexpr uint32_t retired = uint32_t{1} << 31;
    bool dead(int32_t r) const { return (state_[r] & retired) != 0; }
    void retire(int32_t r) { state_[r] |= retired; }
    // A record, seen from one of its blobs: the blob at its other end.
    struct mention {
        int32_t record;
        int32_t other;
    };

    // Per blob, its records with the blob at the other end, in record order.
    void build_lists() {
        const std::size_t k = cands_.first.size(), n = static_cast<std::size_t>(n_);
        std::vector<std::size_t> count(n, 0);
        for (std::size_t r = 0; r < k; ++r) {
            ++count[static_cast<std::size_t>(cands_.first[r])];
            ++count[static_cast<std::size_t>(cands_.second[r])];
        }
        // Each merge writes its group's mentions anew, fewer than it read.
        store_.reserve(6 * k);
        store_.resize(2 * k);
        live_ = 2 * k;
        std::size_t at = 0;
        for (std::size_t i = 0; i < n; ++i) {
            blobs_[i].begin = at;
            at += count[i];
        }
        for (std::size_t r = 0; r < k; ++r) {
            const int32_t a = cands_.first[r], b = cands_.second[r];
            blob& ba = blobs_[static_cast<std::size_t>(a)];
            blob& bb = blobs_[static_cast<std::size_t>(b)];
            store_[ba.begin + static_cast<std::size_t>(ba.size++)] = {static_cast<int32_t>(r), b};
            store_[bb.begin + static_cast<std::size_t>(bb.size++)] = {static_cast<int32_t>(r), a};
        }
    }

    // The root of blob x's group, its lowest index.
    int32_t root(int32_t x) {
        while (blobs_[x].parent != x) {
            const int32_t up = blobs_[blobs_[x].parent].parent;
            blobs_[x].parent = up;
            x = up;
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

    // Keys record r by the distance of groups ra and rb (in either order:
    // the squares do not tell); only keys that could still win enter the
    // queue. Any older entry of r goes stale.
    void push(int32_t r, int32_t ra, int32_t rb) {
        const double d = distance(ra, rb);
        const uint32_t version = ++state_[r];
        if (d < unreachable_distance && d < dmax2_) queue_.push(d, r, version);
    }

    // Merges the groups of roots ra and rb (those of the chosen record's
    // first and second blob).
    void merge(int32_t chosen, int32_t ra, int32_t rb) {
        merged_.emplace_back(std::min(ra, rb), std::max(ra, rb));
        const int32_t m = static_cast<int32_t>(merged_.size());
        const int32_t lo = merged_.back().first, hi = merged_.back().second;
        record& won = records_[chosen];
        retire(chosen);
        won.chosen = true;
        won.joined = m + 1;

        pool_statistics(ra, rb, lo, hi);
        blobs_[hi].parent = lo;

        const std::size_t begin = store_.size();
        gather_mentions(lo, hi, m);
        keep_earliest_per_neighbour(lo, begin);
        // The old slices are garbage; copy the live ones together before
        // the store outgrows them by much.
        if (store_.size() > 2 * (live_ + static_cast<std::size_t>(n_))) compact();
    }

    // The union's moments and colour go to column lo (combined in the
    // chosen record's order, ra then rb); column hi is zeroed.
    void pool_statistics(int32_t ra, int32_t rb, int32_t lo, int32_t hi) {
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
    }

    // Appends the live mentions of groups lo and hi (now one group, root lo)
    // to the end of the store, each with its other end's root, and notes in
    // every neighbouring root its earliest record of merge m. Records now
    // inside the group retire; as two groups never share more than one live
    // record, that is normally just the chosen one.
    void gather_mentions(int32_t lo, int32_t hi, int32_t m) {
        for (const int32_t side : {lo, hi}) {
            blob& g = blobs_[side];
            const std::size_t size = static_cast<std::size_t>(g.size);
            live_ -= size;
            for (std::size_t e = 0; e < size; ++e) {
                // The mentions lead all over the blob table: ask for a few
                // ahead.
                if (e + 4 < size) {
                    const mention ahead = store_[g.begin + e + 4];
                    __builtin_prefetch(&state_[ahead.record]);
                    __builtin_prefetch(&blobs_[ahead.other]);
                }
                const mention u = store_[g.begin + e];
                if (dead(u.record)) continue;
                const int32_t c = root(u.other);
                if (c == lo) {
                    retire(u.record);
                    records_[u.record].joined = m + 1;
                    continue;
                }
                blob& nb = blobs_[c];
                if (nb.stamp != m) {
                    nb.stamp = m;
                    nb.rep = u.record;
                } else if (u.record < nb.rep) {
                    nb.rep = u.record;
                }
                // The next look-up starts from the root found now.
                store_.push_back({u.record, c});
            }
            g.size = 0;
        }
    }

    // Of the mentions gathered from `begin` on, keeps one per neighbouring
    // group, its earliest record, re-keyed by the new pooled colour; the
    // others retire, dominated by it. The kept ones become lo's slice.
    void keep_earliest_per_neighbour(int32_t lo, std::size_t begin) {
        std::size_t kept = begin;
        for (std::size_t e = begin; e < store_.size(); ++e) {
            const mention u = store_[e];
            const int32_t rep = blobs_[u.other].rep;
            if (rep != u.record) {
                retire(u.record);
                records_[u.record].dominated_by = rep;
                continue;
            }
            store_[kept++] = u;
            push(u.record, lo, u.other);
        }
        store_.resize(kept);
        blobs_[lo].begin = begin;
        blobs_[lo].size = static_cast<int32_t>(kept - begin);
        live_ += kept - begin;
    }

    void compact() {
        std::vector<mention> fresh;
        fresh.reserve(2 * live_ + static_cast<std::size_t>(n_));
        for (blob& b : blobs_) {
            const std::size_t begin = fresh.size();
            fresh.insert(fresh.end(), store_.begin() + static_cast<std::ptrdiff_t>(b.begin),
                         store_.begin() + static_cast<std::ptrdiff_t>(b.begin) + b.size);
            b.begin = begin;
        }
        store_.swap(fresh);
    }

    buffer<double>& wm_;  // working moments, 6 x N: each group's in its root's column
    buffer<double>& wp_;  // working colours, planes x N, likewise
    const candidate_list& cands_;
    const double dmax2_;
    const int32_t n_;
    const std::size_t planes_;

    std::vector<blob> blobs_;
    std::vector<record> records_;
    std::vector<uint32_t> state_;
    std::vector<mention> store_;
    std::size_t live_ = 0;  // mentions in the groups' current slices
    std::vector<std::pair<int32_t, int32_t>> merged_;  // (lo, hi) per merge
    candidate_queue queue_;
    std::vector<double> scratch_m_, scratch_c_;
};

// Below this many candidates the groups are merged on the caller's thread.
constexpr std::size_t least_parallel_candidates = 4096;

// Blobs joined by no chain of candidates never meet in the greedy loop: a
// merge changes only the pooled colour of its own group, so the candidates
// of other groups keep their distances, and among themselves their order
// (distance, then position). The loop on one such set of connected blobs
// alone merges the same pairs in the same order, and its look-ups leave the
// same links. So the sets are merged apart, several to a part, each part on
// the blobs it holds renumbered in ascending order (lowest index stays the
// root, candidate order stays lexicographic), and written back.
void merge_in_parts(buffer<double>& wm, buffer<double>& wp, buffer<int32_t>& merge_map,
                    const candidate_list& cands, double dmax2, int32_t threads) {
    const int32_t n = wp.cols;
    const std::size_t planes = static_cast<std::size_t>(wp.rows);
    const std::size_t k = cands.first.size();
    // Connected sets: union-find with the lower root kept.
    std::vector<int32_t> up(static_cast<std::size_t>(n));
    for (int32_t i = 0; i < n; ++i) up[i] = i;
    const auto find = [&up](int32_t x) {
        while (up[x] != x) {
            up[x] = up[up[x]];
            x = up[x];
        }
        return x;
    };
    for (std::size_t r = 0; r < k; ++r) {
        const int32_t a = find(cands.first[r]), b = find(cands.second[r]);
        if (a != b) up[std::max(a, b)] = std::min(a, b);
    }
    // Candidates per set, counted at the set's root; the sets go to parts in
    // the order of their roots, about four parts per thread, none so small
    // that its own queue costs more than its merges.
    std::vector<int32_t> part(static_cast<std::size_t>(n), -1);
    std::vector<std::size_t> per_root(static_cast<std::size_t>(n), 0);
    for (std::size_t r = 0; r < k; ++r) ++per_root[static_cast<std::size_t>(find(cands.first[r]))];
    const std::size_t target =
        std::max(least_parallel_candidates / 2, k / (4 * static_cast<std::size_t>(threads)));
    int32_t parts = 0;
    std::size_t filled = 0;
    for (int32_t i = 0; i < n; ++i) {
        if (up[i] != i || per_root[i] == 0) continue;
        if (filled >= target || parts == 0) {
            ++parts;
            filled = 0;
        }
        part[i] = parts - 1;
        filled += per_root[i];
    }
    // Members of each part in ascending order, and each blob's place there.
    std::vector<int32_t> member_start(static_cast<std::size_t>(parts) + 1, 0);
    std::vector<int32_t> local(static_cast<std::size_t>(n), -1);
    for (int32_t i = 0; i < n; ++i) {
        const int32_t root = find(i);
        if (per_root[root] == 0) continue;
        part[i] = part[root];
        local[i] = member_start[part[i] + 1]++;
    }
    for (int32_t p = 0; p < parts; ++p) member_start[p + 1] += member_start[p];
    std::vector<int32_t> members(static_cast<std::size_t>(member_start[parts]));
    for (int32_t i = 0; i < n; ++i)
        if (local[i] >= 0) members[member_start[part[i]] + local[i]] = i;
    // Candidates of each part in list order.
    std::vector<std::size_t> cand_start(static_cast<std::size_t>(parts) + 1, 0);
    for (std::size_t r = 0; r < k; ++r) ++cand_start[part[cands.first[r]] + 1];
    for (int32_t p = 0; p < parts; ++p) cand_start[p + 1] += cand_start[p];
    std::vector<int32_t> cand_order(k);
    {
        std::vector<std::size_t> fill(cand_start.begin(), cand_start.end() - 1);
        for (std::size_t r = 0; r < k; ++r)
            cand_order[fill[part[cands.first[r]]]++] = static_cast<int32_t>(r);
    }

    parallel_for(threads, parts, [&](int64_t p, int32_t) {
        const int32_t* blob = members.data() + member_start[p];
        const int32_t m = member_start[p + 1] - member_start[p];
        owned_buffer<double> pm = new_double_buffer(6, m, 1);
        owned_buffer<double> pp = new_double_buffer(static_cast<int32_t>(planes), m, 1);
        owned_buffer<int32_t> links = new_int_buffer(1, m, 1);
        for (int32_t j = 0; j < m; ++j) {
            const std::size_t g = static_cast<std::size_t>(blob[j]);
            std::copy(wm.data + 6 * g, wm.data + 6 * g + 6, pm->data + 6 * static_cast<std::size_t>(j));
            std::copy(wp.data + planes * g, wp.data + planes * (g + 1),
                      pp->data + planes * static_cast<std::size_t>(j));
        }
        candidate_list sub;
        const std::size_t c0 = cand_start[p], c1 = cand_start[p + 1];
        sub.first.reserve(c1 - c0);
        sub.second.reserve(c1 - c0);
        for (std::size_t c = c0; c < c1; ++c) {
            const int32_t r = cand_order[c];
            sub.first.push_back(local[cands.first[r]]);
            sub.second.push_back(local[cands.second[r]]);
        }
        greedy_merger merger(*pm, *pp, sub, dmax2);
        merger.run();
        merger.write_links(*links);
        for (int32_t j = 0; j < m; ++j) {
            const std::size_t g = static_cast<std::size_t>(blob[j]);
            std::copy(pm->data + 6 * static_cast<std::size_t>(j),
                      pm->data + 6 * static_cast<std::size_t>(j) + 6, wm.data + 6 * g);
            std::copy(pp->data + planes * static_cast<std::size_t>(j),
                      pp->data + planes * static_cast<std::size_t>(j + 1), wp.data + planes * g);
            merge_map.data[g] = blob[links->data[j]];
        }
    });
}

}  // namespace

bool is_merge_candidate(double minc, double area_a, double area_b, int32_t count) {
    const double h = std::min(area_a, area_b);
    return minc * std::sqrt(h) < static_cast<double>(count) && h > 0;
}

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
                 double minc, double dmax2, int32_t threads) {
    const int32_t n = colours.cols;
    const std::size_t count = static_cast<std::size_t>(n);
    if (moments.rows != 6 || moments.cols != n || wm.rows != 6 || wm.cols != n ||
        wp.rows != colours.rows || wp.cols != n || merge_map.size() != count)
        throw std::invalid_argument("merge_blobs: blob matrices disagree in size");
    std::copy(moments.data, moments.data + moments.size(), wm.data);
    std::copy(colours.data, colours.data + colours.size(), wp.data);
    for (int32_t i = 0; i < n; ++i) merge_map.data[i] = i;

    const candidate_list cands = choose_candidates(moments, pair_counts, minc);
    threads = resolve_threads(threads);
    if (threads > 1 && cands.first.size() >= least_parallel_candidates) {
        merge_in_parts(wm, wp, merge_map, cands, dmax2, threads);
        return;
    }
    greedy_merger merger(wm, wp, cands, dmax2);
    merger.run();
    merger.write_links(merge_map);
}

result_set& merge_and_cleanup(result_set& rs, const buffer<double>& moments,
                              const buffer<double>& colours, const buffer<int32_t>& seed_levels,
                              const buffer<int32_t>& pair_counts, double minc, int32_t amin,
                              double dmax, int32_t threads) {
    const int32_t planes = colours.rows, n = colours.cols;
    if (seed_levels.size() != static_cast<std::size_t>(n))
        throw std::invalid_argument("merge_and_cleanup: seed_levels must have one entry per blob");

    owned_buffer<double> wm = new_double_buffer(6, n, 1);
    owned_buffer<double> wp = new_double_buffer(planes, n, 1);
    owned_buffer<int32_t> merge_map = new_int_buffer(1, n, 1);
    merge_blobs(moments, colours, *wm, *wp, *merge_map, pair_counts, minc, dmax * dmax, threads);
    const int32_t m = prune_blobs(*wm, *merge_map, amin);

    owned_buffer<double> mvec = new_double_buffer(6, m, 1);
    owned_buffer<double> pvec = new_double_buffer(planes, m, 1);
    owned_buffer<int32_t> new_seed_levels = new_int_buffer(1, m, 1);
    compact_blobs(*wm, *wp, seed_levels, *mvec, *pvec, *new_seed_levels, *merge_map);
    free_buffer(wm);
    free_buffer(wp);

    rs.slot[merge_slot::mvec] = std::move(mvec);
    rs.slot[merge_slot::pvec] = std::move(pvec);
    rs.slot[merge_slot::seed_levels] = std::move(new_seed_levels);
    rs.slot[merge_slot::merge_map] = std::move(merge_map);
    return rs;
}

}  // namespace spot
