/*
 * Turns the words of the command line into the checked settings of a detect run or the plan of a
 * sweep. The add functions bind each option to a field that mostly holds plain text, and after the
 * parse settings_from and sweep_plan_from convert those texts. Keeping the text lets one field
 * carry a number for detect or a list for sweep, and lets an error quote what was typed. Both
 * paths share the same converters, which throw at the first bad value, so nothing is half
 * accepted. Whether an option was given is asked of CLI11 by count, not guessed from the value.
 */
#include "cli/spots/options.h"

#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "cli/spots/input_options.h"
#include "detect/detector_parameters.h"
#include "imageio/label_map.h"

namespace spot {

// Does not return, and the converters below rely on that: after a call to it they go on as if the
// value were good. A message reads "--jobs: expected a number of threads from 1 to 1024, got 'x'".
void refuse(const std::string& option, const std::string& expected, const std::string& text) {
    throw usage_error(option + ": expected " + expected + ", got '" + text + "'");
}

// Keeps empty parts, so n separators give n + 1 parts: "20,,50" gives "20", "" and "50", and an
// empty text gives one empty part. A stray comma therefore reaches the number parsers as an empty
// value and is refused there instead of vanishing.
std::vector<std::string> split_list(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (std::size_t at; (at = text.find(separator, from)) != std::string::npos; from = at + 1)
        parts.push_back(text.substr(from, at - from));
    parts.push_back(text.substr(from));
    return parts;
}

int64_t parse_integer(const std::string& option, const std::string& text, int64_t lo, int64_t hi,
                      const std::string& expected) {
    // strtoll sets errno on overflow but does not clear it on success, so an ERANGE left by an
    // earlier call would make a good number fail.
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    // An empty text is tested apart, because strtoll then stops at the terminator and would pass
    // it as 0. The test of the end refuses trailing text such as "12px". An overflow returns the
    // nearest limit of the type, which could lie within lo and hi, so errno is tested too.
    if (text.empty() || *end != '\0' || errno == ERANGE || v < lo || v > hi) refuse(option, expected, text);
    return v;
}

bool read_count(const std::string& text, uint64_t most, uint64_t& out) {
    // The first character must be a digit: strtoull accepts a minus sign and wraps, so "-1" would
    // come out as 18446744073709551615. This also shuts out leading blanks, a plus sign and the
    // empty text.
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    // On failure out is left as it was, so a caller that ignores the result sees its old value
    // rather than part of a number.
    if (*end != '\0' || errno == ERANGE || v > most) return false;
    out = v;
    return true;
}

// The throwing form of read_count, for options where a bad count has to end the run with a
// message.
uint64_t parse_count(const std::string& option, const std::string& text, uint64_t most,
                     const std::string& expected) {
    uint64_t v = 0;
    if (!read_count(text, most, v)) refuse(option, expected, text);
    return v;
}

double parse_real(const std::string& option, const std::string& text) {
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // The empty text needs its own test here too, since strtod converts nothing and leaves the end
    // at the terminator, which would read as 0. The limits of a parameter are not looked at here;
    // parse_parameters has spot::check do that.
    if (text.empty() || *end != '\0') refuse(option, "a finite number", text);
    return v;
}

namespace {

using spot::output_kind;

// Whether `name` ends in `suffix`, in any case.
bool has_suffix(const std::string& name, const std::string& suffix) {
    // A name shorter than the suffix has to leave here, or the subtraction below would wrap, as
    // sizes are unsigned.
    if (name.size() < suffix.size()) return false;
    // Only the character of the name is lowered, so callers must pass the suffix in lower case;
    // ".csv" then matches "ALL.CSV". The cast is needed because tolower is undefined for negative
    // char values, which bytes of non-ASCII names can be.
    for (std::size_t i = 0; i < suffix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(name[name.size() - suffix.size() + i])) != suffix[i])
            return false;
    return true;
}

int32_t parse_int32(const std::string& option, const std::string& text) {
    // The bounds are those of the type, so the cast loses nothing. Tighter limits, such as lowsc
    // being at least 1, are left to spot::check.
    return static_cast<int32_t>(parse_integer(option, text, std::numeric_limits<int32_t>::min(),
                                              std::numeric_limits<int32_t>::max(),
                                              "an integer from -2147483648 to 2147483647"));
}

// The shortest text that reads back as v, for the defaults shown in the help.
std::string shortest_text(double v) {
    char text[32];
    // to_chars without a precision writes the shortest form that reads back exactly, 0.1 rather
    // than 0.10000000000000001; at most 24 characters are needed for a double. It writes no
    // terminator, so the string is built from the end pointer.
    const auto r = std::to_chars(text, text + sizeof text, v);
    return std::string(text, r.ptr);
}

parameter_texts texts_of(const spot::detector_parameters& p) {
    // The values fill the fields by position, so their order has to match the declaration of
    // parameter_texts; two texts swapped here would still compile.
    return {shortest_text(p.dmax), shortest_text(p.cmin),   std::to_string(p.amin),
            shortest_text(p.minc), std::to_string(p.miter), std::to_string(p.lowsc),
            std::to_string(p.roi_side)};
}

// One row per output option. The position of a row is also the index into detect_options::outputs,
// both when the options are added and when parse_outputs reads them back.
struct output_option {
    const char* name;
    output_kind kind;
    const char* help;
};
constexpr output_option output_options[] = {
    {"--ellipses", output_kind::ellipses, "The blobs as filled ellipses in their mean colours"},
    {"--labels", output_kind::labels, "The label image painted in the blob colours"},
    {"--label-map", output_kind::label_map,
     "The label numbers (the JSON's index; 0: no blob), lossless: a 16-bit PNG, or a 32-bit "
     "TIFF for .tif/.tiff ('-': PNG, or TIFF above 65535 blobs)"},
    {"--overlay", output_kind::overlay, "The photo with every blob's ellipse outlined"},
    {"--json", output_kind::json, "Blob list as JSON"},
    {"--csv", output_kind::csv, "Blob list as CSV"},
};
// A row added here without raising output_count, or the other way round, would leave the two
// arrays out of step; this stops the build instead.
static_assert(sizeof output_options / sizeof output_options[0] == output_count);

// Used by detect and sweep alike. The values stay text because in a sweep the same option may hold
// "20,50" or "0.08:0.24:0.04", which a numeric option would refuse at the parse.
void add_parameter_options(CLI::App* command, parameter_texts& t) {
    auto param = [&](const char* name, std::string& value, const char* type, const char* help) {
        // default_str copies the text the field holds at this moment, so the defaults must already
        // be set when the options are added.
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
                     "Outline width in pixels (default: 1 per 500 pixels of the longer side, at least 1; "
                     "at most a twentieth of the longer side, or 8 on small pictures)")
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

// Takes detect_options for both commands, as the sweep keeps its shared options in one. The
// command passed has to be the one that was parsed, since count is asked of it.
spot::overlay_style parse_overlay_style(const CLI::App& command, const detect_options& o) {
    spot::overlay_style style;
    // A 0 is let through at this point and refused below only when the option was typed, so an
    // untouched 0 in the field passes while '--line-width 0' gets a message.
    style.line_width = static_cast<int32_t>(
        parse_integer("--line-width", o.line_width, 0, 1000, "a width in pixels from 1 to 1000"));
    if (command.count("--line-width") && style.line_width == 0)
        throw usage_error("--line-width: expected a width in pixels from 1 to 1000, got '0'");
    // Without the option the style's line_colour is left as constructed, which keeps "no colour
    // chosen" distinct from a chosen black.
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

// Converts every text before the parameters are checked as a whole, so a malformed number is
// reported ahead of a value out of range. The sweep calls this once for each cell of the grid.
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
        // Leads from the name of the field that failed back to the option and the text the user
        // typed: a bad roi_side is reported as --roi-side with its original text. The texts are
        // held by reference, which is enough as the table does not outlive this block.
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
        // Reached when the failing field is not in the table above; the message then carries the
        // field's own name and no typed text.
        throw usage_error(std::string(bad->name) + ": expected " + bad->expected);
    }
    return p;
}

// The outputs named on the command line, or the defaults when none is.
std::vector<spot::output_request> parse_outputs(const CLI::App& detect, const detect_options& o) {
    std::vector<spot::output_request> outputs;
    for (std::size_t k = 0; k < output_count; ++k) {
        const output_option& option = output_options[k];
        // An option that was not given is passed over here, so that an empty name below can only
        // mean one that was typed empty, which is an error.
        if (!detect.count(option.name)) continue;
        const std::string& name = o.outputs[k];
        if (name.empty()) throw usage_error(std::string(option.name) + ": expected a file name");
        spot::output_request r{option.kind, name};
        // Label maps are handled before the other pictures because they accept fewer formats: a
        // .jpg name is fine for --overlay but refused here.
        if (option.kind == output_kind::label_map) {
            // PNG stands when the name is '-', which has no extension to tell the format from.
            label_map_format f = label_map_format::png;
            if (name != "-" && !label_map_format_for(name, f))
                throw usage_error(std::string(option.name) + " " + name +
                                  ": unknown label map format (use .png, .tif or .tiff)");
            r.format = f == label_map_format::tiff ? picture_format::tiff : picture_format::png;
        } else if (is_picture(option.kind) && !spot::picture_format_for(name, r.format))
            throw usage_error(std::string(option.name) + " " + name +
                              ": unknown picture format (use .png, .jpg, .jpeg, .tif, .tiff, "
                              ".ppm, .pgm or .pnm)");
        outputs.push_back(r);
    }
    // A report or a batch table alone is what was asked for; otherwise the
    // JSON is the least.
    if (outputs.empty() && !((detect.count("--report") || detect.count("--table")) && o.out_dir.empty()))
    {
        // Reached with no output named, unless --report or --table was given without --out-dir. So
        // a plain run prints JSON, '--out-dir results' writes the default set, '--table all.csv'
        // alone adds nothing, and '--table all.csv --out-dir results' writes the default set as
        // well.
        outputs = o.out_dir.empty() ? std::vector<spot::output_request>{{output_kind::json, "-"}}
                                    : spot::default_outputs();
        // A tiled run makes the tables and the overlay only.
        if (detect.count("--tile"))
            outputs.erase(std::remove_if(outputs.begin(), outputs.end(),
                                         [](const spot::output_request& r) {
                                             // Only the defaults are thinned out. An output the
                                             // user named, such as --labels with --tile, stays in
                                             // the list, so that it can be answered with a message
                                             // instead of being dropped without a word.
                                             return r.kind != output_kind::json && r.kind != output_kind::csv &&
                                                    r.kind != output_kind::overlay;
                                         }),
                          outputs.end());
    }
    // Runs after the defaults are settled, so it sees the final list. JSON and CSV may go to a
    // terminal; a picture is binary and would fill it with unreadable bytes.
    for (const spot::output_request& r : outputs)
        if (r.pattern == "-" && is_picture(r.kind) && isatty(fileno(stdout)))
            throw usage_error(std::string(spot::option_name(r.kind)) +
                              " -: standard output is a terminal; name a file instead");
    return outputs;
}

// The values of one option: "a", "a,b,c" or "first:last:step".
std::vector<std::string> expand_values(const std::string& option, const std::string& text, bool integer) {
    std::vector<std::string> out;
    // A colon anywhere makes the text a range. A text without one is split at commas, so a single
    // value comes back as a list of one, and its numbers are not checked until parse_parameters.
    if (text.find(':') != std::string::npos) {
        const std::vector<std::string> parts = split_list(text, ':');
        const std::string expected = "FIRST:LAST:STEP with LAST at least FIRST and STEP above 0";
        if (parts.size() != 3) refuse(option, expected, text);
        const double first = parse_real(option, parts[0]), last = parse_real(option, parts[1]),
                     step = parse_real(option, parts[2]);
        // Written as a negation so that a step that is not a number is refused too; a plain test
        // for step <= 0 would let it through.
        if (!(step > 0.0) || last < first) refuse(option, expected, text);
        // The tiny factor keeps LAST in the range when the division falls just short of a whole
        // number. For 0.08:0.24:0.04 the quotient is 4 up to rounding; a result slightly under 4
        // is lifted over it, and floor plus 1 gives the five values 0.08, 0.12, 0.16, 0.2 and
        // 0.24.
        const double count = std::floor((last - first) / step * (1.0 + 1e-9)) + 1.0;
        // Tested while the count is still a double, so that a tiny step giving billions of values
        // never reaches the cast to int or the loop.
        if (count > 100) throw usage_error(option + ": '" + text + "' gives more than 100 values");
        for (int k = 0; k < static_cast<int>(count); ++k) {
            // Twelve digits hide the rounding of first + k * step.
            char value[40];
            std::snprintf(value, sizeof value, "%.12g", first + k * step);
            std::string v = value;
            // The formatted text of a whole number has neither a point nor an exponent. For an
            // integer option 1:2:0.5 is refused at its second value, 1.5, while 1:5:2 gives 1, 3
            // and 5.
            if (integer && v.find_first_of(".e") != std::string::npos)
                throw usage_error(option + ": expected whole numbers, got '" + text + "'");
            out.push_back(v);
        }
        return out;
    }
    return split_list(text, ',');
}

// --memory in bytes; 0 when not given.
uint64_t parse_memory(const std::string& text) {
    // 0 is free to mean "not given", because a typed value has to be at least 1.
    if (text.empty()) return 0;
    // A MB is a million bytes here, so "2000" is 2000000000. The largest value accepted, 2 to the
    // 40th MB, comes to about 1.1e18 bytes, which still fits in 64 bits.
    return static_cast<uint64_t>(
               parse_integer("--memory", text, 1, int64_t{1} << 40, "a number of MB from 1 to 1099511627776")) *
           1000000;
}

}  // namespace

// The defaults are taken from the detector itself and turned to text, so the help and an option
// left out both follow the detector when its defaults change. They then pass through the same
// parsing as typed values.
detect_options::detect_options() : parameters(texts_of(detector_parameters{})) {}

// Only declares the options; apart from the required image, the values are not judged until
// settings_from. CLI11 keeps references into o, so o must not move or die before the parse is
// over.
void add_detect_options(CLI::App* detect, detect_options& o) {
    detect->add_option("IMAGE", o.images, "Image files or folders ('-' reads standard input)")
        ->required()
        ->type_name("FILE|DIR");
    detect->add_flag("-r,--recursive", o.recursive,
                     "Go into the folders inside the folders given, at any depth; outputs keep the "
                     "relative folder")
        ->group("Running");
    add_parameter_options(detect, o.parameters);
    detect
        ->add_option("--mask", o.mask,
                     "Grey image of the same size: its values weight the pixels, 0 ignores "
                     "them; use 0/1, as larger counts skew the colours (default: all count once)")
        ->type_name("FILE")
        ->group("Detector parameters");
    spot::add_input_options(detect, o.input);

    // Binds row k of the table to outputs[k], the same pairing that parse_outputs uses to find the
    // name again.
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
    detect
        ->add_option("--table", o.table,
                     "One blob table for the whole batch, a 'file' column first: CSV, or JSON Lines "
                     "(a line per blob) for a .jsonl name; '-' writes the CSV to standard output")
        ->type_name("FILE")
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
                     "into one table in the image's coordinates (tables and --overlay only)")
        ->type_name("SIZE")
        ->group("Tiling");
    detect
        ->add_option("--overlap", o.overlap,
                     "Pixels shared by neighbouring tiles; a blob is kept by the tile whose core "
                     "(the tile less half the overlap on each inner side) holds its centroid")
        ->type_name("N")
        ->default_str(o.overlap)
        ->group("Tiling");
    detect
        ->add_option("--overlay-level", o.overlay_level,
                     "With --tile: the level of the file the overlay is drawn on (default: the first "
                     "whose longer side is at most 8192 pixels)")
        ->type_name("N")
        ->group("Tiling");
    detect
        ->add_flag("--slide-seeds", o.slide_seeds,
                   "Label the coarse pyramid levels once for the whole image and seed every tile "
                   "from them, as the untiled run does (each tile is read and filtered twice)")
        ->group("Tiling");
}

// Declares the subset of options that has a meaning for a sweep. They go into the shared
// detect_options under common, which lets the parsers of parameters, overlay and input serve both
// commands.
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
    sweep
        ->add_option("--memory", o.common.memory,
                     "Most memory in MB that the runs held at once may take; a run is started "
                     "when its estimated need fits (default: the memory available)")
        ->type_name("MB")
        ->group("Running");
    sweep->add_flag("-q,--quiet", o.common.quiet, "No progress line")->group("Running");
}

// Must be called after the parse, with the detect command itself. Options tested with count leave
// the defaults of run_settings alone when they were not given; the first bad value throws and no
// settings are returned.
spot::run_settings settings_from(const CLI::App& detect, const detect_options& o) {
    spot::run_settings settings;
    settings.parameters = parse_parameters(o.parameters);
    if (detect.count("--jobs"))
        settings.jobs = static_cast<int>(
            parse_integer("--jobs", o.jobs, 1, 1024, "a number of threads from 1 to 1024"));
    if (detect.count("--threads"))
        settings.parameters.threads = static_cast<int32_t>(
            parse_integer("--threads", o.threads, 1, 1024, "a number of threads from 1 to 1024"));
    settings.memory_limit = parse_memory(o.memory);
    settings.quiet = o.quiet;
    settings.verbose = o.verbose;
    settings.names.out_dir = o.out_dir;
    if (detect.count("--mask")) {
        // An empty name can come from an unset shell variable, as in --mask "$m"; without this
        // test the run would go on with an empty mask pattern.
        if (o.mask.empty()) throw usage_error("--mask: expected a file name");
        settings.names.mask_pattern = o.mask;
    }
    settings.read = spot::parse_input_options(detect, o.input);
    settings.names.outputs = parse_outputs(detect, o);
    settings.overlay = parse_overlay_style(detect, o);
    if (detect.count("--report")) {
        // There is one report for the whole batch, so a name with a placeholder such as {name},
        // which differs from image to image, makes no sense. Standard output is refused because
        // the page has its pictures in a folder beside it.
        if (o.report.empty() || o.report == "-" || spot::has_placeholder(o.report))
            throw usage_error("--report: expected the name of an HTML file, got '" + o.report + "'");
        settings.names.report = o.report;
    }
    if (detect.count("--table")) {
        const std::string expected = "a .csv or .jsonl file name, or - (CSV on standard output)";
        if (o.table.empty() || spot::has_placeholder(o.table)) refuse("--table", expected, o.table);
        // The extension decides the format, with .ndjson taken as another spelling of .jsonl. The
        // name '-' has none and so stays CSV.
        settings.table_json_lines = has_suffix(o.table, ".jsonl") || has_suffix(o.table, ".ndjson");
        if (o.table != "-" && !settings.table_json_lines && !has_suffix(o.table, ".csv"))
            refuse("--table", expected, o.table);
        settings.names.table = o.table;
        // With '--out-dir results', "all.csv" becomes "results/all.csv". An absolute name stays
        // where it points, and '-' must be kept out of this, or it would become a file called "-"
        // in that folder.
        if (o.table != "-" && !o.out_dir.empty() && std::filesystem::path(o.table).is_relative())
            settings.names.table = (std::filesystem::path(o.out_dir) / o.table).string();
    }
    // Patterns are checked once here, before any image is read.
    for (const spot::output_request& r : settings.names.outputs) spot::expand_pattern(r.pattern, "x");
    if (settings.names.mask_pattern) spot::expand_pattern(*settings.names.mask_pattern, "x");
    return settings;
}

// Expands the parameter texts to at most two axes, then builds one cell per pair of values, each
// with its parsed parameters, a title and the detect command that repeats it. Everything is
// checked here, so a plan that is returned has no cell with refused parameters.
spot::sweep_plan sweep_plan_from(const CLI::App& sweep, const sweep_options& o) {
    // The pointer to member lets one table serve both ways: to read the text that was typed and,
    // further down, to put a single value in its place in a cell's copy.
    struct parameter_option {
        const char* option;
        std::string parameter_texts::*text;
        bool integer;
    };
    // The order of this table decides which axis goes across. '--amin 20,50 --dmax 0.08:0.24:0.04'
    // still has dmax across and amin down, whatever the order of typing.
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
        // The axis points into the options array, which is a fixed local and outlives axes; were
        // it a growing vector, these pointers could dangle.
        if (values.size() > 1) axes.push_back({&p, std::move(values)});
    }
    if (axes.size() > 2)
        throw usage_error(std::string("at most two parameters can be swept at once; got ") +
                          axes[0].option->option + ", " + axes[1].option->option + " and " +
                          axes[2].option->option);
    // When nothing is swept, dmax stands in as an axis of one value. That gives a grid of a single
    // cell and lets the code below count on axes[0] being there.
    if (axes.empty()) axes.push_back({&options[0], {o.common.parameters.dmax}});
    std::string fixed;  // the options given with one value, for the commands
    for (const parameter_option& p : options)
        if (sweep.count(p.option) && &p != axes[0].option && (axes.size() < 2 || &p != axes[1].option))
            fixed += std::string(" ") + p.option + " " + shell_word(o.common.parameters.*p.text);
    // With one axis, this list of one empty value makes the outer loop below run exactly once; the
    // empty text itself is not used, since each use of y is guarded by the number of axes. It must
    // be a named variable because ys may refer to it.
    const std::vector<std::string> single{""};
    const std::vector<std::string>& xs = axes[0].values;
    const std::vector<std::string>& ys = axes.size() > 1 ? axes[1].values : single;
    // Ranges are held to 100 values each but comma lists are not, so the product is tested before
    // any cell is built: 20 by 20 passes, 21 by 20 is refused.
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
    plan.memory_limit = parse_memory(o.common.memory);
    plan.quiet = o.common.quiet;
    // The + 2 skips the two dashes, so "--dmax" is shown as "dmax". Every option name in the table
    // has to start with them.
    for (const swept& a : axes) plan.axes.push_back({a.option->option + 2, a.values});
    // The part of the command that is the same in each cell. Only options that were given are
    // repeated, and --jobs, --memory and --quiet are left out.
    std::string extras = fixed;
    if (plan.mask) extras += " --mask " + shell_word(*plan.mask);
    extras += spot::input_option_words(sweep, o.common.input);
    if (sweep.count("--line-width")) extras += " --line-width " + shell_word(o.common.line_width);
    if (sweep.count("--line-colour")) extras += " --line-colour " + shell_word(o.common.line_colour);
    if (o.common.numbers) extras += " --numbers";
    // Cells are stored row by row with x running fastest, so the cell of column i and row j is
    // number j * xs.size() + i. With five dmax values and two amin values, cell 5 is the first of
    // the second row.
    for (const std::string& y : ys)
        for (const std::string& x : xs) {
            // A fresh copy for each cell. The swept fields still hold the typed list, such as
            // "20,50", which parse_parameters would refuse, so each of them must be replaced
            // before the call.
            parameter_texts t = o.common.parameters;
            t.*(axes[0].option->text) = x;
            std::string title = std::string(axes[0].option->option + 2) + " " + x;
            std::string swept_options = std::string(axes[0].option->option) + " " + shell_word(x);
            if (axes.size() > 1) {
                t.*(axes[1].option->text) = y;
                title += " \u00b7 " + std::string(axes[1].option->option + 2) + " " + y;
                swept_options += std::string(" ") + axes[1].option->option + " " + shell_word(y);
            }
            spot::sweep_cell cell;
            cell.parameters = parse_parameters(t);
            cell.title = title;
            // The "--" keeps an image whose name starts with a dash from being read as an option.
            // Quoting aside, a cell reads: spots detect --dmax 0.08 --amin 20 --overlay
            // overlay.png -- photo.jpg.
            cell.command = "spots detect " + swept_options + extras + " --overlay overlay.png -- " + shell_word(o.image);
            plan.cells.push_back(std::move(cell));
        }
    return plan;
}

}  // namespace spot
