/*
 * Runs one detection from the pyramids to the relabelled image, and provides the typed access to
 * result_set slots that the stages' results pass through. Both public forms of find_blobs end in
 * the same driver. Because labelling and merging use the same four slots for different things, the
 * driver moves each stage's buffers into local owners before the next stage writes, and puts the
 * label image back last. An observer gets borrowed pointers to those local buffers as each step
 * ends.
 */
#include "detect/find_blobs.h"

#include "core/parallel.h"

#include <chrono>
#include <stdexcept>

namespace spot {

template <typename T>
buffer<T>& slot_buffer(result_set& rs, int i) {
    // get_if gives null when the slot is empty or holds the other element type; the second test
    // catches an owner without a buffer.
    auto* held = std::get_if<owned_buffer<T>>(&rs.slot[i]);
    if (!held || !*held) throw std::logic_error("result_set slot holds no buffer of that type");
    return **held;
}

template <typename T>
owned_buffer<T> take_slot(result_set& rs, int i) {
    auto* held = std::get_if<owned_buffer<T>>(&rs.slot[i]);
    if (!held || !*held) throw std::logic_error("result_set slot holds no buffer of that type");
    owned_buffer<T> out = std::move(*held);
    // A moved-from variant still counts as holding its old type, so the slot is set to monostate
    // explicitly to make it empty.
    rs.slot[i] = std::monostate{};
    return out;
}

// The template bodies are in this source file, so other files can link only to the instantiations
// listed here; they match the two buffer types of any_buffer.
template buffer<double>& slot_buffer<double>(result_set&, int);
template buffer<int32_t>& slot_buffer<int32_t>(result_set&, int);
template owned_buffer<double> take_slot<double>(result_set&, int);
template owned_buffer<int32_t> take_slot<int32_t>(result_set&, int);

int64_t clock_ms() {
    using namespace std::chrono;
    // The steady clock never runs backwards, but its starting point is arbitrary, so only
    // differences between two readings mean anything.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void print_elapsed(const char* text, int64_t start_ms, int64_t end_ms, std::FILE* log) {
    // Milliseconds become seconds, so 1234 prints as 1.234; %g keeps six significant digits, so
    // 1234567 prints as 1234.57.
    if (log) std::fprintf(log, "%s %g\n", text, static_cast<double>(end_ms - start_ms) * 0.001);
}

namespace {

// The driver behind both forms of find_blobs.
void detect(const level0& image, const buffer<int32_t>* ibuffer, result_set& rs,
            const detector_parameters& params, std::FILE* log, run_observer* observer) {
    const double dmax = params.dmax, cmin = params.cmin, minc = params.minc;
    const int32_t roi_side = params.roi_side, miter = params.miter, lowsc = params.lowsc,
                  amin = params.amin;
    const int32_t threads = resolve_threads(params.threads);
    const int32_t rows = image.rows(), cols = image.cols();
    if (rows == 0 && cols == 0)
        throw std::invalid_argument("the image has no pixels (0 rows and 0 columns)");
    if (ibuffer && (ibuffer->rows != rows || ibuffer->cols != cols))
        throw std::invalid_argument("the ibuffer must have the image's rows and columns");

    const int64_t t0 = clock_ms();
    // Level 0 stays as the caller holds it; the stages read it a column at
    // a time.
    pyramid<double> images = make_image_pyramid(image);

    // Without an ibuffer every level-0 pixel counts once: the stages know
    // that, and no buffer of ones is stored.
    if (!ibuffer && log) std::fprintf(log, "setting %dx%d ibuffer to ones.\n", rows, cols);
    pyramid<int32_t> ibuffers =
        ibuffer ? make_ibuffer_pyramid(*ibuffer) : make_unweighted_ibuffer_pyramid(rows, cols);

    const int32_t nsc = level_count(rows, cols);
    run_state state;
    state.nsc = nsc;
    if (observer) observer->step_ended(run_step::pyramids, state);
    // Every log line below is fixed text, read by other programs: keep each
    // byte.
    if (log)
        std::fprintf(log, "sbinfilt_pyramid: nsc=%d  dmax=%g cmin=%g roi_side=%d miter=%d\n", nsc,
                     dmax, cmin, roi_side, miter);
    const int64_t t1 = clock_ms();
    sbinfilt_pyramid(images, ibuffers, nsc, dmax, cmin, roi_side, miter, log, threads);
    const int64_t t2 = clock_ms();
    print_elapsed("sbinfilt_pyramid took", t1, t2, log);
    if (observer) observer->step_ended(run_step::support_filter, state);

    if (log) std::fprintf(log, "make_label_image: lowsc=%d dmax=%g\n", lowsc, dmax);
    const int64_t t3 = clock_ms();
    // This form releases the pyramid levels above 0 as it goes, so nothing after it may read them;
    // the moments stage works from the caller's image instead.
    make_label_image(rs, images, ibuffers, nsc, lowsc, dmax, log, threads, release_levels{});
    // The driver holds the labelling results from here on; merging
    // overwrites the slots.
    owned_buffer<int32_t> limg = take_slot<int32_t>(rs, label_slot::limg);
    owned_buffer<int32_t> pair_counts = take_slot<int32_t>(rs, label_slot::pair_counts);
    owned_buffer<double> label_colours = take_slot<double>(rs, label_slot::label_colours);
    owned_buffer<int32_t> seed_levels = take_slot<int32_t>(rs, label_slot::seed_levels);
    const int64_t t4 = clock_ms();
    print_elapsed("make_label_image took", t3, t4, log);
    // These are borrowed pointers: the buffers must stay alive until the last step_ended call,
    // which is why they are freed only at the end of the run.
    state.limg = limg.get();
    state.pair_counts = pair_counts.get();
    state.label_colours = label_colours.get();
    if (observer) observer->step_ended(run_step::labelling, state);

    // One column per label, so n is the blob count before merging and sizes both moment buffers;
    // the row count of label_colours gives the number of planes.
    const int32_t n = label_colours->cols;
    owned_buffer<double> pvec = new_double_buffer(label_colours->rows, n, 1);
    owned_buffer<double> mvec = new_double_buffer(6, n, 1);
    if (log) std::fprintf(log, "blobs=%d\ncompute_moments\n", n);
    const int64_t t5 = clock_ms();
    compute_moments(*limg, image, *pvec, *mvec, threads);
    const int64_t t6 = clock_ms();
    print_elapsed("compute_moments took", t5, t6, log);
    state.premerge_mvec = mvec.get();
    state.premerge_pvec = pvec.get();
    if (observer) observer->step_ended(run_step::moments, state);

    if (log) std::fprintf(log, "merge_and_cleanup: minc=%g amin=%d\n", minc, amin);
    const int64_t t7 = clock_ms();
    // The unmerged moments and colours go in as read-only inputs and the merged ones arrive in the
    // slots, so an observer can still compare both afterwards.
    merge_and_cleanup(rs, *mvec, *pvec, *seed_levels, *pair_counts, minc, amin, dmax, threads);
    // Taking merge_map out also empties slot 3, the place where the finished label image goes at
    // the end.
    owned_buffer<int32_t> merge_map = take_slot<int32_t>(rs, merge_slot::merge_map);
    state.merge_map = merge_map.get();
    if (observer) observer->step_ended(run_step::merging, state);
    // Both buffers are changed in place, so the pointers already in state show the new labels and
    // resolved links at the relabelling step without being set again.
    relabel_image(*limg, *merge_map, threads);
    // Read after relabelling, so the merge_and_cleanup time covers that too, along with the
    // observer's call at the end of merging.
    const int64_t t8 = clock_ms();
    if (observer) observer->step_ended(run_step::relabelling, state);
    print_elapsed("merge_and_cleanup took", t7, t8, log);
    print_elapsed("Total time: ", t0, t8, log);
    // The column count of the merged pvec is the number of blobs kept, unlike the earlier blobs=
    // line, which counts labels before merging.
    if (log) std::fprintf(log, "blobs=%d\n", slot_buffer<double>(rs, merge_slot::pvec).cols);

    // Release order: the pyramid levels pairwise from level 1 up, then the
    // working buffers of the stages.
    for (int32_t i = 1; i < nsc; ++i) {
        images.free_level(i);
        ibuffers.free_level(i);
    }
    free_buffer(pair_counts);
    free_buffer(label_colours);
    free_buffer(seed_levels);
    free_buffer(mvec);
    free_buffer(pvec);
    free_buffer(merge_map);
    rs.slot[result_slot::limg] = std::move(limg);
}

}  // namespace

void find_blobs(const level0& image, const buffer<int32_t>* ibuffer, result_set& rs,
                double dmax, double cmin, int32_t roi_side, int32_t miter, int32_t lowsc,
                double minc, int32_t amin, std::FILE* log) {
    detect(image, ibuffer, rs, parameters_of(dmax, cmin, roi_side, miter, lowsc, minc, amin), log,
           nullptr);
}

// The result_set is local until it is returned, so if a stage throws, the caller gets no partly
// filled set; the other form writes into the caller's slots as the run proceeds.
result_set find_blobs(const level0& image, const buffer<int32_t>* ibuffer,
                      const detector_parameters& params, std::FILE* log, run_observer* observer) {
    result_set rs;
    detect(image, ibuffer, rs, params, log, observer);
    return rs;
}

}  // namespace spot
