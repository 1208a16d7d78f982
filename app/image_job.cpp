/*
 * Takes one image from its file through detection to its outputs, and estimates the memory this
 * needs. load_image fills a loaded_image, whose weights can point at a mask shared by many images,
 * so that mask must outlive it; detect and describe read it, and write_output makes one output per
 * call. Exceptions from reading, detecting and writing are caught and thrown again as job_error
 * with a text for the user. The need functions give the figures that memory_gate adds up across
 * threads, each successful enter being paired with one leave of the same size.
 */
#include "app/image_job.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "app/image_need.h"
#include "detect/find_blobs.h"
#include "imageio/label_map.h"

namespace fs = std::filesystem;

namespace spot {

namespace {

// Closes the memory stream of a captured log and hands its text over.
class log_capture {
public:
    explicit log_capture(bool on) {
        // The stream keeps the addresses of text_ and size_, so the object must stay where it is
        // while the stream is open. When off, or when opening fails, stream_ stays null and take()
        // returns an empty text.
        if (on) stream_ = open_memstream(&text_, &size_);
    }
    ~log_capture() {
        // Closing comes before freeing because it still writes the buffer and updates text_ and
        // size_. After take() the stream is null and only the buffer is left to free.
        if (stream_) std::fclose(stream_);
        std::free(text_);
    }
    log_capture(const log_capture&) = delete;
    log_capture& operator=(const log_capture&) = delete;
    std::FILE* stream() const { return stream_; }
    std::string take() {
        if (!stream_) return {};
        // text_ and size_ are only up to date after a flush or a close, so the stream is closed
        // before they are read.
        std::fclose(stream_);
        stream_ = nullptr;
        return std::string(text_ ? text_ : "", size_);
    }

private:
    std::FILE* stream_ = nullptr;
    char* text_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace

owned_buffer<int32_t> read_mask(const std::string& path, bool autorotate) {
    read_options read;
    read.autorotate = autorotate;
    const decoded_image mask = decode_image_file(path, read);
    if (mask.planes() != 1)
        throw image_error("not a grey image (" + std::to_string(mask.planes()) + " planes)");
    owned_buffer<int32_t> counts = new_int_buffer(mask.rows(), mask.cols(), 1);
    const level0 m = mask.detector_input();
    const std::size_t n = m.plane_size();
    const double scale = mask.value_max();
    with_values(m, [&](auto value) {
        for (std::size_t i = 0; i < n; ++i) {
            // Multiplying by value_max brings the sample back to its number in the file. The
            // product can fall just short of a whole number: 2.9999999 rounds to 3, where the cast
            // alone would give 2.
            const double v = std::round(value(i) * scale);
            // The comparison is false for NaN, so NaN, zero and negative samples all count 0.
            // Larger values are held at the greatest int32_t before the cast, which would be
            // undefined beyond it.
            counts->data[i] = v > 0.0 ? static_cast<int32_t>(std::min(v, 2147483647.0)) : 0;
        }
    });
    return counts;
}

loaded_image load_image(const std::string& input, const read_options& read,
                        const std::vector<unsigned char>* standard_input,
                        const std::optional<std::string>& mask, const buffer<int32_t>* shared_mask) {
    loaded_image out;
    try {
        // For "-" standard_input is dereferenced, so the caller must pass it; for a file it may be
        // null.
        out.image = input == "-" ? decode_image(*standard_input, input, read) : decode_image_file(input, read);
    } catch (const std::bad_alloc&) {
        throw job_error("not enough memory to read the image");
    } catch (const std::exception& e) {
        throw job_error(e.what());
    }
    // Stands outside the try because apply_mask words its own errors. `mask` decides: without it a
    // shared_mask is not looked at.
    if (mask)
        apply_mask(out, *mask, shared_mask, read.autorotate);
    else
        out.weights = out.image.detector_weights(nullptr, out.weighted);
    return out;
}

void apply_mask(loaded_image& image, const std::string& mask, const buffer<int32_t>* counts,
                bool autorotate) {
    if (!counts) {
        try {
            // Kept in the image, not in a local, because weights may go on pointing at it after
            // the return.
            image.own_mask = read_mask(mask, autorotate);
        } catch (const std::exception& e) {
            throw job_error("mask " + mask + ": " + e.what());
        }
        counts = image.own_mask.get();
    }
    const decoded_image& im = image.image;
    // Compared after decoding, so after any turning by the orientation. The message gives width
    // before height, hence cols first.
    if (counts->rows != im.rows() || counts->cols != im.cols())
        throw job_error("mask " + mask + " is " + std::to_string(counts->cols) + "x" +
                        std::to_string(counts->rows) + " pixels, the image " + std::to_string(im.cols()) +
                        "x" + std::to_string(im.rows()));
    // weights may have pointed at this buffer, so it must be set anew right after, as the next
    // line does.
    image.weighted.reset();
    image.weights = im.detector_weights(counts, image.weighted);
}

detection detect(const loaded_image& image, const detector_parameters& parameters, bool with_log) {
    // Checked before any work, so that the message names the option; an empty string means no
    // problem.
    const std::string problem = lowsc_problem(parameters.lowsc, image.image.rows(), image.image.cols(), "--lowsc");
    if (!problem.empty()) throw job_error(problem);
    try {
        // Declared inside the try so that its destructor closes the stream and frees the text when
        // find_blobs throws; the log is then lost.
        log_capture log(with_log);
        result_set rs = find_blobs(image.image.detector_input(), image.weights, parameters, log.stream());
        detection d;
        d.log = log.take();
        d.mvec = take_slot<double>(rs, result_slot::mvec);
        d.pvec = take_slot<double>(rs, result_slot::pvec);
        d.seed_levels = take_slot<int32_t>(rs, result_slot::seed_levels);
        d.limg = take_slot<int32_t>(rs, result_slot::limg);
        return d;
    } catch (const std::bad_alloc&) {
        throw job_error("not enough memory to detect the blobs");
    } catch (const std::exception& e) {
        throw job_error(e.what());
    }
}

blob_report describe(const loaded_image& image, const std::string& file,
                     const detector_parameters& parameters, const std::optional<std::string>& mask,
                     const detection& d) {
    // The report points into d, so d must outlive it. The tile members stay unset here, and the
    // tables then have no "tile" and "cut".
    blob_report r = describe_blobs(file, image.image.shape(), image.image.value_max(), parameters, mask,
                                   d.mvec.get(), d.pvec.get(), d.seed_levels.get());
    r.orientation = image.image.read.orientation;
    r.rotated = image.image.read.rotated;
    return r;
}

namespace {

// One output into its file, or for the path "-" into `bytes`.
void make_output(const output_request& request, const std::string& path, const overlay_style& overlay,
                 bool json_lines, const loaded_image& loaded, const detection& d,
                 const blob_report& table, std::vector<unsigned char>& bytes) {
    const decoded_image& image = loaded.image;
    const bool to_stdout = path == "-";
    const picture_format format = request.format;
    auto picture_out = [&](owned_buffer<uint8_t> picture) {
        if (to_stdout)
            bytes = encode_picture(std::move(picture), format);
        else
            write_picture_file(path, std::move(picture), format);
    };
    // Tables go out a record at a time.
    auto text_out = [&](const std::function<void(const text_sink&)>& make) {
        if (!to_stdout) {
            write_output_file(path, make);
            return;
        }
        // Replaces what the vector held instead of adding to it. Here the whole table is gathered
        // in memory, unlike the file case.
        bytes.clear();
        make([&](const std::string& piece) { bytes.insert(bytes.end(), piece.begin(), piece.end()); });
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
            const label_colours colours = make_label_colours(*d.pvec, background_colour, 3);
            // Paints any n rows from `first` on, so the file writer can ask for bands while the
            // other case below asks for all rows at once.
            const row_painter paint = [&](int32_t first, int32_t n, uint8_t* lines) {
                paint_label_rows(*d.limg, colours, first, n, lines);
            };
            const int32_t rows = image.rows(), cols = image.cols(), planes = image.planes();
            if (!to_stdout) {
                write_rows_file(path, cols, rows, planes, paint, format);
                return;
            }
            // Multiplied as size_t because the product can pass the int32_t range: 30000 x 30000 x
            // 3 is 2.7e9, above 2147483647.
            std::vector<uint8_t> lines(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols) *
                                       static_cast<std::size_t>(planes));
            paint(0, rows, lines.data());
            bytes = encode_rows(lines, cols, rows, planes, format);
            return;
        }
        case output_kind::overlay:
            picture_out(draw_overlay(image.detector_input(), *d.mvec, *d.pvec, overlay, clamps(format)));
            return;
        case output_kind::json:
            // The flag is inverted since the writer asks for pretty: json_lines gives the document
            // on one line.
            text_out([&](const text_sink& out) { write_blobs_json(table, !json_lines, out); });
            return;
        case output_kind::csv:
            text_out([&](const text_sink& out) { write_blobs_csv(table, out); });
            return;
        case output_kind::label_map: {
            // For "-" the largest label chooses the format and the requested one is ignored. For a
            // file TIFF is used when requested, and PNG for every other picture format.
            const label_map_format f = to_stdout ? label_map_format_of(largest_label(*d.limg))
                                       : format == picture_format::tiff ? label_map_format::tiff
                                                                        : label_map_format::png;
            if (to_stdout)
                bytes = encode_label_map(*d.limg, f);
            else
                write_output_file(path, encode_label_map(*d.limg, f));
            return;
        }
    }
}

}  // namespace

void write_output(const output_request& request, const std::string& path, const overlay_style& overlay,
                  bool json_lines, const loaded_image& image, const detection& d,
                  const blob_report& table, std::vector<unsigned char>& standard_output) {
    const std::string option = std::string(option_name(request.kind)) + " " + path + ": ";
    try {
        // Inside the try so that a folder that cannot be created is reported with the same option
        // and path in front.
        make_output_folders(path);
        make_output(request, path, overlay, json_lines, image, d, table, standard_output);
    } catch (const std::bad_alloc&) {
        throw job_error(option + "not enough memory");
    } catch (const fs::filesystem_error& e) {
        throw job_error(option + "cannot create " + e.path1().string() + ": " + e.code().message());
    } catch (const std::exception& e) {
        throw job_error(option + e.what());
    }
}

std::vector<unsigned char> output_bytes(const output_request& request, const overlay_style& overlay,
                                        bool json_lines, const loaded_image& image,
                                        const detection& d, const blob_report& table) {
    std::vector<unsigned char> bytes;
    // The path "-" makes write_output fill `bytes` instead of a file; its error messages then show
    // "-" as the path.
    write_output(request, "-", overlay, json_lines, image, d, table, bytes);
    return bytes;
}

uint64_t file_need(const std::string& path, const read_options& read, bool with_mask,
                   bool with_overlay, int32_t threads) {
    image_geometry g;
    if (peek_file_geometry(path, read, g) != peek_status::known) {
        // The reader says why it cannot read the header; until then the
        // file's bytes may all be held, and be as many pixels.
        std::error_code ec;
        // file_size returns the largest uintmax_t on failure, so ec is tested before size is used.
        // A path that is not a regular file counts as 0 bytes.
        const uint64_t size = fs::is_regular_file(path, ec) ? fs::file_size(path, ec) : 0;
        g.width = static_cast<int64_t>(ec ? 0 : size);
        g.height = 1;
        g.planes = 3;
        g.reading_bytes = ec ? 0 : size;
    }
    return image_need(g, with_mask, with_overlay, threads);
}

uint64_t stream_need(const std::vector<unsigned char>& bytes, bool with_mask, bool with_overlay,
                     int32_t threads) {
    image_geometry g;
    // A need of 0 passes memory_gate without waiting, so such an image is not held back.
    if (peek_geometry(bytes.data(), bytes.size(), g) != peek_status::known) return 0;
    return image_need(g, with_mask, with_overlay, threads);
}

uint64_t detection_need(const loaded_image& image, bool with_overlay, int32_t threads) {
    const decoded_image& im = image.image;
    image_geometry g;
    g.width = im.cols();
    g.height = im.rows();
    g.planes = im.planes();
    // A value_max of 255 gives 1 byte per sample and 65535 gives 2, unless the samples are held as
    // doubles.
    g.bytes_per_sample = im.read.doubles ? 8 : im.value_max() > 255 ? 2 : 1;
    // Any weights count as a mask here, also those that come from the image file itself.
    return image_need(g, image.weights != nullptr, with_overlay, threads);
}

bool memory_gate::enter(uint64_t need) {
    // Without this test a need above the limit would wait forever. limit_ is const, so no lock is
    // needed to read it.
    if (need > limit_) return false;
    std::unique_lock<std::mutex> lock(mutex_);
    // held_ never exceeds limit_ while calls are paired, so the subtraction cannot wrap, whereas
    // held_ + need could. With a limit of 100 and 60 held, 40 enters at once and 41 waits.
    freed_.wait(lock, [&] { return need <= limit_ - held_; });
    held_ += need;
    return true;
}

void memory_gate::leave(uint64_t need) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // `need` must be the amount given to the matching enter that returned true; any more would
        // wrap held_ below zero.
        held_ -= need;
    }
    // All waiters are woken since their needs differ: a single wake could reach one that still
    // does not fit while another that would fit sleeps on. The lock is released first so that they
    // can take it.
    freed_.notify_all();
}

}  // namespace spot
