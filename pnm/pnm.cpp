#include "pnm/pnm.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <functional>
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
// actually present before the size message. For streams whose size is not
// known (standard input, pipes, memory streams).
std::vector<unsigned char> read_raster(std::FILE* stream, std::size_t need, const char* path,
                                       const char* progname) {
    constexpr std::size_t first_chunk = std::size_t{1} << 16;
    std::vector<unsigned char> raw;
    std::size_t got = 0;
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

// Whether the stream is a regular file holding at least `need` more bytes.
bool holds(std::FILE* stream, std::size_t need) {
    struct stat st;
    const long pos = std::ftell(stream);
    return pos >= 0 && fstat(fileno(stream), &st) == 0 && S_ISREG(st.st_mode) &&
           static_cast<uint64_t>(st.st_size) >= static_cast<uint64_t>(pos) + need;
}

// Rows of a band. Files are row-major and pictures column-major, so both
// directions go band by band: in a band, each column of a plane is one run of
// samples instead of one sample per cache line and page.
constexpr std::size_t band_rows = 512;

// Most bytes a band of file lines may take; very wide pictures get fewer
// rows per band, down to one line. Lines are never empty here: a picture
// without pixels has no raster to go band by band.
constexpr std::size_t band_bytes = std::size_t{8} << 20;

std::size_t rows_per_band(std::size_t rows, std::size_t line_bytes) {
    return std::max<std::size_t>(1, std::min(std::min(band_rows, rows), band_bytes / line_bytes));
}

// Puts file rows first .. first + n - 1 of the kept rows (every `step`-th
// file row from `lines`, whose rows are `line` bytes apart) into `img`.
// `words` is scratch for two-byte samples.
void store_band(sample_image& img, int32_t first, int32_t n, const unsigned char* lines,
                std::size_t line, int32_t step, std::vector<uint16_t>& words) {
    const std::size_t planes = static_cast<std::size_t>(img.planes());
    const std::size_t cols = static_cast<std::size_t>(img.cols());
    const std::size_t kept = cols * planes;
    const std::size_t row_step = line * static_cast<std::size_t>(step);
    if (!img.wide()) {
        if (step == 1) {
            img.put_rows(first, n, lines, line, img.planes());
            return;
        }
        // Every second pixel of every second row: a pixel is `step` pixels on.
        img.put_rows(first, n, lines, row_step, img.planes() * step);
        return;
    }
    // Two bytes per sample, most significant first, into native words.
    words.resize(static_cast<std::size_t>(n) * kept);
    const std::size_t pixel_step = planes * static_cast<std::size_t>(step) * 2;
    for (int32_t i = 0; i < n; ++i) {
        const unsigned char* s = lines + static_cast<std::size_t>(i) * row_step;
        uint16_t* d = words.data() + static_cast<std::size_t>(i) * kept;
        for (std::size_t c = 0; c < cols; ++c, s += pixel_step)
            for (std::size_t p = 0; p < planes; ++p)
                d[c * planes + p] = static_cast<uint16_t>(s[2 * p] * 256 + s[2 * p + 1]);
    }
    img.put_rows(first, n, words.data(), kept, img.planes());
}

// The rest of a read once the header is in: type, maxval and size checks,
// then the raster, band by band into the samples. `close_input` runs once
// the raster has been read.
template <typename Close>
sample_image read_body(std::FILE* stream, const pnm_header& h, const char* path,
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
    // bits; the samples, and the doubles a caller may make of them, must
    // also fit in an object, and the sides in the pyramid.
    const uint64_t count = static_cast<uint64_t>(h.width) * static_cast<uint64_t>(h.height) *
                           static_cast<uint64_t>(planes);
    if (count > static_cast<uint64_t>(PTRDIFF_MAX) / sizeof(double) || h.width > max_side ||
        h.height > max_side)
        throw pnm_error(format_message("%s: PNM image of %d x %d is too large in file %s\n",
                                       progname, h.width, h.height, path));
    const std::size_t need = static_cast<std::size_t>(count) * bps;
    const std::size_t line = static_cast<std::size_t>(h.width) * static_cast<std::size_t>(planes) * bps;
    const int32_t step = halve ? 2 : 1;
    std::vector<uint16_t> words;
    // No raster to read, however many rows or columns the empty side has.
    if (need == 0) {
        close_input();
        return sample_image(h.height / step, h.width / step, planes, h.maxval);
    }

    if (!holds(stream, need)) {
        // Size unknown or too short: the bytes first, the samples after.
        std::vector<unsigned char> raw = read_raster(stream, need, path, progname);
        close_input();
        sample_image img(h.height / step, h.width / step, planes, h.maxval);
        const std::size_t band = rows_per_band(static_cast<std::size_t>(img.rows()), line);
        for (int32_t r0 = 0; r0 < img.rows(); r0 += static_cast<int32_t>(band)) {
            const int32_t n = std::min(static_cast<int32_t>(band), img.rows() - r0);
            store_band(img, r0, n, raw.data() + static_cast<std::size_t>(r0) * step * line, line,
                       step, words);
        }
        return img;
    }

    // A regular file that holds the raster: one band of lines at a time,
    // straight into the samples.
    sample_image img(h.height / step, h.width / step, planes, h.maxval);
    const std::size_t band = rows_per_band(static_cast<std::size_t>(img.rows()), line * step);
    std::vector<unsigned char> lines;
    for (int32_t r0 = 0; r0 < img.rows(); r0 += static_cast<int32_t>(band)) {
        const int32_t n = std::min(static_cast<int32_t>(band), img.rows() - r0);
        // The file rows of kept rows r0 .. r0 + n - 1; with halving, the
        // odd row after the last kept one is not needed.
        const std::size_t file_rows = static_cast<std::size_t>(n - 1) * step + 1;
        const std::size_t bytes = file_rows * line;
        lines.resize(bytes);
        if (std::fread(lines.data(), 1, bytes, stream) != bytes)
            throw pnm_error(format_message("%s: File size and PNM header mismatch for file %s\n",
                                           progname, path));
        store_band(img, r0, n, lines.data(), line, step, words);
        // Skip the odd row that follows before the next band.
        if (step == 2 && r0 + n < img.rows()) {
            if (std::fseek(stream, static_cast<long>(line), SEEK_CUR) != 0)
                throw pnm_error(format_message(
                    "%s: File size and PNM header mismatch for file %s\n", progname, path));
        }
    }
    close_input();
    return img;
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

sample_image read_pnm_samples_stream(std::FILE* stream, const char* path, const char* progname,
                                     bool halve) {
    pnm_header header;
    pnm_readhead_stream(stream, header);
    return read_body(stream, header, path, progname, halve, [] {});
}

sample_image read_pnm_samples(const char* path, const char* progname, bool halve) {
    pnm_header header = pnm_readhead(path);
    std::FILE* stream = header.stream.get();
    return read_body(stream, header, path, progname, halve, [&header] { header.stream.reset(); });
}

owned_buffer<double> read_pnm_stream(std::FILE* stream, const char* path, const char* progname,
                                     bool halve) {
    return sample_doubles(read_pnm_samples_stream(stream, path, progname, halve));
}

owned_buffer<double> read_pnm_image(const char* path, const char* progname, bool halve) {
    return sample_doubles(read_pnm_samples(path, progname, halve));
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

int write_pnm_rows(const char* path, int32_t rows, int32_t cols, int32_t planes,
                   const std::function<void(int32_t, int32_t, unsigned char*)>& fill) {
    int32_t magic;
    if (planes == 1) {
        magic = pnm_magic_p5;
    } else if (planes == 3) {
        magic = pnm_magic_p6;
    } else {
        std::fputs("ERROR:Only grey-scale and RGB images are supported.\n", stdout);
        return 1;
    }

    pnm_output out = pnm_writehead(path, magic, rows, cols);
    const std::size_t line = static_cast<std::size_t>(cols) * static_cast<std::size_t>(planes);
    if (rows > 0 && line != 0) {
        const std::size_t band = rows_per_band(static_cast<std::size_t>(rows), line);
        std::vector<unsigned char> lines(band * line);
        for (int32_t r0 = 0; r0 < rows; r0 += static_cast<int32_t>(band)) {
            const int32_t n = std::min(static_cast<int32_t>(band), rows - r0);
            fill(r0, n, lines.data());
            const std::size_t size = static_cast<std::size_t>(n) * line;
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

namespace {

// Rows first .. first + n - 1 of a column-major picture in file order:
// samples of a pixel side by side, pixels left to right.
template <typename T, typename Convert>
void picture_rows(const buffer<T>& picture, int32_t first, int32_t n, unsigned char* lines,
                  Convert convert) {
    const std::size_t rows = static_cast<std::size_t>(picture.rows);
    const std::size_t cols = static_cast<std::size_t>(picture.cols);
    const std::size_t planes = static_cast<std::size_t>(picture.planes);
    const std::size_t plane = rows * cols;
    const std::size_t line = cols * planes;
    const std::size_t count = static_cast<std::size_t>(n);
    const T* s = picture.data + first;
    unsigned char* d = lines;
    for (std::size_t c = 0; c < cols; ++c, s += rows, d += planes) {
        for (std::size_t p = 0; p < planes; ++p) {
            const T* sp = s + p * plane;
            unsigned char* dp = d + p;
            for (std::size_t i = 0; i < count; ++i) dp[i * line] = convert(sp[i]);
        }
    }
}

}  // namespace

int write_pnm_image(const char* path, const buffer<uint8_t>& picture) {
    return write_pnm_rows(path, picture.rows, picture.cols, picture.planes,
                          [&](int32_t first, int32_t n, unsigned char* lines) {
                              picture_rows(picture, first, n, lines, [](uint8_t v) { return v; });
                          });
}

int write_pnm_image(const char* path, const buffer<double>& picture) {
    return write_pnm_rows(path, picture.rows, picture.cols, picture.planes,
                          [&](int32_t first, int32_t n, unsigned char* lines) {
                              picture_rows(picture, first, n, lines, picture_byte);
                          });
}

}  // namespace spot
