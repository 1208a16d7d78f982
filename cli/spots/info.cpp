/*
 * Describes image files without running detection. run_info handles the files one by one: each
 * description comes from the image reader and is printed either as text lines or as a JSON
 * document. A file that fails gives a message and sets the exit status, and the remaining files
 * are still described.
 */
#include "cli/spots/info.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <nlohmann/json.hpp>

#include "app/utf8_text.h"
#include "imageio/image_reader.h"

namespace spot {

namespace {

using json = nlohmann::ordered_json;

void print_lines(const std::string& file, const image_description& d) {
    std::printf("%s: %s\n", file.c_str(), d.format.c_str());
    for (std::size_t k = 0; k < d.pages.size(); ++k) {
        const image_page& p = d.pages[k];
        std::printf("  page %zu: %lld x %lld, %d band%s, %s, %s\n", k, static_cast<long long>(p.size.width),
                    static_cast<long long>(p.size.height), p.bands, p.bands == 1 ? "" : "s",
                    p.sample_format.c_str(), p.colour.c_str());
    }
    // The description may list fewer pages than the file holds. With a page_count of 500 and 100
    // entries in pages, the line gives both numbers; levels are treated alike below.
    if (static_cast<std::size_t>(d.page_count) > d.pages.size())
        std::printf("  ... %lld pages in all; the first %zu are listed\n", static_cast<long long>(d.page_count),
                    d.pages.size());
    for (std::size_t k = 0; k < d.levels.size(); ++k)
        std::printf("  level %zu: %lld x %lld\n", k, static_cast<long long>(d.levels[k].width),
                    static_cast<long long>(d.levels[k].height));
    if (static_cast<std::size_t>(d.level_count) > d.levels.size())
        std::printf("  ... %lld levels in all; the first %zu are listed\n", static_cast<long long>(d.level_count),
                    d.levels.size());
}

json document(const std::string& file, const image_description& d) {
    json doc;
    doc["format"] = "spots-info";
    doc["version"] = 1;
    // JSON strings must be valid UTF-8 and dump throws on other bytes, which a file name may
    // contain, so the name is converted first.
    doc["file"] = utf8_text(file);
    doc["image_format"] = d.format;
    json pages = json::array();
    for (const image_page& p : d.pages)
        pages.push_back({{"width", p.size.width},
                         {"height", p.size.height},
                         {"bands", p.bands},
                         {"sample_format", p.sample_format},
                         {"colour", p.colour}});
    doc["pages"] = std::move(pages);
    // Never less than the number of pages listed above, even if the reader reports a smaller
    // count.
    doc["page_count"] = std::max<int64_t>(d.page_count, static_cast<int64_t>(d.pages.size()));
    json levels = json::array();
    for (const image_size& s : d.levels) levels.push_back({{"width", s.width}, {"height", s.height}});
    doc["levels"] = std::move(levels);
    doc["level_count"] = std::max<int64_t>(d.level_count, static_cast<int64_t>(d.levels.size()));
    return doc;
}

}  // namespace

int run_info(const std::vector<std::string>& files, bool as_json) {
    int status = 0;
    for (const std::string& file : files) {
        try {
            // "-" is standard input, read once and bounded as detect reads it.
            const image_description d = describe_image_file(file == "-" ? "/dev/stdin" : file);
            if (as_json)
                std::fputs((document(file, d).dump(files.size() == 1 ? 2 : -1) + "\n").c_str(), stdout);
            else
                print_lines(file, d);
        } catch (const std::exception& e) {
            // Standard output is buffered and standard error is not, so flushing first keeps the
            // message after the descriptions of earlier files when both go to the same place.
            std::fflush(stdout);
            std::fprintf(stderr, "spots: %s: %s\n", file.c_str(), e.what());
            status = 1;
        }
    }
    std::fflush(stdout);
    return status;
}

}  // namespace spot
