// Prints the number of blobs in an image file of any format the reader
// takes (PNG, JPEG, TIFF, PNM, ...), the detector's log silenced.
#include <cstdio>
#include <exception>

#include "detect/find_blobs.h"
#include "imageio/image_reader.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: count_image_blobs <image>\n");
        return 2;
    }
    try {
        spot::image_read image = spot::read_image_file(argv[1], spot::read_options{});
        const spot::owned_buffer<double> pixels = spot::take_doubles(image);
        spot::result_set rs;
        spot::find_blobs(*pixels, image.weights.get(), rs, 0.16, 0.5, 0, 5, 2, 0.5, 20, nullptr);
        std::printf("%d blobs\n", static_cast<int>(spot::slot_buffer<double>(rs, 0).cols));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "count_image_blobs: %s: %s\n", argv[1], e.what());
        return 1;
    }
    return 0;
}
