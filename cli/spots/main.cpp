// spots: the blob detector for everyday use. Reads PNG, JPEG, TIFF and PNM
// photos, takes every detector parameter as an option, and writes the blob
// list (JSON, CSV) and pictures of the result, for one image or a batch.
#include <CLI/CLI.hpp>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "app/tiled_run.h"
#include "cli/spots/batch.h"
#include "cli/spots/input_options.h"
#include "cli/spots/image_read.h"
#include "cli/spots/overlay.h"
#include "cli/spots/sweep.h"
#include "detect/detector_parameters.h"

#ifndef SPOTS_VERSION
#define SPOTS_VERSION "0"
#endif

namespace {

using spot::output_kind;

struct usage_error : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

int64_t parse_integer(const std::string& option, const std::string& text, int64_t lo, int64_t hi,
                      const std::string& expected) {
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno == ERANGE || v < lo || v > hi)
        throw usage_error(option + ": expected " + expected + ", got '" + text + "'");
    return v;
}

// Any number strtod reads (inf and nan included: the range is the check's).
double parse_real(const std::string& option, const std::string& text) {
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0')
        throw usage_error(option + ": expected a finite number, got '" + text + "'");
    return v;
}

int32_t parse_int32(const std::string& option, const std::string& text) {
    return static_cast<int32_t>(parse_integer(option, text, std::numeric_limits<int32_t>::min(),
                                              std::numeric_limits<int32_t>::max(),
                                              "an integer from -2147483648 to 2147483647"));
}

// The shortest text that reads back as v, for the defaults shown in the help.
std::string shortest_text(double v) {
    char text[32];
    const auto r = std::to_chars(text, text + sizeof text, v);
    return std::string(text, r.ptr);
}

std::string version_text() {
    return "spots " SPOTS_VERSION "\nimage library: " + spot::image_library_version();
}

constexpr const char* detect_footer = R"(Images are recognised by their content: binary PGM/PPM, and through libvips
PNG, JPEG, TIFF (also pyramidal), WebP, HEIF/AVIF, JPEG 2000, GIF, FITS and
whole-slide files. 8/16-bit samples are read as they are; floating-point ones
must lie in 0..1 or be mapped with --range. A folder stands for the image
files in it, sorted by name.

Output names may hold {name} (the input's file name without its extension),
{ext} (that extension), {file} (the whole file name) and {dir} (the input's
folder); relative names go below --out-dir. Pictures take their format from
the extension: .png, .jpg/.jpeg, .tif/.tiff, .ppm/.pgm/.pnm. '-' writes to
standard output (pictures as PNG). With --out-dir and no output named, every
output is written under its default name: {file}.blobs.json,
{file}.blobs.csv, {file}.ellipses.png, {file}.labels.png,
{file}.overlay.png. With no output and no --out-dir the JSON goes to
standard output (one line per image when there are several).

Exit status: 0 when every image was processed, 1 otherwise.

Examples:
  spots detect --overlay cat-overlay.png --json cat.json cat.jpg
  spots detect --cmin 0.6 --amin 50 --csv - photo.png
  spots detect --out-dir results -j 4 photos/
  spots detect --json 'out/{name}.json' --mask '{dir}/{name}.mask.png' a.tif b.tif)";

// The detector's parameters as typed (the library's defaults until given);
// checked once parsing is over.
struct parameter_texts {
    std::string dmax, cmin, amin, minc, miter, lowsc, roi_side;
};

parameter_texts texts_of(const spot::detector_parameters& p) {
    return {shortest_text(p.dmax), shortest_text(p.cmin),   std::to_string(p.amin),
            shortest_text(p.minc), std::to_string(p.miter), std::to_string(p.lowsc),
            std::to_string(p.roi_side)};
}

struct output_option {
    const char* name;
    output_kind kind;
    const char* help;
};
constexpr output_option output_options[] = {
    {"--ellipses", output_kind::ellipses, "The blobs as filled ellipses in their mean colours"},
    {"--labels", output_kind::labels, "The label image painted in the blob colours"},
    {"--overlay", output_kind::overlay, "The photo with every blob's ellipse outlined"},
    {"--json", output_kind::json, "Blob list as JSON"},
    {"--csv", output_kind::csv, "Blob list as CSV"},
};
constexpr std::size_t output_count = sizeof output_options / sizeof output_options[0];

bool is_picture(output_kind kind) { return kind != output_kind::json && kind != output_kind::csv; }

struct detect_options {
    parameter_texts parameters = texts_of(spot::detector_parameters{});
    std::string mask, out_dir, jobs, threads, memory, tile, overlap = "256";
    std::string line_width = "0", line_colour, report;
    bool numbers = false;
    std::string outputs[output_count];
    std::vector<std::string> images;
    spot::input_texts input;
    bool quiet = false, verbose = false;
};

void add_parameter_options(CLI::App* command, parameter_texts& t) {
    auto param = [&](const char* name, std::string& value, const char* type, const char* help) {
        command->add_option(name, value, help)->type_name(type)->default_str(value)->group(
            "Detector parameters");
    };
    param("--dmax", t.dmax, "REAL", "Colour distance limit, samples being 0..1");
    param("--cmin", t.cmin, "REAL", "Fraction of a coarse pixel's support that must agree");
    param("--amin", t.amin, "INT", "A kept blob has more than this many pixels");
    param("--minc", t.minc, "REAL", "Contact threshold factor for merging touching blobs");
    param("--miter", t.miter, "INT", "Reweighting passes per coarse pixel (at least 0)");
    param("--lowsc", t.lowsc, "INT", "Lowest pyramid level where blobs are seeded (at least 1)");
    param("--roi-side", t.roi_side, "INT", "0: twelve-member filter; even 2..18: square window");
}

void add_overlay_options(CLI::App* command, detect_options& o) {
    command
        ->add_option("--line-width", o.line_width,
                     "Outline width in pixels (default: 1 per 500 pixels of the longer side, at least 1)")
        ->type_name("N")
        ->group("Overlay");
    command
        ->add_option("--line-colour", o.line_colour,
                     "Outline colour: black, white, red, green, blue, yellow, cyan, magenta, orange or "
                     "#rrggbb (default: black over light blobs, white over dark ones)")
        ->type_name("COLOUR")
        ->group("Overlay");
    command->add_flag("--numbers", o.numbers, "Write each blob's row number of the table beside it")
        ->group("Overlay");
}

spot::overlay_style parse_overlay_style(const CLI::App& command, const detect_options& o) {
    spot::overlay_style style;
    style.line_width = static_cast<int32_t>(
        parse_integer("--line-width", o.line_width, 0, 1000, "a width in pixels from 1 to 1000"));
    if (command.count("--line-width") && style.line_width == 0)
        throw usage_error("--line-width: expected a width in pixels from 1 to 1000, got '0'");
    if (command.count("--line-colour")) {
        std::array<double, 3> rgb{};
        if (!spot::parse_colour(o.line_colour, rgb))
            throw usage_error("--line-colour: expected a colour name (black, white, red, green, blue, "
                              "yellow, cyan, magenta, orange) or #rrggbb, got '" + o.line_colour + "'");
        style.line_colour = rgb;
    }
    style.numbers = o.numbers;
    return style;
}

void add_detect_options(CLI::App* detect, detect_options& o) {
    detect->add_option("IMAGE", o.images, "Image files or folders ('-' reads standard input)")
        ->required()
        ->type_name("FILE|DIR");
    add_parameter_options(detect, o.parameters);
    detect
        ->add_option("--mask", o.mask,
                     "Grey image of the same size: its values weight the pixels, 0 ignores "
                     "them; use 0/1, as larger counts skew the colours (default: all count once)")
        ->type_name("FILE")
        ->group("Detector parameters");
    spot::add_input_options(detect, o.input);

    for (std::size_t k = 0; k < output_count; ++k)
        detect->add_option(output_options[k].name, o.outputs[k], output_options[k].help)
            ->type_name("OUT")
            ->group("Outputs");
    detect->add_option("--out-dir", o.out_dir, "Folder for relative output names (made if missing)")
        ->type_name("DIR")
        ->group("Outputs");
    detect
        ->add_option("--report", o.report,
                     "One HTML page for the whole batch: a card per image, each overlay with its "
                     "blob table, a histogram of the areas (pictures in a folder beside it)")
        ->type_name("HTML")
        ->group("Outputs");
    add_overlay_options(detect, o);

    detect->add_option("-j,--jobs", o.jobs,
                       "Images processed at once (default: one per core, at most one per image)")
        ->type_name("N")
        ->group("Running");
    detect->add_option("--threads", o.threads,
                       "Threads for each image (default: the cores divided among the images at once)")
        ->type_name("N")
        ->group("Running");
    detect
        ->add_option("--memory", o.memory,
                     "Most memory in MB that the images held at once may take; an image is "
                     "started when its estimated need fits (default: the memory available)")
        ->type_name("MB")
        ->group("Running");
    detect->add_flag("-q,--quiet", o.quiet, "No progress line")->group("Running");
    detect->add_flag("-v,--verbose", o.verbose, "Print the detector's log on standard error")
        ->group("Running");
    detect
        ->add_option("--tile", o.tile,
                     "Detect each image in tiles of at most SIZE x SIZE pixels read as regions, "
                     "into one table in the image's coordinates (tables only)")
        ->type_name("SIZE")
        ->group("Tiling");
    detect
        ->add_option("--overlap", o.overlap,
                     "Pixels shared by neighbouring tiles; a blob is kept by the tile whose core "
                     "(the tile less half the overlap on each inner side) holds its centroid")
        ->type_name("N")
        ->default_str(o.overlap)
        ->group("Tiling");
}

// Values the detector takes but that can only give an empty result. (lowsc
// depends on the image's size and is checked per image.)
void refuse_empty_results(const spot::detector_parameters& p, const parameter_texts& t) {
    if (!(p.dmax > 0.0))
        throw usage_error("--dmax: expected a number above 0 (a colour distance, samples being "
                          "0..1; 0 or less finds no blob), got '" + t.dmax + "'");
    if (p.cmin > 1.0)
        throw usage_error("--cmin: expected a number of at most 1 (a fraction of the support; "
                          "above 1 no blob is found), got '" + t.cmin + "'");
}

spot::detector_parameters parse_parameters(const parameter_texts& t) {
    spot::detector_parameters p;
    p.dmax = parse_real("--dmax", t.dmax);
    p.cmin = parse_real("--cmin", t.cmin);
    p.minc = parse_real("--minc", t.minc);
    p.amin = parse_int32("--amin", t.amin);
    p.miter = parse_int32("--miter", t.miter);
    p.lowsc = parse_int32("--lowsc", t.lowsc);
    p.roi_side = parse_int32("--roi-side", t.roi_side);
    if (const auto bad = spot::check(p)) {
        const struct {
            const char *name, *option;
            const std::string& text;
        } given[] = {{"dmax", "--dmax", t.dmax},    {"cmin", "--cmin", t.cmin},
                     {"minc", "--minc", t.minc},    {"miter", "--miter", t.miter},
                     {"lowsc", "--lowsc", t.lowsc}, {"roi_side", "--roi-side", t.roi_side}};
        for (const auto& g : given)
            if (std::string(g.name) == bad->name)
                throw usage_error(std::string(g.option) + ": expected " + bad->expected +
                                  ", got '" + g.text + "'");
        throw usage_error(std::string(bad->name) + ": expected " + bad->expected);
    }
    refuse_empty_results(p, t);
    return p;
}

// The outputs named on the command line, or the defaults when none is.
std::vector<spot::output_request> parse_outputs(const CLI::App& detect, const detect_options& o) {
    std::vector<spot::output_request> outputs;
    for (std::size_t k = 0; k < output_count; ++k) {
        const output_option& option = output_options[k];
        if (!detect.count(option.name)) continue;
        const std::string& name = o.outputs[k];
        if (name.empty()) throw usage_error(std::string(option.name) + ": expected a file name");
        spot::output_request r{option.kind, name};
        if (is_picture(option.kind) && !spot::picture_format_for(name, r.format))
            throw usage_error(std::string(option.name) + " " + name +
                              ": unknown picture format (use .png, .jpg, .jpeg, .tif, .tiff, "
                              ".ppm, .pgm or .pnm)");
        outputs.push_back(r);
    }
    // A report alone is what was asked for; otherwise the JSON is the least.
    if (outputs.empty() && !(detect.count("--report") && o.out_dir.empty()))
        outputs = o.out_dir.empty() ? std::vector<spot::output_request>{{output_kind::json, "-"}}
                                    : spot::default_outputs();
    for (const spot::output_request& r : outputs)
        if (r.pattern == "-" && is_picture(r.kind) && isatty(fileno(stdout)))
            throw usage_error(std::string(spot::option_name(r.kind)) +
                              " -: standard output is a terminal; name a file instead");
    return outputs;
}

spot::run_settings settings_from(const CLI::App& detect, const detect_options& o) {
    spot::run_settings settings;
    settings.parameters = parse_parameters(o.parameters);
    if (detect.count("--jobs"))
        settings.jobs = static_cast<int>(
            parse_integer("--jobs", o.jobs, 1, 1024, "a number of threads from 1 to 1024"));
    if (detect.count("--threads"))
        settings.parameters.threads = static_cast<int32_t>(
            parse_integer("--threads", o.threads, 1, 1024, "a number of threads from 1 to 1024"));
    if (!o.memory.empty())
        settings.memory_limit =
            static_cast<uint64_t>(parse_integer("--memory", o.memory, 1, int64_t{1} << 40,
                                                "a number of MB from 1 to 1099511627776")) *
            1000000;
    settings.quiet = o.quiet;
    settings.verbose = o.verbose;
    settings.out_dir = o.out_dir;
    if (detect.count("--mask")) {
        if (o.mask.empty()) throw usage_error("--mask: expected a file name");
        settings.mask_pattern = o.mask;
    }
    settings.read = spot::parse_input_options(detect, o.input);
    settings.outputs = parse_outputs(detect, o);
    settings.overlay = parse_overlay_style(detect, o);
    if (detect.count("--report")) {
        if (o.report.empty() || o.report == "-" || spot::has_placeholder(o.report))
            throw usage_error("--report: expected the name of an HTML file, got '" + o.report + "'");
        settings.report = o.report;
    }
    // Patterns are checked once here, before any image is read.
    for (const spot::output_request& r : settings.outputs) spot::expand_pattern(r.pattern, "x");
    if (settings.mask_pattern) spot::expand_pattern(*settings.mask_pattern, "x");
    return settings;
}

// Levenshtein distance, for suggesting the nearest name.
std::size_t edit_distance(const std::string& a, const std::string& b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = up;
        }
    }
    return row[b.size()];
}

// The nearest of `names` to a mistyped `word`, or "" when none is near.
std::string nearest(const std::string& word, const std::vector<std::string>& names) {
    std::string best;
    std::size_t best_distance = std::max<std::size_t>(2, word.size() / 3) + 1;
    for (const std::string& name : names) {
        const std::size_t d = edit_distance(word, name);
        if (d < best_distance) {
            best = name;
            best_distance = d;
        }
    }
    return best;
}

// "; did you mean '--dmax'?" for the first option of the command line that
// the subcommand does not know, when one of its options is near.
std::string option_suggestion(const CLI::App& command, int argc, char** argv) {
    std::vector<std::string> names;
    for (const CLI::Option* o : command.get_options())
        for (const std::string& n : o->get_lnames()) names.push_back("--" + n);
    for (int i = 2; i < argc; ++i) {
        std::string word = argv[i];
        if (word == "--") break;
        if (word.rfind("--", 0) != 0) continue;
        word = word.substr(0, word.find('='));
        if (std::find(names.begin(), names.end(), word) != names.end()) continue;
        const std::string near = nearest(word, names);
        return near.empty() ? "" : "; did you mean '" + near + "'?";
    }
    return "";
}

// Parses the command line; an exit status when the run ends here (help,
// version, a parse error), nothing when the subcommand is to run.
std::optional<int> parse_command_line(CLI::App& app, int argc, char** argv) {
    if (argc <= 1) {
        std::fputs(app.help().c_str(), stderr);
        return 1;
    }
    const std::string first = argv[1];
    std::vector<std::string> commands;
    for (const CLI::App* c : app.get_subcommands({})) commands.push_back(c->get_name());
    if (first.empty() || first[0] != '-') {
        if (std::find(commands.begin(), commands.end(), first) == commands.end()) {
            const std::string near = nearest(first, commands);
            std::string known;
            for (const std::string& c : commands) known += (known.empty() ? "" : ", ") + c;
            std::fprintf(stderr, "spots: unknown subcommand '%s'; %s\n", first.c_str(),
                         near.empty() ? ("the subcommands are " + known).c_str()
                                      : ("did you mean '" + near + "'?").c_str());
            return 1;
        }
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::string suggestion;
        for (const CLI::App* command : app.get_subcommands({}))
            if (command->get_name() == first) suggestion = option_suggestion(*command, argc, argv);
        std::fprintf(stderr,
                     "spots: %s%s\nRun 'spots --help' or 'spots detect --help' for the options.\n",
                     e.what(), suggestion.c_str());
        return 1;
    }
    return std::nullopt;
}

// The words of the command line as a shell would read them back.
std::string quoted_command_line(int argc, char** argv) {
    std::string out = "spots";
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        const bool plain = !word.empty() && word.find_first_not_of(
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_./=:,+%@") == std::string::npos;
        out += ' ';
        if (plain) {
            out += word;
        } else {
            out += '\'';
            for (char ch : word) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
            out += '\'';
        }
    }
    return out;
}

int run_detect(const CLI::App& detect, const detect_options& o, const std::string& command_line) {
    spot::run_settings settings;
    std::vector<spot::image_job> jobs;
    std::vector<std::string> skipped;
    try {
        settings = settings_from(detect, o);
        settings.command_line = command_line;
        spot::image_list list = spot::list_images(o.images);
        jobs = std::move(list.jobs);
        skipped = std::move(list.skipped);
        spot::name_outputs(jobs, settings);
    } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "spots: %s\n", e.what());
        return 1;
    }
    std::optional<spot::tiling> tiles;
    try {
        if (detect.count("--overlap") && !detect.count("--tile"))
            throw usage_error("--overlap: goes with --tile");
        if (detect.count("--tile")) {
            tiles = spot::tiling{};
            tiles->tile = static_cast<int32_t>(
                parse_integer("--tile", o.tile, 1, 1 << 30, "a tile side in pixels from 1 to 1073741824"));
            tiles->overlap = static_cast<int32_t>(
                parse_integer("--overlap", o.overlap, 0, 1 << 30, "a number of pixels from 0"));
            for (const std::string& problem :
                 {spot::tiling_problem(*tiles, settings.parameters.lowsc), spot::tiled_settings_problem(settings)})
                if (!problem.empty()) throw usage_error(problem);
        }
    } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "spots: %s\n", e.what());
        return 1;
    }
    const std::size_t failed =
        tiles ? spot::run_tiled_jobs(jobs, settings, *tiles) : spot::run_jobs(jobs, settings);
    if (o.verbose)
        for (const std::string& name : skipped)
            std::fprintf(stderr, "spots: skipped %s: not an image\n", name.c_str());
    else if (!skipped.empty() && !o.quiet)
        std::fprintf(stderr, "spots: %s\n", spot::skipped_summary(skipped).c_str());
    return failed == 0 ? 0 : 1;
}

// --- spots sweep -------------------------------------------------------------

constexpr const char* sweep_footer = R"(Each detector parameter takes one value, a list (--amin 20,50) or a range
FIRST:LAST:STEP (--dmax 0.08:0.24:0.04, LAST included); at most two take
several values. The image is read once and the runs share every core. The
report is a contact sheet: one card per run with its overlay, its blob count
and the spots detect command that gives it, the first swept parameter across
and the second down; each card opens the overlay with its blob table.

Examples:
  spots sweep --dmax 0.08:0.24:0.04 --amin 20,50 --report sweep/index.html photo.jpg
  spots sweep --cmin 0.3,0.5,0.7 --report cmin.html photo.png)";

// The values of one option: "a", "a,b,c" or "first:last:step".
std::vector<std::string> expand_values(const std::string& option, const std::string& text, bool integer) {
    std::vector<std::string> out;
    if (text.find(':') != std::string::npos) {
        std::vector<std::string> parts;
        std::size_t from = 0;
        for (std::size_t at; (at = text.find(':', from)) != std::string::npos; from = at + 1)
            parts.push_back(text.substr(from, at - from));
        parts.push_back(text.substr(from));
        const std::string expected = "FIRST:LAST:STEP with LAST at least FIRST and STEP above 0";
        if (parts.size() != 3) throw usage_error(option + ": expected " + expected + ", got '" + text + "'");
        const double first = parse_real(option, parts[0]), last = parse_real(option, parts[1]),
                     step = parse_real(option, parts[2]);
        if (!(step > 0.0) || last < first)
            throw usage_error(option + ": expected " + expected + ", got '" + text + "'");
        const double count = std::floor((last - first) / step * (1.0 + 1e-9)) + 1.0;
        if (count > 100) throw usage_error(option + ": '" + text + "' gives more than 100 values");
        for (int k = 0; k < static_cast<int>(count); ++k) {
            // Twelve digits hide the rounding of first + k * step.
            char value[40];
            std::snprintf(value, sizeof value, "%.12g", first + k * step);
            std::string v = value;
            if (integer && v.find_first_of(".e") != std::string::npos)
                throw usage_error(option + ": expected whole numbers, got '" + text + "'");
            out.push_back(v);
        }
        return out;
    }
    std::size_t from = 0;
    for (std::size_t at; (at = text.find(',', from)) != std::string::npos; from = at + 1)
        out.push_back(text.substr(from, at - from));
    out.push_back(text.substr(from));
    return out;
}

struct sweep_options {
    detect_options common;  // parameters, mask, reading, overlay, jobs, quiet
    std::string image;
};

void add_sweep_options(CLI::App* sweep, sweep_options& o) {
    sweep->add_option("IMAGE", o.image, "The image to run over the grid")->required()->type_name("FILE");
    add_parameter_options(sweep, o.common.parameters);
    sweep->add_option("--mask", o.common.mask, "Grey image of the same size weighting the pixels")
        ->type_name("FILE")
        ->group("Detector parameters");
    spot::add_input_options(sweep, o.common.input);
    sweep->add_option("--report", o.common.report, "The contact sheet to write (HTML)")
        ->required()
        ->type_name("HTML")
        ->group("Outputs");
    add_overlay_options(sweep, o.common);
    sweep->add_option("-j,--jobs", o.common.jobs, "Runs at once (default: one per core)")
        ->type_name("N")
        ->group("Running");
    sweep->add_flag("-q,--quiet", o.common.quiet, "No progress line")->group("Running");
}

spot::sweep_plan sweep_plan_from(const CLI::App& sweep, const sweep_options& o) {
    struct parameter_option {
        const char* option;
        std::string parameter_texts::*text;
        bool integer;
    };
    const parameter_option options[] = {
        {"--dmax", &parameter_texts::dmax, false},    {"--cmin", &parameter_texts::cmin, false},
        {"--amin", &parameter_texts::amin, true},     {"--minc", &parameter_texts::minc, false},
        {"--miter", &parameter_texts::miter, true},   {"--lowsc", &parameter_texts::lowsc, true},
        {"--roi-side", &parameter_texts::roi_side, true}};
    struct swept {
        const parameter_option* option;
        std::vector<std::string> values;
    };
    std::vector<swept> axes;
    for (const parameter_option& p : options) {
        std::vector<std::string> values = expand_values(p.option, o.common.parameters.*p.text, p.integer);
        if (values.size() > 1) axes.push_back({&p, std::move(values)});
    }
    if (axes.size() > 2)
        throw usage_error(std::string("at most two parameters can be swept at once; got ") +
                          axes[0].option->option + ", " + axes[1].option->option + " and " +
                          axes[2].option->option);
    if (axes.empty()) axes.push_back({&options[0], {o.common.parameters.dmax}});
    std::string fixed;  // the options given with one value, for the commands
    for (const parameter_option& p : options)
        if (sweep.count(p.option) && &p != axes[0].option && (axes.size() < 2 || &p != axes[1].option))
            fixed += std::string(" ") + p.option + " " + o.common.parameters.*p.text;
    const std::vector<std::string> single{""};
    const std::vector<std::string>& xs = axes[0].values;
    const std::vector<std::string>& ys = axes.size() > 1 ? axes[1].values : single;
    if (xs.size() * ys.size() > 400) throw usage_error("the grid has more than 400 cells");

    spot::sweep_plan plan;
    plan.image = o.image;
    plan.report = o.common.report;
    if (plan.report.empty() || plan.report == "-")
        throw usage_error("--report: expected the name of an HTML file, got '" + plan.report + "'");
    if (sweep.count("--mask")) {
        if (o.common.mask.empty()) throw usage_error("--mask: expected a file name");
        plan.mask = o.common.mask;
    }
    plan.read = spot::parse_input_options(sweep, o.common.input);
    plan.overlay = parse_overlay_style(sweep, o.common);
    if (sweep.count("--jobs"))
        plan.jobs = static_cast<int>(
            parse_integer("--jobs", o.common.jobs, 1, 1024, "a number of threads from 1 to 1024"));
    plan.quiet = o.common.quiet;
    for (const swept& a : axes) plan.axes.push_back({a.option->option + 2, a.values});
    std::string extras = fixed;
    if (plan.mask) extras += " --mask " + *plan.mask;
    extras += spot::input_option_words(sweep, o.common.input);
    if (sweep.count("--line-width")) extras += " --line-width " + o.common.line_width;
    if (sweep.count("--line-colour")) extras += " --line-colour '" + o.common.line_colour + "'";
    if (o.common.numbers) extras += " --numbers";
    for (const std::string& y : ys)
        for (const std::string& x : xs) {
            parameter_texts t = o.common.parameters;
            t.*(axes[0].option->text) = x;
            std::string title = std::string(axes[0].option->option + 2) + " " + x;
            std::string swept_options = std::string(axes[0].option->option) + " " + x;
            if (axes.size() > 1) {
                t.*(axes[1].option->text) = y;
                title += " \u00b7 " + std::string(axes[1].option->option + 2) + " " + y;
                swept_options += std::string(" ") + axes[1].option->option + " " + y;
            }
            spot::sweep_cell cell;
            cell.parameters = parse_parameters(t);
            cell.title = title;
            cell.command = "spots detect " + swept_options + extras + " --overlay overlay.png " + o.image;
            plan.cells.push_back(std::move(cell));
        }
    return plan;
}

int run_sweep(const CLI::App& sweep, const sweep_options& o, const std::string& command_line) {
    spot::sweep_plan plan;
    try {
        plan = sweep_plan_from(sweep, o);
        plan.command_line = command_line;
    } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "spots: %s\n", e.what());
        return 1;
    }
    return spot::run_sweep(plan);
}

}  // namespace

int main(int argc, char** argv) {
#if defined(__GLIBC__)
    // Blocks from 128 kB up always mapped, so that every buffer a stage frees
    // goes back to the system at once: glibc's sliding threshold would keep
    // freed pyramid levels in the heap while the pictures are drawn, about
    // 4 bytes a pixel more at the peak.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
    CLI::App app{"spots finds blobs of nearly uniform colour in photos and reports each blob's\n"
                 "area, centroid, shape and mean colour, as tables and as pictures."};
    app.name("spots");
    app.set_version_flag("--version", version_text(), "Print the version and exit");
    app.require_subcommand(1);
    app.footer("Example:\n  spots detect --overlay overlay.png --json blobs.json photo.jpg\n"
               "Run 'spots detect --help' or 'spots sweep --help' for every option.");

    CLI::App* detect = app.add_subcommand("detect", "Find the blobs of one or more images");
    detect->footer(detect_footer);
    detect_options options;
    add_detect_options(detect, options);

    CLI::App* sweep = app.add_subcommand("sweep", "Run one image over a grid of parameter values");
    sweep->footer(sweep_footer);
    sweep_options sweeping;
    add_sweep_options(sweep, sweeping);

    CLI::App* info = app.add_subcommand("info", "List the format, pages and levels of image files");
    std::vector<std::string> info_files;
    info->add_option("FILE", info_files, "Image files")->required()->type_name("FILE");

    if (const std::optional<int> status = parse_command_line(app, argc, argv)) return *status;
    if (info->parsed()) return spot::run_info(info_files);
    if (sweep->parsed()) return run_sweep(*sweep, sweeping, quoted_command_line(argc, argv));
    return run_detect(*detect, options, quoted_command_line(argc, argv));
}
