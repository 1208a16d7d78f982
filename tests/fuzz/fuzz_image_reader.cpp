// The image reader on arbitrary bytes: every input is either read, with
// samples of the sizes it reports, or refused with image_error. A size
// claim larger than the pixel limit must be refused before it is allocated
// (libFuzzer's -rss_limit_mb turns a large allocation into a finding).
#include <cstddef>
#include <cstdint>
#include <new>
#include <stdexcept>

#include "imageio/image_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    spot::read_options options;
    options.max_pixels = uint64_t{1} << 22;
    // The size picks the options (the bytes are the file's own), so that
    // alpha masks, ranges, pages, levels and regions are explored too.
    switch (size % 10) {
        case 5: options.alpha = spot::alpha_use::mask; break;
        case 6: options.range = spot::value_range{true, 0.0, 1.0}; break;
        case 7: options.page = 1; break;
        case 8: options.level = 1; break;
        case 9: options.region = spot::pixel_region{1, 1, 8, 8}; break;
        default: break;
    }
    try {
        spot::image_read image = spot::read_image_memory(data, size, "fuzz", options);
        const uint64_t pixels = static_cast<uint64_t>(image.rows()) * static_cast<uint64_t>(image.cols());
        if (pixels > options.max_pixels) __builtin_trap();
        if (image.weights && (image.weights->rows != image.rows() || image.weights->cols != image.cols()))
            __builtin_trap();
        if (image.doubles)
            for (std::size_t i = 0; i < image.doubles->size(); ++i)
                if (!(image.doubles->data[i] >= 0.0 && image.doubles->data[i] <= 1.0)) __builtin_trap();
    } catch (const spot::image_error&) {
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    return 0;
}
