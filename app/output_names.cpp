/*
 * Turns name templates and input paths into output, mask and report names, and refuses a set of
 * names that would collide. name_outputs is the centre: it counts the users of standard output,
 * expands the templates, then compares canonical paths in sets and maps, throwing at the first
 * clash. The checks work on names alone: they open no image and create no folder, so
 * make_output_folders is a separate step. check_report_names runs just the report part of the same
 * rule through shared helpers. Nothing is kept between calls; the results go into the images
 * passed in.
 */
#include "app/output_names.h"

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>

namespace fs = std::filesystem;

namespace spot {

namespace {

std::string shown(const std::string& input) { return input == "-" ? "standard input" : input; }

}  // namespace

const char* option_name(output_kind kind) {
    switch (kind) {
        case output_kind::ellipses: return "--ellipses";
        case output_kind::labels: return "--labels";
        case output_kind::overlay: return "--overlay";
        case output_kind::json: return "--json";
        case output_kind::csv: return "--csv";
        case output_kind::label_map: return "--label-map";
    }
    return "--output";
}

std::vector<output_request> default_outputs() {
    return {{output_kind::json, "{file}.blobs.json"},
            {output_kind::csv, "{file}.blobs.csv"},
            {output_kind::ellipses, "{file}.ellipses.png"},
            {output_kind::labels, "{file}.labels.png"},
            {output_kind::overlay, "{file}.overlay.png"}};
}

bool has_placeholder(const std::string& pattern) {
    for (const char* key : {"{name}", "{dir}", "{ext}", "{file}"})
        if (pattern.find(key) != std::string::npos) return true;
    return false;
}

// One pass from left to right: text put in for a placeholder is not scanned again, so braces in an
// input's own name stay as they are. With input "a/photo.tar.gz", "{name}_{ext}" gives
// "photo.tar_gz" and {dir} gives "a".
std::string expand_pattern(const std::string& pattern, const std::string& input) {
    std::string name = "stdin", dir = ".", ext, file = "stdin";
    if (input != "-") {
        const fs::path p(input);
        name = p.stem().string();
        file = p.filename().string();
        ext = p.extension().string();
        // extension() keeps its dot, which {ext} leaves out; a name such as ".profile" has no
        // extension and is all stem.
        if (!ext.empty()) ext.erase(0, 1);
        if (p.has_parent_path()) dir = p.parent_path().string();
    }
    std::string out;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '{') {
            out += pattern[i];
            continue;
        }
        const std::size_t close = pattern.find('}', i);
        const std::string key = close == std::string::npos ? "" : pattern.substr(i + 1, close - i - 1);
        if (key == "name") out += name;
        else if (key == "dir") out += dir;
        else if (key == "ext") out += ext;
        else if (key == "file") out += file;
        else
            throw std::invalid_argument(
                "'" + pattern + "': unknown placeholder (known: {name}, {ext}, {file}, {dir})");
        i = close;
    }
    return out;
}

std::string canonical_path(const std::string& path) {
    // Absolute first: weakly_canonical leaves a relative name whose first
    // part does not exist as it is.
    std::error_code ec;
    fs::path p = fs::absolute(fs::path(path), ec);
    if (ec) p = fs::path(path);
    // Follows links in the part of the path that exists and normalizes the rest by its text; if
    // that fails, the whole path is normalized by text alone, with no link followed.
    fs::path c = fs::weakly_canonical(p, ec);
    if (ec) c = p.lexically_normal();
    return c.string();
}

void make_output_folders(const std::string& path) {
    if (path == "-") return;
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    std::error_code ec;
    // create_directories returns false for a folder that already exists as well as for a failure,
    // so only the error code tells the two apart.
    if (!parent.empty() && !std::filesystem::create_directories(parent, ec) && ec)
        throw std::runtime_error("cannot create " + parent.string() + ": " + ec.message());
}

std::string report_folder(const std::string& page_path) {
    fs::path p(page_path);
    return (p.parent_path() / (p.stem().string() + ".files")).string();
}

std::string report_picture(std::size_t index, bool thumbnail) {
    char name[40];
    // Four digits are a minimum width: index 9999 gives "10000.jpg", still a name of its own. The
    // longest result, 20 digits and ".thumb.jpg", fits the 40 bytes.
    std::snprintf(name, sizeof name, "%04zu%s", index + 1, thumbnail ? ".thumb.jpg" : ".jpg");
    return name;
}

namespace {

// The report page and its pictures, each under its canonical name.
std::map<std::string, std::string> report_names(const std::string& report, std::size_t pictures) {
    std::map<std::string, std::string> names;
    if (report.empty()) return names;
    // The page is stored with an empty value and each picture with its path; later checks tell
    // them apart by that. Three pictures make seven entries, the page and two files for each, if
    // no two names coincide.
    names.emplace(canonical_path(report), "");
    const fs::path folder(report_folder(report));
    for (std::size_t i = 0; i < pictures; ++i)
        for (const bool thumbnail : {false, true}) {
            const std::string picture = (folder / report_picture(i, thumbnail)).string();
            names.emplace(canonical_path(picture), picture);
        }
    return names;
}

// The keys in inputs have to come from canonical_path, like those of names; a path in another form
// would slip through the lookup.
void refuse_report_over_inputs(const std::string& report,
                               const std::map<std::string, std::string>& names,
                               const std::set<std::string>& inputs) {
    for (const auto& [key, picture] : names)
        if (inputs.count(key))
            throw std::invalid_argument(
                "--report " + report + ": " +
                (picture.empty() ? "would overwrite an input"
                                 : "its picture " + picture + " would overwrite an input"));
}

}  // namespace

void check_report_names(const std::string& report, std::size_t pictures,
                        const std::vector<std::string>& inputs) {
    std::set<std::string> keys;
    for (const std::string& input : inputs)
        if (input != "-") keys.insert(canonical_path(input));
    refuse_report_over_inputs(report, report_names(report, pictures), keys);
}

void name_outputs(std::vector<named_image>& images, const output_plan& plan) {
    std::size_t to_stdout = 0;
    for (const output_request& r : plan.outputs) {
        if (r.pattern != "-") continue;
        ++to_stdout;
        if (images.size() > 1 && r.kind != output_kind::json)
            throw std::invalid_argument(std::string(option_name(r.kind)) +
                                        " -: several images cannot share standard output; "
                                        "name one file per image with {name}");
    }
    // The table counts as one more user: --json - together with --table - makes two and is
    // refused.
    if (plan.table == "-") ++to_stdout;
    if (to_stdout > 1) throw std::invalid_argument("only one output can go to standard output (-)");

    std::set<std::string> inputs;
    for (const named_image& image : images)
        if (image.input != "-" && image.error.empty()) inputs.insert(canonical_path(image.input));
    // All names are filled in before any of them is compared with an input or mask, since the mask
    // of the last image may be an output of the first.
    for (named_image& image : images) {
        image.outputs.clear();
        if (plan.mask_pattern) {
            // The mask is named by its template alone; subfolder and out_dir apply to outputs.
            image.mask = expand_pattern(*plan.mask_pattern, image.input);
            inputs.insert(canonical_path(*image.mask));
        }
        for (const output_request& r : plan.outputs) {
            std::string path = "-";
            if (r.pattern != "-") {
                path = expand_pattern(r.pattern, image.input);
                // The subfolder goes in front before out_dir does: once an absolute out_dir is
                // joined on, the path would no longer count as relative. With subfolder "sub" and
                // out_dir "out", "a.json" becomes "sub/a.json", then "out/sub/a.json".
                if (!image.subfolder.empty() && fs::path(path).is_relative() &&
                    r.pattern.find("{dir}") == std::string::npos)
                    path = (fs::path(image.subfolder) / path).string();
                if (!plan.out_dir.empty() && fs::path(path).is_relative())
                    path = (fs::path(plan.out_dir) / path).string();
            }
            // A "-" is stored too, so that outputs[k] belongs to plan.outputs[k] in the loops
            // below.
            image.outputs.push_back(path);
        }
    }
    const std::map<std::string, std::string> report = report_names(plan.report, images.size());
    refuse_report_over_inputs(plan.report, report, inputs);
    if (!plan.table.empty() && plan.table != "-") {
        const std::string key = canonical_path(plan.table);
        const std::string option = "--table " + plan.table + ": ";
        if (inputs.count(key)) throw std::invalid_argument(option + "would overwrite an input");
        if (report.count(key)) throw std::invalid_argument(option + "is also the report or one of its pictures");
        for (const named_image& image : images)
            for (const std::string& path : image.outputs)
                if (path != "-" && canonical_path(path) == key)
                    throw std::invalid_argument(option + "is also an output");
    }
    for (const named_image& image : images)
        for (std::size_t k = 0; k < plan.outputs.size(); ++k) {
            const std::string& path = image.outputs[k];
            if (path == "-" || report.empty()) continue;
            const auto page = report.find(canonical_path(path));
            if (page == report.end()) continue;
            if (page->second.empty())
                throw std::invalid_argument("--report " + plan.report + ": is also an output");
            throw std::invalid_argument(std::string(option_name(plan.outputs[k].kind)) + " " + path +
                                        ": is also a picture of --report " + plan.report);
        }
    // Canonical path to the input and request that claimed it first, for the message. The pointers
    // lead into plan.outputs, which stays unchanged throughout.
    std::map<std::string, std::pair<std::string, const output_request*>> written;
    for (const named_image& image : images) {
        if (!image.error.empty()) continue;
        for (std::size_t k = 0; k < plan.outputs.size(); ++k) {
            const std::string& path = image.outputs[k];
            if (path == "-") continue;
            const output_request& r = plan.outputs[k];
            const std::string key = canonical_path(path);
            if (inputs.count(key))
                throw std::invalid_argument(std::string(option_name(r.kind)) + " " + path +
                                            ": would overwrite an input");
            // emplace leaves an existing entry alone, so on a clash the iterator points to the
            // first claimant.
            const auto [it, fresh] = written.emplace(key, std::make_pair(image.input, &r));
            if (!fresh) {
                std::string message = std::string(option_name(r.kind)) + " " + path +
                                      ": would be written for " + shown(it->second.first);
                if (it->second.first != image.input) message += " and for " + shown(image.input);
                if (it->second.second != &r)
                    message += std::string(" (also by ") + option_name(it->second.second->kind) + ")";
                // The advice fits the cause. With "{name}.json", a/x.jpg and b/x.jpg both give
                // x.json and their folders differ, so {dir} is named; photo.jpg and photo.png both
                // give photo.json, so {ext} is.
                const fs::path first(it->second.first), second(image.input);
                if (!has_placeholder(r.pattern))
                    message += "; put {name} in the name";
                else if (first.filename() == second.filename() && first.parent_path() != second.parent_path() &&
                         r.pattern.find("{dir}") == std::string::npos)
                    message += "; {dir} tells files of the same name in different folders apart";
                else if (r.pattern.find("{ext}") == std::string::npos)
                    message += "; {ext} tells files of the same name apart";
                throw std::invalid_argument(message);
            }
        }
    }
}

}  // namespace spot
