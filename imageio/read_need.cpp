// What a read holds beside the image it makes, by loader: the one rule the
// memory estimate goes by. Measured with libvips 8.14 on 36-megapixel
// files: a file is read from its descriptor as the decoder goes, except by
// the GIF and WebP loaders (and libheif), which take the whole file; PNG,
// JPEG and striped TIFF are decoded in rows through line caches of full
// rows (about 800 rows on 1 to 4 threads, 1,600 on 8 to 15, 2,600 on 30);
// tiled TIFF and slides a tile at a time, in a cache of tiles near those
// asked for; GIF, WebP, HEIF, JPEG 2000, interlaced PNG, progressive JPEG
// and 64-bit floating-point TIFF decode the whole page, a region too. A
// region, or a page turned by its orientation, is read out of order: of a
// PNG, a JPEG or a striped TIFF the whole page is decoded first (in memory,
// or past libvips's disc threshold in a temporary file).
#include "imageio/reader_internal.h"

#include <algorithm>

#include "detect/memory_estimate.h"

namespace spot::reading {

namespace {

bool starts(const std::string& loader, const char* prefix) { return loader.rfind(prefix, 0) == 0; }

// Short names for the formulas below.
constexpr auto times = saturated_times;
constexpr auto plus = saturated_add;

}  // namespace

uint64_t reading_bytes(const input& in, const std::string& loader, const read_shape& s) {
    const uint64_t pw = static_cast<uint64_t>(std::max<int64_t>(s.page_width, 0));
    const uint64_t ph = static_cast<uint64_t>(std::max<int64_t>(s.page_height, 0));
    const uint64_t w = static_cast<uint64_t>(std::max<int64_t>(s.width, 0));
    const uint64_t h = static_cast<uint64_t>(std::max<int64_t>(s.height, 0));
    const uint64_t pixel = static_cast<uint64_t>(std::max(s.bands, 1)) *
                           static_cast<uint64_t>(std::max(s.sample_bytes, 1));
    const uint64_t page = times(times(pw, ph), pixel);
    // The reader's band of decoded rows (imageio/image_pixels.cpp: 8 MiB,
    // in the decoder's samples and again as doubles for numbers).
    const uint64_t band = std::min<uint64_t>(uint64_t{16} << 20, times(times(w, h), times(pixel, 2)));
    if (loader.empty()) return band;  // PNM: the library's reader, a band at a time
    start_vips();
    const uint64_t threads = static_cast<uint64_t>(std::max(vips_concurrency_get(), 1));
    const uint64_t rows = s.tiles ? times(std::min<uint64_t>(ph, 2048), times(std::min(pw, w + 2048), pixel))
                                  : times(std::min<uint64_t>(ph, 2048 + 64 * threads), times(pw, pixel));
    // The file's bytes, where the loader takes them all from a file (bytes
    // in memory are the caller's already).
    const uint64_t file = in.path ? in.file_size : 0;
    const uint64_t out_of_order = s.region || s.turned ? page : 0;
    uint64_t held = 0;
    if (starts(loader, "gif"))
        held = plus(file, times(times(pw, ph), 6));  // the frame as RGBA, and its palette indices
    else if (starts(loader, "webp"))
        held = plus(file, times(times(pw, ph), 9));  // libwebp's ARGB and libvips's frame
    else if (starts(loader, "heif"))
        held = plus(plus(file, times(page, 2)), rows);
    else if (starts(loader, "jp2k"))
        held = plus(times(page, 2), rows);
    else if (loader == float64_tiff_loader)
        held = times(page, 2);  // libtiff's doubles, and libvips's copy of them
    else if (starts(loader, "png"))
        held = plus(s.interlaced ? page : out_of_order, rows);
    else if (starts(loader, "jpeg"))
        held = plus(plus(s.interlaced ? times(page, 2) : 0, out_of_order), rows);  // coefficients
    else if (starts(loader, "tiff"))
        held = plus(s.tiles && !s.turned ? 0 : out_of_order, rows);
    else
        held = rows;  // FITS, slides
    return plus(held, band);
}

}  // namespace spot::reading
