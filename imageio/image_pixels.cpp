// Colour spaces to grey or RGB, and decoded bands of rows to samples,
// numbers and weights.
#include "imageio/reader_internal.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace spot::reading {

// Never null, since callers build std::string messages straight from it.
const char* interpretation_name(VipsInterpretation i) {
    const char* n = vips_enum_nick(VIPS_TYPE_INTERPRETATION, i);
    return n ? n : "unknown";
}

// Grey, grey+alpha, RGB or RGBA, in the file's sample format where possible.
image_ptr to_grey_or_rgb(image_ptr im) {
    VipsImage* out = nullptr;
    // Coded images pack several bands into each pixel, so they are unpacked first; the format and
    // band count tested below then describe plain samples.
    if (im->Coding != VIPS_CODING_NONE) {
        if (vips_image_decode(im.get(), &out)) vips_failed("cannot decode the samples");
        im.reset(out);
    }
    // The guess checks the stored interpretation against the bands and format, so a header tag
    // that cannot be true does not choose the branch.
    const VipsInterpretation interp = vips_image_guess_interpretation(im.get());
    // Taken before any conversion, because it sets the output depth: 16 bits for unsigned 16-bit
    // input, 8 bits for every other format that is converted.
    const bool wide = im->BandFmt == VIPS_FORMAT_USHORT;
    switch (interp) {
        case VIPS_INTERPRETATION_B_W:
        case VIPS_INTERPRETATION_GREY16:
        case VIPS_INTERPRETATION_sRGB:
        case VIPS_INTERPRETATION_RGB16:
        case VIPS_INTERPRETATION_MULTIBAND:
        case VIPS_INTERPRETATION_RGB:
        case VIPS_INTERPRETATION_HISTOGRAM:
        case VIPS_INTERPRETATION_MATRIX:
        case VIPS_INTERPRETATION_FOURIER:
        // Floating-point RGB: numbers taken as stored, no colour management.
        case VIPS_INTERPRETATION_scRGB:
            break;
        case VIPS_INTERPRETATION_CMYK: {
            // The embedded profile when there is one, else libvips's CMYK profile.
            if (vips_icc_transform(im.get(), &out, "srgb", "input_profile", "cmyk", "embedded", TRUE,
                                   "depth", wide ? 16 : 8, nullptr))
                vips_failed("cannot convert CMYK to sRGB");
            im.reset(out);
            break;
        }
        // Lab, XYZ and the like go through libvips's own conversion; asking first whether it has
        // one gives an error that names the colour space.
        default:
            if (!vips_colourspace_issupported(im.get()))
                throw image_error(std::string("colour space ") + interpretation_name(interp) +
                                  " is not supported");
            if (vips_colourspace(im.get(), &out,
                                 wide ? VIPS_INTERPRETATION_RGB16 : VIPS_INTERPRETATION_sRGB, nullptr))
                vips_failed(std::string("cannot convert ") + interpretation_name(interp) + " to sRGB");
            im.reset(out);
            break;
    }
    // Counted after conversion, so the four inks of CMYK have already become RGB, while a
    // multiband image of five bands passes the switch unchanged and stops here.
    if (im->Bands > 4)
        throw image_error(std::to_string(im->Bands) +
                          " bands per pixel (only grey, grey+alpha, RGB and RGBA are read)");
    return im;
}

namespace {

// Rows per band of decoded lines: about 8 MiB at a time, at least one.
int32_t band_rows(const VipsImage* im) {
    // A 16-bit RGB row of 10,000 pixels takes 60,000 bytes, giving 139 rows. A row over 8 MiB
    // divides to 0 and is raised to 1, without which the loop in for_each_band would never
    // advance.
    const uint64_t line = static_cast<uint64_t>(VIPS_IMAGE_SIZEOF_LINE(im));
    const uint64_t n = line == 0 ? 256 : (uint64_t{8} << 20) / line;
    return static_cast<int32_t>(std::clamp<uint64_t>(n, 1, 256));
}

// A view into the region's memory, good only during the call that receives it: the next prepare
// may reuse or move the pixels.
struct row_band {
    int32_t first = 0, count = 0;
    const unsigned char* data = nullptr;
    std::size_t line_bytes = 0;
};

// Calls `use` for every band of rows, top to bottom (sequential loaders
// need that order).
template <typename Use>
void for_each_band(VipsImage* im, Use use) {
    region_ptr region(vips_region_new(im));
    if (!region) vips_failed("cannot read the pixels");
    const int32_t step = band_rows(im);
    for (int32_t y = 0; y < im->Ysize; y += step) {
        // The last band is cut to the rows left: 1000 rows in steps of 256 end with a band of 232.
        VipsRect rect{0, y, im->Xsize, std::min(step, im->Ysize - y)};
        // libvips computes pixels on demand, so a damaged file may open without complaint and fail
        // only here.
        if (vips_region_prepare(region.get(), &rect)) vips_failed("cannot decode the pixels");
        row_band b;
        b.first = y;
        b.count = rect.height;
        b.data = reinterpret_cast<const unsigned char*>(VIPS_REGION_ADDR(region.get(), 0, y));
        b.line_bytes = static_cast<std::size_t>(VIPS_REGION_LSKIP(region.get()));
        use(b);
    }
}


}  // namespace

// The BLANK card of an integer FITS file, with its BZERO and BSCALE.
blank_rule fits_blank(VipsImage* im, const std::string& loader) {
    if (loader.rfind("fits", 0) != 0) return std::nullopt;
    std::optional<double> blank;
    fits_blank_value rule;
    double bitpix = 0.0;
    // Header cards are numbered from 0, and the first empty one ends the list. When a key is
    // repeated, the last card wins.
    for (int k = 0;; ++k) {
        const std::string card = string_field(im, ("fits-" + std::to_string(k)).c_str());
        if (card.empty()) break;
        const std::size_t eq = card.find('=');
        // A value card has its key in the first eight columns and "=" at index 8; the number is
        // parsed from index 9, where strtod skips spaces and stops before a trailing comment.
        if (card.size() < 10 || eq != 8) continue;
        const std::string key = card.substr(0, card.find(' '));
        const double v = std::strtod(card.c_str() + 9, nullptr);
        if (key == "BLANK") blank = v;
        if (key == "BZERO") rule.zero = v;
        // A scale of 0 would turn every stored value into BZERO, so such a card leaves the default
        // in place.
        if (key == "BSCALE" && v != 0.0) rule.scale = v;
        if (key == "BITPIX") bitpix = v;
    }
    // Floating-point files mark blanks as NaN.
    if (!blank || bitpix <= 0.0) return std::nullopt;
    // BLANK is given in stored units, before scaling, so the rule carries all three numbers:
    // stored -32768 with BZERO 32768 and BSCALE 1 stands for the value 0.
    rule.stored = *blank;
    return rule;
}

template <typename T>
void read_samples(VipsImage* im, image_read& out, int32_t planes, bool alpha_mask,
                  const blank_rule& blank, weight_map& weights) {
    // T must match the image's band format, as the row bytes are reinterpreted without conversion.
    const int32_t channels = im->Bands;
    out.samples = sample_image(im->Ysize, im->Xsize, planes, sizeof(T) == 1 ? 255 : 65535);
    for_each_band(im, [&](const row_band& b) {
        const T* rows = reinterpret_cast<const T*>(b.data);
        // The step from row to row in samples, not bytes: 6000 bytes of 16-bit data make 3000.
        const std::size_t row_step = b.line_bytes / sizeof(T);
        out.samples.put_rows(b.first, b.count, rows, row_step, channels);
        // With neither a mask nor a blank value no weight can change, so the pass over single
        // pixels is skipped.
        if (!alpha_mask && !blank) return;
        for (int32_t i = 0; i < b.count; ++i) {
            const T* line = rows + static_cast<std::size_t>(i) * row_step;
            for (int32_t c = 0; c < im->Xsize; ++c) {
                const T* px = line + static_cast<std::size_t>(c) * static_cast<std::size_t>(channels);
                // Alpha is the last band, and only exactly 0 drops a pixel; partly transparent
                // ones keep their weight.
                bool ignored = alpha_mask && px[channels - 1] == 0;
                // One blank plane is enough to drop the whole pixel. Its samples stay as stored;
                // only the weight becomes 0.
                for (int32_t p = 0; blank && p < planes; ++p)
                    if (blank->matches(px[p])) ignored = true;
                if (ignored) weights.set(b.first + i, c, 0);
            }
        }
    });
}

// Samples as the numbers they are, into a double buffer; NaN (and a FITS
// blank) gives weight 0 and the value 0.
void read_numbers(VipsImage* im, image_read& out, int32_t planes, bool alpha_mask,
                  const blank_rule& blank, weight_map& weights) {
    VipsImage* cast = nullptr;
    // The cast is lazy too: the source is decoded band by band as the loop below asks for rows.
    if (vips_cast(im, &cast, VIPS_FORMAT_DOUBLE, nullptr)) vips_failed("cannot convert the samples");
    image_ptr d(cast);
    const int32_t channels = d->Bands;
    out.doubles = new_double_buffer(d->Ysize, d->Xsize, planes);
    buffer<double>& px = *out.doubles;
    const std::size_t rows = static_cast<std::size_t>(px.rows);
    const std::size_t plane = px.plane_size();
    for_each_band(d.get(), [&](const row_band& b) {
        for (int32_t i = 0; i < b.count; ++i) {
            const double* line = reinterpret_cast<const double*>(b.data + static_cast<std::size_t>(i) * b.line_bytes);
            const std::size_t r = static_cast<std::size_t>(b.first + i);
            for (int32_t c = 0; c < d->Xsize; ++c) {
                const double* s = line + static_cast<std::size_t>(c) * static_cast<std::size_t>(channels);
                bool ignored = alpha_mask && s[channels - 1] == 0.0;
                // Only the image planes are tested for NaN, not the alpha band.
                for (int32_t p = 0; p < planes; ++p)
                    if (std::isnan(s[p]) || (blank && blank->matches(s[p]))) ignored = true;
                // The buffer runs down columns, one plane after another, while libvips interleaves
                // bands along rows. With 100 rows, row 3 of column 2 lies at 3 + 100 * 2 = 203,
                // and each further plane adds plane_size.
                double* dst = px.data + r + rows * static_cast<std::size_t>(c);
                // Every plane of an ignored pixel is zeroed, so a NaN in one cannot spread into
                // later sums, where even a weight of 0 times NaN is NaN.
                for (int32_t p = 0; p < planes; ++p)
                    dst[plane * static_cast<std::size_t>(p)] = ignored ? 0.0 : s[p];
                if (ignored) weights.set(b.first + i, c, 0);
            }
        }
    });
}

// The template's body is visible only in this source file, so other files can link to just these
// two sample types; a third needs its own line here.
template void read_samples<uint8_t>(VipsImage*, image_read&, int32_t, bool, const blank_rule&,
                                    weight_map&);
template void read_samples<uint16_t>(VipsImage*, image_read&, int32_t, bool, const blank_rule&,
                                     weight_map&);

}  // namespace spot::reading
