// The image reader on the formats libvips brings, its options and its
// limits: called directly, and through spots.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>

#include "app/image_need.h"
#include "fixture_pixels.h"
#include "imageio/image_reader.h"
#include "spots_support.h"

namespace spot::test {
namespace {

namespace fx = spot::fixture;

// Looks the name up among the test data and lets whatever read_image_file throws pass through,
// which the refusal tests below rely on to catch image_error.
image_read read(const std::string& file, const read_options& o = {}) {
    return read_image_file(data_file(file), o);
}

// Every sample of the colour fixture enlarged `scale` times, offset by the
// region's corner.
void expect_rgb8(const image_read& got, int scale, int x0 = 0, int y0 = 0) {
    // The ASSERT checks must come before the samples are indexed. A failed one leaves just this
    // helper, not the test that called it, so the caller's later checks still run.
    ASSERT_FALSE(got.samples.empty());
    ASSERT_FALSE(got.samples.wide());
    ASSERT_EQ(got.planes(), 3);
    const buffer<uint8_t>& s = got.samples.narrow();
    // Mismatches are counted and compared once, so a wrong picture gives one failure with a number
    // instead of one per sample.
    std::size_t differ = 0;
    // Integer division maps each enlarged pixel back to its source: with scale 4 and x0 = 100,
    // columns 0 to 3 of the result all belong to fixture column 25. The bounds come from the
    // picture read, so comparing its size is up to the caller.
    for (int p = 0; p < 3; ++p)
        for (int c = 0; c < s.cols; ++c)
            for (int r = 0; r < s.rows; ++r)
                differ += s.at(r, c, p) != fx::rgb((r + y0) / scale, (c + x0) / scale, p);
    EXPECT_EQ(differ, 0u);
    EXPECT_EQ(got.value_max, 255);
}

// The comparison is exact, which GIF can meet because the fixture's five colours fit a palette. A
// file without blank pixels must come back with no weights at all, not with weights of one.
TEST(image_reader, lossless_formats_give_the_pixels_they_were_made_from) {
    for (const char* file : {"rgb8.webp", "rgb8.jp2", "rgb8.gif"}) {
        SCOPED_TRACE(file);
        const image_read got = read(file);
        EXPECT_EQ(got.rows(), fx::rows);
        EXPECT_EQ(got.cols(), fx::cols);
        expect_rgb8(got, 1);
        EXPECT_FALSE(got.weights);
    }
    EXPECT_EQ(read("rgb8.webp").format, "WebP");
    EXPECT_EQ(read("rgb8.jp2").format, "JPEG 2000");
    EXPECT_EQ(read("rgb8.gif").format, "GIF");
}

// The AVIF fixture is not compared sample by sample but by its mean absolute error, which must
// stay below 6 of 255 steps over 3 * 48 * 64 = 9216 samples. The format is reported as HEIF, the
// container AVIF is built on.
TEST(image_reader, avif_is_close_to_its_pixels) {
    const image_read got = read("rgb8.avif");
    EXPECT_EQ(got.format, "HEIF");
    ASSERT_EQ(got.planes(), 3);
    ASSERT_EQ(got.rows(), fx::rows);
    const buffer<uint8_t>& s = got.samples.narrow();
    double sum = 0.0;
    // Both uint8_t operands are promoted to int before the subtraction, so a negative difference
    // does not wrap before std::abs sees it.
    for (int p = 0; p < 3; ++p)
        for (int c = 0; c < s.cols; ++c)
            for (int r = 0; r < s.rows; ++r) sum += std::abs(s.at(r, c, p) - fx::rgb(r, c, p));
    EXPECT_LT(sum / (3.0 * fx::rows * fx::cols), 6.0);
}

TEST(image_reader, pyramidal_tiff_levels_and_regions) {
    // Level 0 is the picture four times enlarged, level 1 twice.
    expect_rgb8(read("rgb8-pyramid.tif"), 4);
    // The same options object is carried through the steps below: the level stays 1 when the
    // region is added, and both are then replaced for the last read.
    read_options o;
    o.level = 1;
    const image_read one = read("rgb8-pyramid.tif", o);
    EXPECT_EQ(one.cols(), 2 * fx::cols);
    EXPECT_EQ(one.level, 1);
    expect_rgb8(one, 2);
    // A region is x, y, width, height in pixels of the level being read, not of level 0. Corner
    // 20,10 on the 128 x 96 level is therefore fixture column 10, row 5.
    o.region = pixel_region{20, 10, 70, 50};
    const image_read part = read("rgb8-pyramid.tif", o);
    EXPECT_EQ(part.cols(), 70);
    EXPECT_EQ(part.rows(), 50);
    expect_rgb8(part, 2, 20, 10);
    // The same kind of read on the 256 x 192 level: corner 100,60 divided by 4 is fixture column
    // 25, row 15.
    o.level = 0;
    o.region = pixel_region{100, 60, 120, 90};
    expect_rgb8(read("rgb8-pyramid.tif", o), 4, 100, 60);
    // The levels are listed with their sizes.
    const image_description d = describe_image_file(data_file("rgb8-pyramid.tif"));
    // This has to stop the test on a mismatch, since levels 1 and 3 are indexed next.
    ASSERT_EQ(d.levels.size(), 4u);
    EXPECT_EQ(d.levels[1].width, 2 * fx::cols);
    EXPECT_EQ(d.levels[3].height, fx::rows / 2);
}

// What spots' memory estimate is sized by: the level and the region read,
// not the whole file, and the samples as read (doubles with a range).
TEST(image_reader, the_estimate_sees_the_level_and_region_read) {
    struct geometry_case {
        read_options options;
        int64_t width, height;
        int32_t bytes_per_sample;
    };
    read_options level1, region, both, ranged;
    level1.level = 1;
    region.region = pixel_region{10, 20, 30, 40};
    both.level = 3;
    // Level 3 is 32 x 24, so the region starts at column 27 and 5 columns and 24 rows of the
    // requested 100 x 100 are left. The peek answers with the cut size, while reading a region
    // that sticks out of rgb8.png is refused in refuses_with_a_reason.
    both.region = pixel_region{fx::cols / 2 - 5, 0, 100, 100};  // cut at the level's edge
    ranged.range = value_range{false, 0.0, 100.0};
    // The expected sizes follow from the 256 x 192 of level 0. A range alone leaves the size as it
    // is but raises a sample from 1 byte to 8, because mapped samples are held as doubles.
    const geometry_case cases[] = {{{}, 4 * fx::cols, 4 * fx::rows, 1},
                                   {level1, 2 * fx::cols, 2 * fx::rows, 1},
                                   {region, 30, 40, 1},
                                   {both, 5, fx::rows / 2, 1},
                                   {ranged, 4 * fx::cols, 4 * fx::rows, 8}};
    for (const geometry_case& c : cases) {
        image_geometry g;
        ASSERT_EQ(peek_file_geometry(data_file("rgb8-pyramid.tif"), c.options, g), peek_status::known);
        EXPECT_EQ(g.width, c.width);
        EXPECT_EQ(g.height, c.height);
        EXPECT_EQ(g.planes, 3);
        EXPECT_EQ(g.bytes_per_sample, c.bytes_per_sample);
    }
}

// A FITS file's sizes come from its own cards, with or without a region,
// and agree with what the read decodes.
TEST(image_reader, fits_headers_give_the_sizes_read) {
    read_options region;
    // Four different numbers, so that swapping width with height or size with corner would show.
    region.region = pixel_region{1, 2, 3, 4};
    for (const char* file : {"grey16-blank.fits", "grey-float-blank.fits"}) {
        SCOPED_TRACE(file);
        const image_read got = read(file);
        image_geometry g;
        ASSERT_EQ(peek_file_geometry(data_file(file), {}, g), peek_status::known);
        EXPECT_EQ(g.width, got.cols());
        EXPECT_EQ(g.height, got.rows());
        EXPECT_EQ(g.planes, got.planes());
        // The float file stores 32-bit values but is decoded to doubles, so the estimate must say
        // 8 bytes, not 4.
        EXPECT_EQ(g.bytes_per_sample, got.doubles ? 8 : 2);
        ASSERT_EQ(peek_file_geometry(data_file(file), region, g), peek_status::known);
        EXPECT_EQ(g.width, 3);
        EXPECT_EQ(g.height, 4);
    }
}

TEST(image_reader, fits_blanks_get_weight_zero) {
    // 16-bit integers with a BLANK value, and 32-bit floats with NaN.
    const image_read ints = read("grey16-blank.fits");
    EXPECT_EQ(ints.format, "FITS");
    EXPECT_EQ(ints.value_max, 65535);
    // The weights are dereferenced in the loop, so the test must stop here if they are absent; the
    // same holds for the doubles and weights of the float file.
    ASSERT_TRUE(ints.weights);
    const image_read floats = read("grey-float-blank.fits");
    EXPECT_EQ(floats.value_max, 1);
    ASSERT_TRUE(floats.doubles);
    ASSERT_TRUE(floats.weights);
    for (int c = 0; c < fx::cols; ++c)
        for (int r = 0; r < fx::rows; ++r) {
            const bool blank = fx::blank(r, c);
            EXPECT_EQ(ints.weights->at(r, c), blank ? 0 : 1);
            EXPECT_EQ(floats.weights->at(r, c), blank ? 0 : 1);
            // A blank float must come back as 0.0 rather than NaN. For the integer file just the
            // weight of a blank is checked, since the loop moves on before comparing its sample.
            if (blank) {
                EXPECT_EQ(floats.doubles->at(r, c), 0.0);
                continue;
            }
            EXPECT_EQ(ints.samples.wide_samples().at(r, c), fx::grey16(r, c));
            // The expected value is rounded to float first because the file holds 32-bit floats.
            // For the background, grey 172, 172 / 255.0 taken as a double would differ in its low
            // bits and fail the exact comparison.
            EXPECT_EQ(floats.doubles->at(r, c), static_cast<double>(static_cast<float>(fx::grey(r, c) / 255.0)));
        }
}

TEST(image_reader, numbers_outside_zero_to_one_need_a_range) {
    // The grey fixture as floats, and the 16-bit FITS taken as numbers.
    read_options o;
    // The first field chooses the automatic range; here it is false and the limits are given.
    // Pixel (0, 0) is background: grey 172 widens to 172 * 257 - 32 = 44172, which must map to
    // 44172 / 65535, about 0.674.
    o.range = value_range{false, 0.0, 65535.0};
    const image_read mapped = read("grey16-blank.fits", o);
    ASSERT_TRUE(mapped.doubles);
    EXPECT_EQ(mapped.value_max, 1);
    EXPECT_EQ(mapped.doubles->at(0, 0), fx::grey16(0, 0) / 65535.0);
    o.range = value_range{true, 0, 0};
    const image_read automatic = read("grey-float.tif", o);
    // The two start at opposite ends so that the loop can pull them apart. The automatic range
    // must send the smallest sample to exactly 0 and the largest to exactly 1.
    double lo = 1.0, hi = 0.0;
    for (std::size_t i = 0; i < automatic.doubles->size(); ++i) {
        lo = std::min(lo, automatic.doubles->data[i]);
        hi = std::max(hi, automatic.doubles->data[i]);
    }
    EXPECT_EQ(lo, 0.0);
    EXPECT_EQ(hi, 1.0);
    // A clipped range.
    o.range = value_range{false, 0.25, 0.5};
    const image_read clipped = read("grey-float.tif", o);
    // Samples beyond the limits must be clamped, not refused: a grey of 172 stored as 172 / 255,
    // about 0.67, would otherwise map to about 1.7.
    for (std::size_t i = 0; i < clipped.doubles->size(); ++i) {
        ASSERT_GE(clipped.doubles->data[i], 0.0);
        ASSERT_LE(clipped.doubles->data[i], 1.0);
    }
}

// Weights from alpha are 0 or 1, not graded: an alpha of 3 at row 0, column 1 already counts
// fully. The fixture's alpha is 0 at (0, 0) and at (47, 7), where 5 * 47 + 3 * 7 = 256 wraps
// round.
TEST(image_reader, alpha_as_a_mask) {
    read_options o;
    o.alpha = alpha_use::mask;
    const image_read got = read("rgba8.png", o);
    ASSERT_TRUE(got.weights);
    for (int c = 0; c < fx::cols; ++c)
        for (int r = 0; r < fx::rows; ++r) EXPECT_EQ(got.weights->at(r, c), fx::alpha(r, c) == 0 ? 0 : 1);
    // Asking for a mask from a file without alpha is an error, not a picture in which every pixel
    // counts.
    EXPECT_THROW(read("rgb8.png", o), image_error);
}

TEST(image_reader, refuses_with_a_reason) {
    // Each reason is looked for as a part of the message, so an entry may give just the stable
    // piece, such as "TIFF: ". The lambdas are called on the spot to build options that differ
    // from the defaults in one field.
    const struct {
        const char* file;
        read_options options;
        const char* reason;
    } cases[] = {
        {"rgb8.png", [] { read_options o; o.max_pixels = 1000; return o; }(),
         "image of 64 x 48 pixels is larger than the limit of 1000 pixels (--max-pixels)"},
        {"rgb8.ppm", [] { read_options o; o.max_pixels = 1000; return o; }(), "limit of 1000 pixels"},
        {"rgb8.png", [] { read_options o; o.page = 1; return o; }(), "--page 1: PNG files have one page"},
        {"rgb8.png", [] { read_options o; o.level = 1; return o; }(), "--level 1: PNG file has 1 level"},
        {"rgb8-pages.tif", [] { read_options o; o.page = 5; return o; }(), "TIFF: "},
        {"rgb8.png", [] { read_options o; o.region = pixel_region{60, 0, 10, 10}; return o; }(),
         "--region 60,0,10,10 does not lie inside the 64 x 48 image"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        try {
            read(c.file, c.options);
            // Reached just when the read did not throw; without it a file wrongly accepted would
            // pass unnoticed.
            ADD_FAILURE() << "no error";
        } catch (const image_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
        }
    }
    // The pixel limit is checked before anything is decoded: no limit reads.
    read_options none;
    // Zero switches the limit off instead of refusing every picture.
    none.max_pixels = 0;
    EXPECT_EQ(read("rgb8.png", none).rows(), fx::rows);
}

TEST(image_reader, float_out_of_range_names_the_range_and_the_option) {
    temp_dir dir;
    // A FITS float image of values 0 to 3.
    std::string header;
    // FITS header cards are 80 characters each, without line ends, and header and data are each
    // padded to a multiple of 2880 bytes: the header with spaces, the data with zeros.
    for (const char* card : {"SIMPLE  =                    T", "BITPIX  =                  -32",
                             "NAXIS   =                    2", "NAXIS1  =                    2",
                             "NAXIS2  =                    2", "END"}) {
        std::string c = card;
        c.resize(80, ' ');
        header += c;
    }
    header.resize(2880, ' ');
    std::string data;
    for (const float v : {0.0f, 1.0f, 2.0f, 3.0f}) {
        uint32_t bits;
        std::memcpy(&bits, &v, 4);
        // FITS data is big-endian, so the highest byte goes first whatever the host's order: 1.0f,
        // 0x3f800000, is written as 3f 80 00 00.
        for (int b = 3; b >= 0; --b) data.push_back(static_cast<char>((bits >> (8 * b)) & 0xff));
    }
    data.resize(2880, '\0');
    write_file(dir.file("wide.fits"), header + data);
    const process_result r = run_spots({"detect", "--json", dir.file("o.json"), dir.file("wide.fits")});
    EXPECT_EQ(r.status, 1);
    // The whole of the error output is compared: the program puts its name and the path before the
    // reader's own message, which starts with the format.
    EXPECT_EQ(r.err, "spots: " + dir.file("wide.fits") +
                         ": FITS: sample values range from 0 to 3, outside 0..1; map them with "
                         "--range LO,HI or --range auto\n");
    EXPECT_FALSE(file_exists(dir.file("o.json")));
    // The same file is accepted once the range covers its values, so the refusal above was about
    // the range and not about a badly built file.
    const process_result ok =
        run_spots({"detect", "--lowsc", "1", "--range", "0,3", "--json", "-", dir.file("wide.fits")});
    EXPECT_EQ(ok.status, 0) << ok.err;
}

TEST(image_reader, a_tiff_tag_claiming_more_than_the_file_is_refused_unread) {
    // Found by fuzzing: a tag whose data would take 8 GiB, in an 18 KiB file.
    const std::string bytes =
        read_file(std::string(SPOT_SOURCE_DIR) + "/tests/fuzz/corpus/image_reader/tiff-huge-tag");
    try {
        read_image_memory(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), "x", {});
        ADD_FAILURE() << "read";
    } catch (const image_error& e) {
        // rfind with position 0 tests for a prefix. Called directly, the reader does not put the
        // name "x" before the format.
        EXPECT_EQ(std::string(e.what()).rfind("TIFF: ", 0), 0u) << e.what();
    }
}

// Every format cut at several points fails with the file's name and exit
// status 1, and writes nothing.
TEST(image_reader, every_cut_file_fails) {
    temp_dir dir;
    for (const char* file :
         {"rgb8.png", "rgb8-interlaced.png", "palette.png", "grey1.png", "rgb.jpg", "rgb-progressive.jpg",
          "cmyk.jpg", "rgb8-strips.tif", "grey8-tiles.tif", "palette.tif", "bilevel.tif",
          "rgb8-jpeg-ycbcr.tif", "grey-float.tif", "rgb8-pages.tif", "rgb8-pyramid.tif", "rgb8.webp",
          "rgb8.avif", "rgb8.jp2", "rgb8.gif", "grey16-blank.fits", "grey-float-blank.fits", "rgb8.ppm",
          "grey16.pgm"}) {
        const std::string whole = read_file(data_file(file));
        // The cuts run from 20 bytes to the loss of just the last byte, which must be noticed too,
        // even where most of the picture could still be decoded.
        for (const std::size_t keep : {std::size_t{20}, whole.size() / 3, whole.size() / 2,
                                       whole.size() * 9 / 10, whole.size() - 1}) {
            SCOPED_TRACE(std::string(file) + " cut to " + std::to_string(keep));
            const std::string path = dir.file("cut-" + std::string(file));
            write_file(path, whole.substr(0, keep));
            const process_result r =
                run_spots({"detect", "--json", dir.file("o.json"), "--overlay", dir.file("o.png"), path});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err.rfind("spots: " + path + ": ", 0), 0u) << r.err;
            // Exactly one line end means one message per failure, with no extra warnings from a
            // decoding library mixed in.
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            // The output paths are shared by all the cuts and not removed in between, so an output
            // written by mistake makes the later rounds fail as well; the first failure is the one
            // to look at.
            EXPECT_FALSE(file_exists(dir.file("o.json")));
            EXPECT_FALSE(file_exists(dir.file("o.png")));
        }
    }
}

TEST(image_reader, spots_options_reach_the_reader) {
    // The pyramid at level 1 gives the blobs of the picture twice enlarged;
    // a region of it those of the region.
    const process_result level = run_spots({"detect", "--level", "1", "--json", "-", data_file("rgb8-pyramid.tif")});
    // Checked before parsing, because a failed run leaves no JSON and the parser would throw
    // instead of showing the program's error.
    ASSERT_EQ(level.status, 0) << level.err;
    const nlohmann::json doc = nlohmann::json::parse(level.out);
    EXPECT_EQ(doc.at("image").at("cols"), 2 * fx::cols);
    // The expected blobs come from the reader called directly with the same level, so this checks
    // that the option was passed on, not that the pixels are right.
    const image_read two = read("rgb8-pyramid.tif", [] { read_options o; o.level = 1; return o; }());
    expect_same_blobs(doc, *sample_doubles(two.samples), 255, detector_parameters{}, nullptr);

    const process_result region = run_spots(
        {"detect", "--region", "8,4,40,30", "--json", "-", data_file("rgb8.png")});
    ASSERT_EQ(region.status, 0) << region.err;
    EXPECT_EQ(nlohmann::json::parse(region.out).at("image").at("rows"), 30);

    // FITS blanks are left out of every blob, like a mask of zeros.
    const process_result fits = run_spots({"detect", "--json", "-", data_file("grey16-blank.fits")});
    ASSERT_EQ(fits.status, 0) << fits.err;
    const image_read ints = read("grey16-blank.fits");
    // The reader's weights are handed over as the mask, and 65535 is the full scale of the 16-bit
    // samples, where the 8-bit case above used 255.
    expect_same_blobs(nlohmann::json::parse(fits.out), *sample_doubles(ints.samples), 65535,
                      detector_parameters{}, ints.weights.get());

    const struct {
        std::vector<std::string> args;
        const char* message;
    } bad[] = {
        {{"--range", "3,1"}, "--range: expected LO,HI with LO below HI, or auto, got '3,1'"},
        {{"--region", "1,2,0,4"}, "--region: expected X,Y,W,H"},
        {{"--alpha", "keep"}, "--alpha: expected drop or mask, got 'keep'"},
        {{"--page", "-1"}, "--page: expected a number from 0, got '-1'"},
        {{"--max-pixels", "lots"}, "--max-pixels: expected a number of pixels"},
    };
    for (const auto& b : bad) {
        std::vector<std::string> args{"detect"};
        args.insert(args.end(), b.args.begin(), b.args.end());
        // The file itself is a good one, so the failure must come from the option under test.
        args.push_back(data_file("rgb8.png"));
        const process_result r = run_spots(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(b.message), std::string::npos) << r.err;
    }
}

TEST(image_reader, info_lists_pages_and_levels) {
    // The whole output is compared, spaces included. Each level of the pyramid is also a page of
    // the TIFF, so its four sizes appear twice, while the PNM file has one of each.
    const process_result r = run_spots({"info", data_file("rgb8-pyramid.tif"), data_file("rgb8.ppm")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, data_file("rgb8-pyramid.tif") +
                         ": TIFF\n"
                         "  page 0: 256 x 192, 3 bands, uchar, srgb\n"
                         "  page 1: 128 x 96, 3 bands, uchar, srgb\n"
                         "  page 2: 64 x 48, 3 bands, uchar, srgb\n"
                         "  page 3: 32 x 24, 3 bands, uchar, srgb\n"
                         "  level 0: 256 x 192\n"
                         "  level 1: 128 x 96\n"
                         "  level 2: 64 x 48\n"
                         "  level 3: 32 x 24\n" +
                         data_file("rgb8.ppm") +
                         ": PNM\n"
                         "  page 0: 64 x 48, 3 bands, uchar, srgb\n"
                         "  level 0: 64 x 48\n");
    const process_result missing = run_spots({"info", "/nonexistent.png"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "spots: /nonexistent.png: No such file or directory\n");
}

}  // namespace
}  // namespace spot::test
