// What spots makes of the samples a file holds: floating-point colour as
// numbers (64-bit ones too), the file's orientation, FITS blanks and cubes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "fixture_pixels.h"
#include "imageio/image_reader.h"
#include "spots_support.h"

namespace spot::test {
namespace {

namespace fx = spot::fixture;

// A FITS file of BITPIX `bitpix` (8, 16 or -32), `planes` planes of the
// fixture's size, and extra header cards; `stored(r, c, p)` gives each
// stored value (rows from the bottom, as FITS keeps them).
template <typename Stored>
std::string fits_file(int bitpix, int planes, const std::vector<std::pair<std::string, std::string>>& cards,
                      Stored stored) {
    std::string header;
    auto card = [&](const std::string& key, const std::string& value) {
        std::string c = key;
        c.resize(8, ' ');
        if (!value.empty()) c += "= " + std::string(value.size() < 20 ? 20 - value.size() : 0, ' ') + value;
        c.resize(80, ' ');
        header += c;
    };
    card("SIMPLE", "T");
    card("BITPIX", std::to_string(bitpix));
    card("NAXIS", planes > 1 ? "3" : "2");
    card("NAXIS1", std::to_string(fx::cols));
    card("NAXIS2", std::to_string(fx::rows));
    if (planes > 1) card("NAXIS3", std::to_string(planes));
    for (const auto& [key, value] : cards) card(key, value);
    card("END", "");
    header.resize((header.size() + 2879) / 2880 * 2880, ' ');
    std::string data;
    for (int p = 0; p < planes; ++p)
        for (int k = 0; k < fx::rows; ++k)
            for (int c = 0; c < fx::cols; ++c) {
                const double v = stored(fx::rows - 1 - k, c, p);
                uint32_t bits = 0;
                int bytes = bitpix / 8;
                if (bitpix == -32) {
                    const float f = static_cast<float>(v);
                    std::memcpy(&bits, &f, 4);
                    bytes = 4;
                } else {
                    bits = static_cast<uint32_t>(static_cast<int32_t>(v));
                }
                for (int b = bytes - 1; b >= 0; --b) data.push_back(static_cast<char>((bits >> (8 * b)) & 0xff));
            }
    data.resize((data.size() + 2879) / 2880 * 2880, '\0');
    return header + data;
}

// A little-endian TIFF of grey pages, one strip each: 64-bit floats, or
// 8-bit samples (the value times 255) where `bits` is 8, with extra SHORT
// tags (an orientation out of range, say).
struct tiff_page {
    int width, height, bits;
    double (*value)(int r, int c);
    std::vector<std::pair<uint16_t, uint16_t>> tags;
};

std::string tiff_file(const std::vector<tiff_page>& pages) {
    std::string out("II*\0\0\0\0\0", 8);
    auto put = [&out](uint64_t v, int bytes, std::size_t at) {
        for (int b = 0; b < bytes; ++b) out[at + b] = static_cast<char>((v >> (8 * b)) & 0xff);
    };
    std::size_t link = 4;  // where the offset of the next directory goes
    for (const tiff_page& p : pages) {
        const std::size_t data = out.size();
        for (int r = 0; r < p.height; ++r)
            for (int c = 0; c < p.width; ++c) {
                const double v = p.value(r, c);
                char bytes[8];
                if (p.bits == 8)
                    bytes[0] = static_cast<char>(static_cast<uint8_t>(v * 255));
                else
                    std::memcpy(bytes, &v, 8);
                out.append(bytes, static_cast<std::size_t>(p.bits / 8));
            }
        const uint32_t size = static_cast<uint32_t>(out.size() - data);
        std::vector<std::pair<uint16_t, uint32_t>> tags = {
            {256, p.width}, {257, p.height}, {258, p.bits}, {259, 1}, {262, 1}, {273, data},
            {277, 1},       {278, p.height}, {279, size},   {339, p.bits == 8 ? 1 : 3}};
        for (const auto& [tag, v] : p.tags) tags.push_back({tag, v});
        std::sort(tags.begin(), tags.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        if (out.size() % 2) out.push_back('\0');
        put(out.size(), 4, link);
        const std::size_t at = out.size();
        out.resize(at + 2 + 12 * tags.size() + 4, '\0');
        put(tags.size(), 2, at);
        for (std::size_t i = 0; i < tags.size(); ++i) {
            const bool is_long = tags[i].first == 273 || tags[i].first == 279 || tags[i].first <= 257;
            put(tags[i].first, 2, at + 2 + 12 * i);
            put(is_long ? 4 : 3, 2, at + 4 + 12 * i);
            put(1, 4, at + 6 + 12 * i);
            put(tags[i].second, is_long ? 4 : 2, at + 10 + 12 * i);
        }
        link = at + 2 + 12 * tags.size();
    }
    return out;
}

nlohmann::json detect_json(const std::vector<std::string>& options, const std::string& file) {
    std::vector<std::string> args{"detect", "--json", "-"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(file);
    const process_result r = run_spots(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.status == 0 ? nlohmann::json::parse(r.out) : nlohmann::json();
}

TEST(samples, floating_point_colour_is_taken_as_stored) {
    // The 8-bit colours / 255 as float32 and float64 (which libvips itself
    // does not read), in several layouts: the same numbers, no colour
    // management, and the blobs of the 8-bit file.
    const nlohmann::json bytes = detect_json({}, data_file("rgb8.png"));
    ASSERT_GT(bytes.at("blob_count"), 1);
    const struct {
        const char* file;
        bool doubles;
    } cases[] = {
        {"rgb-float.tif", false},
        {"rgb-double.tif", true},
        {"rgb-double-tiles-be.tif", true},
        {"rgba-double-planar.tif", true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.file);
        const image_read f = read_image_file(data_file(k.file), {});
        ASSERT_TRUE(f.doubles);
        ASSERT_EQ(f.planes(), 3);
        EXPECT_EQ(f.format, "TIFF");
        std::size_t differ = 0;
        for (int p = 0; p < 3; ++p)
            for (int c = 0; c < fx::cols; ++c)
                for (int r = 0; r < fx::rows; ++r) {
                    const double v = fx::rgb(r, c, p) / 255.0;
                    differ += f.doubles->at(r, c, p) != (k.doubles ? v : static_cast<float>(v));
                }
        EXPECT_EQ(differ, 0u);
        const nlohmann::json floats = detect_json({}, data_file(k.file));
        EXPECT_EQ(floats.at("image").at("value_max"), 1);
        EXPECT_EQ(floats.at("blob_count"), bytes.at("blob_count"));
        expect_same_blobs(floats, *f.doubles, 1, detector_parameters{}, nullptr);
    }
    // What libtiff reads of 64-bit floats follows the reader's other rules.
    const std::string doubles = data_file("rgb-double.tif");
    const struct {
        std::vector<std::string> args;
        std::string err;
    } refused[] = {
        {{"--level", "1"}, "TIFF: --level 1: a 64-bit floating-point TIFF is read at level 0 only"},
        {{"--max-pixels", "1000"},
         "TIFF: image of 64 x 48 pixels is larger than the limit of 1000 pixels (--max-pixels)"},
        {{"--alpha", "mask"}, "TIFF: --alpha mask: the image has no alpha channel"},
    };
    for (const auto& k : refused) {
        std::vector<std::string> args{"detect", "--json", "-"};
        args.insert(args.end(), k.args.begin(), k.args.end());
        args.push_back(doubles);
        const process_result r = run_spots(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "spots: " + doubles + ": " + k.err + "\n");
    }
    // Cut anywhere, each layout fails with one line naming the file.
    temp_dir dir;
    for (const char* file : {"rgb-double.tif", "rgb-double-tiles-be.tif", "rgba-double-planar.tif"}) {
        const std::string whole = read_file(data_file(file));
        for (const std::size_t keep : {std::size_t{20}, whole.size() / 3, whole.size() * 9 / 10, whole.size() - 1}) {
            SCOPED_TRACE(std::string(file) + " cut to " + std::to_string(keep));
            const std::string path = dir.file(file);
            write_file(path, whole.substr(0, keep));
            const process_result r = run_spots({"detect", "--json", dir.file("o.json"), path});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err.rfind("spots: " + path + ": TIFF: ", 0), 0u) << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            EXPECT_FALSE(file_exists(dir.file("o.json")));
        }
    }
    const nlohmann::json part = detect_json({"--region", "8,4,40,30"}, doubles);
    EXPECT_EQ(part.at("blob_count"), detect_json({"--region", "8,4,40,30"}, data_file("rgb-float.tif")).at("blob_count"));
    const process_result info = run_spots({"info", doubles});
    EXPECT_EQ(info.out, doubles + ": TIFF\n  page 0: 64 x 48, 3 bands, double, multiband\n  level 0: 64 x 48\n");
}

TEST(samples, orientation_is_applied_unless_asked_not_to) {
    // Stored 451 x 300 with EXIF orientation 6: shown 300 columns x 451 rows.
    const std::string jpeg = data_file("rgb-orientation6.jpg");
    const struct {
        std::vector<std::string> options;
        int rows, cols;
        bool applied;
    } cases[] = {
        {{}, 451, 300, true},
        {{"--no-rotate"}, 300, 451, false},
        // The region is cut from the turned picture.
        {{"--region", "10,400,280,51"}, 51, 280, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options.empty() ? "default" : c.options[0]);
        const nlohmann::json doc = detect_json(c.options, jpeg);
        const nlohmann::json& image = doc.at("image");
        EXPECT_EQ(image.at("rows"), c.rows);
        EXPECT_EQ(image.at("cols"), c.cols);
        EXPECT_EQ(image.at("orientation"), (nlohmann::json{{"stored", 6}, {"applied", c.applied}}));
    }
    // Turned a quarter clockwise: row r, column c shows stored row 299 - c, column r.
    read_options keep;
    keep.autorotate = false;
    const image_read stored = read_image_file(jpeg, keep);
    const image_read turned = read_image_file(jpeg, {});
    ASSERT_EQ(turned.rows(), 451);
    EXPECT_TRUE(turned.rotated);
    EXPECT_FALSE(stored.rotated);
    EXPECT_EQ(stored.orientation, 6);
    std::size_t differ = 0;
    for (int p = 0; p < 3; ++p)
        for (int r = 0; r < 451; r += 7)
            for (int c = 0; c < 300; c += 5)
                differ += turned.samples.narrow().at(r, c, p) != stored.samples.narrow().at(299 - c, r, p);
    EXPECT_EQ(differ, 0u);
    // A file without an orientation says nothing of one.
    EXPECT_FALSE(detect_json({}, data_file("rgb8.png")).at("image").contains("orientation"));
}

// A mask is read as its image is: both turned by their orientation, or
// both left as stored with --no-rotate.
TEST(samples, a_mask_is_turned_as_its_image_is) {
    temp_dir dir;
    // A square page of squares and a mask keeping its left part, as stored;
    // orientation 6 shows stored row 63 - c, column r at row r, column c.
    using pixel = double (*)(int, int);
    const pixel squares = [](int r, int c) { return ((r / 12 + c / 10) % 2) * 0.5 + 0.25 + 0.01 * (r / 12); };
    // Count 1 where kept (the page holds the value x 255, cut to an integer).
    const pixel left = [](int, int c) { return c < 40 ? 1.5 / 255 : 0.0; };
    const pixel squares_turned = [](int r, int c) { return ((63 - c) / 12 + r / 10) % 2 * 0.5 + 0.25 + 0.01 * ((63 - c) / 12); };
    const pixel left_turned = [](int r, int) { return r < 40 ? 1.5 / 255 : 0.0; };
    const auto page = [&](const char* name, pixel value, bool tagged) {
        const std::string path = dir.file(name);
        write_file(path, tiff_file({{64, 64, 8, value, tagged ? std::vector<std::pair<uint16_t, uint16_t>>{{274, 6}}
                                                              : std::vector<std::pair<uint16_t, uint16_t>>{}}}));
        return path;
    };
    const std::string image = page("image.tif", squares, true), mask = page("mask.tif", left, true);
    const struct {
        const char* what;
        std::vector<std::string> options;
        std::string plain_image, plain_mask;  // the pixels as they should be taken
    } cases[] = {
        {"turned", {}, page("shown.tif", squares_turned, false), page("shown-mask.tif", left_turned, false)},
        {"as stored", {"--no-rotate"}, page("stored.tif", squares, false), page("stored-mask.tif", left, false)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> tagged = c.options, plain = c.options;
        tagged.insert(tagged.end(), {"--mask", mask});
        plain.insert(plain.end(), {"--mask", c.plain_mask});
        const nlohmann::json got = detect_json(tagged, image), want = detect_json(plain, c.plain_image);
        ASSERT_GT(want.at("blob_count"), 1);
        EXPECT_EQ(got.at("blobs"), want.at("blobs"));
    }
}

TEST(samples, fits_blanks_match_the_stored_integers) {
    // BSCALE 0.001 makes BLANK -32768 the float32 -32.768: matched on the
    // stored integer, the blanks are left out and the rest lies in 0..1.
    temp_dir dir;
    const std::string path = dir.file("scaled.fits");
    write_file(path, fits_file(16, 1, {{"BSCALE", "0.001"}, {"BLANK", "-32768"}}, [](int r, int c, int) {
                   return fx::blank(r, c) ? -32768.0 : std::round(fx::grey(r, c) / 255.0 * 1000.0);
               }));
    const image_read got = read_image_file(path, {});
    ASSERT_TRUE(got.weights);
    std::size_t wrong = 0, blanks = 0;
    for (int c = 0; c < fx::cols; ++c)
        for (int r = 0; r < fx::rows; ++r) {
            blanks += fx::blank(r, c);
            wrong += got.weights->at(r, c) != (fx::blank(r, c) ? 0 : 1);
        }
    EXPECT_GT(blanks, 0u);
    EXPECT_EQ(wrong, 0u);
    // The blanks take part in no blob, with the range as stored or mapped.
    read_options automatic;
    automatic.range = value_range{true, 0.0, 0.0};
    for (const read_options& o : {read_options{}, automatic}) {
        SCOPED_TRACE(o.range ? "--range auto" : "as stored");
        const nlohmann::json doc =
            detect_json(o.range ? std::vector<std::string>{"--range", "auto"} : std::vector<std::string>{}, path);
        ASSERT_TRUE(doc.contains("blobs"));
        EXPECT_GT(doc.at("blob_count"), 1);
        const image_read numbers = read_image_file(path, o);
        expect_same_blobs(doc, *numbers.doubles, 1, detector_parameters{}, numbers.weights.get());
    }
}

TEST(samples, fits_cubes_have_no_alpha) {
    temp_dir dir;
    const auto plane = [](int r, int c, int p) { return static_cast<double>(fx::rgb(r, c, p % 3)); };
    const struct {
        int planes;
        const char* refusal;  // null: read as that many planes
    } cases[] = {
        {3, nullptr},
        {2, "FITS: a cube of 2 planes: only 1 (grey) or 3 (RGB) are read, none taken as alpha; "
            "write the planes wanted to a FITS file of their own"},
        {4, "FITS: a cube of 4 planes: only 1 (grey) or 3 (RGB) are read, none taken as alpha; "
            "write the planes wanted to a FITS file of their own"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.planes);
        const std::string path = dir.file("cube" + std::to_string(c.planes) + ".fits");
        write_file(path, fits_file(8, c.planes, {}, plane));
        const process_result r = run_spots({"detect", "--json", dir.file("o.json"), path});
        if (!c.refusal) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(nlohmann::json::parse(read_file(dir.file("o.json"))).at("image").at("planes"), 3);
            continue;
        }
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "spots: " + path + ": " + c.refusal + "\n");
    }
}

TEST(samples, pages_of_64_bit_floats_follow_the_other_pages_rules) {
    temp_dir dir;
    const auto grey = [](int r, int c) { return ((r / 4 + c / 4) % 2) * 0.5 + 0.25; };
    // An orientation libtiff calls a bad value is no orientation, as libvips takes it.
    for (const uint16_t orientation : {0, 9, 65535}) {
        for (const int bits : {8, 64}) {
            SCOPED_TRACE(std::to_string(orientation) + ", " + std::to_string(bits) + "-bit");
            const std::string path = dir.file("o.tif");
            write_file(path, tiff_file({{24, 16, bits, grey, {{274, orientation}}}}));
            const nlohmann::json doc = detect_json({}, path);
            EXPECT_EQ(doc.at("image").at("cols"), 24);
            EXPECT_FALSE(doc.at("image").contains("orientation"));
            EXPECT_EQ(doc.at("blob_count"), detect_json({"--no-rotate"}, path).at("blob_count"));
        }
    }
    // spots info lists every page, whichever of them holds 64-bit floats.
    const struct {
        int first_bits;
        const char* listed;
    } files[] = {
        {64, "  page 0: 24 x 16, 1 band, double, b-w\n  page 1: 12 x 8, 1 band, double, b-w\n"},
        {8, "  page 0: 24 x 16, 1 band, uchar, b-w\n  page 1: 12 x 8, 1 band, double, b-w\n"},
    };
    for (const auto& f : files) {
        SCOPED_TRACE(f.first_bits);
        const std::string path = dir.file("pages.tif");
        write_file(path, tiff_file({{24, 16, f.first_bits, grey, {}}, {12, 8, 64, grey, {}}}));
        const process_result info = run_spots({"info", path});
        EXPECT_EQ(info.status, 0) << info.err;
        EXPECT_EQ(info.out, path + ": TIFF\n" + f.listed + "  level 0: 24 x 16\n");
        const process_result json = run_spots({"info", "--json", path});
        EXPECT_EQ(nlohmann::json::parse(json.out).at("page_count"), 2);
        EXPECT_EQ(detect_json({"--page", "1"}, path).at("image").at("cols"), 12);
        // A level of them is refused from the header as by the read, also for tiles.
        const process_result level = run_spots({"detect", "--tile", "8", "--overlap", "0", "--page", "1",
                                                "--level", "1", "--csv", "-", path});
        EXPECT_EQ(level.status, 1);
        EXPECT_EQ(level.err, "spots: " + path + ": --level 1: a 64-bit floating-point TIFF is read at level 0 only\n");
    }
    // A range wider than the doubles hold maps them as its halves do.
    const std::string wide = dir.file("wide.tif");
    write_file(wide, tiff_file({{24, 16, 64, [](int, int c) { return c < 12 ? -1e308 : 1e308; }, {}}}));
    const nlohmann::json mapped = detect_json({"--range", "-1e308,1e308"}, wide);
    ASSERT_EQ(mapped.at("blob_count"), 2);
    EXPECT_EQ(mapped.at("blobs")[0].at("colour")[0].get<double>() +
                  mapped.at("blobs")[1].at("colour")[0].get<double>(), 1.0);
}

}  // namespace
}  // namespace spot::test
