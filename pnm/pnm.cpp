#include "pnm/pnm.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace spot {
namespace {

// "<path>: <system description>\n", the form of every open, write and close
// failure.
pnm_error system_error(const std::string& path, int err) {
    return pnm_error(path + ": " + std::strerror(err) + "\n");
}

__attribute__((format(printf, 1, 2))) std::string format_message(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string s(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    std::vsnprintf(s.data(), s.size() + 1, format, again);
    va_end(again);
    return s;
}

bool is_header_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The whole raster, read in chunks that grow with what has arrived: a header
// that claims far more than the stream holds costs at most twice the bytes
// actually present before the size message.
std::vector<unsigned char> read_raster(std::FILE* stream, std::size_t need, const char* path,
                                       const char* progname) {
    constexpr std::size_t first_chunk = std::size_t{1} << 16;
    std::vector<unsigned char> raw;
    std::size_t got = 0;
    // A regular file that holds the whole raster needs no growing and none
    // of its copies.
    struct stat st;
    const long pos = std::ftell(stream);
    if (pos >= 0 && fstat(fileno(stream), &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<uint64_t>(st.st_size) >= static_cast<uint64_t>(pos) + need)
        raw.reserve(need);
    while (got < need) {
        const std::size_t want = std::min(need - got, std::max(got, first_chunk));
        raw.resize(got + want);
        const std::size_t n = std::fread(raw.data() + got, 1, want, stream);
        got += n;
        if (n < want)
            throw pnm_error(format_message("%s: File size and PNM header mismatch for file %s\n",
                                           progname, path));
    }
    return raw;
}

// Rows of a band. Files are row-major and pictures column-major, so both
// directions go band by band: in a band, each column of a plane is one run of
// 512 doubles (a 4 KiB page) instead of one sample per cache line and page.
constexpr std::size_t band_rows = 512;

// Most bytes a band of output lines may take; very wide pictures get fewer
// rows per band, down to one line.
constexpr std::size_t band_bytes = std::size_t{8} << 20;

// Fills the double buffer from the raster. Byte samples go through a table so
// that the inner loop is one lookup per sample.
void convert_raster(const unsigned char* raw, buffer<double>& img, int32_t width, int32_t step,
                    int32_t maxval) {
    const std::size_t rows = static_cast<std::size_t>(img.rows);
    const std::size_t cols = static_cast<std::size_t>(img.cols);
    const std::size_t planes = static_cast<std::size_t>(img.planes);
    const std::size_t plane = rows * cols;
    const std::size_t bps = maxval > 255 ? 2 : 1;
    const std::size_t pixel_step = static_cast<std::size_t>(step) * planes * bps;
    const std::size_t row_step = static_cast<std::size_t>(step) * static_cast<std::size_t>(width) *
                                 planes * bps;

    double table[256];
    if (bps == 1) {
        for (int k = 0; k < 256; ++k) {
            if (maxval == 255)
                table[k] = k * 0.00392156862745098;
            else
                table[k] = k >= maxval ? 1.0 : k / static_cast<double>(maxval);
        }
    }
    const double scale = static_cast<double>(maxval);
    // A picture of 0 columns may still claim billions of rows.
    if (cols == 0) return;
    for (std::size_t r0 = 0; r0 < rows; r0 += band_rows) {
        const std::size_t n = std::min(band_rows, rows - r0);
        const unsigned char* s = raw + r0 * row_step;
        double* d = img.data + r0;
        for (std::size_t c = 0; c < cols; ++c, s += pixel_step, d += rows) {
            for (std::size_t p = 0; p < planes; ++p) {
                const unsigned char* sp = s + p * bps;
                double* dp = d + p * plane;
                if (bps == 1) {
                    for (std::size_t i = 0; i < n; ++i) dp[i] = table[sp[i * row_step]];
                } else {
                    for (std::size_t i = 0; i < n; ++i) {
                        const unsigned char* q = sp + i * row_step;
                        const int32_t v = q[0] * 256 + q[1];
                        dp[i] = v >= maxval ? 1.0 : v / scale;
                    }
                }
            }
        }
    }
}

// The rest of a read once the header is in: type, maxval and size checks,
// then the raster. `close_input` runs once the raster has been read.
template <typename Close>
owned_buffer<double> read_body(std::FILE* stream, const pnm_header& h, const char* path,
                               const char* progname, bool halve, Close close_input) {
    int32_t planes;
    if (h.magic == pnm_magic_p5)
        planes = 1;
    else if (h.magic == pnm_magic_p6)
        planes = 3;
    else
        throw pnm_error(format_message("%s: PNM type %d not supported.\n", progname, h.magic));

    if (h.maxval < 1 || h.maxval > 65535)
        throw pnm_error(format_message("%s: PNM maxval %d not supported (1 to 65535) in file %s\n",
                                       progname, h.maxval, path));
    const std::size_t bps = h.maxval > 255 ? 2 : 1;

    // width and height are at most INT32_MAX, so the sample count fits in 64
    // bits; the byte and double blocks must also fit in an object.
    const uint64_t count = static_cast<uint64_t>(h.width) * static_cast<uint64_t>(h.height) *
                           static_cast<uint64_t>(planes);
    if (count > static_cast<uint64_t>(PTRDIFF_MAX) / sizeof(double))
        throw pnm_error(format_message("%s: PNM image of %d x %d is too large in file %s\n",
                                       progname, h.width, h.height, path));

    std::vector<unsigned char> raw =
        read_raster(stream, static_cast<std::size_t>(count) * bps, path, progname);
    close_input();

    const int32_t step = halve ? 2 : 1;
    owned_buffer<double> img = new_double_buffer(h.height / step, h.width / step, planes);
    convert_raster(raw.data(), *img, h.width, step, h.maxval);
    return img;
}

// From 2^62 up, every double is a multiple of 256.
constexpr double whole_multiples = 4611686018427387904.0;

unsigned char to_byte_exact(double value) {
    const double f = std::floor(value * 255.5);
    // Such values have 0 as their low eight bits; NaN is written as 0 too.
    if (!(f > -whole_multiples && f < whole_multiples)) return 0;
    return static_cast<unsigned char>(static_cast<uint64_t>(static_cast<int64_t>(f)) & 0xFFu);
}

inline unsigned char to_byte(double value) {
    const double t = value * 255.5;
    // From 0 up, truncation is the floor, and below 2^31 it fits an int32:
    // the same byte as the exact path without a call to floor.
    if (t >= 0.0 && t < 2147483648.0)
        return static_cast<unsigned char>(static_cast<int32_t>(t) & 0xFF);
    return to_byte_exact(value);
}

}  // namespace

void stream_closer::operator()(std::FILE* f) const noexcept {
    if (f && f != stdin && f != stdout && f != stderr) std::fclose(f);
}

// ---------------------------------------------------------------------------
// Header tokenizer.

int pnm_getc(std::FILE* stream) {
    int c = std::fgetc(stream);
    if (c == EOF) throw pnm_error("pnm_getc: EOF / read error\n");
    if (c == '#') {
        do {
            c = std::fgetc(stream);
            if (c == EOF) throw pnm_error("pnm_getc: EOF / read error\n");
        } while (c != '\n' && c != '\r');
    }
    return c;
}

int32_t pnm_getint(std::FILE* stream) {
    int c;
    do c = pnm_getc(stream);
    while (is_header_space(c));
    if (c < '0' || c > '9') throw pnm_error("pnm_getint: junk in file where an integer should be\n");
    int64_t value = 0;
    do {
        value = value * 10 + (c - '0');
        if (value > INT32_MAX)
            throw pnm_error("pnm_getint: number in header larger than 2147483647\n");
        c = pnm_getc(stream);
    } while (c >= '0' && c <= '9');
    return static_cast<int32_t>(value);
}

int32_t pnm_getmagic(std::FILE* stream) {
    const int first = std::fgetc(stream);
    if (first == EOF) throw pnm_error("EOF / read error reading magic number\n");
    const int second = std::fgetc(stream);
    if (second == EOF) throw pnm_error("EOF / read error reading magic number\n");
    return first * 256 + second;
}

void pnm_readhead_stream(std::FILE* stream, pnm_header& header) {
    header.magic = pnm_getmagic(stream);
    header.width = pnm_getint(stream);
    header.height = pnm_getint(stream);
    header.maxval = pnm_getint(stream);
}

pnm_header pnm_readhead(const char* path) {
    pnm_header header;
    if (std::strcmp(path, "-") == 0) {
        header.stream.reset(stdin);
    } else {
        header.stream.reset(std::fopen(path, "rb"));
        if (!header.stream) throw system_error(path, errno);
        // A directory opens for reading on some systems and then fails at the
        // first byte; report it as what it is.
        struct stat st;
        if (fstat(fileno(header.stream.get()), &st) == 0 && S_ISDIR(st.st_mode))
            throw system_error(path, EISDIR);
    }
    pnm_readhead_stream(header.stream.get(), header);
    return header;
}

owned_buffer<double> read_pnm_stream(std::FILE* stream, const char* path, const char* progname,
                                     bool halve) {
    pnm_header header;
    pnm_readhead_stream(stream, header);
    return read_body(stream, header, path, progname, halve, [] {});
}

owned_buffer<double> read_pnm_image(const char* path, const char* progname, bool halve) {
    pnm_header header = pnm_readhead(path);
    std::FILE* stream = header.stream.get();
    return read_body(stream, header, path, progname, halve, [&header] { header.stream.reset(); });
}

// ---------------------------------------------------------------------------
// Writer.

pnm_output pnm_writehead(const char* path, int32_t magic, int32_t rows, int32_t cols) {
    if (magic != pnm_magic_p5 && magic != pnm_magic_p6)
        throw pnm_error("pnm_writehead: Can only write P5 and P6 types\n");
    try {
        pnm_output out(path);
        char header[64];
        const int n = std::snprintf(header, sizeof header, "%c%c\n%d %d\n%d\n", 'P',
                                    magic == pnm_magic_p5 ? '5' : '6', cols, rows, 255);
        out.write(header, static_cast<std::size_t>(n));
        return out;
    } catch (const file_write_error& e) {
        throw pnm_error(std::string(e.what()) + "\n");
    }
}

void pnm_finish(pnm_output& out) {
    try {
        out.commit();
    } catch (const file_write_error& e) {
        throw pnm_error(std::string(e.what()) + "\n");
    }
}

int write_pnm_image(const char* path, const buffer<double>& picture) {
    int32_t magic;
    if (picture.planes == 1) {
        magic = pnm_magic_p5;
    } else if (picture.planes == 3) {
        magic = pnm_magic_p6;
    } else {
        std::fputs("ERROR:Only grey-scale and RGB images are supported.\n", stdout);
        return 1;
    }

    pnm_output out = pnm_writehead(path, magic, picture.rows, picture.cols);
    const std::size_t rows = static_cast<std::size_t>(picture.rows);
    const std::size_t cols = static_cast<std::size_t>(picture.cols);
    const std::size_t planes = static_cast<std::size_t>(picture.planes);
    const std::size_t plane = rows * cols;
    const std::size_t line = cols * planes;
    if (rows != 0 && line != 0) {
        const std::size_t band = std::max<std::size_t>(
            1, std::min(std::min(band_rows, rows), band_bytes / line));
        std::vector<unsigned char> lines(band * line);
        for (std::size_t r0 = 0; r0 < rows; r0 += band) {
            const std::size_t n = std::min(band, rows - r0);
            const double* s = picture.data + r0;
            unsigned char* d = lines.data();
            // Samples of a pixel side by side, pixels left to right.
            for (std::size_t c = 0; c < cols; ++c, s += rows, d += planes) {
                for (std::size_t p = 0; p < planes; ++p) {
                    const double* sp = s + p * plane;
                    unsigned char* dp = d + p;
                    for (std::size_t i = 0; i < n; ++i) dp[i * line] = to_byte(sp[i]);
                }
            }
            const std::size_t size = n * line;
            try {
                out.write(lines.data(), size);
            } catch (const file_write_error& e) {
                throw pnm_error(std::string(e.what()) + "\n");  // `out` removes the temporary file
            }
        }
    }
    pnm_finish(out);
    return 0;
}

}  // namespace spot
