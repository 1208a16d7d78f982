#include "imageio/parallel_deflate.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "core/parallel.h"

namespace spot {
namespace {

// Bands of about this many raw bytes: enough of them to share out at 16
// megapixels, few enough that a band's history costs little. Fixed by the
// picture's size only, so that the bytes do not depend on the thread count.
constexpr std::size_t png_band_bytes = std::size_t{512} << 10;
constexpr std::size_t tiff_strip_bytes = std::size_t{256} << 10;
constexpr int level = 6;  // zlib's default, and libvips's
constexpr std::size_t window = 32768;
constexpr std::size_t chunk_bytes = std::size_t{64} << 10;    // rows filled at a time
constexpr std::size_t output_chunk = std::size_t{64} << 10;  // output grown by

void check_picture(int32_t width, int32_t height, int32_t channels, const char* format) {
    if (channels != 1 && channels != 3)
        throw std::invalid_argument("only grey and RGB pictures can be written");
    if (width < 0 || height < 0) throw std::invalid_argument("picture size must not be negative");
    if (width == 0 || height == 0)
        throw std::runtime_error(std::string("a picture without pixels cannot be written as ") + format);
}

struct zstream {
    z_stream s{};
    bool open = false;
    ~zstream() {
        if (open) deflateEnd(&s);
    }
};

[[noreturn]] void zlib_failed() { throw std::runtime_error("zlib cannot compress the picture"); }

void put32be(std::vector<unsigned char>& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(v >> shift));
}

// A chunk: length, type, data, CRC of type and data.
void put_chunk(std::vector<unsigned char>& out, const char* type, const unsigned char* data,
               std::size_t size) {
    put32be(out, static_cast<uint32_t>(size));
    const std::size_t at = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data, data + size);
    put32be(out, static_cast<uint32_t>(
                     crc32(0, out.data() + at, static_cast<uInt>(size + 4))));
}

int32_t rows_for(std::size_t line, std::size_t bytes, int32_t height) {
    return static_cast<int32_t>(
        std::clamp<std::size_t>(bytes / std::max<std::size_t>(line, 1), 1, static_cast<std::size_t>(height)));
}

// Deflates into `out`, which grows with what comes out.
class deflating {
public:
    deflating(z_stream& s, std::vector<unsigned char>& out) : s_(s), out_(out), used_(out.size()) {}
    void feed(const unsigned char* data, std::size_t size) {
        s_.next_in = const_cast<unsigned char*>(data);
        s_.avail_in = static_cast<uInt>(size);
        while (s_.avail_in > 0) run(Z_NO_FLUSH);
    }
    // Z_FINISH or Z_SYNC_FLUSH: everything out.
    void finish(int flush) {
        s_.next_in = nullptr;
        s_.avail_in = 0;
        for (;;) {
            const int status = run(flush);
            if (flush == Z_FINISH ? status == Z_STREAM_END : s_.avail_out != 0) break;
        }
        out_.resize(used_);
    }

private:
    int run(int flush) {
        if (out_.size() - used_ < output_chunk / 2) out_.resize(used_ + output_chunk);
        s_.next_out = out_.data() + used_;
        s_.avail_out = static_cast<uInt>(out_.size() - used_);
        const int status = deflate(&s_, flush);
        if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) zlib_failed();
        used_ = out_.size() - s_.avail_out;
        return status;
    }
    z_stream& s_;
    std::vector<unsigned char>& out_;
    std::size_t used_;
};

struct png_band {
    std::vector<unsigned char> deflated;
    uLong adler = 1;
    std::size_t raw = 0;
};

}  // namespace

std::vector<unsigned char> encode_png(int32_t width, int32_t height, int32_t channels,
                                      const row_source& fill, int32_t threads) {
    check_picture(width, height, channels, "PNG");
    const std::size_t line = static_cast<std::size_t>(width) * static_cast<std::size_t>(channels);
    if (line + 1 > 0x7fffffff / 2) throw std::invalid_argument("PNG rows too long");
    const int32_t band = rows_for(line + 1, png_band_bytes, height);
    const int64_t bands = (height + int64_t{band} - 1) / band;
    // Rows before a band that fill its history window.
    const int32_t history = static_cast<int32_t>((window + line) / (line + 1));
    std::vector<png_band> out(static_cast<std::size_t>(bands));
    const int32_t workers = bands > 1 ? resolve_threads(threads) : 1;
    parallel_for(workers, bands, [&](int64_t b, int32_t) {
        const int32_t r0 = static_cast<int32_t>(b * band);
        const int32_t n = std::min(band, height - r0);
        zstream z;
        if (deflateInit2(&z.s, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) zlib_failed();
        z.open = true;
        static const unsigned char none = 0;  // filter type of every row
        // A few rows at a time, so that a thread holds little beside zlib.
        const int32_t step = std::max<int32_t>(1, static_cast<int32_t>(chunk_bytes / line));
        std::vector<unsigned char> rows(static_cast<std::size_t>(std::min(std::max(step, history), height)) *
                                        line);
        const int32_t before = std::min(history, r0);
        if (before > 0) {
            // The filtered rows just before, as the decoder will have them.
            fill(r0 - before, before, rows.data());
            std::vector<unsigned char> dict;
            dict.reserve(static_cast<std::size_t>(before) * (line + 1));
            for (int32_t i = 0; i < before; ++i) {
                dict.push_back(none);
                const unsigned char* row = rows.data() + static_cast<std::size_t>(i) * line;
                dict.insert(dict.end(), row, row + line);
            }
            const std::size_t keep = std::min(dict.size(), window);
            if (deflateSetDictionary(&z.s, dict.data() + dict.size() - keep, static_cast<uInt>(keep)) !=
                Z_OK)
                zlib_failed();
        }
        png_band& o = out[static_cast<std::size_t>(b)];
        o.raw = static_cast<std::size_t>(n) * (line + 1);
        deflating sink(z.s, o.deflated);
        for (int32_t i0 = 0; i0 < n; i0 += step) {
            const int32_t m = std::min(step, n - i0);
            fill(r0 + i0, m, rows.data());
            for (int32_t i = 0; i < m; ++i) {
                const unsigned char* row = rows.data() + static_cast<std::size_t>(i) * line;
                sink.feed(&none, 1);
                sink.feed(row, line);
                o.adler = adler32(o.adler, &none, 1);
                o.adler = adler32(o.adler, row, static_cast<uInt>(line));
            }
        }
        // Every band but the last ends on a byte boundary without a final
        // block, so that the next one continues the stream.
        sink.finish(b == bands - 1 ? Z_FINISH : Z_SYNC_FLUSH);
    });

    std::vector<unsigned char> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<unsigned char> ihdr;
    put32be(ihdr, static_cast<uint32_t>(width));
    put32be(ihdr, static_cast<uint32_t>(height));
    // 8 bits, grey (0) or RGB (2), deflate, adaptive filtering, no interlace.
    for (const unsigned char v : {8, channels == 1 ? 0 : 2, 0, 0, 0}) ihdr.push_back(v);
    put_chunk(png, "IHDR", ihdr.data(), ihdr.size());
    // The zlib header (32 KiB window, default level), the bands, the check.
    const unsigned char header[2] = {0x78, 0x9c};
    put_chunk(png, "IDAT", header, 2);
    uLong adler = 1;
    for (const png_band& o : out) {
        put_chunk(png, "IDAT", o.deflated.data(), o.deflated.size());
        adler = adler32_combine(adler, o.adler, static_cast<z_off_t>(o.raw));
    }
    std::vector<unsigned char> check;
    put32be(check, static_cast<uint32_t>(adler));
    put_chunk(png, "IDAT", check.data(), check.size());
    put_chunk(png, "IEND", nullptr, 0);
    return png;
}

namespace {

// A TIFF in little-endian order, classic or BigTIFF.
struct tiff_writer {
    bool big;
    std::vector<unsigned char>& out;

    void put(uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
    }
    int offset_bytes() const { return big ? 8 : 4; }
};

struct tiff_entry {
    uint16_t tag, type;  // type 3 SHORT, 4 LONG, 5 RATIONAL, 16 LONG8
    std::vector<uint64_t> values;
};

int type_bytes(uint16_t type) { return type == 3 ? 2 : type == 4 ? 4 : 8; }

}  // namespace

std::vector<unsigned char> encode_deflate_tiff(int32_t width, int32_t height, int32_t channels,
                                               const row_source& fill, int32_t threads) {
    check_picture(width, height, channels, "TIFF");
    const std::size_t line = static_cast<std::size_t>(width) * static_cast<std::size_t>(channels);
    if (line > 0x7fffffff) throw std::invalid_argument("TIFF rows too long");
    const int32_t strip = rows_for(line, tiff_strip_bytes, height);
    const int64_t strips = (height + int64_t{strip} - 1) / strip;
    std::vector<std::vector<unsigned char>> data(static_cast<std::size_t>(strips));
    const int32_t workers = strips > 1 ? resolve_threads(threads) : 1;
    parallel_for(workers, strips, [&](int64_t k, int32_t) {
        const int32_t r0 = static_cast<int32_t>(k * strip);
        const int32_t n = std::min(strip, height - r0);
        std::vector<unsigned char> rows(static_cast<std::size_t>(n) * line);
        fill(r0, n, rows.data());
        // Horizontal predictor: each sample less the same sample of the
        // pixel to its left.
        const std::size_t ch = static_cast<std::size_t>(channels);
        for (int32_t i = 0; i < n; ++i) {
            unsigned char* row = rows.data() + static_cast<std::size_t>(i) * line;
            for (std::size_t j = line; j-- > ch;) row[j] = static_cast<unsigned char>(row[j] - row[j - ch]);
        }
        zstream z;
        if (deflateInit(&z.s, level) != Z_OK) zlib_failed();
        z.open = true;
        deflating sink(z.s, data[static_cast<std::size_t>(k)]);
        sink.feed(rows.data(), rows.size());
        sink.finish(Z_FINISH);
    });

    uint64_t total = 0;
    for (const auto& d : data) total += d.size();
    // Room for the header, the directory and its arrays past the strips.
    const uint64_t overhead = 64 + 16 * static_cast<uint64_t>(strips) + 20 * 16;
    std::vector<unsigned char> out;
    out.reserve(static_cast<std::size_t>(total + overhead));
    tiff_writer w{total + overhead > 0xffffffffull, out};
    out.push_back('I'), out.push_back('I');
    if (w.big) {
        w.put(43, 2), w.put(8, 2), w.put(0, 2);
        w.put(0, 8);  // directory offset, set below
    } else {
        w.put(42, 2);
        w.put(0, 4);
    }
    std::vector<uint64_t> offsets, counts;
    for (const auto& d : data) {
        offsets.push_back(out.size());
        counts.push_back(d.size());
        out.insert(out.end(), d.begin(), d.end());
    }
    data.clear();
    if (out.size() % 2) out.push_back(0);  // directories start on a word boundary

    const uint16_t offset_type = w.big ? 16 : 4;
    const std::vector<uint64_t> bits(static_cast<std::size_t>(channels), 8);
    const std::vector<tiff_entry> entries = {
        {256, 4, {static_cast<uint64_t>(width)}},
        {257, 4, {static_cast<uint64_t>(height)}},
        {258, 3, bits},
        {259, 3, {8}},                       // deflate
        {262, 3, {channels == 1 ? 1u : 2u}},  // black is zero, or RGB
        {273, offset_type, offsets},
        {277, 3, {static_cast<uint64_t>(channels)}},
        {278, 4, {static_cast<uint64_t>(strip)}},
        {279, offset_type, counts},
        {282, 5, {72, 1}},  // 72 pixels per inch, as libvips writes by default
        {283, 5, {72, 1}},
        {284, 3, {1}},  // samples of a pixel side by side
        {296, 3, {2}},  // inches
        {317, 3, {2}},  // horizontal predictor
    };
    const int ob = w.offset_bytes();
    const uint64_t dir = out.size();
    const uint64_t entry_bytes = w.big ? 20 : 12;
    uint64_t extra = dir + (w.big ? 8 : 2) + entries.size() * entry_bytes + static_cast<uint64_t>(ob);
    // The directory, with values that do not fit in an entry placed after it.
    std::vector<unsigned char> tail;
    w.put(entries.size(), w.big ? 8 : 2);
    for (const tiff_entry& e : entries) {
        const uint64_t count = e.type == 5 ? e.values.size() / 2 : e.values.size();
        const uint64_t bytes = e.values.size() * static_cast<uint64_t>(e.type == 5 ? 4 : type_bytes(e.type));
        w.put(e.tag, 2), w.put(e.type, 2), w.put(count, ob);
        std::vector<unsigned char> packed;
        tiff_writer p{w.big, packed};
        for (const uint64_t v : e.values) p.put(v, e.type == 5 ? 4 : type_bytes(e.type));
        if (bytes <= static_cast<uint64_t>(ob)) {
            packed.resize(static_cast<std::size_t>(ob), 0);
            out.insert(out.end(), packed.begin(), packed.end());
        } else {
            w.put(extra + tail.size(), ob);
            tail.insert(tail.end(), packed.begin(), packed.end());
            if (tail.size() % 2) tail.push_back(0);
        }
    }
    w.put(0, ob);  // no next directory
    out.insert(out.end(), tail.begin(), tail.end());
    // The first directory's offset in the header.
    for (int i = 0; i < ob; ++i) out[static_cast<std::size_t>((w.big ? 8 : 4) + i)] =
        static_cast<unsigned char>(dir >> (8 * i));
    return out;
}

}  // namespace spot
