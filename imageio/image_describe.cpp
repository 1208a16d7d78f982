// What a file holds, for `spots info`.
#include "imageio/reader_internal.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

namespace spot {

using namespace reading;

namespace {

// A format without a loader is described from its PNM header alone, as one page and one level. For
// the others page 0 is loaded first, then the further pages, then the level sizes. The page and
// level counts can exceed the lists, which are cut at described_max.
image_description describe(const input& in) {
    image_description d;
    d.format = in.format->name;
    if (!in.format->loader) {
        const stream_ptr f = pnm_stream(in);
        pnm_header h;
        try {
            pnm_readhead_stream(f.get(), h);
        } catch (const pnm_error& e) {
            throw image_error(one_line(e.what()));
        }
        const bool colour = h.magic == pnm_magic_p6;
        // Named as libvips names the other formats' samples.
        const bool wide = h.maxval > 255;
        // A maxval of 255 still fits one byte and 256 needs two, so a P6 with maxval 1023 is
        // listed as 3 bands, "ushort", "rgb16".
        d.pages.push_back({{h.width, h.height}, colour ? 3 : 1, wide ? "ushort" : "uchar",
                           colour ? (wide ? "rgb16" : "srgb") : (wide ? "grey16" : "b-w")});
        d.levels.push_back({h.width, h.height});
        d.page_count = d.level_count = 1;
        return d;
    }
    read_options options;
    // A page of 64-bit floats, which libvips refuses, as libtiff sees it.
    const auto float_page = [&](int32_t k) -> std::optional<image_page> {
        if (std::strcmp(in.format->name, "TIFF") != 0) return std::nullopt;
        read_options o;
        o.autorotate = false;
        o.page = k;
        const std::optional<image_header> h = float64_tiff_header(in, o);
        if (!h) return std::nullopt;
        return image_page{{h->width, h->height}, h->bands, "double", h->bands >= 3 ? "multiband" : "b-w"};
    };
    auto page_of = [](VipsImage* im) {
        image_page p;
        p.size = {im->Xsize, im->Ysize};
        p.bands = im->Bands;
        const char* f = vips_enum_nick(VIPS_TYPE_BAND_FORMAT, im->BandFmt);
        p.sample_format = f ? f : "";
        p.colour = interpretation_name(vips_image_guess_interpretation(im));
        return p;
    };
    // Each page's load walks the file's directories: fewer pages are listed
    // of a file of many, so that the walks stay within 200000 directories.
    const auto list_pages = [&] {
        // With 1000 pages, 200 are listed: 200 loads of up to 1000 directories each. With 300000
        // pages the quotient is 0 and the inner maximum keeps page 0. A page count below 1 is
        // raised to 1 before the division.
        const std::size_t listed = std::min<std::size_t>(
            described_max, std::max<std::size_t>(1, 200000 / static_cast<std::size_t>(std::max<int64_t>(d.page_count, 1))));
        // Page 0 is not loaded here: the caller must have pushed it and set d.page_count
        // beforehand.
        for (int32_t k = 1; k < d.page_count && d.pages.size() < listed; ++k) {
            load_request rk;
            rk.page = k;
            try {
                d.pages.push_back(page_of(load(in, rk, options).image.get()));
            } catch (const image_error&) {
                const std::optional<image_page> p = float_page(k);
                // When the page is not 64-bit floats either, the first error goes on, and one
                // unreadable later page fails the whole description.
                if (!p) throw;
                d.pages.push_back(*p);
            }
        }
    };
    load_request r;
    loaded first;
    try {
        first = load(in, r, options);
    } catch (const image_error&) {
        const std::optional<image_page> p = float_page(0);
        if (!p) throw;
        d.pages.push_back(*p);
        d.levels.push_back(p->size);
        // Page 0 has just been read, so the count is at least 1 whatever the directory count says.
        d.page_count = std::max<int64_t>(1, tiff_page_count(in));
        d.level_count = 1;
        list_pages();
        return d;
    }
    d.format = format_of_loader(first.loader);
    d.pages.push_back(page_of(first.image.get()));
    d.page_count = page_count(first.image.get());
    list_pages();
    d.levels = level_sizes(in, first, options, described_max + 1);
    const int32_t subifds = int_field(first.image.get(), "n-subifds", 0);
    // The sub-directories hold the smaller levels and the main image adds one: 3 of them give 4
    // levels. Otherwise the count is the length of the list, so it must be taken before the list
    // is cut below.
    d.level_count = first.loader.rfind("tiff", 0) == 0 && subifds > 0 ? int64_t{subifds} + 1
                                                                      : static_cast<int64_t>(d.levels.size());
    // One more than listed, to know whether there are more.
    if (d.levels.size() > described_max) d.levels.resize(described_max);
    return d;
}

}  // namespace

image_description describe_image_file(const std::string& path) {
    open_file file;
    open_image_file(path, file);
    if (file.stream) {
        const std::vector<unsigned char> bytes = read_pipe(file.fd);
        // The input points into `bytes` without copying, so the vector has to live until describe
        // returns.
        return describe(memory_input(bytes.data(), bytes.size()));
    }
    return describe(file_input(path, file));
}

std::string image_library_version() {
    start_vips();
    return std::string("libvips ") + vips_version_string();
}

}  // namespace spot
