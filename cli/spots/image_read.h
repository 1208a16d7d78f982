// Image files in, detector buffers out.
//
// decode_image recognises PNG, JPEG, TIFF and the PNM files of pnm/pnm.h by
// their first bytes (never by the file name) and returns a column-major
// double buffer with values in [0, 1]: one plane for grey pictures, three
// (red, green, blue) for colour ones. Alpha is dropped and palettes are
// expanded. 8-bit samples are multiplied by 0.00392156862745098 like the PNM
// reader, 16-bit ones divided by 65535 (as the PNM reader divides by
// its maxval); `value_max` records which range the file
// used so that blob colours can be reported in it.
//
// Every decoder checks the sizes a file declares before it allocates and
// turns every library failure into an image_error; a corrupt file never ends
// the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/buffer.h"

namespace spot {

// Why a file could not be read; what() names no file and has no line end.
class image_error : public std::runtime_error {
public:
    explicit image_error(const std::string& message) : std::runtime_error(message) {}
};

enum class image_format { unknown, png, jpeg, tiff, pnm };

// Format by magic bytes.
image_format sniff_format(const unsigned char* data, std::size_t size);
const char* format_name(image_format f);

struct decoded_image {
    owned_buffer<double> pixels;
    int32_t value_max = 255;  // 255, 65535, or a PNM maxval
};

// `name` only appears in the PNM reader's own messages.
decoded_image decode_image(const std::vector<unsigned char>& bytes, const std::string& name);

// A whole file, or all of standard input for "-". Throws image_error.
std::vector<unsigned char> read_whole_file(const std::string& path);

// Interleaved integer samples as a decoder delivers them, before they become
// doubles. Only the first `planes` channels of each pixel are kept.
struct sample_raster {
    int32_t width = 0;
    int32_t height = 0;
    int32_t channels = 0;  // samples per pixel in the rows
    int32_t planes = 0;    // 1 grey, 3 colour
    bool wide = false;     // 16-bit samples
    bool invert = false;   // 0 is white (TIFF min-is-white)
    // Left uninitialised: a corrupt file that declares a huge size fails
    // while it is decoded, before the untouched pages are ever used.
    std::unique_ptr<uint8_t[]> narrow;
    std::unique_ptr<uint16_t[]> wide_samples;

    // Checks that width x height x channels samples, and the double buffer
    // of width x height x planes, can be addressed, then sizes the storage.
    void allocate(int64_t width, int64_t height, int32_t channels, int32_t planes, bool wide);
    std::size_t row_samples() const {
        return static_cast<std::size_t>(width) * static_cast<std::size_t>(channels);
    }
};

decoded_image raster_to_image(const sample_raster& raster);

sample_raster decode_png(const unsigned char* data, std::size_t size);
sample_raster decode_jpeg(const unsigned char* data, std::size_t size);
sample_raster decode_tiff(const unsigned char* data, std::size_t size);

// Library versions for --version.
std::string png_version();
std::string jpeg_version();
std::string tiff_version();

}  // namespace spot
