// The blob detector.
//
// find_blobs finds blobs of nearly uniform colour in an image. It builds an
// image pyramid and an ibuffer pyramid (per-pixel member counts; 1 where
// every pixel takes part), then runs four stages in a fixed order:
//
//   1. sbinfilt_pyramid   the support filter ("sbinfilt"): robust mean colour
//                         and a 0/1 support flag for every coarse pixel,
//                         bottom-up (sbinfilt.cpp, sbinfilt_roi.cpp)
//   2. make_label_image   seeds labels at coarse supported pixels and hands
//                         them down to full resolution by colour similarity,
//                         counting where two blobs meet (label_image.cpp,
//                         label_full_resolution.cpp)
//   3. compute_moments    area, centroid, second central moments and mean
//                         colour of every label (compute_moments.cpp)
//   4. merge_and_cleanup  merges touching blobs of similar colour, drops small
//                         or degenerate ones, compacts (merge_blobs.cpp,
//                         prune_blobs.cpp)
//
// and relabels the label image so that label k is column k - 1 of the blob
// matrices. The pyramids have nsc levels (nsc: the number of scales, from
// level_count); level 0 is the image, each level above halves the rows and
// columns of the one below. Colour distance is everywhere the squared Euclidean distance over
// all planes compared with dmax squared; each stage squares dmax itself.
//
// The parameters and the front ends' defaults are in detector_parameters.h.
//
// Results, one column per blob (coordinates 1-based: x = column + 1,
// y = row + 1):
//   mvec         6 x M doubles: area, mean x, mean y, var x, cov xy, var y
//   pvec         planes x M doubles: mean colour
//   seed_levels  1 x M int32: pyramid level + 1 at which the blob was seeded
//   Limg         rows x cols int32: 0 = no blob, k = blob of column k - 1
//
// Log lines go to the `log` stream of each call (standard output by default;
// null silences them). Their texts are fixed: other programs read them.
//
// Errors are exceptions. The driver throws std::invalid_argument for an
// image without pixels or an ibuffer of another size; the stages throw it
// where the buffers they are given disagree in size (and merging, where the
// pair table is out of order), std::length_error where a count would not fit
// its 32-bit type, and std::bad_alloc when memory runs out. Values are not
// checked: see detector_parameters.h for the ranges the front ends refuse.
#pragma once

#include <cstdint>
#include <cstdio>
#include <variant>

#include "core/buffer.h"
#include "core/samples.h"
#include "detect/detector_parameters.h"

namespace spot {

// ---------------------------------------------------------------------------
// result_set: four slots whose meaning changes from stage to stage, named by
// one set of constants for each meaning. A slot knows the element type of
// the buffer it holds.
using any_buffer = std::variant<std::monostate, owned_buffer<double>, owned_buffer<int32_t>>;

struct result_set {
    any_buffer slot[4];
};

// After make_label_image.
namespace label_slot {
enum : int { limg = 0, pair_counts = 1, label_colours = 2, seed_levels = 3 };
}
// After merge_and_cleanup.
namespace merge_slot {
enum : int { mvec = 0, pvec = 1, seed_levels = 2, merge_map = 3 };
}
// When find_blobs returns.
namespace result_slot {
enum : int { mvec = 0, pvec = 1, seed_levels = 2, limg = 3 };
}

// The buffer in slot i; throws std::logic_error if it is empty or of the
// other element type.
template <typename T>
buffer<T>& slot_buffer(result_set& rs, int i);
// Moves the buffer out of slot i, leaving the slot empty (same checks).
template <typename T>
owned_buffer<T> take_slot(result_set& rs, int i);

// ---------------------------------------------------------------------------
// Driver. `ibuffer` null: an all-ones ibuffer is made (with its log line) and
// released. Otherwise it must have the image's rows and columns and one
// plane; it is only read. The image (a file's samples or doubles, see
// core/samples.h) is only read. Throws std::invalid_argument for an image
// with 0 rows and 0 columns or an ibuffer of another size.
void find_blobs(const level0& image, const buffer<int32_t>* ibuffer, result_set& rs,
                double dmax, double cmin, int32_t roi_side, int32_t miter, int32_t lowsc,
                double minc, int32_t amin, std::FILE* log = stdout);
// The same with the parameters in one struct (the form above takes the
// struct's default thread count); returns the filled result_set. An
// observer, when given, sees each step of the run end (below).
class run_observer;
result_set find_blobs(const level0& image, const buffer<int32_t>* ibuffer,
                      const detector_parameters& params, std::FILE* log = stdout,
                      run_observer* observer = nullptr);

// The steps of one run, in the order they end.
enum class run_step { pyramids, support_filter, labelling, moments, merging, relabelling };

// What a run holds as a step ends; null until it is made. merge_map holds
// 1-based links (0 for a dropped blob) at the end of merging, and each link
// resolved to its root after relabelling.
struct run_state {
    int32_t nsc = 0;
    const buffer<int32_t>* limg = nullptr;          // from labelling on
    const buffer<int32_t>* pair_counts = nullptr;   // from labelling on
    const buffer<double>* label_colours = nullptr;  // from labelling on
    const buffer<double>* premerge_mvec = nullptr;  // from moments on
    const buffer<double>* premerge_pvec = nullptr;  // from moments on
    const buffer<int32_t>* merge_map = nullptr;     // from merging on
};

// A look inside a run for benchmarks and tests: called once per step, on the
// driver's thread, outside the stages' loops. It reads, never changes, and
// should be quick: the log's timings may include it.
class run_observer {
public:
    virtual void step_ended(run_step step, const run_state& state) = 0;

protected:
    ~run_observer() = default;
};

// Prints "%s %g\n" with text and (end_ms - start_ms) * 0.001.
void print_elapsed(const char* text, int64_t start_ms, int64_t end_ms, std::FILE* log = stdout);
// Monotonic millisecond clock used for the timing lines.
int64_t clock_ms();

// ---------------------------------------------------------------------------
// The stages that can be split without changing a bit take a thread count
// (0 or less: every core the process may use, core/parallel.h); they give
// the same result for every count.
//
// Stage 1: pyramid support filter. Fills levels 1..nsc-1 of both pyramids
// from the level below, bottom-up.
void sbinfilt_pyramid(pyramid<double>& images, pyramid<int32_t>& ibuffers, int32_t nsc,
                      double dmax, double cmin, int32_t roi_side, int32_t miter,
                      std::FILE* log = stdout, int32_t threads = 1);
// The twelve-member filter for one level pair.
void sbinfilt_level(const buffer<double>& fine_image, const buffer<int32_t>& fine_ibuffer,
                    buffer<double>& coarse_image, buffer<int32_t>& coarse_ibuffer, double dmax2,
                    double cmin, int32_t miter, int32_t threads = 1);
// The same from level 0 as it is held: samples or doubles, and counts or
// none (fine_ibuffer null: every pixel counts once).
void sbinfilt_level(const level0& fine_image, const buffer<int32_t>* fine_ibuffer,
                    buffer<double>& coarse_image, buffer<int32_t>& coarse_ibuffer, double dmax2,
                    double cmin, int32_t miter, int32_t threads = 1);
// The roi_side x roi_side binomial-window filter for one level pair. An odd
// side, or one above 18 (its kernel would overflow 32 bits), prints
// "Error wrong roi_side value %d (not 2,4,6)\n" to `log` and leaves the
// coarse levels untouched.
void sbinfilt_level_roi(const buffer<double>& fine_image, const buffer<int32_t>& fine_ibuffer,
                        buffer<double>& coarse_image, buffer<int32_t>& coarse_ibuffer,
                        double dmax2, double cmin, int32_t roi_side, int32_t miter,
                        std::FILE* log = stdout, int32_t threads = 1);
void sbinfilt_level_roi(const level0& fine_image, const buffer<int32_t>* fine_ibuffer,
                        buffer<double>& coarse_image, buffer<int32_t>& coarse_ibuffer,
                        double dmax2, double cmin, int32_t roi_side, int32_t miter,
                        std::FILE* log = stdout, int32_t threads = 1);
// n x n table of choose(n-1, a) * choose(n-1, b); throws
// std::invalid_argument for n outside 0..18.
owned_buffer<int32_t> binomial_kernel(int32_t n);

// ---------------------------------------------------------------------------
// Stage 2: labelling. Fills the label_slot slots of rs (Limg, pair_counts,
// label_colours, seed_levels) and returns rs.
//
// pair_counts holds only the pairs of blobs that met: a one-plane int32
// buffer of 3 rows and one column per pair (smaller 0-based column, larger
// 0-based column, count), columns in ascending order of the first index, then
// the second. Every count equals the entry pair_index(a + 1, b + 1) of a
// dense triangular table of N(N-1)/2 counters.
result_set& make_label_image(result_set& rs, const pyramid<double>& images,
                             const pyramid<int32_t>& ibuffers, int32_t nsc, int32_t lowsc,
                             double dmax, std::FILE* log = stdout, int32_t threads = 1);
// The same, releasing each level above 0 of both pyramids once it has been
// read, so that level 0 is labelled without them (the driver's form: level
// 0's labelling is where a run holds the most).
struct release_levels {};
result_set& make_label_image(result_set& rs, pyramid<double>& images, pyramid<int32_t>& ibuffers,
                             int32_t nsc, int32_t lowsc, double dmax, std::FILE* log,
                             int32_t threads, release_levels);
// Labels one level from the level above; returns the number of active child
// pixels left at 0. child_labels must arrive zero-filled.
int32_t propagate_labels(const buffer<int32_t>& parent_labels, buffer<int32_t>& child_labels,
                         const buffer<double>& image, const buffer<int32_t>& ibuffer,
                         const buffer<double>& label_colours, double thr,
                         int32_t threads = 1);
// Copies the n old colours into new_colours (n + k columns), then gives every
// active pixel still at 0 the next label n + 1, n + 2, ... in column-major
// order and stores its colour. Prints "OOPS!\n" if more than k pixels
// qualify (none beyond k is labelled).
void seed_labels(buffer<int32_t>& child_labels, const buffer<double>& image,
                 const buffer<int32_t>& ibuffer, const buffer<double>& old_colours,
                 buffer<double>& new_colours, int32_t n, int32_t k, std::FILE* log = stdout,
                 int32_t threads = 1);
// Labels level 0 from the labels of level 1 (limg must arrive zero-filled)
// and returns the sparse pair counts described above.
owned_buffer<int32_t> label_full_resolution(const buffer<int32_t>& parent_labels,
                                            buffer<int32_t>& limg, const buffer<double>& image,
                                            const buffer<int32_t>& ibuffer,
                                            const buffer<double>& label_colours, double thr,
                                            int32_t threads = 1);
// The same from level 0 as it is held (ibuffer null: every pixel counts once).
owned_buffer<int32_t> label_full_resolution(const buffer<int32_t>& parent_labels,
                                            buffer<int32_t>& limg, const level0& image,
                                            const buffer<int32_t>* ibuffer,
                                            const buffer<double>& label_colours, double thr,
                                            int32_t threads = 1);
// Position of the pair of labels {a, b} (a != b, both >= 1) in the dense
// triangular table: (hi - 2)(hi - 1)/2 + lo - 1, in 64-bit arithmetic.
int64_t pair_index(int32_t a, int32_t b);

// ---------------------------------------------------------------------------
// Stage 3: moments. pvec (planes x N) and mvec (6 x N) must arrive
// zero-filled, N at least the largest label. The image is level 0 as it is
// held, samples or doubles. The same bits for every thread count.
void compute_moments(const buffer<int32_t>& limg, const level0& image, buffer<double>& pvec,
                     buffer<double>& mvec, int32_t threads = 1);

// ---------------------------------------------------------------------------
// Stage 4: merging and clean-up. Overwrites the four slots of rs with the
// merge_slot ones (mvec, pvec, seed_levels, merge_map; the old contents must
// have been taken out by the caller) and returns rs. pair_counts is the
// sparse table above.
result_set& merge_and_cleanup(result_set& rs, const buffer<double>& moments,
                              const buffer<double>& colours, const buffer<int32_t>& seed_levels,
                              const buffer<int32_t>& pair_counts, double minc, int32_t amin,
                              double dmax, int32_t threads = 1);
// The candidate rule: blobs of areas area_a and area_b that met on `count`
// pixel pairs are a merge candidate when minc * sqrt(smaller area) < count
// and the smaller area is above 0.
bool is_merge_candidate(double minc, double area_a, double area_b, int32_t count);
// Greedy merging of candidate pairs, closest pooled colours first. The
// working copies wm (6 x N, the moments) and wp (planes x N, the colours)
// end with each group's pooled statistics in its root's column, zeros
// elsewhere; they and merge_map (1 x N) are allocated by the caller.
void merge_blobs(const buffer<double>& moments, const buffer<double>& colours, buffer<double>& wm,
                 buffer<double>& wp, buffer<int32_t>& merge_map, const buffer<int32_t>& pair_counts,
                 double minc, double dmax2, int32_t threads = 1);
// Statistics of the union of blobs a and b (moment columns of 6, colours of
// `planes`); the inputs are not changed.
void combine_blobs(const double* moments_a, const double* moments_b, double* moments_out,
                   const double* colour_a, const double* colour_b, double* colour_out,
                   int32_t planes);
// Drops roots of area <= amin or determinant <= 2e-9 (area set to 0);
// returns the number kept.
int32_t prune_blobs(buffer<double>& wm, const buffer<int32_t>& merge_map, int32_t amin);
// Copies the kept roots into mvec, pvec, new_seed_levels (M columns each) and
// turns merge_map into 1-based links with 0 for dropped roots.
void compact_blobs(const buffer<double>& wm, const buffer<double>& wp,
                   const buffer<int32_t>& seed_levels, buffer<double>& mvec, buffer<double>& pvec,
                   buffer<int32_t>& new_seed_levels, buffer<int32_t>& merge_map);
// Resolves merge_map and renumbers the label image so that label k is the
// k-th kept blob.
void relabel_image(buffer<int32_t>& limg, buffer<int32_t>& merge_map, int32_t threads = 1);

}  // namespace spot
