/*
 * Runs the detector once per cell of a sweep over a single image and writes the report of all
 * cells. The image and mask are loaded once and shared by the cells, which run as parallel tasks,
 * each passing a common memory gate before it detects. A cell's failure is kept in its report
 * entry instead of stopping the others; a failure before the cells start ends the sweep without a
 * page.
 */
#include "cli/spots/sweep.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "app/image_job.h"
#include "app/image_need.h"
#include "cli/spots/batch.h"
#include "detect/memory_estimate.h"

namespace fs = std::filesystem;

namespace spot {

namespace {

// One cell: its detection, pictures and table, or its error.
report_entry run_cell(const sweep_plan& plan, std::size_t index, const loaded_image& image,
                      int32_t threads, memory_gate& gate) {
    const sweep_cell& cell = plan.cells[index];
    report_entry entry = card_of(cell.title, cell.parameters, image.image);
    entry.command = cell.command;
    const uint64_t need = detection_need(image, true, threads);
    // Lives until the function returns, so the claim on the gate also covers drawing the pictures
    // and building the table.
    const memory_ticket ticket(gate, need);
    if (!ticket.held()) {
        entry.error = memory_shortfall(need, gate.limit());
        return entry;
    }
    try {
        const auto start = std::chrono::steady_clock::now();
        detector_parameters p = cell.parameters;
        // Set on a copy: the card and the table keep the cell's own parameters, without this run's
        // share of the cores.
        p.threads = threads;
        const detection d = detect(image, p, false);
        entry.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Stored before the pictures are drawn, so a failed picture write still leaves the cell
        // its table beside the error.
        entry.blobs_json = blobs_json(describe(image, plan.image, cell.parameters, plan.mask, d), false);
        write_report_pictures(plan.report, index, image.image.detector_input(), *d.mvec, *d.pvec,
                              plan.overlay, entry);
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
    try {
        // Checked before anything is read, so that a name conflict costs no detection time.
        std::vector<std::string> inputs{plan.image};
        if (plan.mask) inputs.push_back(*plan.mask);
        check_report_names(plan.report, plan.cells.size(), inputs);
    } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "spots: %s\n", e.what());
        return 1;
    }
    const uint64_t limit = memory_limit(plan.memory_limit);
    loaded_image image;
    std::vector<unsigned char> standard_input;
    try {
        if (plan.image == "-") standard_input = read_standard_input(limit);
        image = load_image(plan.image, plan.read, &standard_input, std::nullopt, nullptr);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "spots: %s: %s\n", shown.c_str(), e.what());
        return 1;
    }
    if (plan.mask) {
        owned_buffer<int32_t> counts;
        try {
            counts = read_mask(*plan.mask, plan.read.autorotate);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "spots: mask %s: %s\n", plan.mask->c_str(), e.what());
            return 1;
        }
        try {
            apply_mask(image, *plan.mask, counts.get());
        } catch (const std::exception& e) {
            std::fprintf(stderr, "spots: %s: %s\n", shown.c_str(), e.what());
            return 1;
        }
        // apply_mask was given a pointer into counts, which would go away at the end of this
        // block; the move keeps the buffer with the image while the cells run.
        image.own_mask = std::move(counts);
    }

    report_page page;
    page.kind = "sweep";
    page.title = "spots sweep of " + shown;
    page.command = plan.command_line;
    page.axes = plan.axes;
    // Sized before the tasks start: each task writes its own slot, so no lock is needed and the
    // entries keep the order of the cells whichever finishes first.
    page.entries.resize(plan.cells.size());

    const bool progress = !plan.quiet && isatty(STDERR_FILENO);
    std::mutex progress_mutex;
    std::size_t done = 0;
    const core_share share = share_cores(plan.jobs, 0, plan.cells.size());
    // The bytes read from standard input stay in memory during the sweep and are taken off the
    // limit. The sizes are unsigned, so the comparison prevents a wrap-around: a limit of 100 with
    // 120 bytes held gives 0.
    memory_gate gate(limit > standard_input.size() ? limit - standard_input.size() : 0);
    run_tasks(share, plan.cells.size(), [&](std::size_t i) {
        page.entries[i] = run_cell(plan, i, image, share.threads, gate);
        if (!progress) return;
        // Guards both the counter and the line printed from it, so the numbers appear in rising
        // order. Failed cells count as done too: one of four finished shows [1/4] 25%.
        std::lock_guard<std::mutex> lock(progress_mutex);
        ++done;
        std::fprintf(stderr, "\r\x1b[K[%zu/%zu] %.0f%%", done, plan.cells.size(),
                     100.0 * static_cast<double>(done) / static_cast<double>(plan.cells.size()));
        std::fflush(stderr);
    });
    if (progress && done) std::fputc('\n', stderr);

    // Errors are printed after the progress line has ended, in cell order. The page is still
    // written when cells failed, with their errors on the cards, but the status is then 1.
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
