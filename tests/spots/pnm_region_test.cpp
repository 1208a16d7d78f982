// PNM regions through the image reader: read at their offsets, not as the
// whole raster, with the pixel limit applied to the region and the frame.
#include <gtest/gtest.h>

#include <string>

#include "imageio/image_reader.h"
#include "support/support.h"

namespace spot {
namespace {

using test::temp_dir;
using test::write_file;
using test::write_sparse_pgm;

TEST(PnmRegion, IsTheWholeImageThereFromAFileOrMemory) {
    temp_dir dir;
    std::string bytes = "P6\n7 5\n255\n";
    // The 105 samples step by 3 and wrap at 256 (i = 86 gives 2). As 3 is odd no value comes
    // twice, so a sample taken from the wrong place cannot match.
    for (int i = 0; i < 7 * 5 * 3; ++i) bytes += static_cast<char>(i * 3);
    const std::string path = dir.file("small.ppm");
    write_file(path, bytes);
    const image_read whole = read_image_file(path, read_options{});
    read_options o;
    // Four columns from column 2 and three rows from row 1, clear of every edge of the 7 x 5
    // image. A wrong offset at either end of a row would therefore show.
    o.region = pixel_region{2, 1, 4, 3};
    const image_read part = read_image_file(path, o);
    const image_read held = read_image_memory(reinterpret_cast<const unsigned char*>(bytes.data()),
                                              bytes.size(), "mem", o);
    for (const image_read* r : {&part, &held}) {
        ASSERT_EQ(r->samples.cols(), 4);
        ASSERT_EQ(r->samples.rows(), 3);
        for (int32_t p = 0; p < 3; ++p)
            for (int32_t c = 0; c < 4; ++c)
                for (int32_t y = 0; y < 3; ++y)
                    EXPECT_EQ(r->samples.narrow().at(y, c, p), whole.samples.narrow().at(y + 1, c + 2, p));
    }
}

TEST(PnmRegion, OfAHugeSparseFileReadsItsRowsUnderTheLimits) {
    temp_dir dir;
    const std::string path = dir.file("b.pgm");
    write_sparse_pgm(path);
    read_options o;
    o.region = pixel_region{0, 0, 5, 5};
    // The region is only 25 pixels, well under 100, so the refusal can come only from the frame of
    // 1600000000.
    o.max_pixels = 100;
    try {
        read_image_file(path, o);
        ADD_FAILURE() << "no error";
    } catch (const image_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "image of 40000 x 40000 pixels is larger than the limit of 100 pixels (--max-pixels)");
    }
    o.region = pixel_region{0, 0, 11, 10};
    // Zero lifts the limit, and the region of the same huge frame is then read.
    o.max_pixels = 0;
    const image_read r = read_image_file(path, o);
    ASSERT_EQ(r.samples.cols(), 11);
    ASSERT_EQ(r.samples.rows(), 10);
    o.max_pixels = 100;  // a region of 110 pixels is over it too
    EXPECT_THROW(read_image_file(path, o), image_error);
}

}  // namespace
}  // namespace spot
