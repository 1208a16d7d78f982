// What a file holds, for `spots info`, and which first bytes are images.
#include "imageio/reader_internal.h"

#include <cstring>

#include "pnm/pnm.h"

namespace spot {

using namespace reading;

image_description describe_image_file(const std::string& path) {
    image_description d;
    {
        std::FILE* f = std::fopen(path.c_str(), "rb");
        if (!f) throw image_error(std::strerror(errno));
        stream_ptr owner(f);
        unsigned char head[2] = {0, 0};
        if (std::fread(head, 1, 2, f) == 2 && is_pnm(head, 2)) {
            std::rewind(f);
            pnm_header h;
            try {
                pnm_readhead_stream(f, h);
            } catch (const pnm_error& e) {
                throw image_error(one_line(e.what()));
            }
            d.format = "PNM";
            const bool colour = h.magic == pnm_magic_p6;
            // Named as libvips names the other formats' samples.
            const bool wide = h.maxval > 255;
            d.pages.push_back({{h.width, h.height}, colour ? 3 : 1, wide ? "ushort" : "uchar",
                               colour ? (wide ? "rgb16" : "srgb") : (wide ? "grey16" : "b-w")});
            d.levels.push_back({h.width, h.height});
            return d;
        }
    }
    input in;
    in.path = &path;
    read_options options;
    load_request r;
    const loaded first = load(in, r, options);
    d.format = format_of_loader(first.loader);
    auto page_of = [](VipsImage* im) {
        image_page p;
        p.size = {im->Xsize, im->Ysize};
        p.bands = im->Bands;
        const char* f = vips_enum_nick(VIPS_TYPE_BAND_FORMAT, im->BandFmt);
        p.sample_format = f ? f : "";
        p.colour = interpretation_name(vips_image_guess_interpretation(im));
        return p;
    };
    d.pages.push_back(page_of(first.image.get()));
    const int32_t pages = page_count(first.image.get());
    for (int32_t k = 1; k < pages; ++k) {
        load_request rk;
        rk.page = k;
        d.pages.push_back(page_of(load(in, rk, options).image.get()));
    }
    d.levels = level_sizes(in, first, options);
    return d;
}

bool is_image_start(const unsigned char* d, std::size_t n) {
    auto starts = [&](const char* magic, std::size_t at = 0) {
        const std::size_t len = std::strlen(magic);
        return n >= at + len && std::memcmp(d + at, magic, len) == 0;
    };
    if (is_pnm(d, n) || starts("\x89PNG") || starts("GIF8") || starts("SIMPLE  =")) return true;
    if (n >= 3 && d[0] == 0xff && d[1] == 0xd8 && d[2] == 0xff) return true;  // JPEG
    if (n >= 4 && ((d[0] == 'I' && d[1] == 'I' && (d[2] == 42 || d[2] == 43) && d[3] == 0) ||
                   (d[0] == 'M' && d[1] == 'M' && d[2] == 0 && (d[3] == 42 || d[3] == 43))))
        return true;  // TIFF and BigTIFF
    if (starts("RIFF") && starts("WEBP", 8)) return true;
    if (starts("ftyp", 4)) return true;  // HEIF, AVIF
    if (n >= 4 && d[0] == 0xff && d[1] == 0x4f && d[2] == 0xff && d[3] == 0x51) return true;  // J2K
    if (n >= 12 && std::memcmp(d, "\0\0\0\x0cjP  ", 8) == 0) return true;                  // JP2
    if (starts("\xff\x0a") || (n >= 12 && std::memcmp(d, "\0\0\0\x0cJXL ", 8) == 0))
        return true;  // JPEG XL
    return false;
}

std::string image_library_version() {
    start_vips();
    return std::string("libvips ") + vips_version_string();
}

}  // namespace spot
