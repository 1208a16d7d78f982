#include "app/image_need.h"

#include <unistd.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "detect/memory_estimate.h"
#include "imageio/image_header.h"

namespace spot {

namespace {

image_geometry geometry_of(const image_header& h) {
    image_geometry g;
    g.width = h.width;
    g.height = h.height;
    g.planes = h.planes;
    g.bytes_per_sample = h.bytes_per_sample;
    g.file_bytes = h.file_bytes;
    g.reading_bytes = h.reading_bytes;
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

uint64_t image_need(const image_geometry& g, bool with_mask, bool with_overlay, int32_t threads) {
    if (g.width < 0 || g.height < 0 || g.width > INT32_MAX || g.height > INT32_MAX)
        return std::numeric_limits<uint64_t>::max();
    const uint64_t n = static_cast<uint64_t>(g.width) * static_cast<uint64_t>(g.height);
    const uint64_t np = n * static_cast<uint64_t>(g.planes);
    const memory_estimate e =
        estimate_memory(static_cast<int32_t>(g.height), static_cast<int32_t>(g.width), g.planes,
                        g.bytes_per_sample, with_mask, threads);
    // The outputs go one at a time beside the label image and the blob list
    // (the estimate's pictures, one byte picture among them). A PNG or TIFF
    // picture is deflated in bands that are then joined into the file's
    // bytes; a JPEG one is interleaved, then encoded: up to the picture's
    // size more for the ellipses and the painted labels, which are runs of
    // a few colours and shrink at least by half, and up to twice its size
    // for the overlay, a photo that need not shrink, whose picture has up to
    // three planes (a grey photo under a coloured line). PNM pictures and the
    // tables go out a band or a record at a time.
    const uint64_t overlay = 3 * n;
    const uint64_t beside = with_overlay ? std::max(np, 3 * overlay - std::min(np, 3 * overlay)) : np;
    const uint64_t after = std::max(e.detection, saturated_add(e.pictures, beside));
    return saturated_add(e.level0, std::max(g.reading_bytes, after));
}

uint64_t memory_limit(uint64_t limit) {
    if (limit != 0) return limit;
    const uint64_t available = available_memory_bytes();
    return available != 0 ? available : std::numeric_limits<uint64_t>::max();
}

std::vector<unsigned char> read_standard_input(uint64_t limit) {
    return read_image_stream(STDIN_FILENO, limit, [limit](const image_header& h, uint64_t bytes) {
        // The stream's bytes stay held for the whole job.
        const uint64_t need = saturated_add(bytes, image_need(geometry_of(h), false, true, 0));
        if (need > limit) throw image_error(memory_shortfall(need, limit));
    });
}

}  // namespace spot
