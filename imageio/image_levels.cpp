// Pages and resolution levels: which loader call gives the one asked for.
#include "imageio/reader_internal.h"

#include <algorithm>
#include <cstdlib>

namespace spot::reading {

int32_t page_count(VipsImage* im) { return std::max(1, int_field(im, "n-pages", 1)); }

// Sizes of the first `most` resolution levels of what `load` gave for page 0:
// OpenSlide's levels, a TIFF's sub-images, or TIFF pages that halve one
// after another.
std::vector<image_size> level_sizes(const input& in, const loaded& first, const read_options& options,
                                    std::size_t most) {
    VipsImage* im = first.image.get();
    std::vector<image_size> sizes{{im->Xsize, im->Ysize}};
    if (first.loader.rfind("openslide", 0) == 0) {
        const int32_t n = int_field(im, "openslide.level-count", 1);
        for (int32_t k = 1; k < n && sizes.size() < most; ++k) {
            const std::string base = "openslide.level[" + std::to_string(k) + "].";
            const std::string w = string_field(im, (base + "width").c_str());
            const std::string h = string_field(im, (base + "height").c_str());
            sizes.push_back({std::atoll(w.c_str()), std::atoll(h.c_str())});
        }
        return sizes;
    }
    if (first.loader.rfind("tiff", 0) != 0) return sizes;
    const int32_t subifds = int_field(im, "n-subifds", 0);
    for (int32_t k = 0; k < subifds && sizes.size() < most; ++k) {
        load_request r;
        r.subifd = k;
        const loaded sub = load(in, r, options);
        sizes.push_back({sub.image->Xsize, sub.image->Ysize});
    }
    if (subifds > 0) return sizes;
    const int32_t pages = page_count(im);
    for (int32_t k = 1; k < pages && sizes.size() < most; ++k) {
        load_request r;
        r.page = k;
        loaded next;
        try {
            next = load(in, r, options);
        } catch (const image_error&) {
            // A page of 64-bit floats (which libvips refuses) is no level of
            // the pages before it; any other failure is the file's.
            read_options o;
            o.page = k;
            if (float64_tiff_header(in, o)) break;
            throw;
        }
        const image_size& prev = sizes.back();
        const image_size s{next.image->Xsize, next.image->Ysize};
        // Half of the level above, rounded either way.
        if (s.width > (prev.width + 1) / 2 || s.width < prev.width / 2 ||
            s.height > (prev.height + 1) / 2 || s.height < prev.height / 2)
            break;
        sizes.push_back(s);
    }
    return sizes;
}

loaded open_level(const input& in, const read_options& options, bool random_access) {
    load_request r;
    r.random_access = random_access || options.region.has_value();
    r.page = options.page;
    if (options.level == 0) return load(in, r, options);
    if (options.page != 0)
        throw image_error(options.page_option + " and " + options.level_option +
                          " cannot be combined");
    if (options.level < 0)
        throw image_error(options.level_option + " " + std::to_string(options.level) +
                          ": levels count from 0");
    load_request head;
    const loaded first = load(in, head, options);
    const std::size_t wanted = static_cast<std::size_t>(options.level);
    const int32_t subifds = int_field(first.image.get(), "n-subifds", 0);
    // The levels up to the one asked for, no further: a count that falls
    // short of it is the file's count.
    const std::size_t found = first.loader.rfind("tiff", 0) == 0 && subifds > 0
                                  ? static_cast<std::size_t>(subifds) + 1
                                  : level_sizes(in, first, options, wanted + 1).size();
    if (wanted >= found)
        throw image_error(options.level_option + " " + std::to_string(options.level) + ": " +
                          format_of_loader(first.loader) + " file has " + std::to_string(found) +
                          (found == 1 ? " level" : " levels"));
    if (first.loader.rfind("openslide", 0) == 0)
        r.openslide_level = options.level;
    else if (subifds > 0)
        r.subifd = options.level - 1;
    else
        r.page = options.level;
    return load(in, r, options);
}

}  // namespace spot::reading
