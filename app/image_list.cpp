#include "app/image_list.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <utility>

#include <sys/stat.h>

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

namespace {

// A file found in a folder given, by its path below that folder, with the
// reason it cannot be read ("" for none).
struct found_file {
    fs::path relative;
    std::string problem;
};

// Lists `folder` (below the folder given: `relative`) into `files`, and with
// `recursive` the folders in it; returns the error of a listing that failed.
// `visited` holds the folders gone into (device and inode), so that a link
// back up is gone into once.
class folder_walk {
public:
    folder_walk(const fs::path& top, bool recursive, image_list& list)
        : top_(top), recursive_(recursive), list_(list) {}

    std::vector<found_file> files;
    // Folders inside that could not be listed, each with its error.
    std::vector<std::pair<std::string, std::string>> failed;

    // The folder given and, with `recursive`, every folder below it: first
    // those reached without a symbolic link, so that a folder also reached
    // through one keeps its own path, then those only links lead to; each
    // level in name order, whatever order the file system lists them in.
    std::string walk_all() {
        const std::string error = walk("");
        if (!error.empty()) return error;
        while (!linked_.empty()) {
            std::vector<fs::path> next;
            next.swap(linked_);
            std::sort(next.begin(), next.end());
            for (const fs::path& sub : next) walk_inside(sub);
        }
        return "";
    }

private:
    void walk_inside(const fs::path& sub) {
        const std::string error = walk(sub);
        if (!error.empty()) failed.push_back({(top_ / sub).string(), error});
    }

    std::string walk(const fs::path& relative) {
        const fs::path folder = relative.empty() ? top_ : top_ / relative;
        struct stat st {};
        if (::stat(folder.c_str(), &st) == 0 && !visited_.insert({st.st_dev, st.st_ino}).second) return "";
        std::error_code ec;
        std::vector<fs::path> inside;
        fs::directory_iterator it(folder, ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            const fs::path& p = it->path();
            const std::string file = p.filename().string();
            if (file.empty() || file[0] == '.') continue;
            const fs::path shown = relative / file;
            std::error_code dir_ec;
            if (recursive_ && it->is_directory(dir_ec)) {
                std::error_code link_ec;
                (it->is_symlink(link_ec) ? linked_ : inside).push_back(shown);
                continue;
            }
            bool skip;
            std::string problem = unusable_entry(*it, skip);
            if (skip) {
                list_.passed_over.push_back((top_ / shown).string());
                continue;
            }
            // Without an image name the content decides, where it can be
            // read; links that lead nowhere and special files are not
            // images by their name.
            if (!has_image_extension(p) &&
                (!problem.empty() || (!looks_like_image(p, problem) && problem.empty()))) {
                list_.skipped.push_back((top_ / shown).string());
                continue;
            }
            files.push_back({shown, problem});
        }
        if (ec) return ec.message();
        std::sort(inside.begin(), inside.end());
        for (const fs::path& sub : inside) walk_inside(sub);
        return "";
    }

    const fs::path top_;
    const bool recursive_;
    image_list& list_;
    std::set<std::pair<dev_t, ino_t>> visited_;
    std::vector<fs::path> linked_;  // folders reached through a link, gone into last
};

}  // namespace

image_list list_images(const std::vector<std::string>& inputs, bool recursive) {
    image_list list;
    std::vector<named_image>& jobs = list.images;
    for (const std::string& input : inputs) {
        std::error_code ec;
        if (input == "-" || !fs::is_directory(input, ec)) {
            jobs.push_back({input, "", {}, std::nullopt, ""});
            continue;
        }
        // An entry left out for anything but its name and content is a
        // failure of the batch, as is a folder inside that cannot be listed.
        folder_walk walk(input, recursive, list);
        const std::string error = walk.walk_all();
        if (!error.empty()) {
            jobs.push_back({input, "cannot list the folder: " + error, {}, std::nullopt, ""});
            continue;
        }
        for (const auto& [folder, why] : walk.failed)
            jobs.push_back({folder, "cannot list the folder: " + why, {}, std::nullopt, ""});
        if (walk.files.empty()) {
            if (walk.failed.empty())
                jobs.push_back({input, "the folder holds no image files", {}, std::nullopt, ""});
            continue;
        }
        std::sort(walk.files.begin(), walk.files.end(),
                  [](const found_file& a, const found_file& b) { return a.relative < b.relative; });
        for (const found_file& f : walk.files)
            jobs.push_back({(fs::path(input) / f.relative).string(), f.problem, {}, std::nullopt,
                            f.relative.parent_path().string()});
    }
    std::sort(list.skipped.begin(), list.skipped.end());
    std::sort(list.passed_over.begin(), list.passed_over.end());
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

namespace spot {

std::string passed_over_summary(const std::vector<std::string>& folders) {
    if (folders.empty()) return "";
    const std::size_t shown_names = 10;
    std::string text = "passed over " + std::to_string(folders.size()) +
                       (folders.size() == 1 ? " folder inside the folders given (-r goes into it): "
                                            : " folders inside the folders given (-r goes into them): ");
    for (std::size_t i = 0; i < folders.size() && i < shown_names; ++i) text += (i ? ", " : "") + folders[i];
    if (folders.size() > shown_names)
        text += " and " + std::to_string(folders.size() - shown_names) + " more (-v lists them)";
    return text;
}

}  // namespace spot
