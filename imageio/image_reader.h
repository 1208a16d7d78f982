// Image files in, level 0 of the detector out: the one reader of `spots` and
// the Python package.
//
// A file or a memory block is recognised by its first bytes
// (imageio/image_header.h), and a file is opened once for its read, without
// waiting: folders and devices are refused by type, and a pipe is read once
// as standard input is. Binary PGM/PPM go through the library's own reader
// (pnm/pnm.h), so every front end gets the same doubles from them; every
// other format goes through libvips, with its fail-on-error setting, so that
// a decode error or a truncation anywhere in the file fails the whole file.
// Messages are plain reasons: the front ends name the file.
//
// Samples:
//   - 8- and 16-bit integers are kept as they are (a `sample_image` of maxval
//     255 or 65535, read as s / (2^bits - 1)); 1-, 2- and 4-bit and palette
//     images arrive expanded to 8 bits.
//   - Every other kind (floating point, signed or 32-bit integers; 64-bit
//     floating-point TIFF through libtiff, which libvips 8.14 refuses) is
//     taken as the numbers it holds, which must lie in [0, 1] unless a range maps them
//     there (`value_range`); the message names the range found and how to
//     map it. NaN samples (FITS blanks; the BLANK value of an integer FITS
//     file, matched on the stored integers) are pixels the detector
//     ignores: weight 0.
// Colour: grey, grey+alpha, RGB and RGBA; alpha is dropped, or with
// `alpha_use::mask` becomes the weights (alpha 0: weight 0, else 1). CMYK
// becomes sRGB through the file's colour profile or a standard one; other
// colour spaces libvips can convert become sRGB, the rest are refused by name;
// floating-point RGB is numbers, taken as stored. A FITS cube has no alpha:
// 1 or 3 planes, other counts refused.
//
// Orientation: an EXIF or TIFF orientation other than 1 (top-left) is applied
// by default, before a region is cut (`autorotate`).
//
// Limits are checked from the header before the pixels are decoded: at most
// `max_pixels` pixels in what is read (0: no limit).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/buffer.h"
#include "core/samples.h"

namespace spot {

// Why a file could not be read; what() names no file and has no line end.
class image_error : public std::runtime_error {
public:
    explicit image_error(const std::string& message) : std::runtime_error(message) {}
};

// A PGM/PPM file the library's reader refused; what() is its message.
class pnm_read_error : public image_error {
public:
    using image_error::image_error;
};

enum class alpha_use { drop, mask };

// LO..HI mapped to 0..1, values outside clipped; `automatic` takes the
// image's finite minimum and maximum.
struct value_range {
    bool automatic = false;
    double lo = 0.0;
    double hi = 1.0;
};

struct pixel_region {
    int64_t x = 0, y = 0, width = 0, height = 0;
};

constexpr uint64_t default_max_pixels = uint64_t{1} << 30;

struct read_options {
    alpha_use alpha = alpha_use::drop;
    int32_t page = 0;   // multi-page TIFF, GIF, HEIF, WebP
    int32_t level = 0;  // pyramidal TIFF and whole-slide files; 0 is full resolution
    std::optional<pixel_region> region;
    std::optional<value_range> range;
    uint64_t max_pixels = default_max_pixels;  // 0: no limit
    // Turn and flip the pixels as the file's orientation (EXIF, TIFF) says,
    // as viewers show them; false keeps the stored order.
    bool autorotate = true;
    // How the front end spells the options, for messages:
    // "--range LO,HI or --range auto", "--max-pixels", ...
    std::string range_option = "--range LO,HI or --range auto";
    std::string max_pixels_option = "--max-pixels";
    std::string page_option = "--page";
    std::string level_option = "--level";
    std::string region_option = "--region";
    std::string alpha_mask_option = "--alpha mask";
    std::string program = "spots";  // the PNM reader's messages start so; the reader takes it off
};

// Level 0 of an image: exactly one of `samples` (8- and 16-bit files) and
// `doubles` (PNM, and everything taken as numbers) holds the pixels.
struct image_read {
    sample_image samples;
    owned_buffer<double> doubles;
    owned_buffer<int32_t> weights;  // null: every pixel counts once
    int32_t value_max = 255;        // colours are reported as value * value_max
    std::string format;             // "PNG", "JPEG", "TIFF", "PNM", "FITS", ...
    int32_t page = 0;
    int32_t level = 0;
    int32_t orientation = 1;  // the file's, 1 to 8; 1: the stored order is upright
    bool rotated = false;     // orientation applied to the pixels

    int32_t rows() const { return doubles ? doubles->rows : samples.rows(); }
    int32_t cols() const { return doubles ? doubles->cols : samples.cols(); }
    int32_t planes() const { return doubles ? doubles->planes : samples.planes(); }
};

// Throw image_error; `name` names the bytes for the PNM reader.
image_read read_image_file(const std::string& path, const read_options& options);
image_read read_image_memory(const unsigned char* data, std::size_t size, const std::string& name,
                             const read_options& options);

// The pixels as the detector's double buffer, by the samples' one rule
// (core/samples.h); moves `doubles` out when they hold them.
owned_buffer<double> take_doubles(image_read& image);

// What a file holds, for `spots info`.
struct image_size {
    int64_t width = 0, height = 0;
};
struct image_page {
    image_size size;
    int32_t bands = 0;
    std::string sample_format;  // "8-bit", "16-bit", "float", ...
    std::string colour;         // "grey", "sRGB", "CMYK", ...
};
// The first pages and levels are listed, at most described_max of each
// (fewer pages of a file of thousands).
constexpr std::size_t described_max = 100;
struct image_description {
    std::string format;
    std::vector<image_page> pages;   // the first ones of page_count
    std::vector<image_size> levels;  // level 0 first; one entry for plain files
    int64_t page_count = 0;
    int64_t level_count = 0;
};
image_description describe_image_file(const std::string& path);

// True when the first bytes are those of a format the reader takes
// (imageio/image_header.h has the table).
bool is_image_start(const unsigned char* data, std::size_t size);

// "libvips 8.14.1".
std::string image_library_version();

}  // namespace spot
