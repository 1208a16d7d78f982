/*
 * Works out what the spots program should report for a fixture and compares that with what it did
 * report. A test takes a row of format_cases, starts the program through run_spots, parses its
 * JSON and hands it to expect_same_blobs with the pixels from expected_pixels. Those pixels come
 * from the functions in spot::fixture, or from libjpeg for JPEG, and not from the reader under
 * test. expect_same_blobs then runs find_blobs in this process and compares field by field, so the
 * scaling of the pixels must agree to the last bit. The remaining helpers read folders, report
 * pages and text.
 */
#include "spots_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <stdexcept>
// clang-format off
#include <jpeglib.h>
// clang-format on

#include "detect/find_blobs.h"
#include "fixture_pixels.h"
#include "render/render.h"

namespace spot::test {

std::string spots_path() { return SPOTS_PATH; }
std::string data_file(const std::string& name) { return std::string(SPOTS_DATA_DIR) + "/" + name; }

const std::vector<format_case>& format_cases() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid. Files with alpha or a palette carry the plain kind: rgba8.png is expected as three
    // planes, and greya8.png as one.
    static const std::vector<format_case> cases = {
        {"rgb8.ppm", pixels::rgb8},
        {"grey8.pgm", pixels::grey8},
        {"rgb16.ppm", pixels::rgb16},
        {"grey16.pgm", pixels::grey16},
        {"grey8.png", pixels::grey8},
        {"grey16.png", pixels::grey16},
        {"greya8.png", pixels::grey8},
        {"greya16.png", pixels::grey16},
        {"rgb8.png", pixels::rgb8},
        {"rgb16.png", pixels::rgb16},
        {"rgba8.png", pixels::rgb8},
        {"rgba16.png", pixels::rgb16},
        {"rgb8-interlaced.png", pixels::rgb8},
        {"palette.png", pixels::rgb8},
        {"rgb.jpg", pixels::jpeg},
        {"grey.jpg", pixels::jpeg},
        {"rgb-progressive.jpg", pixels::jpeg},
        {"rgb8-strips.tif", pixels::rgb8},
        {"grey16-strips-be.tif", pixels::grey16},
        {"grey8-tiles.tif", pixels::grey8},
        {"rgb16-tiles.tif", pixels::rgb16},
        {"rgba8-strips.tif", pixels::rgb8},
        {"rgb8-planar.tif", pixels::rgb8},
        {"grey8-miniswhite.tif", pixels::grey8},
        {"rgb8-pages.tif", pixels::rgb8},
        {"palette.tif", pixels::rgb8},
        {"rgb8.webp", pixels::rgb8},
        {"rgb8.jp2", pixels::rgb8},
        {"rgb8.gif", pixels::rgb8},
    };
    return cases;
}

std::string format_case_name(const ::testing::TestParamInfo<format_case>& info) {
    // GoogleTest accepts letters, digits and underscores in parameter names and wants them unique.
    // Keeping the extension tells rgb8.png and rgb8.ppm apart.
    std::string name = info.param.file;
    // The cast matters because std::isalnum is undefined for negative char values.
    for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
}

namespace {

// JPEG is lossy, so the pixel functions cannot predict its samples. A second decoding gives the
// reference instead.
owned_buffer<double> decode_jpeg_reference(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) throw std::runtime_error("cannot open " + path);
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr jerr;
    // The error manager must be in place before jpeg_create_decompress, which may already report
    // through it.
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_decompress(&cinfo);
    jpeg_stdio_src(&cinfo, f);
    jpeg_read_header(&cinfo, TRUE);
    // Has to stand between reading the header, which sets num_components, and
    // jpeg_start_decompress, which settles the output layout. The result has one or three
    // components.
    cinfo.out_color_space = cinfo.num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_start_decompress(&cinfo);
    const int ch = cinfo.output_components;
    const int w = static_cast<int>(cinfo.output_width), h = static_cast<int>(cinfo.output_height);
    owned_buffer<double> out = new_double_buffer(h, w, ch);
    // Holds one scanline of interleaved samples: 64 RGB pixels take 192 bytes.
    std::vector<unsigned char> row(static_cast<std::size_t>(w * ch));
    for (int r = 0; r < h; ++r) {
        JSAMPROW p = row.data();
        jpeg_read_scanlines(&cinfo, &p, 1);
        // Splits interleaved samples into planes: with three components, pixel 2 of plane 1 is
        // row[7]. The factor is 1/255, and dividing by 255 instead could change the last bit.
        for (int c = 0; c < w; ++c)
            for (int k = 0; k < ch; ++k) out->at(r, c, k) = row[c * ch + k] * 0.00392156862745098;
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    std::fclose(f);
    return out;
}

}  // namespace

// Returns a buffer of its own in both cases, so the result may outlive the image.
owned_buffer<double> doubles_of(const decoded_image& image) {
    if (!image.read.doubles) return sample_doubles(image.read.samples);
    const buffer<double>& d = *image.read.doubles;
    owned_buffer<double> out = new_double_buffer(d.rows, d.cols, d.planes);
    std::copy(d.data, d.data + d.size(), out->data);
    return out;
}

// Alpha is not part of the expected result: the kind alone decides between one and three planes.
// Eight-bit samples are multiplied by 1/255 and 16-bit ones divided by 65535, and the exact
// comparisons depend on that rounding.
owned_buffer<double> expected_pixels(const format_case& c) {
    namespace fx = spot::fixture;
    if (c.kind == pixels::jpeg) return decode_jpeg_reference(data_file(c.file));
    const bool colour = c.kind == pixels::rgb8 || c.kind == pixels::rgb16;
    owned_buffer<double> out = new_double_buffer(fx::rows, fx::cols, colour ? 3 : 1);
    for (int p = 0; p < out->planes; ++p)
        for (int col = 0; col < fx::cols; ++col)
            for (int r = 0; r < fx::rows; ++r) {
                double v = 0.0;
                switch (c.kind) {
                    case pixels::rgb8: v = fx::rgb(r, col, p) * 0.00392156862745098; break;
                    case pixels::grey8: v = fx::grey(r, col) * 0.00392156862745098; break;
                    case pixels::rgb16: v = fx::rgb16(r, col, p) / 65535.0; break;
                    case pixels::grey16: v = fx::grey16(r, col) / 65535.0; break;
                    // JPEG has returned above; the case is here so that the switch names every
                    // kind.
                    case pixels::jpeg: break;
                }
                out->at(r, col, p) = v;
            }
    return out;
}

// JPEG samples have eight bits, so they fall under 255 too.
int32_t expected_value_max(pixels kind) {
    return kind == pixels::rgb16 || kind == pixels::grey16 ? 65535 : 255;
}

owned_buffer<int32_t> expected_mask() {
    namespace fx = spot::fixture;
    owned_buffer<int32_t> out = new_int_buffer(fx::rows, fx::cols, 1);
    for (int c = 0; c < fx::cols; ++c)
        for (int r = 0; r < fx::rows; ++r) out->at(r, c) = fx::mask(r, c);
    return out;
}

process_result run_spots(const std::vector<std::string>& args, const std::string& stdin_path) {
    // The program's path goes first, as argv[0].
    std::vector<std::string> argv{spots_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, stdin_path);
}

void expect_same_blobs(const nlohmann::json& doc, const buffer<double>& image, int32_t value_max,
                       const detector_parameters& p, const buffer<int32_t>* ibuffer) {
    // The result set stays in a named variable to the end because the buffers below are looked up
    // in it.
    result_set rs = find_blobs(image, ibuffer, p, nullptr);
    const buffer<double>& mvec = slot_buffer<double>(rs, result_slot::mvec);
    const buffer<double>& pvec = slot_buffer<double>(rs, result_slot::pvec);
    const buffer<int32_t>& seeds = slot_buffer<int32_t>(rs, result_slot::seed_levels);

    ASSERT_EQ(doc.at("format"), "spots-blobs");
    ASSERT_EQ(doc.at("version"), 1);
    EXPECT_EQ(doc.at("image").at("rows"), image.rows);
    EXPECT_EQ(doc.at("image").at("cols"), image.cols);
    EXPECT_EQ(doc.at("image").at("planes"), image.planes);
    EXPECT_EQ(doc.at("image").at("value_max"), value_max);
    const auto& params = doc.at("parameters");
    EXPECT_EQ(params.at("dmax").get<double>(), p.dmax);
    EXPECT_EQ(params.at("cmin").get<double>(), p.cmin);
    EXPECT_EQ(params.at("amin"), p.amin);
    EXPECT_EQ(params.at("minc").get<double>(), p.minc);
    EXPECT_EQ(params.at("miter"), p.miter);
    EXPECT_EQ(params.at("lowsc"), p.lowsc);
    EXPECT_EQ(params.at("roi_side"), p.roi_side);

    // Both the stated count and the array's length must match before the loop indexes blobs.
    ASSERT_EQ(doc.at("blob_count"), mvec.cols);
    const auto& blobs = doc.at("blobs");
    ASSERT_EQ(blobs.size(), static_cast<std::size_t>(mvec.cols));
    for (int32_t j = 0; j < mvec.cols; ++j) {
        SCOPED_TRACE("blob " + std::to_string(j + 1));
        const auto& b = blobs[static_cast<std::size_t>(j)];
        EXPECT_EQ(b.at("index"), j + 1);
        // Rows 0 to 5 of mvec are area, mean x, mean y, var x, cov xy and var y. Means count from
        // 1, so a mean_x of 1.0 is x 0.0.
        EXPECT_EQ(b.at("area").get<double>(), mvec.at(0, j));
        EXPECT_EQ(b.at("mean_x").get<double>(), mvec.at(1, j));
        EXPECT_EQ(b.at("mean_y").get<double>(), mvec.at(2, j));
        EXPECT_EQ(b.at("x").get<double>(), mvec.at(1, j) - 1.0);
        EXPECT_EQ(b.at("y").get<double>(), mvec.at(2, j) - 1.0);
        EXPECT_EQ(b.at("var_x").get<double>(), mvec.at(3, j));
        EXPECT_EQ(b.at("cov_xy").get<double>(), mvec.at(4, j));
        EXPECT_EQ(b.at("var_y").get<double>(), mvec.at(5, j));
        ASSERT_EQ(b.at("colour").size(), static_cast<std::size_t>(image.planes));
        for (int32_t k = 0; k < image.planes; ++k)
            EXPECT_EQ(b.at("colour")[static_cast<std::size_t>(k)].get<double>(), pvec.at(k, j) * value_max);
        EXPECT_EQ(b.at("seed_level"), seeds.at(0, j));

        // The semi-axes and the angle of the ellipse the renderer draws.
        const ellipse_axes_t axes = ellipse_axes(mvec.at(3, j), mvec.at(4, j), mvec.at(5, j));
        // A semi-axis is twice the root of its eigenvalue: 9 gives 6. Both tolerances scale with
        // the major axis, so a blob with a minor axis near zero is not held to an impossibly small
        // one.
        const double major = 2.0 * std::sqrt(axes.lambda1), minor = 2.0 * std::sqrt(axes.lambda2);
        EXPECT_NEAR(b.at("semi_major").get<double>(), major, 1e-12 * major);
        EXPECT_NEAR(b.at("semi_minor").get<double>(), minor, 1e-12 * major);
        const double angle = b.at("orientation_deg").get<double>();
        EXPECT_GT(angle, -90.0);
        EXPECT_LE(angle, 90.0);
        // A circle has no major axis, so the angle is compared only if the eigenvalues differ
        // clearly.
        if (axes.lambda1 - axes.lambda2 > 1e-9 * axes.lambda1) {
            // e1 and -e1 are the same axis: compare modulo 180 degrees.
            const double e1 = std::atan2(axes.v[1], axes.v[0]) * 180.0 / M_PI;
            // An angle of 90 against an axis at -90 differs by 180, and the remainder is 0.
            const double diff = std::remainder(angle - e1, 180.0);
            EXPECT_NEAR(diff, 0.0, 1e-6) << "angle " << angle << " major axis " << e1;
        }
    }
}

std::vector<std::string> list_files(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.is_regular_file()) out.push_back(e.path().filename().string());
    // directory_iterator promises no order, and callers compare with fixed lists.
    std::sort(out.begin(), out.end());
    return out;
}

nlohmann::json report_data(const std::string& page) {
    const std::string html = read_file(page);
    const std::string open = "<script id=\"spots-data\" type=\"application/json\">";
    const std::size_t from = html.find(open);
    if (from == std::string::npos) return nullptr;
    const std::size_t begin = from + open.size();
    // The data ends at the first closing script tag, so a page must escape that text inside its
    // data.
    return nlohmann::json::parse(html.substr(begin, html.find("</script>", begin) - begin));
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    // A final line end adds no empty line: "a\nb\n" gives two lines and an empty text none.
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

}  // namespace spot::test
