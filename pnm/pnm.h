// Binary PGM (P5) and PPM (P6) files.
//
// read_pnm_samples reads a P5 (1 plane) or P6 (3 planes, red green blue)
// file into a sample image (core/samples.h) holding the file's own samples;
// read_pnm_image gives the same as doubles in [0, 1]. write_pnm_image writes
// a 1- or 3-plane picture as P5/P6 with maxval 255: a byte picture as it is,
// a double one with each sample stored as picture_byte(value), the low eight
// bits of floor(value * 255.5).
//
// Header: the magic is two raw bytes; width, height and maxval are decimal
// integers separated by white space (space, tab, LF, CR) and comments ("#" to
// the end of the line, read as that line end); exactly one character after
// maxval is consumed before the raster. Maxval must be 1..65535: samples are
// one byte up to 255 and two bytes (most significant first) above, scaled by
// 1/maxval (by 0.00392156862745098 for 255); a sample above maxval reads as
// 1.0. The name "-" reads standard input.
//
// Header numbers above 2147483647, sides above max_side (core/buffer.h) and
// rasters whose size does not fit in memory arithmetic are refused. A regular
// file that holds the whole raster is read band by band straight into the
// samples; any other input is read in growing chunks first, so a header that
// claims more bytes than the stream holds fails with the size message instead
// of reserving the claimed size.
//
// Reading and writing go band by band on `threads` threads (0: every core,
// core/parallel.h); the bytes are the same for every count.
//
// Every failure throws pnm_error: what() is the complete message line, and
// line() the fixed line spotfind prints, the same text where that already
// names the file. A file whose first two bytes are no Netpbm magic is "not
// a PGM/PPM file"; other Netpbm types are named, with what is read instead.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/buffer.h"
#include "core/samples.h"
#include "pnm/atomic_file.h"

namespace spot {

// A fatal reader or writer error; what() is the full message, ending in "\n".
class pnm_error : public std::runtime_error {
public:
    explicit pnm_error(const std::string& message) : std::runtime_error(message), line_(message) {}
    pnm_error(const std::string& line, const std::string& message)
        : std::runtime_error(message), line_(line) {}
    // spotfind's fixed line for this failure, ending in "\n".
    const std::string& line() const { return line_; }

private:
    std::string line_;
};

// Closes a stream on release, except the process's standard streams.
struct stream_closer {
    void operator()(std::FILE* f) const noexcept;
};
using stream_ptr = std::unique_ptr<std::FILE, stream_closer>;

// Magic values: first byte * 256 + second.
constexpr int32_t pnm_magic_p5 = 'P' * 256 + '5';  // 20533
constexpr int32_t pnm_magic_p6 = 'P' * 256 + '6';  // 20534

struct pnm_header {
    stream_ptr stream;  // positioned after the character that ended maxval
    int32_t magic = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t maxval = 0;
};

// Reads a whole image as its samples. `progname` prefixes the type and size
// messages.
sample_image read_pnm_samples(const char* path, const char* progname, bool halve,
                              int32_t threads = 0);
sample_image read_pnm_samples_stream(std::FILE* stream, const char* path, const char* progname,
                                     bool halve, int32_t threads = 0);

// A rectangle of columns x .. x + width - 1 and rows y .. y + height - 1.
struct pnm_window {
    int64_t x = 0, y = 0, width = 0, height = 0;
};
// Only the samples of `window`, which must lie inside the image (else
// std::invalid_argument): in a regular file the rows of the window are read
// at their offsets, so a small window of a large file reads little; any
// other stream is read up to the end of its raster, keeping only the window.
// The size message still applies to the whole raster the header claims.
sample_image read_pnm_window(std::FILE* stream, const char* path, const char* progname,
                             const pnm_window& window, int32_t threads = 0);
// The same as doubles, each sample sample_value(s, maxval).
owned_buffer<double> read_pnm_image(const char* path, const char* progname, bool halve);
// The same from an open stream (standard input, a memory stream); `path`
// only names it in messages. The stream is not closed.
owned_buffer<double> read_pnm_stream(std::FILE* stream, const char* path, const char* progname,
                                     bool halve);

// Writes a picture. Returns 1 without creating a file (and prints
// "ERROR:Only grey-scale and RGB images are supported.\n" on standard output)
// when it has neither 1 nor 3 planes, else 0 once the file is complete.
// The picture is written through atomic_file, so a failure never leaves a
// partial picture under the name nor touches an existing file. Throws
// pnm_error ("<path>: <system error>\n") on any failure to create, write or
// close.
int write_pnm_image(const char* path, const buffer<double>& picture, int32_t threads = 0);
int write_pnm_image(const char* path, const buffer<uint8_t>& picture, int32_t threads = 0);
// The same for a picture made band by band: fill(first_row, n, lines) puts
// rows first_row .. first_row + n - 1 into `lines` in file order (n x cols x
// planes bytes, samples of a pixel side by side). It is called for several
// bands at once, from several threads, each band once; the bands go into the
// file in order, one at a time. Nothing but a few bands per thread is held,
// so a picture can be painted straight into its file.
int write_pnm_rows(const char* path, int32_t rows, int32_t cols, int32_t planes,
                   const std::function<void(int32_t, int32_t, unsigned char*)>& fill,
                   int32_t threads = 0);

// A picture made band by band, as write_pnm_rows takes it.
struct pnm_picture {
    const char* path;
    int32_t rows, cols, planes;
    std::function<void(int32_t, int32_t, unsigned char*)> fill;
};
// Writes pictures as write_pnm_rows does one after the other, with their
// files written side by side (writes to one file wait for each other, to
// two files they need not): they are put in place in the order given, and a
// failure, with its error or return value, leaves those before it in place
// and none after it.
int write_pnm_pictures(const std::vector<pnm_picture>& pictures, int32_t threads = 0);

// Rows first .. first + n - 1 of a byte picture in file order, as fill above
// gives them.
void picture_lines(const buffer<uint8_t>& picture, int32_t first, int32_t n, unsigned char* lines);

// Header tokenizer. pnm_readhead opens `path` ("-": standard input); a
// directory counts as a file that cannot be opened.
pnm_header pnm_readhead(const char* path);
void pnm_readhead_stream(std::FILE* stream, pnm_header& header);
int32_t pnm_getmagic(std::FILE* stream);
int pnm_getc(std::FILE* stream);
int32_t pnm_getint(std::FILE* stream);

// An output file being written (see pnm/atomic_file.h): nothing appears
// under its name until pnm_finish succeeds.
using pnm_output = atomic_file;

// Creates the output for `path` and writes "P%c\n%d %d\n255\n" (cols, rows).
// Throws pnm_error for a magic other than P5/P6 (before anything is created)
// or when the file cannot be created or the header not written.
pnm_output pnm_writehead(const char* path, int32_t magic, int32_t rows, int32_t cols);
// Flushes and closes the output and puts it in place under its name; throws
// pnm_error ("<path>: <system error>\n") if any of it fails.
void pnm_finish(pnm_output& out);

}  // namespace spot
