// 64-bit floating-point TIFF, which libvips 8.14 refuses ("samples out of
// range"): decoded with libtiff into an image of doubles that the rest of
// the reader takes as it takes libvips's own.
#include "imageio/reader_internal.h"

#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <vector>

namespace spot::reading {

namespace {

// libtiff reads through these: the file's descriptor at offsets, or memory.
struct tiff_bytes {
    // Borrowed: the input must outlive the TIFF handle that reads through it.
    const input* in = nullptr;
    // The position is kept here, so reads neither use nor move the descriptor's own offset.
    uint64_t size = 0, at = 0;
};

// Reads are cut at the end of the data: with size 100 and position 90, a request for 20 bytes
// gives 10, and the next gives 0.
tmsize_t read_bytes(thandle_t h, void* out, tmsize_t n) {
    auto* b = static_cast<tiff_bytes*>(h);
    if (n <= 0 || b->at >= b->size) return 0;
    const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(static_cast<uint64_t>(n), b->size - b->at));
    ssize_t got = 0;
    if (b->in->data) {
        std::memcpy(out, b->in->data + b->at, want);
        got = static_cast<ssize_t>(want);
    } else {
        got = pread(b->in->fd, out, want, static_cast<off_t>(b->at));
        if (got < 0) return -1;
    }
    // A short pread advances the position only by what arrived.
    b->at += static_cast<uint64_t>(got);
    return got;
}
tmsize_t write_bytes(thandle_t, void*, tmsize_t) { return -1; }
// The offset is unsigned, so a backward seek relies on wraparound: SEEK_END with -8 on 100 bytes
// gives 92. A position past the end is accepted here, and read_bytes then returns 0.
toff_t seek_bytes(thandle_t h, toff_t off, int whence) {
    auto* b = static_cast<tiff_bytes*>(h);
    const uint64_t base = whence == SEEK_CUR ? b->at : whence == SEEK_END ? b->size : 0;
    b->at = base + off;
    return b->at;
}
// The descriptor belongs to the input, so closing the TIFF leaves it open for its owner.
int close_bytes(thandle_t) { return 0; }
toff_t size_bytes(thandle_t h) { return static_cast<tiff_bytes*>(h)->size; }
// Returning 0 declines memory mapping, so libtiff goes through read_bytes; the "m" in the open
// mode asks for the same.
int map_none(thandle_t, void**, toff_t*) { return 0; }
void unmap_none(thandle_t, void*, toff_t) {}

// Keeps the first message, as later ones tend to be consequences of it. Text beyond 511 characters
// is cut. Returning 1 tells libtiff the error is handled, so its global handler does not print it
// as well.
int keep_error(TIFF*, void* user, const char*, const char* format, va_list args) {
    auto* text = static_cast<std::string*>(user);
    char line[512];
    std::vsnprintf(line, sizeof line, format, args);
    if (text->empty()) *text = line;
    return 1;
}
int drop_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Owns the TIFF handle. libtiff holds the addresses of `bytes` and `error`, so the object must
// stay where it was built and is not copyable; the destructor closes the handle while both members
// still exist.
struct tiff_file {
    tiff_bytes bytes;
    std::string error;
    TIFF* tif = nullptr;
    tiff_file(const tiff_file&) = delete;
    tiff_file& operator=(const tiff_file&) = delete;
    explicit tiff_file(const input& in) {
        bytes.in = &in;
        bytes.size = in.data ? in.size : in.file_size;
        // The handlers are set on this handle alone, not for the whole process. The options are
        // needed only while opening.
        TIFFOpenOptions* o = TIFFOpenOptionsAlloc();
        TIFFOpenOptionsSetErrorHandlerExtR(o, keep_error, &error);
        TIFFOpenOptionsSetWarningHandlerExtR(o, drop_warning, nullptr);
        tif = TIFFClientOpenExt("tiff", "rm", &bytes, read_bytes, write_bytes, seek_bytes, close_bytes,
                                size_bytes, map_none, unmap_none, o);
        TIFFOpenOptionsFree(o);
    }
    ~tiff_file() {
        if (tif) TIFFClose(tif);
    }
    // The fallback is used only when libtiff reported nothing.
    [[noreturn]] void fail(const std::string& fallback) const {
        throw image_error(error.empty() ? fallback : error);
    }
};

// The defaults stand for tags the page does not carry; a missing width or height stays 0 and is
// refused by float64_page.
struct layout {
    uint32_t width = 0, height = 0;
    uint16_t samples = 1, planar = PLANARCONFIG_CONTIG, orientation = ORIENTATION_TOPLEFT;
};

// The page's layout when its samples are 64-bit floats.
std::optional<layout> float64_page(tiff_file& f, int32_t page) {
    // An empty result means "not a page for this decoder": the file did not open, the page does
    // not exist, or its samples are of another kind. open_pixels then rethrows the libvips error.
    // Throwing is kept for 64-bit float pages that cannot be read.
    if (!f.tif || !TIFFSetDirectory(f.tif, static_cast<tdir_t>(page))) return std::nullopt;
    uint16_t bits = 0, format = SAMPLEFORMAT_UINT;
    TIFFGetFieldDefaulted(f.tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(f.tif, TIFFTAG_SAMPLEFORMAT, &format);
    if (bits != 64 || format != SAMPLEFORMAT_IEEEFP) return std::nullopt;
    layout l;
    TIFFGetField(f.tif, TIFFTAG_IMAGEWIDTH, &l.width);
    TIFFGetField(f.tif, TIFFTAG_IMAGELENGTH, &l.height);
    TIFFGetFieldDefaulted(f.tif, TIFFTAG_SAMPLESPERPIXEL, &l.samples);
    TIFFGetFieldDefaulted(f.tif, TIFFTAG_PLANARCONFIG, &l.planar);
    TIFFGetFieldDefaulted(f.tif, TIFFTAG_ORIENTATION, &l.orientation);
    if (l.samples < 1 || l.samples > 4)
        throw image_error(std::to_string(l.samples) +
                          " samples per pixel (only grey, grey+alpha, RGB and RGBA are read)");
    if (l.width == 0 || l.height == 0) throw image_error("an image of no pixels");
    // What libtiff reports of a directory it still reads (an out-of-range
    // orientation, say) is no failure here, as libvips takes such pages too.
    f.error.clear();
    return l;
}

// Copies a decoded block (tile or strip: `bw` x `bh` pixels of `per` samples
// from sample `first`) into the interleaved image at x0, y0.
void put_block(std::vector<double>& px, const layout& l, const std::vector<double>& block, uint32_t bw,
               uint32_t bh, uint32_t x0, uint32_t y0, uint16_t first, uint16_t per) {
    // Tiles may overhang the image, so both loops stop at its edge: at width 100, the 64-wide tile
    // at x0 64 gives 36 columns. For separate RGB, `per` is 1 and `first` picks the plane: pixel 1
    // of row 0 in plane 2 lands at 1 * 3 + 2 = 5.
    for (uint32_t y = 0; y < bh && y0 + y < l.height; ++y)
        for (uint32_t x = 0; x < bw && x0 + x < l.width; ++x)
            for (uint16_t s = 0; s < per; ++s)
                px[((static_cast<std::size_t>(y0 + y) * l.width + x0 + x) * l.samples) + first + s] =
                    block[(static_cast<std::size_t>(y) * bw + x) * per + s];
}

std::string level0_only(const read_options& options) {
    return options.level_option + " " + std::to_string(options.level) +
           ": a 64-bit floating-point TIFF is read at level 0 only";
}

}  // namespace

// Gives 0 when libtiff cannot open the input.
int64_t tiff_page_count(const input& in) {
    tiff_file f(in);
    return f.tif ? static_cast<int64_t>(TIFFNumberOfDirectories(f.tif)) : 0;
}

// Answers from the tags alone, without decoding pixels; empty under the same conditions as
// float64_page.
std::optional<image_header> float64_tiff_header(const input& in, const read_options& options) {
    tiff_file f(in);
    const std::optional<layout> l = float64_page(f, options.page);
    if (!l) return std::nullopt;
    if (options.level != 0) throw image_error(level0_only(options));
    image_header h;
    h.format = "TIFF";
    // Orientations 5 to 8 swap rows and columns, so a stored 300 x 200 page is reported as 200 x
    // 300 when it will be turned.
    const bool turned = options.autorotate && l->orientation >= 5 && l->orientation <= 8;
    h.width = turned ? l->height : l->width;
    h.height = turned ? l->width : l->height;
    h.bands = l->samples;
    h.planes = l->samples >= 3 ? 3 : 1;
    h.bytes_per_sample = 8;
    return h;
}

// Decodes every block into one interleaved array of doubles, then hands libvips a copy of it. The
// orientation is recorded but not applied: decode_with_vips turns the pixels and cuts the region.
std::optional<loaded> read_float64_tiff(const input& in, const read_options& options) {
    tiff_file f(in);
    const std::optional<layout> found = float64_page(f, options.page);
    if (!found) return std::nullopt;
    if (options.level != 0) throw image_error(level0_only(options));
    const layout& l = *found;
    // The whole page is decoded, a region too.
    check_pixels(l.width, l.height, options, !options.region);
    // Allocated only after the pixel limit has passed, since the size comes from the file's tags.
    std::vector<double> px(static_cast<std::size_t>(l.width) * l.height * l.samples);
    const bool separate = l.planar == PLANARCONFIG_SEPARATE && l.samples > 1;
    // `per` is the samples per pixel in one block and `planes` the passes over the image: RGB is 3
    // and 1 interleaved, 1 and 3 separate.
    const uint16_t per = separate ? 1 : l.samples;
    const uint16_t planes = separate ? l.samples : 1;
    std::vector<double> block;
    if (TIFFIsTiled(f.tif)) {
        uint32_t tw = 0, th = 0;
        TIFFGetField(f.tif, TIFFTAG_TILEWIDTH, &tw);
        TIFFGetField(f.tif, TIFFTAG_TILELENGTH, &th);
        // A zero step would keep the loops below from ending.
        if (tw == 0 || th == 0) throw image_error("tiles of no pixels");
        // Edge tiles are stored at full size, so one buffer fits them all.
        block.resize(static_cast<std::size_t>(tw) * th * per);
        for (uint16_t s = 0; s < planes; ++s)
            for (uint32_t y = 0; y < l.height; y += th)
                for (uint32_t x = 0; x < l.width; x += tw) {
                    const tmsize_t n = static_cast<tmsize_t>(block.size() * sizeof(double));
                    if (TIFFReadEncodedTile(f.tif, TIFFComputeTile(f.tif, x, y, 0, s), block.data(), n) < 0)
                        f.fail("cannot decode a tile");
                    put_block(px, l, block, tw, th, x, y, s, per);
                }
    } else {
        uint32_t rows = 0;
        TIFFGetFieldDefaulted(f.tif, TIFFTAG_ROWSPERSTRIP, &rows);
        // Without the tag, libtiff's default is the largest 32-bit number, meaning a single strip.
        // The clamp makes that the image height, which bounds the buffer and keeps the rounding
        // below from overflowing.
        rows = std::clamp<uint32_t>(rows, 1, l.height);
        block.resize(static_cast<std::size_t>(l.width) * rows * per);
        // Rounded up: 100 rows in strips of 30 give 129 / 30 = 4 strips, the last of 10 rows.
        const uint32_t strips = (l.height + rows - 1) / rows;
        for (uint16_t s = 0; s < planes; ++s)
            for (uint32_t k = 0; k < strips; ++k) {
                const tmsize_t n = static_cast<tmsize_t>(block.size() * sizeof(double));
                // Separate planes number their strips one plane after another: with 4 strips each,
                // strip 1 of plane 2 is 2 * 4 + 1 = 9. A short last strip leaves older rows in the
                // buffer, which put_block does not copy because it stops at the image height.
                if (TIFFReadEncodedStrip(f.tif, s * strips + k, block.data(), n) < 0)
                    f.fail("cannot decode a strip");
                put_block(px, l, block, l.width, rows, 0, k * rows, s, per);
            }
    }
    // An error libtiff reported while still returning data fails the read too.
    if (!f.error.empty()) f.fail("");
    // The copy lets `px` go at return while the image lives on.
    VipsImage* im = vips_image_new_from_memory_copy(px.data(), px.size() * sizeof(double),
                                                    static_cast<int>(l.width), static_cast<int>(l.height),
                                                    l.samples, VIPS_FORMAT_DOUBLE);
    if (!im) vips_failed("cannot hold the samples");
    im->Type = l.samples >= 3 ? VIPS_INTERPRETATION_MULTIBAND : VIPS_INTERPRETATION_B_W;
    vips_image_set_int(im, VIPS_META_ORIENTATION, l.orientation);
    loaded out;
    out.image.reset(im);
    // This name tells decode_with_vips that the pixels are already in memory, so a turn needs no
    // second opening.
    out.loader = float64_tiff_loader;
    return out;
}

}  // namespace spot::reading
