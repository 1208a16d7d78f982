/*
 * Runs the spotfind program as a separate process and judges it from outside: by exit status, by
 * the exact text on both output streams and by the files it leaves behind. The fixture gives each
 * of its tests a new folder with a small synthetic picture and makes that folder the working
 * directory, so a listing of it shows every stray or missing output. Small helpers build PNM
 * bytes, split the log into lines and pick a value out of it. Tests that loop over cases in one
 * folder must cope with the files of earlier rounds, by removing or overwriting them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/support.h"

namespace spot {
namespace {

using test::file_exists;
using test::process_result;
using test::read_file;
using test::run_process;
using test::spotfind_path;
using test::temp_dir;
using test::write_file;

// Results are compared as whole vectors, so the order of the names matters as well as their
// presence.
std::vector<std::string> entries(const std::string& dir) { return test::dir_entries(dir); }

// getline drops the newline and gives the same result whether or not the last line ends in one, so
// a test that cares about the final newline has to look at the text itself.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// A picture of `cols` x `rows`: left half one colour, right half another.
std::string two_halves(int planes, int cols, int rows) {
    // planes must be 1 or 3: one plane gives a P5 file, anything else a P6 file, and the colour
    // arrays hold three samples. An odd width puts the extra column on the right, so 9 columns
    // split into 4 and 5.
    std::string bytes = std::string(planes == 1 ? "P5\n" : "P6\n") + std::to_string(cols) + " " +
                        std::to_string(rows) + "\n255\n";
    const unsigned char left[3] = {200, 30, 30}, right[3] = {20, 40, 220};
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x)
            for (int p = 0; p < planes; ++p)
                bytes += static_cast<char>(x < cols / 2 ? left[p] : right[p]);
    return bytes;
}

// Runs spotfind with relative names inside a fresh folder holding in.ppm.
class Spotfind : public ::testing::Test {
protected:
    temp_dir dir;
    // Read while the fixture is being constructed, before SetUp changes the directory; TearDown
    // needs the earlier value.
    std::string old_cwd = std::filesystem::current_path().string();

    void SetUp() override {
        write_file(dir.file("in.ppm"), two_halves(3, 16, 12));
        std::filesystem::current_path(dir.path());
    }
    // Runs before the members are destroyed, so the process has left the folder by the time dir
    // goes away.
    void TearDown() override { std::filesystem::current_path(old_cwd); }

    // args is taken by value because the program path is inserted in front of it; callers pass
    // only what follows the program name.
    process_result run(std::vector<std::string> args, const std::string& stdin_path = "") {
        args.insert(args.begin(), spotfind_path());
        return run_process(args, stdin_path);
    }
};

// The "dmax=" of the first stage's parameter line, or "" when absent.
std::string logged_dmax(const std::string& out) {
    std::smatch m;
    // The two spaces before dmax are part of the log format. The value is returned as text, so the
    // tests also pin how the number is printed: an argument of 1e-1 has to show up as 0.1.
    static const std::regex re("sbinfilt_pyramid: nsc=[0-9]+  dmax=(\\S+) cmin=");
    return std::regex_search(out, m, re) ? m[1].str() : "";
}

struct argument_case {
    std::vector<std::string> args;
    std::string dmax;
    std::vector<std::string> written;  // besides in.ppm
};

TEST_F(Spotfind, ArgumentTable) {
    // A third argument counts as dmax if it begins with a positive finite decimal number, whatever
    // follows: 2.ppm gives 2 and .5e+1x gives 5. Otherwise it names the second output, as 0, -0.3,
    // inf and 0x10 do here, and dmax stays 0.16. With four arguments the third is a file name even
    // if it reads 0.3, and the fourth is dmax, which may then be negative, or 0 for text such as
    // abc.
    const argument_case cases[] = {
        {{"in.ppm", "b.ppm"}, "0.16", {"b.ppm"}},
        {{"in.ppm", "b.ppm", "0.25"}, "0.25", {"b.ppm"}},
        {{"in.ppm", "b.ppm", " \t1e-1"}, "0.1", {"b.ppm"}},
        {{"in.ppm", "b.ppm", "2.ppm"}, "2", {"b.ppm"}},
        {{"in.ppm", "b.ppm", ".5e+1x"}, "5", {"b.ppm"}},
        {{"in.ppm", "b.ppm", "c.ppm"}, "0.16", {"b.ppm", "c.ppm"}},
        {{"in.ppm", "b.ppm", "0"}, "0.16", {"0", "b.ppm"}},
        {{"in.ppm", "b.ppm", "-0.3"}, "0.16", {"-0.3", "b.ppm"}},
        {{"in.ppm", "b.ppm", "inf"}, "0.16", {"b.ppm", "inf"}},
        {{"in.ppm", "b.ppm", "nan"}, "0.16", {"b.ppm", "nan"}},
        {{"in.ppm", "b.ppm", "0x10"}, "0.16", {"0x10", "b.ppm"}},
        {{"in.ppm", "b.ppm", "e5"}, "0.16", {"b.ppm", "e5"}},
        {{"in.ppm", "b.ppm", "c.ppm", "-0.2"}, "-0.2", {"b.ppm", "c.ppm"}},
        {{"in.ppm", "b.ppm", "c.ppm", "abc"}, "0", {"b.ppm", "c.ppm"}},
        {{"in.ppm", "b.ppm", "c.ppm", "1e2x"}, "100", {"b.ppm", "c.ppm"}},
        {{"in.ppm", "b.ppm", "0.3", "0.2"}, "0.2", {"0.3", "b.ppm"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        const process_result r = run(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(logged_dmax(r.out), c.dmax);
        std::vector<std::string> expected = c.written;
        expected.push_back("in.ppm");
        std::sort(expected.begin(), expected.end());
        // Comparing the whole listing shows both mistakes: a number taken for a file name adds an
        // entry, a name taken for a number loses one.
        EXPECT_EQ(entries(dir.path()), expected);
        // The next case expects to find in.ppm alone, so this round's outputs have to go.
        for (const auto& name : c.written) std::filesystem::remove(dir.file(name));
    }
}

TEST_F(Spotfind, WrongArgumentCountPrintsUsageAndTouchesNothing) {
    const std::string expected = "ERROR: At least two filenames should be supplied.\nUsage: " +
                                 spotfind_path() +
                                 " <infile.ppm> <outfile.ppm> [<outfile2.ppm>] [<dmax>]\n";
    // None, one and five arguments lie on either side of the accepted range of two to four.
    const std::vector<std::string> cases[] = {
        {}, {"in.ppm"}, {"in.ppm", "b.ppm", "c.ppm", "0.2", "d.ppm"}};
    for (const auto& args : cases) {
        SCOPED_TRACE(args.size());
        const process_result r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, expected);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"in.ppm"});
    }
}

TEST_F(Spotfind, LogHasTwelveLinesInOrder) {
    const process_result r = run({"in.ppm", "b.ppm"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The exponent part is needed because a very short time may be printed as, say, 3.1e-05.
    const std::string num = "[0-9]+(\\.[0-9]+)?(e[-+][0-9]+)?";
    // The first line gives rows before columns, 12x16, while the picture's own header says 16 12.
    const std::vector<std::string> patterns = {
        "setting 12x16 ibuffer to ones\\.",
        "sbinfilt_pyramid: nsc=5  dmax=0\\.16 cmin=0\\.5 roi_side=0 miter=5",
        "sbinfilt_pyramid took " + num,
        "make_label_image: lowsc=2 dmax=0\\.16",
        "make_label_image took " + num,
        "blobs=[0-9]+",
        "compute_moments",
        "compute_moments took " + num,
        "merge_and_cleanup: minc=0\\.5 amin=20",
        "merge_and_cleanup took " + num,
        "Total time:  " + num,
        "blobs=[0-9]+",
    };
    const std::vector<std::string> got = lines(r.out);
    // This has to be an ASSERT, since the code below indexes got by position and reads its entries
    // 5 and 11.
    ASSERT_EQ(got.size(), patterns.size()) << r.out;
    ASSERT_EQ(r.out.back(), '\n');
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_TRUE(std::regex_match(got[i], std::regex(patterns[i])))
            << "line " << i << ": " << got[i];
    // substr(6) skips the six characters of "blobs=". Entry 5 is the count before
    // merge_and_cleanup and entry 11 the count after it, which may not be larger.
    EXPECT_LE(std::stoi(got[11].substr(6)), std::stoi(got[5].substr(6)));
}

TEST_F(Spotfind, OutputsHaveTheInputsKindAndSize) {
    write_file(dir.file("grey.pgm"), two_halves(1, 9, 5));
    for (const auto& [in, header, raster] :
         {std::tuple<std::string, std::string, std::size_t>{"in.ppm", "P6\n16 12\n255\n", 16 * 12 * 3},
          {"grey.pgm", "P5\n9 5\n255\n", 9 * 5}}) {
        SCOPED_TRACE(in);
        // The output names end in .pnm for both inputs, so P5 or P6 has to follow from the input's
        // content and not from the extension.
        const process_result r = run({in, "b.pnm", "c.pnm"});
        ASSERT_EQ(r.status, 0) << r.err;
        for (const char* out : {"b.pnm", "c.pnm"}) {
            const std::string bytes = read_file(dir.file(out));
            EXPECT_EQ(bytes.substr(0, header.size()), header);
            // The exact size rules out a short raster as well as trailing bytes: 45 bytes after
            // the header for the 9x5 grey picture, 576 for the colour one.
            EXPECT_EQ(bytes.size(), header.size() + raster);
        }
    }
}

TEST_F(Spotfind, ReadsStandardInputForDash) {
    const process_result r = run({"-", "b.ppm"}, dir.file("in.ppm"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines(r.out).at(0), "setting 12x16 ibuffer to ones.");
    // 576 is 16 * 12 pixels of 3 samples each.
    EXPECT_EQ(read_file(dir.file("b.ppm")).size(), std::string("P6\n16 12\n255\n").size() + 576);
}

// The ellipses of the two halves leave the picture's corners uncovered, so
// the two pictures differ whenever blobs are found.
TEST_F(Spotfind, SameNameTwiceLeavesTheLabelPicture) {
    ASSERT_EQ(run({"in.ppm", "b.ppm", "c.ppm"}).status, 0);
    ASSERT_EQ(run({"in.ppm", "same.ppm", "same.ppm"}).status, 0);
    // The label picture is the second output, c.ppm in the first run. Equality shows that the
    // later write replaced the earlier one completely.
    EXPECT_EQ(read_file(dir.file("same.ppm")), read_file(dir.file("c.ppm")));
}

// SPOTFIND_THREADS sets the thread count (the pictures stay the same bits);
// a value that is no count is refused before anything is written.
TEST_F(Spotfind, ThreadsFromTheEnvironment) {
    const std::string photo = std::string(SPOT_SOURCE_DIR) + "/examples/chelsea.ppm";
    std::string first, second;
    for (const char* threads : {"", "1", "2", "5"}) {
        SCOPED_TRACE(threads);
        // env sets the variable for the child alone, so the test process and later tests keep
        // their own environment.
        const process_result r = run_process({"/usr/bin/env", std::string("SPOTFIND_THREADS=") + threads,
                                              spotfind_path(), photo, "b.ppm", "c.ppm"});
        ASSERT_EQ(r.status, 0) << r.err;
        // The first round supplies the reference pictures, and every later thread count is
        // compared with them byte for byte.
        if (first.empty()) {
            first = read_file(dir.file("b.ppm"));
            second = read_file(dir.file("c.ppm"));
        } else {
            EXPECT_EQ(read_file(dir.file("b.ppm")), first);
            EXPECT_EQ(read_file(dir.file("c.ppm")), second);
        }
    }
    // Text, a negative number and trailing characters are refused, and so is 2000, a plain number
    // that is simply too large.
    for (const char* bad : {"many", "-1", "2000", "3x"}) {
        SCOPED_TRACE(bad);
        const process_result r = run_process({"/usr/bin/env", std::string("SPOTFIND_THREADS=") + bad,
                                              spotfind_path(), "in.ppm", "d.ppm"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("SPOTFIND_THREADS"), std::string::npos) << r.err;
        EXPECT_FALSE(test::file_exists(dir.file("d.ppm")));
    }
}

// An image whose peak would pass the memory the process may use fails
// before detection, saying how much it needs, and writes nothing.
TEST_F(Spotfind, ImageTooLargeForTheMemoryFailsEarly) {
    // The sanitizers' shadow memory cannot be mapped under an address-space
    // limit.
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "no address-space limit under AddressSanitizer";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    // Clang reports the sanitizer through __has_feature. The query sits in a nested #if because a
    // compiler without that macro could not parse the call, even behind a defined() test on the
    // same line.
    GTEST_SKIP() << "no address-space limit under AddressSanitizer";
#endif
#endif
    // The raster is only 9 MB and fits under the limit of 90000 KiB, about 92 MB, but a single
    // plane of 9,000,000 doubles would already take 72 MB.
    write_file(dir.file("big.pgm"), two_halves(1, 3000, 3000));
    // The limit is set in a shell that then execs the program, so it does not touch the test
    // process. The program path arrives as $0, the argument after the command string, and needs no
    // quoting of its own.
    const process_result r =
        run_process({"/bin/sh", "-c", "ulimit -v 90000 && exec \"$0\" big.pgm e.pgm",
                     spotfind_path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("big.pgm: the image of 3000x3000 pixels needs about "), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(" MB are available"), std::string::npos) << r.err;
    // Empty output means that not even the first log line was printed, so the refusal came before
    // the detector started.
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(file_exists(dir.file("e.pgm")));
}

TEST_F(Spotfind, OutputFailuresExitWithTheSystemsReport) {
    // /dev/full can be opened like any file but fails each write with ENOSPC, so this reaches the
    // error path of writing, not of opening.
    process_result r = run({"in.ppm", "/dev/full"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "/dev/full: No space left on device\n");
    EXPECT_NE(r.out.find("blobs="), std::string::npos);  // the detector ran and its log is out

    // outfile is complete before outfile2 fails.
    r = run({"in.ppm", "b.ppm", "/dev/full"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "/dev/full: No space left on device\n");
    EXPECT_EQ(read_file(dir.file("b.ppm")).size(), std::string("P6\n16 12\n255\n").size() + 576);
    // Cleared away so that the listing at the end of the test holds only in.ppm and sub.
    std::filesystem::remove(dir.file("b.ppm"));

    r = run({"in.ppm", "missing/b.ppm"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "missing/b.ppm: No such file or directory\n");

    std::filesystem::create_directory(dir.file("sub"));
    r = run({"in.ppm", "sub"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "sub: Is a directory\n");
    // The folder given as output must stay empty, and the full listing below also catches a
    // temporary file left beside it.
    EXPECT_TRUE(std::filesystem::is_empty(dir.file("sub")));
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"in.ppm", "sub"}));
}

TEST_F(Spotfind, InputThatCannotBeOpened) {
    std::filesystem::create_directory(dir.file("sub"));
    // Linux lets a folder be opened for reading and fails only the read itself, so the system's
    // message has to survive from that later step.
    process_result r = run({"sub", "b.ppm"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "sub: Is a directory\n");
    r = run({"nothere.ppm", "b.ppm"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "nothere.ppm: No such file or directory\n");
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"in.ppm", "sub"}));
}

TEST_F(Spotfind, UnreadableInput) {
    if (geteuid() == 0) GTEST_SKIP() << "permissions do not stop root";
    // Asserted, because with the permissions unchanged the run would succeed and the checks below
    // would mislead.
    ASSERT_EQ(chmod(dir.file("in.ppm").c_str(), 0), 0);
    const process_result r = run({"in.ppm", "b.ppm"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "in.ppm: Permission denied\n");
    EXPECT_FALSE(file_exists(dir.file("b.ppm")));
}

TEST_F(Spotfind, EmptyImages) {
    // No pixels at all: refused before detection.
    write_file(dir.file("none.pgm"), "P5\n0 0\n255\n");
    process_result r = run({"none.pgm", "b.pgm"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find("none.pgm"), std::string::npos);
    EXPECT_FALSE(file_exists(dir.file("b.pgm")));

    // One side 0: runs and finds nothing.
    for (const auto& [bytes, header] :
         {std::pair<std::string, std::string>{"P5\n7 0\n255\n", "P5\n7 0\n255\n"},
          {"P6\n0 7\n255\n", "P6\n0 7\n255\n"}}) {
        SCOPED_TRACE(bytes);
        write_file(dir.file("thin.pnm"), bytes);
        r = run({"thin.pnm", "b.pnm", "c.pnm"});
        EXPECT_EQ(r.status, 0) << r.err;
        const auto log = lines(r.out);
        // All twelve log lines are expected even with no pixels, so each stage still reports.
        ASSERT_EQ(log.size(), 12u) << r.out;
        EXPECT_EQ(log[5], "blobs=0");
        EXPECT_EQ(log[11], "blobs=0");
        // With no raster the whole file equals its header. The second round writes to the same
        // names with a different header, so a leftover from the first would be noticed.
        EXPECT_EQ(read_file(dir.file("b.pnm")), header);
        EXPECT_EQ(read_file(dir.file("c.pnm")), header);
    }
}

// Every refused input: status 1, one line on standard error, no output.
TEST_F(Spotfind, BadInputsFailCleanly) {
    // The length is given because the pixel data starts with a zero byte, which would end a plain
    // C string: 11 header bytes and 6 pixels make 17. The colour sample below has 15 header bytes,
    // its comment line included, and 6 samples, making 21.
    const std::string grey("P5\n3 2\n255\n\x00\x33\x66\x99\xcc\xff", 17);
    const std::string colour("P6\n# c\n2 1\n255\n\x01\x02\x03\x04\x05\x06", 21);
    std::vector<std::pair<std::string, std::string>> cases;  // bytes, expected message start
    for (const std::string& whole : {grey, colour})
        for (std::size_t n = 0; n < whole.size(); ++n) cases.push_back({whole.substr(0, n), ""});
    for (const char* magic : {"P1", "P2", "P3", "P4", "P7", "PF", "Pf", "p5", "P ", "\x50\x00",
                              "\x00\x00", "5P", "\xff\xd8"})
        cases.push_back({std::string(magic, 2) + "\n3 2\n255\n" + grey.substr(11), "PNM type "});
    // Besides malformed numbers, these probe the size arithmetic. 2147483648 is one more than a
    // signed 32-bit integer holds, 4294967297 would wrap to 1 in 32 bits and pass for a valid
    // height, and 65536 x 65536 is 2^32 pixels, which would wrap to 0. The plain P6 header with 3
    // 2 is well formed but needs 18 bytes where only 6 follow.
    for (const char* header :
         {"P5\n-3 2\n255\n", "P5\n3 -2\n255\n", "P5\n+3 2\n255\n", "P5\n3 2\n-255\n",
          "P5\nx3 2\n255\n", "P5\nthree 2\n255\n", "P5\n3 2.0\n255\n", "P5\n3 2\n\v255\n",
          "P6\n3 2\n255\n", "P5\n3 2\n0\n", "P5\n3 2\n70000\n",
          "P5\n2147483648 2\n255\n", "P5\n3 4294967297\n255\n",
          "P5\n99999999999999999999 99999999999999999999\n255\n",
          "P5\n2147483647 2147483647\n255\n", "P6\n2147483647 3\n255\n",
          "P6\n65536 65536\n255\n", "P5\n50000 50000\n65535\n", "P5\n0 2147483647\n255\n"})
        cases.push_back({header + grey.substr(11), ""});

    for (const auto& [bytes, message] : cases) {
        // PrintToString escapes the zero and other unprintable bytes, so a failing case can be
        // recognised in the report.
        SCOPED_TRACE(::testing::PrintToString(bytes));
        write_file(dir.file("bad.pnm"), bytes);
        const process_result r = run({"bad.pnm", "b.pnm", "c.pnm"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_TRUE(!r.err.empty() && r.err.back() == '\n');
        EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"bad.pnm", "in.ppm"}));
        // Normally there is nothing to remove, and remove accepts a missing file. If one case does
        // leave an output, this keeps the following cases from failing on its account.
        std::filesystem::remove(dir.file("b.pnm"));
        std::filesystem::remove(dir.file("c.pnm"));
    }
}

// The shared photos: both pictures in the input's format and size, and the
// lines of the log that do not depend on what is found.
TEST_F(Spotfind, SharedPhotos) {
    SPOT_REQUIRE_SHARED();
    for (const std::string& photo : test::shared_photos()) {
        SCOPED_TRACE(photo);
        // Both parts split at the first dot and ext keeps it, so a photo cat.ppm gives the name
        // cat and the outputs e.ppm for the ellipses and l.ppm for the labels.
        const std::string name = photo.substr(0, photo.find('.'));
        const std::string ext = photo.substr(photo.find('.'));
        const std::string ref = test::shared_dir() + "/reference/" + name;
        const process_result r =
            run({test::shared_dir() + "/images/" + photo, "e" + ext, "l" + ext});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const auto got = lines(r.out), want = lines(read_file(ref + "/log.txt"));
        ASSERT_EQ(got.size(), want.size()) << r.out;
        // These are the parameter and heading lines; the other positions hold times or blob
        // counts, which may differ from the reference.
        for (std::size_t i : {0, 1, 3, 6, 8}) EXPECT_EQ(got[i], want[i]);
        for (const char* out : {"e", "l"}) {
            const std::string mine = read_file(dir.file(out + ext));
            const std::string theirs = read_file(ref + (out[0] == 'e' ? "/ellipses" : "/labels") + ext);
            EXPECT_EQ(mine.size(), theirs.size());
            // Only the start is compared, not the pixels. With three-digit sides a header such as
            // that of a 640 by 480 picture takes 3 + 8 + 4 = 15 bytes.
            EXPECT_EQ(mine.substr(0, 15), theirs.substr(0, 15));
        }
    }
}

// Links followed, long names, failed writes, protected files and folders:
// the table every front end shares.
TEST(SpotfindOutput, WritesThroughLinksAndNeverHarmsAnOldFile) {
    for (const test::output_case& c : test::output_cases())
        test::run_output_case(c, [](const std::string& in, const std::string& out) {
            // The shared table supplies the file names and this callback turns them into a full
            // command, program path first. The test does not use the fixture, so it has neither
            // in.ppm nor a changed working directory.
            return std::vector<std::string>{spotfind_path(), in, out};
        });
}

}  // namespace
}  // namespace spot
