// The names of a run's outputs: the templates, the default names, and the
// rules that refuse a run before anything is read or written when two
// outputs would share a file, an output (or the report, or one of its
// pictures) would overwrite an input or the mask, or several images would
// go to one standard output.
//
// Every name is compared in one canonical form (canonical_path): absolute,
// symbolic links of the folders that exist followed, "." and ".." taken
// out, so that x.json, ./x.json, $PWD/x.json and a linked folder's
// x.json are one file, also while none exists yet.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "imageio/image_writer.h"

namespace spot {

enum class output_kind { ellipses, labels, overlay, json, csv, label_map };
const char* option_name(output_kind kind);  // "--ellipses", ...
inline bool is_picture(output_kind kind) { return kind != output_kind::json && kind != output_kind::csv; }

struct output_request {
    output_kind kind;
    std::string pattern;  // may hold {name}, {ext}, {file}, {dir}; "-" is standard output
    // Pictures; for a label map png or tiff (on standard output chosen by
    // the largest label).
    picture_format format = picture_format::png;
};

// Output names used with --out-dir when no output is named:
// {file}.blobs.json, {file}.blobs.csv, {file}.ellipses.png,
// {file}.labels.png, {file}.overlay.png ({file} keeps the extension, so
// that photo.jpg and photo.png of one folder never share an output).
std::vector<output_request> default_outputs();

// Replaces {name} (the input's file name without its last extension;
// "stdin" for "-"), {ext} (that extension without the dot), {file} (the
// whole file name, "stdin" for "-") and {dir} (the input's folder, "." if
// none). Throws std::invalid_argument for any other {...}.
std::string expand_pattern(const std::string& pattern, const std::string& input);
bool has_placeholder(const std::string& pattern);

// The form every name is compared in.
std::string canonical_path(const std::string& path);

// Makes the folders an output's name leads through ("-", standard output,
// needs none). Throws std::runtime_error ("cannot create <folders>: <reason>").
void make_output_folders(const std::string& path);

// The folder for the pictures of a report page ("results/index.html":
// "results/index.files") and the names of picture number `index` (0-based)
// in it: "0001.jpg" and "0001.thumb.jpg".
std::string report_folder(const std::string& page_path);
std::string report_picture(std::size_t index, bool thumbnail);

// One input of a run and the names of what it gives.
struct named_image {
    std::string input;                 // as given, or folder/file; "-" is standard input
    std::string error;                 // set when the input could not even be listed
    std::vector<std::string> outputs;  // one per output request
    std::optional<std::string> mask;
    // For a file found in a folder inside a folder given (--recursive), its
    // folder below the one given ("sub/2024"): relative output names not
    // holding {dir} go into it, so that the tree is kept and two files of
    // one name in different folders never share an output.
    std::string subfolder;
};

struct output_plan {
    std::vector<output_request> outputs;
    std::optional<std::string> mask_pattern;
    std::string out_dir;  // "" for none: relative names stay relative
    std::string report;   // the HTML report's path, "" for none
    std::string table;    // one blob table for the whole batch: its path, "-" standard output, "" none
};

// Fills the output and mask names of every image (those with an error get
// names too, but take no part in the checks); throws std::invalid_argument
// naming the option when two outputs would share a file, an output, the
// report or a report picture would overwrite an input or the mask, or
// several images would go to one standard output. The report holds one
// picture per image.
void name_outputs(std::vector<named_image>& images, const output_plan& plan);

// The same rule for a report of `pictures` cards over the files `inputs`
// (the image and the mask of a sweep).
void check_report_names(const std::string& report, std::size_t pictures,
                        const std::vector<std::string>& inputs);

}  // namespace spot
