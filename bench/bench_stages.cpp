// Times each stage of the detector and a whole spotfind run (read, detect,
// draw, write) on the shared photos and on a scale series made from one of
// them, on one thread or on --threads N (0: every core). Each case runs in a child process so that its peak
// resident memory is its own.
//
// The last column runs the built spotfind itself on the case (both pictures
// written) and reports its peak resident memory, so the limit on a whole run
// is measured on the program, not on this harness.
//
//   bench_stages [--shared DIR] [--spotfind PATH] [--repeat N] [--repeat-large N]
//                [--sizes 0.25,1,4,16] [--photos-only|--series-only] [--threads N]
//   bench_stages --image FILE [--image FILE ...]
//   bench_stages --write-series DIR   (writes the series as PNM files and exits)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/parallel.h"
#include "detect/find_blobs.h"
#include "pnm/pnm.h"
#include "render/render.h"

using namespace spot;

namespace {

int32_t threads = 1;  // for the stages that can be split, and for spotfind

double now_ns() {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

struct row {
    double read = 0, pyramids = 0, sbinfilt = 0, label = 0, moments = 0, merge = 0, draw = 0,
           write = 0;
    long labels = 0, candidates = 0, merges = 0, blobs = 0;
};

// Times the driver's steps as they end, and takes the counts the log does
// not report. The counting is left out of the times.
class stage_timer final : public run_observer {
public:
    stage_timer(row& t, double minc) : t_(t), minc_(minc), last_(now_ns()) {}

    void step_ended(run_step step, const run_state& s) override {
        const double dt = now_ns() - last_;
        switch (step) {
        case run_step::pyramids: t_.pyramids = dt; break;
        case run_step::support_filter: t_.sbinfilt = dt; break;
        case run_step::labelling:
            t_.label = dt;
            t_.labels = s.label_colours->cols;
            break;
        case run_step::moments: t_.moments = dt; break;
        case run_step::merging: {
            t_.merge = dt;
            const buffer<int32_t>& pairs = *s.pair_counts;
            const buffer<double>& mvec = *s.premerge_mvec;
            for (int32_t k = 0; k < pairs.cols; ++k) {
                const int32_t* pair = &pairs.at(0, k);
                if (is_merge_candidate(minc_, mvec.at(0, pair[0]), mvec.at(0, pair[1]), pair[2]))
                    ++t_.candidates;
            }
            // Merges are the blobs whose link points elsewhere; counted
            // before relabelling rewrites the links.
            const buffer<int32_t>& links = *s.merge_map;
            for (int32_t i = 0; i < links.cols; ++i)
                if (links.data[i] != 0 && links.data[i] != i + 1) ++t_.merges;
            break;
        }
        case run_step::relabelling: t_.merge += dt; break;
        }
        last_ = now_ns();
    }

private:
    row& t_;
    const double minc_;
    double last_;
};

// One detection through the driver, with the defaults of the front ends and
// the --threads count.
row run_stages(const buffer<double>& image, result_set& rs) {
    row t;
    detector_parameters p;
    p.threads = threads;
    stage_timer timer(t, p.minc);
    rs = find_blobs(image, nullptr, p, nullptr, &timer);
    t.blobs = slot_buffer<double>(rs, result_slot::mvec).cols;
    // Only the ellipses are drawn: the label image goes at once, so that the
    // peak memory is that of detecting and drawing.
    owned_buffer<int32_t> limg = take_slot<int32_t>(rs, result_slot::limg);
    free_buffer(limg);
    return t;
}

// Mirror-tiles (or crops) an image to rows x cols, so that the series keeps
// the photo's texture without seams.
owned_buffer<double> mirror_tile(const buffer<double>& src, int32_t rows, int32_t cols, bool grey) {
    const int32_t planes = grey ? 1 : src.planes;
    auto out = new_double_buffer(rows, cols, planes);
    for (int32_t p = 0; p < planes; ++p)
        for (int32_t c = 0; c < cols; ++c) {
            const int32_t tc = (c / src.cols) % 2 ? src.cols - 1 - c % src.cols : c % src.cols;
            for (int32_t r = 0; r < rows; ++r) {
                const int32_t tr = (r / src.rows) % 2 ? src.rows - 1 - r % src.rows : r % src.rows;
                double v;
                if (grey && src.planes == 3)
                    v = (src.at(tr, tc, 0) + src.at(tr, tc, 1) + src.at(tr, tc, 2)) / 3.0;
                else
                    v = src.at(tr, tc, p);
                // Back to the 8-bit grid the reader produces.
                out->at(r, c, p) = std::floor(v * 255.0 + 0.5) * 0.00392156862745098;
            }
        }
    return out;
}

void print_header() {
    std::printf("threads %d of %d cores\n", resolve_threads(threads), available_cores());
    std::printf("%-22s %9s %7s | %8s %8s %8s %8s %8s %8s | %8s %8s %8s | %8s %8s %8s %6s | %7s %7s %8s\n",
                "case", "pixels", "planes", "pyramid", "sbinfilt", "label", "moments", "merge",
                "detect", "read", "draw", "write", "labels", "cands", "merges", "blobs", "B/px",
                "run B/px", "run ns/px");
    std::printf("%-22s %9s %7s | %53s | %26s | %33s | %25s\n", "", "", "",
                "ns per pixel (detect = find_blobs stages)", "ns per pixel (spotfind)",
                "counts", "peak RSS: bench, spotfind");
}

struct run_result {
    double rss = 0, ns = 0;  // peak RSS (bytes) and wall time of one spotfind run
};

void print_row(const char* name, const buffer<double>& image, const row& t, double rss_bytes,
               const run_result& run) {
    const double px = static_cast<double>(image.rows) * image.cols;
    const double detect = t.pyramids + t.sbinfilt + t.label + t.moments + t.merge;
    std::printf(
        "%-22s %9.0f %7d | %8.2f %8.2f %8.2f %8.2f %8.2f %8.2f | %8.2f %8.2f %8.2f | %8ld %8ld %8ld "
        "%6ld | %7.1f %8.1f %9.1f\n",
        name, px, image.planes, t.pyramids / px, t.sbinfilt / px, t.label / px, t.moments / px,
        t.merge / px, detect / px, t.read / px, t.draw / px, t.write / px, t.labels, t.candidates,
        t.merges, t.blobs, rss_bytes / px, run.rss / px, run.ns / px);
    std::fflush(stdout);
}

// One run of the spotfind program on `input`, writing both pictures; its
// peak RSS comes from wait4. Zeros when it cannot be run.
run_result run_spotfind(const std::string& spotfind, const std::string& input,
                        const std::string& stem) {
    run_result res;
    if (spotfind.empty() || access(spotfind.c_str(), X_OK) != 0) return res;
    const std::string out1 = stem + "-e.pnm", out2 = stem + "-l.pnm";
    const double a = now_ns();
    const pid_t pid = fork();
    if (pid == 0) {
        if (!std::freopen("/dev/null", "w", stdout)) std::_Exit(127);
        setenv("SPOTFIND_THREADS", std::to_string(threads).c_str(), 1);
        execl(spotfind.c_str(), spotfind.c_str(), input.c_str(), out1.c_str(), out2.c_str(),
              static_cast<char*>(nullptr));
        std::_Exit(127);
    }
    int status = 0;
    rusage ru{};
    wait4(pid, &status, 0, &ru);
    res.ns = now_ns() - a;
    std::remove(out1.c_str());
    std::remove(out2.c_str());
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        res.rss = static_cast<double>(ru.ru_maxrss) * 1024.0;
    else
        res.ns = 0;
    return res;
}

// Runs one case in a child process: best of `repeat` timings, peak RSS of
// the child, then one spotfind run on the same picture (`file`, or the
// image written to a temporary file when it was made here).
template <typename Make>
void run_case(const char* name, int repeat, const std::string& spotfind, const std::string& file,
              Make make) {
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        row best;
        bool first = true;
        owned_buffer<double> image;
        const std::string stem = "/tmp/bench_stages_" + std::to_string(getpid());
        const std::string tmp = stem + ".pnm";
        for (int i = 0; i < repeat; ++i) {
            row t;
            double a = now_ns();
            image = make();
            t.read = now_ns() - a;
            result_set rs;
            row s = run_stages(*image, rs);
            s.read = t.read;
            // The rest of a spotfind run: draw the ellipse picture and write it.
            a = now_ns();
            auto pic = new_double_buffer(image->rows, image->cols, image->planes);
            fill_background(*pic, background_colour, 3);
            draw_ellipses(*pic, slot_buffer<double>(rs, result_slot::mvec),
                          slot_buffer<double>(rs, result_slot::pvec));
            s.draw = now_ns() - a;
            a = now_ns();
            write_pnm_image(tmp.c_str(), *pic);
            s.write = now_ns() - a;
            if (first) {
                best = s;
                first = false;
            } else {
                const double sb = best.pyramids + best.sbinfilt + best.label + best.moments + best.merge;
                const double ss = s.pyramids + s.sbinfilt + s.label + s.moments + s.merge;
                if (ss < sb) best = s;
            }
        }
        rusage ru{};
        getrusage(RUSAGE_SELF, &ru);
        std::string input = file;
        if (input.empty()) {
            write_pnm_image(tmp.c_str(), *image);
            input = tmp;
        }
        const run_result run = run_spotfind(spotfind, input, stem);
        std::remove(tmp.c_str());
        print_row(name, *image, best, static_cast<double>(ru.ru_maxrss) * 1024.0, run);
        std::_Exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::printf("%-22s failed\n", name);
}

// The series image of `mp` megapixels, square, from the base photo.
owned_buffer<double> series_image(const std::string& base, double mp, bool grey) {
    const auto side = static_cast<int32_t>(std::lround(std::sqrt(mp * 1e6)));
    auto src = read_pnm_image(base.c_str(), "bench", false);
    return mirror_tile(*src, side, side, grey);
}

std::string series_name(double mp, bool grey) {
    char name[64];
    std::snprintf(name, sizeof name, "%s %gMP", grey ? "grey" : "colour", mp);
    return name;
}

}  // namespace

int main(int argc, char** argv) {
    std::string shared = SPOT_SHARED_DIR;
    std::string spotfind = SPOT_SPOTFIND_PATH;
    int repeat = 3, repeat_large = 1;
    std::vector<double> sizes = {0.25, 1, 4, 16};
    bool photos = true, series = true;
    std::vector<std::string> extra;
    std::string write_dir;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--shared") && i + 1 < argc) shared = argv[++i];
        else if (!std::strcmp(argv[i], "--spotfind") && i + 1 < argc) spotfind = argv[++i];
        else if (!std::strcmp(argv[i], "--repeat") && i + 1 < argc) repeat = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--repeat-large") && i + 1 < argc)
            repeat_large = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--sizes") && i + 1 < argc) {
            sizes.clear();
            for (char* t = std::strtok(argv[++i], ","); t; t = std::strtok(nullptr, ","))
                sizes.push_back(std::atof(t));
        } else if (!std::strcmp(argv[i], "--image") && i + 1 < argc) extra.push_back(argv[++i]);
        else if (!std::strcmp(argv[i], "--write-series") && i + 1 < argc) write_dir = argv[++i];
        else if (!std::strcmp(argv[i], "--threads") && i + 1 < argc) threads = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--photos-only")) series = false;
        else if (!std::strcmp(argv[i], "--series-only")) photos = false;
        else {
            std::fprintf(stderr,
                         "usage: %s [--shared DIR] [--spotfind PATH] [--repeat N] [--repeat-large N] "
                         "[--sizes a,b,..] [--photos-only|--series-only] [--threads N] [--image FILE]... "
                         "[--write-series DIR]\n",
                         argv[0]);
            return 2;
        }
    }
    if (repeat < 1) repeat = 1;
    if (repeat_large < 1) repeat_large = 1;
    const std::vector<std::string> names = {"astronaut.ppm", "chelsea.ppm", "coffee.ppm", "coins.pgm"};
    const std::string images = shared + "/images/";
    const std::string base = images + "astronaut.ppm";
    if (!extra.empty()) {
        print_header();
        for (const auto& path : extra)
            run_case(path.c_str(), repeat, spotfind, path,
                     [&] { return read_pnm_image(path.c_str(), "bench", false); });
        return 0;
    }
    if (access(base.c_str(), R_OK) != 0) {
        std::fprintf(stderr, "no photos in %s\n", images.c_str());
        return 1;
    }
    if (!write_dir.empty()) {
        for (bool grey : {false, true})
            for (double mp : sizes) {
                char file[64];
                std::snprintf(file, sizeof file, "/%s-%gMP.%s", grey ? "grey" : "colour", mp,
                              grey ? "pgm" : "ppm");
                write_pnm_image((write_dir + file).c_str(), *series_image(base, mp, grey));
                std::printf("%s%s\n", write_dir.c_str(), file);
            }
        return 0;
    }
    print_header();
    if (photos)
        for (const auto& n : names) {
            const std::string path = images + n;
            run_case(n.c_str(), repeat, spotfind, path,
                     [&] { return read_pnm_image(path.c_str(), "bench", false); });
        }
    if (series)
        for (bool grey : {false, true})
            for (double mp : sizes)
                run_case(series_name(mp, grey).c_str(), mp >= 8 ? repeat_large : repeat, spotfind,
                         "", [&] { return series_image(base, mp, grey); });
    return 0;
}
