/*
 * Builds small PGM and PPM files byte by byte, runs them through the reader and writer, and
 * compares the samples, sizes, error texts and output bytes with values worked out by hand. The
 * reading tests put their bytes in one file of a temporary folder and read it back, while the
 * stream tests work on a block in memory. The writing tests compare whole files, and list the
 * folder after failures to see that nothing stays behind. Most comparisons are exact, so a change
 * in rounding, in wording or in how many header bytes are consumed shows up as a failed test.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "pnm/pnm.h"
#include "support/support.h"

namespace spot {
namespace {

using test::read_file;
using test::temp_dir;
using test::write_file;

std::vector<std::string> entries(const std::string& dir) { return test::dir_entries(dir); }

// Each test gets its own folder. The two helpers that return an error text go through read(), so
// they exercise the same path as the tests that look at pixels.
class PnmRead : public ::testing::Test {
protected:
    temp_dir dir;
    // Initialised from dir, so it has to stay declared after it: members are built in declaration
    // order.
    std::string path = dir.file("in.pnm");

    // Overwrites the same file on each call, so a test can read many inputs in turn, but an
    // earlier input is gone once the next one is read.
    owned_buffer<double> read(const std::string& bytes, bool halve = false) {
        write_file(path, bytes);
        return read_pnm_image(path.c_str(), "prog", halve);
    }
    // The fixed line of the failure, or "" when the file is accepted.
    std::string failure(const std::string& bytes) {
        // Only pnm_error is turned into text. Another exception type leaves the helper and fails
        // the test, so a wrong type cannot pass for a wrong message.
        try {
            read(bytes);
        } catch (const pnm_error& e) {
            return e.line();
        }
        return "";
    }
    // The full message of the failure.
    std::string message(const std::string& bytes) {
        // Differs from failure() in asking for what() instead of line(). The two texts differ for
        // files with an unsupported magic and agree for a bad number or a short raster.
        try {
            read(bytes);
        } catch (const pnm_error& e) {
            return e.what();
        }
        return "";
    }
};

TEST_F(PnmRead, GreyExampleScalesBytesByTheConstant) {
    // The length is given because the raster starts with a zero byte, at which a plain literal
    // would end: 11 header bytes and 6 samples make 17. Byte 0x33 is 51, and 51 / 255 is 0.2.
    auto img = read(std::string("P5\n3 2\n255\n\x00\x33\x66\x99\xcc\xff", 17));
    ASSERT_EQ(img->rows, 2);
    ASSERT_EQ(img->cols, 3);
    ASSERT_EQ(img->planes, 1);
    EXPECT_EQ(img->at(0, 0), 0.0);
    EXPECT_DOUBLE_EQ(img->at(0, 1), 0.2);
    EXPECT_DOUBLE_EQ(img->at(0, 2), 0.4);
    EXPECT_DOUBLE_EQ(img->at(1, 0), 0.6);
    // Exact on purpose: 255 times the constant has to round to 1.0 itself, so that white is not
    // slightly below 1.
    EXPECT_EQ(img->at(1, 2), 1.0);
}

TEST_F(PnmRead, EveryByteValueIsAMultiplicationByTheConstant) {
    std::string bytes = "P5\n256 1\n255\n";
    for (int k = 0; k < 256; ++k) bytes += static_cast<char>(k);
    auto img = read(bytes);
    // Compared without tolerance. Dividing by 255 could round differently in the last bit from
    // multiplying by the constant, and the test holds the reader to the product.
    for (int k = 0; k < 256; ++k) EXPECT_EQ(img->at(0, k), k * 0.00392156862745098) << k;
}

TEST_F(PnmRead, ColourSamplesGoToPlanesInColumnMajorOrder) {
    // 2 columns, 2 rows: pixel (y, x) has red 10y + x + 1, green +100, blue +200.
    std::string bytes = "P6\n2 2\n255\n";
    // The file order is row, then column, then colour. The largest value is 10 + 1 + 1 + 200 =
    // 212, so each sample fits in a byte and all twelve differ.
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 2; ++x)
            for (int p = 0; p < 3; ++p) bytes += static_cast<char>(10 * y + x + 1 + 100 * p);
    auto img = read(bytes);
    ASSERT_EQ(img->planes, 3);
    const double k = 0.00392156862745098;
    // Indexes data directly rather than through at(), to pin the memory layout: rows run fastest,
    // then columns, then planes. For y = 1, x = 0, p = 2 the index is 1 + 2 * (0 + 4) = 9, and the
    // sample there is 211.
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 2; ++x)
            for (int p = 0; p < 3; ++p)
                EXPECT_EQ(img->data[y + 2 * (x + 2 * p)], (10 * y + x + 1 + 100 * p) * k);
}

// Headers that are accepted, with the size they give.
struct good_header {
    const char* name;
    std::string bytes;
    // Rows come first here, while a PNM header gives the width first: "3 2" in the bytes is 2, 3
    // in the table.
    int32_t rows, cols;
};

TEST_F(PnmRead, AcceptedHeaders) {
    const std::string six("\x01\x02\x03\x04\x05\x06", 6);
    // The raster holds 1 to 6 so that its position can be checked: if the header parser took one
    // byte too many or too few, the first sample would no longer be 1.
    const good_header cases[] = {
        {"plain", "P5\n3 2\n255\n" + six, 2, 3},
        {"tabs and carriage returns", "P5\t3\r2\r\n\t255\n" + six, 2, 3},
        {"comment after magic", "P5#c\n3 2\n255\n" + six, 2, 3},
        {"comments between tokens", "P5\n# one\n3 # two\n#three\n 2\n#four\r255\n" + six, 2, 3},
        {"comment right after digits", "P5\n3#w\n2#h\n255\n" + six, 2, 3},
        {"comment ends the maxval", "P5\n3 2\n255# raster follows\n" + six, 2, 3},
        {"extra bytes after the raster", "P5\n3 2\n255\n" + six + "trailing junk", 2, 3},
        {"width 0, no raster", "P5\n0 4\n255\n", 4, 0},
        {"height 0, no raster", "P6\n4 0\n255\n", 0, 4},
        {"both 0", "P5\n0 0\n255\n", 0, 0},
        {"leading zeros", "P5\n0003 002\n00255\n" + six, 2, 3},
        // The largest side the pyramid takes.
        {"height 2^30, width 0", "P5\n0 1073741824\n255\n", 1073741824, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto img = read(c.bytes);
        EXPECT_EQ(img->rows, c.rows);
        EXPECT_EQ(img->cols, c.cols);
        // Pictures with a zero side have no sample to look at. The others are all 2 x 3 with the
        // same raster, so their first and last samples must be 1 and 6.
        if (c.rows * c.cols > 0) {
            EXPECT_EQ(img->at(0, 0), 1 * 0.00392156862745098);
            EXPECT_EQ(img->at(1, 2), 6 * 0.00392156862745098);
        }
    }
}

// Headers that are refused, with the exact message.
struct bad_header {
    const char* name;
    // Built from a plain literal in many cases, which ends at its first zero byte. A case that
    // needs zeros in the middle has to pass a length.
    std::string bytes;
    std::string message;  // "PATH" stands for the file's path
};

// Checks the fixed line of each error. The number in "PNM type" is the first two bytes, high byte
// first: "P3" gives 80 * 256 + 51 = 20531. The integers are parsed before the type is judged,
// which is why the file starting with a comment reports junk: its magic is "# " and the next
// character is the letter c.
TEST_F(PnmRead, RefusedHeadersGiveTheirMessage) {
    const std::string magic_eof = "EOF / read error reading magic number\n";
    // Also expected when the file ends right after the digits of a number, because the tokenizer
    // has to read one more character to know that the number is over.
    const std::string getc_eof = "pnm_getc: EOF / read error\n";
    const std::string junk = "pnm_getint: junk in file where an integer should be\n";
    const std::string too_big = "pnm_getint: number in header larger than 2147483647\n";
    const std::string size = "prog: File size and PNM header mismatch for file PATH\n";
    const bad_header cases[] = {
        {"empty file", "", magic_eof},
        {"one magic byte", "P", magic_eof},
        {"magic only", "P5", getc_eof},
        {"end after width digits", "P5\n3", getc_eof},
        {"end before height", "P5\n3 ", getc_eof},
        {"end after maxval digits", "P5\n3 2\n255", getc_eof},
        {"end inside a comment", "P5\n3 2 # no line end", getc_eof},
        {"minus sign", "P5\n-3 2\n255\n", junk},
        {"plus sign", "P5\n3 +2\n255\n", junk},
        {"letter", "P5\nx 2\n255\n", junk},
        {"vertical tab is not white space", "P5\n3 \v2\n255\n", junk},
        {"file starting with a comment", "# c\nP5\n3 2\n255\n", junk},
        {"plain-text PPM", "P3\n1 1\n255\n0 0 0\n", "prog: PNM type 20531 not supported.\n"},
        {"bitmap", "P4\n8 1\n1\n\xff", "prog: PNM type 20532 not supported.\n"},
        {"lower-case magic", "p5\n1 1\n255\nx", "prog: PNM type 28725 not supported.\n"},
        // The magic is read raw: " P" with width 5, height 3, maxval 2.
        {"blank before magic", " P5 3 2 255\n", "prog: PNM type 8272 not supported.\n"},
        {"maxval 0", "P5\n1 1\n0\nx", "prog: PNM maxval 0 not supported (1 to 65535) in file PATH\n"},
        {"maxval 65536", "P5\n1 1\n65536\nxx",
         "prog: PNM maxval 65536 not supported (1 to 65535) in file PATH\n"},
        {"width above 32 bits", "P5\n2147483648 1\n255\n", too_big},
        {"very long height", "P5\n1 99999999999999999999999\n255\n", too_big},
        {"maxval above 32 bits", "P5\n1 1\n4294967296\n", too_big},
        {"width x height overflowing", "P5\n2147483647 2147483647\n255\n",
         "prog: PNM image of 2147483647 x 2147483647 is too large in file PATH\n"},
        {"colour size overflowing", "P6\n1000000000 1000000000\n255\n",
         "prog: PNM image of 1000000000 x 1000000000 is too large in file PATH\n"},
        // Sides the pyramid cannot halve in 32 bits, even with no pixel.
        {"height 2^31 - 1, width 0", "P5\n0 2147483647\n255\n",
         "prog: PNM image of 0 x 2147483647 is too large in file PATH\n"},
        {"width 2^30 + 1, height 0", "P6\n1073741825 0\n255\n",
         "prog: PNM image of 1073741825 x 0 is too large in file PATH\n"},
        {"missing raster", "P5\n3 2\n255\n", size},
        {"short raster", "P6\n3 2\n255\n" + std::string(17, 'x'), size},
        // 3e10 bytes claimed, a few present: must fail, not reserve them.
        {"huge claim on a short file", "P6\n100000 100000\n255\nabc", size},
        // Two bytes per sample above 255: six bytes are only three samples.
        {"16-bit raster too short", "P5\n3 2\n65535\n" + std::string(6, 'x'), size},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string expected = c.message;
        const auto at = expected.find("PATH");
        // Replaces the four characters of the placeholder with the real path, which is known only
        // at run time because the folder is temporary. One replacement is enough, as no message
        // holds it twice.
        if (at != std::string::npos) expected.replace(at, 4, path);
        EXPECT_EQ(failure(c.bytes), expected);
    }
}

// Checks the full message where the test above checks the fixed line. A file that does not begin
// with a Netpbm magic is called "not a PGM/PPM file", even where the fixed line speaks of junk or
// a type number.
TEST_F(PnmRead, RefusedFilesSayWhatTheyAreAndNameTheFile) {
    const std::string not_pnm = "prog: not a PGM/PPM file: PATH\n";
    const std::string only = " in file PATH: only binary PGM (P5) and PPM (P6) files are read\n";
    // The PNG and JPEG literals stop at their first zero byte, so the files are 8 and 4 bytes
    // long. The start of the file must be enough to recognise them as something else.
    const bad_header cases[] = {
        {"PNG", "\x89PNG\r\n\x1a\n\0\0\0\rIHDR", not_pnm},
        {"JPEG", "\xff\xd8\xff\xe0\0\x10JFIF", not_pnm},
        {"text", "hello world\n", not_pnm},
        {"file starting with a comment", "# c\nP5\n3 2\n255\n", not_pnm},
        {"blank before magic", " P5 3 2 255\n", not_pnm},
        {"lower-case magic", "p5\n1 1\n255\nx", not_pnm},
        {"plain-text PGM", "P2\n1 1\n255\n0\n",
         "prog: PNM type 20530 not supported (P2, plain-text PNM)" + only},
        {"plain-text PPM", "P3\n1 1\n255\n0 0 0\n",
         "prog: PNM type 20531 not supported (P3, plain-text PNM)" + only},
        {"bitmap", "P4\n8 1\n1\n\xff", "prog: PNM type 20532 not supported (P4, a binary bitmap)" + only},
        // A Netpbm magic with a bad header keeps the tokenizer's words.
        {"minus sign", "P5\n-3 2\n255\n", "pnm_getint: junk in file where an integer should be\n"},
        {"short raster", "P5\n3 2\n255\nxx", "prog: File size and PNM header mismatch for file PATH\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string expected = c.message;
        const auto at = expected.find("PATH");
        if (at != std::string::npos) expected.replace(at, 4, path);
        EXPECT_EQ(message(c.bytes), expected);
    }
}

// Both failures give the path, a colon, the system's own error text and a line end. FAIL leaves
// the test, so the folder case is tried only after the missing file has failed as expected.
TEST_F(PnmRead, OpenFailuresNameThePath) {
    const std::string missing = dir.file("missing.pgm");
    try {
        read_pnm_image(missing.c_str(), "prog", false);
        FAIL() << "no error";
    } catch (const pnm_error& e) {
        EXPECT_EQ(std::string(e.what()), missing + ": No such file or directory\n");
    }
    try {
        read_pnm_image(dir.path().c_str(), "prog", false);
        FAIL() << "no error";
    } catch (const pnm_error& e) {
        EXPECT_EQ(std::string(e.what()), dir.path() + ": Is a directory\n");
    }
}

TEST_F(PnmRead, CarriageReturnLineFeedAfterMaxvalShiftsTheRaster) {
    // Only the CR is consumed: the LF becomes the first sample, the last byte
    // is left unread.
    auto img = read(std::string("P5\n3 2\n255\r\n\x01\x02\x03\x04\x05\x06", 18));
    const double k = 0.00392156862745098;
    // The raster as read is 10, 1, 2 in the first row and 3, 4, 5 in the second. Byte 6 is
    // surplus, and surplus bytes are accepted.
    EXPECT_EQ(img->at(0, 0), 10 * k);
    EXPECT_EQ(img->at(0, 1), 1 * k);
    EXPECT_EQ(img->at(1, 2), 5 * k);
}

TEST_F(PnmRead, HalveKeepsEveryOtherPixelOfEveryOtherRow) {
    std::string bytes = "P5\n5 5\n255\n";
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 5; ++x) bytes += static_cast<char>(10 * y + x);
    // Sides are halved rounding down, so 5 becomes 2: rows and columns 0 and 2 are kept, and
    // number 4 is dropped although it is even. Sample (1, 1) comes from pixel (2, 2), which holds
    // 22.
    auto img = read(bytes, true);
    ASSERT_EQ(img->rows, 2);
    ASSERT_EQ(img->cols, 2);
    const double k = 0.00392156862745098;
    EXPECT_EQ(img->at(0, 0), 0 * k);
    EXPECT_EQ(img->at(0, 1), 2 * k);
    EXPECT_EQ(img->at(1, 0), 20 * k);
    EXPECT_EQ(img->at(1, 1), 22 * k);

    // Colour: all three samples of the kept pixel.
    bytes = "P6\n3 3\n255\n";
    for (int i = 0; i < 27; ++i) bytes += static_cast<char>(i);
    img = read(bytes, true);
    ASSERT_EQ(img->rows, 1);
    ASSERT_EQ(img->cols, 1);
    // The kept pixel is the first one, whose three samples are bytes 0, 1 and 2. Skipping by bytes
    // instead of by pixels would give other values.
    EXPECT_EQ(img->at(0, 0, 0), 0 * k);
    EXPECT_EQ(img->at(0, 0, 2), 2 * k);

    // One pixel halves to none.
    img = read("P6\n1 1\n255\n\x01\x02\x03", true);
    EXPECT_EQ(img->rows, 0);
    EXPECT_EQ(img->cols, 0);
}

TEST_F(PnmRead, OtherMaxvalsScaleByTheirMaxval) {
    // Two-byte samples, most significant first.
    auto img = read(std::string("P5\n3 1\n65535\n\xff\xff\x80\x00\x00\x01", 20));
    EXPECT_EQ(img->at(0, 0), 1.0);
    EXPECT_DOUBLE_EQ(img->at(0, 1), 32768.0 / 65535.0);
    EXPECT_DOUBLE_EQ(img->at(0, 2), 1.0 / 65535.0);
    // 256 is the smallest two-byte maxval; samples above it read as 1.0.
    img = read(std::string("P5\n2 1\n256\n\x00\x80\x01\x01", 15));
    // 0x0080 is 128, half of 256. The second sample, 0x0101, is 257 and lies above the maxval, so
    // it is held at 1.0.
    EXPECT_DOUBLE_EQ(img->at(0, 0), 0.5);
    EXPECT_EQ(img->at(0, 1), 1.0);
    // One byte up to 255.
    img = read(std::string("P5\n4 1\n15\n\x00\x05\x0f\xc8", 14));
    EXPECT_EQ(img->at(0, 0), 0.0);
    EXPECT_DOUBLE_EQ(img->at(0, 1), 1.0 / 3.0);
    EXPECT_EQ(img->at(0, 2), 1.0);
    // Byte 0xc8 is 200, far above the maxval of 15. One-byte samples are held at 1.0 in the same
    // way as two-byte ones.
    EXPECT_EQ(img->at(0, 3), 1.0);
    img = read(std::string("P5\n2 1\n1\n\x00\x01", 12));
    EXPECT_EQ(img->at(0, 1), 1.0);
}

TEST_F(PnmRead, ReturnsTheHeaderWithThePixels) {
    // Header numbers above 65535 are read like any other.
    std::string bytes = "P5\n70000 1\n1000\n";
    // A maxval of 1000 needs two bytes per sample, also for samples that would fit in one. The
    // second sample is 0x01f4 = 500, and the rest are zero.
    for (int c = 0; c < 70000; ++c) bytes += c == 1 ? std::string("\x01\xf4", 2) : std::string(2, '\0');
    write_file(path, bytes);
    const sample_image img = read_pnm_samples(path.c_str(), "prog", false);
    EXPECT_EQ(img.cols(), 70000);
    EXPECT_EQ(img.rows(), 1);
    EXPECT_EQ(img.planes(), 1);
    EXPECT_EQ(img.maxval(), 1000);
    // The samples are kept as the file has them, and the scaling is left to sample_value: 500 of
    // 1000 gives 0.5.
    EXPECT_EQ(img.wide_samples().at(0, 1), 500);
    EXPECT_EQ(sample_value(img.wide_samples().at(0, 1), img.maxval()), 0.5);
}

TEST(PnmStream, ReadsFromAMemoryStreamWithoutClosingIt) {
    std::string bytes("P5\n2 1\n255\n\x00\xff", 13);
    // The stream works on the string's own storage, so the string must outlive it and must not
    // change size while it is open.
    std::FILE* f = fmemopen(bytes.data(), bytes.size(), "rb");
    ASSERT_NE(f, nullptr);
    auto img = read_pnm_stream(f, "memory", "prog", false);
    EXPECT_EQ(img->at(0, 1), 1.0);
    std::rewind(f);  // still open
    EXPECT_EQ(pnm_getmagic(f), pnm_magic_p5);
    std::fclose(f);
}

// Each comment is swallowed up to its line end, and that CR or LF is what pnm_getc returns. After
// "12" the integer reader takes the comment and its line feed as the one separator, so 7 comes
// next.
TEST(PnmStream, TokenizerCollapsesCommentsToTheirLineEnd) {
    std::string bytes = "#abc\rx#\n12#z\n7";
    std::FILE* f = fmemopen(bytes.data(), bytes.size(), "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(pnm_getc(f), '\r');
    EXPECT_EQ(pnm_getc(f), 'x');
    EXPECT_EQ(pnm_getc(f), '\n');
    EXPECT_EQ(pnm_getint(f), 12);  // the comment after the digits ends it
    EXPECT_EQ(pnm_getc(f), '7');
    // The end of the data is an exception here, not a returned EOF, so callers need no check after
    // each character.
    EXPECT_THROW(pnm_getc(f), pnm_error);
    std::fclose(f);
}

// ---------------------------------------------------------------------------

class PnmWrite : public ::testing::Test {
protected:
    temp_dir dir;
    std::string path = dir.file("out.pnm");
};

TEST_F(PnmWrite, RoundTripReproducesTheInputBytes) {
    std::string grey = "P5\n16 16\n255\n", colour = "P6\n7 5\n255\n";
    for (int k = 0; k < 256; ++k) grey += static_cast<char>(k);
    // Steps of 37 modulo 256 make neighbouring samples differ, so swapped planes, rows or columns
    // would change the output bytes.
    for (int k = 0; k < 7 * 5 * 3; ++k) colour += static_cast<char>((k * 37 + 11) % 256);
    for (const std::string& bytes : {grey, colour}) {
        const std::string in = dir.file("in.pnm");
        write_file(in, bytes);
        auto img = read_pnm_image(in.c_str(), "prog", false);
        // Works because the writer takes floor(v * 255.5): byte 128 is read as about 0.50196,
        // which scales to about 128.25 and is written as 128 again.
        EXPECT_EQ(write_pnm_image(path.c_str(), *img), 0);
        EXPECT_EQ(read_file(path), bytes);
    }
}

TEST_F(PnmWrite, SamplesAreTheLowEightBitsOfTheScaledFloor) {
    const double values[] = {1.0,   0.5,      0.0,  -1e-9, 256 / 255.5, -0.5,
                             1e300, -1e300, NAN,  INFINITY};
    // 0.5 gives 127.75 and so 127. A tiny negative value floors to -1, whose low eight bits are
    // 255, and -0.5 gives -127.75, then -128, then 128. 256 / 255.5 scales to 256 and wraps to 0,
    // so values are not clamped. The huge and non-finite values must come out as 0.
    const unsigned char bytes[] = {255, 127, 0, 255, 0, 128, 0, 0, 0, 0};
    const int32_t n = static_cast<int32_t>(std::size(values));
    auto pic = new_double_buffer(1, n, 1);
    for (int32_t i = 0; i < n; ++i) pic->at(0, i) = values[i];
    ASSERT_EQ(write_pnm_image(path.c_str(), *pic), 0);
    const std::string header = "P5\n" + std::to_string(n) + " 1\n255\n";
    const std::string out = read_file(path);
    ASSERT_EQ(out.substr(0, header.size()), header);
    ASSERT_EQ(out.size(), header.size() + n);
    for (int32_t i = 0; i < n; ++i)
        EXPECT_EQ(static_cast<unsigned char>(out[header.size() + i]), bytes[i]) << values[i];
}

TEST_F(PnmWrite, ColourPixelsInterleaveThePlanes) {
    auto pic = new_double_buffer(2, 1, 3);  // one column, two rows
    // The planes lie one after the other in memory: 0 and 1 are red, 2 and 3 green, 4 and 5 blue.
    // The first row is therefore written as 0, 2, 4 and the second as 1, 3, 5.
    for (int32_t i = 0; i < 6; ++i) pic->data[i] = i / 255.0;
    ASSERT_EQ(write_pnm_image(path.c_str(), *pic), 0);
    EXPECT_EQ(read_file(path), std::string("P6\n1 2\n255\n\x00\x02\x04\x01\x03\x05", 17));
}

TEST_F(PnmWrite, EmptyPictureWritesTheHeaderOnly) {
    auto pic = new_double_buffer(0, 5, 1);
    ASSERT_EQ(write_pnm_image(path.c_str(), *pic), 0);
    EXPECT_EQ(read_file(path), "P5\n5 0\n255\n");
}

TEST_F(PnmWrite, UnsupportedPlaneCountCreatesNothing) {
    auto pic = new_double_buffer(2, 2, 2);
    ::testing::internal::CaptureStdout();
    // This refusal is a return value of 1 and a line on standard output, not an exception. The
    // capture must surround the call, and ends when its text is fetched.
    const int rc = write_pnm_image(path.c_str(), *pic);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "ERROR:Only grey-scale and RGB images are supported.\n");
    EXPECT_EQ(rc, 1);
    EXPECT_TRUE(entries(dir.path()).empty());
}

TEST_F(PnmWrite, WriteheadRefusesOtherMagicsBeforeCreatingAnything) {
    try {
        // The magic is packed as the reader packs it, first character times 256 plus the second,
        // so this asks for a P3 file.
        pnm_writehead(path.c_str(), 'P' * 256 + '3', 1, 1);
        FAIL() << "no error";
    } catch (const pnm_error& e) {
        EXPECT_EQ(std::string(e.what()), "pnm_writehead: Can only write P5 and P6 types\n");
    }
    EXPECT_TRUE(entries(dir.path()).empty());
}

TEST_F(PnmWrite, FailuresNameThePathAndLeaveNothingBehind) {
    auto pic = new_double_buffer(4, 4, 3);
    struct {
        // The first path opens but takes no bytes, the second has no parent folder, and the third
        // is a folder itself. They cover failures while writing and failures in putting the file
        // in place.
        std::string path, message;
    } cases[] = {
        {"/dev/full", "/dev/full: No space left on device\n"},
        {dir.file("missing/out.ppm"), dir.file("missing/out.ppm") + ": No such file or directory\n"},
        {dir.path(), dir.path() + ": Is a directory\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            write_pnm_image(c.path.c_str(), *pic);
            ADD_FAILURE() << "no error";
        } catch (const pnm_error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        // An empty folder after each case means that neither a partial picture nor a temporary
        // file was left.
        EXPECT_TRUE(entries(dir.path()).empty());
    }
}

TEST_F(PnmWrite, AnUnfinishedOutputNeverAppearsUnderItsName) {
    write_file(path, "old contents");
    {
        // The single byte put below already completes a 1 x 1 picture, yet it must not count as
        // finished: leaving the scope without a finishing call discards the output.
        pnm_output out = pnm_writehead(path.c_str(), pnm_magic_p5, 1, 1);
        std::fputc('x', out.stream());
        EXPECT_EQ(read_file(path), "old contents");
    }  // abandoned: e.g. a later write failed
    EXPECT_EQ(read_file(path), "old contents");
    // The listing shows that the discarded bytes left no second file in the folder.
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"out.pnm"});
}

TEST_F(PnmWrite, ReplacingKeepsModeAndWritesThroughSymbolicLinks) {
    // No sample is set, so the zero byte expected below relies on new_double_buffer handing out
    // zeros.
    auto pic = new_double_buffer(1, 1, 1);
    write_file(path, "old");
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    const std::string link = dir.file("link.pnm");
    ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
    ASSERT_EQ(write_pnm_image(link.c_str(), *pic), 0);
    EXPECT_EQ(read_file(path), std::string("P5\n1 1\n255\n\0", 12));
    struct stat st;
    // lstat looks at the link itself and stat follows it. Together they show that the link was
    // kept and that the file behind it was replaced with its mode of 0640 intact.
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"link.pnm", "out.pnm"}));
}

}  // namespace
}  // namespace spot
