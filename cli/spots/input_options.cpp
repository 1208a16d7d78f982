#include "cli/spots/input_options.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace spot {

namespace {

[[noreturn]] void refuse(const std::string& option, const std::string& expected, const std::string& text) {
    throw std::invalid_argument(option + ": expected " + expected + ", got '" + text + "'");
}

bool whole_number(const std::string& text, uint64_t max, uint64_t& out) {
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    if (*end != '\0' || errno == ERANGE || v > max) return false;
    out = v;
    return true;
}

std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, ',')) parts.push_back(part);
    if (!text.empty() && text.back() == ',') parts.push_back("");
    return parts;
}

int32_t count_option(const std::string& option, const std::string& text) {
    uint64_t v = 0;
    if (!whole_number(text, std::numeric_limits<int32_t>::max(), v))
        refuse(option, "a number from 0", text);
    return static_cast<int32_t>(v);
}

}  // namespace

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
}

read_options parse_input_options(const CLI::App& command, const input_texts& t) {
    read_options o;
    if (command.count("--page")) o.page = count_option("--page", t.page);
    if (command.count("--level")) o.level = count_option("--level", t.level);
    if (command.count("--region")) {
        const std::vector<std::string> parts = split(t.region);
        uint64_t v[4] = {0, 0, 0, 0};
        bool ok = parts.size() == 4;
        for (std::size_t k = 0; ok && k < 4; ++k)
            ok = whole_number(parts[k], std::numeric_limits<int32_t>::max(), v[k]) && (k < 2 || v[k] > 0);
        if (!ok) refuse("--region", "X,Y,W,H: four whole numbers, W and H at least 1", t.region);
        o.region = pixel_region{static_cast<int64_t>(v[0]), static_cast<int64_t>(v[1]),
                                static_cast<int64_t>(v[2]), static_cast<int64_t>(v[3])};
    }
    if (command.count("--range")) {
        value_range r;
        if (t.range == "auto") {
            r.automatic = true;
        } else {
            const std::vector<std::string> parts = split(t.range);
            bool ok = parts.size() == 2;
            double v[2] = {0.0, 0.0};
            for (std::size_t k = 0; ok && k < 2; ++k) {
                char* end = nullptr;
                v[k] = std::strtod(parts[k].c_str(), &end);
                ok = !parts[k].empty() && *end == '\0' && std::isfinite(v[k]);
            }
            if (!ok || !(v[0] < v[1])) refuse("--range", "LO,HI with LO below HI, or auto", t.range);
            r.lo = v[0];
            r.hi = v[1];
        }
        o.range = r;
    }
    if (command.count("--alpha")) {
        if (t.alpha == "mask")
            o.alpha = alpha_use::mask;
        else if (t.alpha != "drop")
            refuse("--alpha", "drop or mask", t.alpha);
    }
    if (command.count("--max-pixels")) {
        uint64_t v = 0;
        if (!whole_number(t.max_pixels, std::numeric_limits<uint64_t>::max(), v))
            refuse("--max-pixels", "a number of pixels from 0 (0: no limit)", t.max_pixels);
        o.max_pixels = v;
    }
    return o;
}

std::string input_option_words(const CLI::App& command, const input_texts& t) {
    const struct {
        const char* option;
        const std::string& text;
    } given[] = {{"--page", t.page},   {"--level", t.level}, {"--region", t.region},
                 {"--range", t.range}, {"--alpha", t.alpha}, {"--max-pixels", t.max_pixels}};
    std::string words;
    for (const auto& g : given)
        if (command.count(g.option)) words += std::string(" ") + g.option + " " + g.text;
    return words;
}

int run_info(const std::vector<std::string>& files) {
    int status = 0;
    for (const std::string& file : files) {
        try {
            const image_description d = describe_image_file(file);
            std::printf("%s: %s\n", file.c_str(), d.format.c_str());
            for (std::size_t k = 0; k < d.pages.size(); ++k) {
                const image_page& p = d.pages[k];
                std::printf("  page %zu: %lld x %lld, %d band%s, %s, %s\n", k,
                            static_cast<long long>(p.size.width), static_cast<long long>(p.size.height),
                            p.bands, p.bands == 1 ? "" : "s", p.sample_format.c_str(), p.colour.c_str());
            }
            if (static_cast<std::size_t>(d.page_count) > d.pages.size())
                std::printf("  ... %lld pages in all; the first %zu are listed\n",
                            static_cast<long long>(d.page_count), d.pages.size());
            for (std::size_t k = 0; k < d.levels.size(); ++k)
                std::printf("  level %zu: %lld x %lld\n", k, static_cast<long long>(d.levels[k].width),
                            static_cast<long long>(d.levels[k].height));
            if (static_cast<std::size_t>(d.level_count) > d.levels.size())
                std::printf("  ... %lld levels in all; the first %zu are listed\n",
                            static_cast<long long>(d.level_count), d.levels.size());
        } catch (const std::exception& e) {
            std::fflush(stdout);
            std::fprintf(stderr, "spots: %s: %s\n", file.c_str(), e.what());
            status = 1;
        }
    }
    return status;
}

}  // namespace spot
