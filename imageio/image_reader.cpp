// The reader's entry points: the first bytes choose PNM or libvips; libvips
// decoding of one page or level, its region, colour and samples.
#include "imageio/reader_internal.h"

#include <cstring>
#include <vector>

namespace spot {

namespace reading {

namespace {

// `format` is an output that is set as soon as the file is open, so that it is known to the caller
// even when a later step throws.
image_read decode_with_vips(const input& in, const read_options& options, std::string& format);

// libvips 8.14 reads separate colour planes from strips only. Its
// ImageMagick loader, left out of the reader (whole images within
// ImageMagick's limits; 16-bit samples made 8-bit where they fit), reads
// tiles of them too, so it is the conversion to suggest: tiffcp 4.5 refuses
// or garbles 16-bit ones.
std::string planar_tiles_message(const input& in) {
    return std::string("tiles with separate colour planes are not supported by libvips ") +
           vips_version_string() +
           "; convert the file to interleaved samples first, for example with 'vips magickload " +
           (in.path ? *in.path : std::string("IN.tif")) + " contig.tif'";
}

// libvips's loader; libtiff's for the 64-bit floats libvips refuses.
loaded open_pixels(const input& in, const read_options& options, bool random_access = false) {
    try {
        return open_level(in, options, random_access);
    } catch (const image_error&) {
        if (!in.format || std::strcmp(in.format->name, "TIFF") != 0) throw;
        std::optional<loaded> floats;
        try {
            floats = read_float64_tiff(in, options);
        } catch (const image_error& e) {
            throw image_error(std::string("TIFF: ") + e.what());
        }
        if (!floats) throw;
        return std::move(*floats);
    }
}

image_read decode_with_vips(const input& in, const read_options& options, std::string& format) {
    loader_warnings.clear();
    loaded file = open_pixels(in, options);
    format = format_of_loader(file.loader);
    check_whole_file(in, file.loader);
    fail_on_damage_warnings();
    image_ptr im = std::move(file.image);
    int32_t orientation = int_field(im.get(), VIPS_META_ORIENTATION, 1);
    if (orientation < 1 || orientation > 8) orientation = 1;
    const bool rotate = options.autorotate && orientation != 1;
    if (rotate) {
        // Turned pixels are read out of order: sequential loaders cannot.
        if (!options.region && file.loader != float64_tiff_loader) {
            im.reset();
            im = std::move(open_pixels(in, options, true).image);
        }
        check_pixels(im->Xsize, im->Ysize, options, false);
        VipsImage* out = nullptr;
        if (vips_autorot(im.get(), &out, nullptr)) vips_failed("cannot apply the orientation");
        im.reset(out);
    }
    if (options.region) {
        const pixel_region& g = *options.region;
        check_region(g, im->Xsize, im->Ysize, options);
        check_pixels(g.width, g.height, options);
        // Only TIFF and slide loaders read a region without decoding the
        // whole frame; elsewhere the whole image is what gets allocated.
        if (file.loader.rfind("tiff", 0) != 0 && file.loader.rfind("openslide", 0) != 0)
            check_pixels(im->Xsize, im->Ysize, options, false);
        VipsImage* out = nullptr;
        if (vips_crop(im.get(), &out, static_cast<int>(g.x), static_cast<int>(g.y),
                      static_cast<int>(g.width), static_cast<int>(g.height), nullptr))
            vips_failed("cannot cut the region");
        im.reset(out);
    } else {
        check_pixels(im->Xsize, im->Ysize, options);
    }
    const blank_rule blank = fits_blank(im.get(), file.loader);
    if (im->BandFmt == VIPS_FORMAT_COMPLEX || im->BandFmt == VIPS_FORMAT_DPCOMPLEX)
        throw image_error("complex samples are not supported");
    // A FITS cube's planes are all image planes: none of them is alpha.
    if (file.loader.rfind("fits", 0) == 0 && im->Bands != 1 && im->Bands != 3)
        throw image_error("a cube of " + std::to_string(im->Bands) +
                          " planes: only 1 (grey) or 3 (RGB) are read, none taken as alpha; "
                          "write the planes wanted to a FITS file of their own");
    im = to_grey_or_rgb(std::move(im));

    const bool has_alpha = im->Bands == 2 || im->Bands == 4;
    const int32_t planes = im->Bands >= 3 ? 3 : 1;
    const bool alpha_mask = options.alpha == alpha_use::mask;
    if (alpha_mask && !has_alpha)
        throw image_error(options.alpha_mask_option + ": the image has no alpha channel");

    image_read out;
    out.format = format_of_loader(file.loader);
    out.page = options.page;
    out.level = options.level;
    out.orientation = orientation;
    out.rotated = rotate;
    weight_map weights(im->Ysize, im->Xsize);
    if (alpha_mask) weights.ensure();
    const bool as_samples = !options.range && !blank.has_value() &&
                            (im->BandFmt == VIPS_FORMAT_UCHAR || im->BandFmt == VIPS_FORMAT_USHORT);
    const bool blank_samples = !options.range && blank.has_value() &&
                               (im->BandFmt == VIPS_FORMAT_UCHAR || im->BandFmt == VIPS_FORMAT_USHORT);
    if (as_samples || blank_samples) {
        if (im->BandFmt == VIPS_FORMAT_UCHAR) {
            read_samples<uint8_t>(im.get(), out, planes, alpha_mask, blank, weights);
        } else {
            read_samples<uint16_t>(im.get(), out, planes, alpha_mask, blank, weights);
        }
        out.value_max = out.samples.maxval();
        out.weights = weights.take();
        fail_on_damage_warnings();
        return out;
    }
    read_numbers(im.get(), out, planes, alpha_mask, blank, weights);
    fail_on_damage_warnings();
    out.weights = weights.take();
    map_to_unit(*out.doubles, out.weights.get(), options.range, options);
    out.value_max = 1;
    return out;
}

}  // namespace

// Failures of the decoder carry the format's name: "PNG: ...".
image_read read_with_vips(const input& in, const read_options& options) {
    std::string format;
    try {
        return decode_with_vips(in, options, format);
    } catch (const image_error& e) {
        // An empty name means that the failure came before the file was open. Those messages go on
        // unchanged, since load and find_loader name the format themselves where they can.
        if (format.empty()) throw;
        const std::string why = e.what();
        if (format == "TIFF" && why.find("tiled separate planes not supported") != std::string::npos)
            throw image_error(format + ": " + planar_tiles_message(in));
        throw image_error(format + ": " + why);
    }
}

}  // namespace reading

using namespace reading;

image_read read_image_file(const std::string& path, const read_options& options) {
    open_file file;
    open_image_file(path, file);
    if (file.stream) {
        const std::vector<unsigned char> bytes = read_pipe(file.fd);
        return read_image_memory(bytes.data(), bytes.size(), path, options);
    }
    const input in = file_input(path, file);
    if (!in.format->loader) return read_pnm(pnm_stream(in).get(), path, options);
    return read_with_vips(in, options);
}

image_read read_image_memory(const unsigned char* data, std::size_t size, const std::string& name,
                             const read_options& options) {
    const input in = memory_input(data, size);
    if (!in.format->loader) return read_pnm(pnm_stream(in).get(), name, options);
    return read_with_vips(in, options);
}

owned_buffer<double> take_doubles(image_read& image) {
    if (image.doubles) return std::move(image.doubles);
    owned_buffer<double> out = sample_doubles(image.samples);
    image.samples = sample_image();
    return out;
}
}  // namespace spot
