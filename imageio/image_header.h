// What an image file or stream is, from its first bytes and its header,
// before any pixel is decoded: the one table of first bytes the reader goes
// by, the size of what a read will decode (through libvips's header loads,
// or the PNM reader's header), and the bounded read of a stream.
//
// Formats are known by their first bytes, never by a file's name; a
// whole-slide file that starts like a TIFF goes to OpenSlide when its name
// carries one of OpenSlide's own extensions (.svs, .ndpi, ...), which
// OpenSlide then confirms. Formats the reader does not take (SVG, PDF, ...)
// are refused by name; the libvips loaders of every other format are
// blocked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "imageio/image_reader.h"

namespace spot {

struct image_format {
    const char* name;         // "PNG", "FITS", ...
    const char* loader;       // the libvips loader; null: the library's PNM reader
    bool needs_file = false;  // its loader reads a named file only (FITS)
};

// The format the first bytes announce; null when they are no format the
// reader takes. Throws image_error for formats recognised and not taken
// ("SVG files are not read"), and for a start too short to tell.
const image_format* format_of_start(const unsigned char* data, std::size_t size);

// What a read with `options` decodes: its page, level and region (the part
// of the region inside the image; the read refuses one that leaves it).
struct image_header {
    std::string format;
    int64_t width = 0, height = 0;
    int32_t bands = 0;             // as stored, alpha included
    int32_t planes = 0;            // of the detector's image: 1 grey, 3 colour
    int32_t bytes_per_sample = 1;  // as read: 1 or 2 for samples, 8 for numbers (doubles)
    uint64_t file_bytes = 0;       // the whole file, when its header says it (PNM); else 0
    // Held by the read beside the image it makes, until it is made: the
    // file's bytes where its loader takes them all, the decoder's copy of the
    // page for the formats decoded whole, its caches and the reader's band.
    uint64_t reading_bytes = 0;
};

// Opens `path` once, without waiting on a pipe or a device. Throws
// image_error, also for a file that is no regular file (a pipe: read it with
// read_image_file) and for a page or level the file lacks.
image_header read_image_header(const std::string& path, const read_options& options);

// From the first `size` bytes of a stream: false while they do not give the
// size yet (a header load fails on them). Throws image_error when no image
// starts so, and for FITS (its loader needs a file).
bool stream_header(const unsigned char* data, std::size_t size, const read_options& options,
                   image_header& header);

// At most 64 MiB are read from a stream before its header gives the size.
constexpr uint64_t stream_header_limit = uint64_t{64} << 20;

// An image from the stream `fd` (standard input, a pipe): refused at once
// when no image starts so; read no further than its header says (PNM), than
// stream_header_limit while its size is not known, or than `limit` bytes
// held in all. `admit`, when given, is called once with the header as soon as
// it is known, and again as the bytes grow (it may throw to refuse the
// image). Throws image_error.
std::vector<unsigned char> read_image_stream(
    int fd, uint64_t limit, const std::function<void(const image_header&, uint64_t bytes)>& admit = {});

}  // namespace spot
