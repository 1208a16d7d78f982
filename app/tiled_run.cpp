/*
 * Runs the tiled detection of a list of images, one after another, and writes their tables and
 * overlays. For each image, run_one goes from the header to the tiles, then to the number of
 * workers that cores and memory allow. One pass over the tiles follows, or two with a labelling of
 * the whole slide between them, and the outputs are made from the stitched table. A failed tile
 * costs the image its outputs, but the other tiles of that pass are still tried and the next image
 * still runs.
 */
#include "app/tiled_run.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "app/blob_table.h"
#include "app/image_job.h"
#include "app/image_need.h"
#include "app/tiled_coarse.h"
#include "core/parallel.h"
#include "detect/memory_estimate.h"
#include "imageio/image_header.h"
#include "imageio/image_writer.h"
#include "render/render.h"

namespace spot {

// Returns the first reason found why the settings do not fit a tiled run, or an empty string. It
// opens no file. run_tiled_jobs does not call it, so the caller has to: an output kind let through
// would be written as CSV by run_one, which tells only overlay and JSON apart.
std::string tiled_settings_problem(const run_settings& settings) {
    for (const output_request& r : settings.names.outputs) {
        if (r.kind != output_kind::json && r.kind != output_kind::csv && r.kind != output_kind::overlay)
            return std::string(option_name(r.kind)) + " is not made with --tile (--json, --csv and --overlay only)";
        if (r.kind == output_kind::overlay && r.pattern == "-")
            return "--overlay -: the overlay of a tiled run goes to a file";
    }
    if (!settings.names.report.empty()) return "--report is not made with --tile";
    if (!settings.names.table.empty()) return "--table is not made with --tile (one --csv or --json per image)";
    if (settings.names.mask_pattern) return "--mask is not taken with --tile";
    if (settings.read.region) return "--region is not taken with --tile (the tiles are regions)";
    if (settings.read.range && settings.read.range->automatic)
        return "--range auto is not taken with --tile (each tile would map its own minimum and maximum); "
               "give --range LO,HI";
    return "";
}

namespace {

std::string region_text(const pixel_region& g) {
    return "x " + std::to_string(g.x) + ", y " + std::to_string(g.y) + ", " + std::to_string(g.width) +
           " x " + std::to_string(g.height);
}

// What one tile at most takes while it is read and detected: its region's
// read (the whole page, and the file, for the formats decoded whole) as the
// reader's header says.
uint64_t tile_need(const std::string& path, const read_options& read, const tile_region& first,
                   int32_t threads) {
    read_options o = read;
    // The first tile stands for all: it starts at 0 and is as wide and high as any other, since
    // only the last of a row or column is cut short by the image.
    o.region = first.read;
    return file_need(path, o, false, false, threads);
}

// Progress on stderr, shared by the workers: the mutex guards done_ and keeps a message from
// breaking into the line. done_ counts finished tiles and not their numbers, since they can end in
// any order.
class progress_line {
public:
    progress_line(const std::string& file, std::size_t total, bool shown)
        : file_(file), total_(total), shown_(shown) {}
    void step() {
        if (!shown_) return;
        std::lock_guard<std::mutex> lock(mutex_);
        ++done_;
        std::fprintf(stderr, "\rspots: %s: tile %zu of %zu", file_.c_str(), done_, total_);
        if (done_ == total_) std::fputc('\n', stderr);
        std::fflush(stderr);
    }
    void say(const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        // A progress line still open is ended first, so that the message starts on a line of its
        // own; at 0 or total_ none is open.
        if (shown_ && done_ != 0 && done_ != total_) std::fputc('\n', stderr);
        std::fputs(line.c_str(), stderr);
    }

private:
    const std::string file_;
    const std::size_t total_;
    const bool shown_;
    std::size_t done_ = 0;
    std::mutex mutex_;
};

// The level of the file the overlay is drawn on: `asked`, or with -1 the
// first whose longer side is at most 8192 pixels (the last level if none).
int32_t overlay_level_of(const image_description& d, int32_t asked) {
    const auto count = static_cast<int32_t>(d.levels.size());
    // A file described without levels counts as having one, level 0.
    if (asked >= 0) {
        if (asked >= std::max(count, 1))
            throw image_error("--overlay-level " + std::to_string(asked) + ": the file has " +
                              std::to_string(std::max(count, 1)) + " level(s)");
        return asked;
    }
    // With longer sides of 40000, 10000 and 2500 this picks level 2.
    for (int32_t i = 0; i < count; ++i)
        if (std::max(d.levels[static_cast<std::size_t>(i)].width, d.levels[static_cast<std::size_t>(i)].height) <= 8192)
            return i;
    return std::max(count - 1, 0);
}

// The blobs drawn over the file's level `level`: each blob's moments scaled
// from the tiles' level to that one.
owned_buffer<uint8_t> draw_tiled_overlay(const std::string& path, const read_options& read, int32_t level,
                                         int64_t width, int64_t height, const slide_blobs& s,
                                         const overlay_style& style, bool clamp) {
    read_options o = read;
    o.level = level;
    o.region.reset();
    const image_read picture = read_image_file(path, o);
    const double sx = static_cast<double>(picture.cols()) / static_cast<double>(width);
    const double sy = static_cast<double>(picture.rows()) / static_cast<double>(height);
    const level0 im = picture.doubles ? level0(*picture.doubles) : level0(picture.samples);
    if (sx == 1.0 && sy == 1.0) return draw_overlay(im, *s.mvec, *s.pvec, style, clamp);
    owned_buffer<double> mvec = new_double_buffer(6, s.mvec->cols, 1);
    for (int32_t j = 0; j < s.mvec->cols; ++j) {
        const double* m = &s.mvec->at(0, j);
        double* q = &mvec->at(0, j);
        // The area scales with both factors, each mean with its own after being taken to 0-based
        // and back, and the second moments with two. At sx = sy = 0.25 an area of 1600 becomes
        // 100, a mean of 4001 becomes 1001 and a variance of 64 becomes 4.
        q[0] = m[0] * sx * sy;
        q[1] = (m[1] - 1.0) * sx + 1.0;
        q[2] = (m[2] - 1.0) * sy + 1.0;
        q[3] = m[3] * sx * sx;
        q[4] = m[4] * sx * sy;
        q[5] = m[5] * sy * sy;
    }
    return draw_overlay(im, *mvec, *s.pvec, style, clamp);
}

// One image; false when it failed (its messages are printed).
bool run_one(const named_image& job, const run_settings& settings, const tiling& t, int32_t overlay_level) {
    const std::string where = "spots: " + job.input + ": ";
    if (!job.error.empty()) {
        std::fprintf(stderr, "%s%s\n", where.c_str(), job.error.c_str());
        return false;
    }
    // Each tile reads the input again by its path, which a stream cannot serve.
    if (job.input == "-") {
        std::fprintf(stderr, "spots: --tile reads files, not standard input\n");
        return false;
    }
    const detector_parameters& p = settings.parameters;
    image_geometry slide;
    std::vector<tile_region> tiles;
    uint64_t need = 0;
    core_share share{1, 1};
    try {
        const image_header header = read_image_header(job.input, settings.read);
        slide.width = header.width;
        slide.height = header.height;
        tiles = make_tiles(slide.width, slide.height, t, p.lowsc);
        // The split of the cores depends on the number of tiles, and a tile's need on the threads
        // it gets, so these steps have to stay in this order.
        share = share_cores(settings.jobs, p.threads, tiles.size());
        need = tile_need(job.input, settings.read, tiles.front(), share.threads);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s%s\n", where.c_str(), e.what());
        return false;
    }
    // The overlay's level is checked before any tile is detected.
    int32_t overlay_at = 0;
    // Entry k of the requests belongs to entry k of job.outputs, which holds the path for this
    // image.
    for (std::size_t k = 0; k < settings.names.outputs.size(); ++k) {
        if (settings.names.outputs[k].kind != output_kind::overlay) continue;
        try {
            overlay_at = overlay_level_of(describe_image_file(job.input), overlay_level);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s--overlay %s: %s\n", where.c_str(), job.outputs[k].c_str(), e.what());
            return false;
        }
        break;  // one level for every overlay
    }
    const uint64_t limit = memory_limit(settings.memory_limit);
    if (need > limit) {
        std::fprintf(stderr, "%sa tile %s\n", where.c_str(), memory_shortfall(need, limit).c_str());
        return false;
    }
    detector_parameters tile_parameters = p;
    tile_parameters.threads = share.threads;
    std::size_t workers = std::min<std::size_t>(static_cast<std::size_t>(std::max(share.jobs, 1)), tiles.size());
    // As many workers as fit the limit, each counted at the estimate for the largest tile: with 16
    // GiB allowed and 3 GiB per tile, at most 5 run at once. An estimate of 0 would divide by
    // zero, so it leaves the number alone.
    if (need > 0) workers = std::max<std::size_t>(1, std::min<std::size_t>(workers, limit / need));
    if (settings.verbose)
        std::fprintf(stderr, "%s%zu tiles of at most %d x %d (overlap %d, origins on multiples of %lld), "
                     "%zu at once on %d threads each, %s each\n",
                     where.c_str(), tiles.size(), t.tile, t.tile, t.overlap,
                     static_cast<long long>(tile_alignment(t)), workers, share.threads,
                     format_bytes(need).c_str());

    progress_line progress(job.input, tiles.size() * (t.slide_seeds ? 2 : 1),
                           !settings.quiet && isatty(STDERR_FILENO));
    // Runs work(i) for every tile; false when one failed (each is reported).
    const auto each_tile = [&](const std::function<void(std::size_t)>& work) {
        // One slot per tile, written only by that tile's task, so the workers need no lock for it.
        std::vector<std::string> failures(tiles.size());
        parallel_for(static_cast<int32_t>(workers), static_cast<int64_t>(tiles.size()), [&](int64_t task, int32_t) {
            const auto i = static_cast<std::size_t>(task);
            // Exceptions end here, so that one bad tile does not stop the others and a pass
            // reports all its failures together.
            try {
                work(i);
            } catch (const std::bad_alloc&) {
                failures[i] = "not enough memory to detect the blobs";
            } catch (const std::exception& e) {
                failures[i] = e.what();
            }
            if (!failures[i].empty())
                progress.say(where + "tile " + std::to_string(i) + " (" + region_text(tiles[i].read) +
                             "): " + failures[i] + "\n");
            progress.step();
        });
        const auto failed = static_cast<std::size_t>(
            std::count_if(failures.begin(), failures.end(), [](const std::string& f) { return !f.empty(); }));
        if (failed != 0)
            std::fprintf(stderr, "%s%zu of %zu tiles failed; no table written\n", where.c_str(), failed,
                         tiles.size());
        return failed == 0;
    };
    // Level 0 means that the tiles are detected independently, in one pass. By the rule in
    // app/tiled_coarse.h, the default tile of 2048 and overlap of 256 give 6 for an image larger
    // than a tile: 64 divides the step 1792 and half the overlap, 128, and 2^7 still fits in 128
    // while 2^8 does not.
    const int32_t level = t.slide_seeds ? shared_level(t, slide.width, slide.height) : 0;
    slide_coarse coarse;
    if (level > 0) {
        std::vector<coarse_block> blocks(tiles.size());
        if (!each_tile([&](std::size_t i) {
                blocks[i] = coarse_tile(job.input, settings.read, tiles[i], level, tile_parameters);
            }))
            return false;
        try {
            detector_parameters all = tile_parameters;
            // This step runs once, with no tile workers beside it, so the thread count meant for a
            // single tile is not kept.
            all.threads = 0;
            coarse = label_slide(std::move(blocks), slide.width, slide.height, level, all);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%sthe slide's coarse levels: %s\n", where.c_str(), e.what());
            return false;
        }
        if (settings.verbose)
            std::fprintf(stderr, "%slevels %d and up labelled for the whole image: %d labels\n", where.c_str(),
                         level, coarse.colours->cols);
    }
    // Each task sets its own element. One stays empty when its tile threw, but each_tile then
    // returns false and the dereference below is not reached.
    std::vector<std::optional<tile_blobs>> found(tiles.size());
    if (!each_tile([&](std::size_t i) {
            found[i] = level > 0 ? detect_seeded_tile(job.input, settings.read, tiles[i], slide.width,
                                                      slide.height, coarse, tile_parameters)
                                 : detect_tile(job.input, settings.read, tiles[i], slide.width, slide.height,
                                               tile_parameters);
        }))
        return false;
    std::vector<tile_blobs> kept;
    for (std::optional<tile_blobs>& f : found) kept.push_back(std::move(*f));
    found.clear();
    bool ok = true;
    try {
        // s owns the tables and report only points into them, so s has to live until the last
        // output is written.
        const slide_blobs s = stitch_tiles(std::move(kept));
        blob_report report;
        report.file = job.input;
        report.rows = static_cast<int32_t>(slide.height);
        report.cols = static_cast<int32_t>(slide.width);
        report.planes = s.planes;
        report.value_max = s.value_max;
        // The parameters as asked for, not tile_parameters, whose thread count depends on how the
        // cores were shared out.
        report.parameters = settings.parameters;
        report.mvec = s.mvec.get();
        report.pvec = s.pvec.get();
        report.seed_levels = s.seed_levels.get();
        report.tile_size = t.tile;
        report.tile_overlap = t.overlap;
        report.shared_level = level;
        report.tile = &s.tile;
        report.cut = &s.cut;
        for (std::size_t k = 0; k < settings.names.outputs.size(); ++k) {
            const output_request& r = settings.names.outputs[k];
            const std::string& path = job.outputs[k];
            // One writer serves both files and standard output through the sink. Overlays leave
            // the loop body before it is called.
            const auto make = [&](const text_sink& out) {
                if (r.kind == output_kind::json)
                    write_blobs_json(report, true, out);
                else
                    write_blobs_csv(report, out);
            };
            // Each output has its own try: one that cannot be made is reported and clears ok, and
            // the rest are still attempted.
            try {
                make_output_folders(path);  // as for an untiled run
                if (r.kind == output_kind::overlay) {
                    owned_buffer<uint8_t> picture = draw_tiled_overlay(job.input, settings.read, overlay_at,
                                                                       slide.width, slide.height, s,
                                                                       settings.overlay, clamps(r.format));
                    write_picture_file(path, std::move(picture), r.format);
                    if (settings.verbose)
                        std::fprintf(stderr, "%soverlay drawn on level %d of the file\n", where.c_str(), overlay_at);
                    continue;
                }
                if (path == "-") {
                    // The text is collected whole before any of it goes to standard output, so a
                    // failure while making it leaves nothing half printed.
                    std::vector<unsigned char> bytes;
                    make([&](const std::string& piece) { bytes.insert(bytes.end(), piece.begin(), piece.end()); });
                    if (!write_stdout(bytes)) throw std::runtime_error("cannot write standard output");
                } else {
                    write_output_file(path, make);
                }
            } catch (const std::exception& e) {
                std::fprintf(stderr, "%s%s %s: %s\n", where.c_str(), option_name(r.kind), path.c_str(), e.what());
                ok = false;
            }
        }
        if (settings.verbose)
            std::fprintf(stderr, "%s%d blobs, %zu cut by a tile edge\n", where.c_str(), s.mvec->cols,
                         static_cast<std::size_t>(std::count(s.cut.begin(), s.cut.end(), 1)));
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "%snot enough memory for the blob table\n", where.c_str());
        return false;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s%s\n", where.c_str(), e.what());
        return false;
    }
    return ok;
}

}  // namespace

// The parallel work lies within an image, so cores and memory are shared out anew for each one. A
// failed image is only counted here; run_one has already printed its messages.
std::size_t run_tiled_jobs(const std::vector<named_image>& jobs, const run_settings& settings,
                           const tiling& t, int32_t overlay_level) {
    std::size_t failed = 0;
    for (const named_image& job : jobs)
        if (!run_one(job, settings, t, overlay_level)) ++failed;
    return failed;
}

}  // namespace spot
