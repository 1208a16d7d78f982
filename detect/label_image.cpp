// Labelling, coarse levels: blobs are seeded at the coarse pyramid levels and
// their labels handed down level by level to the pixels whose colour is close
// enough; level 0 is labelled by label_full_resolution.
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>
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

// The label of a pixel whose candidates are not all one label.
template <int P>
int32_t contested_label(const double* px, std::size_t stride,
                        const detail::candidate_colours& colours, int32_t planes, int32_t a,
                        int32_t t, int32_t v, double thr) {
    // Several flags can be set at once on a tie, and chosen_label settles them. With squared
    // distances 4 to A, 4 to T and 9 to V and thr 16, the flags of a and t are both set, and t
    // overrides a. If no flag is set, the result is 0.
    const double da = detail::pixel_distance<P>(px, stride, colours.of(a), planes);
    const double dt = detail::pixel_distance<P>(px, stride, colours.of(t), planes);
    const double dv = detail::pixel_distance<P>(px, stride, colours.of(v), planes);
    return detail::chosen_label(detail::candidate_rule(da, dt, dv, thr), a, t, v);
}

// The scalar rule for the lanes' leftovers; no pairs are counted here.
template <int P>
struct coarse_rule {
    // With the empty pairs() below, this gives the rule the same interface as level0_rule, so
    // label_level_lanes takes either.
    static constexpr bool counts_pairs = false;
    const detail::candidate_colours& colours;
    std::size_t stride;
    int32_t planes;
    double thr;

    int32_t pixel(const double* px, int32_t a, int32_t t, int32_t v) const {
        return contested_label<P>(px, stride, colours, planes, a, t, v, thr);
    }
    void pairs(const uint64_t*, std::size_t) const {}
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

// The same labels one child at a time, in child columns c0 .. c1 - 1.
template <int P>
int64_t propagate_scalar(const buffer<int32_t>& parent, buffer<int32_t>& child,
                         const buffer<double>& image, const buffer<int32_t>& ibuffer,
                         const detail::candidate_colours& colours, double thr, int32_t c0,
                         int32_t c1) {
    // The loops index the buffers unchecked and rely on the size checks in propagate_labels.
    const int32_t rows = child.rows;
    const int32_t planes = P > 0 ? P : image.planes;
    const std::size_t stride = image.plane_size();
    int64_t left = 0;
    const auto visit = [&](std::size_t at, int32_t a, int32_t t, int32_t v) {
        // A pixel without a count keeps whatever child already holds and is not added to left, so
        // it never becomes a seed.
        if (ibuffer.data[at] <= 0) return;
        const int32_t choice =
            contested_label<P>(image.data + at, stride, colours, planes, a, t, v, thr);
        child.data[at] = choice;
        // Only counted pixels that no candidate could take are added: the ones seed_labels looks
        // for next.
        left += choice == 0;
    };
    detail::for_each_parent_row(parent, rows, c0, c1,
                                [&](std::size_t base, int32_t r, int32_t a, int32_t above,
                                    int32_t below, int32_t v) {
                                    visit(base + r, a, above, v);
                                    // With 5 rows the last parent row gives r = 4. Row 5 does not
                                    // exist, and its index would hit the first pixel of the next
                                    // column or run past the buffer.
                                    if (r + 1 < rows) visit(base + r + 1, a, below, v);
                                });
    return left;
}

template <int P>
int64_t propagate(const buffer<int32_t>& parent, buffer<int32_t>& child,
                  const buffer<double>& image, const buffer<int32_t>& ibuffer,
                  const buffer<double>& colours, double thr, int32_t threads) {
    const detail::candidate_colours table(colours);
    const bool avx2 = lanes::use_avx2();
    const column_runs runs(child.cols, child.plane_size(), threads, 64);
    // Each run writes its count to a slot of its own, so threads share no counter and the total
    // does not depend on their timing.
    std::vector<int64_t> left(static_cast<std::size_t>(runs.count), 0);
    runs.each([&](int64_t i, int32_t c0, int32_t c1, int32_t) {
        int64_t& n = left[static_cast<std::size_t>(i)];
#if defined(__x86_64__)
        if (avx2) {
            detail::level_reader fine(image, &ibuffer);
            // The initialiser goes by position: stride comes before planes here, the other way
            // round from level0_rule.
            coarse_rule<P> rule{table, fine.stride(), P > 0 ? P : image.planes, thr};
            n = lanes_avx2::label_level_lanes<P>(parent, child, fine, table, thr, rule, c0, c1);
            return;
        }
#endif
        n = propagate_scalar<P>(parent, child, image, ibuffer, table, thr, c0, c1);
    });
    int64_t total = 0;
    for (const int64_t n : left) total += n;
    return total;
}

}  // namespace

// Hands the parent labels down one level and returns how many counted pixels stayed without a
// label. label_pyramid uses that number to size the tables before it calls seed_labels.
int32_t propagate_labels(const buffer<int32_t>& parent_labels, buffer<int32_t>& child_labels,
                         const buffer<double>& image, const buffer<int32_t>& ibuffer,
                         const buffer<double>& label_colours, double thr, int32_t threads) {
    detail::check_level(child_labels, image, ibuffer, label_colours);
    detail::check_parent_size(parent_labels, child_labels.rows, child_labels.cols);
    threads = resolve_threads(threads);
    // planes() is a compile-time constant here and picks the instantiation of the loops; with 0
    // they take the plane count from the image at run time.
    const int64_t left = lanes::with_planes(image.planes, [&](auto planes) {
        return propagate<planes()>(parent_labels, child_labels, image, ibuffer, label_colours, thr,
                                   threads);
    });
    if (left > INT32_MAX) throw std::length_error("more unlabelled pixels than labels can number");
    return static_cast<int32_t>(left);
}

// Gives each counted pixel that is still unlabelled a label of its own, n + 1 up to n + k, with
// the pixel's colour as the label's colour. It must run after propagate_labels has filled
// child_labels, because a 0 there is what marks a seed.
void seed_labels(buffer<int32_t>& child_labels, const buffer<double>& image,
                 const buffer<int32_t>& ibuffer, const buffer<double>& old_colours,
                 buffer<double>& new_colours, int32_t n, int32_t k, std::FILE* log,
                 int32_t threads) {
    detail::check_level(child_labels, image, ibuffer, new_colours);
    // The sum n + k is formed in 64 bits so that it cannot wrap before the comparison.
    if (n < 0 || k < 0 || old_colours.rows != new_colours.rows || old_colours.cols < n ||
        static_cast<int64_t>(new_colours.cols) < static_cast<int64_t>(n) + k)
        throw std::invalid_argument("seed_labels: colour tables do not hold n and n + k labels");
    const std::size_t planes = static_cast<std::size_t>(image.planes);
    const std::size_t stride = image.plane_size();
    // Labels 1 to n keep their columns, so labels already handed down still find their colours.
    std::copy(old_colours.data, old_colours.data + planes * static_cast<std::size_t>(n),
              new_colours.data);
    const int32_t* ib = ibuffer.data;
    int32_t* labels = child_labels.data;
    const std::size_t rows = static_cast<std::size_t>(child_labels.rows);
    // Both passes must find the same seeds. They do, since a run writes labels only in its own
    // columns and tests each pixel before writing it.
    const auto seed = [&](std::size_t i) { return ib[i] > 0 && labels[i] == 0; };
    // The labels go in column-major order: each run of columns counts its
    // seeds first, and numbers them from the count of the runs before it.
    const column_runs runs(child_labels.cols, stride, resolve_threads(threads), 64);
    std::vector<int64_t> first(static_cast<std::size_t>(runs.count) + 1, 0);
    runs.each([&](int64_t r, int32_t c0, int32_t c1, int32_t) {
        int64_t seeds = 0;
        for (std::size_t i = rows * static_cast<std::size_t>(c0); i < rows * static_cast<std::size_t>(c1); ++i)
            seeds += seed(i);
        // The count is stored one place up, so that the running sum below leaves in first[r] the
        // first label of run r.
        first[static_cast<std::size_t>(r) + 1] = seeds;
    });
    // With n = 10 and runs of 3, 0 and 2 seeds, first goes from 11, 3, 0, 2 to 11, 14, 14, 16. Run
    // 0 numbers 11 to 13, run 2 numbers 14 and 15, and the last entry is one past the last label.
    first[0] = static_cast<int64_t>(n) + 1;
    for (std::size_t r = 1; r < first.size(); ++r) first[r] += first[r - 1];
    const int64_t last = static_cast<int64_t>(n) + k;
    runs.each([&](int64_t r, int32_t c0, int32_t c1, int32_t) {
        int64_t next = first[static_cast<std::size_t>(r)];
        // The bound on next keeps labels and colour columns within n + k. If k were 3 in the
        // example above, last would be 13, and run 2 would start at 14 and write nothing.
        for (std::size_t i = rows * static_cast<std::size_t>(c0);
             i < rows * static_cast<std::size_t>(c1) && next <= last; ++i) {
            if (!seed(i)) continue;
            // The cast cannot overflow: next is at most n + k, which the check above holds to
            // new_colours.cols.
            labels[i] = static_cast<int32_t>(next);
            double* colour = new_colours.data + planes * static_cast<std::size_t>(next - 1);
            // The image keeps its planes stride apart, while a label's colour is contiguous.
            for (std::size_t p = 0; p < planes; ++p) colour[p] = image.data[i + p * stride];
            ++next;
        }
    });
    // More candidates than were counted: none beyond the n + k colour
    // columns was labelled.
    if (first.back() - 1 > last && log) std::fputs("OOPS!\n", log);
}

namespace {

// `release`: both pyramids, whose levels above 0 are released once read.
result_set& label_pyramid(result_set& rs, const pyramid<double>& images,
                          const pyramid<int32_t>& ibuffers, int32_t nsc, int32_t lowsc,
                          double dmax, std::FILE* log, int32_t threads,
                          std::pair<pyramid<double>*, pyramid<int32_t>*> release) {
    // Call this only after the last read of a level, as references to its buffers must not be used
    // afterwards. Level 0 is left alone because it is read at the very end, and null pointers in
    // release turn the whole step off.
    const auto done_with = [&](int32_t level) {
        if (release.first && level >= 1 && level < nsc) {
            release.first->free_level(level);
            release.second->free_level(level);
        }
    };
    threads = resolve_threads(threads);
    if (nsc != images.nsc() || nsc != ibuffers.nsc())
        throw std::invalid_argument("make_label_image: nsc does not match the pyramids");
    if (lowsc < 1) throw std::invalid_argument("make_label_image: lowsc must be at least 1");
    // Squared, because the candidate rule compares squared distances. A dmax of 5 gives 25, and a
    // colour exactly 5 away is not close enough.
    const double thr = dmax * dmax;
    const int32_t planes = images.base().planes();

    // The top level never carries a label.
    owned_buffer<int32_t> parent = new_int_buffer(1, 1, 1);
    // Column l - 1 of colours and of seeds belongs to label l. Both tables grow together with n,
    // which starts at 0.
    owned_buffer<double> colours = new_double_buffer(planes, 0, 1);
    owned_buffer<int32_t> seeds = new_int_buffer(1, 0, 1);
    int32_t n = 0;
    // The top level is read only when no level is seeded.
    if (lowsc < nsc) done_with(nsc - 1);

    // With nsc = 6 and lowsc = 3, levels 4 and 3 inherit labels and seed new ones, levels 2 and 1
    // only inherit, and level 0 is labelled last.
    for (int32_t level = nsc - 2; level >= lowsc; --level) {
        const buffer<double>& image = images.level(level);
        const buffer<int32_t>& ibuffer = ibuffers.level(level);
        owned_buffer<int32_t> child = new_int_buffer(image.rows, image.cols, 1);
        const int32_t k =
            propagate_labels(*parent, *child, image, ibuffer, *colours, thr, threads);
        // Tested before n + k is formed, since that sum is a 32-bit int and would overflow.
        if (k > INT32_MAX - n) throw std::length_error("make_label_image: too many labels");
        owned_buffer<double> new_colours = new_double_buffer(planes, n + k, 1);
        owned_buffer<int32_t> new_seeds = new_int_buffer(1, n + k, 1);
        std::copy(seeds->data, seeds->data + n, new_seeds->data);
        // The seed level is stored 1-based: a label first seeded at level 3 gets 4, and keeps it
        // at the finer levels.
        std::fill(new_seeds->data + n, new_seeds->data + n + k, level + 1);
        seed_labels(*child, image, ibuffer, *colours, *new_colours, n, k, log, threads);
        // Released only now, since seed_labels still reads the image and counts of this level. The
        // old colours are likewise replaced only after seed_labels has copied them.
        done_with(level);
        colours = std::move(new_colours);
        parent = std::move(child);
        seeds = std::move(new_seeds);
        n += k;
    }

    // The minimum keeps the start inside the pyramid: lowsc = 9 with nsc = 6 starts at level 5. No
    // level was seeded then, so there are no labels to hand down.
    for (int32_t level = std::min(lowsc, nsc) - 1; level >= 1; --level) {
        const buffer<double>& image = images.level(level);
        owned_buffer<int32_t> child = new_int_buffer(image.rows, image.cols, 1);
        // The number of unlabelled pixels is dropped, because nothing is seeded below lowsc and
        // these pixels simply stay 0.
        propagate_labels(*parent, *child, image, ibuffers.level(level), *colours, thr, threads);
        done_with(level);
        parent = std::move(child);
    }

    // Level 0 as it is held: samples or doubles, with or without counts.
    const level0& image = images.base();
    owned_buffer<int32_t> limg = new_int_buffer(image.rows(), image.cols(), 1);
    owned_buffer<int32_t> pair_counts =
        label_full_resolution(*parent, *limg, image, ibuffers.counts(), *colours, thr, threads);
    free_buffer(parent);

    // The result set is touched only once all the labelling has succeeded, so an exception before
    // this point leaves its slots as they were.
    rs.slot[label_slot::limg] = std::move(limg);
    rs.slot[label_slot::pair_counts] = std::move(pair_counts);
    rs.slot[label_slot::label_colours] = std::move(colours);
    rs.slot[label_slot::seed_levels] = std::move(seeds);
    return rs;
}

}  // namespace

result_set& make_label_image(result_set& rs, const pyramid<double>& images,
                             const pyramid<int32_t>& ibuffers, int32_t nsc, int32_t lowsc,
                             double dmax, std::FILE* log, int32_t threads) {
    return label_pyramid(rs, images, ibuffers, nsc, lowsc, dmax, log, threads, {nullptr, nullptr});
}

// The release_levels tag selects this overload, which gives up levels 1 and above as it goes. The
// caller must not read them afterwards, even after an exception, since some may already be gone.
result_set& make_label_image(result_set& rs, pyramid<double>& images, pyramid<int32_t>& ibuffers,
                             int32_t nsc, int32_t lowsc, double dmax, std::FILE* log,
                             int32_t threads, release_levels) {
    return label_pyramid(rs, images, ibuffers, nsc, lowsc, dmax, log, threads,
                         {&images, &ibuffers});
}

}  // namespace spot
