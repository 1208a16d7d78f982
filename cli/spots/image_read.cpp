#include "cli/spots/image_read.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include "pnm/pnm.h"

namespace spot {

namespace {

// Largest sample block or double buffer a decoder will ask for (1 TiB, the
// most one allocation can get from the allocators the program runs under).
constexpr uint64_t max_block_bytes = uint64_t{1} << 40;

bool checked_product(uint64_t a, uint64_t b, uint64_t& out) {
    if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) return false;
    out = a * b;
    return true;
}

// The maxval token of a PNM header, for reporting colours in the file's own
// range. Returns 255 when the header cannot be parsed; the reader then fails
// with its own message.
int32_t pnm_maxval(const unsigned char* data, std::size_t size) {
    std::size_t pos = 2;
    int32_t values[3] = {0, 0, 0};
    for (int32_t& v : values) {
        for (;;) {
            if (pos >= size) return 255;
            const unsigned char ch = data[pos];
            if (ch == '#') {
                while (pos < size && data[pos] != '\n' && data[pos] != '\r') ++pos;
            } else if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r') {
                ++pos;
            } else {
                break;
            }
        }
        if (data[pos] < '0' || data[pos] > '9') return 255;
        int64_t acc = 0;
        while (pos < size && data[pos] >= '0' && data[pos] <= '9') {
            acc = acc * 10 + (data[pos] - '0');
            if (acc > 65535) return 255;
            ++pos;
        }
        v = static_cast<int32_t>(acc);
    }
    return values[2] >= 1 ? values[2] : 255;
}

decoded_image decode_pnm(const std::vector<unsigned char>& bytes, const std::string& name) {
    std::FILE* stream =
        fmemopen(const_cast<unsigned char*>(bytes.data()), bytes.size(), "rb");
    if (!stream) throw image_error(std::string("cannot open a memory stream: ") + std::strerror(errno));
    stream_ptr owner(stream);
    decoded_image out;
    try {
        out.pixels = read_pnm_stream(stream, name.c_str(), "spots", false);
    } catch (const pnm_error& e) {
        std::string message = e.what();
        while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
            message.pop_back();
        throw image_error(message);
    }
    out.value_max = pnm_maxval(bytes.data(), bytes.size());
    return out;
}

}  // namespace

image_format sniff_format(const unsigned char* d, std::size_t n) {
    static const unsigned char png_magic[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (n >= 8 && std::memcmp(d, png_magic, 8) == 0) return image_format::png;
    if (n >= 3 && d[0] == 0xff && d[1] == 0xd8 && d[2] == 0xff) return image_format::jpeg;
    // Classic TIFF (42) and BigTIFF (43), either byte order.
    if (n >= 4 && ((d[0] == 'I' && d[1] == 'I' && (d[2] == 42 || d[2] == 43) && d[3] == 0) ||
                   (d[0] == 'M' && d[1] == 'M' && d[2] == 0 && (d[3] == 42 || d[3] == 43))))
        return image_format::tiff;
    // Every Netpbm type goes to the PNM reader, which names the ones it refuses.
    if (n >= 2 && d[0] == 'P' && d[1] >= '1' && d[1] <= '7') return image_format::pnm;
    return image_format::unknown;
}

const char* format_name(image_format f) {
    switch (f) {
        case image_format::png: return "PNG";
        case image_format::jpeg: return "JPEG";
        case image_format::tiff: return "TIFF";
        case image_format::pnm: return "PNM";
        case image_format::unknown: break;
    }
    return "unknown";
}

decoded_image decode_image(const std::vector<unsigned char>& bytes, const std::string& name) {
    switch (sniff_format(bytes.data(), bytes.size())) {
        case image_format::png: return raster_to_image(decode_png(bytes.data(), bytes.size()));
        case image_format::jpeg: return raster_to_image(decode_jpeg(bytes.data(), bytes.size()));
        case image_format::tiff: return raster_to_image(decode_tiff(bytes.data(), bytes.size()));
        case image_format::pnm: return decode_pnm(bytes, name);
        case image_format::unknown: break;
    }
    if (bytes.empty()) throw image_error("empty file, not an image");
    throw image_error("unknown image format (not PNG, JPEG, TIFF, PGM or PPM)");
}

std::vector<unsigned char> read_whole_file(const std::string& path) {
    const bool from_stdin = path == "-";
    std::FILE* f = from_stdin ? stdin : std::fopen(path.c_str(), "rb");
    if (!f) throw image_error(std::strerror(errno));
    stream_ptr owner(f);
    std::vector<unsigned char> bytes;
    unsigned char chunk[1 << 16];
    for (;;) {
        const std::size_t got = std::fread(chunk, 1, sizeof chunk, f);
        bytes.insert(bytes.end(), chunk, chunk + got);
        if (got < sizeof chunk) break;
    }
    if (std::ferror(f)) throw image_error(std::string("read error: ") + std::strerror(errno));
    return bytes;
}

void sample_raster::allocate(int64_t w, int64_t h, int32_t ch, int32_t pl, bool is_wide) {
    if (w < 0 || h < 0)
        throw image_error("image size " + std::to_string(w) + "x" + std::to_string(h) +
                          " is out of range");
    if (w > max_side || h > max_side)  // the pyramid's limit
        throw image_error("image size " + std::to_string(w) + "x" + std::to_string(h) +
                          " is too large");
    uint64_t pixels = 0, samples = 0, sample_bytes = 0, doubles = 0, double_bytes = 0;
    if (!checked_product(static_cast<uint64_t>(w), static_cast<uint64_t>(h), pixels) ||
        !checked_product(pixels, static_cast<uint64_t>(ch), samples) ||
        !checked_product(samples, is_wide ? 2 : 1, sample_bytes) ||
        !checked_product(pixels, static_cast<uint64_t>(pl), doubles) ||
        !checked_product(doubles, sizeof(double), double_bytes) ||
        sample_bytes > max_block_bytes || double_bytes > max_block_bytes)
        throw image_error("image size " + std::to_string(w) + "x" + std::to_string(h) +
                          " is too large");
    width = static_cast<int32_t>(w);
    height = static_cast<int32_t>(h);
    channels = ch;
    planes = pl;
    wide = is_wide;
    narrow.reset();
    wide_samples.reset();
    const auto n = static_cast<std::size_t>(samples);
    if (wide)
        wide_samples.reset(new uint16_t[n]);
    else
        narrow.reset(new uint8_t[n]);
}

decoded_image raster_to_image(const sample_raster& raster) {
    decoded_image out;
    out.value_max = raster.wide ? 65535 : 255;
    out.pixels = new_double_buffer(raster.height, raster.width, raster.planes);
    buffer<double>& im = *out.pixels;
    const std::size_t plane_size = im.plane_size();
    const auto rows = static_cast<std::size_t>(raster.height);
    const auto channels = static_cast<std::size_t>(raster.channels);
    const auto planes = static_cast<std::size_t>(raster.planes);
    const std::size_t row_samples = raster.row_samples();
    // One source row at a time: consecutive pixels of a row are one column
    // apart in the buffer. 16-bit samples are divided like the PNM reader
    // divides by its maxval, so a 16-bit PNG and PGM of the same samples give
    // the same doubles.
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t p = 0; p < planes; ++p) {
            double* dst = im.data + p * plane_size + r;
            if (raster.wide) {
                const uint16_t* src = raster.wide_samples.get() + r * row_samples + p;
                const uint16_t flip = raster.invert ? 0xffff : 0;
                for (int32_t c = 0; c < raster.width; ++c, src += channels, dst += rows)
                    *dst = static_cast<double>(*src ^ flip) / 65535.0;
            } else {
                const uint8_t* src = raster.narrow.get() + r * row_samples + p;
                const uint8_t flip = raster.invert ? 0xff : 0;
                for (int32_t c = 0; c < raster.width; ++c, src += channels, dst += rows)
                    *dst = static_cast<double>(*src ^ flip) * 0.00392156862745098;
            }
        }
    }
    return out;
}

}  // namespace spot
