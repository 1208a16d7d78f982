// The image readers and writers, the blob table numbers and the overlay,
// called directly.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <random>

#include "app/blob_table.h"
#include "detect/find_blobs.h"
#include "imageio/decoded_image.h"
#include "imageio/image_writer.h"
#include "pnm/pnm.h"
#include "render/render.h"
#include "spots_support.h"

namespace spot::test {
namespace {

// decode_image works on bytes in memory, so the fixture is read whole and copied from the string
// into unsigned char.
std::vector<unsigned char> bytes_of(const std::string& path) {
    const std::string s = read_file(path);
    return std::vector<unsigned char>(s.begin(), s.end());
}

// Empty fixture that only carries the parameter. Instantiated below, its cases are named
// fixtures/reader, so the plain TEST(reader, ...) cases form a suite of their own.
class reader : public ::testing::TestWithParam<format_case> {};

TEST_P(reader, gives_the_samples_the_file_holds) {
    const format_case& c = GetParam();
    const decoded_image image = decode_image(bytes_of(data_file(c.file)), c.file);
    const owned_buffer<double> values = doubles_of(image);
    // A reference into values, which must therefore stay alive until the comparison is done.
    const buffer<double>& got = *values;
    const owned_buffer<double> want = expected_pixels(c);
    // Fatal checks, because the loop below indexes got by the size of want and would read past its
    // end if the shapes differed.
    ASSERT_EQ(got.rows, want->rows);
    ASSERT_EQ(got.cols, want->cols);
    ASSERT_EQ(got.planes, want->planes);
    if (c.kind != pixels::jpeg) {
        EXPECT_EQ(image.value_max(), expected_value_max(c.kind));
    }
    // Differences are counted, so a wrong decoder gives one failure with a number instead of one
    // for each sample.
    std::size_t differ = 0;
    for (std::size_t i = 0; i < want->size(); ++i)
        if (got.data[i] != want->data[i]) ++differ;  // exact: same doubles
    EXPECT_EQ(differ, 0u);
}

// format_case_name supplies the last part of each test name. GoogleTest requires these to be
// unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(fixtures, reader, ::testing::ValuesIn(format_cases()), format_case_name);

TEST(reader, pnm_goes_through_the_library_reader) {
    // A 16-bit PGM and the library's own reader agree, value for value.
    const std::string path = data_file("grey16.pgm");
    const owned_buffer<double> library = read_pnm_image(path.c_str(), "test", false);
    const decoded_image image = decode_image(bytes_of(path), path);
    const owned_buffer<double> got = doubles_of(image);
    // The sizes must agree first, since memcmp reads library->size() doubles from both buffers.
    ASSERT_EQ(got->size(), library->size());
    // Comparing bytes is stricter than ==: 0.0 and -0.0 would count as different.
    EXPECT_EQ(std::memcmp(got->data, library->data, library->size() * sizeof(double)), 0);
    EXPECT_EQ(image.value_max(), 65535);
}

TEST(reader, refuses_what_it_cannot_read_with_a_reason) {
    const struct {
        std::string bytes;
        const char* reason;
    } cases[] = {
        {"", "empty file"},
        {"hello, world\n", "unknown image format"},
        {"P3\n2 2\n255\n0 0 0 0 0 0 0 0 0 0 0 0\n", "PNM type"},
        {"BM\x36\x00\x00\x00", "unknown image format"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        try {
            // The name "x" has no extension, so nothing but the bytes can tell the format.
            decode_image(std::vector<unsigned char>(c.bytes.begin(), c.bytes.end()), "x");
            ADD_FAILURE() << "no error";
        } catch (const image_error& e) {
            // The reason may stand anywhere in the message, so text around it can change without
            // breaking the test.
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos) << "one line";
        }
    }
}

// Truncated and damaged copies of every fixture: each read either succeeds
// or throws image_error; nothing crashes (the sanitizer build checks the
// memory accesses on the way).
TEST(reader, survives_damaged_files) {
    // The seed is fixed and the standard defines the mt19937 sequence, so a failure repeats on the
    // next run. One generator serves all the fixtures: adding one changes the damage done to those
    // after it.
    std::mt19937 random(12345);
    for (const format_case& c : format_cases()) {
        SCOPED_TRACE(c.file);
        const std::vector<unsigned char> good = bytes_of(data_file(c.file));
        std::vector<std::vector<unsigned char>> bad;
        // Cuts from nothing at all to one byte short of the whole. A fixture must hold at least 30
        // bytes, or good.begin() + keep would run past its end.
        for (const std::size_t keep : {std::size_t{0}, std::size_t{4}, std::size_t{9}, std::size_t{30},
                                       good.size() / 3, good.size() / 2, good.size() - 1})
            bad.emplace_back(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(keep));
        for (int k = 0; k < 60; ++k) {
            std::vector<unsigned char> damaged = good;
            // One to four bytes are overwritten: k = 0 gives 1, k = 3 gives 4, k = 4 gives 1
            // again. Even k, with 1 or 3 writes, stay within the first 64 bytes; odd k, with 2 or
            // 4, range over the whole file.
            const int flips = 1 + k % 4;
            for (int f = 0; f < flips; ++f) {
                // Headers hold most of the sizes and offsets: hit them more often.
                const std::size_t limit = k % 2 ? damaged.size() : std::min<std::size_t>(damaged.size(), 64);
                // Since C++17 the right side is evaluated first, so the new value is drawn before
                // its position, whatever the compiler. The value drawn may equal the old one,
                // leaving that byte unchanged.
                damaged[random() % limit] = static_cast<unsigned char>(random());
            }
            bad.push_back(std::move(damaged));
        }
        // Seven cut and sixty overwritten copies of each fixture. Damage to the samples alone can
        // still decode, so success is accepted if the image has a plane. std::length_error passes
        // as well as image_error; another exception would leave the test body and fail it.
        for (const auto& bytes : bad) {
            try {
                const decoded_image d = decode_image(bytes, c.file);
                EXPECT_GE(d.planes(), 1);
            } catch (const image_error&) {
            } catch (const std::length_error&) {
            }
        }
    }
}

TEST(reader, refuses_a_header_that_claims_a_huge_image) {
    // A PNG header of 1000000 x 1000000 pixels and nothing else.
    std::vector<unsigned char> png = bytes_of(data_file("rgb8.png"));
    // Keeps the 8-byte PNG signature and the 25-byte IHDR chunk: length 4, type 4, data 13, CRC 4.
    png.resize(33);
    // Width, then height, both big-endian: 0x000f4240 is 1000000.
    const unsigned char size[8] = {0x00, 0x0f, 0x42, 0x40, 0x00, 0x0f, 0x42, 0x40};
    // Offset 16 is where the IHDR data starts, after the signature (8), the chunk length (4) and
    // the chunk type (4).
    std::memcpy(png.data() + 16, size, 8);
    EXPECT_THROW(decode_image(png, "huge.png"), image_error);
}

// A double picture as the bytes it is drawn as, by one of the writers' rules.
owned_buffer<uint8_t> picture_bytes(const buffer<double>& pic, unsigned char (*rule)(double)) {
    // The two buffers have the same shape, so one flat index serves both. The caller picks the
    // rule: picture_byte for PNM, clamped_picture_byte for the other formats.
    owned_buffer<uint8_t> bytes = new_byte_buffer(pic.rows, pic.cols, pic.planes);
    for (std::size_t i = 0; i < pic.size(); ++i) bytes->data[i] = rule(pic.data[i]);
    return bytes;
}

TEST(writer, pnm_bytes_are_those_of_the_library_writer) {
    // In-range values, values just outside, and ones far outside: the low
    // eight bits of floor(v * 255.5) either way.
    const double values[] = {0.0, 1.0, 0.5, 0.2, -0.001, 1.001, 1.5, -3.0, 1e300, NAN, 0.999};
    owned_buffer<double> pic = new_double_buffer(3, 4, 3);
    // 36 samples cycle through 11 values, so each value occurs at least three times. By the rule
    // above, 1.5 gives floor(383.25) = 383, whose low eight bits are 127, and -0.001 gives -1,
    // stored as 255.
    for (std::size_t i = 0; i < pic->size(); ++i) pic->data[i] = values[i % (sizeof values / sizeof *values)];
    temp_dir dir;
    write_pnm_image(dir.file("lib.ppm").c_str(), *pic);
    const std::vector<unsigned char> ours =
        encode_picture(picture_bytes(*pic, picture_byte), picture_format::pnm);
    // Whole files are compared, so the header must match the library's byte for byte too.
    EXPECT_EQ(std::string(ours.begin(), ours.end()), read_file(dir.file("lib.ppm")));
}

TEST(writer, png_and_tiff_clamp_and_read_back) {
    for (const int planes : {1, 3}) {
        owned_buffer<double> pic = new_double_buffer(5, 7, planes);
        // Runs from -2/9 to 10/9, so that both ends of the clamp are reached.
        for (std::size_t i = 0; i < pic->size(); ++i) pic->data[i] = (static_cast<double>(i % 13) - 2.0) / 9.0;
        for (const picture_format f : {picture_format::png, picture_format::tiff}) {
            SCOPED_TRACE(planes);
            const owned_buffer<double> values =
                doubles_of(decode_image(encode_picture(picture_bytes(*pic, clamped_picture_byte), f), "x"));
            const buffer<double>& back = *values;
            ASSERT_EQ(back.planes, planes);
            ASSERT_EQ(back.rows, 5);
            ASSERT_EQ(back.cols, 7);
            for (std::size_t i = 0; i < pic->size(); ++i) {
                // The sample as it should come back. For i = 3, 1/9 * 255.5 is 28.39, so byte 28;
                // for i = 0 the floor is -57, clamped to 0; for i = 12 it is 283, clamped to 255.
                // The comparison is exact, so the scale must be the same double the reader
                // multiplies by.
                const double q = std::floor(pic->data[i] * 255.5);
                const double want = std::min(std::max(q, 0.0), 255.0) * 0.00392156862745098;
                EXPECT_EQ(back.data[i], want) << "sample " << i;
            }
        }
        // JPEG is lossy, so the shape is checked here and not the samples.
        const decoded_image jpeg =
            decode_image(encode_picture(picture_bytes(*pic, clamped_picture_byte), picture_format::jpeg), "x");
        const owned_buffer<double> jpeg_values = doubles_of(jpeg);
        EXPECT_EQ(jpeg_values->planes, planes);
        EXPECT_EQ(jpeg_values->rows, 5);
    }
}

TEST(writer, format_comes_from_the_extension) {
    // Left unset until a call succeeds, hence the ASSERT_TRUE before f is first read.
    picture_format f;
    ASSERT_TRUE(picture_format_for("a/b.PNG", f));
    EXPECT_EQ(f, picture_format::png);
    ASSERT_TRUE(picture_format_for("x.JPeG", f));
    EXPECT_EQ(f, picture_format::jpeg);
    ASSERT_TRUE(picture_format_for("x.tif", f));
    EXPECT_EQ(f, picture_format::tiff);
    ASSERT_TRUE(picture_format_for("x.pgm", f));
    EXPECT_EQ(f, picture_format::pnm);
    EXPECT_FALSE(picture_format_for("x.bmp", f));
    // The dot belongs to the directory, so the file itself has no extension.
    EXPECT_FALSE(picture_format_for("dir.png/x", f));
}

TEST(tables, streamed_json_is_laid_out_as_the_whole_document_dumps) {
    // Written a blob at a time, the text is still what nlohmann's dump gives
    // for the document it holds: with no blobs, one, and several (a value
    // that is not finite among them), pretty and on one line, grey and colour.
    for (const int32_t planes : {1, 3})
        for (const int32_t n : {0, 1, 5}) {
            // One column per blob: six moments in mvec, one value per plane in pvec. With n = 0
            // the buffers have no columns.
            owned_buffer<double> mvec = new_double_buffer(6, n, 1), pvec = new_double_buffer(planes, n, 1);
            owned_buffer<int32_t> seeds = new_int_buffer(1, n, 1);
            for (int32_t j = 0; j < n; ++j) {
                const double m[6] = {30.0 + j, 4.5 + j, 7.25, 3.0, 0.5 * j, 2.0};
                for (int k = 0; k < 6; ++k) mvec->at(k, j) = m[k];
                for (int32_t p = 0; p < planes; ++p) pvec->at(p, j) = 0.1 * (p + 1) + 0.01 * j;
                seeds->at(0, j) = 2 + j % 3;
            }
            // JSON has no NaN; nlohmann writes it as null, and the streamed text must do the same
            // to match the dump below.
            if (n > 1) mvec->at(4, 1) = NAN;
            // Carries the picture's dimensions alone. With a null data pointer, describe_blobs
            // must not read pixels through it.
            const buffer<double> shape{40, 30, planes, nullptr};
            const blob_report report = describe_blobs("a \"quoted\" name.png", shape, 255, detector_parameters{},
                                                      std::nullopt, mvec.get(), pvec.get(), seeds.get());
            for (const bool pretty : {true, false}) {
                SCOPED_TRACE(std::to_string(planes) + " planes, " + std::to_string(n) + " blobs");
                const std::string text = blobs_json(report, pretty);
                // ordered_json keeps the keys in the order they were written. Plain json would
                // sort them, and the dump could then differ from a correct text.
                const nlohmann::ordered_json doc = nlohmann::ordered_json::parse(text);
                EXPECT_EQ(doc.at("blobs").size(), static_cast<std::size_t>(n));
                // An indent of -1 makes dump write one line. dump ends without a newline, so the
                // one the writer adds is appended here.
                EXPECT_EQ(text, doc.dump(pretty ? 2 : -1) + "\n");
            }
        }
}

// One blob of mean x 10, mean y 5, variances 4 and 1: the renderer fills
// rows 3 to 5, columns 6 to 12 (21 pixels).
struct one_blob {
    owned_buffer<double> mvec = new_double_buffer(6, 1, 1);
    owned_buffer<double> pvec = new_double_buffer(1, 1, 1);
    // Means count from 1 and pixels from 0: x 10, y 5 centres the blob on column 9, row 4. The
    // other moments are the pixel count 21, variances 4 and 1, and covariance 0.
    one_blob(double mx, double my, double grey) {
        const double m[6] = {21.0, mx, my, 4.0, 0.0, 1.0};
        std::copy(m, m + 6, mvec->data);
        pvec->data[0] = grey;
    }
};

TEST(overlay, outlines_the_filled_ellipse_one_pixel_wide) {
    owned_buffer<double> photo = new_double_buffer(10, 20, 1);
    for (std::size_t i = 0; i < photo->size(); ++i) photo->data[i] = 0.25;
    const one_blob dark(10.0, 5.0, 0.2);
    const owned_buffer<uint8_t> out = draw_overlay(*photo, *dark.mvec, *dark.pvec);
    int changed = 0;
    for (int r = 0; r < 10; ++r)
        for (int c = 0; c < 20; ++c) {
            const bool inside = r >= 3 && r <= 5 && c >= 6 && c <= 12;
            // Rows 3 and 5 touch the outside along their whole length; in row 4 only the two end
            // pixels do.
            const bool edge = inside && (r != 4 || c == 6 || c == 12);
            EXPECT_EQ(out->at(r, c), edge ? 255 : picture_byte(0.25)) << "row " << r << " column " << c;
            changed += edge;
        }
    // Checks the expectation itself: 7 + 7 + 2 edge pixels, leaving 5 of the 21 untouched.
    EXPECT_EQ(changed, 16);
    // A light blob gets a black outline.
    const one_blob light(10.0, 5.0, 0.9);
    EXPECT_EQ(draw_overlay(*photo, *light.mvec, *light.pvec)->at(3, 6), 0);
}

TEST(overlay, outline_stops_at_the_picture_border) {
    // Centred on column 0: the left half of the ellipse is off the picture,
    // and the border column is not outlined except at its ends.
    owned_buffer<double> photo = new_double_buffer(10, 20, 1);
    const one_blob dark(1.0, 5.0, 0.2);
    const owned_buffer<uint8_t> out = draw_overlay(*photo, *dark.mvec, *dark.pvec);
    EXPECT_EQ(out->at(3, 0), 255);
    // Row 4 of column 0 is inside the ellipse, and its neighbours within the picture are filled
    // too. The missing neighbour to the left does not count as outside, so no line is drawn.
    EXPECT_EQ(out->at(4, 0), 0);
    EXPECT_EQ(out->at(5, 0), 255);
    EXPECT_EQ(out->at(4, 3), 255);  // the right end of the ellipse
    EXPECT_EQ(out->at(4, 4), 0);
}

TEST(overlay, draws_only_outlines_of_the_renderers_ellipses) {
    // For the blobs of a real detection: every changed pixel is black or
    // white, lies in some blob's filled ellipse, and has a neighbour outside it.
    const format_case c{"rgb8.png", pixels::rgb8};
    const owned_buffer<double> image = expected_pixels(c);
    result_set rs;
    find_blobs(*image, nullptr, rs, 0.16, 0.5, 0, 5, 2, 0.5, 20, nullptr);
    const buffer<double>& mvec = slot_buffer<double>(rs, result_slot::mvec);
    const buffer<double>& pvec = slot_buffer<double>(rs, result_slot::pvec);
    // Without a blob the checks below would pass with nothing tested.
    ASSERT_GT(mvec.cols, 0);
    const owned_buffer<uint8_t> out = draw_overlay(*image, mvec, pvec);
    std::vector<owned_buffer<double>> fills;
    for (int32_t j = 0; j < mvec.cols; ++j) {
        // Each ellipse gets a buffer of its own. Where blobs overlap, the edge of one may lie
        // inside another, and a shared buffer would hide it.
        fills.push_back(new_double_buffer(image->rows, image->cols, 1));
        const double one = 1.0;
        draw_ellipse(*fills.back(), &mvec.at(0, j), &one);
    }
    int changed = 0;
    for (int r = 0; r < image->rows; ++r)
        for (int col = 0; col < image->cols; ++col) {
            // A pixel is unchanged only if its three planes match. An outline pixel whose photo
            // colour already equals the ink is skipped here, which does no harm as changes are
            // what is checked.
            bool same = true;
            for (int p = 0; p < 3; ++p)
                same = same && out->at(r, col, p) == clamped_picture_byte(image->at(r, col, p));
            if (same) continue;
            ++changed;
            const uint8_t ink = out->at(r, col, 0);
            EXPECT_TRUE(ink == 0 || ink == 255);
            EXPECT_EQ(out->at(r, col, 1), ink);
            EXPECT_EQ(out->at(r, col, 2), ink);
            bool on_some_edge = false;
            for (const auto& f : fills) {
                if (f->at(r, col) != 1.0) continue;
                // The four direct neighbours. Those off the picture are skipped, in keeping with
                // the border rule tested above.
                const int nr[4] = {r - 1, r + 1, r, r}, nc[4] = {col, col, col - 1, col + 1};
                for (int k = 0; k < 4; ++k)
                    if (nr[k] >= 0 && nr[k] < image->rows && nc[k] >= 0 && nc[k] < image->cols &&
                        f->at(nr[k], nc[k]) != 1.0)
                        on_some_edge = true;
            }
            EXPECT_TRUE(on_some_edge) << "row " << r << " column " << col;
        }
    EXPECT_GT(changed, 0);
}

TEST(overlay, line_width_follows_the_longer_side_and_colours_parse) {
    EXPECT_EQ(default_line_width(300, 451), 1);
    EXPECT_EQ(default_line_width(999, 20), 1);
    // The step from 999 to 1000 is where the width grows. The four results fit the longer side
    // divided by 500, rounded down and at least 1: 4000 gives 8.
    EXPECT_EQ(default_line_width(1000, 20), 2);
    EXPECT_EQ(default_line_width(3000, 4000), 8);
    std::array<double, 3> rgb{};
    ASSERT_TRUE(parse_colour("#ff8000", rgb));
    EXPECT_EQ(rgb, (std::array<double, 3>{1.0, 128 / 255.0, 0.0}));
    ASSERT_TRUE(parse_colour("cyan", rgb));
    EXPECT_EQ(rgb, (std::array<double, 3>{0.0, 1.0, 1.0}));
    // Refused for being empty, too short, too long, without the #, not hexadecimal, and for a
    // capital letter in a name.
    for (const char* bad : {"", "#ff80", "#ff80001", "ff8000", "#gg0000", "Cyan"})
        EXPECT_FALSE(parse_colour(bad, rgb)) << bad;
}

TEST(overlay, a_grey_photo_with_a_coloured_line_becomes_colour) {
    owned_buffer<double> photo = new_double_buffer(40, 40, 1);
    for (std::size_t i = 0; i < photo->size(); ++i) photo->data[i] = 0.25;
    owned_buffer<double> mvec = new_double_buffer(6, 1, 1), pvec = new_double_buffer(1, 1, 1);
    const double m[6] = {100, 20, 20, 16, 0, 16};
    for (int k = 0; k < 6; ++k) mvec->at(k, 0) = m[k];
    overlay_style style;
    // Red cannot be held in one plane, so the grey photo has to come out with three, its grey
    // repeated in each.
    style.line_colour = std::array<double, 3>{1.0, 0.0, 0.0};
    const owned_buffer<uint8_t> out = draw_overlay(*photo, *mvec, *pvec, style);
    ASSERT_EQ(out->planes, 3);
    // The corner is far from the blob centred on column 19, row 19, so it shows the photo's own
    // grey.
    EXPECT_EQ(out->at(0, 0, 0), picture_byte(0.25));
    EXPECT_EQ(out->at(0, 0, 2), picture_byte(0.25));
    std::size_t red = 0;
    for (int r = 0; r < 40; ++r)
        for (int c = 0; c < 40; ++c)
            red += out->at(r, c, 0) == 255 && out->at(r, c, 1) == 0 && out->at(r, c, 2) == 0;
    // A loose lower bound: the line must be there in pure red, but its exact pixel count is left
    // open.
    EXPECT_GT(red, 20u);
}

}  // namespace
}  // namespace spot::test
