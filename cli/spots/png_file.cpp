// PNG through libpng. libpng reports errors by longjmp, so everything the
// jump may skip is either plain data or lives outside the function that calls
// setjmp.
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "cli/spots/image_read.h"
#include "cli/spots/image_write.h"

namespace spot {

namespace {

// Serves as both the error pointer and the read pointer of libpng. pos never exceeds size. The
// message is a plain array, so it survives the jump and can be filled without allocating.
struct png_source {
    const unsigned char* data;
    std::size_t size;
    std::size_t pos;
    char message[200];
};

// Must not return to libpng. The text, cut to fit the array, is stored for decode_png to throw
// once the jump has landed in read_png_rows.
void on_png_error(png_structp png, png_const_charp text) {
    auto* src = static_cast<png_source*>(png_get_error_ptr(png));
    std::snprintf(src->message, sizeof src->message, "PNG: %s", text ? text : "error");
    png_longjmp(png, 1);
}

// Drops warnings, for the reader and the writer alike.
void on_png_warning(png_structp, png_const_charp) {}

void read_from_memory(png_structp png, png_bytep out, png_size_t length) {
    auto* src = static_cast<png_source*>(png_get_io_ptr(png));
    // Comparing with the remaining bytes cannot wrap, whereas pos + length could.
    if (length > src->size - src->pos) png_error(png, "the file ends early");
    std::memcpy(out, src->data + src->pos, length);
    src->pos += length;
}

// Returns false with src->message set when libpng gave up. `rows` is the
// caller's so that no object with a destructor is local to this frame.
bool read_png_rows(png_structp png, png_infop info, png_source* src, sample_raster* raster,
                   std::vector<png_bytep>* rows) {
    // setjmp returns 0 when first called; a later png_longjmp comes back here with a nonzero
    // value. It has to precede the libpng calls below, which may report errors.
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_read_fn(png, src, read_from_memory);
    png_read_info(png, info);

    const png_uint_32 width = png_get_image_width(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    const int colour_type = png_get_color_type(png, info);
    const int depth = png_get_bit_depth(png, info);

    // Transformations have to be requested before png_read_update_info, so that the channels,
    // depth and row size queried afterwards describe the converted rows. A 1-bit grey sample of 1,
    // for instance, arrives as 255.
    if (colour_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (colour_type == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);

    const int channels = png_get_channels(png, info);
    const bool wide = png_get_bit_depth(png, info) == 16;
    // Grey and grey+alpha keep one plane; RGB and RGBA three.
    const int32_t planes = channels >= 3 ? 3 : 1;
    // An exception from allocate, or from the resize below, does not pass through libpng's frames
    // and reaches the catch in decode_png directly.
    raster->allocate(width, height, channels, planes, wide);
    const std::size_t row_bytes = raster->row_samples() * (wide ? 2 : 1);
    // The row pointers below are spaced by row_bytes, so longer rows from libpng would run into
    // the next row or past the block.
    if (png_get_rowbytes(png, info) != row_bytes) png_error(png, "unexpected row layout");

    // 16-bit rows arrive big-endian; they are read into the byte view of the
    // sample block and put in host order below.
    auto* base = wide ? reinterpret_cast<png_bytep>(raster->wide_samples.get())
                      : static_cast<png_bytep>(raster->narrow.get());
    rows->resize(height);
    for (png_uint_32 r = 0; r < height; ++r) (*rows)[r] = base + static_cast<std::size_t>(r) * row_bytes;
    png_read_image(png, rows->data());
    // Reads on to the end of the image stream, so a file cut off after its pixel data still fails.
    png_read_end(png, nullptr);
    return true;
}

}  // namespace

sample_raster decode_png(const unsigned char* data, std::size_t size) {
    png_source src{data, size, 0, {0}};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &src, on_png_error, on_png_warning);
    if (!png) throw image_error("PNG: cannot create a reader");
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        throw image_error("PNG: cannot create a reader");
    }
    // Both objects live in this frame, which the jump does not skip, so their destructors run on
    // every path.
    sample_raster raster;
    std::vector<png_bytep> rows;
    bool ok = false;
    try {
        ok = read_png_rows(png, info, &src, &raster, &rows);
    } catch (...) {
        // Frees libpng's structures before passing the exception on; the normal path and the error
        // path share the call below.
        png_destroy_read_struct(&png, &info, nullptr);
        throw;
    }
    png_destroy_read_struct(&png, &info, nullptr);
    if (!ok) throw image_error(src.message);
    if (raster.wide) {
        auto* bytes = reinterpret_cast<unsigned char*>(raster.wide_samples.get());
        const std::size_t n = raster.row_samples() * static_cast<std::size_t>(raster.height);
        uint16_t* out = raster.wide_samples.get();
        // Works in place because element i occupies exactly bytes 2i and 2i + 1, both read before
        // it is written. Bytes 0x12 0x34 become 0x1234 on a host of either byte order.
        for (std::size_t i = 0; i < n; ++i)
            out[i] = static_cast<uint16_t>((bytes[2 * i] << 8) | bytes[2 * i + 1]);
    }
    return raster;
}

namespace {

// The writing counterpart of png_source; the vector belongs to encode_png and grows as libpng
// delivers data.
struct png_sink {
    std::vector<unsigned char>* bytes;
    char message[200];
};

void on_png_write_error(png_structp png, png_const_charp text) {
    auto* sink = static_cast<png_sink*>(png_get_error_ptr(png));
    std::snprintf(sink->message, sizeof sink->message, "PNG: %s", text ? text : "error");
    png_longjmp(png, 1);
}

void write_to_memory(png_structp png, png_bytep data, png_size_t length) {
    auto* sink = static_cast<png_sink*>(png_get_io_ptr(png));
    // No exception may cross libpng's frames.
    bool full = false;
    try {
        sink->bytes->insert(sink->bytes->end(), data, data + length);
    } catch (...) {
        full = true;
    }
    // Called after the handler has ended, because a longjmp out of a catch block would skip the
    // exception's cleanup.
    if (full) png_error(png, "out of memory");
}

// Memory needs no flushing, but with a null pointer libpng would use its default flush, which
// expects a FILE.
void flush_memory(png_structp) {}

bool write_png_rows(png_structp png, png_infop info, png_sink* sink, const uint8_t* pixels,
                    int32_t width, int32_t height, int32_t channels) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_write_fn(png, sink, write_to_memory, flush_memory);
    // The output is always 8 bits deep. Any channel count other than 1 is declared as RGB, so
    // pixels must then hold 3 bytes per pixel.
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 channels == 1 ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // Rows are expected without padding: at width 10 with 3 channels, row 2 starts at byte 60.
    const std::size_t row_bytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(channels);
    for (int32_t r = 0; r < height; ++r)
        png_write_row(png, pixels + static_cast<std::size_t>(r) * row_bytes);
    png_write_end(png, nullptr);
    return true;
}

}  // namespace

std::vector<unsigned char> encode_png(const uint8_t* pixels, int32_t width, int32_t height,
                                      int32_t channels) {
    std::vector<unsigned char> bytes;
    png_sink sink{&bytes, {0}};
    png_structp png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, on_png_write_error, on_png_warning);
    if (!png) throw std::runtime_error("PNG: cannot create a writer");
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        throw std::runtime_error("PNG: cannot create a writer");
    }
    bool ok = false;
    try {
        ok = write_png_rows(png, info, &sink, pixels, width, height, channels);
    } catch (...) {
        png_destroy_write_struct(&png, &info);
        throw;
    }
    png_destroy_write_struct(&png, &info);
    // Whatever had been encoded before the error is discarded with the local vector.
    if (!ok) throw std::runtime_error(sink.message);
    return bytes;
}

// libpng ignores the argument, so no read or write structure is needed.
std::string png_version() { return png_get_libpng_ver(nullptr); }

}  // namespace spot
