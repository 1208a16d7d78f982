// One image's work, the same for every front end: read -> mask and weights
// -> detect -> outputs, and the memory it needs.
//
//   loaded_image img = load_image(input, read, nullptr, mask_path, nullptr);
//   detection d = detect(img, parameters, false);
//   blob_report table = describe(img, input, parameters, mask_path, d);
//   write_output(request, path, style, false, img, d, table, standard_output);
//
// Nothing here prints: failures are exceptions whose message is the reason
// as a user reads it after "<file>: " (job_error, or the reader's
// image_error), and the log of the detector is handed back as text.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/blob_table.h"
#include "app/output_names.h"
#include "core/buffer.h"
#include "detect/detector_parameters.h"
#include "imageio/decoded_image.h"
#include "imageio/image_reader.h"
#include "render/render.h"

namespace spot {

struct job_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A mask file as the detector's ibuffer: its sample values (not scaled) as
// counts, turned by its orientation when the image is (`autorotate`), so
// that both are read the same way. Throws std::exception with the reason
// (image_error, or "not a grey image (3 planes)").
owned_buffer<int32_t> read_mask(const std::string& path, bool autorotate = true);

// An image with the weights the detector takes for it.
struct loaded_image {
    decoded_image image;
    owned_buffer<int32_t> own_mask;  // the mask, when read for this image alone
    owned_buffer<int32_t> weighted;  // the mask with the file's own weights, when both exist
    const buffer<int32_t>* weights = nullptr;  // the detector's ibuffer; null: all count once
};

// Reads `input` ("-": the bytes of `standard_input`, read before) as
// `read` says, then the mask: `shared_mask` when given (read once for many
// images), else the file `mask`. Throws job_error: "not enough memory to
// read the image", "mask <file>: <reason>", "mask <file> is 4x3 pixels, the
// image 5x3", or the reader's reason.
loaded_image load_image(const std::string& input, const read_options& read,
                        const std::vector<unsigned char>* standard_input,
                        const std::optional<std::string>& mask, const buffer<int32_t>* shared_mask);

// The mask step alone, for an image read without one: `counts` (read
// before) or, when null, the file `mask`. Throws job_error as load_image.
void apply_mask(loaded_image& image, const std::string& mask, const buffer<int32_t>* counts,
                bool autorotate = true);

// What the detector found.
struct detection {
    owned_buffer<double> mvec, pvec;
    owned_buffer<int32_t> seed_levels, limg;
    std::string log;  // the detector's log, when asked for
};

// Throws job_error with lowsc_problem (of "--lowsc"), "not enough memory to detect the
// blobs" or the detector's reason.
detection detect(const loaded_image& image, const detector_parameters& parameters, bool with_log);

// The blob table of a detection; `file` as the table names it.
blob_report describe(const loaded_image& image, const std::string& file,
                     const detector_parameters& parameters, const std::optional<std::string>& mask,
                     const detection& d);

// One output: the file `path`, made with its folders, or for "-" its bytes
// in `standard_output` (json_lines: one line of JSON). Throws job_error
// "<option> <path>: <reason>" ("--json out/x.json: cannot write ...").
void write_output(const output_request& request, const std::string& path, const overlay_style& overlay,
                  bool json_lines, const loaded_image& image, const detection& d,
                  const blob_report& table, std::vector<unsigned char>& standard_output);

// The bytes of one output, as write_output would write them.
std::vector<unsigned char> output_bytes(const output_request& request, const overlay_style& overlay,
                                        bool json_lines, const loaded_image& image,
                                        const detection& d, const blob_report& table);

// The most memory one image takes (image_need), from the file's header
// (its page, level and region as `read` says), or from its size when the
// header does not say; for standard input from the bytes already read (0
// when they do not say).
uint64_t file_need(const std::string& path, const read_options& read, bool with_mask,
                   bool with_overlay, int32_t threads);
uint64_t stream_need(const std::vector<unsigned char>& bytes, bool with_mask, bool with_overlay,
                     int32_t threads);
// For an image already read (a sweep's cards share it).
uint64_t detection_need(const loaded_image& image, bool with_overlay, int32_t threads);

// Admits images while the sum of their needs stays within the limit.
class memory_gate {
public:
    explicit memory_gate(uint64_t limit) : limit_(limit) {}
    uint64_t limit() const { return limit_; }
    // Waits until `need` fits beside the images held; false at once when it
    // never can.
    bool enter(uint64_t need);
    void leave(uint64_t need);

private:
    const uint64_t limit_;
    uint64_t held_ = 0;
    std::mutex mutex_;
    std::condition_variable freed_;
};

// enter() for the life of the object; held() is false when refused.
class memory_ticket {
public:
    memory_ticket(memory_gate& gate, uint64_t need) : gate_(gate), need_(need), held_(gate.enter(need)) {}
    ~memory_ticket() {
        if (held_) gate_.leave(need_);
    }
    memory_ticket(const memory_ticket&) = delete;
    memory_ticket& operator=(const memory_ticket&) = delete;
    bool held() const { return held_; }

private:
    memory_gate& gate_;
    const uint64_t need_;
    const bool held_;
};

}  // namespace spot
