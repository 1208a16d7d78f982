// spots: the blob detector for everyday use. Reads PNG, JPEG, TIFF and PNM
// photos, takes every detector parameter as an option, and writes the blob
// list (JSON, CSV) and pictures of the result, for one image or a batch.
#include <CLI/CLI.hpp>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "app/tiled_run.h"
#include "cli/spots/batch.h"
#include "cli/spots/info.h"
#include "cli/spots/options.h"
#include "cli/spots/sweep.h"
#include "imageio/image_reader.h"
#include "pnm/atomic_file.h"

#ifndef SPOTS_VERSION
// The fallback for a build that passes no version. It has to be a string literal, because
// version_text joins it to the literals on either side at compile time; a bare number would not
// compile there.
#define SPOTS_VERSION "0"
#endif

namespace {

using spot::detect_options;
using spot::sweep_options;

// The same text serves the program and each subcommand, since main registers it as the --version
// answer of both.
std::string version_text() {
    return "spots " SPOTS_VERSION "\nimage library: " + spot::image_library_version();
}

// Shown as written, line breaks included, because it is a raw string; a closing parenthesis
// directly followed by a double quote would end it early. The rules for default outputs described
// here are carried out by parse_outputs in options.cpp, so the two have to change together.
constexpr const char* detect_footer = R"(Images are recognised by their content: binary PGM/PPM, and through libvips
PNG, JPEG, TIFF (also pyramidal), WebP, HEIF/AVIF, JPEG 2000, GIF, FITS and
whole-slide files. 8/16-bit samples are read as they are; floating-point ones
must lie in 0..1 or be mapped with --range. A folder stands for the image
files in it, sorted by name; -r also those of the folders inside, whose
relative folder the outputs keep.

Output names may hold {name} (the input's file name without its extension),
{ext} (that extension), {file} (the whole file name) and {dir} (the input's
folder); relative names go below --out-dir. Pictures take their format from
the extension: .png, .jpg/.jpeg, .tif/.tiff, .ppm/.pgm/.pnm. '-' writes to
standard output (pictures as PNG). With --out-dir and no output named, every
output is written under its default name: {file}.blobs.json,
{file}.blobs.csv, {file}.ellipses.png, {file}.labels.png,
{file}.overlay.png. With no output and no --out-dir the JSON goes to
standard output (one line per image when there are several). --table
writes one table of every blob of the batch, a file column first: CSV, or
JSON Lines for a .jsonl name. --label-map writes the label numbers, a 16-bit
PNG or (.tif) a 32-bit TIFF.

Exit status: 0 when every image was processed, 1 otherwise.

Examples:
  spots detect --overlay cat-overlay.png --json cat.json cat.jpg
  spots detect --cmin 0.6 --amin 50 --csv - photo.png
  spots detect --out-dir results -j 4 photos/
  spots detect -r --table all.csv photos/
  spots detect --json 'out/{name}.json' --mask '{dir}/{name}.mask.png' a.tif b.tif)";

// Levenshtein distance, for suggesting the nearest name.
std::size_t edit_distance(const std::string& a, const std::string& b) {
    // A single row of the distance table is kept: before pass i, row[j] is the distance from the
    // first i - 1 characters of a to the first j of b. For "dmx" against "dmax" the row goes from
    // 0 1 2 3 4 to 1 0 1 2 3, then 2 1 0 1 2, then 3 2 1 1 1, and the last entry, 1, is the
    // answer.
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // The old row[j] is saved before it is overwritten, because the next column needs it
            // as its diagonal, the cost of a match or a substitution.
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
    // One more than the largest distance accepted, as the test below is strict. A word of up to 8
    // characters may be 2 edits away and one of 9 may be 3, so "swep" finds "sweep" at distance 1.
    // On a tie the name listed first stays.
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
    // Only long names are collected, with their dashes put back, so that they compare directly
    // with the words of the command line.
    std::vector<std::string> names;
    for (const CLI::Option* o : command.get_options())
        for (const std::string& n : o->get_lnames()) names.push_back("--" + n);
    // Starts at 2 because argv[0] is the program and argv[1] the subcommand; the caller comes here
    // only when argv[1] names this command.
    for (int i = 2; i < argc; ++i) {
        std::string word = argv[i];
        // What follows a bare "--" is positional, so a name there that looks like an option is no
        // mistake.
        if (word == "--") break;
        if (word.rfind("--", 0) != 0) continue;
        // Cuts the value off the "--name=value" form: "--dmx=0.1" is looked up as "--dmx".
        word = word.substr(0, word.find('='));
        if (std::find(names.begin(), names.end(), word) != names.end()) continue;
        const std::string near = nearest(word, names);
        // The search ends at the first unknown option even when nothing is near it; later words
        // are not tried, so the hint cannot be about a different option than that one.
        return near.empty() ? "" : "; did you mean '" + near + "'?";
    }
    return "";
}

// Parses the command line; an exit status when the run ends here (help,
// version, a parse error), nothing when the subcommand is to run.
std::optional<int> parse_command_line(CLI::App& app, int argc, char** argv) {
    if (argc <= 1) {
        // With no arguments the help goes to standard error with status 1, so a script that
        // expects output on standard output does not take the help for a result.
        std::fputs(app.help().c_str(), stderr);
        return 1;
    }
    const std::string first = argv[1];
    std::vector<std::string> commands;
    // The empty filter makes CLI11 return every registered subcommand; the overload without an
    // argument returns only those already parsed, which before app.parse is none.
    for (const CLI::App* c : app.get_subcommands({})) commands.push_back(c->get_name());
    // A first word that is no option has to be a subcommand. It is checked before app.parse so
    // that the message can name the nearest subcommand, or list them when none is near. An empty
    // first argument counts as an unknown subcommand as well.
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
    // The help and version requests are thrown as exceptions derived from CLI::ParseError, so
    // their handlers must stand before the general one; after it they would be reported as errors
    // with status 1. app.exit prints the text asked for and returns the status.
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
        // The suggestion needs the options of the subcommand that was typed. When the first word
        // is an option such as --versoin, no command matches and the message goes out without a
        // hint.
        for (const CLI::App* command : app.get_subcommands({}))
            if (command->get_name() == first) suggestion = option_suggestion(*command, argc, argv);
        std::fprintf(stderr,
                     "spots: %s%s\nRun 'spots --help' or 'spots detect --help' for the options.\n",
                     e.what(), suggestion.c_str());
        return 1;
    }
    return std::nullopt;
}

// A run ended by a signal leaves no temporary file of the outputs it was
// writing (a batch table's lives for the whole run), then ends as the
// signal would have ended it.
void end_on_signal(int signal_number) {
    // The files go first, since the raise ends the process. The signal is blocked while its
    // handler runs, so the raised one stays pending and takes its default action when the handler
    // returns; the parent then sees a death by that signal rather than an ordinary exit.
    spot::remove_temporary_files();
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
}

void remove_temporary_files_on_signals() {
    // SIGPIPE is among them because output can go to a pipe whose reader leaves early, as with
    // '--csv -' piped into head.
    for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT}) {
        struct sigaction now {};
        // A parent such as nohup starts the program with SIGHUP ignored; installing a handler
        // would undo that and let the hangup end the run.
        if (sigaction(s, nullptr, &now) != 0 || now.sa_handler == SIG_IGN) continue;  // ignored stays ignored
        struct sigaction a {};
        a.sa_handler = end_on_signal;
        sigemptyset(&a.sa_mask);
        sigaction(s, &a, nullptr);
    }
}

// Everything that can be wrong with the command line is checked before the jobs start: first the
// settings and the image list, then the tiling. Either failure prints one line and returns 1 with
// no image processed.
int run_detect(const CLI::App& detect, const detect_options& o, const std::string& command_line) {
    spot::run_settings settings;
    std::vector<spot::named_image> jobs;
    std::vector<std::string> skipped, passed_over;
    try {
        settings = settings_from(detect, o);
        settings.command_line = command_line;
        spot::image_list list = spot::list_images(o.images, o.recursive);
        jobs = std::move(list.images);
        skipped = std::move(list.skipped);
        passed_over = std::move(list.passed_over);
        // Needs both the finished list and the settings, as it works out the names for the jobs
        // from the patterns in settings.names.
        spot::name_outputs(jobs, settings.names);
    } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "spots: %s\n", e.what());
        return 1;
    }
    std::optional<spot::tiling> tiles;
    // -1 stands for an --overlay-level that was not given; a given one is at least 0, so the two
    // cannot be confused.
    int32_t overlay_level = -1;
    try {
        // These options would have no effect on an untiled run, so giving one without --tile is
        // refused rather than silently passed over.
        for (const char* option : {"--overlap", "--slide-seeds", "--overlay-level"})
            if (detect.count(option) && !detect.count("--tile"))
                throw spot::usage_error(std::string(option) + ": goes with --tile");
        if (detect.count("--tile")) {
            tiles = spot::tiling{};
            tiles->tile = static_cast<int32_t>(
                spot::parse_integer("--tile", o.tile, 1, 1 << 30, "a tile side in pixels from 1 to 1073741824"));
            // Parsed even when --overlap is not given, since the field then still holds its
            // default text. The upper bound of 2 to the 30th keeps the cast to 32 bits exact.
            tiles->overlap = static_cast<int32_t>(
                spot::parse_integer("--overlap", o.overlap, 0, 1 << 30, "a number of pixels from 0"));
            tiles->slide_seeds = o.slide_seeds;
            if (detect.count("--overlay-level"))
                overlay_level = static_cast<int32_t>(
                    spot::parse_integer("--overlay-level", o.overlay_level, 0, 1000, "a level of the file from 0"));
            // Checked last because it needs the complete tiling and the parsed lowsc. Both
            // functions run before the loop starts; when both find a problem, the tiling's is the
            // one reported.
            for (const std::string& problem : {spot::tiling_problem(*tiles, settings.parameters.lowsc),
                                               spot::tiled_settings_problem(settings)})
                if (!problem.empty()) throw spot::usage_error(problem);
        }
    } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "spots: %s\n", e.what());
        return 1;
    }
    const std::size_t failed =
        tiles ? spot::run_tiled_jobs(jobs, settings, *tiles, overlay_level) : spot::run_jobs(jobs, settings);
    // Verbose names each file left out, the normal run gives one summary line per group, and quiet
    // gives none. Verbose is tested first, so it wins when both flags are given.
    if (o.verbose) {
        for (const std::string& name : skipped)
            std::fprintf(stderr, "spots: skipped %s: not an image\n", name.c_str());
        for (const std::string& name : passed_over)
            std::fprintf(stderr, "spots: passed over %s: a folder (-r goes into it)\n", name.c_str());
    } else if (!o.quiet) {
        if (!skipped.empty()) std::fprintf(stderr, "spots: %s\n", spot::skipped_summary(skipped).c_str());
        if (!passed_over.empty())
            std::fprintf(stderr, "spots: %s\n", spot::passed_over_summary(passed_over).c_str());
    }
    return failed == 0 ? 0 : 1;
}

constexpr const char* info_footer = R"(Each file's format, then one line per page (size, bands, sample format,
colour) and per resolution level; --page and --level of spots detect and
sweep count from 0 in these lists.

Examples:
  spots info slide.tif
  spots info --json photo.jpg | jq .pages[0].width)";

// The limit of two swept parameters and the inclusive LAST are kept by sweep_plan_from and
// expand_values in options.cpp. Across and down follow the fixed order of that function's option
// table, not the order on the command line.
constexpr const char* sweep_footer = R"(Each detector parameter takes one value, a list (--amin 20,50) or a range
FIRST:LAST:STEP (--dmax 0.08:0.24:0.04, LAST included); at most two take
several values. The image is read once and the runs share every core. The
report is a contact sheet: one card per run with its overlay, its blob count
and the spots detect command that gives it, the first swept parameter across
and the second down; each card opens the overlay with its blob table.

Examples:
  spots sweep --dmax 0.08:0.24:0.04 --amin 20,50 --report sweep/index.html photo.jpg
  spots sweep --cmin 0.3,0.5,0.7 --report cmin.html photo.png)";

int run_sweep(const CLI::App& sweep, const sweep_options& o, const std::string& command_line) {
    spot::sweep_plan plan;
    try {
        // Building the plan parses the parameters of every grid cell, so a bad value in the last
        // cell is reported here, before any run starts.
        plan = sweep_plan_from(sweep, o);
        plan.command_line = command_line;
    } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "spots: %s\n", e.what());
        return 1;
    }
    // The qualifier picks the function of the sweep header; the one defined here has the same name
    // but other arguments.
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
    // Installed before anything can be written, so no output is begun without its cleanup in
    // place.
    remove_temporary_files_on_signals();
    CLI::App app{"spots finds blobs of nearly uniform colour in photos and reports each blob's\n"
                 "area, centroid, shape and mean colour, as tables and as pictures."};
    app.name("spots");
    app.set_version_flag("--version", version_text(), "Print the version and exit");
    // Exactly one subcommand must be given. The last line of main relies on this: when neither
    // info nor sweep was parsed, it can only be detect.
    app.require_subcommand(1);
    app.footer("Example:\n  spots detect --overlay overlay.png --json blobs.json photo.jpg\n"
               "Run 'spots detect --help' or 'spots sweep --help' for every option.");

    CLI::App* detect = app.add_subcommand("detect", "Find the blobs of one or more images");
    detect->footer(detect_footer);
    // CLI11 keeps references to these fields and fills them during the parse, so the object has to
    // exist before the options are added and live until the run ends. Its constructor sets the
    // defaults that the help shows.
    detect_options options;
    spot::add_detect_options(detect, options);

    CLI::App* sweep = app.add_subcommand("sweep", "Run one image over a grid of parameter values");
    sweep->footer(sweep_footer);
    sweep_options sweeping;
    spot::add_sweep_options(sweep, sweeping);

    CLI::App* info = app.add_subcommand("info", "List the format, pages and levels of image files");
    info->footer(info_footer);
    std::vector<std::string> info_files;
    bool info_json = false;
    info->add_option("FILE", info_files, "Image files")->required()->type_name("FILE");
    info->add_flag("--json", info_json,
                   "One JSON document per file (\"spots-info\": format, pages, levels), one line each "
                   "when there are several");

    // Each subcommand answers --version too, rather than taking it for a
    // mistyped option of its own.
    for (CLI::App* command : {detect, sweep, info})
        command->set_version_flag("--version", version_text(), "Print the version and exit");

    // None of the option variables may be read before this returns without a status, as the parse
    // is what fills them.
    if (const std::optional<int> status = parse_command_line(app, argc, argv)) return *status;
    if (info->parsed()) return spot::run_info(info_files, info_json);
    if (sweep->parsed()) return run_sweep(*sweep, sweeping, spot::quoted_command_line(argc, argv));
    return run_detect(*detect, options, spot::quoted_command_line(argc, argv));
}
