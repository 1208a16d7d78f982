// The size an image file declares in its header, read before any pixel:
// what a batch needs to know how much memory an image will take, and what a
// stream needs to know how much of it to read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace spot {

struct image_geometry {
    int64_t width = 0, height = 0;
    int32_t planes = 0;            // of the detector's image: 1 grey, 3 colour
    int32_t bytes_per_sample = 1;  // as decoded
    uint64_t file_bytes = 0;       // the whole file, when the header says it (PNM); else 0
};

enum class peek_status {
    known,      // `geometry` is filled
    need_more,  // an image so far, but the size comes later
    unknown,    // an image whose size cannot be found this way
    not_image   // no format the readers take starts like this
};

// From the first `size` bytes of a file or stream.
peek_status peek_geometry(const unsigned char* data, std::size_t size, image_geometry& geometry);

// Of a file, from its header through the image reader (its directory,
// wherever it lies, for a TIFF).
peek_status peek_file_geometry(const std::string& path, image_geometry& geometry);

}  // namespace spot
