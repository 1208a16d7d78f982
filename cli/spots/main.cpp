// spots: the blob detector for everyday use. Reads PNG, JPEG, TIFF and PNM
// photos, takes every detector parameter as an option, and writes the blob
// list (JSON, CSV) and pictures of the result, for one image or a batch.
#include <CLI/CLI.hpp>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cli/spots/batch.h"
#include "cli/spots/image_read.h"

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

double parse_real(const std::string& option, const std::string& text) {
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !std::isfinite(v))
        throw usage_error(option + ": expected a finite number, got '" + text + "'");
    return v;
}

std::string version_text() {
    return "spots " SPOTS_VERSION "\nimage libraries: libpng " + spot::png_version() + ", " +
           spot::jpeg_version() + ", " + spot::tiff_version();
}

unsigned cores() {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

constexpr const char* detect_footer = R"(Images are recognised by their content: PNG (8/16-bit grey, grey+alpha, RGB,
RGBA, palette), JPEG, TIFF (8/16-bit strips or tiles, first page) and binary
PGM/PPM. A folder stands for the image files in it, sorted by name.

Output names may hold {name} (the input's file name without its extension),
{ext} (that extension) and {dir} (the input's folder); relative names go
below --out-dir. Pictures take their format from the extension: .png,
.jpg/.jpeg, .tif/.tiff, .ppm/.pgm/.pnm. '-' writes to standard output
(pictures as PNG). With --out-dir and no output named, every output is
written under its default name: {name}.blobs.json, {name}.blobs.csv,
{name}.ellipses.png, {name}.labels.png, {name}.overlay.png. With no output
and no --out-dir the JSON goes to standard output (one line per image when
there are several).

Exit status: 0 when every image was processed, 1 otherwise.

Examples:
  spots detect --overlay cat-overlay.png --json cat.json cat.jpg
  spots detect --cmin 0.6 --amin 50 --csv - photo.png
  spots detect --out-dir results -j 4 photos/
  spots detect --json 'out/{name}.json' --mask '{dir}/{name}.mask.png' a.tif b.tif)";

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"spots finds blobs of nearly uniform colour in photos and reports each blob's\n"
                 "area, centroid, shape and mean colour, as tables and as pictures."};
    app.name("spots");
    app.set_version_flag("--version", version_text(), "Print the version and exit");
    app.require_subcommand(1);
    app.footer("Example:\n  spots detect --overlay overlay.png --json blobs.json photo.jpg\n"
               "Run 'spots detect --help' for every option.");

    CLI::App* detect = app.add_subcommand("detect", "Find the blobs of one or more images");
    detect->footer(detect_footer);

    std::string dmax = "0.16", cmin = "0.5", amin = "20", minc = "0.5", miter = "5", lowsc = "2",
                roi_side = "0", jobs = std::to_string(cores());
    std::string mask, out_dir;
    std::string outputs[5];
    const output_kind kinds[5] = {output_kind::ellipses, output_kind::labels, output_kind::overlay,
                                  output_kind::json, output_kind::csv};
    std::vector<std::string> images;
    bool quiet = false, verbose = false;

    detect->add_option("IMAGE", images, "Image files or folders ('-' reads standard input)")
        ->required()
        ->type_name("FILE|DIR");
    auto param = [&](const char* name, std::string& value, const char* type, const char* help) {
        detect->add_option(name, value, help)->type_name(type)->default_str(value)->group(
            "Detector parameters");
    };
    param("--dmax", dmax, "REAL", "Colour distance limit, samples being 0..1");
    param("--cmin", cmin, "REAL", "Fraction of a coarse pixel's support that must agree");
    param("--amin", amin, "INT", "A kept blob has more than this many pixels");
    param("--minc", minc, "REAL", "Contact threshold factor for merging touching blobs");
    param("--miter", miter, "INT", "Reweighting passes per coarse pixel (at least 0)");
    param("--lowsc", lowsc, "INT", "Lowest pyramid level where blobs are seeded (at least 1)");
    param("--roi-side", roi_side, "INT", "0: twelve-member filter; even 2..18: square window");
    detect
        ->add_option("--mask", mask,
                     "Grey image of the same size: its values weight the pixels, 0 ignores "
                     "them; use 0/1, as larger counts skew the colours (default: all count once)")
        ->type_name("FILE")
        ->group("Detector parameters");

    const char* output_help[5] = {
        "The blobs as filled ellipses in their mean colours",
        "The label image painted in the blob colours",
        "The photo with every blob's ellipse outlined",
        "Blob list as JSON",
        "Blob list as CSV"};
    const char* output_names[5] = {"--ellipses", "--labels", "--overlay", "--json", "--csv"};
    for (int k = 0; k < 5; ++k)
        detect->add_option(output_names[k], outputs[k], output_help[k])->type_name("OUT")->group("Outputs");
    detect->add_option("--out-dir", out_dir, "Folder for relative output names (made if missing)")
        ->type_name("DIR")
        ->group("Outputs");

    detect->add_option("-j,--jobs", jobs, "Images processed at once (default: the number of cores)")
        ->type_name("N")
        ->default_str(jobs)
        ->group("Running");
    detect->add_flag("-q,--quiet", quiet, "No progress line")->group("Running");
    detect->add_flag("-v,--verbose", verbose, "Print the detector's log on standard error")->group("Running");

    if (argc <= 1) {
        std::fputs(app.help().c_str(), stderr);
        return 1;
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
        std::fprintf(stderr, "spots: %s\nRun 'spots --help' or 'spots detect --help' for the options.\n",
                     e.what());
        return 1;
    }

    spot::run_settings settings;
    std::vector<spot::image_job> job_list;
    try {
        spot::detector_parameters& p = settings.parameters;
        const int64_t i32_min = std::numeric_limits<int32_t>::min();
        const int64_t i32_max = std::numeric_limits<int32_t>::max();
        p.dmax = parse_real("--dmax", dmax);
        p.cmin = parse_real("--cmin", cmin);
        p.minc = parse_real("--minc", minc);
        p.amin = static_cast<int32_t>(parse_integer("--amin", amin, i32_min, i32_max,
                                                    "an integer from -2147483648 to 2147483647"));
        p.miter = static_cast<int32_t>(
            parse_integer("--miter", miter, 0, i32_max, "an integer of at least 0"));
        p.lowsc = static_cast<int32_t>(
            parse_integer("--lowsc", lowsc, 1, i32_max, "an integer of at least 1"));
        p.roi_side = static_cast<int32_t>(
            parse_integer("--roi-side", roi_side, 0, 18, "0 or an even number from 2 to 18"));
        if (p.roi_side % 2 != 0)
            throw usage_error("--roi-side: expected 0 or an even number from 2 to 18, got '" +
                              roi_side + "'");
        settings.jobs = static_cast<int>(
            parse_integer("--jobs", jobs, 1, 1024, "a number of threads from 1 to 1024"));
        settings.quiet = quiet;
        settings.verbose = verbose;
        settings.out_dir = out_dir;
        if (detect->count("--mask")) {
            if (mask.empty()) throw usage_error("--mask: expected a file name");
            settings.mask_pattern = mask;
        }
        for (int k = 0; k < 5; ++k) {
            if (!detect->count(output_names[k])) continue;
            if (outputs[k].empty()) throw usage_error(std::string(output_names[k]) + ": expected a file name");
            spot::output_request r{kinds[k], outputs[k]};
            if (k < 3 && !spot::picture_format_for(outputs[k], r.format))
                throw usage_error(std::string(output_names[k]) + " " + outputs[k] +
                                  ": unknown picture format (use .png, .jpg, .jpeg, .tif, .tiff, "
                                  ".ppm, .pgm or .pnm)");
            settings.outputs.push_back(r);
        }
        if (settings.outputs.empty())
            settings.outputs = out_dir.empty()
                                   ? std::vector<spot::output_request>{{output_kind::json, "-"}}
                                   : spot::default_outputs();
        for (const spot::output_request& r : settings.outputs)
            if (r.pattern == "-" && r.kind != output_kind::json && r.kind != output_kind::csv &&
                isatty(fileno(stdout)))
                throw usage_error(std::string(spot::option_name(r.kind)) +
                                  " -: standard output is a terminal; name a file instead");
        // Patterns are checked once here, before any image is read.
        for (const spot::output_request& r : settings.outputs) spot::expand_pattern(r.pattern, "x");
        if (settings.mask_pattern) spot::expand_pattern(*settings.mask_pattern, "x");

        job_list = spot::list_images(images);
        spot::name_outputs(job_list, settings);
    } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "spots: %s\n", e.what());
        return 1;
    }

    const std::size_t failed = spot::run_jobs(job_list, settings);
    return failed == 0 ? 0 : 1;
}
