/*
 * Encodes 8-bit grey or RGB pictures as PNG, JPEG, TIFF or PNM, and writes the bytes to files or
 * standard output. PNG and TIFF ask a row callback for their lines, so neither needs an
 * interleaved copy of the whole picture here. JPEG needs that copy and goes through libvips; PNM
 * is a short header before the same bytes, or is written to its file by the PNM library. Functions
 * taking a picture_format check the channel count before encoding, and file failures leave as
 * std::runtime_error starting with "cannot write".
 */
#include "imageio/image_writer.h"

#include <vips/vips.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "core/samples.h"
#include "imageio/image_reader.h"
#include "imageio/parallel_deflate.h"
#include "pnm/atomic_file.h"
#include "pnm/pnm.h"

namespace spot {

// The libvips encoder, which the overload for picture_format uses for JPEG. It does not check
// `channels` itself: any count but 1 is labelled sRGB.
std::vector<unsigned char> encode_rows(const uint8_t* pixels, int32_t width, int32_t height,
                                       int32_t channels, encoded_format format) {
    image_library_version();  // starts libvips once
    const std::size_t size = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) *
                             static_cast<std::size_t>(channels);
    // The image wraps the caller's memory without copying it, so `pixels` must stay valid until
    // the save call has run.
    std::unique_ptr<VipsImage, void (*)(void*)> im(
        vips_image_new_from_memory(pixels, size, width, height, channels, VIPS_FORMAT_UCHAR),
        g_object_unref);
    if (!im) throw std::runtime_error("cannot wrap the picture");
    im->Type = channels == 1 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB;
    void* out = nullptr;
    std::size_t length = 0;
    int failed = 0;
    switch (format) {
        case encoded_format::png:
            // "strip" leaves metadata out of the encoded file, here and in the other two formats.
            failed = vips_pngsave_buffer(im.get(), &out, &length, "strip", TRUE, nullptr);
            break;
        case encoded_format::jpeg:
            failed = vips_jpegsave_buffer(im.get(), &out, &length, "Q", 95, "strip", TRUE, nullptr);
            break;
        case encoded_format::tiff:
            failed = vips_tiffsave_buffer(im.get(), &out, &length, "compression",
                                          VIPS_FOREIGN_TIFF_COMPRESSION_DEFLATE, "strip", TRUE, nullptr);
            break;
    }
    if (failed) {
        // This call also empties libvips's error buffer, so a later failure does not repeat the
        // text. The copy is the caller's to free.
        char* text = vips_error_buffer_copy();
        std::string reason = text ? text : "cannot encode the picture";
        g_free(text);
        while (!reason.empty() && reason.back() == '\n') reason.pop_back();
        throw std::runtime_error(reason);
    }
    // libvips allocated `out` with GLib, so it is copied into the vector and released with g_free.
    std::vector<unsigned char> bytes(static_cast<unsigned char*>(out),
                                     static_cast<unsigned char*>(out) + length);
    g_free(out);
    return bytes;
}

namespace {

// Row-major interleaved bytes from the column-major planes.
std::vector<uint8_t> interleave(const buffer<uint8_t>& picture) {
    // The source is read straight through, down each column, while the destination jumps a full
    // row at a time. With 4 columns and 3 planes the stride is 12, so row 1, column 2, plane 1
    // lands at 12 + 2 * 3 + 1 = 19.
    const auto rows = static_cast<std::size_t>(picture.rows);
    const auto cols = static_cast<std::size_t>(picture.cols);
    const auto planes = static_cast<std::size_t>(picture.planes);
    std::vector<uint8_t> out(rows * cols * planes);
    for (std::size_t p = 0; p < planes; ++p) {
        const uint8_t* src = picture.data + p * picture.plane_size();
        for (std::size_t c = 0; c < cols; ++c) {
            uint8_t* dst = out.data() + c * planes + p;
            const std::size_t stride = cols * planes;
            for (std::size_t r = 0; r < rows; ++r, ++src, dst += stride) *dst = *src;
        }
    }
    return out;
}

void check_channels(int32_t channels) {
    if (channels != 1 && channels != 3)
        throw std::invalid_argument("only grey and RGB pictures can be written");
}

// pnm/pnm.h's writer says "<path>: <reason>\n".
[[noreturn]] void pnm_write_failed(const pnm_error& e) {
    // The message already begins with the path, so only "cannot write " goes in front and the line
    // end comes off.
    std::string reason = e.what();
    while (!reason.empty() && reason.back() == '\n') reason.pop_back();
    throw std::runtime_error("cannot write " + reason);
}

// 640 x 480 RGB gets the 15-byte header "P6", "640 480", "255", each with a line end. Two
// full-length 32-bit numbers still fit in the 64 characters, and `n` leaves out the terminating
// zero, which would otherwise shift the pixels.
std::vector<unsigned char> encode_pnm(const std::vector<uint8_t>& pixels, int32_t width,
                                      int32_t height, int32_t channels) {
    char header[64];
    const int n = std::snprintf(header, sizeof header, "P%c\n%d %d\n255\n", channels == 1 ? '5' : '6',
                                width, height);
    std::vector<unsigned char> out(header, header + n);
    out.insert(out.end(), pixels.begin(), pixels.end());
    return out;
}

// A dot counts only after the last slash: "Plot.PNG" gives "png", "out.d/plot" gives an empty
// string.
std::string lower_extension(const std::string& name) {
    const std::size_t slash = name.find_last_of('/');
    const std::size_t dot = name.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    std::string ext = name.substr(dot + 1);
    // std::tolower is undefined for negative values, which a plain char outside ASCII can have.
    for (char& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return ext;
}

// PNG and deflate TIFF are encoded on every core, straight from the rows.
std::vector<unsigned char> encode_deflated(const row_source& fill, int32_t width, int32_t height,
                                           int32_t channels, picture_format format) {
    // Anything but PNG becomes TIFF here, so callers must send only these two formats.
    return format == picture_format::png ? encode_png(width, height, channels, fill)
                                         : encode_deflate_tiff(width, height, channels, fill);
}

// The returned callback refers to `pixels` and does not copy it: the vector must outlive every
// call. Each call copies `n` rows starting at `first`; at width 100 and 3 channels, row 2 starts
// at byte 600.
row_source interleaved_rows(const std::vector<uint8_t>& pixels, int32_t width, int32_t channels) {
    const std::size_t line = static_cast<std::size_t>(width) * static_cast<std::size_t>(channels);
    return [&pixels, line](int32_t first, int32_t n, uint8_t* lines) {
        std::copy_n(pixels.data() + static_cast<std::size_t>(first) * line,
                    static_cast<std::size_t>(n) * line, lines);
    };
}

}  // namespace

// "-" means PNG, as there is no extension to go by. On an unknown extension it returns false and
// leaves `format` unchanged.
bool picture_format_for(const std::string& name, picture_format& format) {
    if (name == "-") {
        format = picture_format::png;
        return true;
    }
    const std::string ext = lower_extension(name);
    if (ext == "png") format = picture_format::png;
    else if (ext == "jpg" || ext == "jpeg") format = picture_format::jpeg;
    else if (ext == "tif" || ext == "tiff") format = picture_format::tiff;
    else if (ext == "ppm" || ext == "pgm" || ext == "pnm") format = picture_format::pnm;
    else return false;
    return true;
}

// Takes row-major interleaved bytes, `width * height * channels` of them; the size is not compared
// with the vector's.
std::vector<unsigned char> encode_rows(const std::vector<uint8_t>& pixels, int32_t width,
                                       int32_t height, int32_t channels, picture_format format) {
    check_channels(channels);
    switch (format) {
        case picture_format::png:
        case picture_format::tiff:
            return encode_deflated(interleaved_rows(pixels, width, channels), width, height, channels,
                                   format);
        case picture_format::jpeg:
            return encode_rows(pixels.data(), width, height, channels, encoded_format::jpeg);
        case picture_format::pnm:
            return encode_pnm(pixels, width, height, channels);
    }
    // Reached only by a value outside the enumeration.
    throw std::invalid_argument("unknown picture format");
}

// Takes the picture over, so that the planar copy can be released before a JPEG or PNM is encoded.
std::vector<unsigned char> encode_picture(owned_buffer<uint8_t> picture, picture_format format) {
    check_channels(picture->planes);
    const int32_t rows = picture->rows, cols = picture->cols, planes = picture->planes;
    if (format == picture_format::png || format == picture_format::tiff) {
        const buffer<uint8_t>& p = *picture;
        // The callback borrows the picture, which this function's parameter keeps alive until
        // encoding has returned.
        const row_source rows_of = [&p](int32_t first, int32_t n, uint8_t* lines) {
            picture_lines(p, first, n, lines);
        };
        return encode_deflated(rows_of, cols, rows, planes, format);
    }
    const auto pixels = interleave(*picture);
    // Frees the planes once interleaved, so they do not sit in memory beside the encoder's output.
    picture.reset();
    return encode_rows(pixels, cols, rows, planes, format);
}

void write_picture_file(const std::string& path, owned_buffer<uint8_t> picture, picture_format format) {
    // Checked here as well because the PNM branch does not pass through encode_picture.
    check_channels(picture->planes);
    if (format != picture_format::pnm) {
        write_output_file(path, encode_picture(std::move(picture), format));
        return;
    }
    try {
        write_pnm_image(path.c_str(), *picture);
    } catch (const pnm_error& e) {
        pnm_write_failed(e);
    }
}

// `fill(first, n, lines)` paints n rows as interleaved bytes. PNG, TIFF and PNM hand it to their
// writers; JPEG calls it once for the whole picture.
void write_rows_file(const std::string& path, int32_t width, int32_t height, int32_t channels,
                     const row_painter& fill, picture_format format) {
    check_channels(channels);
    if (format == picture_format::png || format == picture_format::tiff) {
        write_output_file(path, encode_deflated(fill, width, height, channels, format));
        return;
    }
    if (format != picture_format::pnm) {
        std::vector<unsigned char> bytes;
        {
            // The inner scope releases the painted pixels before the file is written, leaving only
            // the encoded bytes.
            std::vector<uint8_t> pixels(static_cast<std::size_t>(width) *
                                        static_cast<std::size_t>(height) *
                                        static_cast<std::size_t>(channels));
            fill(0, height, pixels.data());
            bytes = encode_rows(pixels, width, height, channels, format);
        }
        write_output_file(path, bytes);
        return;
    }
    try {
        // This writer takes the height before the width, unlike the encoders above.
        write_pnm_rows(path.c_str(), height, width, channels, fill);
    } catch (const pnm_error& e) {
        pnm_write_failed(e);
    }
}

void write_output_file(const std::string& path, const std::vector<unsigned char>& bytes) {
    try {
        write_file_atomically(path, bytes.data(), bytes.size());
    } catch (const file_write_error& e) {
        throw std::runtime_error(std::string("cannot write ") + e.what());
    }
}

// For output made in pieces: `make` gets a sink and calls it as often as it likes. Only
// file_write_error is reworded; whatever else `make` throws reaches the caller unchanged.
void write_output_file(const std::string& path, const std::function<void(const text_sink&)>& make) {
    try {
        atomic_file out(path);
        make([&](const std::string& piece) { out.write(piece.data(), piece.size()); });
        // Comes only after `make` has returned, so an exception there skips the commit.
        out.commit();
    } catch (const file_write_error& e) {
        throw std::runtime_error(std::string("cannot write ") + e.what());
    }
}

// Reports failure by returning false, not by throwing.
bool write_stdout(const std::vector<unsigned char>& bytes) {
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size())
        return false;
    // Bytes may still sit in stdout's buffer after fwrite, so a full disk or closed pipe can show
    // only at the flush. It runs for empty input too.
    return std::fflush(stdout) == 0;
}

}  // namespace spot
