// PGM/PPM files read and written on any number of threads: the same bytes
// and samples; windows read by seeking hold exactly the samples of the
// whole image there.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "pnm/pnm.h"
#include "support/support.h"

namespace spot {
namespace {

using test::read_file;
using test::temp_dir;
using test::write_file;
using test::write_sparse_pgm;

// Checks that PNM decoding and encoding give one result however many threads share the work.
// pnm_file builds a raster in memory, the tests put it in a temporary folder, and a read on one
// thread is the reference for the other counts. The window tests hold read_pnm_window against a
// crop of the whole image, both from a disk file and from an fmemopen stream, then cover refused
// windows, a raster cut short and a tiny window deep inside a sparse file.
const int32_t thread_counts[] = {2, 3, 7, 0};  // 0: every core

// A raster whose bytes differ between neighbouring rows, columns and planes.
std::string pnm_file(int32_t rows, int32_t cols, int32_t planes, int32_t maxval) {
    std::string s = std::string(planes == 1 ? "P5" : "P6") + "\n" + std::to_string(cols) + " " +
                    std::to_string(rows) + "\n" + std::to_string(maxval) + "\n";
    const int32_t bps = maxval > 255 ? 2 : 1;
    for (int32_t r = 0; r < rows; ++r)
        for (int32_t c = 0; c < cols; ++c)
            for (int32_t p = 0; p < planes; ++p) {
                // The remainder keeps samples within maxval: with maxval 255, row 1, column 2,
                // plane 1 gives 7 + 26 + 101 = 134. In the 300 x 301 two-byte case the values run
                // up to 6195, so high bytes other than 0 occur too.
                const int32_t v = (r * 7 + c * 13 + p * 101) % (maxval + 1);
                // PNM stores two-byte samples with the high byte first: 1000 (0x03E8) is written
                // as 03 E8.
                if (bps == 2) s += static_cast<char>(v >> 8);
                s += static_cast<char>(v & 0xFF);
            }
    return s;
}

template <typename T>
bool same_samples(const buffer<T>& a, const buffer<T>& b) {
    // The shapes must agree before memcmp runs, because the byte count is taken from a alone.
    return a.rows == b.rows && a.cols == b.cols && a.planes == b.planes &&
           std::memcmp(a.data, b.data, a.size() * sizeof(T)) == 0;
}

bool same_samples(const sample_image& a, const sample_image& b) {
    // Told apart first, since a alone picks the accessor that is then used on both images.
    if (a.wide() != b.wide()) return false;
    return a.wide() ? same_samples(a.wide_samples(), b.wide_samples())
                    : same_samples(a.narrow(), b.narrow());
}

struct file_case {
    int32_t rows, cols, planes, maxval;
};

// Sizes on both sides of the smallest raster that is shared out, and one
// with fewer rows than threads.
const file_case files[] = {
    {9, 11, 3, 255}, {700, 150, 3, 255}, {401, 333, 1, 255}, {300, 301, 3, 65535}, {5, 30000, 3, 255},
};

TEST(ThreadCount, PnmReadingAndWritingAreTheSame) {
    temp_dir dir;
    for (const file_case& c : files) {
        SCOPED_TRACE(testing::Message() << c.rows << " x " << c.cols << " x " << c.planes << " / "
                                        << c.maxval);
        const std::string in = dir.file("in.pnm");
        write_file(in, pnm_file(c.rows, c.cols, c.planes, c.maxval));
        for (const bool halve : {false, true}) {
            // Read once per value of halve on one thread; both the file and the stream reads below
            // must match it.
            const sample_image one = read_pnm_samples(in.c_str(), "prog", halve, 1);
            for (const int32_t threads : thread_counts) {
                SCOPED_TRACE(testing::Message() << threads << " threads, halve " << halve);
                EXPECT_TRUE(same_samples(one, read_pnm_samples(in.c_str(), "prog", halve, threads)));
                // A stream of unknown size takes the other path.
                const std::string bytes = read_file(in);
                // fmemopen wants a non-const pointer, but mode "rb" only reads. The stream uses
                // the string's own memory, so bytes has to outlive f.
                std::FILE* f = fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "rb");
                ASSERT_TRUE(f);
                EXPECT_TRUE(same_samples(one, read_pnm_samples_stream(f, "mem", "prog", halve, threads)));
                std::fclose(f);
            }
        }
        // The writing half works on narrow() samples, so the two-byte case stops after the reading
        // checks.
        if (c.maxval > 255) continue;
        // Written back from the samples: the input's raster for every count.
        const sample_image img = read_pnm_samples(in.c_str(), "prog", false, 1);
        const std::string out1 = dir.file("one.pnm");
        ASSERT_EQ(write_pnm_image(out1.c_str(), img.narrow(), 1), 0);
        const std::string written = read_file(out1);
        for (const int32_t threads : thread_counts) {
            SCOPED_TRACE(testing::Message() << threads << " threads");
            const std::string out = dir.file("out.pnm");
            ASSERT_EQ(write_pnm_image(out.c_str(), img.narrow(), threads), 0);
            EXPECT_EQ(read_file(out), written);
        }
        // Comparing with the input also checks the one-thread writer, which the loop above takes
        // as given. It needs pnm_file to lay out its header just as the writer does.
        EXPECT_EQ(written, read_file(in));  // the same header and raster
    }
}

// The samples of the whole image inside a window.
sample_image crop(const sample_image& all, const pnm_window& w) {
    // A window gives x before y and width before height, an image rows before columns. {100, 3,
    // 233, 398} becomes 398 rows by 233 columns whose sample (0, 0) is (3, 100) of the whole.
    sample_image part(static_cast<int32_t>(w.height), static_cast<int32_t>(w.width), all.planes(),
                      all.maxval());
    for (int32_t p = 0; p < all.planes(); ++p)
        for (int32_t c = 0; c < part.cols(); ++c)
            for (int32_t r = 0; r < part.rows(); ++r) {
                const int32_t rr = r + static_cast<int32_t>(w.y), cc = c + static_cast<int32_t>(w.x);
                if (all.wide())
                    part.wide_samples().at(r, c, p) = all.wide_samples().at(rr, cc, p);
                else
                    part.narrow().at(r, c, p) = all.narrow().at(rr, cc, p);
            }
    return part;
}

TEST(PnmWindow, HoldsTheSamplesOfTheWholeImageThere) {
    temp_dir dir;
    // For a picture 333 wide and 401 high: all of it, the first and the last pixel, one full row,
    // one full column and inner blocks. {100, 3, 233, 398} ends exactly at the right and bottom
    // borders.
    const pnm_window windows[] = {
        {0, 0, 333, 401}, {0, 0, 1, 1}, {332, 400, 1, 1}, {10, 20, 5, 5},
        {100, 3, 233, 398}, {0, 200, 333, 1}, {200, 0, 1, 401}, {5, 5, 300, 390},
    };
    // One, three and six bytes per pixel, so the same window starts at different offsets: {10, 20,
    // 5, 5} begins at pixel 20 * 333 + 10 = 6670, which is raster byte 6670, 20010 or 40020.
    for (const file_case& c : {file_case{401, 333, 1, 255}, file_case{401, 333, 3, 255},
                               file_case{401, 333, 3, 1023}}) {
        const std::string in = dir.file("in.pnm");
        const std::string bytes = pnm_file(c.rows, c.cols, c.planes, c.maxval);
        write_file(in, bytes);
        const sample_image all = read_pnm_samples(in.c_str(), "prog", false, 1);
        for (const pnm_window& w : windows) {
            SCOPED_TRACE(testing::Message() << c.planes << " planes, maxval " << c.maxval << ", window "
                                            << w.x << "," << w.y << "," << w.width << "," << w.height);
            const sample_image expected = crop(all, w);
            for (const int32_t threads : {1, 3, 0}) {
                // Opened anew for each read, so that the reader finds the header at the start of
                // the stream.
                std::FILE* f = std::fopen(in.c_str(), "rb");
                ASSERT_TRUE(f);
                EXPECT_TRUE(same_samples(expected, read_pnm_window(f, "in", "prog", w, threads)));
                std::fclose(f);
                f = fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "rb");
                ASSERT_TRUE(f);
                EXPECT_TRUE(same_samples(expected, read_pnm_window(f, "mem", "prog", w, threads)));
                std::fclose(f);
            }
        }
    }
}

TEST(PnmWindow, RefusesWindowsOutsideAndShortRasters) {
    temp_dir dir;
    const std::string in = dir.file("in.pgm");
    write_file(in, pnm_file(20, 30, 1, 255));
    // The picture is 30 wide and 20 high. Each window breaks one bound by a single pixel: 25 + 6 =
    // 31 columns, 15 + 6 = 21 rows, and a start at -1.
    for (const pnm_window& w : {pnm_window{25, 0, 6, 1}, pnm_window{0, 15, 1, 6}, pnm_window{-1, 0, 1, 1}}) {
        std::FILE* f = std::fopen(in.c_str(), "rb");
        ASSERT_TRUE(f);
        EXPECT_THROW(read_pnm_window(f, "in", "prog", w), std::invalid_argument);
        std::fclose(f);
    }
    // The raster the header claims must be there, in a file or a stream.
    const std::string cut = pnm_file(20, 30, 1, 255).substr(0, 200);
    // The header takes 13 bytes, so 187 of the 600 raster bytes remain: six full rows and 7
    // samples. The 2 x 2 window asked for below is wholly present, yet the read has to fail.
    write_file(in, cut);
    for (const bool file : {true, false}) {
        std::FILE* f = file ? std::fopen(in.c_str(), "rb")
                            : fmemopen(const_cast<char*>(cut.data()), cut.size(), "rb");
        ASSERT_TRUE(f);
        try {
            read_pnm_window(f, "in", "prog", {0, 0, 2, 2});
            ADD_FAILURE() << "no error";
        } catch (const pnm_error& e) {
            EXPECT_EQ(std::string(e.what()), "prog: File size and PNM header mismatch for file in\n");
        }
        std::fclose(f);
    }
}

TEST(PnmWindow, ASmallWindowOfAHugeSparseFileReadsOnlyItsRows) {
    temp_dir dir;
    const std::string in = dir.file("huge.pgm");
    write_sparse_pgm(in);
    std::FILE* f = std::fopen(in.c_str(), "rb");
    ASSERT_TRUE(f);
    // At least 39990 * 39995 samples, about 1.6 billion, come before this window, so a reader that
    // went through them all would be slow or run out of memory.
    const sample_image img = read_pnm_window(f, "huge", "prog", {39990, 39990, 5, 5});
    std::fclose(f);
    ASSERT_EQ(img.rows(), 5);
    ASSERT_EQ(img.cols(), 5);
    // Ranges of a sparse file that were never written read back as zeros.
    for (std::size_t i = 0; i < img.narrow().size(); ++i) EXPECT_EQ(img.narrow().data[i], 0);
}

}  // namespace
}  // namespace spot
