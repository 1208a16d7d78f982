// End-to-end runs of spots over what a batch gives beside the per-image
// outputs: file names that are not UTF-8, one table for a whole batch,
// folders inside folders, label maps.
#include <gtest/gtest.h>

#include <png.h>
#include <tiffio.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "spots_support.h"

namespace spot::test {
namespace {

namespace fs = std::filesystem;

const std::string example_photo = std::string(SPOT_SOURCE_DIR) + "/examples/chelsea.ppm";

// --- File names that are not UTF-8. -------------------------------------------

struct name_case {
    const char* what;
    std::string file;      // the bytes of the name
    std::string in_json;   // as the JSON and the report write it
};

TEST(file_names, that_are_not_utf8_are_written_byte_by_byte_as_latin1) {
    const name_case cases[] = {
        {"Latin-1", "caf\xe9.ppm", "caf\xc3\xa9.ppm"},
        {"two bytes that start no sequence", "\xff\xfe.ppm", "\xc3\xbf\xc3\xbe.ppm"},
        {"UTF-8 kept", "d\xc3\xa9j\xc3\xa0 vu.ppm", "d\xc3\xa9j\xc3\xa0 vu.ppm"},
        {"a surrogate's encoding", "s\xed\xa0\x80.ppm", "s\xc3\xad\xc2\xa0\xc2\x80.ppm"},
        {"an overlong slash", "o\xc0\xaf.ppm", "o\xc3\x80\xc2\xaf.ppm"},
        {"a sequence cut short", "cut\xe2\x82.ppm", "cut\xc3\xa2\xc2\x82.ppm"},
    };
    for (const name_case& c : cases) {
        SCOPED_TRACE(c.what);
        temp_dir dir;
        fs::copy_file(example_photo, dir.file(c.file));
        const process_result r = run_spots({"detect", "--json", "-", "--report", dir.file("r.html"),
                                            dir.file(c.file)});
        ASSERT_EQ(r.status, 0) << r.err;
        const nlohmann::json doc = nlohmann::json::parse(r.out);
        EXPECT_EQ(doc.at("image").at("file"), dir.file(c.in_json));
        EXPECT_EQ(doc.at("blob_count"), 119);
        const nlohmann::json page = report_data(dir.file("r.html"));
        EXPECT_EQ(page.at("entries")[0].at("title"), dir.file(c.in_json));
        EXPECT_NE(page.at("command").get<std::string>().find(c.in_json), std::string::npos);
        EXPECT_EQ(page.at("entries")[0].at("blobs"), doc.at("blobs"));
        // One line per image, and a failure names the file as it is.
        write_file(dir.file("cut-" + c.file), read_file(example_photo).substr(0, 300));
        const process_result two = run_spots({"detect", dir.file(c.file), dir.file("cut-" + c.file)});
        EXPECT_EQ(two.status, 1);
        const auto lines = lines_of(two.out);
        ASSERT_EQ(lines.size(), 1u) << two.out;
        EXPECT_EQ(nlohmann::json::parse(lines[0]).at("image").at("file"), dir.file(c.in_json));
        EXPECT_EQ(two.err.rfind("spots: " + dir.file("cut-" + c.file) + ": ", 0), 0u) << two.err;
    }
}

// --- Label maps. ----------------------------------------------------------------

// A grey picture of whole numbers as an independent decoder (libpng,
// libtiff) reads it.
struct grey_numbers {
    uint32_t width = 0, height = 0, bits = 0;
    std::vector<uint32_t> values;  // row by row
};

grey_numbers read_png_numbers(const std::string& path) {
    grey_numbers out;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!f) return out;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return grey_numbers{};
    }
    png_init_io(png, f.get());
    png_read_info(png, info);
    out.width = png_get_image_width(png, info);
    out.height = png_get_image_height(png, info);
    out.bits = png_get_bit_depth(png, info);
    EXPECT_EQ(png_get_color_type(png, info), PNG_COLOR_TYPE_GRAY);
    std::vector<png_byte> row(png_get_rowbytes(png, info));
    for (uint32_t y = 0; y < out.height; ++y) {
        png_read_row(png, row.data(), nullptr);
        for (uint32_t x = 0; x < out.width; ++x)
            out.values.push_back(out.bits == 16 ? (uint32_t{row[2 * x]} << 8) | row[2 * x + 1] : row[x]);
    }
    png_destroy_read_struct(&png, &info, nullptr);
    return out;
}

grey_numbers read_tiff_numbers(const std::string& path) {
    grey_numbers out;
    TIFF* t = TIFFOpen(path.c_str(), "r");
    if (!t) return out;
    uint16_t bits = 0, samples = 0, format = SAMPLEFORMAT_UINT;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &out.width);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &out.height);
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &format);
    out.bits = bits;
    EXPECT_EQ(samples, 1);
    EXPECT_EQ(format, SAMPLEFORMAT_UINT);
    std::vector<uint32_t> row(out.width);
    for (uint32_t y = 0; y < out.height && bits == 32; ++y) {
        if (TIFFReadScanline(t, row.data(), y) < 0) break;
        out.values.insert(out.values.end(), row.begin(), row.end());
    }
    TIFFClose(t);
    return out;
}

// A grey PGM of n x n squares of `side` pixels in four greys (0, 85, 170,
// 255) by row and column parity, so that no two squares of one grey touch:
// every square is a blob.
std::string squares_pgm(int n, int side) {
    const int w = n * side;
    std::string out = "P5\n" + std::to_string(w) + " " + std::to_string(w) + "\n255\n";
    for (int y = 0; y < w; ++y)
        for (int x = 0; x < w; ++x) out += static_cast<char>(85 * (2 * (y / side % 2) + x / side % 2));
    return out;
}

// The label map against the JSON: its size, and the pixels of each label
// as many as that blob's area.
void expect_labels_of(const grey_numbers& map, const nlohmann::json& doc) {
    ASSERT_EQ(map.width, doc.at("image").at("cols").get<uint32_t>());
    ASSERT_EQ(map.height, doc.at("image").at("rows").get<uint32_t>());
    ASSERT_EQ(map.values.size(), std::size_t{map.width} * map.height);
    const nlohmann::json& blobs = doc.at("blobs");
    std::vector<int64_t> counts(blobs.size() + 1);
    for (const uint32_t v : map.values) {
        ASSERT_LE(v, blobs.size());
        ++counts[v];
    }
    for (const nlohmann::json& b : blobs)
        ASSERT_EQ(counts[b.at("index").get<std::size_t>()], b.at("area").get<int64_t>()) << b.at("index");
}

TEST(label_maps, hold_the_label_of_every_pixel_losslessly) {
    temp_dir dir;
    write_file(dir.file("squares.pgm"), squares_pgm(257, 6));
    struct label_case {
        std::string input;
        std::size_t blobs;
    } cases[] = {{example_photo, 119}, {data_file("grey8.png"), 0}, {dir.file("squares.pgm"), 66049}};
    for (const label_case& c : cases) {
        SCOPED_TRACE(c.input);
        const process_result r = run_spots({"detect", "--label-map", dir.file("map.tif"), "--json",
                                            dir.file("blobs.json"), c.input});
        ASSERT_EQ(r.status, 0) << r.err;
        const nlohmann::json doc = nlohmann::json::parse(read_file(dir.file("blobs.json")));
        if (c.blobs) {
            EXPECT_EQ(doc.at("blob_count"), c.blobs);
        }
        const grey_numbers tiff = read_tiff_numbers(dir.file("map.tif"));
        EXPECT_EQ(tiff.bits, 32u);
        expect_labels_of(tiff, doc);
        // On standard output: PNG where it holds the labels, else TIFF.
        const process_result out = run_spots({"detect", "--label-map", "-", c.input});
        ASSERT_EQ(out.status, 0) << out.err;
        const bool fits = doc.at("blob_count").get<int64_t>() <= 65535;
        EXPECT_EQ(out.out.substr(0, 4), fits ? "\x89PNG" : std::string("II*\0", 4));
        const process_result png = run_spots({"detect", "--label-map", dir.file("map.png"), c.input});
        if (fits) {
            ASSERT_EQ(png.status, 0) << png.err;
            const grey_numbers map = read_png_numbers(dir.file("map.png"));
            EXPECT_EQ(map.bits, 16u);
            EXPECT_EQ(map.values, tiff.values);
            EXPECT_EQ(read_file(dir.file("map.png")), out.out);
        } else {
            EXPECT_EQ(png.status, 1);
            EXPECT_EQ(png.err, "spots: " + c.input + ": --label-map " + dir.file("map.png") +
                                   ": the largest label, 66049, does not fit a 16-bit PNG (at most 65535); "
                                   "name a .tif file\n");
            EXPECT_FALSE(file_exists(dir.file("map.png")));
        }
        fs::remove(dir.file("map.png"));
    }
}

TEST(label_maps, take_png_or_tiff_names_and_follow_the_batch_rules) {
    temp_dir dir;
    const struct {
        std::vector<std::string> args;
        std::string error;
    } refused[] = {
        {{"--label-map", dir.file("map.jpg")},
         "spots: --label-map " + dir.file("map.jpg") + ": unknown label map format (use .png, .tif or .tiff)\n"},
        {{"--label-map", dir.file("map.pgm")},
         "spots: --label-map " + dir.file("map.pgm") + ": unknown label map format (use .png, .tif or .tiff)\n"},
        {{"--label-map", dir.file("map.png"), data_file("grey8.png")},
         "spots: --label-map " + dir.file("map.png") + ": would be written for " + data_file("grey8.png") +
             " and for " + data_file("rgb8.png") + "; put {name} in the name\n"},
        {{"--label-map", "-", "--json", "-"}, "spots: only one output can go to standard output (-)\n"},
        {{"--label-map", dir.file("map.png"), "--tile", "512"},
         "spots: --label-map is not made with --tile (--json, --csv and --overlay only)\n"},
    };
    for (const auto& c : refused) {
        std::vector<std::string> args = {"detect"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(data_file("rgb8.png"));
        const process_result r = run_spots(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.error);
        EXPECT_TRUE(list_files(dir.path()).empty());
    }
    // Per image by its name; the case of the extension does not matter.
    const process_result r = run_spots({"detect", "--out-dir", dir.path(), "--label-map", "{name}.labels.TIF",
                                        data_file("rgb8.png"), data_file("grey8.png")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(list_files(dir.path()), (std::vector<std::string>{"grey8.labels.TIF", "rgb8.labels.TIF"}));
    EXPECT_EQ(read_tiff_numbers(dir.file("rgb8.labels.TIF")).bits, 32u);
}

}  // namespace
}  // namespace spot::test
