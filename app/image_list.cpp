#include "app/image_list.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>

#include "imageio/image_reader.h"

namespace fs = std::filesystem;

namespace spot {

namespace {

std::string lower(std::string s) {
    for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
}

bool has_image_extension(const fs::path& p) {
    static const std::set<std::string> known = {
        ".png", ".jpg",  ".jpeg", ".tif", ".tiff", ".pgm", ".ppm", ".pnm", ".webp", ".heic", ".heif",
        ".avif", ".jp2", ".j2k",  ".gif", ".fits", ".fit", ".fts", ".svs", ".ndpi", ".mrxs", ".scn"};
    return known.count(lower(p.extension().string())) > 0;
}

// Whether a file's first bytes are those of an image; `error` gets the
// reason when it cannot be opened.
bool looks_like_image(const fs::path& p, std::string& error) {
    std::FILE* f = std::fopen(p.c_str(), "rb");
    if (!f) {
        error = std::strerror(errno);
        return false;
    }
    unsigned char head[16];
    const std::size_t n = std::fread(head, 1, sizeof head, f);
    std::fclose(f);
    return is_image_start(head, n);
}

// Why a folder entry cannot be taken as an image file, "" when it can be
// looked at. Folders are `skip`ped unless named like an image.
std::string unusable_entry(const fs::directory_entry& entry, bool& skip) {
    skip = false;
    std::error_code ec;
    const fs::file_status st = entry.status(ec);
    if (ec) {
        std::error_code link_ec;
        if (entry.is_symlink(link_ec) && ec == std::errc::no_such_file_or_directory)
            return "symbolic link to a missing file";
        return ec.message();
    }
    if (fs::is_directory(st)) {
        skip = !has_image_extension(entry.path());
        return "a folder, not an image file";
    }
    if (!fs::is_regular_file(st)) return "not a regular file";
    return "";
}

}  // namespace

image_list list_images(const std::vector<std::string>& inputs) {
    image_list list;
    std::vector<named_image>& jobs = list.images;
    for (const std::string& input : inputs) {
        std::error_code ec;
        if (input == "-" || !fs::is_directory(input, ec)) {
            jobs.push_back({input, "", {}, std::nullopt});
            continue;
        }
        // Each file name with the reason it cannot be read ("" for none):
        // an entry left out for anything but its name and content is a
        // failure of the batch.
        std::vector<std::pair<std::string, std::string>> names;
        fs::directory_iterator it(input, ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            const fs::path& p = it->path();
            const std::string file = p.filename().string();
            if (file.empty() || file[0] == '.') continue;
            bool skip;
            std::string problem = unusable_entry(*it, skip);
            if (skip) continue;
            // Without an image name the content decides, where it can be
            // read; links that lead nowhere and special files are not
            // images by their name.
            if (!has_image_extension(p) &&
                (!problem.empty() || (!looks_like_image(p, problem) && problem.empty()))) {
                list.skipped.push_back((fs::path(input) / file).string());
                continue;
            }
            names.push_back({file, problem});
        }
        if (ec) {
            jobs.push_back({input, "cannot list the folder: " + ec.message(), {}, std::nullopt});
            continue;
        }
        if (names.empty()) {
            jobs.push_back({input, "the folder holds no image files", {}, std::nullopt});
            continue;
        }
        std::sort(names.begin(), names.end());
        for (const auto& [file, problem] : names)
            jobs.push_back({(fs::path(input) / file).string(), problem, {}, std::nullopt});
    }
    std::sort(list.skipped.begin(), list.skipped.end());
    return list;
}

std::string skipped_summary(const std::vector<std::string>& skipped) {
    if (skipped.empty()) return "";
    const std::size_t shown_names = 10;
    std::string text = "skipped " + std::to_string(skipped.size()) +
                       (skipped.size() == 1 ? " file that is not an image: " : " files that are not images: ");
    for (std::size_t i = 0; i < skipped.size() && i < shown_names; ++i)
        text += (i ? ", " : "") + skipped[i];
    if (skipped.size() > shown_names)
        text += " and " + std::to_string(skipped.size() - shown_names) + " more (-v lists them)";
    return text;
}

}  // namespace spot
