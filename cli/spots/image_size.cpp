#include "cli/spots/image_size.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "detect/memory_estimate.h"
#include "imageio/image_reader.h"

namespace spot {

namespace {

// Bytes read from a stream before its header has given the image's size.
constexpr std::size_t header_limit = std::size_t{64} << 20;

uint64_t saturated_add(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                        : a + b;
}

uint32_t be16(const unsigned char* p) { return uint32_t{p[0]} << 8 | p[1]; }
uint32_t be32(const unsigned char* p) { return be16(p) << 16 | be16(p + 2); }

// Binary PGM/PPM: magic, width, height, maxval and one separator, with
// comments, as pnm/pnm.h reads them.
peek_status peek_pnm(const unsigned char* d, std::size_t n, image_geometry& g) {
    if (d[1] != '5' && d[1] != '6') return peek_status::unknown;  // the reader names the type
    std::size_t pos = 2;
    int64_t values[3] = {0, 0, 0};
    for (int64_t& v : values) {
        for (;;) {
            if (pos >= n) return peek_status::need_more;
            if (d[pos] == '#') {
                while (pos < n && d[pos] != '\n' && d[pos] != '\r') ++pos;
            } else if (d[pos] == ' ' || d[pos] == '\t' || d[pos] == '\n' || d[pos] == '\r') {
                ++pos;
            } else {
                break;
            }
        }
        if (d[pos] < '0' || d[pos] > '9') return peek_status::unknown;  // the reader's message
        while (pos < n && d[pos] >= '0' && d[pos] <= '9') {
            v = v * 10 + (d[pos] - '0');
            if (v > INT32_MAX) return peek_status::unknown;
            ++pos;
        }
        if (pos >= n) return peek_status::need_more;
    }
    if (values[2] < 1 || values[2] > 65535) return peek_status::unknown;
    g.width = values[0];
    g.height = values[1];
    g.planes = d[1] == '5' ? 1 : 3;
    g.bytes_per_sample = values[2] > 255 ? 2 : 1;
    g.file_bytes = pos + 1 + static_cast<uint64_t>(g.width) * static_cast<uint64_t>(g.height) *
                                 static_cast<uint64_t>(g.planes * g.bytes_per_sample);
    return peek_status::known;
}

peek_status peek_png(const unsigned char* d, std::size_t n, image_geometry& g) {
    if (n < 26) return peek_status::need_more;
    if (be32(d + 12) != 0x49484452u) return peek_status::unknown;  // "IHDR" comes first
    g.width = be32(d + 16);
    g.height = be32(d + 20);
    const unsigned colour = d[25];
    g.planes = colour == 0 || colour == 4 ? 1 : 3;
    g.bytes_per_sample = d[24] > 8 ? 2 : 1;
    return peek_status::known;
}

// The first start-of-frame marker, past the segments before it.
peek_status peek_jpeg(const unsigned char* d, std::size_t n, image_geometry& g) {
    std::size_t pos = 2;
    for (;;) {
        while (pos < n && d[pos] == 0xff && pos + 1 < n && d[pos + 1] == 0xff) ++pos;  // fill
        if (pos + 4 > n) return peek_status::need_more;
        if (d[pos] != 0xff) return peek_status::unknown;
        const unsigned marker = d[pos + 1];
        if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd8)) {
            pos += 2;
            continue;
        }
        const bool frame = marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 &&
                           marker != 0xcc;
        if (frame) {
            if (pos + 10 > n) return peek_status::need_more;
            g.height = be16(d + pos + 5);
            g.width = be16(d + pos + 7);
            g.planes = d[pos + 9] == 1 ? 1 : 3;
            g.bytes_per_sample = d[pos + 4] > 8 ? 2 : 1;
            return peek_status::known;
        }
        pos += 2 + be16(d + pos + 2);
    }
}

// A TIFF directory's entries for the size; `at` gives the bytes at an offset.
template <typename Read>
peek_status peek_tiff(const unsigned char* d, std::size_t n, image_geometry& g, Read&& at) {
    if (n < 8) return peek_status::need_more;
    const bool little = d[0] == 'I';
    if ((little ? d[2] : d[3]) != 42) return peek_status::unknown;  // BigTIFF: no estimate
    auto u16 = [little](const unsigned char* p) {
        return little ? uint32_t{p[0]} | uint32_t{p[1]} << 8 : be16(p);
    };
    auto u32 = [&](const unsigned char* p) {
        return little ? u16(p) | u16(p + 2) << 16 : be32(p);
    };
    const uint32_t ifd = u32(d + 4);
    std::vector<unsigned char> dir;
    if (!at(ifd, 2, dir)) return peek_status::need_more;
    const uint32_t entries = u16(dir.data());
    if (!at(ifd, 2 + 12 * std::size_t{entries}, dir)) return peek_status::need_more;
    int64_t width = -1, height = -1;
    uint32_t samples = 1, bits = 16;  // bits: the larger size when not given inline
    for (uint32_t k = 0; k < entries; ++k) {
        const unsigned char* e = dir.data() + 2 + 12 * std::size_t{k};
        const uint32_t tag = u16(e), type = u16(e + 2), count = u32(e + 4);
        const uint32_t value = type == 3 ? u16(e + 8) : u32(e + 8);
        if (tag == 256) width = value;
        if (tag == 257) height = value;
        if (tag == 258 && count == 1) bits = value;
        if (tag == 277) samples = value;
    }
    if (width < 0 || height < 0) return peek_status::unknown;
    g.width = width;
    g.height = height;
    g.planes = samples >= 3 ? 3 : 1;
    g.bytes_per_sample = bits > 8 ? 2 : 1;
    return peek_status::known;
}

}  // namespace

peek_status peek_geometry(const unsigned char* data, std::size_t size, image_geometry& g) {
    if (size == 0) return peek_status::need_more;
    const unsigned char* d = data;
    if (size >= 2 && d[0] == 'P' && d[1] >= '1' && d[1] <= '7') return peek_pnm(d, size, g);
    if (size >= 8 && std::memcmp(d, "\x89PNG\r\n\x1a\n", 8) == 0) return peek_png(d, size, g);
    if (size >= 3 && d[0] == 0xff && d[1] == 0xd8 && d[2] == 0xff) return peek_jpeg(d, size, g);
    if (size >= 4 && (std::memcmp(d, "II*\0", 4) == 0 || std::memcmp(d, "MM\0*", 4) == 0))
        return peek_tiff(d, size, g, [&](uint32_t offset, std::size_t n,
                                         std::vector<unsigned char>& out) {
            if (offset > size || n > size - offset) return false;
            out.assign(d + offset, d + offset + n);
            return true;
        });
    // Other formats of the reader: an image, of a size found only by decoding.
    return is_image_start(d, size) ? peek_status::unknown : peek_status::not_image;
}

peek_status peek_file_geometry(const std::string& path, const read_options& options,
                               image_geometry& g) {
    try {
        const image_description d = describe_image_file(path);
        if (d.pages.empty()) return peek_status::unknown;
        // A page or level the file lacks is refused when the file is read.
        const std::size_t page_index = static_cast<std::size_t>(options.page);
        const image_page& page = page_index < d.pages.size() ? d.pages[page_index] : d.pages.front();
        const std::size_t level = static_cast<std::size_t>(options.level);
        const image_size size = level > 0 && level < d.levels.size() ? d.levels[level] : page.size;
        g.width = size.width;
        g.height = size.height;
        if (options.region) {
            const pixel_region& r = *options.region;
            g.width = std::clamp<int64_t>(std::min<int64_t>(r.width, g.width - r.x), 0, g.width);
            g.height = std::clamp<int64_t>(std::min<int64_t>(r.height, g.height - r.y), 0, g.height);
        }
        g.planes = page.bands >= 3 ? 3 : 1;
        g.bytes_per_sample = page.sample_format == "8-bit" || page.sample_format == "uchar" ? 1 : 2;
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
    std::vector<unsigned char> bytes;
    constexpr std::size_t chunk = std::size_t{1} << 16;
    bool at_end = false;
    auto read_some = [&](std::size_t most) {
        const std::size_t old = bytes.size();
        bytes.resize(old + most);
        ssize_t n;
        do n = ::read(STDIN_FILENO, bytes.data() + old, most);
        while (n < 0 && errno == EINTR);
        if (n < 0) throw image_error(std::string("read error: ") + std::strerror(errno));
        bytes.resize(old + static_cast<std::size_t>(n));
        at_end = n == 0;
    };
    while (!at_end && bytes.size() < 16) read_some(16 - bytes.size());

    image_geometry g;
    peek_status status = peek_geometry(bytes.data(), bytes.size(), g);
    if (status == peek_status::not_image || (at_end && bytes.empty()))
        throw image_error(bytes.empty() ? "empty input, not an image"
                                        : "unknown image format (not PNG, JPEG, TIFF, PGM or PPM)");
    bool checked = false;
    while (!at_end) {
        if (status == peek_status::need_more) status = peek_geometry(bytes.data(), bytes.size(), g);
        std::size_t most = chunk;
        if (status == peek_status::known) {
            if (!checked) {
                const uint64_t need =
                    image_need(g, g.file_bytes ? g.file_bytes : bytes.size(), false, true, 0);
                if (need > limit) throw image_error(memory_shortfall(need, limit));
                checked = true;
            }
            if (g.file_bytes != 0) {
                if (bytes.size() >= g.file_bytes) break;  // bytes after the image stay unread
                most = static_cast<std::size_t>(std::min<uint64_t>(chunk, g.file_bytes - bytes.size()));
            }
        } else if (status == peek_status::need_more && bytes.size() >= header_limit) {
            throw image_error("no image size in the first " + format_bytes(header_limit) +
                              " (give such a file by its name)");
        }
        if (bytes.size() >= limit)
            throw image_error("more than the " + format_bytes(limit) + " of memory available");
        read_some(most);
    }
    return bytes;
}

}  // namespace spot
