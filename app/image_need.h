// The memory one image's job takes, from the size its header declares
// before any pixel is read: what a batch needs to schedule images, and what
// a stream needs to know how much of it to read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "imageio/image_reader.h"

namespace spot {

struct image_geometry {
    int64_t width = 0, height = 0;
    int32_t planes = 0;            // of the detector's image: 1 grey, 3 colour
    int32_t bytes_per_sample = 1;  // as decoded
    uint64_t file_bytes = 0;       // the whole file, when the header says it (PNM); else 0
    uint64_t reading_bytes = 0;    // held by the read beside the image (imageio/image_header.h)
};

enum class peek_status {
    known,      // `geometry` is filled
    need_more,  // an image so far, but the size comes later
    unknown,    // an image whose size cannot be found this way
    not_image   // no format the readers take starts like this
};

// From the first `size` bytes of a file or stream.
peek_status peek_geometry(const unsigned char* data, std::size_t size, image_geometry& geometry);

// Of what `options` reads of a file (its page, level and region), from its
// header through the image reader (its directory, wherever it lies, for a
// TIFF).
peek_status peek_file_geometry(const std::string& path, const read_options& options,
                               image_geometry& geometry);

// The most one image takes in spots: the detector's peak
// (detect/memory_estimate.h, with `threads` as in detector_parameters), or
// while it is read what the read holds (`reading_bytes`: the file only where
// its loader takes it whole, the page only where it is decoded whole), or
// while its outputs are written the pictures beside the label image (the
// most with an overlay or a report).
uint64_t image_need(const image_geometry& geometry, bool with_mask, bool with_overlay, int32_t threads);

// `limit` bytes, or with 0 the memory the process can still get (all of it
// when that is not known).
uint64_t memory_limit(uint64_t limit);

// An image on standard input: identified by its first bytes and refused at
// once when no image starts so; read no further than its header says (PNM),
// than 67.1 MB (64 MiB) while its size is not known, or than `limit`; refused as soon
// as its header shows a need above `limit`. Throws image_error.
std::vector<unsigned char> read_standard_input(uint64_t limit);

}  // namespace spot
