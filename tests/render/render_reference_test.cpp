// The renderer on the independent implementation's final blob lists must
// give its pictures byte for byte.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "render/render.h"
#include "support/support.h"

namespace spot {
namespace {

// Samples in file order (row by row, pixel by pixel, plane by plane), each
// the low eight bits of floor(value * 255.5), as the writer stores them.
std::string to_bytes(const buffer<double>& pic) {
    std::string out;
    out.reserve(pic.size());
    // The plane loop is innermost to interleave the samples as the file does. A value of 0.5
    // becomes floor(127.75) = 127 and 1.0 becomes 255; a value above 1 wraps instead of clamping,
    // so 1.01 gives 258 and is stored as 2.
    for (int32_t r = 0; r < pic.rows; ++r)
        for (int32_t c = 0; c < pic.cols; ++c)
            for (int32_t p = 0; p < pic.planes; ++p)
                out.push_back(static_cast<char>(
                    static_cast<int64_t>(std::floor(pic.at(r, c, p) * 255.5)) & 0xff));
    return out;
}

// The raster of a reference picture, checked against the expected header.
std::string raster(const std::string& path, const test::reference_dump& d) {
    const std::string file = test::read_file(path);
    // Columns come before rows in this header, the reverse of the buffer's argument order.
    const std::string header = std::string(d.planes == 3 ? "P6" : "P5") + "\n" +
                               std::to_string(d.cols) + " " + std::to_string(d.rows) + "\n255\n";
    // ASSERT_EQ needs a void function, so a wrong header is recorded here and the remainder is
    // still returned for comparison.
    EXPECT_EQ(file.compare(0, header.size(), header), 0) << path;
    return file.substr(header.size());
}

void expect_same_bytes(const std::string& got, const std::string& want, const test::reference_dump& d,
                       const std::string& what) {
    // Equal lengths make the indexing below valid. A mismatch leaves this helper but not the
    // calling test.
    ASSERT_EQ(got.size(), want.size()) << what;
    std::size_t differ = 0, first = got.size();
    for (std::size_t i = 0; i < got.size(); ++i)
        if (got[i] != want[i]) {
            // The old count is zero at the first mismatch alone, so later ones do not move the
            // reported position.
            if (differ++ == 0) first = i;
        }
    if (differ == 0) return;
    // With 3 planes and 10 columns, byte 47 is pixel 15, hence row 1, column 5, plane 2.
    const std::size_t px = first / static_cast<std::size_t>(d.planes);
    ADD_FAILURE() << what << ": " << differ << " bytes differ; first at row "
                  << px / static_cast<std::size_t>(d.cols) << " column "
                  << px % static_cast<std::size_t>(d.cols) << " plane " << first % d.planes
                  << ": got " << int(static_cast<unsigned char>(got[first])) << ", want "
                  << int(static_cast<unsigned char>(want[first]));
}

class RenderReference : public ::testing::TestWithParam<std::string> {};

TEST_P(RenderReference, EllipsesAndLabelsMatchByteForByte) {
    SPOT_REQUIRE_SHARED();
    const std::string photo = GetParam();
    // The parameter "coins.pgm" splits into "coins", which selects the reference directory, and
    // ".pgm", which is reused for both rasters.
    const std::string name = photo.substr(0, photo.find('.'));
    const std::string ext = photo.substr(photo.find('.'));
    test::reference_dump d = test::load_reference(name);
    // wrap_buffer receives a bare pointer, so the label count is checked against the dimensions
    // first. The vectors in d must stay alive and unresized while the views are used.
    ASSERT_EQ(d.limg.size(), static_cast<std::size_t>(d.rows) * d.cols);
    auto mv = wrap_buffer(d.mvec.data(), 6, d.m, 1);
    auto pv = wrap_buffer(d.pvec.data(), d.planes, d.m, 1);
    auto lim = wrap_buffer(d.limg.data(), d.rows, d.cols, 1);
    const std::string dir = test::shared_dir() + "/reference/" + name + "/";

    auto bimg = new_double_buffer(d.rows, d.cols, d.planes);
    fill_background(*bimg, background_colour);
    draw_ellipses(*bimg, *mv, *pv);
    expect_same_bytes(to_bytes(*bimg), raster(dir + "ellipses" + ext, d), d, name + " ellipses");

    // A fresh picture is needed because paint_labels skips unlabelled pixels, where the ellipses
    // would otherwise show through.
    auto simg = new_double_buffer(d.rows, d.cols, d.planes);
    fill_background(*simg, background_colour);
    paint_labels(*simg, *lim, *pv);
    expect_same_bytes(to_bytes(*simg), raster(dir + "labels" + ext, d), d, name + " labels");
}

INSTANTIATE_TEST_SUITE_P(RenderPhotos, RenderReference,
                         ::testing::Values("astronaut.ppm", "chelsea.ppm", "coffee.ppm", "coins.pgm"),
                         [](const auto& info) {
                             // The extension is dropped because a dot is not allowed in a
                             // GoogleTest parameter name.
                             return info.param.substr(0, info.param.find('.'));
                         });

}  // namespace
}  // namespace spot
