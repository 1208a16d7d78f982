// TIFF through libtiff, read from memory. Grey and RGB files of 8 or 16 bits
// (strips or tiles, either planar layout) are read sample for sample; every
// other kind that libtiff can turn into RGBA (palettes, 1-, 2- and 4-bit
// grey, YCbCr, ...) goes through TIFFReadRGBAImage as 8-bit pixels. Only the
// first page is read.
#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>
#include <string>

#include "cli/spots/image_read.h"
#include "cli/spots/image_write.h"

namespace spot {

namespace {

// libtiff's handlers are process-wide; the message is kept per thread, and
// each decode runs on one thread.
thread_local std::string tiff_message;

// Runs inside libtiff, on the thread that is decoding or encoding. The text stays in tiff_message
// until decode_tiff or encode_tiff clears it, so later errors of the same call are dropped.
// vsnprintf cuts the formatted part at 511 characters.
void on_tiff_error(const char* module, const char* fmt, va_list ap) {
    if (!tiff_message.empty()) return;  // the first one names the cause
    char text[512];
    std::vsnprintf(text, sizeof text, fmt, ap);
    tiff_message = std::string("TIFF: ") + (module && *module ? std::string(module) + ": " : "") + text;
}

// call_once keeps concurrent decodes from setting the process-wide handlers at the same time. The
// null warning handler silences warnings, which therefore never reach tiff_message.
void install_tiff_handlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        TIFFSetErrorHandler(on_tiff_error);
        TIFFSetWarningHandler(nullptr);
    });
}

// Read cursor over the caller's bytes, passed to libtiff as its client handle. It owns nothing, so
// both the bytes and this record must outlive the TIFF handle opened on them.
struct tiff_source {
    const unsigned char* data;
    uint64_t size;
    uint64_t pos;
};

// Returns fewer bytes than asked near the end and 0 at or past it, as a file read would; libtiff
// takes a short count as a read error. With 10 bytes in the source and pos 8, a request for 4
// copies 2.
tmsize_t tiff_read(thandle_t h, void* out, tmsize_t n) {
    auto* s = static_cast<tiff_source*>(h);
    if (n <= 0 || s->pos >= s->size) return 0;
    const uint64_t count = std::min<uint64_t>(static_cast<uint64_t>(n), s->size - s->pos);
    std::memcpy(out, s->data + s->pos, static_cast<std::size_t>(count));
    s->pos += count;
    return static_cast<tmsize_t>(count);
}
tmsize_t tiff_write(thandle_t, void*, tmsize_t) { return 0; }
// A position past the end is accepted, and tiff_read then yields 0 there. Only a sum that would
// wrap 64 bits is refused, with the all-ones value libtiff expects for a failed seek.
toff_t tiff_seek(thandle_t h, toff_t off, int whence) {
    auto* s = static_cast<tiff_source*>(h);
    uint64_t base = whence == SEEK_CUR ? s->pos : whence == SEEK_END ? s->size : 0;
    if (off > UINT64_MAX - base) return static_cast<toff_t>(-1);
    s->pos = base + off;
    return s->pos;
}
// Shared by the reading and the writing handle. Nothing is released here because the bytes belong
// to whoever made the tiff_source or tiff_sink.
int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t h) { return static_cast<tiff_source*>(h)->size; }
// Returning 1 hands libtiff the whole block as if it were a mapped file, so it can take data
// straight from memory instead of through tiff_read. The const_cast only satisfies the callback's
// signature, and tiff_unmap has nothing to undo.
int tiff_map(thandle_t h, void** base, toff_t* size) {
    auto* s = static_cast<tiff_source*>(h);
    *base = const_cast<unsigned char*>(s->data);
    *size = s->size;
    return 1;
}
void tiff_unmap(thandle_t, void*, toff_t) {}

// Closes the handle on every way out, including when fail throws halfway through a decode. For a
// handle opened for writing, TIFFClose can still write through the callbacks.
struct tiff_closer {
    void operator()(TIFF* t) const noexcept { TIFFClose(t); }
};

// Prefers the message libtiff left on this thread and uses the fallback only when there is none.
// Throws image_error, which decode_tiff lets through to its caller.
[[noreturn]] void fail(const std::string& fallback) {
    throw image_error(tiff_message.empty() ? "TIFF: " + fallback : tiff_message);
}

// Both limits must be exceeded before a size is refused, because a small picture may sit in a
// larger tile: a 100 x 100 grey image in one 256 x 256 tile needs 65536 bytes for 10000 bytes of
// image, and passes. The block is not cleared.
std::unique_ptr<unsigned char[]> scratch_block(uint64_t bytes, uint64_t image_bytes) {
    // A strip or tile larger than the whole image and than 64 MiB comes from
    // a corrupt header.
    if (bytes == 0 || (bytes > image_bytes && bytes > (uint64_t{64} << 20)))
        fail("strip or tile size " + std::to_string(bytes) + " does not fit the image");
    return std::unique_ptr<unsigned char[]>(new unsigned char[static_cast<std::size_t>(bytes)]);
}

// Copies `count` samples of `bytes` bytes each from a plane-separated row into
// channel `channel` of an interleaved raster row.
void scatter(const unsigned char* src, unsigned char* dst, std::size_t count, std::size_t bytes,
             std::size_t stride) {
    // For the second plane of an 8-bit RGB picture, dst starts at byte 1 and stride is 3, so the
    // samples land at bytes 1, 4, 7 and so on.
    for (std::size_t i = 0; i < count; ++i, src += bytes, dst += stride) std::memcpy(dst, src, bytes);
}

// Fills a raster that decode_tiff has already allocated; its channels and sample width must match
// the file's layout, since the offsets below are derived from them. Contiguous data keeps all spp
// samples of a pixel, while separate data takes only the first raster.planes planes.
void read_samples(TIFF* tif, sample_raster& raster, int32_t spp, bool separate) {
    const std::size_t bytes = raster.wide ? 2 : 1;
    unsigned char* base = raster.wide ? reinterpret_cast<unsigned char*>(raster.wide_samples.get())
                                      : raster.narrow.get();
    const auto width = static_cast<std::size_t>(raster.width);
    const auto height = static_cast<std::size_t>(raster.height);
    const std::size_t pixel_bytes = static_cast<std::size_t>(raster.channels) * bytes;
    const std::size_t row_bytes = width * pixel_bytes;
    const uint64_t image_bytes = static_cast<uint64_t>(row_bytes) * height;
    // Separate planes: one sample per pixel in each strip or tile.
    const std::size_t src_pixel_bytes = separate ? bytes : static_cast<std::size_t>(spp) * bytes;
    // Contiguous data needs a single pass because each block holds all samples. A separate RGB
    // file with a fourth plane gets three passes, and the fourth is never read.
    const int32_t sample_planes = separate ? raster.planes : 1;

    if (TIFFIsTiled(tif)) {
        uint32_t tw = 0, th = 0;
        if (!TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw) || !TIFFGetField(tif, TIFFTAG_TILELENGTH, &th) ||
            tw == 0 || th == 0)
            fail("missing tile size");
        const uint64_t tile_bytes = TIFFTileSize64(tif);
        // The copies below step through the tile by tile_row, a length computed from the header's
        // fields, so libtiff's own tile size must cover that many bytes.
        if (tile_bytes < static_cast<uint64_t>(tw) * th * src_pixel_bytes) fail("inconsistent tile size");
        auto tile = scratch_block(tile_bytes, image_bytes);
        const std::size_t tile_row = static_cast<std::size_t>(tw) * src_pixel_bytes;
        for (int32_t s = 0; s < sample_planes; ++s)
            for (std::size_t y = 0; y < height; y += th)
                for (std::size_t x = 0; x < width; x += tw) {
                    const uint32_t index = TIFFComputeTile(tif, static_cast<uint32_t>(x),
                                                           static_cast<uint32_t>(y), 0,
                                                           static_cast<uint16_t>(s));
                    // Tiles at the right and bottom edges are stored at full size with padding, so
                    // a whole tile is expected every time and a shorter result is an error.
                    if (TIFFReadEncodedTile(tif, index, tile.get(), static_cast<tmsize_t>(tile_bytes)) <
                        static_cast<tmsize_t>(tile_bytes))
                        fail("cannot read tile " + std::to_string(index));
                    // Cuts the padding off edge tiles. With a width of 100 and tiles 64 wide, the
                    // second tile starts at x = 64 and gives 36 columns.
                    const std::size_t rows = std::min<std::size_t>(th, height - y);
                    const std::size_t cols = std::min<std::size_t>(tw, width - x);
                    for (std::size_t r = 0; r < rows; ++r) {
                        const unsigned char* src = tile.get() + r * tile_row;
                        unsigned char* dst = base + (y + r) * row_bytes + x * pixel_bytes;
                        if (separate)
                            scatter(src, dst + static_cast<std::size_t>(s) * bytes, cols, bytes, pixel_bytes);
                        else
                            std::memcpy(dst, src, cols * pixel_bytes);
                    }
                }
        return;
    }

    uint32_t rps = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rps);
    // A file without the tag gets libtiff's default, the largest 32-bit value, which means one
    // strip for the whole picture; it is clamped to the height here.
    const std::size_t strip_rows = rps == 0 || rps > height ? height : rps;
    if (strip_rows == 0) return;
    // Rounds up: 1000 rows in strips of 64 give 16 strips, the last holding the remaining 40 rows.
    const std::size_t strips_per_plane = (height + strip_rows - 1) / strip_rows;
    if (TIFFNumberOfStrips(tif) < strips_per_plane * static_cast<std::size_t>(sample_planes))
        fail("too few strips for the image");
    std::unique_ptr<unsigned char[]> strip;
    const std::size_t src_row = width * src_pixel_bytes;
    // Only separate planes need a side buffer, as their samples must be spread over the
    // interleaved rows. One buffer of a full strip serves every strip and plane.
    if (separate) strip = scratch_block(static_cast<uint64_t>(strip_rows) * src_row, image_bytes);
    for (int32_t s = 0; s < sample_planes; ++s)
        for (std::size_t k = 0; k < strips_per_plane; ++k) {
            const std::size_t y = k * strip_rows;
            const std::size_t rows = std::min(strip_rows, height - y);
            // The last strip is asked for its remaining rows only, which keeps a read in place
            // from running past the raster's end.
            const auto want = static_cast<tmsize_t>(rows * src_row);
            // Interleaved strips have the raster's own layout and are read in place.
            unsigned char* into = separate ? strip.get() : base + y * row_bytes;
            // Separate planes store all strips of one plane before those of the next: with 16
            // strips per plane, strip 3 of plane 2 has index 35.
            const auto index = static_cast<uint32_t>(k + static_cast<std::size_t>(s) * strips_per_plane);
            if (TIFFReadEncodedStrip(tif, index, into, want) < want)
                fail("cannot read strip " + std::to_string(index));
            if (separate)
                for (std::size_t r = 0; r < rows; ++r)
                    scatter(strip.get() + r * src_row,
                            base + (y + r) * row_bytes + static_cast<std::size_t>(s) * bytes, width,
                            bytes, pixel_bytes);
        }
}

// Takes the kinds that read_samples does not handle. Unlike the direct path it does not set
// raster.invert, since libtiff's RGBA conversion already turns min-is-white into ordinary
// brightness. Alpha is dropped.
void read_rgba(TIFF* tif, sample_raster& raster, uint32_t width, uint32_t height, bool grey) {
    char reason[1024] = "";
    if (!TIFFRGBAImageOK(tif, reason)) throw image_error(std::string("TIFF: ") + reason);
    const int32_t planes = grey ? 1 : 3;
    raster.allocate(width, height, planes, planes, false);
    std::unique_ptr<uint32_t[]> rgba(new uint32_t[static_cast<std::size_t>(width) * height]);
    // The top-left orientation is requested explicitly because plain TIFFReadRGBAImage puts the
    // bottom row first.
    if (!TIFFReadRGBAImageOriented(tif, width, height, rgba.get(), ORIENTATION_TOPLEFT, 0))
        fail("cannot decode the image");
    const std::size_t n = static_cast<std::size_t>(width) * height;
    uint8_t* out = raster.narrow.get();
    for (std::size_t i = 0; i < n; ++i) {
        const uint32_t px = rgba[i];
        *out++ = static_cast<uint8_t>(TIFFGetR(px));
        // A grey pixel comes back with equal red, green and blue, so the red byte alone carries
        // its value.
        if (!grey) {
            *out++ = static_cast<uint8_t>(TIFFGetG(px));
            *out++ = static_cast<uint8_t>(TIFFGetB(px));
        }
    }
}

}  // namespace

// Clears the thread's old message, opens the bytes, reads the tags, then picks one of the two
// readers. Throws image_error on failure. src is declared before tif so that it is still alive
// when the handle closes.
sample_raster decode_tiff(const unsigned char* data, std::size_t size) {
    install_tiff_handlers();
    tiff_message.clear();
    tiff_source src{data, size, 0};
    std::unique_ptr<TIFF, tiff_closer> tif(TIFFClientOpen("image", "r", &src, tiff_read, tiff_write,
                                                          tiff_seek, tiff_close, tiff_size, tiff_map,
                                                          tiff_unmap));
    if (!tif) fail("cannot read the header");
    TIFF* t = tif.get();

    uint32_t width = 0, height = 0;
    if (!TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(t, TIFFTAG_IMAGELENGTH, &height))
        fail("missing image size");
    // TIFFGetField writes through untyped pointers, so these variables must keep the 16-bit type
    // libtiff uses for these tags.
    uint16_t bps = 1, spp = 1, planar = PLANARCONFIG_CONTIG, format = SAMPLEFORMAT_UINT;
    uint16_t photometric = 0;
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &format);
    if (!TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric))
        photometric = spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    if (format != SAMPLEFORMAT_UINT) fail("only unsigned integer samples are supported");
    if (spp == 0) fail("no samples per pixel");

    const bool grey = photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE;
    const bool rgb = photometric == PHOTOMETRIC_RGB && spp >= 3;
    sample_raster raster;
    // Photometric decides as well as depth: an 8-bit palette or YCbCr file goes to read_rgba,
    // because its raw samples are not grey or RGB values.
    if ((grey || rgb) && (bps == 8 || bps == 16)) {
        const bool separate = planar == PLANARCONFIG_SEPARATE;
        const int32_t planes = grey ? 1 : 3;
        // Contiguous RGBA gets 4 channels with 3 planes, so its rows match the file's; separate
        // RGBA gets 3 and 3.
        raster.allocate(width, height, separate ? planes : spp, planes, bps == 16);
        // The samples are stored as they are in the file; the flag records that 0 means white.
        raster.invert = photometric == PHOTOMETRIC_MINISWHITE;
        read_samples(t, raster, spp, separate);
    } else {
        read_rgba(t, raster, width, height, grey);
    }
    return raster;
}

namespace {

// Growing output file in memory. pos is separate from the vector's size because libtiff seeks back
// to fill in offsets after the data is written.
struct tiff_sink {
    std::vector<unsigned char> bytes;
    uint64_t pos = 0;
};

tmsize_t sink_read(thandle_t h, void* out, tmsize_t n) {
    auto* s = static_cast<tiff_sink*>(h);
    if (n <= 0 || s->pos >= s->bytes.size()) return 0;
    const uint64_t count = std::min<uint64_t>(static_cast<uint64_t>(n), s->bytes.size() - s->pos);
    std::memcpy(out, s->bytes.data() + s->pos, static_cast<std::size_t>(count));
    s->pos += count;
    return static_cast<tmsize_t>(count);
}
// Overwrites in place or grows the vector as needed: at pos 8 in 100 bytes, writing 4 replaces
// bytes 8 to 11 and leaves the size alone. Exceptions are caught because they must not unwind
// through libtiff's C code.
tmsize_t sink_write(thandle_t h, void* data, tmsize_t n) {
    auto* s = static_cast<tiff_sink*>(h);
    if (n <= 0) return 0;
    try {
        const auto end = static_cast<std::size_t>(s->pos) + static_cast<std::size_t>(n);
        if (end > s->bytes.size()) s->bytes.resize(end);
        std::memcpy(s->bytes.data() + s->pos, data, static_cast<std::size_t>(n));
    } catch (...) {
        return 0;  // libtiff reports the short write
    }
    s->pos += static_cast<uint64_t>(n);
    return n;
}
toff_t sink_seek(thandle_t h, toff_t off, int whence) {
    auto* s = static_cast<tiff_sink*>(h);
    const uint64_t base = whence == SEEK_CUR ? s->pos : whence == SEEK_END ? s->bytes.size() : 0;
    s->pos = base + off;
    return s->pos;
}
toff_t sink_size(thandle_t h) { return static_cast<tiff_sink*>(h)->bytes.size(); }
// Declines mapping, so libtiff keeps to the read, write and seek callbacks; a pointer into the
// vector would go stale when it grows.
int sink_map(thandle_t, void**, toff_t*) { return 0; }

}  // namespace

// Writes interleaved 8-bit rows, top row first, as one LZW-compressed page. Failures throw
// std::runtime_error, not the image_error of the decoder.
std::vector<unsigned char> encode_tiff(const uint8_t* pixels, int32_t width, int32_t height,
                                       int32_t channels) {
    install_tiff_handlers();
    tiff_message.clear();
    tiff_sink sink;
    TIFF* t = TIFFClientOpen("picture", "w", &sink, sink_read, sink_write, sink_seek, tiff_close,
                             sink_size, sink_map, tiff_unmap);
    if (!t) throw std::runtime_error(tiff_message.empty() ? "TIFF: cannot create a writer" : tiff_message);
    std::unique_ptr<TIFF, tiff_closer> tif(t);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(width));
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(height));
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, channels);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, channels == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // Compression has to be set before the predictor, a tag that libtiff knows only once the LZW
    // codec is in place.
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    TIFFSetField(t, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    // The 0 lets libtiff choose the strip height. It works from the row size, so width, depth,
    // samples and planar layout are set first.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t, 0));
    const std::size_t row_bytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(channels);
    for (int32_t r = 0; r < height; ++r)
        if (TIFFWriteScanline(t, const_cast<uint8_t*>(pixels + static_cast<std::size_t>(r) * row_bytes),
                              static_cast<uint32_t>(r), 0) < 0)
            throw std::runtime_error(tiff_message.empty() ? "TIFF: cannot write a row" : tiff_message);
    if (!TIFFWriteDirectory(t))
        throw std::runtime_error(tiff_message.empty() ? "TIFF: cannot finish the file" : tiff_message);
    // Closing comes before the move because TIFFClose may still write into the sink.
    tif.reset();
    return std::move(sink.bytes);
}

// TIFFGetVersion returns several lines, and only the first is kept. Without a line break, find
// gives npos and substr returns the whole text.
std::string tiff_version() {
    const std::string v = TIFFGetVersion();
    const std::size_t end = v.find('\n');
    return v.substr(0, end);
}

}  // namespace spot
