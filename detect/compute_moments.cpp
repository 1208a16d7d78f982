// Area, centroid, second central moments and mean colour of every label.
// The sums are formed pixel by pixel in scan order and normalised by the
// reciprocal of the area, so the results are reproducible to the last bit.
//
// On several threads the columns are cut into runs. Each label is begun by
// the first run that holds it, on that run's thread, straight into the
// matrices; its pixels in later runs are listed and added after, in run
// order. Every label's chain of additions is then the one of a single
// thread.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "core/parallel.h"
#include "detect/find_blobs.h"
#include "detect/lanes.h"

namespace spot {
namespace {

// Up to this value every integer is a double, and so is every sum of two.
constexpr uint64_t exact_limit = uint64_t{1} << 53;

// Adds v to the whole number kept in the storage of a double. One slot at
// a time: a wider copy of several slots at once stalls on the stores just
// made.
inline void add_whole(double* slot, uint64_t v) {
    uint64_t sum;
    std::memcpy(&sum, slot, sizeof sum);
    sum += v;
    std::memcpy(slot, &sum, sizeof sum);
}

// Adds to one label's sums mc (6) and pc (planes) its pixels down column c
// from row r while more(r) holds, and returns the row after them; plane k of
// row r is im(r, k). The run is summed in registers; the additions
// are the same, in the same order, as adding into the matrices directly.
// P > 0 fixes the plane count (up to 3 held in registers); P == 0 adds the
// colours in memory.
//
// Whole keeps the geometric sums as whole numbers, bit patterns of uint64_t
// in the storage of mc's doubles, and adds a run's coordinates in closed
// form. Every term of them is a positive whole number, so as long as a
// blob's sums stay within exact_limit the double sums of the other form,
// pixel by pixel, are exact at every step and equal these; the caller checks
// that, and falls back to the double sums for images too large for it.
template <int P, bool Whole, typename Image, typename More>
inline int32_t add_run(Image im, std::size_t planes, int32_t c, int32_t r, More more, double* mc,
                       double* pc) {
    static_assert(P >= 0 && P <= 3, "colour sums for at most three planes are held in registers");
    const int32_t start = r;
    double p0 = P > 0 ? pc[0] : 0.0, p1 = P > 1 ? pc[1] : 0.0, p2 = P > 2 ? pc[2] : 0.0;
    const auto add_colours = [&](int32_t row) {
        if (P > 0) p0 += im(row, 0);
        if (P > 1) p1 += im(row, 1);
        if (P > 2) p2 += im(row, 2);
        if (P == 0)
            for (std::size_t k = 0; k < planes; ++k) pc[k] += im(row, k);
    };
    if constexpr (Whole) {
        do add_colours(r++);
        while (more(r));
        // y runs over start + 1 .. r.
        const uint64_t x = static_cast<uint64_t>(c) + 1;
        const uint64_t count = static_cast<uint64_t>(r - start);
        const uint64_t y0 = static_cast<uint64_t>(start), y1 = static_cast<uint64_t>(r);
        const uint64_t sum_y = (y1 * (y1 + 1) - y0 * (y0 + 1)) / 2;
        const uint64_t sum_yy = (y1 * (y1 + 1) * (2 * y1 + 1) - y0 * (y0 + 1) * (2 * y0 + 1)) / 6;
        add_whole(mc + 0, count);
        add_whole(mc + 1, count * x);
        add_whole(mc + 2, sum_y);
        add_whole(mc + 3, count * x * x);
        add_whole(mc + 4, x * sum_y);
        add_whole(mc + 5, sum_yy);
    } else {
        const double x = static_cast<double>(c) + 1.0;
        const double xx = x * x;
        double m0 = mc[0], m1 = mc[1], m2 = mc[2], m3 = mc[3], m4 = mc[4], m5 = mc[5];
        do {
            const double y = static_cast<double>(r) + 1.0;
            m0 += 1.0;
            m1 += x;
            m2 += y;
            m3 += xx;
            m4 += x * y;
            m5 += y * y;
            add_colours(r++);
        } while (more(r));
        mc[0] = m0, mc[1] = m1, mc[2] = m2, mc[3] = m3, mc[4] = m4, mc[5] = m5;
    }
    if (P > 0) pc[0] = p0;
    if (P > 1) pc[1] = p1;
    if (P > 2) pc[2] = p2;
    return r;
}

// The rows where a run of one value starts down a column, then `rows`: run k
// is starts[k] .. starts[k + 1] - 1, for k below the count returned. starts
// holds rows + 1 entries. Without a jump per pixel, so that many short runs
// cost no mispredicted branches.
inline int32_t run_starts(const int32_t* lab, int32_t rows, int32_t* starts) {
    int32_t k = 1;
    starts[0] = 0;
    for (int32_t r = 1; r < rows; ++r) {
        starts[k] = r;
        k += lab[r] != lab[r - 1];
    }
    starts[k] = rows;
    return k;
}

// Every label's sums on the caller's thread, in scan order.
template <int P, bool Whole>
void accumulate(const buffer<int32_t>& limg, const level0& level, buffer<double>& pvec,
                buffer<double>& mvec) {
    level0_columns image(level);
    const int32_t rows = limg.rows, cols = limg.cols;
    const std::size_t planes = static_cast<std::size_t>(P > 0 ? P : level.planes());
    const std::size_t stride = image.stride();
    const int32_t n = mvec.cols;
    for (int32_t c = 0; c < cols; ++c) {
        const int32_t* lab = limg.data + static_cast<std::size_t>(rows) * static_cast<std::size_t>(c);
        const double* im = image.column(c);
        for (int32_t r = 0; r < rows;) {
            const int32_t label = lab[r];
            if (label <= 0) {
                ++r;
                continue;
            }
            if (label > n) throw std::invalid_argument("compute_moments: a label exceeds the blob count");
            const auto more = [lab, rows, label](int32_t i) { return i < rows && lab[i] == label; };
            const auto at = [im, stride](int32_t i, std::size_t k) { return im[i + k * stride]; };
            r = add_run<P, Whole>(at, planes, c, r, more,
                                  mvec.data + 6 * static_cast<std::size_t>(label - 1),
                                  pvec.data + planes * static_cast<std::size_t>(label - 1));
        }
    }
}

// A run of pixels of one label down a column.
struct segment {
    int32_t col, first, end, label;
};

// The labels of several column runs. Each label's sums are started by the
// first run that holds it, straight into the matrices; its segments in the
// later runs are listed, by bucket (the first run modulo the bucket count)
// and, within a bucket, in scan order, to be added after that.
class label_runs {
public:
    label_runs(const buffer<int32_t>& limg, int32_t n, const column_runs& runs)
        : limg_(limg),
          runs_(runs),
          buckets_(4 * runs.threads),
          first_(new std::atomic<int32_t>[n]),
          starts_(static_cast<std::size_t>(runs.threads) * (static_cast<std::size_t>(limg.rows) + 1)) {
        for (int32_t j = 0; j < n; ++j) first_[j].store(unseen, std::memory_order_relaxed);
        find_first_runs(n);
        lay_out();
    }

    // Whether `run` is the first run that holds `label`.
    bool first(int32_t label, int64_t run) const {
        return first_[label - 1].load(std::memory_order_relaxed) == run;
    }
    // Lists a segment that run `run` holds of a label begun before it; each
    // run lists its own, in scan order, once.
    void list(int64_t run, int32_t c, int32_t start, int32_t end, int32_t label) {
        std::size_t& at = cursors_[static_cast<std::size_t>(run) * static_cast<std::size_t>(buckets_) +
                                   static_cast<std::size_t>(bucket_of(label))];
        segments_[at++] = {c, start, end, label};
    }
    // Whether the lists were made; if not, the single pass sums the image.
    bool made() const { return lists_; }
    int32_t buckets() const { return buckets_; }
    // The buckets, the longest lists first, so that none starts last.
    int32_t by_size(int64_t i) const { return order_[static_cast<std::size_t>(i)]; }
    // Room for run_starts of one column, for each worker.
    int32_t* starts(int32_t worker) {
        return starts_.data() + static_cast<std::size_t>(worker) * (static_cast<std::size_t>(limg_.rows) + 1);
    }
    const segment* begin(int32_t bucket) const { return segments_.get() + offsets_[bucket]; }
    const segment* end(int32_t bucket) const { return segments_.get() + offsets_[bucket + 1]; }

private:
    static constexpr int32_t unseen = INT32_MAX;

    // By the label's first run: a bucket's segments then lie near each
    // other, in the runs after it.
    int32_t bucket_of(int32_t label) const {
        return first_[label - 1].load(std::memory_order_relaxed) % buckets_;
    }

    void find_first_runs(int32_t n) {
        runs_.each([&](int64_t i, int32_t first, int32_t end, int32_t worker) {
            const int32_t mine = static_cast<int32_t>(i);
            const int32_t rows = limg_.rows;
            int32_t* starts = this->starts(worker);
            // A label met again in this run needs no second look.
            int32_t last = 0;
            for (int32_t c = first; c < end; ++c) {
                const int32_t* lab = limg_.data + static_cast<std::size_t>(rows) * static_cast<std::size_t>(c);
                const int32_t count = run_starts(lab, rows, starts);
                for (int32_t k = 0; k < count; ++k) {
                    const int32_t label = lab[starts[k]];
                    if (label == last || label <= 0) continue;
                    if (label > n)
                        throw std::invalid_argument("compute_moments: a label exceeds the blob count");
                    last = label;
                    std::atomic<int32_t>& o = first_[label - 1];
                    int32_t seen = o.load(std::memory_order_relaxed);
                    while (mine < seen && !o.compare_exchange_weak(seen, mine, std::memory_order_relaxed)) {
                    }
                }
            }
        });
    }

    // Counts the segments each run lists, and places every run's list of
    // each bucket: bucket by bucket, the runs in order.
    void lay_out() {
        const int64_t nr = runs_.count;
        const std::size_t nb = static_cast<std::size_t>(buckets_);
        cursors_.assign(static_cast<std::size_t>(nr) * nb, 0);
        runs_.each([&](int64_t i, int32_t first, int32_t end, int32_t worker) {
            std::size_t* counts = cursors_.data() + static_cast<std::size_t>(i) * nb;
            const int32_t mine = static_cast<int32_t>(i);
            const int32_t rows = limg_.rows;
            int32_t* starts = this->starts(worker);
            for (int32_t c = first; c < end; ++c) {
                const int32_t* lab = limg_.data + static_cast<std::size_t>(rows) * static_cast<std::size_t>(c);
                const int32_t count = run_starts(lab, rows, starts);
                for (int32_t k = 0; k < count; ++k) {
                    const int32_t label = lab[starts[k]];
                    if (label > 0 && first_[label - 1].load(std::memory_order_relaxed) != mine)
                        ++counts[static_cast<std::size_t>(bucket_of(label))];
                }
            }
        });
        offsets_.assign(nb + 1, 0);
        std::size_t total = 0;
        for (std::size_t b = 0; b < nb; ++b) {
            offsets_[b] = total;
            for (int64_t i = 0; i < nr; ++i) {
                std::size_t& slot = cursors_[static_cast<std::size_t>(i) * nb + b];
                const std::size_t count = slot;
                slot = total;
                total += count;
            }
        }
        offsets_[nb] = total;
        // Many short runs of labels across the image (fine stripes) would
        // make long lists: then the single pass, which needs none.
        if (total > limg_.size() / 8) return;
        lists_ = true;
        segments_.reset(new segment[total]);
        order_.resize(nb);
        for (std::size_t b = 0; b < nb; ++b) order_[b] = static_cast<int32_t>(b);
        std::stable_sort(order_.begin(), order_.end(), [&](int32_t a, int32_t b) {
            return offsets_[a + 1] - offsets_[a] > offsets_[b + 1] - offsets_[b];
        });
    }

    const buffer<int32_t>& limg_;
    const column_runs& runs_;
    int32_t buckets_;
    std::unique_ptr<std::atomic<int32_t>[]> first_;
    std::vector<std::size_t> cursors_, offsets_;
    std::unique_ptr<segment[]> segments_;
    std::vector<int32_t> order_, starts_;
    bool lists_ = false;
};

// The same sums on the runs' threads: each run the labels it begins, and
// lists the rest (when `list`); then the lists bucket by bucket.
template <int P, bool Whole>
void accumulate(const buffer<int32_t>& limg, const level0& level, buffer<double>& pvec,
                buffer<double>& mvec, const column_runs& runs, label_runs& labels, bool list) {
    const int32_t rows = limg.rows;
    const std::size_t planes = static_cast<std::size_t>(P > 0 ? P : level.planes());
    // A column reader for each worker.
    std::vector<level0_columns> columns;
    columns.reserve(static_cast<std::size_t>(runs.threads));
    for (int32_t w = 0; w < runs.threads; ++w) columns.emplace_back(level);
    runs.each([&](int64_t i, int32_t first, int32_t end, int32_t worker) {
        level0_columns& image = columns[static_cast<std::size_t>(worker)];
        const std::size_t stride = image.stride();
        int32_t* starts = labels.starts(worker);
        for (int32_t c = first; c < end; ++c) {
            const int32_t* lab = limg.data + static_cast<std::size_t>(rows) * static_cast<std::size_t>(c);
            const double* im = image.column(c);
            const int32_t count = run_starts(lab, rows, starts);
            for (int32_t k = 0; k < count; ++k) {
                const int32_t start = starts[k], stop = starts[k + 1];
                const int32_t label = lab[start];
                if (label <= 0) continue;
                if (!labels.first(label, i)) {
                    if (list) labels.list(i, c, start, stop, label);
                    continue;
                }
                const auto at = [im, stride](int32_t j, std::size_t p) { return im[j + p * stride]; };
                add_run<P, Whole>(at, planes, c, start, [stop](int32_t j) { return j < stop; },
                                  mvec.data + 6 * static_cast<std::size_t>(label - 1),
                                  pvec.data + planes * static_cast<std::size_t>(label - 1));
            }
        }
    });

    // Prefetched this many segments ahead: a bucket's segments lie far apart.
    constexpr int64_t ahead = 16;
    const std::size_t plane = level.plane_size();
    const std::size_t bytes = level.doubles() ? sizeof(double)
                              : level.samples()->wide() ? sizeof(uint16_t) : sizeof(uint8_t);
    const char* base = level.doubles() ? reinterpret_cast<const char*>(level.doubles()->data)
                       : level.samples()->wide()
                           ? reinterpret_cast<const char*>(level.samples()->wide_samples().data)
                           : reinterpret_cast<const char*>(level.samples()->narrow().data);
    with_values(level, [&](auto value) {
        parallel_for(runs.threads, labels.buckets(), [&](int64_t t, int32_t) {
            const int32_t b = labels.by_size(t);
            const segment* s = labels.begin(b);
            const segment* last = labels.end(b);
            for (; s != last; ++s) {
                if (last - s > ahead) {
                    const segment& a = s[ahead];
                    const std::size_t at = static_cast<std::size_t>(rows) * static_cast<std::size_t>(a.col);
                    for (std::size_t k = 0; k < planes; ++k) {
                        const char* p = base + (at + k * plane) * bytes;
                        for (int32_t r = a.first; r < a.end; r += static_cast<int32_t>(64 / bytes))
                            __builtin_prefetch(p + static_cast<std::size_t>(r) * bytes);
                        __builtin_prefetch(p + static_cast<std::size_t>(a.end - 1) * bytes);
                    }
                    __builtin_prefetch(mvec.data + 6 * static_cast<std::size_t>(a.label - 1));
                    __builtin_prefetch(pvec.data + planes * static_cast<std::size_t>(a.label - 1));
                }
                const std::size_t column = static_cast<std::size_t>(rows) * static_cast<std::size_t>(s->col);
                const auto at = [&value, column, plane](int32_t r, std::size_t k) {
                    return value(column + static_cast<std::size_t>(r) + k * plane);
                };
                const int32_t stop = s->end;
                add_run<P, Whole>(at, planes, s->col, s->first, [stop](int32_t j) { return j < stop; },
                                  mvec.data + 6 * static_cast<std::size_t>(s->label - 1),
                                  pvec.data + planes * static_cast<std::size_t>(s->label - 1));
            }
        });
    });
}

// Writes back one double of every page of b as it is (no bit changes).
void touch_pages(buffer<double>& b) {
    volatile double* d = b.data;
    for (std::size_t i = 0; i < b.size(); i += 4096 / sizeof(double)) d[i] = d[i];
}

template <int P>
void accumulate_any(const buffer<int32_t>& limg, const level0& level, buffer<double>& pvec,
                    buffer<double>& mvec, int32_t threads) {
    const column_runs runs(limg.cols, limg.size(), threads, 256);
    // Made only when the work is spread; on fewer than four threads the
    // passes that find the labels' first runs cost more than they save.
    std::unique_ptr<label_runs> labels;
    if (runs.count > 1 && runs.threads >= 4) {
        labels = std::make_unique<label_runs>(limg, mvec.cols, runs);
        if (!labels->made()) labels.reset();
    }
    if (labels) {
        // The matrices' fresh pages faulted in here, on one thread: threads
        // that first write the same pages contend for the page table's lock.
        touch_pages(mvec);
        touch_pages(pvec);
    }
    bool listed = false;
    const auto sums = [&](auto whole) {
        if (labels) {
            accumulate<P, decltype(whole)::value>(limg, level, pvec, mvec, runs, *labels, !listed);
            listed = true;
        } else {
            accumulate<P, decltype(whole)::value>(limg, level, pvec, mvec);
        }
    };
    // The whole-number sums and the closed forms cannot wrap: each is at
    // most twice pixels x (larger side)^2, kept below 2^63. And they start
    // from the zeros mvec arrives with.
    const double side = static_cast<double>(limg.rows > limg.cols ? limg.rows : limg.cols);
    const double bound = static_cast<double>(limg.rows) * static_cast<double>(limg.cols) * side * side;
    bool zero = true;
    for (std::size_t i = 0; i < mvec.size(); ++i) zero &= mvec.data[i] == 0.0;
    if (bound < 4e18 && zero) {
        sums(std::true_type{});
        bool exact = true;
        for (std::size_t i = 0; i < mvec.size(); ++i) {
            uint64_t v;
            std::memcpy(&v, mvec.data + i, sizeof v);
            exact &= v <= exact_limit;
            mvec.data[i] = static_cast<double>(v);
        }
        if (exact) return;
        // A sum beyond 2^53 is rounded in the pixel-by-pixel order: start
        // again in that order.
        std::memset(mvec.data, 0, mvec.size() * sizeof(double));
        std::memset(pvec.data, 0, pvec.size() * sizeof(double));
    }
    sums(std::false_type{});
}

}  // namespace

void compute_moments(const buffer<int32_t>& limg, const level0& image, buffer<double>& pvec,
                     buffer<double>& mvec, int32_t threads) {
    if (limg.rows != image.rows() || limg.cols != image.cols() || mvec.rows != 6 ||
        pvec.rows != image.planes() || pvec.cols != mvec.cols)
        throw std::invalid_argument("compute_moments: label image, image, pvec and mvec do not match");
    // Four planes take the general form: its sums for three stay in registers.
    // An image without pixels adds nothing, however many columns it claims.
    if (limg.size() > 0)
        lanes::with_planes(image.planes(), [&](auto planes) {
            accumulate_any<(planes() <= 3 ? planes() : 0)>(limg, image, pvec, mvec,
                                                           resolve_threads(threads));
        });

    const int32_t planes = pvec.rows;
    for (int32_t j = 0; j < mvec.cols; ++j) {
        double* m = mvec.data + 6 * static_cast<std::size_t>(j);
        if (!(m[0] > 0)) continue;
        const double f = 1.0 / m[0];
        m[1] = f * m[1];
        m[2] = f * m[2];
        m[3] = f * m[3] - m[1] * m[1];
        m[4] = f * m[4] - m[1] * m[2];
        m[5] = f * m[5] - m[2] * m[2];
        double* p = pvec.data + static_cast<std::size_t>(planes) * static_cast<std::size_t>(j);
        for (int32_t k = 0; k < planes; ++k) p[k] *= f;
    }
}

}  // namespace spot
