// Tiled detection: the grid, one owner per blob, the cut flag, and spots
// detect --tile against the untiled run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>

#include "app/tiled_detection.h"
#include "spots_support.h"

namespace spot::test {
namespace {

// 451 x 300 pixels, so --tile 1024 covers it with one tile while --tile 256 has to split it; the
// tests below rely on both.
const std::string example_photo = std::string(SPOT_SOURCE_DIR) + "/examples/chelsea.ppm";

// A tile starts every tile - overlap pixels until one reaches the far edge. For 300 x 200 with
// tile 128 and overlap 32 the stride is 96: starts 0, 96 and 192 across (192 + 128 passes 300) and
// 0 and 96 down, so 3 by 2.
struct grid_case {
    int64_t width, height;
    int32_t tile, overlap;
    std::size_t across, down;
};

// Checks make_tiles without running the program: each tile has a read rectangle, the pixels it
// loads, and inside it a core, the pixels it owns. The cases take in an image smaller than a tile,
// one exactly a tile wide, one a single pixel wider, and no overlap at all.
TEST(tiling, cores_partition_the_image_and_reads_hold_them) {
    const grid_case cases[] = {
        {300, 200, 128, 32, 3, 2},   {96, 96, 128, 32, 1, 1},     {128, 128, 128, 32, 1, 1},
        {129, 1, 128, 32, 2, 1},     {1000, 700, 256, 0, 4, 3},   {4096, 4096, 2048, 256, 3, 3},
        {1, 1, 2048, 256, 1, 1},
    };
    for (const grid_case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " tile " +
                     std::to_string(c.tile) + " overlap " + std::to_string(c.overlap));
        const tiling t{c.tile, c.overlap};
        const std::vector<tile_region> tiles = make_tiles(c.width, c.height, t, 2);
        ASSERT_EQ(tiles.size(), c.across * c.down);
        // One counter per pixel, row by row; each tile adds one to the pixels of its core.
        std::vector<int> owners(static_cast<std::size_t>(c.width * c.height), 0);
        for (std::size_t i = 0; i < tiles.size(); ++i) {
            const tile_region& r = tiles[i];
            EXPECT_EQ(r.index, static_cast<int32_t>(i));
            // Reads start on multiples of the stride. The strides here, 96, 256 and 1792, are
            // multiples of 4, the condition that the refusal test below sees reported as 2^lowsc.
            EXPECT_EQ(r.read.x % (c.tile - c.overlap), 0);
            EXPECT_EQ(r.read.y % (c.tile - c.overlap), 0);
            EXPECT_LE(r.read.width, c.tile);
            EXPECT_LE(r.read.height, c.tile);
            EXPECT_LE(r.read.x + r.read.width, c.width);
            EXPECT_LE(r.read.y + r.read.height, c.height);
            // A core reaching outside its read rectangle would make a tile the owner of pixels it
            // never loaded.
            EXPECT_GE(r.core.x, r.read.x);
            EXPECT_LE(r.core.x + r.core.width, r.read.x + r.read.width);
            EXPECT_GE(r.core.y, r.read.y);
            EXPECT_LE(r.core.y + r.core.height, r.read.y + r.read.height);
            for (int64_t y = r.core.y; y < r.core.y + r.core.height; ++y)
                for (int64_t x = r.core.x; x < r.core.x + r.core.width; ++x)
                    ++owners[static_cast<std::size_t>(y * c.width + x)];
        }
        // Counting the ones catches both faults at once: a gap leaves a pixel at 0 and a double
        // claim takes it to 2, and either lowers the count below width times height.
        EXPECT_EQ(std::count(owners.begin(), owners.end(), 1), c.width * c.height);
    }
    // 2^24 tiles at most: a side too small for the image is refused, not listed.
    EXPECT_EQ(make_tiles(16384, 4096, tiling{4, 0}, 2).size(), std::size_t{1} << 22);
    // 100000 / 4 is 25000 tiles a side, 625000000 in all. EXPECT_THROW looks at the type alone, so
    // the inner try compares the text first.
    EXPECT_THROW(
        try { make_tiles(100000, 100000, tiling{4, 0}, 2); } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "--tile 4 makes 625000000 tiles of this 100000 x 100000 image, more than "
                                   "16777216; give a larger --tile");
            // Passed on so that EXPECT_THROW still sees the exception; swallowed here, it would
            // count as nothing thrown.
            throw;
        },
        std::invalid_argument);
}

// A grey 300 x 200 PPM: background 128, discs of radius 10 in other greys
// (one centred on the seam between the first two tiles of --tile 128
// --overlap 32, at x 112), and a bar wider than the overlap across that seam.
struct disc {
    int x, y, value;
};
// Tiles 0 and 1 read x 0 to 127 and 96 to 223. The disc at 112, 50 spans x 102 to 122, inside the
// shared 96 to 127, so both tiles see it whole and one must give it up. The disc at 60, 110 spans
// y 100 to 120 and does the same between the two rows of tiles.
const disc discs[] = {{40, 40, 20}, {112, 50, 230}, {250, 60, 20}, {60, 110, 230}, {250, 150, 230}};
// The ends x1 and y1 are exclusive: the bar covers x 40 to 179, 140 pixels, so no tile of 128 can
// hold it whole.
constexpr int bar_x0 = 40, bar_x1 = 180, bar_y0 = 150, bar_y1 = 185, bar_value = 10;

// One byte per pixel after a P5 header, so w and h must agree with the 300 200 written in the
// header text.
std::string seam_image() {
    const int w = 300, h = 200;
    std::string bytes = "P5\n300 200\n255\n";
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            int v = 128;
            for (const disc& d : discs)
                if ((x - d.x) * (x - d.x) + (y - d.y) * (y - d.y) <= 100) v = d.value;
            // Tested after the discs, so the bar would win wherever a disc reached into it.
            if (x >= bar_x0 && x < bar_x1 && y >= bar_y0 && y < bar_y1) v = bar_value;
            bytes += static_cast<char>(v);
        }
    return bytes;
}

// The arguments must send the JSON to standard output (--json -). EXPECT is used because the
// ASSERT macros need a function returning void; after a failed run the parse throws on output that
// is not JSON, which also fails the test.
nlohmann::json run_json(const std::vector<std::string>& args) {
    const process_result r = run_spots(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return nlohmann::json::parse(r.out);
}

// Gives back every match, not the nearest one, so a caller can tell a blob kept twice (2) from one
// lost (0).
std::vector<nlohmann::json> blobs_near(const nlohmann::json& doc, double x, double y, double within) {
    std::vector<nlohmann::json> out;
    for (const nlohmann::json& b : doc.at("blobs"))
        if (std::hypot(b.at("x").get<double>() - x, b.at("y").get<double>() - y) <= within)
            out.push_back(b);
    return out;
}

TEST(tiling, a_blob_on_a_seam_is_kept_once_and_a_cut_blob_is_flagged) {
    temp_dir dir;
    const std::string image = dir.file("seams.pgm");
    write_file(image, seam_image());
    // The untiled run is the yardstick for both passes of the loop below.
    const nlohmann::json whole = run_json({"detect", "--json", "-", image});
    // Each tile labelled on its own, and seeded from the slide's levels 3 and up.
    for (const bool seeded : {false, true}) {
    SCOPED_TRACE(seeded ? "--slide-seeds" : "tiles on their own");
    std::vector<std::string> args = {"detect", "--tile", "128", "--overlap", "32", "--json", "-", image};
    // Goes in right after the subcommand, at position 1, ahead of the other options.
    if (seeded) args.insert(args.begin() + 1, "--slide-seeds");
    const nlohmann::json tiled = run_json(args);
    EXPECT_EQ(tiled.at("tiling"), nlohmann::json({{"tile", 128}, {"overlap", 32}, {"shared_level", seeded ? 3 : 0}}));
    for (const disc& d : discs) {
        SCOPED_TRACE("disc at " + std::to_string(d.x) + "," + std::to_string(d.y));
        const auto w = blobs_near(whole, d.x, d.y, 2.0);
        const auto t = blobs_near(tiled, d.x, d.y, 2.0);
        // Both sizes must be asserted before the [0] below. Two tiled matches would mean that both
        // tiles kept the disc, none that each left it to the other.
        ASSERT_EQ(w.size(), 1u);
        ASSERT_EQ(t.size(), 1u);
        EXPECT_EQ(t[0].at("area"), w[0].at("area"));
        // The centre may differ by rounding only, whereas the area and the colour must be equal.
        EXPECT_NEAR(t[0].at("x").get<double>(), w[0].at("x").get<double>(), 1e-9);
        EXPECT_NEAR(t[0].at("y").get<double>(), w[0].at("y").get<double>(), 1e-9);
        EXPECT_EQ(t[0].at("colour"), w[0].at("colour"));
        EXPECT_EQ(t[0].at("cut"), false);
    }
    // The centre lies on the seam itself, x 112, and there the right-hand tile has to be the
    // owner.
    EXPECT_EQ(blobs_near(tiled, 112, 50, 2.0)[0].at("tile"), 1);
    // The bar is one blob whole; tiled, each tile keeps its own piece, cut.
    const double bar_x = (bar_x0 + bar_x1 - 1) / 2.0, bar_y = (bar_y0 + bar_y1 - 1) / 2.0;
    // The - 1 above turns the exclusive ends into last pixels, so the centre is (40 + 179) / 2 =
    // 109.5 across and 167 down.
    ASSERT_EQ(blobs_near(whole, bar_x, bar_y, 1.0).size(), 1u);
    int pieces = 0;
    for (const nlohmann::json& b : tiled.at("blobs")) {
        const double x = b.at("x").get<double>(), y = b.at("y").get<double>();
        // No disc has its centre in this box, so only pieces of the bar are counted.
        if (x > bar_x0 && x < bar_x1 && y > bar_y0 && y < bar_y1) {
            ++pieces;
            EXPECT_EQ(b.at("cut"), true) << b.dump();
        }
    }
    // The lower left tile sees x 40 to 127 and its neighbour 96 to 179. The centres of these
    // pieces, near 83.5 and 137.5, fall on different sides of the seam at 112, so both pieces
    // stay.
    EXPECT_EQ(pieces, 2);
    int index = 0;
    // The numbers must run 1, 2, 3 without a gap over the final table, whichever tile a blob came
    // from.
    for (const nlohmann::json& b : tiled.at("blobs")) EXPECT_EQ(b.at("index"), ++index);
    }
}

// With a single tile there is no seam, so the tiled table may differ from the plain one only by
// the columns or keys that tiling adds.
TEST(tiling, an_image_within_one_tile_gives_the_untiled_table) {
    temp_dir dir;
    for (const std::string kind : {"--json", "--csv"}) {
        ASSERT_EQ(run_spots({"detect", kind, dir.file("whole"), example_photo}).status, 0);
        const process_result r =
            run_spots({"detect", "--tile", "1024", "--slide-seeds", kind, dir.file("tiled"), example_photo});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string whole = read_file(dir.file("whole")), tiled = read_file(dir.file("tiled"));
        if (kind == "--csv") {
            std::istringstream w(whole), t(tiled);
            std::string wl, tl;
            std::getline(w, wl);
            std::getline(t, tl);
            EXPECT_EQ(tl, wl + ",tile,cut");
            int rows = 0;
            while (std::getline(w, wl) && std::getline(t, tl)) {
                // Tile 0 and not cut, appended to a row that is otherwise the same text.
                EXPECT_EQ(tl, wl + ",0,0");
                ++rows;
            }
            // Keeps the loop from passing on tables with hardly any rows.
            EXPECT_GT(rows, 10);
            continue;
        }
        nlohmann::json w = nlohmann::json::parse(whole), t = nlohmann::json::parse(tiled);
        // What tiling adds is checked and then erased, so the comparison at the end covers all the
        // rest of the document.
        t.erase("tiling");
        for (nlohmann::json& b : t.at("blobs")) {
            EXPECT_EQ(b.at("tile"), 0);
            EXPECT_EQ(b.at("cut"), false);
            b.erase("tile");
            b.erase("cut");
        }
        EXPECT_EQ(t, w);
    }
}

// A pyramidal TIFF of the seam image (levels of 300 x 200, 150 x 100, ...).
TEST(tiling, the_overlay_is_drawn_on_the_level_asked_for) {
    if (!file_exists("/usr/bin/vips")) GTEST_SKIP() << "needs the vips command (libvips-tools)";
    temp_dir dir;
    const std::string image = dir.file("seams.pgm"), slide = dir.file("seams.tif");
    write_file(image, seam_image());
    ASSERT_EQ(run_process({"/usr/bin/vips", "tiffsave", image, slide, "--tile", "--tile-width", "64", "--tile-height",
                           "64", "--pyramid"}).status, 0);
    ASSERT_EQ(run_spots({"detect", "--overlay", dir.file("whole.png"), slide}).status, 0);
    ASSERT_EQ(run_spots({"detect", "--tile", "1024", "--overlay", dir.file("tiled.png"), slide}).status, 0);
    // One tile of 1024 holds the whole slide, so the two overlays must agree byte for byte.
    EXPECT_EQ(read_file(dir.file("tiled.png")), read_file(dir.file("whole.png")));
    const process_result r = run_spots({"detect", "--tile", "128", "--overlap", "32", "--overlay-level", "1",
                                        "--overlay", dir.file("level1.png"), slide});
    ASSERT_EQ(r.status, 0) << r.err;
    const decoded_image level1 = decode_image_file(dir.file("level1.png"));
    // Level 1 halves 300 x 200, so a width of 150 shows that the overlay was not drawn on level 0.
    EXPECT_EQ(level1.cols(), 150);
    EXPECT_EQ(level1.rows(), 100);
    // A level the file lacks fails the image before its tiles, with no table written.
    const process_result bad = run_spots({"detect", "--tile", "128", "--overlap", "32", "--overlay-level", "9",
                                          "--overlay", dir.file("no.png"), "--csv", dir.file("no.csv"), slide});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("--overlay-level 9: the file has"), std::string::npos) << bad.err;
    EXPECT_FALSE(file_exists(dir.file("no.png")));
    EXPECT_FALSE(file_exists(dir.file("no.csv")));
}

// Twelve runs: three job counts by two thread counts, with and without seeding. Tile 64 less
// overlap 16 gives a stride of 48, hence many small tiles that may finish in different orders.
TEST(tiling, worker_and_thread_counts_change_no_byte) {
    temp_dir dir;
    const std::string image = dir.file("seams.pgm");
    write_file(image, seam_image());
    for (const char* seeds : {"", "--slide-seeds"}) {
        // Reset for each seeding mode, since the modes are not compared with each other; the run
        // with one job and one thread sets the standard.
        std::string first;
        for (const char* jobs : {"1", "3", "8"})
            for (const char* threads : {"1", "4"}) {
                std::vector<std::string> args = {"detect", "--tile", "64", "--overlap", "16", "-j", jobs,
                                                 "--threads", threads, "--csv", "-", image};
                if (*seeds) args.push_back(seeds);
                const process_result r = run_spots(args);
                ASSERT_EQ(r.status, 0) << r.err;
                if (first.empty()) first = r.out;
                EXPECT_EQ(r.out, first) << seeds << " -j " << jobs << " --threads " << threads;
            }
    }
}

// The arguments go between the subcommand and the photo; the message is the whole of standard
// error, newline included.
struct refusal {
    std::vector<std::string> args;
    std::string message;
};

// Each case must end with status 1, exactly this message and nothing on standard output. In the
// first, 100 - 30 = 70 leaves a remainder of 2 when divided by 4.
TEST(tiling, options_that_cannot_be_used_are_refused) {
    const refusal cases[] = {
        {{"--tile", "100", "--overlap", "30"},
         "spots: --tile 100 less --overlap 30 is 70, which must be a multiple of 4 (2^lowsc), so that "
         "the tiles' pyramids lie on the image's\n"},
        {{"--tile", "64", "--overlap", "64"}, "spots: --overlap 64 must be smaller than --tile 64\n"},
        {{"--overlap", "64"}, "spots: --overlap: goes with --tile\n"},
        {{"--slide-seeds"}, "spots: --slide-seeds: goes with --tile\n"},
        {{"--tile", "0"}, "spots: --tile: expected a tile side in pixels from 1 to 1073741824, got '0'\n"},
        {{"--tile", "1024", "--labels", "x.png"},
         "spots: --labels is not made with --tile (--json, --csv and --overlay only)\n"},
        {{"--overlay-level", "1"}, "spots: --overlay-level: goes with --tile\n"},
        {{"--tile", "1024", "--region", "0,0,10,10"},
         "spots: --region is not taken with --tile (the tiles are regions)\n"},
        {{"--tile", "1024", "--range", "auto"},
         "spots: --range auto is not taken with --tile (each tile would map its own minimum and "
         "maximum); give --range LO,HI\n"},
        {{"--tile", "1024", "--page", "1"}, "spots: " + example_photo + ": PNM files have one page and one level\n"},
        {{"--tile", "1024", "--overlay", "-", "--csv", "x.csv"},
         "spots: --overlay -: the overlay of a tiled run goes to a file\n"},
    };
    for (const refusal& c : cases) {
        std::vector<std::string> args = {"detect"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(example_photo);
        const process_result r = run_spots(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.message);
        EXPECT_EQ(r.out, "");
    }
    // The path is relative, so this looks in the working directory, where the refused --csv x.csv
    // would have landed.
    EXPECT_FALSE(file_exists("x.csv"));
}

// The first run joins a relative output path to --out-dir and needs a, b and c created; {name}
// becomes the photo's name without its extension. The second names no output and gets three
// default files, which keep the full name chelsea.ppm.
TEST(tiling, out_dir_gives_the_tiled_outputs_in_folders_made_for_them) {
    temp_dir dir;
    const process_result r = run_spots({"detect", "-q", "--tile", "256", "--overlap", "0", "--out-dir",
                                        dir.file("a/b"), "--json", "c/{name}.json", example_photo});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(list_files(dir.file("a/b/c")), std::vector<std::string>{"chelsea.json"});
    ASSERT_EQ(run_spots({"detect", "-q", "--tile", "256", "--overlap", "0", "--out-dir", dir.file("d"),
                         example_photo}).status, 0);
    EXPECT_EQ(list_files(dir.file("d")), (std::vector<std::string>{"chelsea.ppm.blobs.csv", "chelsea.ppm.blobs.json",
                                                                   "chelsea.ppm.overlay.png"}));
}

}  // namespace
}  // namespace spot::test
