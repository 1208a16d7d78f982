// Pictures taller than the band the reader and writer work in, and samples
// on both sides of the writer's fast conversion.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pnm/pnm.h"
#include "support/support.h"

namespace spot {
namespace {

using test::read_file;
using test::temp_dir;
using test::write_file;

// A byte that differs between neighbouring rows, columns and planes.
unsigned char pattern(int32_t r, int32_t c, int32_t p) {
    return static_cast<unsigned char>((r * 7 + c * 13 + p * 101) % 256);
}

// Bands of a grey picture `cols` wide with every byte `v`, as write_pnm_rows
// takes them.
std::function<void(int32_t, int32_t, unsigned char*)> uniform(int32_t cols, unsigned char v) {
    return [=](int32_t, int32_t n, unsigned char* lines) {
        std::fill(lines, lines + static_cast<std::size_t>(n) * static_cast<std::size_t>(cols), v);
    };
}

// Row counts around and past the 512-row band, none of them a multiple of it,
// and sides on both sides of the 64-pixel tile the picture is turned in.
class PnmTall : public ::testing::TestWithParam<std::pair<int32_t, int32_t>> {
protected:
    temp_dir dir;
};

TEST_P(PnmTall, EveryRowOfEveryBandIsWrittenAndReadInPlace) {
    const auto [rows, cols] = GetParam();
    for (const int32_t planes : {1, 3}) {
        SCOPED_TRACE(planes);
        // b / 255 writes as b: floor(b * 255.5 / 255) = b for b up to 255.
        auto pic = new_double_buffer(rows, cols, planes);
        for (int32_t p = 0; p < planes; ++p)
            for (int32_t c = 0; c < cols; ++c)
                for (int32_t r = 0; r < rows; ++r) pic->at(r, c, p) = pattern(r, c, p) / 255.0;
        std::string expected = std::string(planes == 1 ? "P5" : "P6") + "\n" +
                               std::to_string(cols) + " " + std::to_string(rows) + "\n255\n";
        for (int32_t r = 0; r < rows; ++r)
            for (int32_t c = 0; c < cols; ++c)
                for (int32_t p = 0; p < planes; ++p)
                    expected += static_cast<char>(pattern(r, c, p));

        const std::string path = dir.file("tall.pnm");
        ASSERT_EQ(write_pnm_image(path.c_str(), *pic), 0);
        ASSERT_EQ(read_file(path), expected);

        const double k = 0.00392156862745098;
        auto img = read_pnm_image(path.c_str(), "prog", false);
        ASSERT_EQ(img->rows, rows);
        int32_t wrong = 0;
        for (int32_t p = 0; p < planes; ++p)
            for (int32_t c = 0; c < cols; ++c)
                for (int32_t r = 0; r < rows; ++r)
                    wrong += img->at(r, c, p) != pattern(r, c, p) * k;
        EXPECT_EQ(wrong, 0);

        auto half = read_pnm_image(path.c_str(), "prog", true);
        ASSERT_EQ(half->rows, rows / 2);
        ASSERT_EQ(half->cols, cols / 2);
        wrong = 0;
        for (int32_t p = 0; p < planes; ++p)
            for (int32_t c = 0; c < cols / 2; ++c)
                for (int32_t r = 0; r < rows / 2; ++r)
                    wrong += half->at(r, c, p) != pattern(2 * r, 2 * c, p) * k;
        EXPECT_EQ(wrong, 0);

        // The samples themselves, from the file and from a stream of
        // unknown size; a byte picture of them writes the same file.
        sample_image samples = read_pnm_samples(path.c_str(), "prog", false);
        std::FILE* f = std::fopen(path.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        sample_image streamed = read_pnm_samples_stream(f, path.c_str(), "prog", false);
        std::fclose(f);
        ASSERT_EQ(samples.rows(), rows);
        ASSERT_EQ(samples.maxval(), 255);
        wrong = 0;
        for (int32_t p = 0; p < planes; ++p)
            for (int32_t c = 0; c < cols; ++c)
                for (int32_t r = 0; r < rows; ++r)
                    wrong += (samples.narrow().at(r, c, p) != pattern(r, c, p)) +
                             (streamed.narrow().at(r, c, p) != pattern(r, c, p));
        EXPECT_EQ(wrong, 0);
        const std::string again = dir.file("again.pnm");
        ASSERT_EQ(write_pnm_image(again.c_str(), samples.narrow()), 0);
        EXPECT_EQ(read_file(again), expected);
        // And band by band from a painter.
        ASSERT_EQ(write_pnm_rows(again.c_str(), rows, cols, planes,
                                 [&](int32_t first, int32_t n, unsigned char* lines) {
                                     for (int32_t i = 0; i < n; ++i)
                                         for (int32_t c = 0; c < cols; ++c)
                                             for (int32_t p = 0; p < planes; ++p)
                                                 *lines++ = pattern(first + i, c, p);
                                 }),
                  0);
        EXPECT_EQ(read_file(again), expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Sides, PnmTall,
                         ::testing::Values(std::pair{511, 3}, std::pair{513, 3},
                                           std::pair{1100, 3}, std::pair{130, 65},
                                           std::pair{64, 129}, std::pair{1, 200}));

// Two pictures into one pipe come one after the other, whole.
TEST(PnmPictures, PicturesIntoOnePipeComeInTurn) {
    temp_dir dir;
    const std::string fifo = dir.file("pipe");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int32_t rows = 900, cols = 500;
    const std::size_t size = static_cast<std::size_t>(rows) * cols;
    std::string got;
    std::thread reader([&] { got = read_file(fifo); });
    EXPECT_EQ(write_pnm_pictures({{fifo.c_str(), rows, cols, 1, uniform(cols, 1)},
                                  {fifo.c_str(), rows, cols, 1, uniform(cols, 2)}},
                                 8),
              0);
    reader.join();
    const std::string header = "P5\n500 900\n255\n";
    EXPECT_TRUE(got == header + std::string(size, '\1') + header + std::string(size, '\2'))
        << got.size() << " bytes";
}

// A picture of more than 256 MB goes into its file from every thread at the
// bands' offsets: each row still lands in its place.
TEST(PnmLarge, EveryRowOfAVeryLargePictureIsInPlace) {
    temp_dir dir;
    const int32_t rows = 16400, cols = 16400;
    const std::string path = dir.file("large.pgm");
    ASSERT_EQ(write_pnm_rows(
                  path.c_str(), rows, cols, 1,
                  [&](int32_t first, int32_t n, unsigned char* lines) {
                      for (int32_t i = 0; i < n; ++i, lines += cols)
                          for (int32_t c = 0; c < cols; ++c) lines[c] = pattern(first + i, c, 0);
                  },
                  8),
              0);
    std::FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    const std::string header = "P5\n16400 16400\n255\n";
    std::string got(header.size(), '\0');
    ASSERT_EQ(std::fread(got.data(), 1, got.size(), f), got.size());
    EXPECT_EQ(got, header);
    std::vector<unsigned char> row(static_cast<std::size_t>(cols));
    int32_t wrong = 0;
    for (int32_t r = 0; r < rows; ++r) {
        ASSERT_EQ(std::fread(row.data(), 1, row.size(), f), row.size()) << r;
        for (int32_t c = 0; c < cols; c += 997) wrong += row[c] != pattern(r, c, 0);
        wrong += row[cols - 1] != pattern(r, cols - 1, 0);
    }
    EXPECT_EQ(std::fgetc(f), EOF);
    std::fclose(f);
    EXPECT_EQ(wrong, 0);
}

// A picture written on many threads: a band that cannot be made, or a file
// that takes no more bytes, stops the writing with its error and leaves no
// file behind.
TEST(PnmWriteFailure, AFailedBandOrWriteStopsEveryThread) {
    temp_dir dir;
    const int32_t rows = 2000, cols = 700;
    const std::string path = dir.file("broken.pgm");
    EXPECT_THROW(write_pnm_rows(
                     path.c_str(), rows, cols, 1,
                     [&](int32_t first, int32_t n, unsigned char* lines) {
                         if (first > rows / 2) throw std::runtime_error("band failed");
                         std::fill(lines, lines + static_cast<std::size_t>(n) * cols, 7);
                     },
                     8),
                 std::runtime_error);
    EXPECT_TRUE(test::dir_entries(dir.path()).empty());
    try {
        write_pnm_rows("/dev/full", rows, cols, 1, uniform(cols, 7), 8);
        ADD_FAILURE() << "no error";
    } catch (const pnm_error& e) {
        EXPECT_EQ(e.line(), "/dev/full: No space left on device\n");
    }
}

TEST(PnmWriteRange, HugeAndNegativeSamplesKeepTheLowEightBits) {
    // The products with 255.5 are exact; 8405024.5 * 255.5 is the first of
    // them above 2^31.
    const double values[] = {8405024.0,    8405024.5,   8405025.0, 16810351.5,
                             -1.5 / 255.5, -1048576.25, -0.0};
    const unsigned char bytes[] = {240, 111, 239, 200, 254, 192, 0};
    const int32_t n = static_cast<int32_t>(std::size(values));
    auto pic = new_double_buffer(1, n, 1);
    for (int32_t i = 0; i < n; ++i) pic->at(0, i) = values[i];
    temp_dir dir;
    const std::string path = dir.file("range.pgm");
    ASSERT_EQ(write_pnm_image(path.c_str(), *pic), 0);
    const std::string header = "P5\n" + std::to_string(n) + " 1\n255\n";
    const std::string out = read_file(path);
    ASSERT_EQ(out.size(), header.size() + n);
    for (int32_t i = 0; i < n; ++i)
        EXPECT_EQ(static_cast<unsigned char>(out[header.size() + i]), bytes[i]) << values[i];
}

// Pictures written side by side end as if written one after the other: the
// pictures before a failure in place, none after it, and its error.
TEST(PnmPictures, WrittenSideBySideAndPutInPlaceInOrder) {
    const int32_t rows = 900, cols = 500;
    const std::string header = "P5\n500 900\n255\n";
    struct failure_case {
        const char* first;   // file names in the folder; "/dev/full" as it is
        const char* second;
        const char* error;   // "" for none; else the failing name's error
        std::vector<std::string> left;
    };
    const failure_case cases[] = {
        {"a.pgm", "b.pgm", "", {"a.pgm", "b.pgm"}},
        {"a.pgm", "no/b.pgm", "no/b.pgm: No such file or directory\n", {"a.pgm"}},
        {"/dev/full", "b.pgm", "/dev/full: No space left on device\n", {}},
        {"a.pgm", "/dev/full", "/dev/full: No space left on device\n", {"a.pgm"}},
    };
    for (const failure_case& c : cases) {
        SCOPED_TRACE(std::string(c.first) + " " + c.second);
        temp_dir dir;
        const auto name = [&](const char* f) { return f[0] == '/' ? std::string(f) : dir.file(f); };
        const std::string first = name(c.first), second = name(c.second);
        std::string error;
        try {
            EXPECT_EQ(write_pnm_pictures({{first.c_str(), rows, cols, 1, uniform(cols, 1)},
                                          {second.c_str(), rows, cols, 1, uniform(cols, 2)}},
                                         8),
                      0);
        } catch (const pnm_error& e) {
            error = e.line();
        }
        const std::string expected =
            c.error[0] == '\0' || c.error[0] == '/' ? c.error : dir.path() + "/" + c.error;
        EXPECT_EQ(error, expected);
        EXPECT_EQ(test::dir_entries(dir.path()), c.left);
        const std::size_t size = static_cast<std::size_t>(rows) * cols;
        if (c.left.size() > 0) {
            EXPECT_EQ(read_file(dir.file("a.pgm")), header + std::string(size, '\1'));
        }
        if (c.left.size() > 1) {
            EXPECT_EQ(read_file(dir.file("b.pgm")), header + std::string(size, '\2'));
        }
    }
}

}  // namespace
}  // namespace spot
