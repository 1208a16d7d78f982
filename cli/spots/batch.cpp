/*
 * Turns a list of inputs into image jobs, names their outputs, and runs the jobs on a pool of
 * workers with one result per image. The calls build on each other: list_images makes the jobs,
 * name_outputs fills in their masks and output paths and rejects clashes, and run_jobs relies on
 * both. A worker takes the next job index, waits at the memory gate until the estimated need fits,
 * then decodes, detects and writes. Failures are collected in the image's result instead of ending
 * the batch, and the reporter releases logs, messages and standard output in job order whatever
 * order the images finish in.
 */
#include "cli/spots/batch.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "cli/spots/image_read.h"
#include "cli/spots/image_size.h"
#include "cli/spots/output_file.h"
#include "cli/spots/overlay.h"
#include "cli/spots/report.h"
#include "core/parallel.h"
#include "detect/find_blobs.h"
#include "detect/memory_estimate.h"
#include "render/render.h"

namespace fs = std::filesystem;

namespace spot {

namespace {

// The cast to unsigned char matters because tolower is undefined for negative values, which bytes
// above 127 give where char is signed.
std::string lower(std::string s) {
    for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
}

// Goes by the name alone and ignores case, so "A.JPG" passes even if it holds no picture.
// list_images reads the content only for names that fail here.
bool has_image_extension(const fs::path& p) {
    static const std::set<std::string> known = {
        ".png", ".jpg",  ".jpeg", ".tif", ".tiff", ".pgm", ".ppm", ".pnm", ".webp", ".heic", ".heif",
        ".avif", ".jp2", ".j2k",  ".gif", ".fits", ".fit", ".fts", ".svs", ".ndpi", ".mrxs", ".scn"};
    return known.count(lower(p.extension().string())) > 0;
}

// Whether a file's first bytes are those of an image; `error` gets the
// reason when it cannot be opened.
bool looks_like_image(const fs::path& p, std::string& error) {
    std::FILE* f = std::fopen(p.c_str(), "rb");
    if (!f) {
        error = std::strerror(errno);
        return false;
    }
    // A file shorter than 16 bytes is not an error: n says how many bytes were read, and only
    // those are offered to is_image_start.
    unsigned char head[16];
    const std::size_t n = std::fread(head, 1, sizeof head, f);
    std::fclose(f);
    return is_image_start(head, n);
}

// Why a folder entry cannot be taken as an image file, "" when it can be
// looked at. Folders are `skip`ped unless named like an image.
std::string unusable_entry(const fs::directory_entry& entry, bool& skip) {
    // Set on each call, since the caller passes an uninitialised bool and reads it as soon as this
    // returns.
    skip = false;
    std::error_code ec;
    const fs::file_status st = entry.status(ec);
    if (ec) {
        std::error_code link_ec;
        // status() follows links, so a dangling link shows up as a missing file. Asking
        // is_symlink, which does not follow them, tells that case from an entry that vanished
        // while the folder was being listed.
        if (entry.is_symlink(link_ec) && ec == std::errc::no_such_file_or_directory)
            return "symbolic link to a missing file";
        return ec.message();
    }
    if (fs::is_directory(st)) {
        // A folder called "scan.tif" is kept and becomes a failed job with the reason below, while
        // a folder called "old" is passed over without a word.
        skip = !has_image_extension(entry.path());
        return "a folder, not an image file";
    }
    if (!fs::is_regular_file(st)) return "not a regular file";
    return "";
}

std::string shown(const std::string& input) { return input == "-" ? "standard input" : input; }

// A path for comparing names: absolute and without . and .. parts.
std::string comparable(const std::string& path) {
    // weakly_canonical accepts names that do not exist yet, as outputs often do not, and resolves
    // links in the part that does. A link and its existing target therefore compare equal. If it
    // fails, the path is only tidied as text.
    std::error_code ec;
    fs::path p = fs::weakly_canonical(fs::path(path), ec);
    if (ec) p = fs::absolute(fs::path(path), ec).lexically_normal();
    return p.string();
}

// ---------------------------------------------------------------------------
// One image.

struct image_result {
    // Starts true and is cleared by add_error, or by the reporter when standard output cannot be
    // written.
    bool ok = true;
    std::string messages;  // for standard error, complete lines
    std::string log;       // the detector's log (--verbose)
    std::vector<unsigned char> standard_output;
    report_entry entry;    // with --report; its error is the first one
};

struct mask_counts {
    owned_buffer<int32_t> counts;
};

// The ibuffer of a mask file: its sample values (not scaled) as counts.
mask_counts load_mask(const std::string& path) {
    const decoded_image mask = decode_image_file(path);
    if (mask.planes() != 1)
        throw image_error("not a grey image (" + std::to_string(mask.planes()) + " planes)");
    mask_counts out;
    out.counts = new_int_buffer(mask.rows(), mask.cols(), 1);
    const level0 m = mask.detector_input();
    const std::size_t n = m.plane_size();
    // The decoded values are multiplied back by value_max to recover the stored integers: 0.2
    // under a value_max of 255 gives 51. Rounding removes the error of the division and
    // multiplication, which a plain cast would turn into 50 whenever the product fell just short
    // of 51.
    const double scale = mask.value_max();
    with_values(m, [&](auto value) {
        for (std::size_t i = 0; i < n; ++i) {
            const double v = std::round(value(i) * scale);
            // Values are capped at the largest int32_t before the cast, because converting an
            // out-of-range double is undefined. Negative values and NaN both fail the comparison
            // and count as 0.
            out.counts->data[i] = v > 0.0 ? static_cast<int32_t>(std::min(v, 2147483647.0)) : 0;
        }
    });
    return out;
}

// Closes the memory stream of a captured log and hands its text over.
class log_capture {
public:
    // When capture is off, or the memory stream cannot be opened, stream() stays null and take()
    // returns an empty text.
    explicit log_capture(bool on) {
        if (on) stream_ = open_memstream(&text_, &size_);
    }
    // The stream has to be closed before its text is freed, since closing still writes to the
    // buffer. After take() only the free is left to do, and free accepts null.
    ~log_capture() {
        if (stream_) std::fclose(stream_);
        std::free(text_);
    }
    // A copy would close the same stream and free the same text twice.
    log_capture(const log_capture&) = delete;
    log_capture& operator=(const log_capture&) = delete;
    std::FILE* stream() const { return stream_; }
    // text_ and size_ are only brought up to date by a flush or close, so the stream is closed
    // before they are read. The text is copied out and the destructor still frees the original. A
    // second call returns an empty text.
    std::string take() {
        if (!stream_) return {};
        std::fclose(stream_);
        stream_ = nullptr;
        return std::string(text_ ? text_ : "", size_);
    }

private:
    std::FILE* stream_ = nullptr;
    char* text_ = nullptr;
    std::size_t size_ = 0;
};

// The report card keeps just the first error, which is why ok is tested before it is cleared.
// Every error is appended to the messages, so an image with two failed outputs prints two lines
// but still counts as one failure.
void add_error(image_result& r, const std::string& where, const std::string& what) {
    if (r.ok) r.entry.error = what;
    r.ok = false;
    r.messages += "spots: " + where + ": " + what + "\n";
}

// Thrown once the reason an image failed is in its result.
struct image_failed {};

// Either returns a decoded image or throws image_failed with the reason already recorded, so
// callers need no check. standard_input must not be null when the input is "-", as it is
// dereferenced then.
decoded_image read_input(const image_job& job, const read_options& read,
                         const std::vector<unsigned char>* standard_input, image_result& result,
                         const std::string& where) {
    // bad_alloc derives from std::exception, so its handler has to come first to give the plain
    // message. image_failed has no such base and passes through the handlers for std::exception
    // further up.
    try {
        return job.input == "-" ? decode_image(*standard_input, job.input, read)
                                : decode_image_file(job.input, read);
    } catch (const std::bad_alloc&) {
        add_error(result, where, "not enough memory to read the image");
    } catch (const std::exception& e) {
        add_error(result, where, e.what());
    }
    throw image_failed{};
}

// The ibuffer of the job: none, the shared mask, or its own mask read into
// `own`; it must have the image's size.
const buffer<int32_t>* mask_for(const image_job& job, const buffer<double>& im,
                                const mask_counts* shared_mask, mask_counts& own,
                                image_result& result, const std::string& where) {
    // job.mask decides whether a mask is used at all; shared_mask only saves reading it again. The
    // pointer returned refers to `own` or to the shared mask, so both must outlive the detection.
    if (!job.mask) return nullptr;
    if (!shared_mask) {
        try {
            own = load_mask(*job.mask);
        } catch (const std::exception& e) {
            add_error(result, where, "mask " + *job.mask + ": " + e.what());
            throw image_failed{};
        }
        shared_mask = &own;
    }
    const buffer<int32_t>& counts = *shared_mask->counts;
    // A shared mask is checked against each image, so a batch of mixed sizes fails only for the
    // images that do not match.
    if (counts.rows != im.rows || counts.cols != im.cols) {
        add_error(result, where,
                  "mask " + *job.mask + " is " + std::to_string(counts.cols) + "x" +
                      std::to_string(counts.rows) + " pixels, the image " +
                      std::to_string(im.cols) + "x" + std::to_string(im.rows));
        throw image_failed{};
    }
    return &counts;
}

struct detection {
    owned_buffer<double> mvec, pvec;
    owned_buffer<int32_t> seed_levels, limg;
};

// Checks lowsc against this image's own size first, because the same setting can suit a large
// image of the batch and be too high for a small one. Like read_input, it throws image_failed once
// the reason is recorded.
detection detect_blobs(const level0& im, const buffer<int32_t>* ibuffer,
                       const run_settings& settings, image_result& result,
                       const std::string& where) {
    const detector_parameters& p = settings.parameters;
    const std::string problem = lowsc_problem(p.lowsc, im.rows(), im.cols());
    if (!problem.empty()) {
        add_error(result, where, problem);
        throw image_failed{};
    }
    try {
        // Declared inside the try block so that the stream is closed and its text freed even if
        // the detector throws. In that case the log is not handed over and result.log stays empty.
        log_capture log(settings.verbose);
        result_set rs = find_blobs(im, ibuffer, settings.parameters, log.stream());
        result.log = log.take();
        detection d;
        d.mvec = take_slot<double>(rs, result_slot::mvec);
        d.pvec = take_slot<double>(rs, result_slot::pvec);
        d.seed_levels = take_slot<int32_t>(rs, result_slot::seed_levels);
        d.limg = take_slot<int32_t>(rs, result_slot::limg);
        return d;
    } catch (const std::bad_alloc&) {
        add_error(result, where, "not enough memory to detect the blobs");
    } catch (const std::exception& e) {
        add_error(result, where, e.what());
    }
    throw image_failed{};
}

// One output into its file, or for the path "-" into `standard_output`.
// Several images on one standard output make JSON Lines.
void write_output(const output_request& request, const std::string& path, const overlay_style& overlay,
                  bool json_lines, const decoded_image& image, const detection& d,
                  const blob_report& report, std::vector<unsigned char>& standard_output) {
    // Output for standard output is collected in memory instead of being written here, because
    // workers finish in any order and the reporter has to print it in job order. name_outputs lets
    // at most one output use "-", so nothing collected earlier is overwritten.
    const bool to_stdout = path == "-";
    const picture_format format = request.format;
    auto picture_out = [&](owned_buffer<uint8_t> picture) {
        if (to_stdout)
            standard_output = encode_picture(std::move(picture), format);
        else
            write_picture_file(path, std::move(picture), format);
    };
    // Tables go out a record at a time.
    auto text_out = [&](const std::function<void(const text_sink&)>& make) {
        if (!to_stdout) {
            write_output_file(path, make);
            return;
        }
        standard_output.clear();
        make([&](const std::string& piece) {
            standard_output.insert(standard_output.end(), piece.begin(), piece.end());
        });
    };
    switch (request.kind) {
        // Pictures drawn as the bytes that are written, an eighth of doubles.
        case output_kind::ellipses: {
            owned_buffer<uint8_t> picture = new_byte_buffer(image.rows(), image.cols(), image.planes());
            fill_background(*picture, background_colour, 3);
            draw_ellipses(*picture, *d.mvec, *d.pvec);
            picture_out(std::move(picture));
            return;
        }
        case output_kind::labels: {
            const row_painter paint = [&](int32_t first, int32_t n, uint8_t* lines) {
                paint_label_rows(*d.limg, *d.pvec, background_colour, 3, first, n, lines);
            };
            // The label picture is painted in bands when it goes to a file, so it need not be held
            // whole. Standard output needs the complete picture in memory before it can be
            // encoded.
            const int32_t rows = image.rows(), cols = image.cols(), planes = image.planes();
            if (!to_stdout) {
                write_rows_file(path, cols, rows, planes, paint, format);
                return;
            }
            // Each factor is widened before multiplying: 50000 x 50000 pixels in 3 planes is 7.5
            // billion bytes, far beyond 32 bits.
            std::vector<uint8_t> lines(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols) *
                                       static_cast<std::size_t>(planes));
            paint(0, rows, lines.data());
            standard_output = encode_rows(lines, cols, rows, planes, format);
            return;
        }
        case output_kind::overlay:
            picture_out(draw_overlay(image.detector_input(), *d.mvec, *d.pvec, overlay, clamps(format)));
            return;
        case output_kind::json:
            text_out([&](const text_sink& out) { write_blobs_json(report, !json_lines, out); });
            return;
        case output_kind::csv:
            text_out([&](const text_sink& out) { write_blobs_csv(report, out); });
            return;
    }
}

// Relies on job.outputs having one path per entry of settings.outputs in the same order, as
// name_outputs builds it.
void write_outputs(const image_job& job, const run_settings& settings, bool several,
                   const decoded_image& im, const detection& d, const blob_report& report,
                   image_result& result, const std::string& where) {
    for (std::size_t k = 0; k < settings.outputs.size(); ++k) {
        const output_request& request = settings.outputs[k];
        const std::string& path = job.outputs[k];
        const bool to_stdout = path == "-";
        // The try block sits inside the loop so that one output that fails, for instance in a
        // folder that cannot be created, does not keep the others from being written.
        try {
            // Missing parent folders are created as needed. Several workers may do this for the
            // same folder, and create_directories does not treat an existing one as an error.
            if (!to_stdout) {
                const fs::path parent = fs::path(path).parent_path();
                if (!parent.empty()) fs::create_directories(parent);
            }
            write_output(request, path, settings.overlay, to_stdout && several, im, d, report,
                         result.standard_output);
        } catch (const std::bad_alloc&) {
            add_error(result, where, std::string(option_name(request.kind)) + " " + path +
                                         ": not enough memory");
        } catch (const fs::filesystem_error& e) {
            add_error(result, where,
                      std::string(option_name(request.kind)) + " " + path + ": cannot create " +
                          e.path1().string() + ": " + e.code().message());
        } catch (const std::exception& e) {
            add_error(result, where, std::string(option_name(request.kind)) + " " + path + ": " + e.what());
        }
    }
}

// The report's card of one image: its pictures and blob table.
void add_to_report(const run_settings& settings, std::size_t index, const decoded_image& image,
                   const detection& d, const blob_report& report, image_result& result,
                   const std::string& where) {
    // The size and value range are filled in before anything is drawn, so the card still shows
    // them when the pictures fail.
    report_entry& entry = result.entry;
    entry.rows = image.rows();
    entry.cols = image.cols();
    entry.value_max = report.value_max;
    try {
        write_report_pictures(settings.report, index, image.detector_input(), *d.mvec, *d.pvec,
                              settings.overlay, entry);
        entry.blobs_json = blobs_json(report, false);
    } catch (const std::bad_alloc&) {
        add_error(result, where, "--report: not enough memory");
    } catch (const fs::filesystem_error& e) {
        add_error(result, where, "--report: cannot create " + e.path1().string() + ": " + e.code().message());
    } catch (const std::exception& e) {
        add_error(result, where, std::string("--report: ") + e.what());
    }
}

// Runs one image from reading to report card. Expected failures end up in the result, but other
// exceptions, such as running out of memory between the steps, pass to the worker's own handler in
// run_jobs.
image_result process_image(const image_job& job, std::size_t index, const run_settings& settings,
                           const mask_counts* shared_mask,
                           const std::vector<unsigned char>* standard_input, bool several) {
    image_result result;
    const auto start = std::chrono::steady_clock::now();
    result.entry.title = job.input == "-" ? "standard input" : job.input;
    result.entry.parameters = settings.parameters;
    const std::string where = shown(job.input);
    // Jobs that list_images already marked as unreadable stop here, with their title and
    // parameters set for the report but no file opened.
    if (!job.error.empty()) {
        add_error(result, where, job.error);
        return result;
    }
    try {
        const decoded_image image = read_input(job, settings.read, standard_input, result, where);
        const buffer<double> im = image.shape();
        // own_mask and weighted are declared in this scope because ibuffer may point into either
        // of them until detect_blobs returns.
        mask_counts own_mask;
        const buffer<int32_t>* ibuffer = mask_for(job, im, shared_mask, own_mask, result, where);
        owned_buffer<int32_t> weighted;
        ibuffer = image.detector_weights(ibuffer, weighted);
        const detection d = detect_blobs(image.detector_input(), ibuffer, settings, result, where);

        const blob_report report =
            describe_blobs(job.input, im, image.value_max(), settings.parameters, job.mask, d.mvec.get(),
                           d.pvec.get(), d.seed_levels.get());
        write_outputs(job, settings, several, image, d, report, result, where);
        // Taken after the outputs are written and before the report pictures are drawn, so the
        // time covers reading, detecting and writing but not the making of the card itself.
        result.entry.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!settings.report.empty()) add_to_report(settings, index, image, d, report, result, where);
    } catch (const image_failed&) {
    }
    return result;
}

// ---------------------------------------------------------------------------
// Memory: an image is started only when its estimated need fits beside the
// images running.

// The estimate for an image file, from its header; from its size when the
// header does not say (a size is then taken as one byte per pixel).
uint64_t file_need(const std::string& path, const read_options& options, bool with_mask,
                   bool with_overlay, int32_t threads) {
    std::error_code ec;
    // Anything but a regular file counts as size 0. file_size returns the largest possible value
    // on failure, which is why ec is tested again each time the size is used below.
    const uint64_t size = fs::is_regular_file(path, ec) ? fs::file_size(path, ec) : 0;
    image_geometry g;
    if (peek_file_geometry(path, options, g) != peek_status::known) {
        // Without a readable header the file is treated as a single row of three planes: 600000
        // bytes become 600000 x 1 pixels.
        g.width = static_cast<int64_t>(ec ? 0 : size);
        g.height = 1;
        g.planes = 3;
    }
    return image_need(g, ec ? 0 : size, with_mask, with_overlay, threads);
}

// Admits images while the sum of their needs stays within the limit.
class memory_gate {
public:
    explicit memory_gate(uint64_t limit) : limit_(limit) {}
    uint64_t limit() const { return limit_; }
    // Waits until `need` fits beside the images held; false at once when it
    // never can.
    bool enter(uint64_t need) {
        // Refusing at once is what keeps the wait below from lasting for ever: a need above the
        // limit would not fit even with nothing else running.
        if (need > limit_) return false;
        std::unique_lock<std::mutex> lock(mutex_);
        // held_ never exceeds limit_, so the subtraction cannot wrap. Writing it as held_ + need
        // <= limit_ could overflow for a very large need. With a limit of 8 GB and 5 GB held, a
        // need of 3 GB enters and one of 4 GB waits.
        freed_.wait(lock, [&] { return need <= limit_ - held_; });
        held_ += need;
        return true;
    }
    // Must be called once for each successful enter, with the same need, or the sum drifts.
    void leave(uint64_t need) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            held_ -= need;
        }
        // All waiters are woken because their needs differ: waking just one might pick an image
        // that still does not fit while a smaller one could start.
        freed_.notify_all();
    }

private:
    const uint64_t limit_;
    uint64_t held_ = 0;
    std::mutex mutex_;
    std::condition_variable freed_;
};

// ---------------------------------------------------------------------------
// Ordered reporting and the progress line.

std::string duration_text(double seconds) {
    // Rounded up before the unit is chosen, so 59.2 seconds reads "1 min 0 s" and not "60 s". 3725
    // seconds gives "1 h 2 min".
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

// Shared by the workers. One mutex guards the counters, the waiting results and the printing, so
// messages of two images never mix. It keeps references to the jobs and entries, which must
// outlive it.
class reporter {
public:
    // entries: where the report cards go, one per job, or null.
    reporter(const std::vector<image_job>& jobs, bool progress, std::vector<report_entry>* entries)
        : jobs_(jobs), results_(jobs.size()), entries_(entries), progress_(progress),
          start_(std::chrono::steady_clock::now()) {}

    // Called once per job, from whichever worker ran it. The result is stored first and printed
    // only when all earlier jobs have been, so with jobs 0, 1 and 2 finishing in the order 2, 0,
    // 1, job 2 is held back until job 1 is done.
    void finished(std::size_t i, image_result r) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!r.ok) ++failed_;
        // The card is moved out before the rest of the result. Cards are stored by job index, so
        // the report follows job order without waiting for its turn.
        if (entries_) (*entries_)[i] = std::move(r.entry);
        results_[i] = std::move(r);
        ++done_;
        emit_ready();
        if (progress_) show_progress(jobs_[i].input);
    }

    // Ends the progress line with a newline so that whatever is printed next starts on its own
    // line. Call it after the workers have joined, or the count may still grow.
    std::size_t finish() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (progress_ && shown_) std::fputc('\n', stderr);
        return failed_;
    }

private:
    // Wipes the line only if one is showing, so no escape codes reach standard error when progress
    // is off.
    void clear_progress() {
        if (shown_) std::fputs("\r\x1b[K", stderr);
        shown_ = false;
    }

    // "[3/20] 15%  1.2 images/s  about 14 s left  photos/c.jpg"
    void show_progress(const std::string& file) {
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        // The average since the start, over all workers together. It counts failed images too, so
        // quick failures make the remaining time look shorter.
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

    // Needs mutex_ held. Stops at the first job without a result, and resets each printed result
    // so that its log and encoded output do not stay in memory for the rest of the batch.
    void emit_ready() {
        while (next_ < results_.size() && results_[next_]) {
            image_result& r = *results_[next_];
            if (!r.log.empty() || !r.messages.empty()) clear_progress();
            if (!r.log.empty())
                std::fprintf(stderr, "== %s\n%s", shown(jobs_[next_].input).c_str(), r.log.c_str());
            // Comes before the messages are printed, so that a write error added here still
            // appears with this image.
            if (!r.standard_output.empty() && !write_stdout(r.standard_output)) {
                r.messages += "spots: standard output: write error\n";
                // finished() has already counted a result that arrived as failed, so only one that
                // was still good adds to the count.
                if (r.ok) ++failed_;
                r.ok = false;
            }
            std::fputs(r.messages.c_str(), stderr);
            std::fflush(stderr);
            results_[next_].reset();
            ++next_;
        }
    }

    const std::vector<image_job>& jobs_;
    std::vector<std::optional<image_result>> results_;
    std::vector<report_entry>* entries_;
    const bool progress_;
    const std::chrono::steady_clock::time_point start_;
    std::mutex mutex_;
    std::size_t next_ = 0, done_ = 0, failed_ = 0;
    bool shown_ = false;
};

}  // namespace

std::string lowsc_problem(int32_t lowsc, int32_t rows, int32_t cols) {
    // Labels are seeded from level lowsc up, so an image of fewer levels
    // can only give an empty result.
    const int32_t levels = level_count(rows, cols);
    // With 5 levels, lowsc 4 passes and 5 gives the message "must be from 1 to 4". With a single
    // level no value is possible, hence the other wording.
    if (lowsc < levels) return "";
    return "--lowsc " + std::to_string(lowsc) + ": a " + std::to_string(cols) + "x" +
           std::to_string(rows) + " image has " + std::to_string(levels) +
           (levels > 1 ? " pyramid levels, so --lowsc must be from 1 to " + std::to_string(levels - 1)
                       : std::string(" pyramid level, too few for any --lowsc"));
}

owned_buffer<int32_t> read_mask(const std::string& path) { return load_mask(path).counts; }

const char* option_name(output_kind kind) {
    switch (kind) {
        case output_kind::ellipses: return "--ellipses";
        case output_kind::labels: return "--labels";
        case output_kind::overlay: return "--overlay";
        case output_kind::json: return "--json";
        case output_kind::csv: return "--csv";
    }
    return "--output";
}

std::vector<output_request> default_outputs() {
    // {file} keeps the extension, so that photo.jpg and photo.png of one
    // folder never share an output.
    return {{output_kind::json, "{file}.blobs.json"},
            {output_kind::csv, "{file}.blobs.csv"},
            {output_kind::ellipses, "{file}.ellipses.png"},
            {output_kind::labels, "{file}.labels.png"},
            {output_kind::overlay, "{file}.overlay.png"}};
}

// Also decides in run_jobs whether a mask is the same for every image, so a placeholder added to
// expand_pattern has to be added here too.
bool has_placeholder(const std::string& pattern) {
    for (const char* key : {"{name}", "{dir}", "{ext}", "{file}"})
        if (pattern.find(key) != std::string::npos) return true;
    return false;
}

// For "photos/c.jpg" the pattern "{dir}/{name}-{ext}.csv" gives "photos/c-jpg.csv". A bare "c.jpg"
// has the folder ".", and standard input is named "stdin" with an empty extension.
std::string expand_pattern(const std::string& pattern, const std::string& input) {
    std::string name = "stdin", dir = ".", ext, file = "stdin";
    if (input != "-") {
        const fs::path p(input);
        name = p.stem().string();
        file = p.filename().string();
        ext = p.extension().string();
        if (!ext.empty()) ext.erase(0, 1);
        if (p.has_parent_path()) dir = p.parent_path().string();
    }
    std::string out;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '{') {
            out += pattern[i];
            continue;
        }
        const std::size_t close = pattern.find('}', i);
        // A brace that is never closed gives an empty key, which matches no placeholder and so
        // throws like an unknown one. There is no way to write a literal "{" in a pattern.
        const std::string key = close == std::string::npos ? "" : pattern.substr(i + 1, close - i - 1);
        if (key == "name") out += name;
        else if (key == "dir") out += dir;
        else if (key == "ext") out += ext;
        else if (key == "file") out += file;
        else
            throw std::invalid_argument(
                "'" + pattern + "': unknown placeholder (known: {name}, {ext}, {file}, {dir})");
        i = close;
    }
    return out;
}

// Problems with an input become jobs carrying an error instead of exceptions, so they are reported
// and counted in their place among the images. Folders are read one level deep.
image_list list_images(const std::vector<std::string>& inputs) {
    image_list list;
    std::vector<image_job>& jobs = list.jobs;
    for (const std::string& input : inputs) {
        std::error_code ec;
        // A path that does not exist is not a directory either, so it becomes an ordinary job and
        // fails with its own message when it is read.
        if (input == "-" || !fs::is_directory(input, ec)) {
            jobs.push_back({input, "", {}, std::nullopt});
            continue;
        }
        // Each file name with the reason it cannot be read ("" for none):
        // an entry left out for anything but its name and content is a
        // failure of the batch.
        std::vector<std::pair<std::string, std::string>> names;
        fs::directory_iterator it(input, ec), end;
        // increment with an error code is used because ++ would throw. An error ends the loop and
        // is picked up below, where the whole folder becomes one failed job and the names found so
        // far are dropped.
        for (; !ec && it != end; it.increment(ec)) {
            const fs::path& p = it->path();
            const std::string file = p.filename().string();
            // Hidden files are left out without being added to the skipped list.
            if (file.empty() || file[0] == '.') continue;
            bool skip;
            std::string problem = unusable_entry(*it, skip);
            if (skip) continue;
            // Without an image name the content decides, where it can be
            // read; links that lead nowhere and special files are not
            // images by their name.
            if (!has_image_extension(p) &&
                (!problem.empty() || (!looks_like_image(p, problem) && problem.empty()))) {
                // Reached for a file that could be opened and is no image, or for an entry that is
                // unusable and not named like one. A file that could not be opened goes to the
                // names instead, with the reason set by looks_like_image.
                list.skipped.push_back((fs::path(input) / file).string());
                continue;
            }
            names.push_back({file, problem});
        }
        if (ec) {
            jobs.push_back({input, "cannot list the folder: " + ec.message(), {}, std::nullopt});
            continue;
        }
        if (names.empty()) {
            jobs.push_back({input, "the folder holds no image files", {}, std::nullopt});
            continue;
        }
        // The order of a directory iterator is unspecified; sorting makes the jobs, and so the
        // printed results, the same on every run.
        std::sort(names.begin(), names.end());
        for (const auto& [file, problem] : names)
            jobs.push_back({(fs::path(input) / file).string(), problem, {}, std::nullopt});
    }
    std::sort(list.skipped.begin(), list.skipped.end());
    return list;
}

// With 12 names the first 10 are listed, followed by "and 2 more".
std::string skipped_summary(const std::vector<std::string>& skipped) {
    if (skipped.empty()) return "";
    const std::size_t shown_names = 10;
    std::string text = "skipped " + std::to_string(skipped.size()) +
                       (skipped.size() == 1 ? " file that is not an image: " : " files that are not images: ");
    for (std::size_t i = 0; i < skipped.size() && i < shown_names; ++i)
        text += (i ? ", " : "") + skipped[i];
    if (skipped.size() > shown_names)
        text += " and " + std::to_string(skipped.size() - shown_names) + " more (-v lists them)";
    return text;
}

// Settles every path before any image is read, so a clash stops the batch before a file has been
// written. It throws invalid_argument on the first clash and may leave the jobs partly filled in.
void name_outputs(std::vector<image_job>& jobs, const run_settings& settings) {
    std::size_t to_stdout = 0;
    for (const output_request& r : settings.outputs) {
        if (r.pattern != "-") continue;
        ++to_stdout;
        // JSON is the exception because several reports can follow each other as one line each;
        // pictures and CSV tables cannot be joined that way.
        if (jobs.size() > 1 && r.kind != output_kind::json)
            throw std::invalid_argument(std::string(option_name(r.kind)) +
                                        " -: several images cannot share standard output; "
                                        "name one file per image with {name}");
    }
    if (to_stdout > 1) throw std::invalid_argument("only one output can go to standard output (-)");

    std::set<std::string> inputs;
    for (const image_job& job : jobs)
        if (job.input != "-" && job.error.empty()) inputs.insert(comparable(job.input));
    std::map<std::string, std::pair<std::string, const output_request*>> written;
    for (image_job& job : jobs) {
        job.outputs.clear();
        if (settings.mask_pattern) {
            job.mask = expand_pattern(*settings.mask_pattern, job.input);
            // Masks are inputs as well and must not be overwritten. All of them have to be in the
            // set before the outputs are checked, which is why the checks run in a later loop.
            inputs.insert(comparable(*job.mask));
        }
        for (const output_request& r : settings.outputs) {
            std::string path = "-";
            if (r.pattern != "-") {
                path = expand_pattern(r.pattern, job.input);
                if (!settings.out_dir.empty() && fs::path(path).is_relative())
                    path = (fs::path(settings.out_dir) / path).string();
            }
            job.outputs.push_back(path);
        }
    }
    if (!settings.report.empty()) {
        const std::string key = comparable(settings.report);
        if (inputs.count(key))
            throw std::invalid_argument("--report " + settings.report + ": would overwrite an input");
        for (const image_job& job : jobs)
            for (const std::string& path : job.outputs)
                if (path != "-" && comparable(path) == key)
                    throw std::invalid_argument("--report " + settings.report + ": is also an output");
    }
    for (const image_job& job : jobs) {
        // A job that already failed writes nothing, so its names cannot clash with those of
        // others.
        if (!job.error.empty()) continue;
        for (std::size_t k = 0; k < settings.outputs.size(); ++k) {
            const std::string& path = job.outputs[k];
            if (path == "-") continue;
            const output_request& r = settings.outputs[k];
            const std::string key = comparable(path);
            if (inputs.count(key))
                throw std::invalid_argument(std::string(option_name(r.kind)) + " " + path +
                                            ": would overwrite an input");
            // emplace leaves an existing entry alone, so when a name is taken `it` leads to the
            // job and option that claimed it first, which the message then names.
            const auto [it, fresh] = written.emplace(key, std::make_pair(job.input, &r));
            if (!fresh) {
                std::string message = std::string(option_name(r.kind)) + " " + path +
                                      ": would be written for " + shown(it->second.first);
                // The same input listed twice clashes with itself, and naming it twice would only
                // confuse. The option is added when two different outputs share the name, as with
                // --json and --csv given one pattern.
                if (it->second.first != job.input) message += " and for " + shown(job.input);
                if (it->second.second != &r)
                    message += std::string(" (also by ") + option_name(it->second.second->kind) + ")";
                if (!has_placeholder(r.pattern))
                    message += "; put {name} in the name";
                else if (r.pattern.find("{ext}") == std::string::npos)
                    message += "; {ext} tells files of the same name apart";
                throw std::invalid_argument(message);
            }
        }
    }
}

// Returns a copy in which jobs and threads are both at least 1, dividing the cores between images
// running side by side and threads within one image.
run_settings share_cores(const run_settings& settings, std::size_t images) {
    run_settings run = settings;
    const int32_t cores = available_cores();
    const int32_t most_jobs =
        static_cast<int32_t>(std::clamp<std::size_t>(images, 1, 1024));
    int32_t& threads = run.parameters.threads;
    // With 8 cores and 4 threads asked for, 2 images run at a time. Asking for 16 threads makes
    // the division 0, which the clamp raises to 1. There are never more automatic jobs than
    // images.
    if (run.jobs <= 0)
        run.jobs = std::clamp(threads > 0 ? cores / threads : cores, 1, most_jobs);
    // Divides by the jobs that can really run: 3 images on 8 cores get 2 threads each, even if 10
    // jobs were asked for, and a single image gets all 8.
    if (threads <= 0) threads = std::max(1, cores / std::min(run.jobs, most_jobs));
    return run;
}

// The calling thread works too, so `threads` counts it and 0 or 1 starts no others. `work` runs
// once in each thread and must not throw, since an exception leaving a std::thread ends the
// program.
void run_workers(std::size_t threads, const std::function<void()>& work) {
    std::vector<std::thread> pool;
    for (std::size_t t = 1; t < threads; ++t) {
        try {
            pool.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // the threads already started, and this one, do the rest
        }
    }
    work();
    for (std::thread& t : pool) t.join();
}

// Returns the number of failures, where a report that cannot be written counts as one more. The
// jobs must have been through name_outputs first, which sets their masks and output paths.
std::size_t run_jobs(const std::vector<image_job>& jobs, const run_settings& settings) {
    const bool several = jobs.size() > 1;

    // A mask without placeholders is read once and shared read-only.
    mask_counts shared;
    const mask_counts* shared_mask = nullptr;
    // With no placeholder the pattern expands to the same path for every job, so the first job's
    // mask stands for all.
    if (settings.mask_pattern && !has_placeholder(*settings.mask_pattern) && !jobs.empty() &&
        jobs.front().mask) {
        try {
            shared = load_mask(*jobs.front().mask);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "spots: mask %s: %s\n", jobs.front().mask->c_str(), e.what());
            // No image could be processed without the mask, so all of them count as failed and
            // none is started.
            return jobs.size();
        }
        shared_mask = &shared;
    }

    const uint64_t limit = memory_limit(settings.memory_limit);
    std::vector<unsigned char> standard_input;
    std::string standard_input_error;
    for (const image_job& job : jobs)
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
    const bool with_mask = settings.mask_pattern.has_value();
    const bool with_overlay =
        !settings.report.empty() ||
        std::any_of(settings.outputs.begin(), settings.outputs.end(),
                    [](const output_request& r) { return r.kind == output_kind::overlay; });

    const bool progress = several && !settings.quiet && isatty(STDERR_FILENO);
    report_page page;
    page.title = "spots report";
    page.command = settings.command_line;
    // Sized before the workers start, since they store cards by index and the vector must not move
    // under them.
    page.entries.resize(jobs.size());
    reporter report(jobs, progress, settings.report.empty() ? nullptr : &page.entries);
    const run_settings run = share_cores(settings, jobs.size());
    // Each index is handed out exactly once, so no two workers take the same job and none needs a
    // lock to pick one.
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < jobs.size();) {
            image_result r;
            const image_job& job = jobs[i];
            try {
                if (job.input == "-" && !standard_input_error.empty()) {
                    add_error(r, shown(job.input), standard_input_error);
                } else if (!job.error.empty()) {
                    // Needs no memory estimate, because process_image returns at once for such a
                    // job.
                    r = process_image(job, i, run, shared_mask, &standard_input, several);
                } else {
                    image_geometry g;
                    uint64_t need;
                    if (job.input != "-")
                        need = file_need(job.input, run.read, with_mask, with_overlay, run.parameters.threads);
                    else if (peek_geometry(standard_input.data(), standard_input.size(), g) ==
                             peek_status::known)
                        need = image_need(g, 0, with_mask, with_overlay, run.parameters.threads);
                    else
                        need = 0;
                    // Called with the threads each image will use, after share_cores, so the
                    // estimate matches the run. A need of 0, for standard input whose header tells
                    // nothing, is let in without waiting.
                    if (!gate.enter(need)) {
                        add_error(r, shown(job.input), memory_shortfall(need, gate.limit()));
                    } else {
                        // Gives the memory back when the block is left, also when process_image
                        // throws. Without that the amount would stay held and later images could
                        // wait for ever. It runs after process_image has freed its image and
                        // buffers.
                        struct leave_gate {
                            memory_gate& gate;
                            uint64_t need;
                            ~leave_gate() { gate.leave(need); }
                        } held{gate, need};
                        r = process_image(job, i, run, shared_mask, &standard_input, several);
                        if (run.verbose && need != 0)
                            r.log = "estimated peak memory: " + format_bytes(need) + "\n" + r.log;
                    }
                }
            } catch (const std::exception& e) {
                // Drops whatever the image had gathered, including partial standard output, so
                // only this error is reported for it.
                r = image_result();
                add_error(r, shown(job.input), e.what());
            }
            // Failures before or around process_image still get their card.
            if (r.entry.title.empty()) r.entry.title = shown(job.input);
            // Has to be reached for every index, failed or not: the reporter holds back all later
            // results until this one arrives.
            report.finished(i, std::move(r));
        }
    };
    const std::size_t threads =
        std::min<std::size_t>(static_cast<std::size_t>(std::max(run.jobs, 1)), jobs.size());
    run_workers(threads, work);
    // The workers have joined by now, so the count is final and the page's entries can be read
    // without the lock.
    std::size_t failed = report.finish();
    if (!settings.report.empty()) {
        if (!write_report_or_say(settings.report, page)) ++failed;
    }
    return failed;
}

}  // namespace spot
