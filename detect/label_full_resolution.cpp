// Labelling, level 0: every pixel takes its label from level 1 by the same
// candidate rule as the coarse levels, and each time two different blobs of
// close colours compete for a pixel their pair's count rises. Only pairs that
// met are kept, so memory stays linear in the image even with 10^5 labels.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstddef>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "core/parallel.h"
#include "detect/find_blobs.h"
#include "detect/label_candidates.h"
#include "detect/lanes.h"
#include "detect/level_reader.h"

namespace spot {
namespace {

// Pair counts, filed under the larger label of each pair. A blob mostly
// meets blobs numbered below it (older, coarser seeds), only a handful, so
// each larger label holds its first four partners in a bucket of its own,
// found with one compare of four lanes: the buckets of the blobs along the
// current column sit in a few cache lines, numbered as they are in scan
// order. Further partners go to an open-addressing table.
class pair_tally {
public:
    explicit pair_tally(int32_t labels) : buckets_(static_cast<std::size_t>(labels)) {
        // The spill table is rarely needed; it starts small and doubles.
        resize(std::max<std::size_t>(64, next_power(static_cast<std::size_t>(labels) / 8)));
    }

    // a != b, both labels >= 1.
    void add(int32_t a, int32_t b) {
        const int32_t lo = std::min(a, b), hi = std::max(a, b);
        add(static_cast<uint64_t>(hi) << 32 | static_cast<uint32_t>(lo));
    }
    // key: larger label << 32 | smaller label; n: how many times it met.
    void add(uint64_t key, uint64_t n = 1) {
        const int32_t lo = static_cast<int32_t>(key & 0xffffffffu);
        bucket& b = buckets_[(key >> 32) - 1];
        quad partners;
        std::memcpy(&partners, b.lo, sizeof partners);
        const unsigned found = quad_bits(partners == lo);
        uint32_t& count = found ? b.count[__builtin_ctz(found)] : *insert(b, lo, key);
        // Saturates where the table's 32-bit counts end.
        const uint64_t sum = count + n;
        count = static_cast<uint32_t>(sum < INT32_MAX ? sum : INT32_MAX);
    }

    // Adds every count of `other` (a tally of the same labels) to this one:
    // the sums do not depend on which thread met a pair first.
    void absorb(const pair_tally& other) {
        for (const int32_t touched : other.touched_) {
            const std::size_t h = static_cast<std::size_t>(touched);
            const bucket& b = other.buckets_[h];
            for (std::size_t k = 0; k < per_label && b.lo[k]; ++k)
                add(static_cast<uint64_t>(h + 1) << 32 | static_cast<uint32_t>(b.lo[k]),
                    b.count[k]);
        }
        for (const spill_slot& s : other.spill_)
            if (s.key != empty_key) add(s.key, s.count);
    }

    // 3 x K: smaller and larger 0-based column and count, columns in
    // ascending (smaller, larger) order.
    owned_buffer<int32_t> to_buffer() const {
        const std::size_t labels = buckets_.size();
        std::vector<spill_slot> spilled;
        spilled.reserve(spill_used_);
        for (const spill_slot& s : spill_)
            if (s.key != empty_key) spilled.push_back(s);
        std::sort(spilled.begin(), spilled.end(),
                  [](const spill_slot& x, const spill_slot& y) { return x.key < y.key; });
        const std::size_t pairs = bucket_used_ + spilled.size();
        if (pairs > static_cast<std::size_t>(INT32_MAX))
            throw std::length_error("too many blob pairs");
        owned_buffer<int32_t> out = new_int_buffer(3, static_cast<int32_t>(pairs), 1);

        // Counting sort by the smaller label; visiting the larger labels in
        // ascending order keeps each smaller label's partners ascending.
        std::vector<int32_t> start(labels + 1, 0);
        for (const bucket& b : buckets_)
            for (std::size_t k = 0; k < per_label && b.lo[k]; ++k)
                ++start[static_cast<std::size_t>(b.lo[k])];
        for (const spill_slot& s : spilled) ++start[s.key & 0xffffffffu];
        for (std::size_t i = 1; i <= labels; ++i) start[i] += start[i - 1];
        // start[l] now counts the pairs whose smaller label is <= l; label
        // l's pairs go to start[l - 1].. (labels are 1-based).
        int32_t* const p = out->data;
        auto put = [&](int32_t lo, int32_t hi, uint32_t count) {
            int32_t* col = p + 3 * static_cast<std::size_t>(start[lo - 1]++);
            col[0] = lo - 1;
            col[1] = hi - 1;
            col[2] = static_cast<int32_t>(count);
        };
        std::size_t s = 0;
        for (std::size_t h = 1; h <= labels; ++h) {
            const bucket& b = buckets_[h - 1];
            // At most four partners: a short insertion sort by partner.
            int32_t lo[per_label];
            uint32_t count[per_label];
            std::size_t m = 0;
            for (; m < per_label && b.lo[m]; ++m) {
                std::size_t j = m;
                for (; j > 0 && lo[j - 1] > b.lo[m]; --j) {
                    lo[j] = lo[j - 1];
                    count[j] = count[j - 1];
                }
                lo[j] = b.lo[m];
                count[j] = b.count[m];
            }
            // Merge with the spilled partners of h, which come in order.
            std::size_t k = 0;
            while (k < m || (s < spilled.size() && (spilled[s].key >> 32) == h)) {
                const bool from_spill =
                    s < spilled.size() && (spilled[s].key >> 32) == h &&
                    (k == m || static_cast<int32_t>(spilled[s].key & 0xffffffffu) < lo[k]);
                if (from_spill) {
                    put(static_cast<int32_t>(spilled[s].key & 0xffffffffu),
                        static_cast<int32_t>(h), spilled[s].count);
                    ++s;
                } else {
                    put(lo[k], static_cast<int32_t>(h), count[k]);
                    ++k;
                }
            }
        }
        return out;
    }

private:
    static constexpr std::size_t per_label = 4;
    static constexpr uint64_t empty_key = ~uint64_t{0};
    typedef int32_t quad __attribute__((vector_size(16)));
    struct bucket {
        int32_t lo[per_label] = {0, 0, 0, 0};  // partners, 1-based; 0 marks a free entry
        uint32_t count[per_label] = {0, 0, 0, 0};
    };
    struct spill_slot {
        uint64_t key;  // larger label << 32 | smaller label
        uint32_t count;
    };

    // Bit i set where lane i of the mask is.
    static unsigned quad_bits(const quad& m) {
#if defined(__SSE2__)
        return static_cast<unsigned>(_mm_movemask_ps(reinterpret_cast<const __m128&>(m)));
#else
        return static_cast<unsigned>((m[0] & 1) | (m[1] & 2) | (m[2] & 4) | (m[3] & 8));
#endif
    }

    static std::size_t next_power(std::size_t n) {
        std::size_t p = 1;
        while (p < n) p *= 2;
        return p;
    }

    // A new partner: the bucket's first free entry, else the spill table.
    uint32_t* insert(bucket& b, int32_t lo, uint64_t key) {
        if (b.lo[0] == 0) touched_.push_back(static_cast<int32_t>(&b - buckets_.data()));
        for (std::size_t k = 0; k < per_label; ++k)
            if (b.lo[k] == 0) {
                b.lo[k] = lo;
                ++bucket_used_;
                return &b.count[k];
            }
        return spill(key);
    }

    std::size_t home(uint64_t key) const {
        return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
    }

    uint32_t* spill(uint64_t key) {
        std::size_t s = home(key);
        while (spill_[s].key != key) {
            if (spill_[s].key == empty_key) {
                if (2 * (spill_used_ + 1) > spill_.size()) {
                    resize(2 * spill_.size());
                    return spill(key);
                }
                spill_[s].key = key;
                ++spill_used_;
                return &spill_[s].count;
            }
            s = (s + 1) & mask_;
        }
        return &spill_[s].count;
    }

    void resize(std::size_t capacity) {
        std::vector<spill_slot> old;
        old.swap(spill_);
        spill_.assign(capacity, spill_slot{empty_key, 0});
        mask_ = capacity - 1;
        shift_ = 64;
        for (std::size_t c = capacity; c > 1; c >>= 1) --shift_;
        for (const spill_slot& o : old) {
            if (o.key == empty_key) continue;
            std::size_t s = home(o.key);
            while (spill_[s].key != empty_key) s = (s + 1) & mask_;
            spill_[s] = o;
        }
    }

    std::vector<bucket> buckets_;
    std::vector<int32_t> touched_;  // buckets that hold a partner, in the order filled
    std::size_t bucket_used_ = 0;
    std::vector<spill_slot> spill_;
    std::size_t mask_ = 0, spill_used_ = 0;
    int shift_ = 64;
};

// The choice and counting rule of level 0, for the lanes' leftovers, and the
// pair counting for every pixel where the lanes found that the parent pair
// {A, T} or a pair through V may count.
template <int P>
struct level0_rule {
    static constexpr bool counts_pairs = true;
    const detail::candidate_colours& colours;
    int32_t planes;
    std::size_t stride;
    double thr;
    pair_tally& tally;

    double distance(const double* px, int32_t label) const {
        return detail::pixel_distance<P>(px, stride, colours.of(label), planes);
    }
    double between(int32_t x, int32_t y) const {
        return detail::colour_distance<P>(colours.of(x), colours.of(y), planes);
    }

    int32_t pixel(const double* px, int32_t a, int32_t t, int32_t v) {
        const double da = distance(px, a), dt = distance(px, t), dv = distance(px, v);
        const bool near_t = dt < thr, near_v = dv < thr;
        const detail::candidate_wins<double> wins = detail::candidate_rule(da, dt, dv, thr);
        const int32_t held_a = wins.a ? a : 0;
        const int32_t held_t = wins.t ? t : held_a;
        // The parent pair {A, T} counts while A holds the pixel and T
        // differs; a pair through V counts while A or T holds it and V
        // differs, but never two labels of one colour.
        if (near_t && held_a != 0 && t != held_a && between(a, t) < thr) tally.add(a, t);
        if (near_v && held_t != 0 && v != held_t) {
            const double dav = between(a, v), dtv = between(t, v);
            if (dav > 0 && dav < thr) tally.add(a, v);
            if (dtv > 0 && dtv < thr) tally.add(t, v);
        }
        return wins.v ? v : held_t;
    }

    // Keys in the order met; a boundary down the column repeats one pair,
    // so runs are added at once.
    void pairs(const uint64_t* keys, std::size_t n) {
        std::size_t i = 0;
        while (i < n) {
            const uint64_t key = keys[i];
            std::size_t j = i + 1;
            while (j < n && keys[j] == key) ++j;
            tally.add(key, j - i);
            i = j;
        }
    }
};

// The lanes, compiled for AVX2.
#if defined(__x86_64__)
SPOT_TARGET_BEGIN("avx2")
namespace lanes_avx2 {
using lanes::lane_double;
using lanes::lane_int;
using lanes::lane_mask;
using lanes::width;
#include "detect/label_lanes.inc"
}  // namespace lanes_avx2
SPOT_TARGET_END
#endif

// Child columns c0 .. c1 - 1 of level 0, counting into `tally`.
template <int P>
void label_level0(const buffer<int32_t>& parent, buffer<int32_t>& limg,
                  detail::level_reader& fine, const detail::candidate_colours& table, double thr,
                  pair_tally& tally, int32_t c0, int32_t c1) {
    level0_rule<P> rule{table, P > 0 ? P : fine.planes(), fine.stride(), thr, tally};
#if defined(__x86_64__)
    if (lanes::use_avx2()) {
        lanes_avx2::label_level_lanes<P>(parent, limg, fine, table, thr, rule, c0, c1);
        return;
    }
#endif
    // One child at a time; where both children of a parent row see one
    // label all round, one distance each decides and nothing counts.
    const int32_t rows = limg.rows;
    std::size_t column_base = SIZE_MAX;
    const double* image = nullptr;
    const int32_t* counts = nullptr;
    detail::for_each_parent_row(
        parent, rows, c0, c1,
        [&](std::size_t base, int32_t r, int32_t a, int32_t above, int32_t below, int32_t v) {
            if (base != column_base) {
                // The next column: read it once.
                const int32_t c = static_cast<int32_t>(base / static_cast<std::size_t>(rows));
                image = fine.image(c);
                counts = fine.counts(c);
                column_base = base;
            }
            const bool second = r + 1 < rows;
            for (int32_t i = 0; i < (second ? 2 : 1); ++i) {
                const int32_t at = r + i;
                if (counts[at] <= 0) continue;
                const int32_t t = i == 0 ? above : below;
                limg.data[base + static_cast<std::size_t>(at)] =
                    a == t && a == v ? (rule.distance(image + at, a) < thr ? a : 0)
                                     : rule.pixel(image + at, a, t, v);
            }
        });
}

// Level 0 in runs of columns; each thread counts pairs in a tally of its
// own, and reads level 0 through a reader of its own.
template <int P>
owned_buffer<int32_t> label_level0_runs(const buffer<int32_t>& parent, buffer<int32_t>& limg,
                                        const level0& image, const buffer<int32_t>* ibuffer,
                                        const buffer<double>& colours, double thr,
                                        int32_t threads) {
    const detail::candidate_colours table(colours);
    const column_runs runs(limg.cols, limg.plane_size(), threads, 64);
    std::vector<std::unique_ptr<pair_tally>> tallies(static_cast<std::size_t>(runs.threads));
    std::vector<std::unique_ptr<detail::level_reader>> readers(
        static_cast<std::size_t>(runs.threads));
    runs.each([&](int64_t, int32_t c0, int32_t c1, int32_t worker) {
        std::unique_ptr<pair_tally>& tally = tallies[static_cast<std::size_t>(worker)];
        if (!tally) tally = std::make_unique<pair_tally>(colours.cols);
        std::unique_ptr<detail::level_reader>& fine = readers[static_cast<std::size_t>(worker)];
        if (!fine) fine = std::make_unique<detail::level_reader>(image, ibuffer);
        label_level0<P>(parent, limg, *fine, table, thr, *tally, c0, c1);
    });
    readers.clear();
    if (!tallies[0]) tallies[0] = std::make_unique<pair_tally>(colours.cols);
    for (std::size_t w = 1; w < tallies.size(); ++w)
        if (tallies[w]) {
            tallies[0]->absorb(*tallies[w]);
            tallies[w].reset();
        }
    return tallies[0]->to_buffer();
}

}  // namespace

owned_buffer<int32_t> label_full_resolution(const buffer<int32_t>& parent_labels,
                                            buffer<int32_t>& limg, const level0& image,
                                            const buffer<int32_t>* ibuffer,
                                            const buffer<double>& label_colours, double thr,
                                            int32_t threads) {
    if (image.rows() != limg.rows || image.cols() != limg.cols || image.planes() < 1 ||
        label_colours.rows != image.planes() ||
        (ibuffer && (ibuffer->rows != limg.rows || ibuffer->cols != limg.cols)))
        throw std::invalid_argument("label buffer, image level, ibuffer level and label colours "
                                    "do not match");
    detail::check_parent_size(parent_labels, limg.rows, limg.cols);
    threads = resolve_threads(threads);
    return lanes::with_planes(image.planes(), [&](auto planes) {
        return label_level0_runs<planes()>(parent_labels, limg, image, ibuffer, label_colours, thr,
                                           threads);
    });
}

owned_buffer<int32_t> label_full_resolution(const buffer<int32_t>& parent_labels,
                                            buffer<int32_t>& limg, const buffer<double>& image,
                                            const buffer<int32_t>& ibuffer,
                                            const buffer<double>& label_colours, double thr,
                                            int32_t threads) {
    return label_full_resolution(parent_labels, limg, level0(image), &ibuffer, label_colours, thr,
                                 threads);
}

int64_t pair_index(int32_t a, int32_t b) {
    const int64_t lo = std::min(a, b), hi = std::max(a, b);
    return (hi - 2) * (hi - 1) / 2 + lo - 1;
}

}  // namespace spot
