/*
 * Declares the image reading options, turns their texts into read_options, and spells the given
 * ones out again as command words. add_input_options binds each option to a field of input_texts,
 * so the other two functions make sense only after the command line has been parsed into that same
 * object. Both ask the command which options were given instead of looking for empty texts.
 */
#include "cli/spots/input_options.h"

#include <cmath>
#include <cstdlib>
#include <limits>

namespace spot {

// CLI11 keeps references to the fields of t, so t must outlive the parsing. The default_str texts
// only feed the help; the defaults that take effect are those of read_options.
void add_input_options(CLI::App* command, input_texts& t) {
    const char* group = "Reading the images";
    command->add_option("--page", t.page, "Page of a multi-page TIFF, GIF, HEIF or WebP file (from 0)")
        ->type_name("N")->default_str("0")->group(group);
    command->add_option("--level", t.level,
                        "Resolution level of a pyramidal TIFF or whole-slide file (0: full size; "
                        "'spots info' lists them)")
        ->type_name("N")->default_str("0")->group(group);
    command->add_option("--region", t.region,
                        "Read only this rectangle of the page or level, in its pixels")
        ->type_name("X,Y,W,H")->group(group);
    command->add_option("--range", t.range,
                        "Map sample values LO..HI to 0..1 (clipped); 'auto': the image's finite "
                        "minimum and maximum. Needed for floating-point images outside 0..1")
        ->type_name("LO,HI|auto")->group(group);
    command->add_option("--alpha", t.alpha,
                        "drop: ignore the alpha channel; mask: pixels of alpha 0 are left out")
        ->type_name("drop|mask")->default_str("drop")->group(group);
    command->add_option("--max-pixels", t.max_pixels,
                        "Refuse images of more pixels than this, before decoding (0: no limit)")
        ->type_name("N")->default_str(std::to_string(default_max_pixels))->group(group);
    command->add_flag("--no-rotate", t.no_rotate,
                      "Keep the stored order of the pixels: do not apply the file's EXIF or TIFF "
                      "orientation")
        ->group(group);
}

// An option that was not given leaves its field at the read_options default. Values are checked
// for form only, because the image's size, pages and levels are not known here.
read_options parse_input_options(const CLI::App& command, const input_texts& t) {
    read_options o;
    const uint64_t most_index = std::numeric_limits<int32_t>::max();
    if (command.count("--page"))
        o.page = static_cast<int32_t>(parse_count("--page", t.page, most_index, "a number from 0"));
    if (command.count("--level"))
        o.level = static_cast<int32_t>(parse_count("--level", t.level, most_index, "a number from 0"));
    if (command.count("--region")) {
        const std::vector<std::string> parts = split_list(t.region, ',');
        uint64_t v[4] = {0, 0, 0, 0};
        bool ok = parts.size() == 4;
        // Stops at the first bad part. X and Y may be 0 but W and H may not: "10,20,0,5" is
        // refused at its third number.
        for (std::size_t k = 0; ok && k < 4; ++k)
            ok = read_count(parts[k], most_index, v[k]) && (k < 2 || v[k] > 0);
        if (!ok) refuse("--region", "X,Y,W,H: four whole numbers, W and H at least 1", t.region);
        o.region = pixel_region{static_cast<int64_t>(v[0]), static_cast<int64_t>(v[1]),
                                static_cast<int64_t>(v[2]), static_cast<int64_t>(v[3])};
    }
    if (command.count("--range")) {
        value_range r;
        if (t.range == "auto") {
            r.automatic = true;
        } else {
            const std::vector<std::string> parts = split_list(t.range, ',');
            bool ok = parts.size() == 2;
            double v[2] = {0.0, 0.0};
            for (std::size_t k = 0; ok && k < 2; ++k) {
                char* end = nullptr;
                v[k] = std::strtod(parts[k].c_str(), &end);
                // The whole part must be a number: "0.5x" leaves text over, and "nan" or an
                // overflowing "1e999" is not finite. An empty part needs its own test, because
                // strtod then stops at the terminating null, just as after a complete number.
                ok = !parts[k].empty() && *end == '\0' && std::isfinite(v[k]);
            }
            // Equal ends are refused as well: "5,5" would leave a range of zero width to map onto
            // 0..1.
            if (!ok || !(v[0] < v[1])) refuse("--range", "LO,HI with LO below HI, or auto", t.range);
            r.lo = v[0];
            r.hi = v[1];
        }
        o.range = r;
    }
    // "drop" passes without setting anything, so it relies on being the default of read_options.
    if (command.count("--alpha")) {
        if (t.alpha == "mask")
            o.alpha = alpha_use::mask;
        else if (t.alpha != "drop")
            refuse("--alpha", "drop or mask", t.alpha);
    }
    if (command.count("--max-pixels")) {
        o.max_pixels = parse_count("--max-pixels", t.max_pixels, std::numeric_limits<uint64_t>::max(),
                                   "a number of pixels from 0 (0: no limit)");
    }
    o.autorotate = !t.no_rotate;
    return o;
}

// Each word group starts with a space, so the result can be appended directly to a command. The
// order is that of the table below, not the order typed, and an option given with its default
// value is still included.
std::string input_option_words(const CLI::App& command, const input_texts& t) {
    const struct {
        const char* option;
        const std::string& text;
    } given[] = {{"--page", t.page},   {"--level", t.level}, {"--region", t.region},
                 {"--range", t.range}, {"--alpha", t.alpha}, {"--max-pixels", t.max_pixels}};
    std::string words;
    for (const auto& g : given)
        if (command.count(g.option)) words += std::string(" ") + g.option + " " + shell_word(g.text);
    // A flag has no value to quote, so it is handled outside the table.
    if (t.no_rotate) words += " --no-rotate";
    return words;
}

}  // namespace spot
