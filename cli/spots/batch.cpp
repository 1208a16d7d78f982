/*
 * Runs a list of images through detection on several threads and emits their results in input
 * order. run_jobs first prepares what the images share: mask, standard input bytes, memory gate,
 * batch table and report page. Each task then takes a memory ticket, collects everything it would
 * print in an image_result, and hands that to the reporter. Under one mutex the reporter stores
 * results by index and writes out those whose predecessors are all finished. The table is
 * committed and the report page written only after run_tasks returns, and failures travel as text
 * in the result plus a count.
 */
#include "cli/spots/batch.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>

#include "app/image_job.h"
#include "app/image_need.h"
#include "cli/spots/report.h"
#include "detect/memory_estimate.h"
#include "pnm/atomic_file.h"

namespace fs = std::filesystem;

namespace spot {

namespace {

std::string shown(const std::string& input) { return input == "-" ? "standard input" : input; }

// ---------------------------------------------------------------------------
// One image.

struct image_result {
    // Stays true until the first add_error. The reporter counts an image as failed by this flag,
    // not by its messages.
    bool ok = true;
    std::string messages;  // for standard error, complete lines
    std::string log;       // the detector's log (--verbose)
    std::vector<unsigned char> standard_output;
    std::string table;     // the image's rows of the batch table (--table)
    report_entry entry;    // with --report; its error is the first one
};

// Messages pile up, one line per error, while the report card keeps a single text. The flag must
// be tested before it is cleared, or a later error would replace the first on the card.
void add_error(image_result& r, const std::string& where, const std::string& what) {
    if (r.ok) r.entry.error = what;
    r.ok = false;
    r.messages += "spots: " + where + ": " + what + "\n";
}

// The report's card of one image: its pictures and blob table.
void add_to_report(const run_settings& settings, std::size_t index, const loaded_image& image,
                   const detection& d, const blob_report& table, image_result& result,
                   const std::string& where) {
    report_entry& entry = result.entry;
    entry.rows = image.image.rows();
    entry.cols = image.image.cols();
    entry.value_max = table.value_max;
    // Failures end here as errors of this image. If one escaped, the handler in run_jobs would
    // replace the whole result, and the log, table rows and standard output bytes already gathered
    // would be lost.
    try {
        write_report_pictures(settings.names.report, index, image.image.detector_input(), *d.mvec,
                              *d.pvec, settings.overlay, entry);
        entry.blobs_json = blobs_json(table, false);
    } catch (const std::bad_alloc&) {
        add_error(result, where, "--report: not enough memory");
    } catch (const fs::filesystem_error& e) {
        add_error(result, where, "--report: cannot create " + e.path1().string() + ": " + e.code().message());
    } catch (const std::exception& e) {
        add_error(result, where, std::string("--report: ") + e.what());
    }
}

// Takes one image from reading to its last output and touches neither standard output nor standard
// error: whatever belongs there is gathered in the result. A job_error becomes an error in that
// result, while other exceptions pass to the caller.
image_result process_image(const named_image& job, std::size_t index, const run_settings& settings,
                           const buffer<int32_t>* shared_mask,
                           const std::vector<unsigned char>* standard_input, bool several) {
    image_result result;
    const auto start = std::chrono::steady_clock::now();
    result.entry.title = shown(job.input);
    result.entry.parameters = settings.parameters;
    const std::string where = shown(job.input);
    // The job was already marked as failed before the run, so nothing is read and the result holds
    // only the title, parameters and error.
    if (!job.error.empty()) {
        add_error(result, where, job.error);
        return result;
    }
    try {
        const loaded_image image = load_image(job.input, settings.read, standard_input, job.mask, shared_mask);
        detection d = detect(image, settings.parameters, settings.verbose);
        // Taken before the outputs are written, so the log survives a job_error thrown by a later
        // step.
        result.log = std::move(d.log);
        const blob_report table = describe(image, job.input, settings.parameters, job.mask, d);
        const std::vector<output_request>& outputs = settings.names.outputs;
        for (std::size_t k = 0; k < outputs.size(); ++k) {
            // Output paths pair up with the requested outputs by index, so every job that gets
            // here needs one path per request.
            const std::string& path = job.outputs[k];
            // Caught per output: with three outputs and a failure in the second, the third is
            // still written, and the table rows and report card still follow.
            try {
                write_output(outputs[k], path, settings.overlay, path == "-" && several, image, d, table,
                             result.standard_output);
            } catch (const job_error& e) {
                add_error(result, where, e.what());
            }
        }
        if (!settings.names.table.empty()) {
            // Rows are held back in the result because images finish in any order. The reporter
            // adds them to the table when this image's turn comes.
            const text_sink rows = [&](const std::string& piece) { result.table += piece; };
            if (settings.table_json_lines)
                write_batch_json_lines(table, rows);
            else
                write_batch_csv_rows(table, rows);
        }
        // Taken before the report pictures are made, so the time on the card covers reading,
        // detection and outputs but not the report itself.
        result.entry.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!settings.names.report.empty()) add_to_report(settings, index, image, d, table, result, where);
    } catch (const job_error& e) {
        add_error(result, where, e.what());
    }
    return result;
}

// ---------------------------------------------------------------------------
// The table of the whole batch: opened before the first image, each image's
// rows added in input order, put in place once the run is over (a file
// through the atomic writer, so that a run that fails to write it leaves no
// part of it).

class batch_table {
public:
    // Throws std::runtime_error ("cannot write <path>: <reason>").
    batch_table(const std::string& path, bool json_lines) : path_(path) {
        if (path != "-") {
            // The folders have to exist before the atomic writer opens its file in them.
            make_output_folders(path);
            try {
                file_.emplace(path);
            } catch (const file_write_error& e) {
                throw std::runtime_error(std::string("cannot write ") + e.what());
            }
        }
        // Only CSV has a header line, and it goes in here so that it precedes the rows of every
        // image.
        if (!json_lines) add(batch_csv_header(false));
    }
    const std::string& path() const { return path_; }
    const std::string& error() const { return error_; }

    // False once a write has failed.
    bool add(const std::string& text) {
        // The first error sticks: later text is dropped, so nothing is written after a gap. Empty
        // text, as from an image that failed before its rows were made, writes nothing and just
        // returns the current state.
        if (!error_.empty() || text.empty()) return error_.empty();
        try {
            if (file_)
                file_->write(text.data(), text.size());
            else if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size())
                error_ = "standard output: write error";
        } catch (const file_write_error& e) {
            error_ = std::string("cannot write ") + e.what();
        }
        return error_.empty();
    }

    // Call once, after the last add. After an earlier error it refuses, so an incomplete file is
    // not put in place. For standard output the flush brings out write errors that buffering had
    // hidden until now.
    bool commit() {
        if (!error_.empty()) return false;
        try {
            if (file_)
                file_->commit();
            else if (std::fflush(stdout) != 0)
                error_ = "standard output: write error";
        } catch (const file_write_error& e) {
            error_ = std::string("cannot write ") + e.what();
        }
        return error_.empty();
    }

private:
    std::string path_;
    std::optional<atomic_file> file_;  // none: standard output
    std::string error_;
};

// ---------------------------------------------------------------------------
// Ordered reporting and the progress line.

std::string duration_text(double seconds) {
    // Rounded up, so time left does not read 0 s while some remains. 13.2 gives "14 s", 59.4
    // becomes 60 and gives "1 min 0 s", and 3725 gives "1 h 2 min", since 3725 / 60 is 62 and 62 %
    // 60 is 2.
    const auto s = static_cast<long long>(std::ceil(seconds));
    char text[48];
    if (s < 60)
        std::snprintf(text, sizeof text, "%lld s", s);
    else if (s < 3600)
        std::snprintf(text, sizeof text, "%lld min %lld s", s / 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%lld h %lld min", s / 3600, s / 60 % 60);
    return text;
}

// Collects results from the worker threads and emits them in input order. It keeps a reference to
// the jobs and plain pointers to the report entries and the table, so all three must outlive it
// and the entries must already have one slot per job.
class reporter {
public:
    // entries: where the report cards go, one per job, or null.
    reporter(const std::vector<named_image>& jobs, bool progress, std::vector<report_entry>* entries,
             batch_table* table)
        : jobs_(jobs), results_(jobs.size()), entries_(entries), table_(table), progress_(progress),
          start_(std::chrono::steady_clock::now()) {}

    // Called once per job from whichever thread ran it. The lock is held through the printing as
    // well, which keeps the output of two images from mixing.
    void finished(std::size_t i, image_result r) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!r.ok) ++failed_;
        // The card has to be moved out first, because emit_ready may release the stored result
        // before this call returns.
        if (entries_) (*entries_)[i] = std::move(r.entry);
        results_[i] = std::move(r);
        ++done_;
        emit_ready();
        if (progress_) show_progress(jobs_[i].input);
    }

    // Call after all tasks have ended. The newline leaves the last progress line standing and puts
    // whatever follows on a line of its own.
    std::size_t finish() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (progress_ && shown_) std::fputc('\n', stderr);
        return failed_;
    }

private:
    void clear_progress() {
        // Returns to the start of the line and erases it with the terminal's control sequence, so
        // that a message does not run into leftover progress text.
        if (shown_) std::fputs("\r\x1b[K", stderr);
        shown_ = false;
    }

    // "[3/20] 15%  1.2 images/s  about 14 s left  photos/c.jpg"
    void show_progress(const std::string& file) {
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        // The average over the whole run so far. With 5 of 20 images done after 10 s it is 0.5
        // images/s, shown as 25%, and the 15 remaining images give about 30 s left.
        const double rate = seconds > 0.0 ? static_cast<double>(done_) / seconds : 0.0;
        const std::size_t total = jobs_.size();
        std::fprintf(stderr, "\r\x1b[K[%zu/%zu] %.0f%%  %.1f images/s", done_, total,
                     100.0 * static_cast<double>(done_) / static_cast<double>(total), rate);
        if (done_ < total && rate > 0.0)
            std::fprintf(stderr, "  about %s left",
                         duration_text(static_cast<double>(total - done_) / rate).c_str());
        std::fprintf(stderr, "  %s", shown(file).c_str());
        if (failed_) std::fprintf(stderr, "  (%zu failed)", failed_);
        std::fflush(stderr);
        shown_ = true;
    }

    // Emits from next_ up to the first image still unfinished; the caller holds the mutex. If
    // image 2 finishes first it waits: image 0 is emitted when it arrives, and the arrival of
    // image 1 releases both 1 and 2.
    void emit_ready() {
        while (next_ < results_.size() && results_[next_]) {
            image_result& r = *results_[next_];
            if (!r.log.empty() || !r.messages.empty()) clear_progress();
            if (!r.log.empty())
                std::fprintf(stderr, "== %s\n%s", shown(jobs_[next_].input).c_str(), r.log.c_str());
            if (!r.standard_output.empty() && !write_stdout(r.standard_output)) {
                r.messages += "spots: standard output: write error\n";
                // An image that failed earlier was already counted in finished, so only one that
                // had succeeded until now adds to the count. The table failure below follows the
                // same rule.
                if (r.ok) ++failed_;
                r.ok = false;
            }
            // The table's failure is said once, with the image it stopped at.
            if (table_ && table_->error().empty() && !table_->add(r.table)) {
                r.messages += "spots: --table " + table_->path() + ": " + table_->error() + "\n";
                if (r.ok) ++failed_;
                r.ok = false;
            }
            std::fputs(r.messages.c_str(), stderr);
            std::fflush(stderr);
            // Frees the image's encoded output and rows now, so memory holds only results that are
            // waiting for an earlier image.
            results_[next_].reset();
            ++next_;
        }
    }

    const std::vector<named_image>& jobs_;
    std::vector<std::optional<image_result>> results_;
    std::vector<report_entry>* entries_;
    batch_table* table_;
    const bool progress_;
    const std::chrono::steady_clock::time_point start_;
    std::mutex mutex_;
    std::size_t next_ = 0, done_ = 0, failed_ = 0;
    bool shown_ = false;
};

}  // namespace

std::size_t run_jobs(const std::vector<named_image>& jobs, const run_settings& settings) {
    const bool several = jobs.size() > 1;
    const output_plan& names = settings.names;

    // A mask without placeholders is read once and shared read-only.
    owned_buffer<int32_t> shared_mask;
    // Without placeholders every job names the same mask file, so the first job's path stands for
    // all of them.
    if (names.mask_pattern && !has_placeholder(*names.mask_pattern) && !jobs.empty() && jobs.front().mask) {
        try {
            shared_mask = read_mask(*jobs.front().mask, settings.read.autorotate);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "spots: mask %s: %s\n", jobs.front().mask->c_str(), e.what());
            // No image can be processed without the mask, so every job counts as failed. A table
            // that cannot be opened ends the run the same way.
            return jobs.size();
        }
    }

    const uint64_t limit = memory_limit(settings.memory_limit);
    std::vector<unsigned char> standard_input;
    std::string standard_input_error;
    // The stream can be read only once, so the first usable "-" job triggers the read and every
    // "-" job gets the same bytes. A failure is kept as text and reported for each of those jobs
    // in its turn, while the file inputs still run.
    for (const named_image& job : jobs)
        if (job.input == "-" && job.error.empty()) {
            try {
                standard_input = read_standard_input(limit);
            } catch (const std::bad_alloc&) {
                standard_input_error = "not enough memory to read the image";
            } catch (const std::exception& e) {
                standard_input_error = e.what();
            }
            break;
        }
    // Standard input is held for the whole run.
    memory_gate gate(limit > standard_input.size() ? limit - standard_input.size() : 0);
    const bool with_mask = names.mask_pattern.has_value();
    // A report counts as an overlay too, since its pictures are made with the overlay settings.
    // The flag enters the memory estimate of every image.
    const bool with_overlay =
        !names.report.empty() ||
        std::any_of(names.outputs.begin(), names.outputs.end(),
                    [](const output_request& r) { return r.kind == output_kind::overlay; });

    // The line is redrawn with control sequences, so it appears only when standard error is a
    // terminal.
    const bool progress = several && !settings.quiet && isatty(STDERR_FILENO);
    report_page page;
    page.title = "spots report";
    page.command = settings.command_line;
    // Sized before the reporter gets its pointer, because tasks store their cards by index and the
    // vector must not grow while they run.
    page.entries.resize(jobs.size());
    std::optional<batch_table> table;
    if (!names.table.empty()) {
        try {
            table.emplace(names.table, settings.table_json_lines);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "spots: --table %s: %s\n", names.table.c_str(), e.what());
            return jobs.size();
        }
    }
    reporter report(jobs, progress, names.report.empty() ? nullptr : &page.entries,
                    table ? &*table : nullptr);
    // A private copy, so that the thread count can be replaced by each job's share of the cores.
    // The memory estimate below uses that same count.
    run_settings run = settings;
    const core_share share = share_cores(settings.jobs, settings.parameters.threads, jobs.size());
    run.parameters.threads = share.threads;
    auto work = [&](std::size_t i) {
        image_result r;
        const named_image& job = jobs[i];
        try {
            if (job.input == "-" && !standard_input_error.empty()) {
                add_error(r, shown(job.input), standard_input_error);
            } else if (!job.error.empty()) {
                // Nothing will be read for a job that already has an error, so it skips the
                // estimate and the ticket.
                r = process_image(job, i, run, shared_mask.get(), &standard_input, several);
            } else {
                const int32_t threads = run.parameters.threads;
                const uint64_t need = job.input != "-"
                                          ? file_need(job.input, run.read, with_mask, with_overlay, threads)
                                          : stream_need(standard_input, with_mask, with_overlay, threads);
                // The ticket must stay in scope until process_image returns, since it stands for
                // the memory that call uses.
                const memory_ticket ticket(gate, need);
                if (!ticket.held()) {
                    add_error(r, shown(job.input), memory_shortfall(need, gate.limit()));
                } else {
                    r = process_image(job, i, run, shared_mask.get(), &standard_input, several);
                    if (run.verbose && need != 0)
                        r.log = "estimated peak memory: " + format_bytes(need) + "\n" + r.log;
                }
            }
        } catch (const std::exception& e) {
            // Starts afresh, so no standard output bytes or table rows of a half-processed image
            // are emitted. This also clears the title, which is set again below.
            r = image_result();
            add_error(r, shown(job.input), e.what());
        }
        // Failures before or around process_image still get their card.
        if (r.entry.title.empty()) r.entry.title = shown(job.input);
        report.finished(i, std::move(r));
    };
    run_tasks(share, jobs.size(), work);
    std::size_t failed = report.finish();
    // A failed row write was already reported and counted by the reporter, so only a failure of
    // the commit itself is handled here. It adds one to the count: a run whose images all
    // succeeded then returns 1.
    if (table && table->error().empty() && !table->commit()) {
        std::fprintf(stderr, "spots: --table %s: %s\n", names.table.c_str(), table->error().c_str());
        ++failed;
    }
    if (!names.report.empty()) {
        if (!write_report_or_say(names.report, page)) ++failed;
    }
    return failed;
}

}  // namespace spot
