// Prints the number of blobs in a PGM/PPM picture, the detector's log
// silenced.
#include <cstdio>
#include <exception>

#include "core/buffer.h"
#include "detect/find_blobs.h"
#include "pnm/pnm.h"

// Reads the picture named by the single argument, runs the detector with fixed parameters and
// prints the column count of result slot 0. The exit status is 2 for a wrong argument count, 1 for
// a reported exception, otherwise 0.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: count_blobs <image.ppm>\n");
        return 2;
    }
    try {
        spot::owned_buffer<double> image = spot::read_pnm_image(argv[1], "count_blobs", false);
        spot::result_set rs;
        spot::find_blobs(*image, nullptr, rs, 0.16, 0.5, 0, 5, 2, 0.5, 20, nullptr);
        std::printf("%d blobs\n", static_cast<int>(spot::slot_buffer<double>(rs, 0).cols));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "count_blobs: %s\n", e.what());
        return 1;
    }
    return 0;
}
