// Pictures and tables out: a one- or three-plane picture as an 8-bit PNG,
// JPEG, TIFF or PNM file, encoded in memory (for standard output) or written
// to a file through the library's atomic writer (pnm/atomic_file.h), a PNM
// file straight from the picture a band of rows at a time; texts streamed
// into a file the same way.
//
// Samples become floor(value * 255.5). PNM keeps the low eight bits of that
// integer exactly like pnm/pnm.h's writer (picture_byte), so its files are
// the ones spotfind writes; the other formats clamp it to 0..255, and are
// encoded by libvips.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/buffer.h"
#include "core/samples.h"

namespace spot {

enum class encoded_format { png, jpeg, tiff };

// Interleaved 8-bit rows (1 grey or 3 RGB channels) encoded by libvips.
// Throws std::runtime_error with libvips's reason if encoding fails.
std::vector<unsigned char> encode_rows(const uint8_t* pixels, int32_t width, int32_t height,
                                       int32_t channels, encoded_format format);

enum class picture_format { png, jpeg, tiff, pnm };

// By the extension of `name` (.png, .jpg, .jpeg, .tif, .tiff, .ppm, .pgm,
// .pnm, any case); "-" is PNG. False for anything else.
bool picture_format_for(const std::string& name, picture_format& format);

// Whether `format` clamps its samples (core/samples.h: clamped_picture_byte)
// or keeps their low eight bits (picture_byte, PNM).
inline bool clamps(picture_format format) { return format != picture_format::pnm; }

// A byte picture (render/render.h) as it is: its bytes are already the
// writer's. It goes once it is interleaved, before the encoder's output is
// made. Throws std::invalid_argument for a picture of neither 1 nor 3 planes.
std::vector<unsigned char> encode_picture(owned_buffer<uint8_t> picture, picture_format format);
// Interleaved rows in file order (channels 1 or 3).
std::vector<unsigned char> encode_rows(const std::vector<uint8_t>& pixels, int32_t width,
                                       int32_t height, int32_t channels, picture_format format);

// fill(first_row, n, lines) puts rows first_row .. first_row + n - 1 into
// `lines` in file order (n x width x channels bytes).
using row_painter = std::function<void(int32_t, int32_t, uint8_t*)>;

// The picture as the file `path` (write_output_file's messages). A PNM file is
// written a band at a time; the other formats are encoded whole first.
void write_picture_file(const std::string& path, owned_buffer<uint8_t> picture, picture_format format);
void write_rows_file(const std::string& path, int32_t width, int32_t height, int32_t channels,
                     const row_painter& fill, picture_format format);

// Receives a text a piece at a time, in order.
using text_sink = std::function<void(const std::string&)>;

// `bytes` as the new content of `path`, complete or not at all. Throws
// std::runtime_error ("cannot write <path>: <reason>").
void write_output_file(const std::string& path, const std::vector<unsigned char>& bytes);
// The text `make` hands to its sink, streamed into `path` as it comes:
// complete or not at all, with the same messages.
void write_output_file(const std::string& path, const std::function<void(const text_sink&)>& make);

// Writes everything to standard output and flushes it; false on an error.
bool write_stdout(const std::vector<unsigned char>& bytes);

}  // namespace spot
