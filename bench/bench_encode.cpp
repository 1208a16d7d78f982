// Times spots' picture encoders on the ellipse picture of an image and on the
// image itself (as an overlay's photo content compresses): PNG and
// deflate TIFF by libvips (one thread) and by imageio/parallel_deflate.h on
// `--threads N` threads (0: every core), best of `--repeat` runs, with the
// file sizes.
//
//   bench_encode [--repeat N] [--threads N] IMAGE.ppm...
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "detect/find_blobs.h"
#include "imageio/image_writer.h"
#include "imageio/parallel_deflate.h"
#include "pnm/pnm.h"
#include "render/render.h"

namespace {

// Returns the shortest wall time of the runs, the one least disturbed by other load, while `size`
// is that of the last run. With `repeat` below 1, f is not called: the result stays 1e30 and
// `size` keeps the caller's value.
template <typename F>
double best_seconds(int repeat, F&& f, std::size_t& size) {
    double best = 1e30;
    for (int i = 0; i < repeat; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        // The encoded picture is a temporary that dies at the end of this statement, so freeing it
        // is part of the time.
        size = f().size();
        const std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
        best = std::min(best, d.count());
    }
    return best;
}

}  // namespace

// Reading, detection and drawing run once for each image and outside the clock; only the encoder
// calls are timed.
int main(int argc, char** argv) {
    using namespace spot;
    int repeat = 3;
    int32_t threads = 0;
    std::vector<std::string> images;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--repeat") && i + 1 < argc) repeat = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--threads") && i + 1 < argc) threads = std::atoi(argv[++i]);
        else images.push_back(argv[i]);
    }
    std::printf("%-28s %-6s %12s %12s %10s %12s %10s %7s %6s\n", "image", "format", "pixels",
                "libvips s", "bytes", "ours s", "bytes", "faster", "size");
    for (const std::string& path : images) {
        sample_image img = read_pnm_samples(path.c_str(), "bench_encode", false);
        result_set rs = find_blobs(img, nullptr, detector_parameters{}, nullptr);
        owned_buffer<uint8_t> pic = new_byte_buffer(img.rows(), img.cols(), img.planes());
        // The background must be filled before the ellipses are drawn, or it would paint over
        // them.
        fill_background(*pic, background_colour);
        draw_ellipses(*pic, slot_buffer<double>(rs, result_slot::mvec),
                      slot_buffer<double>(rs, result_slot::pvec));
        for (const bool photo : {false, true}) {
            const buffer<uint8_t>& p = photo ? img.narrow() : *pic;
            const int32_t w = p.cols, h = p.rows, ch = p.planes;
            // The libvips encoder gets its lines ready made, laid out here before the clock
            // starts. The other encoders are given `fill` instead, so the cost of producing the
            // lines falls within their time.
            std::vector<uint8_t> rows(p.size());
            picture_lines(p, 0, h, rows.data());
            const row_source fill = [&](int32_t first, int32_t n, uint8_t* lines) {
                picture_lines(p, first, n, lines);
            };
            for (const encoded_format f : {encoded_format::png, encoded_format::tiff}) {
                std::size_t theirs = 0, ours = 0;
                const double t_theirs = best_seconds(
                    repeat, [&] { return encode_rows(rows.data(), w, h, ch, f); }, theirs);
                const double t_ours = best_seconds(
                    repeat,
                    [&] {
                        return f == encoded_format::png ? encode_png(w, h, ch, fill, threads)
                                                        : encode_deflate_tiff(w, h, ch, fill, threads);
                    },
                    ours);
                // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole
                // path is the name.
                const std::string name = path.substr(path.find_last_of('/') + 1) +
                                         (photo ? " photo" : " ellipses");
                // Both ratios compare with libvips, but in opposite senses: 0.30 s against our
                // 0.10 s prints 3.0 (above 1, ours is faster), and 1000 bytes against our 900
                // prints 0.90 (below 1, ours is smaller).
                std::printf("%-28s %-6s %12zu %12.3f %10zu %12.3f %10zu %7.1f %6.2f\n", name.c_str(),
                            f == encoded_format::png ? "PNG" : "TIFF", p.plane_size(), t_theirs, theirs,
                            t_ours, ours, t_theirs / t_ours, static_cast<double>(ours) / theirs);
            }
        }
    }
    return 0;
}
