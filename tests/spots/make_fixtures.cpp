// Writes the format fixtures of the spots tests into a folder with libpng,
// libjpeg, libtiff and libvips themselves (not with the code under test).
// The build runs it (target spots_fixtures) into BUILD/cli/spots/fixtures.
#include <png.h>
#include <vips/vips.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
// clang-format off
#include <jpeglib.h>
// clang-format on

#include "fixture_pixels.h"

namespace fx = spot::fixture;

namespace {

// Every path goes through this variable by way of path_of(), so main() must set it before the
// first writer runs. While it is empty, a name such as "mask.png" would become "/mask.png" in the
// root folder.
std::string out_dir;

std::string path_of(const char* name) { return out_dir + "/" + name; }

// Ends the process with status 1, which makes the build step that runs the program fail. It does
// not return, so callers use a handle right after its check without an else branch. No cleanup is
// done, and a half-written fixture may stay on disk.
[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "make_fixtures: %s\n", what.c_str());
    std::exit(1);
}

// The result is never null, and the caller must fclose() it. Mode "wb" replaces an existing file
// and keeps the C library from translating 0x0a bytes in the samples on platforms that do so in
// text mode.
std::FILE* create(const char* name) {
    std::FILE* f = std::fopen(path_of(name).c_str(), "wb");
    if (!f) die("cannot create " + path_of(name));
    return f;
}

// Interleaved samples of one of the variants, 16-bit values big-endian when
// `bytes_be` is set (PNG, PNM), host order otherwise.
enum class variant { rgb8, grey8, rgb16, grey16 };

// Counts colour samples only; alpha is an extra sample that the callers add themselves.
int channels_of(variant v) { return v == variant::rgb8 || v == variant::rgb16 ? 3 : 1; }
bool wide(variant v) { return v == variant::rgb16 || v == variant::grey16; }

// 8-bit variants are widened without scaling, so 200 stays 200 and callers need wide() to know the
// range. The grey variants ignore p. The return after the switch is reached only by a value
// outside the four enumerators.
uint16_t sample(variant v, int r, int c, int p) {
    switch (v) {
        case variant::rgb8: return fx::rgb(r, c, p);
        case variant::grey8: return fx::grey(r, c);
        case variant::rgb16: return fx::rgb16(r, c, p);
        case variant::grey16: return fx::grey16(r, c);
    }
    return 0;
}

// One row: the variant's channels, then alpha if `with_alpha`.
std::vector<unsigned char> row_bytes(variant v, int r, bool with_alpha, bool big_endian) {
    std::vector<unsigned char> out;
    const int ch = channels_of(v);
    for (int c = 0; c < fx::cols; ++c) {
        // The loop runs one turn beyond the colour channels: at p == ch it emits alpha, or leaves
        // at once when none is wanted.
        for (int p = 0; p <= ch; ++p) {
            if (p == ch && !with_alpha) break;
            // Multiplying by 257 repeats the byte in both halves of the 16-bit value, so the full
            // range is reached: 255 becomes 65535 and 128 becomes 32896 (0x8080). A plain shift by
            // 8 would end at 65280.
            const uint16_t s = p == ch ? (wide(v) ? fx::alpha(r, c) * 257 : fx::alpha(r, c))
                                       : sample(v, r, c, p);
            if (!wide(v)) {
                out.push_back(static_cast<unsigned char>(s));
            } else if (big_endian) {
                // The high byte goes first: 0x1234 is written as 0x12, 0x34 whatever the host's
                // byte order.
                out.push_back(static_cast<unsigned char>(s >> 8));
                out.push_back(static_cast<unsigned char>(s & 0xff));
            } else {
                const unsigned char* b = reinterpret_cast<const unsigned char*>(&s);
                out.push_back(b[0]);
                out.push_back(b[1]);
            }
        }
    }
    return out;
}

void write_pnm(const char* name, variant v) {
    std::FILE* f = create(name);
    // P6 announces three channels and P5 one. A maximum of 65535 tells the reader that each sample
    // takes two bytes, high byte first, which is why row_bytes() is asked for big-endian below.
    // The raster starts right after the single newline that follows the maximum.
    std::fprintf(f, "P%c\n%d %d\n%d\n", channels_of(v) == 3 ? '6' : '5', fx::cols, fx::rows,
                 wide(v) ? 65535 : 255);
    for (int r = 0; r < fx::rows; ++r) {
        const auto row = row_bytes(v, r, false, true);
        std::fwrite(row.data(), 1, row.size(), f);
    }
    std::fclose(f);
}

void write_png(const char* name, variant v, bool with_alpha, bool interlaced) {
    std::FILE* f = create(name);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // With no error handler given, libpng prints its message and jumps back here with a non-zero
    // value, so any later failure in this function ends in die().
    if (setjmp(png_jmpbuf(png))) die("libpng failed on " + std::string(name));
    png_init_io(png, f);
    const int type = channels_of(v) == 3 ? (with_alpha ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB)
                                         : (with_alpha ? PNG_COLOR_TYPE_GRAY_ALPHA : PNG_COLOR_TYPE_GRAY);
    png_set_IHDR(png, info, fx::cols, fx::rows, wide(v) ? 16 : 8, type,
                 interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    std::vector<std::vector<unsigned char>> rows;
    std::vector<png_bytep> pointers;
    // All rows are built first because png_write_image() makes the Adam7 passes itself and goes
    // over the whole picture several times. The pointers lead into `rows`, which must stay alive
    // and unchanged until that call returns. PNG keeps 16-bit samples big-endian, so no swap is
    // set.
    for (int r = 0; r < fx::rows; ++r) rows.push_back(row_bytes(v, r, with_alpha, true));
    for (auto& row : rows) pointers.push_back(row.data());
    png_write_image(png, pointers.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
}

// A JPEG of the fixture's size, row r (components samples a pixel) from row_of(r).
template <typename Row>
void write_jpeg_rows(const char* name, int components, J_COLOR_SPACE space, int quality, bool progressive,
                     Row row_of) {
    std::FILE* f = create(name);
    jpeg_compress_struct cinfo;
    jpeg_error_mgr jerr;
    // The error manager must be in place before jpeg_create_compress(), which may already report
    // through it. The standard one prints the message and exits the process, which is why no call
    // below is checked.
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, f);
    cinfo.image_width = fx::cols;
    cinfo.image_height = fx::rows;
    cinfo.input_components = components;
    // The input colour space must be known before jpeg_set_defaults(), which derives the stored
    // one from it: RGB input is stored as YCbCr, while grey and CMYK are stored as they are.
    cinfo.in_color_space = space;
    jpeg_set_defaults(&cinfo);
    // Quality and progression adjust what jpeg_set_defaults() has filled in, so they must come
    // after it and before jpeg_start_compress(). TRUE keeps the quantisation values within the
    // 8-bit baseline range.
    jpeg_set_quality(&cinfo, quality, TRUE);
    if (progressive) jpeg_simple_progression(&cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    for (int r = 0; r < fx::rows; ++r) {
        // The row must hold image_width * components bytes, as libjpeg reads that many without
        // knowing the vector's size. The local copy keeps them alive during the call.
        std::vector<unsigned char> row = row_of(r);
        JSAMPROW p = row.data();
        jpeg_write_scanlines(&cinfo, &p, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::fclose(f);
}

// Needs an 8-bit variant. A wide one would deliver two bytes a sample, and libjpeg would take each
// byte for a sample of its own.
void write_jpeg(const char* name, variant v, bool progressive) {
    write_jpeg_rows(name, channels_of(v), channels_of(v) == 3 ? JCS_RGB : JCS_GRAYSCALE, 90, progressive,
                    [v](int r) { return row_bytes(v, r, false, true); });
}

// Says how write_tiff_page() arranges the samples, apart from their variant. The defaults give
// uncompressed, interleaved, little-endian strips without alpha.
struct tiff_layout {
    bool tiles = false;
    bool separate = false;
    bool alpha = false;
    // The samples are stored inverted, and a one-channel page is tagged to match, so the picture
    // reads back unchanged: grey 200 is stored as 55 in an 8-bit file.
    bool min_is_white = false;
    uint16_t compression = COMPRESSION_NONE;
    // strip_rows counts only without tiles, tile_w and tile_h only with them. TIFF asks for tile
    // sides that are multiples of 16.
    uint32_t strip_rows = 8, tile_w = 16, tile_h = 16;
    // The mode for TIFFOpen: "wl" creates a little-endian file, "wb" a big-endian one. libtiff
    // swaps samples where the host differs, so the writers hand over host order in both cases.
    const char* mode = "wl";
};

// Writes the tags and samples of one page; the caller closes the page with TIFFWriteDirectory().
// Tags that shape the data must be set before the first tile or strip, because libtiff fixes the
// layout then.
void write_tiff_page(TIFF* t, variant v, const tiff_layout& lay, bool inverted) {
    const int ch = channels_of(v);
    const int spp = ch + (lay.alpha ? 1 : 0);
    const int bytes = wide(v) ? 2 : 1;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, fx::cols);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, fx::rows);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8 * bytes);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, spp);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC,
                 ch == 3 ? PHOTOMETRIC_RGB : lay.min_is_white ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, lay.separate ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, lay.compression);
    if (lay.alpha) {
        // Unassociated alpha means the colours are not multiplied by it. The tag wants a count and
        // a pointer, and the extra sample is already part of spp.
        uint16_t extra = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    // Samples of plane s (or all, interleaved) for a rectangle, host order.
    auto value = [&](int r, int c, int s) -> uint16_t {
        // Alpha is the sample after the colours. It returns before the inversion below, so
        // inverted pages keep their alpha.
        if (s == ch) return wide(v) ? fx::alpha(r, c) * 257 : fx::alpha(r, c);
        uint16_t x = sample(v, r, c, s);
        // One test covers both reasons, so a page that is min-is-white and `inverted` is turned
        // over once, not twice.
        if (lay.min_is_white || inverted) x = static_cast<uint16_t>((wide(v) ? 65535 : 255) - x);
        return x;
    };
    auto put = [&](std::vector<unsigned char>& out, uint16_t x) {
        if (bytes == 1) {
            out.push_back(static_cast<unsigned char>(x));
        } else {
            const unsigned char* b = reinterpret_cast<const unsigned char*>(&x);
            out.push_back(b[0]);
            out.push_back(b[1]);
        }
    };
    // Separate planes need one pass per sample, with alpha as the last plane, and each tile or
    // strip then holds one sample a pixel. Interleaved data needs one pass with spp samples a
    // pixel. For RGB that is 3 passes of 1 sample against 1 pass of 3.
    const int planes = lay.separate ? spp : 1;
    if (lay.tiles) {
        TIFFSetField(t, TIFFTAG_TILEWIDTH, lay.tile_w);
        TIFFSetField(t, TIFFTAG_TILELENGTH, lay.tile_h);
        for (int s = 0; s < planes; ++s)
            for (uint32_t y = 0; y < fx::rows; y += lay.tile_h)
                for (uint32_t x = 0; x < fx::cols; x += lay.tile_w) {
                    // A tile has its full size even where it reaches past the picture: 16 x 16
                    // interleaved 8-bit RGB is 768 bytes in every position.
                    std::vector<unsigned char> tile;
                    for (uint32_t r = y; r < y + lay.tile_h; ++r)
                        for (uint32_t c = x; c < x + lay.tile_w; ++c)
                            for (int k = 0; k < (lay.separate ? 1 : spp); ++k) {
                                // Pixels beyond the right or bottom edge are filled with 0 instead
                                // of being skipped. Skipping them would shorten the tile's rows
                                // and shift all samples after them.
                                const bool inside = r < fx::rows && c < fx::cols;
                                put(tile, inside ? value(static_cast<int>(r), static_cast<int>(c),
                                                         lay.separate ? s : k)
                                                 : 0);
                            }
                    // TIFFComputeTile() turns the pixel position of the tile's corner and the
                    // plane into the tile's number. The plane matters only in the separate layout.
                    if (TIFFWriteEncodedTile(t, TIFFComputeTile(t, x, y, 0, static_cast<uint16_t>(s)),
                                             tile.data(), static_cast<tmsize_t>(tile.size())) < 0)
                        die("libtiff cannot write a tile");
                }
    } else {
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, lay.strip_rows);
        // Rounds up so that a partial last strip is counted: 20 rows at 8 a strip give (20 + 7) /
        // 8 = 3.
        const uint32_t strips = (fx::rows + lay.strip_rows - 1) / lay.strip_rows;
        for (int s = 0; s < planes; ++s)
            for (uint32_t k = 0; k < strips; ++k) {
                std::vector<unsigned char> strip;
                // Unlike a tile, the last strip ends with the picture and is not padded: 20 rows
                // at 8 a strip leave 4 rows for the third.
                for (uint32_t r = k * lay.strip_rows; r < std::min<uint32_t>(fx::rows, (k + 1) * lay.strip_rows); ++r)
                    for (int c = 0; c < fx::cols; ++c)
                        for (int q = 0; q < (lay.separate ? 1 : spp); ++q)
                            put(strip, value(static_cast<int>(r), c, lay.separate ? s : q));
                // Strips are numbered through one plane after the other. With 3 strips a plane,
                // strip 0 of plane 1 is number 3.
                if (TIFFWriteEncodedStrip(t, k + static_cast<uint32_t>(s) * strips, strip.data(),
                                          static_cast<tmsize_t>(strip.size())) < 0)
                    die("libtiff cannot write a strip");
            }
    }
}

void write_tiff(const char* name, variant v, const tiff_layout& lay, int pages = 1) {
    TIFF* t = TIFFOpen(path_of(name).c_str(), lay.mode);
    if (!t) die("cannot create " + path_of(name));
    for (int page = 0; page < pages; ++page) {
        // Pages after the first are written inverted. In the plain layout this changes every
        // colour sample, since x and 255 - x are never equal for a whole number x, so the two
        // pages cannot be mistaken for each other.
        write_tiff_page(t, v, lay, page > 0);
        // This ends the page and starts an empty directory, which is why write_tiff_page() sets
        // all its tags again for each page.
        if (!TIFFWriteDirectory(t)) die("libtiff cannot write a directory");
    }
    TIFFClose(t);
}

// A TIFF of the fixture's size; the caller sets the other fields.
TIFF* open_tiff(const char* name, int bits, int samples, int photometric) {
    // The handle is returned open and without pixels. The caller adds compression and sample
    // format before the first row, and then closes it, mostly through write_tiff_rows().
    TIFF* t = TIFFOpen(path_of(name).c_str(), "wl");
    if (!t) die("cannot create " + path_of(name));
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, fx::cols);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, fx::rows);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, samples);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, photometric);
    return t;
}

// Writes row_of(r) for every row, 16 rows a strip, and closes the file.
template <typename Row>
void write_tiff_rows(TIFF* t, Row row_of) {
    // 16 also suits the YCbCr JPEG file: with libtiff's default 2 x 2 chroma subsampling, a JPEG
    // strip shorter than the picture must have a multiple of 16 rows.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 16);
    for (int r = 0; r < fx::rows; ++r) {
        // The element type is up to row_of: bytes, packed bits or floats in host order. libtiff
        // takes a scanline's length from the tags, so the vector must hold at least that many
        // bytes.
        auto row = row_of(r);
        if (TIFFWriteScanline(t, row.data(), static_cast<uint32_t>(r), 0) < 0) die("libtiff cannot write a row");
    }
    // Closing also flushes the last strip and writes the directory, so a one-page file needs no
    // TIFFWriteDirectory().
    TIFFClose(t);
}

void write_palette_tiff(const char* name) {
    TIFF* t = open_tiff(name, 8, 1, PHOTOMETRIC_PALETTE);
    // TIFF wants one 16-bit table per channel, each with 2^8 = 256 entries for 8-bit indices,
    // however few are used. The entries from 5 on stay 0, which is black.
    std::vector<uint16_t> map[3];
    for (auto& m : map) m.assign(256, 0);
    for (int k = 0; k < 5; ++k)
        for (int p = 0; p < 3; ++p) map[p][k] = static_cast<uint16_t>(fx::palette[k].v[p] * 257);
    TIFFSetField(t, TIFFTAG_COLORMAP, map[0].data(), map[1].data(), map[2].data());
    write_tiff_rows(t, [](int r) {
        std::vector<unsigned char> row(fx::cols);
        for (int c = 0; c < fx::cols; ++c) row[c] = static_cast<unsigned char>(fx::colour_index(r, c));
        return row;
    });
}

// A PNG of the fixture's size, not interlaced; header(png, info) adds to the
// header, row r comes from row_of(r).
template <typename Header, typename Row>
void write_png_rows(const char* name, int depth, int type, Header header, Row row_of) {
    std::FILE* f = create(name);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) die("libpng failed on " + std::string(name));
    png_init_io(png, f);
    png_set_IHDR(png, info, fx::cols, fx::rows, depth, type, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // The extra chunks are set after IHDR, because libpng checks them against the colour type, and
    // before png_write_info(), which writes them ahead of the pixels.
    header(png, info);
    png_write_info(png, info);
    // row_of delivers one byte a sample even at low depths; this makes libpng pack them, for
    // example four samples into a byte at depth 2. It must be set before the first row, otherwise
    // the bytes would be taken as already packed.
    if (depth < 8) png_set_packing(png);
    for (int r = 0; r < fx::rows; ++r) {
        std::vector<unsigned char> row = row_of(r);
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
}

// Grey PNG at `depth` bits per sample.
template <typename Row>
void write_grey_png(const char* name, int depth, Row row_of) {
    write_png_rows(name, depth, PNG_COLOR_TYPE_GRAY, [](png_structp, png_infop) {}, row_of);
}

void write_palette_png(const char* name) {
    const auto palette = [](png_structp png, png_infop info) {
        png_color colours[5];
        for (int k = 0; k < 5; ++k)
            colours[k] = {fx::palette[k].v[0], fx::palette[k].v[1], fx::palette[k].v[2]};
        // `colours` and `trans` are gone when png_write_info() runs later. That works because
        // libpng keeps its own copies of both.
        png_set_PLTE(png, info, colours, 5);
        // A transparent entry: the reader expands it to alpha, which must be dropped.
        png_byte trans[5] = {255, 128, 255, 255, 0};
        // The last argument is the single transparent colour of grey and RGB images; palette
        // images use the per-entry alpha list instead.
        png_set_tRNS(png, info, trans, 5, nullptr);
    };
    write_png_rows(name, 8, PNG_COLOR_TYPE_PALETTE, palette, [](int r) {
        std::vector<unsigned char> row(fx::cols);
        for (int c = 0; c < fx::cols; ++c) row[c] = static_cast<unsigned char>(fx::colour_index(r, c));
        return row;
    });
}

void write_mask(const char* name) {
    write_grey_png(name, 8, [](int r) {
        std::vector<unsigned char> row(fx::cols);
        for (int c = 0; c < fx::cols; ++c) row[c] = fx::mask(r, c);
        return row;
    });
}

// Grey at 1, 2 or 4 bits per sample: the 8-bit grey with its low bits dropped.
void write_low_depth_png(const char* name, int depth) {
    write_grey_png(name, depth, [depth](int r) {
        std::vector<unsigned char> row(fx::cols);
        // Shifting keeps the top `depth` bits, so the values fit the packing: grey 200 becomes 1
        // at depth 1, 3 at depth 2 and 12 at depth 4.
        for (int c = 0; c < fx::cols; ++c) row[c] = static_cast<unsigned char>(fx::grey(r, c) >> (8 - depth));
        return row;
    });
}

// CMYK with the inverted samples Adobe's programs write (255 = no ink).
void write_cmyk_jpeg(const char* name) {
    write_jpeg_rows(name, 4, JCS_CMYK, 95, false, [](int r) {
        std::vector<unsigned char> row(fx::cols * 4);
        for (int c = 0; c < fx::cols; ++c) {
            // Black takes the ink that all three colours share, the smallest of their complements.
            // For RGB (200, 100, 50) the complements are 55, 155 and 205, so k is 55.
            const int k = std::min({255 - fx::rgb(r, c, 0), 255 - fx::rgb(r, c, 1), 255 - fx::rgb(r, c, 2)});
            for (int p = 0; p < 3; ++p) {
                // The rest of each ink is scaled to the range that black leaves. With k = 55,
                // green gives (155 - 55) * 255 / 200 = 127 and is stored as 128; black is stored
                // as 200, and 128 * 200 / 255 gives back 100. Pure black has k = 255, where the
                // divisor would be 0, so its colour inks are set to 0.
                const int ink = k == 255 ? 0 : (255 - fx::rgb(r, c, p) - k) * 255 / (255 - k);
                row[c * 4 + p] = static_cast<unsigned char>(255 - ink);
            }
            row[c * 4 + 3] = static_cast<unsigned char>(255 - k);
        }
        return row;
    });
}

// Bilevel: white where the grey is above 128 (min-is-black, packed bits).
void write_bilevel_tiff(const char* name) {
    TIFF* t = open_tiff(name, 1, 1, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_PACKBITS);
    write_tiff_rows(t, [](int r) {
        // The width is rounded up to whole bytes, so 9 pixels take 2. The bytes must start at 0,
        // because the loop only sets bits and leaves black pixels and the padding alone.
        std::vector<unsigned char> row((fx::cols + 7) / 8, 0);
        // The leftmost pixel is the highest bit of its byte: c = 10 is bit 0x80 >> 2 = 0x20 of
        // byte 1.
        for (int c = 0; c < fx::cols; ++c)
            if (fx::grey(r, c) > 128) row[c / 8] |= static_cast<unsigned char>(0x80 >> (c % 8));
        return row;
    });
}

// JPEG-compressed RGB, stored as YCbCr (the usual camera layout) or as RGB.
void write_jpeg_tiff(const char* name, bool ycbcr) {
    TIFF* t = open_tiff(name, 8, 3, ycbcr ? PHOTOMETRIC_YCBCR : PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
    // This setting and the colour mode below belong to libtiff's JPEG codec, so they exist only
    // once COMPRESSION_JPEG has been chosen.
    TIFFSetField(t, TIFFTAG_JPEGQUALITY, 90);
    // Lets the rows be handed over as RGB although the file holds YCbCr; libtiff converts them.
    // Without it, the encoder would take the RGB bytes for finished YCbCr samples.
    if (ycbcr) TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    write_tiff_rows(t, [](int r) { return row_bytes(variant::rgb8, r, false, true); });
}

// 32-bit floating-point grey, the 8-bit grey / 255 (deflate-compressed).
void write_float_tiff(const char* name) {
    TIFF* t = open_tiff(name, 32, 1, PHOTOMETRIC_MINISBLACK);
    // Without this tag, readers take the 32 bits for an unsigned integer, which is the TIFF
    // default.
    TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    write_tiff_rows(t, [](int r) {
        std::vector<float> row(fx::cols);
        for (int c = 0; c < fx::cols; ++c) row[c] = static_cast<float>(fx::grey(r, c) / 255.0);
        return row;
    });
}

// Floating-point RGB, the 8-bit colours / 255: numbers, not scRGB light.
// `bits` 64 writes doubles, which libvips 8.14 does not read.
void write_float_rgb_tiff(const char* name, int bits) {
    TIFF* t = open_tiff(name, bits, 3, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    write_tiff_rows(t, [bits](int r) {
        // `bits` must be 32 or 64, so a sample takes 4 or 8 bytes and a pixel 12 or 24. The buffer
        // is made of bytes so that one path serves both types.
        std::vector<unsigned char> row(static_cast<std::size_t>(fx::cols) * 3 * (bits / 8));
        for (int c = 0; c < fx::cols; ++c)
            for (int p = 0; p < 3; ++p) {
                const double v = fx::rgb(r, c, p) / 255.0;
                const float f = static_cast<float>(v);
                // Byte offset of sample p of pixel c: for c = 2, p = 1 at 32 bits it is (2 * 3 +
                // 1) * 4 = 28. The value is copied with memcpy because the buffer is not an array
                // of floats.
                unsigned char* at = row.data() + (static_cast<std::size_t>(c) * 3 + p) * (bits / 8);
                if (bits == 64)
                    std::memcpy(at, &v, 8);
                else
                    std::memcpy(at, &f, 4);
            }
        return row;
    });
}

// 64-bit floats in other layouts: big-endian deflate tiles, and separate
// planes of RGBA strips with the floating-point predictor.
void write_double_tiff_layouts() {
    // Shared by both files below; p == 3 is alpha and occurs only in the RGBA one.
    auto value = [](int r, int c, int p) { return p == 3 ? fx::alpha(r, c) / 255.0 : fx::rgb(r, c, p) / 255.0; };
    TIFF* t = TIFFOpen(path_of("rgb-double-tiles-be.tif").c_str(), "wb");
    if (!t) die("cannot create rgb-double-tiles-be.tif");
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, fx::cols);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, fx::rows);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 64);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    const int tw = 48, th = 32;  // tiles past the right and bottom edges
    TIFFSetField(t, TIFFTAG_TILEWIDTH, tw);
    TIFFSetField(t, TIFFTAG_TILELENGTH, th);
    // One buffer of 48 * 32 * 3 = 4608 doubles serves all tiles.
    std::vector<double> tile(static_cast<std::size_t>(tw) * th * 3);
    for (int y = 0; y < fx::rows; y += th)
        for (int x = 0; x < fx::cols; x += tw) {
            // Edge tiles are filled only in part, so without clearing they would carry samples of
            // the tile before. libtiff may also swap the bytes of the buffer in place while
            // writing, so its content cannot be relied on afterwards.
            std::fill(tile.begin(), tile.end(), 0.0);
            // Rows and columns stop at the picture's edge, while the index below counts from the
            // tile's corner. With the tile at x = 48, y = 32, the sample r = 33, c = 50, p = 1
            // lands at (1 * 48 + 2) * 3 + 1 = 151.
            for (int r = y; r < std::min(y + th, fx::rows); ++r)
                for (int c = x; c < std::min(x + tw, fx::cols); ++c)
                    for (int p = 0; p < 3; ++p)
                        tile[(static_cast<std::size_t>(r - y) * tw + (c - x)) * 3 + p] = value(r, c, p);
            // Takes the pixel position of the tile's corner, not the tile's number.
            if (TIFFWriteTile(t, tile.data(), static_cast<uint32_t>(x), static_cast<uint32_t>(y), 0, 0) < 0)
                die("libtiff cannot write a tile");
        }
    TIFFClose(t);
    t = open_tiff("rgba-double-planar.tif", 64, 4, PHOTOMETRIC_RGB);
    const uint16_t extra = EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
    TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_SEPARATE);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    // The predictor is a setting of the deflate codec, so the compression must be chosen first.
    // The floating-point kind also needs the IEEE sample format set above.
    TIFFSetField(t, TIFFTAG_PREDICTOR, PREDICTOR_FLOATINGPOINT);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 10);
    std::vector<double> row(fx::cols);
    // The planes form the outer loop, so each plane's rows reach libtiff in order. Compressed
    // strips are written as a stream, and hopping between planes on every row would break that.
    for (int p = 0; p < 4; ++p)
        for (int r = 0; r < fx::rows; ++r) {
            for (int c = 0; c < fx::cols; ++c) row[c] = value(r, c, p);
            if (TIFFWriteScanline(t, row.data(), static_cast<uint32_t>(r), static_cast<uint16_t>(p)) < 0)
                die("libtiff cannot write a row");
        }
    TIFFClose(t);
}

// ---------------------------------------------------------------------------
// Formats written with libvips, from the same pixels.

// The colour fixture, each pixel repeated `scale` times across and down.
VipsImage* rgb_image(int scale) {
    const int w = fx::cols * scale, h = fx::rows * scale;
    // Rows and columns are divided by `scale` as whole numbers: at scale 4, rows 0 to 3 all show
    // fixture row 0.
    std::vector<unsigned char> px(static_cast<std::size_t>(w) * h * 3);
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c)
            for (int p = 0; p < 3; ++p) px[(static_cast<std::size_t>(r) * w + c) * 3 + p] = fx::rgb(r / scale, c / scale, p);
    // The copying call is needed because px is freed on return, while the image lives on. The
    // caller owns the image and must unref it.
    VipsImage* im = vips_image_new_from_memory_copy(px.data(), px.size(), w, h, 3, VIPS_FORMAT_UCHAR);
    if (!im) die("libvips cannot wrap the pixels");
    // Raw memory says nothing about colour; this tells the savers that the three bands are sRGB.
    im->Type = VIPS_INTERPRETATION_sRGB;
    return im;
}

// libvips operations return 0 on success and leave the reason for a failure in the error buffer,
// which is read here before the process ends.
void vips_check(int failed, const char* name) {
    if (failed) die(std::string("libvips failed on ") + name + ": " + vips_error_buffer());
}

void write_vips_formats() {
    VipsImage* im = rgb_image(1);
    // The options are name and value pairs closed by nullptr, which must stay last or libvips
    // would read beyond the arguments. WebP and JPEG 2000 are asked for lossless coding, so their
    // samples survive unchanged, while AVIF at Q 90 only comes close.
    vips_check(vips_webpsave(im, path_of("rgb8.webp").c_str(), "lossless", TRUE, nullptr), "rgb8.webp");
    vips_check(vips_jp2ksave(im, path_of("rgb8.jp2").c_str(), "lossless", TRUE, nullptr), "rgb8.jp2");
    vips_check(vips_gifsave(im, path_of("rgb8.gif").c_str(), nullptr), "rgb8.gif");
    vips_check(vips_heifsave(im, path_of("rgb8.avif").c_str(), "compression", VIPS_FOREIGN_HEIF_COMPRESSION_AV1,
                             "Q", 90, nullptr),
               "rgb8.avif");
    g_object_unref(im);
    // A pyramid of tiles: level 0 is the picture four times enlarged, so that
    // level 1 (the 2 x 2 means) is it twice enlarged, exactly.
    VipsImage* big = rgb_image(4);
    // Each fixture pixel is a 4 x 4 block starting at a multiple of 4, so an aligned 2 x 2 group
    // holds four equal values and its mean needs no rounding.
    vips_check(vips_tiffsave(big, path_of("rgb8-pyramid.tif").c_str(), "tile", TRUE, "tile_width", 32,
                             "tile_height", 32, "pyramid", TRUE, "compression",
                             VIPS_FOREIGN_TIFF_COMPRESSION_DEFLATE, nullptr),
               "rgb8-pyramid.tif");
    g_object_unref(big);
    // Stored as 451 x 300 with EXIF orientation 6: viewers show it turned a
    // quarter clockwise, 300 x 451.
    const int w = 451, h = 300;
    std::vector<unsigned char> px(static_cast<std::size_t>(w) * h * 3);
    // The fixture is stretched to 451 x 300 by picking the pixel at the scaled position. The
    // product comes before the division, as r / h alone would be 0. Since r is at most h - 1, the
    // result stays below fx::rows, and likewise for the columns.
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c)
            for (int p = 0; p < 3; ++p)
                px[(static_cast<std::size_t>(r) * w + c) * 3 + p] = fx::rgb(r * fx::rows / h, c * fx::cols / w, p);
    VipsImage* stored = vips_image_new_from_memory_copy(px.data(), px.size(), w, h, 3, VIPS_FORMAT_UCHAR);
    if (!stored) die("libvips cannot wrap the pixels");
    stored->Type = VIPS_INTERPRETATION_sRGB;
    // Only the metadata changes: the pixels stay as stored, vips_jpegsave() puts the value into
    // the EXIF block, and turning the picture is left to the reader.
    vips_image_set_int(stored, VIPS_META_ORIENTATION, 6);
    vips_check(vips_jpegsave(stored, path_of("rgb-orientation6.jpg").c_str(), "Q", 95, nullptr),
               "rgb-orientation6.jpg");
    g_object_unref(stored);
}

// FITS, written by hand: rows from the bottom, big-endian samples, 2880-byte
// blocks. The blank pixels are those of fx::blank().
void write_fits(const char* name, bool floating) {
    std::string header;
    // Appends one 80-character header card: the key in 8, then "= ", then the value right-aligned
    // to character 30. "T" thus gets 19 spaces before it.
    auto card = [&](const std::string& key, const std::string& value) {
        std::string c = key;
        c.resize(8, ' ');
        // END carries no value, so it must not get the "= " either.
        if (!value.empty()) {
            c += "= ";
            // The size test keeps the unsigned subtraction from wrapping round to a huge count
            // when a value is longer than 20 characters.
            c += std::string(value.size() < 20 ? 20 - value.size() : 0, ' ') + value;
        }
        c.resize(80, ' ');
        header += c;
    };
    // FITS prescribes this order: SIMPLE, BITPIX, NAXIS, then the axis lengths, with END as the
    // last card. A negative BITPIX means IEEE floats.
    card("SIMPLE", "T");
    card("BITPIX", floating ? "-32" : "16");
    card("NAXIS", "2");
    card("NAXIS1", std::to_string(fx::cols));
    card("NAXIS2", std::to_string(fx::rows));
    // FITS has only signed 16-bit integers, so BZERO moves 0..65535 into their range. BLANK is
    // defined for integer data; the floating-point file marks its blanks with NaN.
    if (!floating) {
        card("BZERO", "32768");
        card("BSCALE", "1");
        card("BLANK", "-32768");
    }
    card("END", "");
    // Rounds up to whole blocks: the 9 cards of the integer file are 720 bytes and become 2880.
    // The header is padded with spaces, the data further down with zero bytes.
    header.resize((header.size() + 2879) / 2880 * 2880, ' ');
    std::string data;
    for (int k = 0; k < fx::rows; ++k) {
        // FITS starts with the bottom row, so k = 0 takes the fixture's last row.
        const int r = fx::rows - 1 - k;
        for (int c = 0; c < fx::cols; ++c) {
            if (floating) {
                const float v = fx::blank(r, c) ? NAN : static_cast<float>(fx::grey(r, c) / 255.0);
                // The float's bits are copied into an integer and sent from the top byte down,
                // which gives big-endian output on any host: 1.0 (0x3f800000) becomes 3f 80 00 00.
                uint32_t bits;
                std::memcpy(&bits, &v, 4);
                for (int b = 3; b >= 0; --b) data.push_back(static_cast<char>((bits >> (8 * b)) & 0xff));
            } else {
                // Stored value = sample - 32768; the blank value -32768 reads as sample 0.
                const int v = fx::blank(r, c) ? -32768 : fx::grey16(r, c) - 32768;
                // Masking yields the two's complement bytes for negative values too: -32768 gives
                // 80 00, and sample 40000 is stored as 7232, giving 1c 40. A pixel outside
                // fx::blank() must not have sample 0, as it would be stored like a blank one.
                data.push_back(static_cast<char>((v >> 8) & 0xff));
                data.push_back(static_cast<char>(v & 0xff));
            }
        }
    }
    data.resize((data.size() + 2879) / 2880 * 2880, '\0');
    std::FILE* f = create(name);
    std::fwrite(header.data(), 1, header.size(), f);
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
    // The folder must exist already, since opening a file does not create it.
    if (argc != 2) die("usage: spots_make_fixtures OUTDIR");
    out_dir = argv[1];
    // Must come before write_vips_formats(), the only writer that needs libvips running. Apart
    // from this and out_dir, the writers share no state, so their order is free.
    if (VIPS_INIT(argv[0])) die("cannot start libvips");

    write_pnm("rgb8.ppm", variant::rgb8);
    write_pnm("grey8.pgm", variant::grey8);
    write_pnm("rgb16.ppm", variant::rgb16);
    write_pnm("grey16.pgm", variant::grey16);

    write_png("grey8.png", variant::grey8, false, false);
    write_png("grey16.png", variant::grey16, false, false);
    write_png("greya8.png", variant::grey8, true, false);
    write_png("greya16.png", variant::grey16, true, false);
    write_png("rgb8.png", variant::rgb8, false, false);
    write_png("rgb16.png", variant::rgb16, false, false);
    write_png("rgba8.png", variant::rgb8, true, false);
    write_png("rgba16.png", variant::rgb16, true, false);
    write_png("rgb8-interlaced.png", variant::rgb8, false, true);
    write_palette_png("palette.png");

    write_jpeg("rgb.jpg", variant::rgb8, false);
    write_jpeg("grey.jpg", variant::grey8, false);
    write_jpeg("rgb-progressive.jpg", variant::rgb8, true);

    // A TIFF in the default layout with the changes `set` makes.
    const auto tiff = [](const char* name, variant v, auto set, int pages = 1) {
        // Each call starts from fresh defaults, so a setting made for one file does not carry over
        // to the next.
        tiff_layout lay;
        set(lay);
        write_tiff(name, v, lay, pages);
    };
    tiff("rgb8-strips.tif", variant::rgb8, [](tiff_layout& l) { l.strip_rows = 5; });
    // Big-endian: 16-bit samples must be swapped on reading.
    tiff("grey16-strips-be.tif", variant::grey16, [](tiff_layout& l) {
        l.mode = "wb";
        l.strip_rows = 7;
        l.compression = COMPRESSION_LZW;
    });
    tiff("grey8-tiles.tif", variant::grey8, [](tiff_layout& l) {
        l.tiles = true;
        l.compression = COMPRESSION_LZW;
    });
    tiff("rgb16-tiles.tif", variant::rgb16, [](tiff_layout& l) {
        l.tiles = true;
        l.tile_w = 32;
        l.tile_h = 16;
        l.compression = COMPRESSION_ADOBE_DEFLATE;
    });
    tiff("rgba8-strips.tif", variant::rgb8, [](tiff_layout& l) { l.alpha = true; });
    tiff("rgb8-planar.tif", variant::rgb8, [](tiff_layout& l) {
        l.separate = true;
        l.strip_rows = 10;
    });
    // Each of the three planes gets its own 16 x 16 tiles of 16 * 16 * 2 = 512 bytes.
    tiff("rgb16-planar-tiles.tif", variant::rgb16, [](tiff_layout& l) {
        l.separate = true;
        l.tiles = true;
    });
    tiff("grey8-miniswhite.tif", variant::grey8, [](tiff_layout& l) { l.min_is_white = true; });
    tiff("rgb8-pages.tif", variant::rgb8, [](tiff_layout&) {}, 2);
    write_palette_tiff("palette.tif");

    write_low_depth_png("grey1.png", 1);
    write_low_depth_png("grey2.png", 2);
    write_low_depth_png("grey4.png", 4);
    write_cmyk_jpeg("cmyk.jpg");
    write_bilevel_tiff("bilevel.tif");
    write_jpeg_tiff("rgb8-jpeg-ycbcr.tif", true);
    write_jpeg_tiff("rgb8-jpeg.tif", false);
    write_float_tiff("grey-float.tif");
    write_float_rgb_tiff("rgb-float.tif", 32);
    write_float_rgb_tiff("rgb-double.tif", 64);
    write_double_tiff_layouts();

    write_vips_formats();
    write_fits("grey16-blank.fits", false);
    write_fits("grey-float-blank.fits", true);

    write_mask("mask.png");
    return 0;
}
