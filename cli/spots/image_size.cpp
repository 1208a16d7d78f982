#include "cli/spots/image_size.h"

#include <unistd.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "detect/memory_estimate.h"
#include "imageio/image_header.h"

namespace spot {

namespace {

uint64_t saturated_add(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                        : a + b;
}

image_geometry geometry_of(const image_header& h) {
    image_geometry g;
    g.width = h.width;
    g.height = h.height;
    g.planes = h.planes;
    g.bytes_per_sample = h.bytes_per_sample;
    g.file_bytes = h.file_bytes;
    return g;
}

}  // namespace

peek_status peek_geometry(const unsigned char* data, std::size_t size, image_geometry& g) {
    if (size == 0) return peek_status::need_more;
    try {
        image_header h;
        read_options everything;
        everything.max_pixels = 0;
        if (!stream_header(data, size, everything, h)) return peek_status::need_more;
        g = geometry_of(h);
        return peek_status::known;
    } catch (const image_error&) {
        return is_image_start(data, size) ? peek_status::unknown : peek_status::not_image;
    }
}

peek_status peek_file_geometry(const std::string& path, const read_options& options,
                               image_geometry& g) {
    try {
        g = geometry_of(read_image_header(path, options));
        g.file_bytes = 0;
        return peek_status::known;
    } catch (const std::exception&) {
        return peek_status::unknown;  // the reader says why when it reads the file
    }
}

uint64_t image_need(const image_geometry& g, uint64_t file_bytes, bool with_mask, bool with_overlay,
                    int32_t threads) {
    if (g.width < 0 || g.height < 0 || g.width > INT32_MAX || g.height > INT32_MAX)
        return std::numeric_limits<uint64_t>::max();
    const uint64_t n = static_cast<uint64_t>(g.width) * static_cast<uint64_t>(g.height);
    const uint64_t np = n * static_cast<uint64_t>(g.planes);
    const memory_estimate e =
        estimate_memory(static_cast<int32_t>(g.height), static_cast<int32_t>(g.width), g.planes,
                        g.bytes_per_sample, with_mask, threads);
    // While it is read: the file's bytes and a decoder's own copy of the
    // image, for the formats that are not decoded a band at a time.
    const uint64_t reading = saturated_add(file_bytes, np * static_cast<uint64_t>(g.bytes_per_sample));
    // The outputs go one at a time beside the label image and the blob list
    // (the estimate's pictures, one byte picture among them): a PNG, JPEG or
    // TIFF picture also has its interleaved copy, then its encoded bytes; an
    // overlay of up to three planes has a 4-byte label plane while it is
    // drawn. PNM pictures and the tables go out a band or a record at a time.
    const uint64_t beside = with_overlay ? std::max(np, 7 * n - std::min(np, 7 * n)) : np;
    const uint64_t after = std::max(e.detection, e.pictures + beside);
    return saturated_add(e.level0, std::max(reading, after));
}

uint64_t memory_limit(uint64_t limit) {
    if (limit != 0) return limit;
    const uint64_t available = available_memory_bytes();
    return available != 0 ? available : std::numeric_limits<uint64_t>::max();
}

std::vector<unsigned char> read_standard_input(uint64_t limit) {
    return read_image_stream(STDIN_FILENO, limit, [limit](const image_header& h, uint64_t bytes) {
        const uint64_t need = image_need(geometry_of(h), bytes, false, true, 0);
        if (need > limit) throw image_error(memory_shortfall(need, limit));
    });
}

}  // namespace spot
