// The image reader's parts, shared between its files (not for front ends:
// they include imageio/image_reader.h).
#pragma once

#include <vips/vips.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "imageio/image_header.h"
#include "imageio/image_reader.h"
#include "pnm/pnm.h"

namespace spot::reading {

// libvips set-up, handles and messages (vips_load.cpp).

// Warnings of the loaders on this thread since the last take_warnings().
extern thread_local std::string loader_warnings;
void fail_on_damage_warnings();
void start_vips();

struct unref {
    void operator()(void* object) const noexcept {
        if (object) g_object_unref(object);
    }
};
using image_ptr = std::unique_ptr<VipsImage, unref>;
using source_ptr = std::unique_ptr<VipsSource, unref>;
using region_ptr = std::unique_ptr<VipsRegion, unref>;

std::string vips_reason(const std::string& fallback);
[[noreturn]] void vips_failed(const std::string& fallback);
std::string format_of_loader(const std::string& loader);
bool has_property(VipsOperation* op, const char* name);
int32_t int_field(VipsImage* im, const char* name, int32_t fallback);
std::string string_field(VipsImage* im, const char* name);

// An image file opened once: its descriptor, size and first bytes.
struct open_file {
    int fd = -1;
    uint64_t size = 0;
    bool stream = false;  // a pipe: read once, as standard input is
    unsigned char head[512] = {};
    std::size_t head_size = 0;
    open_file() = default;
    open_file(const open_file&) = delete;
    open_file& operator=(const open_file&) = delete;
    ~open_file();
};

// Opens without waiting on a pipe or a device; refuses folders, devices and
// whatever else is no regular file or pipe by type. Throws image_error.
void open_image_file(const std::string& path, open_file& out);

// Where the bytes come from.
struct input {
    const std::string* path = nullptr;  // a file: its name, and
    int fd = -1;                        // its descriptor (read at offsets, never moved)
    uint64_t file_size = 0;
    const unsigned char* data = nullptr;  // or bytes in memory
    std::size_t size = 0;
    const unsigned char* head = nullptr;  // the first bytes
    std::size_t head_size = 0;
    const image_format* format = nullptr;  // from the first bytes
};

// "FITS needs a file ...".
std::string needs_file_message(const image_format& format);

// A file's or a memory block's input; `format` from its first bytes.
input file_input(const std::string& path, const open_file& file);
input memory_input(const unsigned char* data, std::size_t size);

struct loaded {
    image_ptr image;
    std::string loader;  // class nickname, "pngload", "tiffload_source", ...
};

struct load_request {
    int32_t page = 0;
    int32_t subifd = -1;
    int32_t openslide_level = -1;
    bool random_access = false;
};

loaded load(const input& in, const load_request& r, const read_options& options);

// The header of what `options` reads (image_header.cpp); throws image_error.
image_header header_of(const input& in, const read_options& options);
// What a read holds beside the image it makes (read_need.cpp): the file's
// bytes where its loader takes them all, the decoder's pixels (the whole
// page for the formats decoded whole), its caches of rows or tiles and the
// reader's band. `loader` is a libvips nickname, float64_tiff_loader, or ""
// for the PNM reader.
struct read_shape {
    int64_t page_width = 0, page_height = 0;  // the page or level
    int64_t width = 0, height = 0;            // what is read of it: the region, or all
    int32_t bands = 1;                        // as stored, alpha included
    int32_t sample_bytes = 1;                 // as the decoder holds them
    bool tiles = false;                       // decoded a tile at a time, not in rows
    bool interlaced = false;                  // progressive JPEG, interlaced PNG
    bool region = false;
    bool turned = false;  // an orientation applied
};
uint64_t reading_bytes(const input& in, const std::string& loader, const read_shape& shape);
// A PNM input as a stream at its start.
stream_ptr pnm_stream(const input& in);
// True when a PNM header fails only because the bytes end.
bool pnm_header_cut(const input& in);
// The image of a pipe, bounded as a stream (read_image_stream).
std::vector<unsigned char> read_pipe(int fd);

// Pages and levels (image_levels.cpp).
int32_t page_count(VipsImage* im);
std::vector<image_size> level_sizes(const input& in, const loaded& first, const read_options& options,
                                    std::size_t most);
loaded open_level(const input& in, const read_options& options, bool random_access = false);

// 64-bit floating-point TIFF (image_tiff64.cpp), as libvips would load it:
// nothing when the page holds other samples. Throw image_error.
constexpr const char* float64_tiff_loader = "tiffload_float64";
std::optional<image_header> float64_tiff_header(const input& in, const read_options& options);
std::optional<loaded> read_float64_tiff(const input& in, const read_options& options);
// The pages of a TIFF file as libtiff counts them (0 when it cannot open it).
int64_t tiff_page_count(const input& in);

// Colour and pixels (image_pixels.cpp).
const char* interpretation_name(VipsInterpretation i);
image_ptr to_grey_or_rgb(image_ptr im);

class weight_map {
public:
    weight_map(int32_t rows, int32_t cols) : rows_(rows), cols_(cols) {}
    void set(int32_t r, int32_t c, int32_t w) {
        if (!buf_) {
            if (w == 1) return;
            buf_ = new_int_buffer(rows_, cols_, 1);
            std::fill(buf_->data, buf_->data + buf_->size(), 1);
        }
        buf_->at(r, c) = w;
    }
    // Every pixel, so that an all-opaque alpha mask still gives weights.
    void ensure() {
        if (!buf_) {
            buf_ = new_int_buffer(rows_, cols_, 1);
            std::fill(buf_->data, buf_->data + buf_->size(), 1);
        }
    }
    owned_buffer<int32_t> take() { return std::move(buf_); }

private:
    int32_t rows_, cols_;
    owned_buffer<int32_t> buf_;
};

// An integer FITS file's BLANK value, matched on the stored integer: the
// loader delivers stored * scale + zero, which need not hold the blank
// exactly (BSCALE 0.001 in float32).
struct fits_blank_value {
    double stored = 0.0, zero = 0.0, scale = 1.0;
    bool matches(double v) const { return std::nearbyint((v - zero) / scale) == stored; }
};
using blank_rule = std::optional<fits_blank_value>;
blank_rule fits_blank(VipsImage* im, const std::string& loader);
// T: uint8_t or uint16_t.
template <typename T>
void read_samples(VipsImage* im, image_read& out, int32_t planes, bool alpha_mask,
                  const blank_rule& blank, weight_map& weights);
void read_numbers(VipsImage* im, image_read& out, int32_t planes, bool alpha_mask,
                  const blank_rule& blank, weight_map& weights);

// Range mapping and limits (image_range.cpp).
void map_to_unit(buffer<double>& px, const buffer<int32_t>* weights,
                 const std::optional<value_range>& range, const read_options& options);
void check_pixels(int64_t width, int64_t height, const read_options& options, bool sides = true);
void check_region(const pixel_region& g, int64_t width, int64_t height, const read_options& options);

// Whole-file checks (file_checks.cpp).
void check_whole_file(const input& in, const std::string& loader);

// PNM through the library's reader (image_pnm.cpp).
bool is_pnm(const unsigned char* d, std::size_t n);
std::string one_line(std::string message);
image_read read_pnm(std::FILE* stream, const std::string& name, const read_options& options);

// libvips decoding of a whole image (image_reader.cpp).
image_read read_with_vips(const input& in, const read_options& options);

}  // namespace spot::reading
