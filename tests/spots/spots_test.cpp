// End-to-end runs of the spots program.
#include <gtest/gtest.h>

#include <cctype>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "detect/find_blobs.h"
#include "imageio/decoded_image.h"
#include "pnm/pnm.h"
#include "spots_support.h"

namespace spot::test {
namespace {

namespace fs = std::filesystem;

// Several tests compute byte offsets from this photo's size, 451 x 300 pixels with three one-byte
// samples. Another photo would need those numbers changed too.
const std::string example_photo = std::string(SPOT_SOURCE_DIR) + "/examples/chelsea.ppm";

// Malformed JSON makes parse throw, which GoogleTest reports as a failure of the running test.
nlohmann::json load_json(const std::string& path) { return nlohmann::json::parse(read_file(path)); }

// --- Every input format gives the library's blobs for its pixels. -----------

class formats : public ::testing::TestWithParam<format_case> {};

// Runs once for each row of format_cases with the detector's default parameters. The JSON goes to
// a file, so a good run must leave both standard streams empty.
TEST_P(formats, json_holds_the_library_blobs_for_the_pixels) {
    const format_case& c = GetParam();
    temp_dir dir;
    const process_result r = run_spots({"detect", "--json", dir.file("out.json"), data_file(c.file)});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    const nlohmann::json doc = load_json(dir.file("out.json"));
    EXPECT_EQ(doc.at("image").at("file"), data_file(c.file));
    EXPECT_TRUE(doc.at("parameters").at("mask").is_null());
    // Without this check a fixture with no blobs would let the comparison below pass with nothing
    // compared.
    EXPECT_GT(doc.at("blob_count").get<int>(), 1) << "the fixture should show several blobs";
    const owned_buffer<double> pixels = expected_pixels(c);
    expect_same_blobs(doc, *pixels, expected_value_max(c.kind), detector_parameters{}, nullptr);
}

// The parameterised tests are registered as fixtures/formats, which keeps them apart from the
// plain formats tests below.
INSTANTIATE_TEST_SUITE_P(fixtures, formats, ::testing::ValuesIn(format_cases()), format_case_name);

// The cells of a CSV table, numbers as the doubles they spell.
std::vector<std::vector<double>> csv_numbers(const std::string& csv) {
    // Comparing parsed numbers instead of text lets two spellings of one double count as equal,
    // such as 0.5 and 0.50.
    std::vector<std::vector<double>> rows;
    for (const std::string& line : lines_of(csv)) {
        // The column titles are dropped here, so a change of titles alone does not show in this
        // comparison.
        if (line.rfind("index,", 0) == 0) continue;
        std::vector<double> row;
        std::istringstream cells(line);
        // strtod turns a cell it cannot read into 0 and throws nothing.
        for (std::string cell; std::getline(cells, cell, ',');) row.push_back(std::strtod(cell.c_str(), nullptr));
        rows.push_back(row);
    }
    return rows;
}

// The CSV table of every layout, as the earlier PNG/JPEG/TIFF readers gave
// it (blob_tables.txt, recorded with them on the same fixtures). CMYK JPEG
// and float TIFF were refused then and are read now; libvips refuses tiled
// TIFF with separate planes, and the message says how to convert it.
TEST(formats, blob_tables_are_those_of_the_earlier_readers) {
    // Maps a file name to its recorded table. A line such as "== rgb8.png" opens an entry, even if
    // no rows follow, and later lines are added to it until the next heading.
    std::map<std::string, std::string> before;
    std::string name;
    for (const std::string& line : lines_of(read_file(SPOTS_TABLES))) {
        if (line.rfind("== ", 0) == 0)
            before[name = line.substr(3)];
        else
            before[name] += line + "\n";
    }
    // A recording that is empty or cut short would leave the loop below with little or nothing to
    // test.
    ASSERT_GE(before.size(), 35u);
    // Holds the exact text expected after "spots: " and the file's path, line end included. The
    // library's version is asked for at run time, so an upgrade does not break the comparison.
    const std::map<std::string, std::string> refused_now = {
        {"rgb16-planar-tiles.tif",
         ": TIFF: tiles with separate colour planes are not supported by " + image_library_version() +
             "; convert the file to interleaved samples first, for example with 'vips magickload " +
             data_file("rgb16-planar-tiles.tif") + " contig.tif'\n"}};
    for (const auto& [file, table] : before) {
        SCOPED_TRACE(file);
        // With --csv - the table arrives on standard output, and -q keeps notes off standard
        // error.
        const process_result r = run_spots({"detect", "-q", "--csv", "-", data_file(file)});
        // Three outcomes are possible: a file refused now, one refused in the recording but read
        // now, and one whose numbers must equal the recorded ones. The first test must come first,
        // since a file named in refused_now may have any recorded table.
        if (refused_now.count(file)) {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "spots: " + data_file(file) + refused_now.at(file));
        } else if (table.rfind("refused:", 0) == 0) {
            EXPECT_EQ(r.status, 0) << r.err;
            // There are no recorded numbers to compare with, so more than two lines are asked for:
            // the titles and at least two blobs.
            EXPECT_GT(lines_of(r.out).size(), 2u);
        } else {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(csv_numbers(r.out), csv_numbers(table)) << r.out;
        }
    }
}

TEST(formats, are_recognised_by_content_not_name) {
    temp_dir dir;
    // PNG bytes under a JPEG name: a reader that went by the extension would fail here.
    const std::string disguised = dir.file("really-a-png.jpg");
    write_file(disguised, read_file(data_file("rgb8.png")));
    const process_result r = run_spots({"detect", "--json", dir.file("a.json"), disguised});
    ASSERT_EQ(r.status, 0) << r.err;
    const process_result want =
        run_spots({"detect", "--json", dir.file("b.json"), data_file("rgb8.png")});
    ASSERT_EQ(want.status, 0) << want.err;
    // Only the blobs are compared, because the documents name different input files.
    EXPECT_EQ(load_json(dir.file("a.json")).at("blobs"), load_json(dir.file("b.json")).at("blobs"));
}

TEST(formats, pnm_colours_are_in_the_files_maxval_at_any_width) {
    // Grey 500 of maxval 1000, two bytes a sample; widths below and above 65535.
    for (const int width : {700, 70000}) {
        SCOPED_TRACE(width);
        temp_dir dir;
        // The header gives width, height and maxval. With a maxval above 255 a PNM sample takes
        // two bytes, high byte first.
        std::string bytes = "P5\n" + std::to_string(width) + " 30\n1000\n";
        // The bytes 01 and f4 are 1 * 256 + 244 = 500. The length is passed to the string
        // explicitly, so exactly two bytes are added per pixel.
        for (int i = 0; i < width * 30; ++i) bytes += std::string("\x01\xf4", 2);
        write_file(dir.file("grey.pgm"), bytes);
        const process_result r = run_spots({"detect", "--json", dir.file("o.json"), dir.file("grey.pgm")});
        ASSERT_EQ(r.status, 0) << r.err;
        const nlohmann::json doc = load_json(dir.file("o.json"));
        // The unit of the colours is the file's own maxval, not 255 or 65535.
        EXPECT_EQ(doc.at("image").at("value_max"), 1000);
        // Guards the loop below, which would pass on an empty list.
        ASSERT_GE(doc.at("blob_count").get<int>(), 1);
        // A sample of 500 becomes 0.5 inside the detector and 500 again in the output. The small
        // tolerance allows for rounding in the averages.
        for (const auto& b : doc.at("blobs")) EXPECT_NEAR(b.at("colour")[0].get<double>(), 500.0, 1e-9);
    }
}

TEST(parameters, every_option_and_the_mask_reach_the_detector) {
    temp_dir dir;
    // None of these values is the default shown by the help text, so an option that got lost on
    // the way would change the parameters or the blobs.
    const process_result r = run_spots(
        {"detect", "--dmax", "0.2", "--cmin", "0.6", "--amin", "10", "--minc", "0.4", "--miter", "3",
         "--lowsc", "1", "--roi-side", "4", "--mask", data_file("mask.png"), "--json",
         dir.file("out.json"), data_file("rgb8.png")});
    ASSERT_EQ(r.status, 0) << r.err;
    const nlohmann::json doc = load_json(dir.file("out.json"));
    EXPECT_EQ(doc.at("parameters").at("mask"), data_file("mask.png"));
    detector_parameters p;
    p.dmax = 0.2;
    p.cmin = 0.6;
    p.amin = 10;
    p.minc = 0.4;
    p.miter = 3;
    p.lowsc = 1;
    p.roi_side = 4;
    const owned_buffer<int32_t> mask = expected_mask();
    // The variable hides the enum of the same name, but pixels::rgb8 still compiles: the lookup
    // before a double colon ignores variables.
    const owned_buffer<double> pixels = expected_pixels({"rgb8.png", pixels::rgb8});
    expect_same_blobs(doc, *pixels, 255, p, mask.get());
    // The mask matters: the default run differs.
    const process_result plain = run_spots({"detect", "--json", dir.file("plain.json"), data_file("rgb8.png")});
    ASSERT_EQ(plain.status, 0);
    // If the mask and the options had no effect, the comparison above could still pass on both
    // sides.
    EXPECT_NE(load_json(dir.file("plain.json")).at("blobs"), doc.at("blobs"));
}

TEST(parameters, values_the_detector_gives_a_meaning_stay_allowed) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--cmin", "0"}, {"--cmin", "1"}, {"--cmin", "-0.5"},
          {"--amin", "-5"}, {"--lowsc", "6"}, {"--dmax", "5"}}) {
        std::vector<std::string> all{"detect"};
        all.insert(all.end(), args.begin(), args.end());
        all.push_back(data_file("rgb8.png"));
        const process_result r = run_spots(all);
        EXPECT_EQ(r.status, 0) << args[0] << " " << args[1] << ": " << r.err;
        // No output is named, so the JSON is on standard output. accept returns false on bad JSON
        // where parse would throw.
        EXPECT_TRUE(nlohmann::json::accept(r.out)) << r.out;
    }
}

// --- Pictures. -------------------------------------------------------------

TEST(pictures, ellipses_and_labels_are_the_bytes_spotfind_writes) {
    temp_dir dir;
    // spotfind takes the image and then the two output files, ellipses before labels.
    const process_result sf = run_process(
        {spotfind_path(), example_photo, dir.file("sf-e.ppm"), dir.file("sf-l.ppm")});
    ASSERT_EQ(sf.status, 0) << sf.err;
    const process_result r = run_spots({"detect", "--ellipses", dir.file("e.ppm"), "--labels",
                                        dir.file("l.ppm"), example_photo});
    ASSERT_EQ(r.status, 0) << r.err;
    // Whole files are compared, so the PPM headers must agree as well as the pixels.
    EXPECT_EQ(read_file(dir.file("e.ppm")), read_file(dir.file("sf-e.ppm")));
    EXPECT_EQ(read_file(dir.file("l.ppm")), read_file(dir.file("sf-l.ppm")));
}

TEST(pictures, every_format_holds_the_same_picture) {
    temp_dir dir;
    // An option names one output file, so two runs are needed to get each picture in two formats:
    // ellipses as PPM and PNG, labels as PNG and TIFF, the overlay as TIFF and PNM.
    const process_result r = run_spots(
        {"detect", "--ellipses", dir.file("e.ppm"), "--labels", dir.file("l.png"), "--overlay",
         dir.file("o.tif"), example_photo});
    ASSERT_EQ(r.status, 0) << r.err;
    const process_result r2 = run_spots(
        {"detect", "--ellipses", dir.file("e.png"), "--labels", dir.file("l.tiff"), "--overlay",
         dir.file("o.pnm"), "--json", dir.file("x.json"), example_photo});
    ASSERT_EQ(r2.status, 0) << r2.err;
    // Decodes a picture from its bytes and flattens it to doubles, which makes files of different
    // formats comparable by value.
    auto pixels_of = [&](const std::string& name) {
        const std::string s = read_file(dir.file(name));
        const decoded_image d = decode_image(std::vector<unsigned char>(s.begin(), s.end()), name);
        const owned_buffer<double> values = doubles_of(d);
        return std::vector<double>(values->data, values->data + values->size());
    };
    EXPECT_EQ(pixels_of("e.ppm"), pixels_of("e.png"));
    EXPECT_EQ(pixels_of("l.png"), pixels_of("l.tiff"));
    EXPECT_EQ(pixels_of("o.tif"), pixels_of("o.pnm"));
    // JPEG changes sample values, so only the number of samples can be compared with the lossless
    // overlay.
    const process_result jpeg = run_spots({"detect", "--overlay", dir.file("o.jpeg"), example_photo});
    ASSERT_EQ(jpeg.status, 0) << jpeg.err;
    EXPECT_EQ(pixels_of("o.jpeg").size(), pixels_of("o.pnm").size());
}

TEST(pictures, overlay_is_the_photo_with_black_and_white_outlines) {
    temp_dir dir;
    const process_result r = run_spots({"detect", "--overlay", dir.file("o.ppm"), example_photo});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string photo = read_file(example_photo), overlay = read_file(dir.file("o.ppm"));
    // The loop below uses one offset for both files, which works only if they are equally long.
    ASSERT_EQ(photo.size(), overlay.size());
    // The pixels are the last 451 * 300 * 3 = 405900 bytes, so whatever stands before them is the
    // header.
    const std::size_t header = photo.size() - 451 * 300 * 3;
    ASSERT_EQ(photo.substr(0, header), overlay.substr(0, header));
    std::size_t changed = 0;
    // Steps through whole pixels of three bytes. Pixels equal to the photo are passed over, and
    // the others must be pure black or pure white.
    for (std::size_t i = header; i < photo.size(); i += 3) {
        if (photo.compare(i, 3, overlay, i, 3) == 0) continue;
        ++changed;
        const std::string px = overlay.substr(i, 3);
        EXPECT_TRUE(px == std::string(3, '\0') || px == std::string(3, '\xff')) << "pixel " << (i - header) / 3;
    }
    // The bounds catch an overlay with hardly any outlines and one that covers the photo: between
    // 1000 and 67650 of the 135300 pixels may change.
    EXPECT_GT(changed, 1000u);
    EXPECT_LT(changed, 451u * 300u / 2);
}

// The changed pixels of an overlay of the example photo, by colour.
std::map<std::string, std::size_t> overlay_inks(const std::vector<std::string>& options) {
    temp_dir dir;
    std::vector<std::string> args{"detect", "--overlay", dir.file("o.ppm")};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(example_photo);
    const process_result r = run_spots(args);
    // An ASSERT would not compile here, since it returns without a value from a function that has
    // to return a map.
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string photo = read_file(example_photo), overlay = read_file(dir.file("o.ppm"));
    std::map<std::string, std::size_t> inks;
    // An empty map makes the callers' checks on the number of inks fail, and it avoids reading
    // past the shorter file.
    if (photo.size() != overlay.size()) return inks;
    // The key is the three bytes of the new colour and the value is the number of pixels that took
    // it.
    for (std::size_t i = photo.size() - 451 * 300 * 3; i < photo.size(); i += 3)
        if (photo.compare(i, 3, overlay, i, 3) != 0) ++inks[overlay.substr(i, 3)];
    return inks;
}

TEST(pictures, overlay_lines_take_a_width_and_a_colour_and_numbers_go_beside) {
    // Black and red contain zero bytes, so the strings need explicit lengths: a plain literal
    // would end at the first zero.
    const std::string black(3, '\0'), white(3, '\xff'), red("\xff\0\0", 3);
    const auto plain = overlay_inks({});
    const auto red_lines = overlay_inks({"--line-colour", "#FF0000"});
    // One ink means that the colour replaces both the black and the white of the default outlines.
    ASSERT_EQ(red_lines.size(), 1u);
    EXPECT_EQ(red_lines.begin()->first, red);
    EXPECT_EQ(overlay_inks({"--line-colour", "red"}), red_lines);
    // Adds up the default run's inks. Red lines should cover the same pixels as black and white
    // together, within one percent.
    std::size_t plain_count = 0;
    for (const auto& [ink, count] : plain) plain_count += count;
    // Photo pixels of the same colour as the ink do not count as changed.
    EXPECT_NEAR(static_cast<double>(red_lines.at(red)), static_cast<double>(plain_count), plain_count * 0.01);
    const auto wide = overlay_inks({"--line-width", "3", "--line-colour", "red"});
    ASSERT_EQ(wide.size(), 1u);
    // Lines three pixels wide overlap where they bend or meet, so the test asks for more than
    // twice the pixels and not for exactly three times.
    EXPECT_GT(wide.at(red), 2 * red_lines.at(red));
    // Numbers: red digits on white halos.
    const auto numbered = overlay_inks({"--numbers", "--line-colour", "red"});
    // A second ink appears with the numbers. More red than the lines alone shows the digits, and
    // the white count shows their halos.
    ASSERT_EQ(numbered.size(), 2u);
    EXPECT_GT(numbered.at(red), red_lines.at(red));
    EXPECT_GT(numbered.at(white), 1000u);
}

TEST(pictures, overlay_without_blobs_is_the_input_unchanged) {
    temp_dir dir;
    // The image has 64 * 48 = 3072 pixels, so no blob can reach an area of 100000.
    const process_result r = run_spots({"detect", "--amin", "100000", "--overlay", dir.file("o.ppm"),
                                        "--json", dir.file("o.json"), data_file("rgb8.png")});
    ASSERT_EQ(r.status, 0) << r.err;
    // Confirms that the run really found nothing; otherwise the picture check would test something
    // else.
    EXPECT_EQ(load_json(dir.file("o.json")).at("blob_count"), 0);
    // The input is a PNG and the output a PPM. The PPM fixture holds the same pixels, so the two
    // files must agree byte for byte.
    EXPECT_EQ(read_file(dir.file("o.ppm")), read_file(data_file("rgb8.ppm")));
}

// --- Standard output and input. ---------------------------------------------

TEST(streams, dash_writes_only_the_output_to_standard_output) {
    // Parsing the whole of standard output as one document shows that the verbose log did not get
    // into it.
    const process_result r = run_spots({"detect", "-v", "--json", "-", data_file("grey8.png")});
    ASSERT_EQ(r.status, 0) << r.err;
    const nlohmann::json doc = nlohmann::json::parse(r.out);
    EXPECT_EQ(doc.at("format"), "spots-blobs");
    // --verbose puts the detector's log on standard error.
    EXPECT_NE(r.err.find("setting 48x64 ibuffer to ones."), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Total time:"), std::string::npos);

    const process_result quiet = run_spots({"detect", "--csv", "-", data_file("grey8.png")});
    ASSERT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.err, "");
    const auto lines = lines_of(quiet.out);
    // One line of titles and one line for each blob that the JSON run counted.
    ASSERT_EQ(lines.size(), 1u + doc.at("blob_count").get<std::size_t>());
    // A grey image has one colour column, colour_0. Colour images add more columns before
    // seed_level.
    EXPECT_EQ(lines[0],
              "index,area,x,y,mean_x,mean_y,var_x,cov_xy,var_y,semi_major,semi_minor,"
              "orientation_deg,colour_0,seed_level");

    // Standard output has no extension to choose a format by. The first four bytes show that the
    // picture is sent as PNG.
    const process_result picture = run_spots({"detect", "--overlay", "-", data_file("grey8.png")});
    ASSERT_EQ(picture.status, 0) << picture.err;
    EXPECT_EQ(picture.out.substr(0, 4), "\x89PNG");
}

TEST(streams, csv_rows_carry_the_json_numbers) {
    // Two separate runs on one image, since standard output can carry only one of the two formats.
    const process_result j = run_spots({"detect", "--json", "-", data_file("rgb16.png")});
    const process_result c = run_spots({"detect", "--csv", "-", data_file("rgb16.png")});
    ASSERT_EQ(j.status, 0);
    ASSERT_EQ(c.status, 0);
    const nlohmann::json doc = nlohmann::json::parse(j.out);
    const auto lines = lines_of(c.out);
    ASSERT_EQ(lines.size(), doc.at("blobs").size() + 1);
    // The first twelve columns in the order of the CSV titles. Colour and seed level follow and
    // are checked separately below.
    const char* keys[] = {"index", "area", "x", "y", "mean_x", "mean_y", "var_x", "cov_xy",
                          "var_y", "semi_major", "semi_minor", "orientation_deg"};
    for (std::size_t k = 0; k < doc.at("blobs").size(); ++k) {
        const auto& b = doc.at("blobs")[k];
        std::istringstream row(lines[k + 1]);
        std::vector<double> fields;
        for (std::string f; std::getline(row, f, ',');) fields.push_back(std::stod(f));
        // Twelve named columns, three colours and the seed level make 16.
        ASSERT_EQ(fields.size(), 16u);
        for (std::size_t i = 0; i < 12; ++i) EXPECT_EQ(fields[i], b.at(keys[i]).get<double>()) << keys[i];
        // Each number is the shortest text that reads back the same: one
        // significant digit less no longer does.
        std::istringstream texts(lines[k + 1]);
        // Counts the significant digits of a cell: the exponent, sign, point, and leading and
        // trailing zeros are dropped. "0.125" leaves "125", so it is printed again with two
        // digits, and the result must not read back as 0.125.
        for (std::string f; std::getline(texts, f, ',');) {
            std::string digits;
            for (char ch : f.substr(0, f.find('e')))
                if (std::isdigit(static_cast<unsigned char>(ch))) digits += ch;
            digits.erase(0, digits.find_first_not_of('0'));
            digits.erase(digits.find_last_not_of('0') + 1);
            // A number with one significant digit cannot be shortened, and zero leaves no digits
            // at all.
            if (digits.size() <= 1) continue;
            char shorter[40];
            std::snprintf(shorter, sizeof shorter, "%.*g", static_cast<int>(digits.size() - 1), std::stod(f));
            EXPECT_NE(std::stod(shorter), std::stod(f)) << f << " is longer than it needs to be";
        }
        // Columns 12 to 14 hold the colours and column 15 the seed level.
        for (std::size_t p = 0; p < 3; ++p) EXPECT_EQ(fields[12 + p], b.at("colour")[p].get<double>());
        EXPECT_EQ(fields[15], b.at("seed_level").get<double>());
    }
}

// Standard output is the default target when a single image is given without any output option.
TEST(streams, no_output_named_prints_the_json) {
    const process_result r = run_spots({"detect", data_file("rgb8-strips.tif")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(nlohmann::json::parse(r.out).at("image").at("file"), data_file("rgb8-strips.tif"));
}

TEST(streams, dash_reads_standard_input) {
    // The last argument, "-", makes the program read standard input; the file named after the list
    // is what the test feeds into it.
    const process_result r = run_spots({"detect", "--json", "-", "-"}, data_file("palette.png"));
    ASSERT_EQ(r.status, 0) << r.err;
    const nlohmann::json doc = nlohmann::json::parse(r.out);
    // The document repeats the argument as given, since a stream has no file name.
    EXPECT_EQ(doc.at("image").at("file"), "-");
    const owned_buffer<double> pixels = expected_pixels({"palette.png", pixels::rgb8});
    expect_same_blobs(doc, *pixels, 255, detector_parameters{}, nullptr);
}

// A stream is judged by its first bytes and read no further than its header
// says: an endless stream of zeros or of pixels is refused at once.
TEST(streams, standard_input_is_refused_at_once_when_no_image_or_too_large) {
    temp_dir dir;
    // The header claims ten thousand million pixels, but only 4096 bytes follow. The refusal must
    // therefore come from the header.
    write_file(dir.file("huge.pgm"), "P5\n100000 100000\n255\n" + std::string(4096, '\0'));
    // Takes a complete image and adds text behind it. The run has to succeed, so the reader must
    // stop at the end of the pixels.
    write_file(dir.file("trailing.pgm"),
               read_file(data_file("grey8.pgm")) + "bytes after the image are not read");
    // The row that succeeds must stay last. It creates out.json, and the rows before it check that
    // this file does not exist.
    const struct {
        const char* name;
        std::string input;
        const char* message;  // "" for success
    } cases[] = {
        {"endless zeros", "/dev/zero", "unknown image format (not PNG, JPEG, TIFF, PGM or PPM)"},
        {"nothing", "/dev/null", "empty input, not an image"},
        {"a size no memory holds", dir.file("huge.pgm"), " of memory at its peak, "},
        {"an image followed by more bytes", dir.file("trailing.pgm"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // /dev/zero has no end, so this call returns only if the program stops reading by itself.
        const process_result r = run_spots({"detect", "--json", dir.file("out.json"), "-"}, c.input);
        if (*c.message == '\0') {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(load_json(dir.file("out.json")).at("image").at("rows"), 48);
            continue;
        }
        EXPECT_EQ(r.status, 1);
        // The message must name standard input instead of a path, give the reason and fit on one
        // line.
        EXPECT_EQ(r.err.rfind("spots: standard input: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
        EXPECT_FALSE(file_exists(dir.file("out.json")));
    }
    // The sweep reads standard input the same way.
    const process_result sweep =
        run_spots({"sweep", "-q", "--report", dir.file("sweep.html"), "--dmax", "0.1,0.2", "-"},
                  "/dev/zero");
    EXPECT_EQ(sweep.status, 1);
    // The whole text is compared, so -q must leave the error message as it is.
    EXPECT_EQ(sweep.err, "spots: standard input: unknown image format (not PNG, JPEG, TIFF, PGM or PPM)\n");
}

// --- Bad values. -------------------------------------------------------------

using bad_case = refusal_case;  // the arguments go before the image

// A fixture class without state: each test makes its own temporary folder.
class bad_values : public ::testing::TestWithParam<bad_case> {};

// @DATA@ stands for the fixture folder, @TMP@ for the test's own folder
// (which holds small.pgm, a 2 x 2 grey picture).

TEST_P(bad_values, are_refused_with_a_clear_message_and_nothing_written) {
    temp_dir dir;
    // The bad arguments come right after the subcommand. A good output and a good image follow, so
    // that the bad value is the only reason to fail.
    std::vector<std::string> args{"detect"};
    for (const std::string& a : GetParam().args) {
        std::string s = a;
        // One placeholder of each kind is replaced per argument. The numbers 6 and 5 are the
        // lengths of @DATA@ and @TMP@.
        const std::size_t at = s.find("@DATA@");
        if (at != std::string::npos) s.replace(at, 6, std::string(SPOTS_DATA_DIR));
        const std::size_t tmp = s.find("@TMP@");
        if (tmp != std::string::npos) s.replace(tmp, 5, dir.path());
        args.push_back(s);
    }
    std::string message = GetParam().message;
    // The expected message may quote a path in the temporary folder, which is known only at run
    // time.
    if (message.find("@TMP@") != std::string::npos) message.replace(message.find("@TMP@"), 5, dir.path());
    args.push_back("--json");
    args.push_back(dir.file("out.json"));
    args.push_back(data_file("rgb8.png"));
    // The header takes 11 bytes and the four samples 4, which gives the length 15. The samples
    // have the value 1, so the file has no zero bytes.
    write_file(dir.file("small.pgm"), std::string("P5\n2 2\n255\n\1\1\1\1", 15));
    const process_result r = run_spots(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The table may hold just the start or the middle of a message, so the text is searched for.
    // The prefix is checked on its own below.
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.rfind("spots: ", 0), 0u) << r.err;
    // A refused value must stop the run before the good output is created.
    EXPECT_FALSE(file_exists(dir.file("out.json")));
}

// Covers bad syntax, values out of range and conflicts that show only once the image is known,
// such as a mask of another size. The row number is part of the test name, so a row inserted in
// the middle renames the tests after it.
const bad_case bad_cases[] = {
    {{"--lowsc", "0"}, "--lowsc: expected an integer of at least 1, got '0'"},
    {{"--lowsc", "-2"}, "--lowsc: expected an integer of at least 1"},
    {{"--lowsc", "two"}, "--lowsc: expected an integer"},
    {{"--roi-side", "3"}, "--roi-side: expected 0 or an even number from 2 to 18, got '3'"},
    {{"--roi-side", "20"}, "--roi-side: expected 0 or an even number from 2 to 18"},
    {{"--roi-side", "-2"}, "--roi-side: expected 0 or an even number from 2 to 18"},
    {{"--miter", "-1"}, "--miter: expected an integer of at least 0, got '-1'"},
    {{"--miter", "2.5"}, "--miter: expected an integer"},
    // Each pass costs a sweep over the coarse pixels: the work is bounded.
    {{"--miter", "101"}, "--miter: expected an integer of at most 100, got '101'"},
    {{"--miter", "2147483647"}, "--miter: expected an integer of at most 100"},
    {{"--dmax", "nan"}, "--dmax: expected a finite number, got 'nan'"},
    {{"--dmax", "inf"}, "--dmax: expected a finite number"},
    {{"--dmax", "0.1x"}, "--dmax: expected a finite number"},
    {{"--dmax", ""}, "--dmax: expected a finite number"},
    {{"--cmin", "-inf"}, "--cmin: expected a finite number"},
    {{"--minc", "1e999"}, "--minc: expected a finite number"},
    {{"--amin", "2147483648"}, "--amin: expected an integer from -2147483648 to 2147483647"},
    {{"--amin", "-2147483649"}, "--amin: expected an integer from -2147483648 to 2147483647"},
    {{"--amin", "1e3"}, "--amin: expected an integer"},
    {{"-j", "0"}, "--jobs: expected a number of threads from 1 to 1024, got '0'"},
    {{"--jobs", "many"}, "--jobs: expected a number of threads"},
    {{"--threads", "0"}, "--threads: expected a number of threads from 1 to 1024, got '0'"},
    {{"--threads", "2x"}, "--threads: expected a number of threads"},
    {{"--mask", "@TMP@/missing.png"}, "mask @TMP@/missing.png: No such file or directory"},
    {{"--mask", "@DATA@/rgb8.png"}, "not a grey image (3 planes)"},
    {{"--mask", "@TMP@/small.pgm"}, "is 2x2 pixels, the image 64x48"},
    {{"--ellipses", "@TMP@/e.bmp"}, "unknown picture format"},
    {{"--overlay", "@TMP@/o"}, "unknown picture format"},
    {{"--csv", "@TMP@/{nmae}.csv"}, "unknown placeholder"},
    {{"--bogus"}, "--bogus"},
    {{"--labels", "-", "--csv", "-"}, "only one output can go to standard output"},
    // Values that can only give an empty result, with the range that makes sense.
    {{"--cmin", "1.5"}, "--cmin: expected a number of at most 1 (a fraction of the support; above 1 no blob is found), got '1.5'"},
    {{"--dmax", "0"}, "--dmax: expected a number above 0 (a colour distance, samples being 0..1), got '0'"},
    // A negative dmax acts as its absolute value (distances are compared
    // squared): refused by the same rule, without a claim that it finds nothing.
    {{"--dmax", "-0.2"}, "--dmax: expected a number above 0 (a colour distance, samples being 0..1), got '-0.2'"},
    {{"--lowsc", "7"}, "rgb8.png: --lowsc 7: a 64x48 image has 7 pyramid levels, so --lowsc must be from 1 to 6"},
    {{"--line-colour", "puce"}, "--line-colour: expected a colour name (black, white, red, green, blue, yellow, cyan, magenta, orange) or #rrggbb, got 'puce'"},
    {{"--line-colour", "#12345g"}, "--line-colour: expected a colour name"},
    {{"--line-width", "0"}, "--line-width: expected a width in pixels from 1 to 1000, got '0'"},
    // Mistyped options name the nearest one.
    {{"--dmx", "0.2"}, "The following argument was not expected: --dmx; did you mean '--dmax'?"},
    {{"--overlya=o.png"}, "did you mean '--overlay'?"},
};

// Named after the option and the row, so that the names stay the same from run to run.
std::string bad_case_name(const ::testing::TestParamInfo<bad_case>& info) {
    // Dashes are dropped because test names may not hold them: the first two rows become lowsc_0
    // and lowsc_1. Without the row number, rows for the same option would clash.
    std::string name;
    for (char ch : info.param.args.front())
        if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
    return name + "_" + std::to_string(info.index);
}

INSTANTIATE_TEST_SUITE_P(options, bad_values, ::testing::ValuesIn(bad_cases), bad_case_name);

TEST(bad_values, a_mistyped_subcommand_names_the_nearest) {
    // One letter short of detect, so a suggestion is expected.
    const process_result near = run_spots({"detec", data_file("rgb8.png")});
    EXPECT_EQ(near.status, 1);
    EXPECT_EQ(near.out, "");
    EXPECT_EQ(near.err, "spots: unknown subcommand 'detec'; did you mean 'detect'?\n");
    // Nothing is close to this word, so the message lists the subcommands instead of guessing.
    const process_result far = run_spots({"frobnicate", data_file("rgb8.png")});
    EXPECT_EQ(far.status, 1);
    EXPECT_EQ(far.err.rfind("spots: unknown subcommand 'frobnicate'; the subcommands are detect", 0), 0u)
        << far.err;
    // An unknown option that resembles no other must be refused without a suggestion.
    const process_result option = run_spots({"detect", "--zzzzzzzz", data_file("rgb8.png")});
    EXPECT_EQ(option.status, 1);
    EXPECT_EQ(option.err.find("did you mean"), std::string::npos) << option.err;
}

TEST(bad_values, no_image_or_no_command) {
    // A subcommand without an image must say which argument is required.
    const process_result none = run_spots({"detect"});
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("IMAGE is required"), std::string::npos) << none.err;
    // With no arguments at all, the run fails but must still mention detect, so that the user
    // learns what to type.
    const process_result nothing = run_spots({});
    EXPECT_EQ(nothing.status, 1);
    EXPECT_NE(nothing.err.find("detect"), std::string::npos) << nothing.err;
}

// --- Unreadable and broken files. --------------------------------------------

TEST(broken_files, give_one_line_naming_the_file) {
    temp_dir dir;
    const std::string png = read_file(data_file("rgb8.png"));
    const std::string jpg = read_file(data_file("rgb.jpg"));
    const std::string tif = read_file(data_file("rgb8-strips.tif"));
    // Files cut in half keep their first bytes, so the format is recognised and the message comes
    // from its decoder. In p3.ppm the type 20531 is the two characters "P3" as one number, 80 *
    // 256 + 51. In tall.pgm zero columns make zero pixels, yet the size must be refused as too
    // large.
    const struct {
        const char* name;
        std::string bytes;
        const char* reason;
    } cases[] = {
        {"notes.txt", "just some text\n", "unknown image format"},
        {"empty.png", "", "empty file"},
        {"cut.png", png.substr(0, png.size() / 2), "PNG:"},
        {"cut.jpg", jpg.substr(0, jpg.size() / 2), "JPEG:"},
        {"cut.tif", tif.substr(0, tif.size() / 2), "TIFF:"},
        {"cut.ppm", read_file(data_file("rgb8.ppm")).substr(0, 500), "File size and PNM header mismatch"},
        {"p3.ppm", "P3\n1 1\n255\n0 0 0\n", "PNM type 20531 not supported"},
        {"tall.pgm", "P5\n0 2147483647\n255\n", "PNM image of 0 x 2147483647 is too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name);
        // The broken files have different names, while out.json is shared, so a file left by one
        // row would fail the check in the next.
        write_file(path, c.bytes);
        const process_result r = run_spots({"detect", "--json", dir.file("out.json"), path});
        EXPECT_EQ(r.status, 1);
        const auto lines = lines_of(r.err);
        // Must hold before lines[0] is read below.
        ASSERT_EQ(lines.size(), 1u) << r.err;
        EXPECT_EQ(lines[0].rfind("spots: " + path + ": ", 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find(c.reason), std::string::npos) << lines[0];
        EXPECT_FALSE(file_exists(dir.file("out.json")));
    }
    // A path that does not exist gets the system's own error text, with no format name in front.
    const process_result missing = run_spots({"detect", dir.file("nothing.png")});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "spots: " + dir.file("nothing.png") + ": No such file or directory\n");
}

TEST(broken_files, a_failed_write_is_reported_and_leaves_no_file) {
    temp_dir dir;
    // "plain" is a regular file, so plain/out.json asks for a folder where a file already stands.
    write_file(dir.file("plain"), "x");
    // A folder that cannot be made, and a device that is full.
    const process_result r = run_spots({"detect", "--json", dir.file("plain/out.json"), "--csv",
                                        dir.file("ok.csv"), data_file("rgb8.png")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("--json " + dir.file("plain/out.json") + ": cannot create"), std::string::npos) << r.err;
    // The outputs fail separately: the CSV is written although the JSON could not be.
    EXPECT_TRUE(file_exists(dir.file("ok.csv")));
    // On Linux, opening /dev/full works and writing to it fails with "No space left on device",
    // which tests the error at write time.
    const process_result full = run_spots({"detect", "--csv", "/dev/full", data_file("rgb8.png")});
    EXPECT_EQ(full.status, 1);
    EXPECT_NE(full.err.find("cannot write /dev/full: No space left on device"), std::string::npos) << full.err;
    // An exact list also catches temporary files left behind by either run.
    EXPECT_EQ(list_files(dir.path()), (std::vector<std::string>{"ok.csv", "plain"}));
}

TEST(broken_files, a_table_that_fails_part_way_leaves_the_old_file_alone) {
    // The tables are written as the blobs are walked; a file-size limit of a
    // few kilobytes stops them part way.
    temp_dir dir;
    write_file(dir.file("out.json"), "old");
    // The shell sets a file-size limit and then replaces itself with the program. Ignoring XFSZ
    // survives exec, so a write over the limit returns an error instead of killing the process.
    // The first word after the script becomes $0, which is why the program's path stands there.
    const process_result r = run_process(
        {"/bin/sh", "-c", "ulimit -f 8; trap '' XFSZ; exec \"$0\" \"$@\"", spots_path(), "detect",
         "--json", dir.file("out.json"), "--csv", dir.file("out.csv"), example_photo});
    EXPECT_EQ(r.status, 1);
    // Both tables must be reported: the failure of the first does not stop the attempt at the
    // second.
    for (const char* name : {"out.json", "out.csv"})
        EXPECT_NE(r.err.find("cannot write " + dir.file(name) + ": File too large"), std::string::npos)
            << r.err;
    // The old content survives, and the folder holds neither a partial out.csv nor a temporary
    // file.
    EXPECT_EQ(read_file(dir.file("out.json")), "old");
    EXPECT_EQ(list_files(dir.path()), (std::vector<std::string>{"out.json"}));
}

// The same table as spotfind's: one writer behind both.
TEST(broken_files, outputs_go_through_links_and_never_harm_an_old_file) {
    // Runs the shared output cases with a function that builds the command line from an input and
    // an output path. The ellipses picture is the output under test.
    for (const output_case& c : output_cases())
        run_output_case(c, [](const std::string& in, const std::string& out) {
            return std::vector<std::string>{spots_path(), "detect", "-q", "--ellipses", out, in};
        });
}

// Here the input fails and not the write, so the old output must not be touched at all.
TEST(broken_files, an_existing_output_survives_a_failed_run) {
    temp_dir dir;
    write_file(dir.file("out.json"), "old");
    // The PNG signature is complete, so the file is taken for a PNG and fails later, while
    // decoding.
    write_file(dir.file("bad.png"), "\x89PNG\r\n\x1a\n broken");
    const process_result r = run_spots({"detect", "--json", dir.file("out.json"), dir.file("bad.png")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(dir.file("out.json")), "old");
}

// --- Batches. ---------------------------------------------------------------

TEST(batch, one_broken_file_fails_alone) {
    temp_dir dir;
    const std::string in = dir.file("in");
    fs::create_directory(in);
    for (const char* f : {"rgb8.png", "grey8.pgm", "rgb.jpg"}) fs::copy_file(data_file(f), in + "/" + f);
    const std::string png = read_file(data_file("rgb16.png"));
    // Removing the last 40 bytes keeps the header and most of the data, so the error shows up late
    // in the decoding.
    write_file(in + "/broken.png", png.substr(0, png.size() - 40));
    write_file(in + "/readme.txt", "not an image, skipped\n");
    // The names given to --json and --overlay are relative to --out-dir, and {name} becomes the
    // file name without its extension.
    const process_result r = run_spots({"detect", "-j", "3", "--out-dir", dir.file("out"), "--json",
                                        "{name}.json", "--overlay", "{name}.overlay.png", in});
    // One failed image makes the exit status 1, although the other three are written.
    EXPECT_EQ(r.status, 1);
    ASSERT_EQ(lines_of(r.err).size(), 2u) << r.err;
    // The error comes first and the note on skipped files last, even with three jobs running.
    EXPECT_EQ(r.err.rfind("spots: " + in + "/broken.png: PNG:", 0), 0u) << r.err;
    EXPECT_EQ(lines_of(r.err)[1], "spots: skipped 1 file that is not an image: " + in + "/readme.txt");
    // Three good images with two outputs each make six files. Nothing is written for the broken
    // one.
    EXPECT_EQ(list_files(dir.file("out")),
              (std::vector<std::string>{"grey8.json", "grey8.overlay.png", "rgb.json",
                                        "rgb.overlay.png", "rgb8.json", "rgb8.overlay.png"}));
    EXPECT_EQ(load_json(dir.file("out/rgb8.json")).at("image").at("file"), in + "/rgb8.png");
}

// Entries left out for anything but not being images are failures of the
// batch, each reported; the rest of the folder is still processed.
TEST(batch, unusable_entries_of_a_folder_are_reported_and_fail_it) {
    temp_dir dir;
    const std::string in = dir.file("in");
    fs::create_directory(in);
    fs::copy_file(data_file("grey8.pgm"), in + "/good.pgm");
    // The link points to itself, so following it fails with too many levels.
    fs::create_symlink("loop.png", in + "/loop.png");
    fs::create_symlink("missing.jpg", in + "/dangling.jpg");
    fs::create_symlink("missing", in + "/notes");  // not an image by its name
    // A folder whose name looks like an image is reported, in contrast to the plain folder below.
    fs::create_directory(in + "/sub.tif");
    fs::create_directory(in + "/sub");  // folders inside are not searched
    const process_result r =
        run_spots({"detect", "-q", "--out-dir", dir.file("out"), "--json", "{name}.json", in});
    EXPECT_EQ(r.status, 1);
    // The three messages come in the order of the names. The entries "notes" and "sub" do not look
    // like images and get no line.
    EXPECT_EQ(lines_of(r.err),
              (std::vector<std::string>{
                  "spots: " + in + "/dangling.jpg: symbolic link to a missing file",
                  "spots: " + in + "/loop.png: Too many levels of symbolic links",
                  "spots: " + in + "/sub.tif: a folder, not an image file"}))
        << r.err;
    // The good image is processed although its neighbours cannot be used.
    EXPECT_EQ(list_files(dir.file("out")), std::vector<std::string>{"good.json"});
}

// A batch holds only as many images as fit the memory: the others wait,
// and an image that alone does not fit fails while the rest go on.
TEST(batch, images_are_held_only_as_memory_allows) {
    temp_dir dir;
    const std::string in = dir.file("in");
    fs::create_directory(in);
    // Four copies of the photo, one for each of the four jobs, so that the memory limit and not
    // the job count decides how many run at once.
    for (const char* name : {"a.ppm", "b.ppm", "c.ppm", "d.ppm"}) fs::copy_file(example_photo, in + "/" + name);
    // Claims 9 megapixels: refused from its header, before its pixels are read.
    write_file(in + "/big.pgm", "P5\n3000 3000\n255\nabc");
    std::map<std::string, process_result> runs;
    // The first run has no limit and the second one of 40 MB. Both are kept under their setting,
    // so that their outputs can be compared afterwards.
    for (const char* memory : {"", "40"}) {
        std::vector<std::string> args = {"detect", "-q", "-j", "4", "--json", "-", in};
        // Inserted behind the subcommand, because the option belongs to detect.
        if (*memory) args.insert(args.begin() + 1, {"--memory", memory});
        runs[memory] = run_spots(args);
        // big.pgm fails in both runs, but for different reasons.
        EXPECT_EQ(runs[memory].status, 1);
    }
    // Without a limit the claim gets as far as the reader.
    EXPECT_NE(runs[""].err.find("File size and PNM header mismatch"), std::string::npos) << runs[""].err;
    const std::string& err = runs["40"].err;
    EXPECT_EQ(lines_of(err).size(), 1u) << err;
    EXPECT_EQ(err.rfind("spots: " + in + "/big.pgm: needs about ", 0), 0u) << err;
    const std::string end = " MB of memory at its peak, 40.0 MB are available\n";
    // The estimate in the middle of the message is left open and only the ending is fixed.
    // std::min keeps the subtraction from wrapping around if the message is shorter than that.
    EXPECT_EQ(err.substr(err.size() - std::min(err.size(), end.size())), end) << err;
    // A photo needs about 23 MB: one at a time, all done, with the same results.
    EXPECT_EQ(runs["40"].out, runs[""].out);
    EXPECT_EQ(lines_of(runs["40"].out).size(), 4u);
}

// An image is judged by what its read holds: a region of a tiled TIFF or a
// PGM (read from the file as decoded) fits a limit below the file's size;
// the whole file does not, nor a region of a PNG or a striped TIFF, whose
// page is decoded whole.
TEST(batch, a_region_is_judged_by_what_its_read_holds) {
    if (!file_exists("/usr/bin/vips")) GTEST_SKIP() << "needs the vips command (libvips-tools)";
    temp_dir dir;
    constexpr int cols = 600, rows = 50000;  // 30 MB of grey samples
    std::string pgm = "P5\n" + std::to_string(cols) + " " + std::to_string(rows) + "\n255\n";
    // A chessboard with squares of 40 pixels, grey 30 and 200. Row 0, column 40 gives (0 + 1) % 2
    // = 1, so that square is light.
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) pgm.push_back(static_cast<char>((r / 40 + c / 40) % 2 ? 200 : 30));
    const std::string image = dir.file("tall.pgm");
    write_file(image, pgm);
    const std::string tiled = dir.file("tiled.tif"), strips = dir.file("strips.tif"), png = dir.file("tall.png");
    // The tool writes the same pixels as a tiled TIFF, a striped TIFF and a PNG. A failure here
    // stops the test, since the cases below need these files.
    ASSERT_EQ(run_process({"/usr/bin/vips", "tiffsave", image, tiled, "--tile"}).status, 0);
    ASSERT_EQ(run_process({"/usr/bin/vips", "tiffsave", image, strips}).status, 0);
    ASSERT_EQ(run_process({"/usr/bin/vips", "pngsave", image, png}).status, 0);
    // The tiled file must be larger than the 25 MB limit; otherwise a region that fits would prove
    // nothing.
    ASSERT_GT(fs::file_size(tiled), 30000000u);
    // Left, top, width and height. Row 30000 lies deep in the file, so a reader that kept
    // everything above it would need more than the region.
    const std::string region = "100,30000,256,256";
    // region.c_str() stays valid because the string outlives the table. A null region means the
    // whole image.
    const struct {
        const char* name;
        std::string file;
        const char* region;
        bool fits;
    } cases[] = {
        {"a region of a tiled TIFF", tiled, region.c_str(), true},
        {"a region of a PGM", image, region.c_str(), true},
        {"a whole tiled TIFF", tiled, nullptr, false},
        {"a whole PGM", image, nullptr, false},
        {"a region of a striped TIFF", strips, region.c_str(), false},
        {"a region of a PNG", png, region.c_str(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"detect", "-q", "--memory", "25", "--json", "-", c.file};
        // Null leaves the option out, so the same loop handles whole images.
        if (c.region) args.insert(args.begin() + 1, {"--region", c.region});
        const process_result r = run_spots(args);
        if (c.fits) {
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            const nlohmann::json doc = nlohmann::json::parse(r.out);
            EXPECT_EQ(doc.at("image").at("rows"), 256);
            // A region of 256 pixels spans more than six squares each way, so a chessboard read
            // correctly gives well over ten blobs.
            EXPECT_GT(doc.at("blob_count").get<int>(), 10);
            continue;
        }
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        // The refusal must name the file and give an estimate, with nothing on standard output.
        EXPECT_EQ(r.err.rfind("spots: " + c.file + ": needs about ", 0), 0u) << r.err;
        const std::string end = " MB of memory at its peak, 25.0 MB are available\n";
        EXPECT_EQ(r.err.substr(r.err.size() - std::min(r.err.size(), end.size())), end) << r.err;
    }
}

TEST(batch, results_do_not_depend_on_the_number_of_threads) {
    temp_dir dir;
    const std::string in = dir.file("in");
    fs::create_directory(in);
    // Copies the fixtures and the photo into one folder, which mixes small and larger images, so
    // parallel jobs are likely to finish out of order.
    for (const format_case& c : format_cases()) fs::copy_file(data_file(c.file), in + "/" + c.file);
    fs::copy_file(example_photo, in + "/chelsea.ppm");
    std::map<int, process_result> runs;
    for (const int jobs : {1, 8}) {
        const process_result r = run_spots({"detect", "-j", std::to_string(jobs), "--json", "-", in});
        ASSERT_EQ(r.status, 0) << r.err;
        runs[jobs] = r;
    }
    // A plain comparison of the text covers the numbers, their spelling and the order of the
    // lines.
    EXPECT_EQ(runs[1].out, runs[8].out);
    const auto lines = lines_of(runs[1].out);
    // One JSON line per fixture, plus one for the photo.
    ASSERT_EQ(lines.size(), format_cases().size() + 1);
    // Input order: the folder's files sorted by name.
    std::vector<std::string> files;
    for (const std::string& line : lines)
        files.push_back(nlohmann::json::parse(line).at("image").at("file").get<std::string>());
    // With equal outputs, checking one run is enough to prove the order for both.
    EXPECT_TRUE(std::is_sorted(files.begin(), files.end()));
}

TEST(batch, all_outputs_are_byte_identical_for_any_jobs_and_threads) {
    temp_dir dir;
    const std::string in = dir.file("in");
    fs::create_directory(in);
    std::set<std::string> stems;
    for (const format_case& c : format_cases()) {
        // One file per name: {name} drops the extension.
        const std::string stem = fs::path(c.file).stem().string();
        // insert reports false for a stem already seen. rgb8.ppm is the first file with the stem
        // rgb8, so rgb8.png and the others of that stem are left out.
        if (!stems.insert(stem).second) continue;
        fs::copy_file(data_file(c.file), in + "/" + c.file);
    }
    fs::copy_file(example_photo, in + "/chelsea.ppm");
    // Images at once and threads per image, as given or shared out.
    const std::vector<std::vector<std::string>> runs = {
        {"-j", "1", "--threads", "1"}, {"-j", "8"}, {"-j", "2", "--threads", "5"}, {}};
    for (std::size_t k = 0; k < runs.size(); ++k) {
        // Each setting writes to its own folder, out0 to out3. No output option is given, so the
        // default set is produced.
        std::vector<std::string> args = {"detect", "-q", "--out-dir", dir.file("out" + std::to_string(k))};
        args.insert(args.end(), runs[k].begin(), runs[k].end());
        args.push_back(in);
        const process_result r = run_spots(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
    }
    const auto one = list_files(dir.file("out0"));
    // Five outputs per image. The photo was copied without adding its stem to the set, hence the
    // extra 1.
    EXPECT_EQ(one.size(), 5 * (stems.size() + 1));
    // The first run, with one job and one thread, is the reference for the other three. Comparing
    // the lists first catches extra files, which the loop over the reference names would miss.
    for (std::size_t k = 1; k < runs.size(); ++k) {
        const std::string out = "out" + std::to_string(k);
        EXPECT_EQ(list_files(dir.file(out)), one);
        for (const std::string& f : one)
            EXPECT_EQ(read_file(dir.file("out0/" + f)), read_file(dir.file(out + "/" + f))) << out << "/" << f;
    }
    // Names the five default outputs once, so that a wrong but equal set in all folders would
    // still fail.
    for (const char* suffix : {".blobs.json", ".blobs.csv", ".ellipses.png", ".labels.png", ".overlay.png"})
        EXPECT_TRUE(file_exists(dir.file(std::string("out0/chelsea.ppm") + suffix))) << suffix;
}

TEST(batch, output_names_must_not_collide) {
    temp_dir dir;
    // Two images and one fixed name: the second result would replace the first.
    const process_result same = run_spots({"detect", "--json", dir.file("all.json"),
                                           data_file("rgb8.png"), data_file("grey8.png")});
    EXPECT_EQ(same.status, 1);
    EXPECT_NE(same.err.find("would be written for " + data_file("rgb8.png") + " and for " + data_file("grey8.png")),
              std::string::npos) << same.err;
    EXPECT_NE(same.err.find("put {name} in the name"), std::string::npos);
    // Both inputs have the stem rgb8, so {name} alone gives rgb8.json twice.
    const process_result stems = run_spots({"detect", "--out-dir", dir.path(), "--json", "{name}.json",
                                            data_file("rgb8.png"), data_file("rgb8.ppm")});
    EXPECT_EQ(stems.status, 1);
    EXPECT_NE(stems.err.find("rgb8.json: would be written for"), std::string::npos) << stems.err;
    EXPECT_NE(stems.err.find("{ext} tells files of the same name apart"), std::string::npos);
    // {ext} separates them, which shows that the advice in the message works.
    const process_result ext = run_spots({"detect", "--out-dir", dir.file("ext"), "--json", "{name}.{ext}.json",
                                          data_file("rgb8.png"), data_file("rgb8.ppm")});
    EXPECT_EQ(ext.status, 0) << ext.err;
    EXPECT_EQ(list_files(dir.file("ext")), (std::vector<std::string>{"rgb8.png.json", "rgb8.ppm.json"}));
    // Removed so that the last check can demand a folder holding nothing but the input.
    fs::remove_all(dir.file("ext"));
    // Unlike JSON, which is sent as one line per image, CSV tables of several images are refused
    // on standard output.
    const process_result two_pictures = run_spots(
        {"detect", "--csv", "-", data_file("rgb8.png"), data_file("grey8.png")});
    EXPECT_EQ(two_pictures.status, 1);
    EXPECT_NE(two_pictures.err.find("several images cannot share standard output"), std::string::npos);
    write_file(dir.file("in.png"), read_file(data_file("rgb8.png")));
    // Output and input are the same path. The refusal protects the picture that is being read.
    const process_result over = run_spots({"detect", "--overlay", dir.file("in.png"), dir.file("in.png")});
    EXPECT_EQ(over.status, 1);
    EXPECT_NE(over.err.find("would overwrite an input"), std::string::npos) << over.err;
    // None of the refused runs left a file, so name clashes are found before anything is written.
    EXPECT_EQ(list_files(dir.path()), std::vector<std::string>{"in.png"});
}

TEST(batch, several_json_documents_on_standard_output_are_json_lines) {
    // Without an output option the documents go to standard output, in the order of the arguments.
    // Each must fit on one line, because a line is parsed as a whole document.
    const process_result r = run_spots({"detect", data_file("rgb8.png"), data_file("grey8.png")});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(nlohmann::json::parse(lines[0]).at("image").at("file"), data_file("rgb8.png"));
    EXPECT_EQ(nlohmann::json::parse(lines[1]).at("image").at("file"), data_file("grey8.png"));
}

TEST(batch, mask_names_may_follow_the_image) {
    temp_dir dir;
    // The image and its mask share a folder and a stem, so {dir}/{name}.mask.png resolves to
    // a.mask.png.
    fs::copy_file(data_file("rgb8.png"), dir.file("a.png"));
    fs::copy_file(data_file("mask.png"), dir.file("a.mask.png"));
    const process_result r = run_spots({"detect", "--mask", "{dir}/{name}.mask.png", "--json",
                                        "{dir}/{name}.json", dir.file("a.png")});
    ASSERT_EQ(r.status, 0) << r.err;
    const nlohmann::json doc = load_json(dir.file("a.json"));
    // The document must show the resolved mask path and not the pattern.
    EXPECT_EQ(doc.at("parameters").at("mask"), dir.file("a.mask.png"));
    const owned_buffer<int32_t> mask = expected_mask();
    const owned_buffer<double> pixels = expected_pixels({"rgb8.png", pixels::rgb8});
    // The mask is the only setting that differs from the defaults, so equal blobs show that the
    // right file was loaded.
    expect_same_blobs(doc, *pixels, 255, detector_parameters{}, mask.get());
}

TEST(batch, leaves_no_temporary_files) {
    temp_dir dir;
    const process_result r = run_spots({"detect", "--out-dir", dir.path(), data_file("rgb8.png")});
    ASSERT_EQ(r.status, 0) << r.err;
    // The list must match exactly, so one leftover temporary file is enough to fail. It also
    // records the default names, which keep the full file name with its extension.
    EXPECT_EQ(list_files(dir.path()),
              (std::vector<std::string>{"rgb8.png.blobs.csv", "rgb8.png.blobs.json",
                                        "rgb8.png.ellipses.png", "rgb8.png.labels.png",
                                        "rgb8.png.overlay.png"}));
}

TEST(batch, default_names_keep_photos_of_one_name_apart) {
    temp_dir dir;
    fs::create_directories(dir.file("photos"));
    for (const char* f : {"rgb8.png", "rgb8.ppm", "rgb.jpg"})
        fs::copy_file(data_file(f), dir.file(std::string("photos/") + f));
    // Adds a third file with the stem rgb8. Its content does not matter here, only its name.
    fs::copy_file(data_file("rgb.jpg"), dir.file("photos/rgb8.jpg"));
    const process_result r = run_spots({"detect", "-q", "--out-dir", dir.file("results"), dir.file("photos")});
    ASSERT_EQ(r.status, 0) << r.err;
    // Four images with five outputs each make 20 files. Names built from the stem alone would
    // overwrite each other and give fewer.
    EXPECT_EQ(list_files(dir.file("results")).size(), 4u * 5u);
    // Opens the JSON by its expected name and checks that it describes the photo it is named
    // after.
    for (const char* f : {"rgb8.png", "rgb8.ppm", "rgb8.jpg", "rgb.jpg"})
        EXPECT_EQ(load_json(dir.file(std::string("results/") + f + ".blobs.json")).at("image").at("file"),
                  dir.file(std::string("photos/") + f));
}

TEST(batch, files_that_are_not_images_are_listed_once_at_the_end) {
    temp_dir dir;
    fs::create_directories(dir.file("photos"));
    fs::copy_file(data_file("rgb8.png"), dir.file("photos/a.png"));
    write_file(dir.file("photos/notes.txt"), "not a picture\n");
    // Bytes that are not readable text, so that skipping is not tested on text files alone.
    write_file(dir.file("photos/data.bin"), std::string(64, '\x07'));
    write_file(dir.file("photos/README"), "read me\n");
    const std::string folder = dir.file("photos");
    // The results go beside the photos folder and not into it, so later runs on the folder do not
    // find them.
    const process_result r = run_spots({"detect", "--json", dir.file("{name}.json"), folder});
    ASSERT_EQ(r.status, 0) << r.err;
    // Skipped files do not make the run fail. README comes first because capital letters sort
    // before small ones.
    EXPECT_EQ(r.err, "spots: skipped 3 files that are not images: " + folder + "/README, " + folder +
                         "/data.bin, " + folder + "/notes.txt\n");
    const process_result v = run_spots({"detect", "-v", "--json", dir.file("{name}.json"), folder});
    ASSERT_EQ(v.status, 0) << v.err;
    // With -v the single line becomes one line per file. The detector's log comes before it, so
    // only the end of the text is compared.
    const std::string tail = "spots: skipped " + folder + "/README: not an image\nspots: skipped " +
                             folder + "/data.bin: not an image\nspots: skipped " + folder +
                             "/notes.txt: not an image\n";
    ASSERT_GE(v.err.size(), tail.size());
    EXPECT_EQ(v.err.substr(v.err.size() - tail.size()), tail);
    // With one file left, the note must switch to the singular.
    fs::remove(dir.file("photos/README"));
    fs::remove(dir.file("photos/data.bin"));
    const process_result single = run_spots({"detect", "--json", dir.file("{name}.json"), folder});
    EXPECT_EQ(single.err, "spots: skipped 1 file that is not an image: " + folder + "/notes.txt\n");
}

// --- Reports. ----------------------------------------------------------------

// The data embedded in a report page.
TEST(report, a_batch_page_holds_every_image_its_blobs_and_its_error) {
    temp_dir dir;
    fs::create_directories(dir.file("photos"));
    fs::copy_file(data_file("rgb8.png"), dir.file("photos/a.png"));
    fs::copy_file(data_file("grey8.pgm"), dir.file("photos/b.pgm"));
    // The first 100 bytes still identify a PNG, so the file counts as a broken image and not as
    // one to skip.
    write_file(dir.file("photos/c.png"), read_file(data_file("rgb8.png")).substr(0, 100));
    const process_result r = run_spots({"detect", "--report", dir.file("out/index.html"), "--json",
                                        dir.file("{name}.json"), dir.file("photos")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // If the page has no data block, this is null and the at() calls below throw, which fails the
    // test.
    const nlohmann::json data = report_data(dir.file("out/index.html"));
    ASSERT_EQ(data.at("entries").size(), 3u);
    EXPECT_EQ(data.at("kind"), "batch");
    for (const char* stem : {"a", "b"}) {
        // Entries follow the sorted file names, so the letter gives the index: 'a' is 0 and 'b' is
        // 1.
        const nlohmann::json& e = data.at("entries")[stem[0] - 'a'];
        EXPECT_EQ(e.at("title"), dir.file(std::string("photos/") + stem + (stem[0] == 'a' ? ".png" : ".pgm")));
        EXPECT_EQ(e.at("error"), "");
        // The page and the JSON file come from the same run and must hold equal blobs.
        EXPECT_EQ(e.at("blobs"), load_json(dir.file(std::string(stem) + ".json")).at("blobs"));
        // Picture paths in the page are relative to the page's folder, hence the "out/" in front.
        EXPECT_TRUE(file_exists(dir.file("out/" + e.at("overlay").get<std::string>())));
        EXPECT_TRUE(file_exists(dir.file("out/" + e.at("thumbnail").get<std::string>())));
    }
    const std::string error = data.at("entries")[2].at("error");
    EXPECT_FALSE(error.empty());
    // The broken image keeps its entry, and the page gives the same reason as standard error,
    // without the prefix and the path.
    EXPECT_NE(r.err.find("spots: " + dir.file("photos/c.png") + ": " + error + "\n"), std::string::npos) << r.err;
    // list_files leaves out folders, so the pictures found above must lie in a folder beside the
    // page.
    EXPECT_EQ(list_files(dir.file("out")), std::vector<std::string>{"index.html"});
    // A name that would end the script holding the data stays data.
    fs::create_directories(dir.file("odd/<"));
    // The slash in the closing tag splits the name, so "<" is a folder and the rest is the file.
    // Together the path reads like the end of a script.
    fs::copy_file(data_file("rgb8.png"), dir.file("odd/</script><!--x.png"));
    const process_result odd = run_spots({"detect", "--report", dir.file("odd.html"),
                                          dir.file("odd/</script><!--x.png")});
    ASSERT_EQ(odd.status, 0) << odd.err;
    // report_data cuts at the first closing tag, so the title comes back whole only if the page
    // has escaped it.
    EXPECT_EQ(report_data(dir.file("odd.html")).at("entries")[0].at("title"),
              dir.file("odd/</script><!--x.png"));
    // A report alone writes nothing else.
    const process_result alone = run_spots({"detect", "--report", dir.file("alone.html"), data_file("rgb8.png")});
    ASSERT_EQ(alone.status, 0) << alone.err;
    // Naming a report counts as naming an output, so the JSON is not printed as well.
    EXPECT_EQ(alone.out, "");
}

TEST(report, sweep_cards_hold_the_blobs_of_the_detect_command_they_show) {
    temp_dir dir;
    // Three values of dmax and two of amin give six cards. cmin has one value, so it applies to
    // each card and adds no axis.
    const process_result r = run_spots({"sweep", "-q", "--report", dir.file("sweep.html"), "--dmax",
                                        "0.1:0.2:0.05", "--amin", "5,30", "--cmin", "0.6",
                                        data_file("rgb8.png")});
    ASSERT_EQ(r.status, 0) << r.err;
    const nlohmann::json data = report_data(dir.file("sweep.html"));
    EXPECT_EQ(data.at("kind"), "sweep");
    EXPECT_EQ(data.at("axes")[0].at("name"), "dmax");
    // Axis values are text. The step from 0.1 by 0.05 must read 0.15 and show no rounding digits.
    EXPECT_EQ(data.at("axes")[0].at("values"), (std::vector<std::string>{"0.1", "0.15", "0.2"}));
    EXPECT_EQ(data.at("axes")[1].at("values"), (std::vector<std::string>{"5", "30"}));
    ASSERT_EQ(data.at("entries").size(), 6u);
    // dmax runs along the columns and amin down the rows, so index 4 is 1 * 3 + 1: amin 30 and
    // dmax 0.15.
    const nlohmann::json& cell = data.at("entries")[4];  // second row, second column
    EXPECT_EQ(cell.at("title"), "dmax 0.15 \u00b7 amin 30");
    const std::string command = cell.at("command");
    // The command holds the swept values, then the fixed option, then the image behind "--", which
    // keeps a file name from being read as an option.
    EXPECT_EQ(command, "spots detect --dmax 0.15 --amin 30 --cmin 0.6 --overlay overlay.png -- " + data_file("rgb8.png"));
    // Runs the same settings with JSON on standard output in place of the overlay, so that the
    // blobs can be compared.
    const process_result again = run_spots({"detect", "--dmax", "0.15", "--amin", "30", "--cmin", "0.6",
                                            "--json", "-", data_file("rgb8.png")});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(cell.at("blobs"), nlohmann::json::parse(again.out).at("blobs"));
    EXPECT_EQ(cell.at("parameters").at("dmax"), 0.15);
    EXPECT_EQ(cell.at("parameters").at("amin"), 30);
    EXPECT_EQ(cell.at("parameters").at("cmin"), 0.6);
    // The first card takes the first value of both axes.
    EXPECT_EQ(data.at("entries")[0].at("parameters").at("dmax"), 0.1);
    EXPECT_EQ(data.at("entries")[0].at("parameters").at("amin"), 5);
}

// The reader's options mean in a sweep what they mean in detect, the file's
// own weights (FITS blanks, alpha as a mask) included: every card's command,
// run, gives the card's blobs.
TEST(report, sweep_reads_the_image_as_detect_does) {
    // Pairs a file with the reader options it is read with. The second and third rows combine
    // weights from the file with further options, and the last one picks a pyramid level, a region
    // and a pixel limit together.
    const struct {
        const char* file;
        std::vector<std::string> options;
    } cases[] = {
        {"grey-float-blank.fits", {}},
        {"grey16-blank.fits", {"--range", "auto"}},
        {"rgba8.png", {"--alpha", "mask", "--region", "4,2,56,40"}},
        {"rgb8-pyramid.tif", {"--level", "1", "--region", "16,8,100,80", "--max-pixels", "8000"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        temp_dir dir;
        // Two values of dmax, so two cards, and neither is the default of 0.16.
        std::vector<std::string> args{"sweep", "-q", "--report", dir.file("s.html"), "--dmax", "0.12,0.2"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(data_file(c.file));
        const process_result r = run_spots(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const nlohmann::json entries = report_data(dir.file("s.html")).at("entries");
        ASSERT_EQ(entries.size(), 2u);
        for (const nlohmann::json& cell : entries) {
            std::vector<std::string> words;
            // Splits the command at white space, which works as long as no path in it contains a
            // space.
            std::istringstream command(cell.at("command").get<std::string>());
            // Turns "--overlay overlay.png" into "--json -", so that the command prints its blobs
            // instead of drawing a picture.
            for (std::string w; command >> w;)
                words.push_back(w == "--overlay" ? "--json" : w == "overlay.png" ? "-" : w);
            ASSERT_EQ(words.at(1), "detect");
            const std::string joined = cell.at("command");
            // An option left out of the printed command would be caught here by name, even if the
            // blobs happened to agree.
            for (const std::string& o : c.options) EXPECT_NE(joined.find(" " + o), std::string::npos) << joined;
            // Word 0 is the program's name. run_spots puts in the real path, so the arguments
            // start at word 1.
            const process_result detect = run_spots(std::vector<std::string>(words.begin() + 1, words.end()));
            ASSERT_EQ(detect.status, 0) << detect.err;
            EXPECT_EQ(cell.at("blobs"), nlohmann::json::parse(detect.out).at("blobs"));
            // Two empty lists would be equal too, so at least two blobs are required.
            EXPECT_GT(cell.at("blobs").size(), 1u);
        }
    }
}

TEST(report, sweep_refuses_a_third_axis_and_bad_ranges) {
    // The first message names the options in a fixed order, not in the order given. In the last
    // row the value 1 is valid and 9 is not, and one bad value refuses the whole sweep.
    const refusal_case cases[] = {
        {{"--dmax", "0.1,0.2", "--amin", "1,2", "--cmin", "0.4,0.5"},
         "spots: at most two parameters can be swept at once; got --dmax, --cmin and --amin\n"},
        {{"--dmax", "0.2:0.1:0.05"},
         "spots: --dmax: expected FIRST:LAST:STEP with LAST at least FIRST and STEP above 0, got '0.2:0.1:0.05'\n"},
        {{"--amin", "1:9:0.5"}, "spots: --amin: expected whole numbers, got '1:9:0.5'\n"},
        {{"--dmax", "0,0.1"},
         "spots: --dmax: expected a number above 0 (a colour distance, samples being 0..1), got '0'\n"},
        {{"--lowsc", "1,9"}, "--lowsc 9: a 64x48 image has 7 pyramid levels, so --lowsc must be from 1 to 6\n"},
    };
    for (const auto& c : cases) {
        temp_dir dir;
        std::vector<std::string> args{"sweep", "-q", "--report", dir.file("s.html")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(data_file("rgb8.png"));
        const process_result r = run_spots(args);
        EXPECT_EQ(r.status, 1) << c.message;
        const std::string message = c.message;
        // Checked first so that the subtraction below cannot go under zero.
        ASSERT_GE(r.err.size(), message.size()) << r.err;
        // Only the end is compared, because the --lowsc message has the image's path in front of
        // it.
        EXPECT_EQ(r.err.substr(r.err.size() - message.size()), message);
    }
}

// --- Help and version. -------------------------------------------------------

TEST(help, lists_every_option_with_its_default_and_an_example) {
    // Help counts as success: it goes to standard output with status 0.
    const process_result top = run_spots({"--help"});
    EXPECT_EQ(top.status, 0);
    EXPECT_NE(top.out.find("detect"), std::string::npos);
    EXPECT_NE(top.out.find("Example"), std::string::npos);
    const process_result r = run_spots({"detect", "--help"});
    EXPECT_EQ(r.status, 0);
    // A null default means that the option only has to be listed.
    const struct {
        const char* option;
        const char* shown_default;
    } options[] = {{"--dmax", "0.16"}, {"--cmin", "0.5"}, {"--amin", "20"},   {"--minc", "0.5"},
                   {"--miter", "5"},   {"--lowsc", "2"},  {"--roi-side", "0"}, {"--mask", nullptr},
                   {"--ellipses", nullptr}, {"--labels", nullptr}, {"--overlay", nullptr},
                   {"--json", nullptr}, {"--csv", nullptr}, {"--out-dir", nullptr},
                   {"--jobs", nullptr}, {"--quiet", nullptr}, {"--verbose", nullptr}};
    for (const auto& o : options) {
        const std::size_t at = r.out.find(o.option);
        ASSERT_NE(at, std::string::npos) << o.option;
        if (o.shown_default) {
            // Cuts from the option's first mention to the end of that line, so a default printed
            // for a different option does not count.
            const std::string line = r.out.substr(at, r.out.find('\n', at) - at);
            // The space after the value matters: without it "=2" would also match "=20".
            EXPECT_NE(line.find(std::string("=") + o.shown_default + " "), std::string::npos) << line;
        }
    }
    EXPECT_NE(r.out.find("Examples:\n  spots detect"), std::string::npos);
    // The help must also show the pattern behind the default output names.
    EXPECT_NE(r.out.find("{file}.blobs.json"), std::string::npos);
}

TEST(help, version_names_the_program_and_its_image_libraries) {
    const process_result r = run_spots({"--version"});
    EXPECT_EQ(r.status, 0);
    // rfind with position 0 matches only at the very start of the text.
    EXPECT_EQ(r.out.rfind("spots 1.0.0\n", 0), 0u) << r.out;
    // Fixes the library's major version and leaves the rest open.
    EXPECT_NE(r.out.find("image library: libvips 8."), std::string::npos) << r.out;
}

// --- A shared photo of each kind. --------------------------------------------

TEST(photos, json_holds_the_library_blobs) {
    SPOT_REQUIRE_SHARED();
    for (const std::string& photo : shared_photos()) {
        SCOPED_TRACE(photo);
        // The program reads the photo from the shared folder, while load_photo below supplies the
        // same picture for the comparison.
        const std::string path = shared_dir() + "/images/" + photo;
        const process_result r = run_spots({"detect", "--json", "-", path});
        ASSERT_EQ(r.status, 0) << r.err;
        const owned_buffer<double> pixels = load_photo(photo);
        // Uses the default parameters and no mask. The value 255 means the photos are expected to
        // have eight bits per sample.
        expect_same_blobs(nlohmann::json::parse(r.out), *pixels, 255, detector_parameters{}, nullptr);
    }
}

}  // namespace
}  // namespace spot::test
