#include "pnm/pnm.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <vector>

#include "core/band_tiles.h"
#include "core/parallel.h"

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

// Whether a magic value has the form of a Netpbm magic, "P1" to "P7".
bool netpbm_magic(int32_t magic) {
    return magic / 256 == 'P' && magic % 256 >= '1' && magic % 256 <= '7';
}

std::string not_pnm_message(const char* path, const char* progname) {
    return format_message("%s: not a PGM/PPM file: %s\n", progname, path);
}

// The fixed line names the type; the message also names the file and what
// is read instead.
pnm_error type_error(int32_t magic, const char* path, const char* progname) {
    const std::string line = format_message("%s: PNM type %d not supported.\n", progname, magic);
    if (!netpbm_magic(magic)) return pnm_error(line, not_pnm_message(path, progname));
    const int kind = magic % 256 - '0';
    const char* what = kind <= 3   ? "plain-text PNM"
                       : kind == 4 ? "a binary bitmap"
                                   : "a PAM file";
    return pnm_error(line, format_message("%s: PNM type %d not supported (P%d, %s) in file %s: only "
                                          "binary PGM (P5) and PPM (P6) files are read\n",
                                          progname, magic, kind, what, path));
}

pnm_error size_error(const char* path, const char* progname) {
    return pnm_error(
        format_message("%s: File size and PNM header mismatch for file %s\n", progname, path));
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
        if (n < want) throw size_error(path, progname);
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
// rows per band, down to one line. A halved picture of one column or row
// has empty lines (and no rows to go band by band).
constexpr std::size_t band_bytes = std::size_t{8} << 20;

// Rows per band for `threads` threads: about four bands per thread, so that
// a thread slowed down by another process holds up little, and few enough
// bytes that every thread's band together stays small beside the picture.
std::size_t rows_per_band(std::size_t rows, std::size_t line_bytes, int32_t threads) {
    const std::size_t share = (rows + 4 * static_cast<std::size_t>(threads) - 1) /
                              (4 * static_cast<std::size_t>(threads));
    const std::size_t wanted = threads > 1 ? std::max<std::size_t>(share, 16) : band_rows;
    return std::max<std::size_t>(
        1, std::min(std::min(std::min(band_rows, wanted), rows), line_bytes ? band_bytes / line_bytes : band_rows));
}

// One thread for a picture too small to share, else `threads` (0: every core).
int32_t threads_for(std::size_t bytes, int32_t threads) {
    constexpr std::size_t least_parallel = std::size_t{1} << 18;
    return bytes < least_parallel ? 1 : resolve_threads(threads);
}

// Puts file rows first .. first + n - 1 of the kept rows (every `step`-th
// file row from `lines`, whose rows are `line` bytes apart, each starting at
// the first kept sample) into `img`. `words` is scratch for two-byte samples.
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

// All of `size` bytes at `offset` of the file; false if the file ends first.
bool read_at(int fd, unsigned char* to, std::size_t size, uint64_t offset) {
    while (size > 0) {
        const ssize_t n = pread(fd, to, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        to += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

// All of `size` bytes at `offset` of the file; false (errno set) on failure.
bool write_at(int fd, const unsigned char* from, std::size_t size, uint64_t offset) {
    while (size > 0) {
        const ssize_t n = pwrite(fd, from, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        from += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

// Drops `size` bytes of a stream that cannot seek; false if it ends first.
bool skip_bytes(std::FILE* stream, uint64_t size, std::vector<unsigned char>& scratch) {
    scratch.resize(std::size_t{1} << 16);
    while (size > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(size, scratch.size()));
        if (std::fread(scratch.data(), 1, want, stream) != want) return false;
        size -= want;
    }
    return true;
}

// Where the kept samples lie in the file: rows first_row, first_row + step,
// ... and in each the bytes from `skip` on, `line` of them; file rows are
// `file_line` bytes apart.
struct raster_layout {
    std::size_t file_line = 0;  // bytes of a whole file row
    std::size_t line = 0;       // bytes of a kept row
    std::size_t skip = 0;       // bytes before the kept part of a row
    int64_t first_row = 0;
    int32_t step = 1;
};

// The rest of a read once the header is in: type, maxval and size checks,
// then the raster, band by band into the samples. `close_input` runs once
// the raster has been read.
template <typename Close>
sample_image read_body(std::FILE* stream, const pnm_header& h, const char* path,
                       const char* progname, bool halve, const pnm_window* window,
                       int32_t threads, Close close_input) {
    int32_t planes;
    if (h.magic == pnm_magic_p5)
        planes = 1;
    else if (h.magic == pnm_magic_p6)
        planes = 3;
    else
        throw type_error(h.magic, path, progname);

    if (h.maxval < 1 || h.maxval > 65535)
        throw pnm_error(format_message("%s: PNM maxval %d not supported (1 to 65535) in file %s\n",
                                       progname, h.maxval, path));
    const std::size_t bps = h.maxval > 255 ? 2 : 1;

    // width and height are at most INT32_MAX, so the sample count fits in 64
    // bits; the samples, and the doubles a caller may make of them, must
    // also fit in an object, and the sides in the pyramid (a window: its own
    // sides, since only it is kept).
    const uint64_t count = static_cast<uint64_t>(h.width) * static_cast<uint64_t>(h.height) *
                           static_cast<uint64_t>(planes);
    const int64_t kept_cols = window ? window->width : h.width;
    const int64_t kept_rows = window ? window->height : h.height;
    if (window && (halve || window->x < 0 || window->y < 0 || window->width < 0 ||
                   window->height < 0 || window->x > h.width - window->width ||
                   window->y > h.height - window->height))
        throw std::invalid_argument("PNM window outside the image or with halving");
    const uint64_t kept = static_cast<uint64_t>(kept_cols) * static_cast<uint64_t>(kept_rows) *
                          static_cast<uint64_t>(planes);
    if (count > static_cast<uint64_t>(INT64_MAX) / 2 ||
        kept > static_cast<uint64_t>(PTRDIFF_MAX) / sizeof(double) || kept_cols > max_side ||
        kept_rows > max_side)
        throw pnm_error(format_message("%s: PNM image of %d x %d is too large in file %s\n",
                                       progname, h.width, h.height, path));
    const uint64_t need = count * bps;
    raster_layout at;
    at.file_line = static_cast<std::size_t>(h.width) * static_cast<std::size_t>(planes) * bps;
    at.line = static_cast<std::size_t>(kept_cols) * static_cast<std::size_t>(planes) * bps;
    at.step = halve ? 2 : 1;
    if (window) {
        at.skip = static_cast<std::size_t>(window->x) * static_cast<std::size_t>(planes) * bps;
        at.first_row = window->y;
    }
    if (halve) at.line = at.file_line;  // every second pixel is picked from whole rows
    const int32_t out_rows = static_cast<int32_t>(kept_rows / at.step);
    const int32_t out_cols = static_cast<int32_t>(kept_cols / at.step);
    // No raster to read, however many rows or columns the empty side has.
    if (kept == 0) {
        close_input();
        return sample_image(out_rows, out_cols, planes, h.maxval);
    }
    if (need > static_cast<uint64_t>(PTRDIFF_MAX))
        throw pnm_error(format_message("%s: PNM image of %d x %d is too large in file %s\n",
                                       progname, h.width, h.height, path));

    sample_image img;
    const std::size_t out_line =
        static_cast<std::size_t>(out_cols) * static_cast<std::size_t>(planes) * bps;
    const int32_t workers = threads_for(static_cast<std::size_t>(kept) * bps, threads);
    if (!holds(stream, static_cast<std::size_t>(need))) {
        // Size unknown or too short: the kept bytes first, in order, the
        // samples after, so that a header claiming more than the stream
        // holds costs no more than the bytes present.
        std::vector<unsigned char> raw;
        std::vector<unsigned char> scratch;
        if (!window) {
            raw = read_raster(stream, static_cast<std::size_t>(need), path, progname);
        } else {
            const std::size_t rest = at.file_line - at.skip - at.line;
            if (!skip_bytes(stream, static_cast<uint64_t>(at.first_row) * at.file_line, scratch))
                throw size_error(path, progname);
            raw.resize(static_cast<std::size_t>(kept_rows) * at.line);
            for (int64_t r = 0; r < kept_rows; ++r) {
                if (!skip_bytes(stream, at.skip, scratch) ||
                    std::fread(raw.data() + static_cast<std::size_t>(r) * at.line, 1, at.line,
                               stream) != at.line ||
                    !skip_bytes(stream, rest, scratch))
                    throw size_error(path, progname);
            }
            const uint64_t after =
                static_cast<uint64_t>(h.height - at.first_row - kept_rows) * at.file_line;
            if (!skip_bytes(stream, after, scratch)) throw size_error(path, progname);
        }
        close_input();
        img = sample_image(out_rows, out_cols, planes, h.maxval);
        const std::size_t band =
            rows_per_band(static_cast<std::size_t>(out_rows), out_line, workers);
        const int64_t bands = (out_rows + static_cast<int64_t>(band) - 1) / static_cast<int64_t>(band);
        std::vector<std::vector<uint16_t>> words(static_cast<std::size_t>(workers));
        parallel_for(workers, bands, [&](int64_t b, int32_t worker) {
            const int32_t r0 = static_cast<int32_t>(b * static_cast<int64_t>(band));
            const int32_t n = std::min(static_cast<int32_t>(band), out_rows - r0);
            store_band(img, r0, n, raw.data() + static_cast<std::size_t>(r0) * at.step * at.line,
                       at.line, at.step, words[static_cast<std::size_t>(worker)]);
        });
        return img;
    }

    // A regular file that holds the raster: each thread reads bands of
    // kept rows at their offsets, straight into the samples.
    const long start = std::ftell(stream);
    const int fd = fileno(stream);
    img = sample_image(out_rows, out_cols, planes, h.maxval);
    const std::size_t band = rows_per_band(static_cast<std::size_t>(out_rows), at.line * at.step, workers);
    const int64_t bands = (out_rows + static_cast<int64_t>(band) - 1) / static_cast<int64_t>(band);
    // Whole file rows where the kept part is most of them (one read per
    // band), else one read per kept row.
    const bool whole_rows = !window || at.line * 2 >= at.file_line;
    struct scratch {
        std::vector<unsigned char> lines;
        std::vector<uint16_t> words;
    };
    std::vector<scratch> per_worker(static_cast<std::size_t>(workers));
    parallel_for(workers, bands, [&](int64_t b, int32_t worker) {
        scratch& s = per_worker[static_cast<std::size_t>(worker)];
        const int32_t r0 = static_cast<int32_t>(b * static_cast<int64_t>(band));
        const int32_t n = std::min(static_cast<int32_t>(band), out_rows - r0);
        const uint64_t first = static_cast<uint64_t>(start) +
                               static_cast<uint64_t>(at.first_row + int64_t{r0} * at.step) * at.file_line;
        if (whole_rows) {
            // With halving, the odd row after the last kept one is not needed.
            const std::size_t file_rows = static_cast<std::size_t>(n - 1) * at.step + 1;
            const std::size_t bytes = (file_rows - 1) * at.file_line + at.skip + at.line;
            s.lines.resize(bytes);
            if (!read_at(fd, s.lines.data(), bytes, first)) throw size_error(path, progname);
            store_band(img, r0, n, s.lines.data() + at.skip, at.file_line, at.step, s.words);
            return;
        }
        s.lines.resize(static_cast<std::size_t>(n) * at.line);
        for (int32_t i = 0; i < n; ++i)
            if (!read_at(fd, s.lines.data() + static_cast<std::size_t>(i) * at.line, at.line,
                         first + static_cast<uint64_t>(i) * at.file_line + at.skip))
                throw size_error(path, progname);
        store_band(img, r0, n, s.lines.data(), at.line, 1, s.words);
    });
    // The stream is left after the raster, as a sequential read leaves it.
    std::fseek(stream, static_cast<long>(static_cast<uint64_t>(start) + need), SEEK_SET);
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

namespace {

// The header as pnm_readhead_stream reads it; a failure in a file whose
// first two bytes are no Netpbm magic says that it is not a PGM/PPM file,
// keeping the tokenizer's fixed line.
void read_header(std::FILE* stream, pnm_header& header, const char* path, const char* progname) {
    header.magic = -1;
    try {
        header.magic = pnm_getmagic(stream);
        header.width = pnm_getint(stream);
        header.height = pnm_getint(stream);
        header.maxval = pnm_getint(stream);
    } catch (const pnm_error& e) {
        if (header.magic >= 0 && !netpbm_magic(header.magic))
            throw pnm_error(e.line(), not_pnm_message(path, progname));
        throw;
    }
}

stream_ptr open_input(const char* path) {
    stream_ptr stream;
    if (std::strcmp(path, "-") == 0) {
        stream.reset(stdin);
        return stream;
    }
    stream.reset(std::fopen(path, "rb"));
    if (!stream) throw system_error(path, errno);
    // A directory opens for reading on some systems and then fails at the
    // first byte; report it as what it is.
    struct stat st;
    if (fstat(fileno(stream.get()), &st) == 0 && S_ISDIR(st.st_mode))
        throw system_error(path, EISDIR);
    return stream;
}

}  // namespace

pnm_header pnm_readhead(const char* path) {
    pnm_header header;
    header.stream = open_input(path);
    pnm_readhead_stream(header.stream.get(), header);
    return header;
}

sample_image read_pnm_samples_stream(std::FILE* stream, const char* path, const char* progname,
                                     bool halve, int32_t threads) {
    pnm_header header;
    read_header(stream, header, path, progname);
    return read_body(stream, header, path, progname, halve, nullptr, threads, [] {});
}

sample_image read_pnm_window(std::FILE* stream, const char* path, const char* progname,
                             const pnm_window& window, int32_t threads) {
    pnm_header header;
    read_header(stream, header, path, progname);
    return read_body(stream, header, path, progname, false, &window, threads, [] {});
}

sample_image read_pnm_samples(const char* path, const char* progname, bool halve, int32_t threads) {
    pnm_header header;
    header.stream = open_input(path);
    read_header(header.stream.get(), header, path, progname);
    std::FILE* stream = header.stream.get();
    return read_body(stream, header, path, progname, halve, nullptr, threads,
                     [&header] { header.stream.reset(); });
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

namespace {

// Fills bands 0 .. bands - 1 on up to `workers` threads and hands each to
// `put` in band order, one band at a time: writes to one file wait for each
// other in the kernel, so one thread at a time writes the bands that are
// ready while the others fill the next ones. A band's buffer is reused once
// the band that held it is written, so a few more bands than threads are
// held. The first exception of a fill or put is rethrown once every thread
// has stopped; no band is put after it.
template <typename Fill, typename Put>
void fill_in_order(int32_t workers, int64_t bands, Fill&& fill, Put&& put) {
    const int64_t slots = std::min<int64_t>(bands, workers + (workers + 1) / 2);
    std::vector<std::vector<unsigned char>> held(static_cast<std::size_t>(slots));
    std::vector<int64_t> filled(static_cast<std::size_t>(slots), -1);  // the band each holds
    // A thread waiting for a buffer is woken when that buffer is written,
    // not at every band.
    std::vector<std::condition_variable> freed(static_cast<std::size_t>(slots));
    std::mutex m;
    int64_t next = 0;  // the next band to put
    bool putting = false, failed = false;
    auto fail = [&] {
        {
            std::lock_guard<std::mutex> lock(m);
            failed = true;
            putting = false;
        }
        for (std::condition_variable& c : freed) c.notify_all();
    };
    parallel_for(workers, bands, [&](int64_t b, int32_t) {
        const std::size_t slot = static_cast<std::size_t>(b % slots);
        {
            std::unique_lock<std::mutex> lock(m);
            freed[slot].wait(lock, [&] { return failed || b < next + slots; });
            if (failed) return;  // parallel_for rethrows the failure
        }
        try {
            fill(b, held[slot]);
        } catch (...) {
            fail();
            throw;
        }
        std::unique_lock<std::mutex> lock(m);
        filled[slot] = b;
        if (putting) return;  // the thread putting takes this band in turn
        putting = true;
        while (!failed && next < bands && filled[static_cast<std::size_t>(next % slots)] == next) {
            const std::size_t ready = static_cast<std::size_t>(next % slots);
            lock.unlock();
            try {
                put(held[ready]);
            } catch (...) {
                fail();
                throw;
            }
            lock.lock();
            ++next;
            freed[ready].notify_all();
        }
        putting = false;
    });
}

// The raster of a picture into its opened output.
void write_bands(pnm_output& out, const pnm_picture& p, int32_t threads) {
    const std::size_t line = static_cast<std::size_t>(p.cols) * static_cast<std::size_t>(p.planes);
    if (p.rows <= 0 || line == 0) return;
    const std::size_t total = static_cast<std::size_t>(p.rows) * line;
    try {
        out.reserve(static_cast<uint64_t>(std::ftell(out.stream())) + total);
    } catch (const file_write_error& e) {
        throw pnm_error(std::string(e.what()) + "\n");
    }
    const int32_t workers = threads_for(total, threads);
    const std::size_t band = rows_per_band(static_cast<std::size_t>(p.rows), line, workers);
    const int64_t bands = (p.rows + static_cast<int64_t>(band) - 1) / static_cast<int64_t>(band);
    // Band b's first row, and its lines made in `lines`.
    const auto first_row = [&](int64_t b) {
        return static_cast<int32_t>(b * static_cast<int64_t>(band));
    };
    const auto fill_band = [&](int64_t b, std::vector<unsigned char>& lines) {
        const int32_t r0 = first_row(b);
        const int32_t n = std::min(static_cast<int32_t>(band), p.rows - r0);
        lines.resize(static_cast<std::size_t>(n) * line);
        p.fill(r0, n, lines.data());
    };
    // A picture larger than the system lets a file have waiting for the
    // disk: every thread writes its bands at their offsets, for the writers
    // are then held back in turn and one writer alone waits most of the time.
    constexpr std::size_t held_back = std::size_t{256} << 20;
    std::FILE* stream = out.stream();
    struct stat st;
    if (workers > 1 && total >= held_back && std::fflush(stream) == 0 &&
        fstat(fileno(stream), &st) == 0 && S_ISREG(st.st_mode)) {
        const uint64_t start = static_cast<uint64_t>(std::ftell(stream));
        const int fd = fileno(stream);
        std::vector<std::vector<unsigned char>> scratch(static_cast<std::size_t>(workers));
        parallel_for(workers, bands, [&](int64_t b, int32_t worker) {
            std::vector<unsigned char>& lines = scratch[static_cast<std::size_t>(worker)];
            fill_band(b, lines);
            if (!write_at(fd, lines.data(), lines.size(),
                          start + static_cast<uint64_t>(first_row(b)) * line))
                throw system_error(out.path(), errno ? errno : EIO);
        });
        std::fseek(stream, 0, SEEK_END);
        return;
    }
    fill_in_order(
        workers, bands, fill_band,
        [&](const std::vector<unsigned char>& lines) {
            try {
                out.write(lines.data(), lines.size());
            } catch (const file_write_error& e) {
                throw pnm_error(std::string(e.what()) + "\n");  // `out` removes the temporary file
            }
        });
}

}  // namespace

int write_pnm_pictures(const std::vector<pnm_picture>& pictures, int32_t threads) {
    // Opened in order up to the first that cannot be (or has no PNM type):
    // as if written one after the other, the pictures before it are put in
    // place and it then fails.
    std::vector<pnm_output> outs;
    std::exception_ptr failure;
    bool no_type = false;
    for (const pnm_picture& p : pictures) {
        if (p.planes != 1 && p.planes != 3) {
            no_type = true;
            break;
        }
        try {
            outs.push_back(pnm_writehead(p.path, p.planes == 1 ? pnm_magic_p5 : pnm_magic_p6,
                                         p.rows, p.cols));
        } catch (...) {
            failure = std::current_exception();
            break;
        }
    }
    // Side by side: writes to one file wait for each other, to two do not.
    // Each is put in place as soon as it and those before it are, so that
    // a replaced file is let go of while the others are still written.
    // Outputs that go straight to a device or pipe (perhaps the same one)
    // are written one after the other.
    std::vector<std::exception_ptr> errors(outs.size());
    std::mutex m;
    std::condition_variable done;
    std::size_t settled = 0;  // pictures put in place or failed, in order
    bool dropped = false;     // an earlier picture failed: the rest are not put in place
    const int64_t count = static_cast<int64_t>(outs.size());
    const bool side_by_side =
        resolve_threads(threads) > 1 &&
        std::none_of(outs.begin(), outs.end(), [](const pnm_output& o) { return o.direct(); });
    parallel_for(side_by_side ? static_cast<int32_t>(count) : 1, count,
                 [&](int64_t k, int32_t) {
                     const std::size_t i = static_cast<std::size_t>(k);
                     try {
                         write_bands(outs[i], pictures[i], threads);
                     } catch (...) {
                         errors[i] = std::current_exception();
                     }
                     // The pictures before this one were taken first: they end.
                     std::unique_lock<std::mutex> lock(m);
                     done.wait(lock, [&] { return settled == i; });
                     if (!errors[i] && !dropped) {
                         lock.unlock();
                         try {
                             pnm_finish(outs[i]);
                         } catch (...) {
                             errors[i] = std::current_exception();
                         }
                         lock.lock();
                     }
                     dropped = dropped || errors[i];
                     ++settled;
                     done.notify_all();
                 });
    for (const std::exception_ptr& e : errors)
        if (e) std::rethrow_exception(e);  // the later outputs are dropped
    if (failure) std::rethrow_exception(failure);
    if (no_type) {
        std::fputs("ERROR:Only grey-scale and RGB images are supported.\n", stdout);
        return 1;
    }
    return 0;
}

int write_pnm_rows(const char* path, int32_t rows, int32_t cols, int32_t planes,
                   const std::function<void(int32_t, int32_t, unsigned char*)>& fill,
                   int32_t threads) {
    return write_pnm_pictures({{path, rows, cols, planes, fill}}, threads);
}

namespace {

// Rows first .. first + n - 1 of a picture in file order, each sample as
// `byte` makes it; Planes is the picture's plane count where it is fixed, so
// that a pixel's samples are put side by side in one go, else 0.
template <std::size_t Planes, typename T, typename Byte>
void interleave_tiles(const buffer<T>& picture, int32_t first, int32_t n, unsigned char* lines,
                      Byte byte) {
    const std::size_t rows = static_cast<std::size_t>(picture.rows);
    const std::size_t cols = static_cast<std::size_t>(picture.cols);
    const std::size_t planes = Planes ? Planes : static_cast<std::size_t>(picture.planes);
    const std::size_t plane = rows * cols;
    const std::size_t line = cols * planes;
    // Planes go through the tile a group at a time.
    constexpr std::size_t group_most = Planes ? Planes : 4;
    alignas(64) unsigned char tile[group_most * tile_plane];
    for (std::size_t q0 = 0; q0 < planes; q0 += group_most) {
        const std::size_t group = Planes ? Planes : std::min(group_most, planes - q0);
        for_each_tile(cols, static_cast<std::size_t>(n),
                      [&](std::size_t c0, std::size_t w, std::size_t i0, std::size_t h) {
            for (std::size_t q = 0; q < group; ++q) {
                const T* s = picture.data + (q0 + q) * plane + c0 * rows +
                             static_cast<std::size_t>(first) + i0;
                unsigned char* t = tile + q * tile_plane;
                for (std::size_t c = 0; c < w; ++c, s += rows, t += tile_side)
                    for (std::size_t i = 0; i < h; ++i) t[i] = byte(s[i]);
            }
            unsigned char* d = lines + i0 * line + c0 * planes + q0;
            for (std::size_t i = 0; i < h; ++i, d += line) {
                const unsigned char* t = tile + i;
                for (std::size_t c = 0; c < w; ++c, t += tile_side)
                    for (std::size_t q = 0; q < group; ++q) d[c * planes + q] = t[q * tile_plane];
            }
        });
    }
}

template <typename T, typename Byte>
void interleave_lines(const buffer<T>& picture, int32_t first, int32_t n, unsigned char* lines,
                      Byte byte) {
    with_tile_planes(picture.planes, [&](auto planes) {
        interleave_tiles<planes()>(picture, first, n, lines, byte);
    });
}

}  // namespace

void picture_lines(const buffer<uint8_t>& picture, int32_t first, int32_t n, unsigned char* lines) {
    interleave_lines(picture, first, n, lines, [](uint8_t v) { return v; });
}

int write_pnm_image(const char* path, const buffer<uint8_t>& picture, int32_t threads) {
    return write_pnm_rows(
        path, picture.rows, picture.cols, picture.planes,
        [&](int32_t first, int32_t n, unsigned char* lines) { picture_lines(picture, first, n, lines); },
        threads);
}

int write_pnm_image(const char* path, const buffer<double>& picture, int32_t threads) {
    return write_pnm_rows(
        path, picture.rows, picture.cols, picture.planes,
        [&](int32_t first, int32_t n, unsigned char* lines) {
            interleave_lines(picture, first, n, lines, [](double v) { return picture_byte(v); });
        },
        threads);
}

}  // namespace spot
