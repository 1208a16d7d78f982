// spotfind: finds blobs of nearly uniform colour in a PGM/PPM picture and
// writes them as ellipses (and, on request, as a painted label image).
//
//   spotfind <infile.ppm> <outfile.ppm> [<outfile2.ppm>] [<dmax>]
//
// With three arguments the third is dmax if it reads as a number above 0,
// else the second output. The detector's log goes to standard output,
// errors to standard error; the exit status is 0 after a complete run, 1
// after any error. The detector runs on every core the process may use;
// SPOTFIND_THREADS=N in the environment sets another count (the results are
// the same).
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "core/buffer.h"
#include "detect/find_blobs.h"
#include "detect/memory_estimate.h"
#include "pnm/pnm.h"
#include "render/render.h"

namespace {

// The longest decimal number at the front of `text` (after white space):
// sign, digits, fraction, exponent. No hexadecimal, "inf" or "nan", which
// strtod alone would accept; text without a number gives 0.
double to_number(const char* text) {
    const char* s = text;
    while (std::isspace(static_cast<unsigned char>(*s))) ++s;
    const char* start = s;
    if (*s == '+' || *s == '-') ++s;
    bool digits = false;
    while (std::isdigit(static_cast<unsigned char>(*s))) ++s, digits = true;
    if (*s == '.') {
        ++s;
        while (std::isdigit(static_cast<unsigned char>(*s))) ++s, digits = true;
    }
    if (!digits) return 0.0;
    if (*s == 'e' || *s == 'E') {
        const char* e = s + 1;
        if (*e == '+' || *e == '-') ++e;
        if (std::isdigit(static_cast<unsigned char>(*e))) {
            while (std::isdigit(static_cast<unsigned char>(*e))) ++e;
            s = e;
        }
    }
    const std::string number(start, s);
    return std::strtod(number.c_str(), nullptr);
}

// Fixed text, byte for byte: scripts match these lines.
int usage_error(const char* progname) {
    std::fputs("ERROR: At least two filenames should be supplied.\n", stderr);
    std::fprintf(stderr, "Usage: %s <infile.ppm> <outfile.ppm> [<outfile2.ppm>] [<dmax>]\n",
                 progname);
    return 1;
}

int run(const char* progname, const char* infile, const char* outfile, const char* outfile2,
        const spot::detector_parameters& params) {
    using namespace spot;
    // An image too large for the machine fails now rather than half way.
    auto too_large = [&](int32_t rows, int32_t cols, int32_t planes, bool wide) {
        const std::string shortfall = memory_shortfall(
            peak_bytes_estimate(rows, cols, planes, wide ? 2 : 1, false, params.threads),
            available_memory_bytes());
        if (shortfall.empty()) return false;
        std::fprintf(stderr, "%s: %s: the image of %dx%d pixels %s\n", progname, infile, cols,
                     rows, shortfall.c_str());
        return true;
    };
    // A regular file is judged by its header before the raster is read.
    struct stat st;
    if (std::strcmp(infile, "-") != 0 && stat(infile, &st) == 0 && S_ISREG(st.st_mode)) {
        const pnm_header h = pnm_readhead(infile);
        if ((h.magic == pnm_magic_p5 || h.magic == pnm_magic_p6) && h.maxval >= 1 &&
            h.maxval <= 65535 && h.width <= max_side && h.height <= max_side &&
            too_large(h.height, h.width, h.magic == pnm_magic_p5 ? 1 : 3, h.maxval > 255))
            return 1;
    }
    // The file's samples are level 0 as they are.
    sample_image img = read_pnm_samples(infile, progname, false, params.threads);
    const int32_t rows = img.rows(), cols = img.cols(), planes = img.planes();
    if (rows == 0 && cols == 0) {
        std::fprintf(stderr, "%s: %s: image has 0 rows and 0 columns, nothing to detect\n",
                     progname, infile);
        return 1;
    }
    if (too_large(rows, cols, planes, img.wide())) return 1;

    result_set rs = find_blobs(img, nullptr, params);
    std::fflush(stdout);
    const buffer<double>& mvec = slot_buffer<double>(rs, result_slot::mvec);
    const buffer<double>& pvec = slot_buffer<double>(rs, result_slot::pvec);
    const buffer<int32_t>& limg = slot_buffer<int32_t>(rs, result_slot::limg);

    // The ellipses are drawn in memory (later blobs overwrite earlier ones),
    // into the block of the input's bytes, which has their size and is no
    // longer needed: no fresh pages to fault in and clear. Then both
    // pictures are written at once, the labels painted band by band
    // straight into their file.
    owned_buffer<uint8_t> bimg = img.wide() ? new_byte_buffer(rows, cols, planes) : img.take_narrow();
    img = sample_image();
    fill_background(*bimg, background_colour, 3, params.threads);
    draw_ellipses(*bimg, mvec, pvec, params.threads);
    std::vector<pnm_picture> pictures = {
        {outfile, rows, cols, planes,
         [&](int32_t first, int32_t n, unsigned char* lines) { picture_lines(*bimg, first, n, lines); }}};
    label_colours colours;
    if (outfile2) {
        colours = make_label_colours(pvec, background_colour, 3);
        pictures.push_back({outfile2, rows, cols, planes,
                            [&](int32_t first, int32_t n, unsigned char* lines) {
                                paint_label_rows(limg, colours, first, n, lines);
                            }});
    }
    write_pnm_pictures(pictures, params.threads);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const char* progname = argc > 0 && argv[0] ? argv[0] : "spotfind";
    const int nargs = argc - 1;
    if (nargs < 2 || nargs > 4) return usage_error(progname);

    // Only dmax is taken from the arguments, and any number is passed on.
    const char* outfile2 = nullptr;
    spot::detector_parameters params;
    if (nargs == 3) {
        const double v = to_number(argv[3]);
        if (v > 0.0)
            params.dmax = v;
        else
            outfile2 = argv[3];
    } else if (nargs == 4) {
        outfile2 = argv[3];
        params.dmax = to_number(argv[4]);
    }

    int status;
    try {
        params.threads = spot::threads_from_environment();
        status = run(progname, argv[1], argv[2], outfile2, params);
    } catch (const spot::pnm_error& e) {
        std::fflush(stdout);
        std::fputs(e.line().c_str(), stderr);
        status = 1;
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s: %s\n", progname, e.what());
        status = 1;
    }
    std::fflush(stdout);
    return status;
}
