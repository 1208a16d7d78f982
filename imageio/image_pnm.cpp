// PNM through the library's reader (pnm/pnm.h).
#include "imageio/reader_internal.h"

#include <algorithm>

#include "pnm/pnm.h"

namespace spot::reading {

bool is_pnm(const unsigned char* d, std::size_t n) {
    return n >= 2 && d[0] == 'P' && d[1] >= '1' && d[1] <= '7';
}

namespace {

owned_buffer<double> sample_numbers(const sample_image& s) {
    owned_buffer<double> out = new_double_buffer(s.rows(), s.cols(), s.planes());
    for (std::size_t i = 0; i < out->size(); ++i)
        out->data[i] = s.wide() ? s.wide_samples().data[i] : s.narrow().data[i];
    return out;
}

// The PNM reader's message as a plain reason: without the program that
// starts it or the file it ends with (the front end names both).
std::string plain_reason(const std::string& message, const std::string& program, const std::string& name) {
    std::string m = one_line(message);
    const std::string prefix = program + ": ";
    if (m.rfind(prefix, 0) == 0) m.erase(0, prefix.size());
    for (const std::string& tail : {" for file " + name, " in file " + name})
        if (m.size() > tail.size() && m.compare(m.size() - tail.size(), tail.size(), tail) == 0)
            m.erase(m.size() - tail.size());
    return m;
}

}  // namespace

std::string one_line(std::string message) {
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
    return message;
}

image_read read_pnm(std::FILE* stream, const std::string& name, const read_options& options) {
    if (options.page != 0)
        throw image_error(options.page_option + " " + std::to_string(options.page) +
                          ": PNM files have one page");
    if (options.level != 0)
        throw image_error(options.level_option + " " + std::to_string(options.level) +
                          ": PNM files have one level");
    image_read out;
    out.format = "PNM";
    try {
        // The size is checked from the header before the raster is read.
        pnm_header h;
        pnm_readhead_stream(stream, h);
        if (options.region) {
            check_region(*options.region, h.width, h.height, options);
            check_pixels(options.region->width, options.region->height, options);
        }
        check_pixels(h.width, h.height, options, false);  // the PNM reader checks the sides
        std::rewind(stream);
        // A region's rows are read at their offsets, not the whole raster.
        if (options.region) {
            const pixel_region& g = *options.region;
            out.samples = read_pnm_window(stream, name.c_str(), options.program.c_str(),
                                          {g.x, g.y, g.width, g.height});
        } else {
            out.samples = read_pnm_samples_stream(stream, name.c_str(), options.program.c_str(), false);
        }
        out.value_max = out.samples.maxval();
    } catch (const pnm_error& e) {
        throw pnm_read_error(plain_reason(e.what(), options.program, name));
    }
    if (options.range) {
        // The samples as the numbers they are, then mapped.
        out.doubles = sample_numbers(out.samples);
        out.samples = sample_image();
        map_to_unit(*out.doubles, nullptr, options.range, options);
        out.value_max = 1;
    }
    if (options.alpha == alpha_use::mask)
        throw image_error(options.alpha_mask_option + ": the image has no alpha channel");
    return out;
}

}  // namespace spot::reading
