#include "cli/spots/sweep.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "cli/spots/batch.h"
#include "cli/spots/blob_table.h"
#include "cli/spots/image_read.h"
#include "core/parallel.h"
#include "detect/find_blobs.h"

namespace fs = std::filesystem;

namespace spot {

namespace {

// One cell: its detection, pictures and table, or its error.
report_entry run_cell(const sweep_plan& plan, std::size_t index, const decoded_image& image,
                      const buffer<int32_t>* ibuffer, int32_t threads) {
    const sweep_cell& cell = plan.cells[index];
    const level0 im = image.detector_input();
    const buffer<double> shape = image.shape();
    report_entry entry;
    entry.title = cell.title;
    entry.command = cell.command;
    entry.parameters = cell.parameters;
    entry.rows = image.rows();
    entry.cols = image.cols();
    entry.value_max = image.value_max();
    entry.error = lowsc_problem(cell.parameters.lowsc, image.rows(), image.cols());
    if (!entry.error.empty()) return entry;
    try {
        const auto start = std::chrono::steady_clock::now();
        detector_parameters p = cell.parameters;
        p.threads = threads;
        result_set rs = find_blobs(im, ibuffer, p, nullptr);
        const owned_buffer<double> mvec = take_slot<double>(rs, result_slot::mvec);
        const owned_buffer<double> pvec = take_slot<double>(rs, result_slot::pvec);
        const owned_buffer<int32_t> seed_levels = take_slot<int32_t>(rs, result_slot::seed_levels);
        entry.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        entry.blobs_json = blobs_json(describe_blobs(plan.image, shape, image.value_max(), cell.parameters,
                                                     plan.mask, mvec.get(), pvec.get(), seed_levels.get()),
                                      false);
        write_report_pictures(plan.report, index, im, *mvec, *pvec, plan.overlay, entry);
    } catch (const std::bad_alloc&) {
        entry.error = "not enough memory";
    } catch (const fs::filesystem_error& e) {
        entry.error = "--report: cannot create " + e.path1().string() + ": " + e.code().message();
    } catch (const std::exception& e) {
        entry.error = e.what();
    }
    return entry;
}

}  // namespace

int run_sweep(const sweep_plan& plan) {
    const std::string shown = plan.image == "-" ? "standard input" : plan.image;
    decoded_image image;
    owned_buffer<int32_t> mask;
    try {
        image = plan.image == "-" ? decode_image(read_whole_file(plan.image), plan.image, plan.read)
                                  : decode_image_file(plan.image, plan.read);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "spots: %s: %s\n", shown.c_str(), e.what());
        return 1;
    }
    if (plan.mask) {
        try {
            mask = read_mask(*plan.mask);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "spots: mask %s: %s\n", plan.mask->c_str(), e.what());
            return 1;
        }
        if (mask->rows != image.rows() || mask->cols != image.cols()) {
            std::fprintf(stderr, "spots: %s: mask %s is %dx%d pixels, the image %dx%d\n", shown.c_str(),
                         plan.mask->c_str(), mask->cols, mask->rows, image.cols(),
                         image.rows());
            return 1;
        }
    }

    owned_buffer<int32_t> weighted;
    const buffer<int32_t>* ibuffer = image.detector_weights(mask ? mask.get() : nullptr, weighted);

    report_page page;
    page.kind = "sweep";
    page.title = "spots sweep of " + shown;
    page.command = plan.command_line;
    page.axes = plan.axes;
    page.entries.resize(plan.cells.size());

    const bool progress = !plan.quiet && isatty(STDERR_FILENO);
    std::mutex progress_mutex;
    std::size_t done = 0;
    // Runs at once, and the cores left over when there are fewer cells than
    // cores go to each detection.
    const int32_t cores = available_cores();
    const std::size_t threads = std::min<std::size_t>(
        static_cast<std::size_t>(plan.jobs > 0 ? plan.jobs : cores), plan.cells.size());
    const auto inner = static_cast<int32_t>(
        std::max<std::size_t>(1, static_cast<std::size_t>(cores) / std::max<std::size_t>(threads, 1)));
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < plan.cells.size();) {
            page.entries[i] = run_cell(plan, i, image, ibuffer, inner);
            if (!progress) continue;
            std::lock_guard<std::mutex> lock(progress_mutex);
            ++done;
            std::fprintf(stderr, "\r\x1b[K[%zu/%zu] %.0f%%", done, plan.cells.size(),
                         100.0 * static_cast<double>(done) / static_cast<double>(plan.cells.size()));
            std::fflush(stderr);
        }
    };
    run_workers(threads, work);
    if (progress && done) std::fputc('\n', stderr);

    int status = 0;
    for (const report_entry& e : page.entries)
        if (!e.error.empty()) {
            std::fprintf(stderr, "spots: %s, %s: %s\n", shown.c_str(), e.title.c_str(), e.error.c_str());
            status = 1;
        }
    if (!write_report_or_say(plan.report, page)) return 1;
    return status;
}

}  // namespace spot
