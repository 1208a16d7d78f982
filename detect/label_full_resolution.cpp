// Labelling, level 0: every pixel takes its label from level 1 by the same
// candidate rule as the coarse levels, and each time two different blobs of
// close colours compete for a pixel their pair's count rises. Only pairs that
// met are kept, so memory stays linear in the image even with 10^5 labels.
#include <algorithm>
#include <climits>
#include <cstddef>
#include <stdexcept>
#include <utility>
#include <vector>

#include "detect/find_blobs.h"
#include "detect/label_candidates.h"

namespace spot {
namespace {

// Open-addressing count table keyed by (a << 32 | b), a < b the 0-based
// columns. Most events repeat the previous pair (a boundary runs down the
// column), so the last slot is remembered.
class pair_tally {
public:
    explicit pair_tally(int32_t labels) {
        // A blob meets a handful of others; eight slots per label keep the
        // table sparse, so it rarely if ever grows inside the pixel loop.
        const std::size_t want = std::max<std::size_t>(64, 8 * static_cast<std::size_t>(labels));
        std::size_t capacity = 64;
        while (capacity < want) capacity *= 2;
        resize(capacity);
    }

    void add(int32_t a, int32_t b) {
        const uint64_t lo = static_cast<uint64_t>(std::min(a, b) - 1);
        const uint64_t hi = static_cast<uint64_t>(std::max(a, b) - 1);
        const uint64_t key = lo << 32 | hi;
        if (key != last_key_) {
            last_slot_ = find_or_insert(key);
            last_key_ = key;
        }
        ++slots_[last_slot_].count;
    }

    // 3 x K: a, b, count, columns in ascending (a, b).
    owned_buffer<int32_t> to_buffer() const {
        std::vector<slot> used;
        used.reserve(used_);
        for (const slot& s : slots_)
            if (s.key != empty) used.push_back(s);
        std::sort(used.begin(), used.end(),
                  [](const slot& x, const slot& y) { return x.key < y.key; });
        if (used.size() > static_cast<std::size_t>(INT32_MAX))
            throw std::length_error("too many blob pairs");
        owned_buffer<int32_t> out = new_int_buffer(3, static_cast<int32_t>(used.size()), 1);
        int32_t* p = out->data;
        for (const slot& s : used) {
            *p++ = static_cast<int32_t>(s.key >> 32);
            *p++ = static_cast<int32_t>(s.key & 0xffffffffu);
            *p++ = static_cast<int32_t>(std::min<uint64_t>(s.count, INT32_MAX));
        }
        return out;
    }

private:
    static constexpr uint64_t empty = ~uint64_t{0};
    struct slot {
        uint64_t key;
        uint64_t count;
    };

    std::size_t home(uint64_t key) const {
        return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
    }

    std::size_t find_or_insert(uint64_t key) {
        std::size_t s = home(key);
        while (slots_[s].key != key) {
            if (slots_[s].key == empty) {
                if (2 * (used_ + 1) > slots_.size()) {
                    resize(2 * slots_.size());
                    return find_or_insert(key);
                }
                slots_[s].key = key;
                ++used_;
                return s;
            }
            s = (s + 1) & mask_;
        }
        return s;
    }

    void resize(std::size_t capacity) {
        std::vector<slot> old;
        old.swap(slots_);
        slots_.assign(capacity, slot{empty, 0});
        mask_ = capacity - 1;
        shift_ = 64;
        for (std::size_t c = capacity; c > 1; c >>= 1) --shift_;
        used_ = 0;
        for (const slot& o : old) {
            if (o.key == empty) continue;
            std::size_t s = home(o.key);
            while (slots_[s].key != empty) s = (s + 1) & mask_;
            slots_[s] = o;
            ++used_;
        }
        last_key_ = empty;
    }

    std::vector<slot> slots_;
    std::size_t mask_ = 0, used_ = 0;
    int shift_ = 64;
    uint64_t last_key_ = empty;
    std::size_t last_slot_ = 0;
};

// The counting rule for a pixel whose three candidates are not all one label.
template <int P>
struct contest {
    const double* colours;
    int32_t planes;
    std::size_t stride;
    double thr;
    pair_tally& tally;

    const double* colour(int32_t label) const {
        return colours + static_cast<std::size_t>(planes) * static_cast<std::size_t>(label - 1);
    }
    double distance(const double* px, int32_t label) const {
        return detail::pixel_distance<P>(px, stride, colour(label), planes);
    }
    double between(int32_t x, int32_t y) const {
        return detail::colour_distance<P>(colour(x), colour(y), planes);
    }

    int32_t decide(const double* px, int32_t a, int32_t t, int32_t v) const {
        const double da = a >= 1 ? distance(px, a) : 0.0;
        const double dt = t >= 1 ? (t == a ? da : distance(px, t)) : 0.0;
        const double dv = v >= 1 ? (v == a ? da : v == t ? dt : distance(px, v)) : 0.0;
        int32_t choice = 0;
        if (a >= 1 && da < thr && (t < 1 || da <= dt) && (v < 1 || da <= dv)) choice = a;
        if (t >= 1 && dt < thr) {
            // choice >= 1 means the parent holds the pixel here.
            if (choice >= 1 && t != choice && between(a, t) < thr) tally.add(a, t);
            if ((a < 1 || dt <= da) && (v < 1 || dt <= dv)) choice = t;
        }
        if (v >= 1 && dv < thr) {
            if (choice >= 1 && v != choice) {
                // Equal labels have distance 0 and never count through V.
                if (a >= 1 && a != v) {
                    const double d = between(a, v);
                    if (d > 0 && d < thr) tally.add(a, v);
                }
                if (t >= 1 && t != v) {
                    const double d = between(t, v);
                    if (d > 0 && d < thr) tally.add(t, v);
                }
            }
            if ((a < 1 || dv <= da) && (t < 1 || dv <= dt)) choice = v;
        }
        return choice;
    }
};

template <int P>
void label_level0(const buffer<int32_t>& parent, buffer<int32_t>& limg,
                  const buffer<double>& image, const buffer<int32_t>& ibuffer,
                  const buffer<double>& colours, double thr, pair_tally& tally) {
    const contest<P> rule{colours.data, P > 0 ? P : image.planes, image.plane_size(), thr, tally};
    const int32_t rows = limg.rows, cols = limg.cols;
    // One pixel, `at` its element index.
    const auto visit = [&](std::size_t at, int32_t a, int32_t t, int32_t v) {
        if (ibuffer.data[at] <= 0) return;
        // One label all round: no competition, so nothing to count.
        if (a == t && a == v)
            limg.data[at] = (a >= 1 && rule.distance(image.data + at, a) < thr) ? a : 0;
        else
            limg.data[at] = rule.decide(image.data + at, a, t, v);
    };
    detail::for_each_parent_row(
        parent, rows, cols,
        [&](std::size_t base, int32_t r, int32_t a, int32_t above, int32_t below, int32_t v) {
            const bool second = r + 1 < rows;
            // Inside a blob (or outside all) both children see one label:
            // the label's colour is fetched once, and where there is no label
            // the zero fill is the answer.
            if (a == v && a == above && (a == below || !second)) {
                if (a < 1) return;
                const double* lc = rule.colour(a);
                const auto near = [&](std::size_t at) {
                    return ibuffer.data[at] > 0 &&
                           detail::pixel_distance<P>(image.data + at, rule.stride, lc,
                                                     rule.planes) < thr;
                };
                if (near(base + r)) limg.data[base + r] = a;
                if (second && near(base + r + 1)) limg.data[base + r + 1] = a;
                return;
            }
            visit(base + r, a, above, v);
            if (second) visit(base + r + 1, a, below, v);
        });
}

}  // namespace

owned_buffer<int32_t> label_full_resolution(const buffer<int32_t>& parent_labels,
                                            buffer<int32_t>& limg, const buffer<double>& image,
                                            const buffer<int32_t>& ibuffer,
                                            const buffer<double>& label_colours, double thr) {
    detail::check_level(limg, image, ibuffer, label_colours);
    detail::check_parent_size(parent_labels, limg.rows, limg.cols);
    pair_tally tally(label_colours.cols);
    switch (image.planes) {
        case 1: label_level0<1>(parent_labels, limg, image, ibuffer, label_colours, thr, tally); break;
        case 3: label_level0<3>(parent_labels, limg, image, ibuffer, label_colours, thr, tally); break;
        default: label_level0<0>(parent_labels, limg, image, ibuffer, label_colours, thr, tally);
    }
    return tally.to_buffer();
}

int64_t pair_index(int32_t a, int32_t b) {
    const int64_t lo = std::min(a, b), hi = std::max(a, b);
    return (hi - 2) * (hi - 1) / 2 + lo - 1;
}

}  // namespace spot
