// End-to-end runs of spots over what a batch gives beside the per-image
// outputs: file names that are not UTF-8, one table for a whole batch,
// folders inside folders, label maps.
#include <gtest/gtest.h>

#include <png.h>
#include <tiffio.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>

#include "spots_support.h"

namespace spot::test {
namespace {

namespace fs = std::filesystem;

// Runs the spots program as a separate process and judges it by its exit status, its two output
// streams and the files it leaves. Work happens in temporary folders, so folder listings can be
// compared exactly. Expected values come by a second route where there is one: batch tables are
// rebuilt from runs on single images, label maps are decoded with libpng or libtiff and counted
// against the JSON, and the JSON of info is turned back into its plain listing. make_tree supplies
// the folder tests, expect_refused the tests of rejected options.
const std::string example_photo = std::string(SPOT_SOURCE_DIR) + "/examples/chelsea.ppm";

// --- File names that are not UTF-8. -------------------------------------------

struct name_case {
    // Shown by SCOPED_TRACE, since the name itself may not be printable.
    const char* what;
    std::string file;      // the bytes of the name
    std::string in_json;   // as the JSON and the report write it
};

// JSON text has to be valid UTF-8, so a name that is not gets each byte turned into the code point
// of that number. The name on disk, the shell command and the error messages keep the raw bytes.
TEST(file_names, that_are_not_utf8_are_written_byte_by_byte_as_latin1) {
    // The byte E9 becomes U+00E9, written C3 A9. ED A0 80 has the form of a three-byte sequence
    // but encodes a surrogate, which UTF-8 forbids, so its bytes are converted singly to C3 AD, C2
    // A0 and C2 80. A name that is valid UTF-8 passes through unchanged.
    const name_case cases[] = {
        {"Latin-1", "caf\xe9.ppm", "caf\xc3\xa9.ppm"},
        {"two bytes that start no sequence", "\xff\xfe.ppm", "\xc3\xbf\xc3\xbe.ppm"},
        {"UTF-8 kept", "d\xc3\xa9j\xc3\xa0 vu.ppm", "d\xc3\xa9j\xc3\xa0 vu.ppm"},
        {"a surrogate's encoding", "s\xed\xa0\x80.ppm", "s\xc3\xad\xc2\xa0\xc2\x80.ppm"},
        {"an overlong slash", "o\xc0\xaf.ppm", "o\xc3\x80\xc2\xaf.ppm"},
        {"a sequence cut short", "cut\xe2\x82.ppm", "cut\xc3\xa2\xc2\x82.ppm"},
    };
    for (const name_case& c : cases) {
        SCOPED_TRACE(c.what);
        temp_dir dir;
        fs::copy_file(example_photo, dir.file(c.file));
        const process_result r = run_spots({"detect", "--json", "-", "--report", dir.file("r.html"),
                                            dir.file(c.file)});
        ASSERT_EQ(r.status, 0) << r.err;
        const nlohmann::json doc = nlohmann::json::parse(r.out);
        EXPECT_EQ(doc.at("image").at("file"), dir.file(c.in_json));
        EXPECT_EQ(doc.at("blob_count"), 119);
        const nlohmann::json page = report_data(dir.file("r.html"));
        EXPECT_EQ(page.at("entries")[0].at("title"), dir.file(c.in_json));
        // The report's command, read back by a POSIX shell, names the file's own bytes.
        write_file(dir.file("last-word.sh"), "set -- " + page.at("command").get<std::string>() +
                                                 "\nfor w; do last=$w; done\nprintf %s \"$last\"\n");
        // `set --` splits the command into words as a shell would, the loop keeps the last one,
        // and printf adds no newline. The result must be the file's own name, not the converted
        // spelling used in the JSON.
        EXPECT_EQ(run_process({"/bin/sh", dir.file("last-word.sh")}).out, dir.file(c.file));
        EXPECT_EQ(page.at("entries")[0].at("blobs"), doc.at("blobs"));
        // One line per image, and a failure names the file as it is.
        write_file(dir.file("cut-" + c.file), read_file(example_photo).substr(0, 300));
        // The second input is only the first 300 bytes of the photo and cannot be decoded. The run
        // must still deliver the first image, and report the failure through status 1.
        const process_result two = run_spots({"detect", dir.file(c.file), dir.file("cut-" + c.file)});
        EXPECT_EQ(two.status, 1);
        const auto lines = lines_of(two.out);
        ASSERT_EQ(lines.size(), 1u) << two.out;
        EXPECT_EQ(nlohmann::json::parse(lines[0]).at("image").at("file"), dir.file(c.in_json));
        // rfind with position 0 tests for a prefix, so the wording after the file name is left
        // open.
        EXPECT_EQ(two.err.rfind("spots: " + dir.file("cut-" + c.file) + ": ", 0), 0u) << two.err;
    }
}

// --- One table for a whole batch. ----------------------------------------------

// The rows of an image's own CSV (header dropped) as the batch table has
// them: the file first, three colour columns.
std::vector<std::string> batch_rows_of(const std::string& per_image_csv, const std::string& file_field,
                                       int planes) {
    // The caller passes file_field already quoted for CSV where that is needed; it is put in front
    // as it stands.
    std::vector<std::string> rows = lines_of(per_image_csv);
    rows.erase(rows.begin());
    for (std::string& row : rows) {
        // Grey rows have one colour where the batch table has three columns, so two empty fields
        // go in before seed_level, the last column: a row ending "0.5,9" then ends "0.5,,,9".
        if (planes == 1) row.insert(row.rfind(','), ",,");
        row = file_field + "," + row;
    }
    return rows;
}

TEST(batch_table, holds_every_blob_of_the_batch_with_its_file_in_input_order) {
    temp_dir dir;
    fs::create_directories(dir.file("photos"));
    const std::string odd = "a, \"b\".png";  // a comma and quotes: a quoted CSV field
    fs::copy_file(data_file("rgb8.png"), dir.file("photos/" + odd));
    fs::copy_file(example_photo, dir.file("photos/chelsea.ppm"));
    write_file(dir.file("photos/cut.png"), read_file(data_file("rgb8.png")).substr(0, 200));
    fs::copy_file(data_file("grey8.png"), dir.file("photos/grey8.png"));
    // In the order the folder is expected to be read, by name. cut.png would come between
    // chelsea.ppm and grey8.png but gives no rows. The field column doubles the quotes inside a
    // quoted CSV field.
    const struct {
        std::string file, field;
        int planes;
    } images[] = {{dir.file("photos/" + odd), "\"" + dir.file("photos/a, \"\"b\"\".png") + "\"", 3},
                  {dir.file("photos/chelsea.ppm"), dir.file("photos/chelsea.ppm"), 3},
                  {dir.file("photos/grey8.png"), dir.file("photos/grey8.png"), 1}};

    // Nothing here creates out/, so the run has to make the folder for its table.
    const process_result csv = run_spots({"detect", "-q", "--table", dir.file("out/all.csv"), dir.file("photos")});
    EXPECT_EQ(csv.status, 1);  // cut.png fails alone
    EXPECT_EQ(csv.out, "");
    EXPECT_EQ(csv.err.rfind("spots: " + dir.file("photos/cut.png") + ": ", 0), 0u) << csv.err;
    std::vector<std::string> expected = {
        "file,index,area,x,y,mean_x,mean_y,var_x,cov_xy,var_y,semi_major,semi_minor,orientation_deg,"
        "colour_0,colour_1,colour_2,seed_level"};
    std::vector<std::string> json_lines;
    for (const auto& image : images) {
        // A separate run per image gives rows that do not depend on the batch code, and appending
        // them in input order fixes the order of the table.
        const process_result own = run_spots({"detect", "--csv", "-", image.file});
        ASSERT_EQ(own.status, 0) << own.err;
        for (const std::string& row : batch_rows_of(own.out, image.field, image.planes)) expected.push_back(row);
        const nlohmann::ordered_json doc = nlohmann::ordered_json::parse(run_spots({"detect", image.file}).out);
        for (const nlohmann::ordered_json& blob : doc.at("blobs")) {
            // ordered_json keeps keys as inserted: file first, then the blob's keys in document
            // order. A sorting JSON type would dump a different line.
            nlohmann::ordered_json line;
            line["file"] = image.file;
            for (const auto& [key, value] : blob.items()) line[key] = value;
            json_lines.push_back(line.dump());
        }
    }
    const std::vector<std::string> rows = lines_of(read_file(dir.file("out/all.csv")));
    ASSERT_EQ(rows.size(), expected.size());
    // Stops at the first differing row, so that one shift does not print every later row as a
    // failure.
    for (std::size_t i = 0; i < rows.size(); ++i) ASSERT_EQ(rows[i], expected[i]) << "row " << i;
    // The header and the 119 blobs of chelsea.ppm make 120 already, so this demands rows from
    // another picture too.
    EXPECT_GT(expected.size(), 120u);
    // The same table on standard output, and as JSON Lines.
    const process_result out = run_spots({"detect", "-q", "--table", "-", dir.file("photos")});
    EXPECT_EQ(out.out, read_file(dir.file("out/all.csv")));
    // The extension .jsonl alone selects JSON Lines. Status 1 is expected again, as cut.png is
    // still in the folder.
    const process_result jsonl = run_spots({"detect", "-q", "--table", dir.file("all.jsonl"), dir.file("photos")});
    EXPECT_EQ(jsonl.status, 1);
    const std::vector<std::string> records = lines_of(read_file(dir.file("all.jsonl")));
    ASSERT_EQ(records.size(), json_lines.size());
    for (std::size_t i = 0; i < records.size(); ++i) ASSERT_EQ(records[i], json_lines[i]) << "line " << i;
    // Beside the per-image outputs, under --out-dir like them.
    const process_result both = run_spots({"detect", "--out-dir", dir.file("res"), "--table", "t.csv", "--json",
                                           "{name}.json", images[1].file, images[2].file});
    ASSERT_EQ(both.status, 0) << both.err;
    EXPECT_EQ(list_files(dir.file("res")), (std::vector<std::string>{"chelsea.json", "grey8.json", "t.csv"}));
    // The header, 119 blobs of chelsea.ppm and 5 of grey8.png.
    EXPECT_EQ(lines_of(read_file(dir.file("res/t.csv"))).size(), 1u + 119u + 5u);
}

// `spots detect ARGS rgb8.png` fails with `error` on standard error and
// leaves the folder holding `files` alone.
void expect_refused(const std::vector<std::string>& options, const std::string& error, const temp_dir& dir,
                    const std::vector<std::string>& files) {
    std::vector<std::string> args = {"detect"};
    args.insert(args.end(), options.begin(), options.end());
    // The input goes last, after the options, so a case can add further inputs of its own at the
    // end of its options.
    args.push_back(data_file("rgb8.png"));
    const process_result r = run_spots(args);
    EXPECT_EQ(r.status, 1) << error;
    EXPECT_EQ(r.err, error);
    // The listing shows that the refusal came before any output was created. files has to be in
    // the order list_files returns.
    EXPECT_EQ(list_files(dir.path()), files);
}

TEST(batch_table, is_refused_where_it_cannot_be_one_file_and_a_failed_write_is_said) {
    temp_dir dir;
    // A picture under a .csv name: --table accepts the extension, so the case that names it gets
    // as far as the check against overwriting inputs.
    fs::copy_file(data_file("rgb8.png"), dir.file("in.csv"));
    const std::string expected = "a .csv or .jsonl file name, or - (CSV on standard output)";
    // "./t.csv" and "t.csv" are two spellings of one path, so comparing the texts alone would miss
    // that clash.
    const struct {
        std::vector<std::string> args;
        std::string error;
    } refused[] = {
        {{"--table", dir.file("all.json")}, "--table: expected " + expected + ", got '" + dir.file("all.json") + "'"},
        {{"--table", dir.file("{name}.csv")}, "--table: expected " + expected + ", got '" + dir.file("{name}.csv") + "'"},
        {{"--table", ""}, "--table: expected " + expected + ", got ''"},
        {{"--table", "-", "--json", "-"}, "only one output can go to standard output (-)"},
        {{"--table", dir.file("in.csv"), dir.file("in.csv")}, "--table " + dir.file("in.csv") + ": would overwrite an input"},
        {{"--table", dir.file("t.csv"), "--csv", dir.file("./t.csv")}, "--table " + dir.file("t.csv") + ": is also an output"},
        {{"--table", dir.file("t.csv"), "--tile", "512"}, "--table is not made with --tile (one --csv or --json per image)"},
    };
    for (const auto& c : refused) expect_refused(c.args, "spots: " + c.error + "\n", dir, {"in.csv"});
    fs::create_symlink("/dev/full", dir.file("full.csv"));
    const process_result full = run_spots({"detect", "--table", dir.file("full.csv"), example_photo});
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.err.rfind("spots: --table " + dir.file("full.csv") + ": cannot write ", 0), 0u) << full.err;
    EXPECT_NE(full.err.find("No space left on device"), std::string::npos) << full.err;
}

TEST(batch_table, a_run_ended_by_a_signal_leaves_no_temporary_file) {
    temp_dir dir;
    fs::create_directory(dir.file("in"));
    // Hard links give 400 inputs without copying the photo, enough work for the run to be still
    // going when the signal arrives.
    for (int i = 0; i < 400; ++i) fs::create_hard_link(example_photo, dir.file("in/" + std::to_string(i) + ".ppm"));
    // Temporary files are recognised by the leading dot of their names, so no other dot file may
    // be placed in these folders.
    const auto hidden = [&](const std::string& folder) {
        const std::vector<std::string> names = dir_entries(folder);
        return std::count_if(names.begin(), names.end(), [](const std::string& n) { return n[0] == '.'; });
    };
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        // Named strings, because argv below holds pointers into them that must stay valid until
        // posix_spawn returns.
        const std::string spots = spots_path(), table = dir.file("all.csv"), csv = dir.file("out/{name}.csv"),
                          in = dir.file("in");
        // One job keeps the batch slow, which leaves time to catch it at work.
        const char* argv[] = {spots.c_str(), "detect", "-q", "-j", "1", "--table", table.c_str(), "--csv",
                              csv.c_str(), "--", in.c_str(), nullptr};
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        // Descriptor 1 is the child's standard output; it is discarded.
        posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        // A signal ignored by the parent stays ignored across exec, as SIGHUP does under nohup.
        // Restoring the default in the child makes the test independent of how it was started.
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, sig);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, spots.c_str(), &files, &attributes, const_cast<char**>(argv), environ), 0);
        posix_spawn_file_actions_destroy(&files);
        posix_spawnattr_destroy(&attributes);
        // The table's temporary file lives from the first image to the last.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Polls until the hidden file appears. The deadline keeps a run that never creates one
        // from hanging the test; the assertion after the loop then fails.
        while (hidden(dir.path()) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(hidden(dir.path()), 1);
        kill(pid, sig);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // The process must die of the signal itself rather than exit with a status of its own, so
        // that a calling shell can see what ended it.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
        EXPECT_EQ(hidden(dir.path()), 0);
        // The unfinished table must not turn up under its final name either.
        EXPECT_FALSE(file_exists(table));
        // The signal may come before the first CSV creates this folder. Finished CSVs may stay in
        // it, hidden files may not.
        if (fs::exists(dir.file("out"))) {
            EXPECT_EQ(hidden(dir.file("out")), 0);
        }
    }
}

// --- Folders inside folders. ---------------------------------------------------

// tree/ holding top.png, a/chelsea.ppm, b/chelsea.ppm, b/c/grey8.png, a
// hidden folder and a link from b/c back up to b.
std::string make_tree(const temp_dir& dir) {
    const std::string tree = dir.file("tree");
    // Making "b/c" creates b as well.
    for (const char* folder : {"a", "b/c", ".hidden"}) fs::create_directories(tree + "/" + folder);
    fs::copy_file(data_file("rgb8.png"), tree + "/top.png");
    fs::copy_file(example_photo, tree + "/a/chelsea.ppm");
    fs::copy_file(example_photo, tree + "/b/chelsea.ppm");
    fs::copy_file(data_file("grey8.png"), tree + "/b/c/grey8.png");
    // A picture that no expected list contains: if hidden folders were entered, it would show up
    // as an extra file.
    fs::copy_file(data_file("grey8.png"), tree + "/.hidden/grey8.png");
    // The link is resolved from b/c, so it leads to b and forms a loop: b/c/up/c/up and so on. A
    // recursive walk has to end all the same.
    fs::create_symlink("..", tree + "/b/c/up");
    return tree;
}

TEST(folders, inside_are_passed_over_with_a_line_or_gone_into_with_r) {
    temp_dir dir;
    const std::string tree = make_tree(dir);
    // Two folders, a and b: .hidden is not counted, and b/c is not met because b itself is not
    // entered.
    const std::string line = "spots: passed over 2 folders inside the folders given (-r goes into them): " +
                             tree + "/a, " + tree + "/b\n";
    // Files and folders are expected in name order, so b/c/grey8.png precedes b/chelsea.ppm: "c"
    // sorts before "chelsea.ppm". By default the skipped folders share one line, -q drops it, and
    // -v gives one line per folder.
    const struct {
        std::vector<std::string> options;
        std::string err;
        std::vector<std::string> files;  // image.file of each JSON line
    } cases[] = {
        {{}, line, {tree + "/top.png"}},
        {{"-q"}, "", {tree + "/top.png"}},
        {{"-v"}, "", {tree + "/top.png"}},
        {{"-r"}, "", {tree + "/a/chelsea.ppm", tree + "/b/c/grey8.png", tree + "/b/chelsea.ppm", tree + "/top.png"}},
        {{"--recursive", "-q"},
         "",
         {tree + "/a/chelsea.ppm", tree + "/b/c/grey8.png", tree + "/b/chelsea.ppm", tree + "/top.png"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"detect"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(tree);
        const process_result r = run_spots(args);
        SCOPED_TRACE(args.size() > 2 ? args[1] : "plain");
        ASSERT_EQ(r.status, 0) << r.err;
        // Searched for rather than compared whole, since -v may print other lines as well.
        if (c.options == std::vector<std::string>{"-v"}) {
            EXPECT_NE(r.err.find("spots: passed over " + tree + "/a: a folder (-r goes into it)\n"), std::string::npos);
            EXPECT_NE(r.err.find("spots: passed over " + tree + "/b: a folder (-r goes into it)\n"), std::string::npos);
        } else {
            EXPECT_EQ(r.err, c.err);
        }
        // One image's JSON is indented, several go one per line.
        std::vector<std::string> files;
        if (c.files.size() == 1)
            files = {nlohmann::json::parse(r.out).at("image").at("file")};
        else
            for (const std::string& l : lines_of(r.out))
                files.push_back(nlohmann::json::parse(l).at("image").at("file"));
        EXPECT_EQ(files, c.files);
    }
    // Folders also reached through links, made last (listed first by some
    // file systems) and named before them, keep their own paths.
    for (const char* link : {"0b", "b0", "bb", "l1", "l2", "l3", "l4", "l5"}) {
        // Targets are read from the folder holding the link: "b" is tree/b, and "../b/c" inside a
        // is tree/b/c.
        fs::create_symlink("b", tree + "/" + link);
        fs::create_symlink("../b/c", tree + "/a/" + link);
    }
    const process_result linked = run_spots({"detect", "-q", "-r", "--table", "-", tree});
    ASSERT_EQ(linked.status, 0) << linked.err;
    std::vector<std::string> files;
    // The file is the first field, and these paths need no CSV quoting, so the text up to the
    // first comma is the whole path. The header row contributes "file".
    for (const std::string& l : lines_of(linked.out)) files.push_back(l.substr(0, l.find(',')));
    // unique merges only neighbours, which folds the many blob rows of one image into one entry.
    // An image read again later through a link would remain as a second entry and fail the
    // comparison.
    files.erase(std::unique(files.begin(), files.end()), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"file", tree + "/a/chelsea.ppm", tree + "/b/c/grey8.png",
                                               tree + "/b/chelsea.ppm", tree + "/top.png"}));
}

TEST(folders, outputs_keep_the_relative_folder_so_that_names_never_clash) {
    temp_dir dir;
    const std::string tree = make_tree(dir);
    const process_result r = run_spots({"detect", "-r", "--out-dir", dir.file("out"), "--json", "{name}.json",
                                        "--table", "all.csv", tree});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> written;
    for (const auto& e : fs::recursive_directory_iterator(dir.file("out")))
        if (e.is_regular_file()) written.push_back(fs::relative(e.path(), dir.file("out")).string());
    // Directory iteration has no fixed order.
    std::sort(written.begin(), written.end());
    EXPECT_EQ(written, (std::vector<std::string>{"a/chelsea.json", "all.csv", "b/c/grey8.json", "b/chelsea.json",
                                                 "top.json"}));
    // Both photos have the same content and base name, so only the recorded path shows which of
    // them this output was made from.
    EXPECT_EQ(nlohmann::json::parse(read_file(dir.file("out/b/chelsea.json"))).at("image").at("file"),
              tree + "/b/chelsea.ppm");
    // {dir} names the folder itself: the outputs go beside the inputs.
    const process_result beside = run_spots({"detect", "-r", "--json", "{dir}/{name}.json", tree});
    ASSERT_EQ(beside.status, 0) << beside.err;
    for (const char* f : {"/a/chelsea.json", "/b/chelsea.json", "/b/c/grey8.json", "/top.json"})
        EXPECT_TRUE(file_exists(tree + f)) << f;
    // A name outside the tree would hold both chelsea.ppm: {dir} is the fix.
    const process_result clash = run_spots({"detect", "-r", "--json", dir.file("x/{name}.json"), tree});
    EXPECT_EQ(clash.status, 1);
    EXPECT_EQ(clash.err, "spots: --json " + dir.file("x/chelsea.json") + ": would be written for " + tree +
                             "/a/chelsea.ppm and for " + tree +
                             "/b/chelsea.ppm; {dir} tells files of the same name in different folders apart\n");
    // The clash must be found before anything is written, not when the second file reaches the
    // name.
    EXPECT_FALSE(fs::exists(dir.file("x")));
}

// --- Messages and help. ---------------------------------------------------------

TEST(help, every_subcommand_answers_version_and_info_has_a_json_form) {
    const process_result top = run_spots({"--version"});
    ASSERT_EQ(top.status, 0);
    EXPECT_EQ(top.out.rfind("spots ", 0), 0u);
    for (const char* command : {"detect", "sweep", "info"}) {
        const process_result r = run_spots({command, "--version"});
        EXPECT_EQ(r.status, 0) << command << ": " << r.err;
        EXPECT_EQ(r.out, top.out) << command;
        EXPECT_EQ(r.err, "");
    }
    const process_result help = run_spots({"info", "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--json"), std::string::npos);
    // An option of detect must not show up in the help of info.
    EXPECT_EQ(help.out.find("--overlay"), std::string::npos);

    temp_dir dir;
    write_file(dir.file("notes.txt"), "not an image\n");
    // In the last case the first file fails and the second is still described; status is then also
    // the number of files that fail, which the count of documents below relies on.
    const struct {
        std::vector<std::string> files;
        int status;
        std::string err;
    } cases[] = {
        {{example_photo}, 0, ""},
        {{example_photo, data_file("rgb8-pyramid.tif")}, 0, ""},
        {{dir.file("notes.txt"), data_file("rgb8-pages.tif")}, 1,
         "spots: " + dir.file("notes.txt") + ": unknown image format\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"info", "--json"};
        args.insert(args.end(), c.files.begin(), c.files.end());
        const process_result r = run_spots(args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        // One file: an indented document; several: one per line.
        std::vector<nlohmann::json> docs;
        // Chosen by the number of files given, not of documents received: in the last case two
        // files are named and one line comes back.
        if (c.files.size() == 1)
            docs.push_back(nlohmann::json::parse(r.out));
        else
            for (const std::string& line : lines_of(r.out)) docs.push_back(nlohmann::json::parse(line));
        // The plain listing is fetched for the last file only, so only that file's document is
        // compared with it.
        const process_result lines = run_spots({"info", c.files.back()});
        for (const nlohmann::json& doc : docs) {
            EXPECT_EQ(doc.at("format"), "spots-info");
            EXPECT_EQ(doc.at("version"), 1);
            // The same numbers as the lines for people.
            std::string text = doc.at("file").get<std::string>() + ": " + doc.at("image_format").get<std::string>() + "\n";
            // Rebuilds lines such as "  page 0: 451 x 300, 3 bands, uchar, srgb", with the
            // singular "band" for one.
            for (std::size_t k = 0; k < doc.at("pages").size(); ++k) {
                const nlohmann::json& p = doc.at("pages")[k];
                const int bands = p.at("bands");
                text += "  page " + std::to_string(k) + ": " + std::to_string(p.at("width").get<int64_t>()) + " x " +
                        std::to_string(p.at("height").get<int64_t>()) + ", " + std::to_string(bands) +
                        (bands == 1 ? " band, " : " bands, ") + p.at("sample_format").get<std::string>() + ", " +
                        p.at("colour").get<std::string>() + "\n";
            }
            for (std::size_t k = 0; k < doc.at("levels").size(); ++k)
                text += "  level " + std::to_string(k) + ": " +
                        std::to_string(doc.at("levels")[k].at("width").get<int64_t>()) + " x " +
                        std::to_string(doc.at("levels")[k].at("height").get<int64_t>()) + "\n";
            if (doc.at("file") == c.files.back()) {
                EXPECT_EQ(text, lines.out);
            }
        }
        // For the failing case this is 2 - 1 = 1 document, for the others one per file.
        EXPECT_EQ(docs.size(), c.files.size() - static_cast<std::size_t>(c.status));
    }
    // "-" is standard input, as for detect.
    const process_result standard_input = run_spots({"info", "-"}, example_photo);
    EXPECT_EQ(standard_input.status, 0) << standard_input.err;
    EXPECT_EQ(standard_input.out, "-: PNM\n  page 0: 451 x 300, 3 bands, uchar, srgb\n  level 0: 451 x 300\n");
}

// --- Overlay line widths. -------------------------------------------------------

TEST(overlay_width, is_at_most_a_twentieth_of_the_longer_side_or_8) {
    temp_dir dir;
    // The output is named by width alone, so the second image overwrites files of the first. That
    // does no harm, as the bytes are returned at once.
    auto overlay = [&](const std::string& image, int width) {
        const std::string out = dir.file("o" + std::to_string(width) + ".ppm");
        const process_result r = run_spots({"detect", "--overlay", out, "--line-width", std::to_string(width), image});
        EXPECT_EQ(r.status, 0) << r.err;
        return read_file(out);
    };
    // The limit is the larger of 8 and a twentieth of the longer side, rounded down: 451 / 20
    // gives 22, while 64 / 20 gives only 3, so 8 applies.
    const struct {
        std::string image;
        int widest;  // 451 / 20 = 22; 64 x 48: 8
    } cases[] = {{example_photo, 22}, {data_file("rgb8.png"), 8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.image);
        // Larger widths, 1000 and one above the limit, must draw the same picture as the limit.
        // One below must differ, which shows that the limit is not really lower.
        const std::string widest = overlay(c.image, c.widest);
        EXPECT_EQ(overlay(c.image, 1000), widest);
        EXPECT_EQ(overlay(c.image, c.widest + 1), widest);
        EXPECT_NE(overlay(c.image, c.widest - 1), widest);
    }
    const process_result help = run_spots({"detect", "--help"});
    EXPECT_NE(help.out.find("at most a twentieth of the longer side"), std::string::npos);
}

// --- Label maps. ----------------------------------------------------------------

// A grey picture of whole numbers as an independent decoder (libpng,
// libtiff) reads it.
struct grey_numbers {
    // A reader that cannot open its file returns these zeros, and the checks of size or depth then
    // fail.
    uint32_t width = 0, height = 0, bits = 0;
    std::vector<uint32_t> values;  // row by row
};

grey_numbers read_png_numbers(const std::string& path) {
    grey_numbers out;
    // The unique_ptr closes the file on each way out, the error return included.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!f) return out;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports errors by jumping back to this point, where setjmp then returns nonzero. The
    // structs are freed and an empty result is returned.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return grey_numbers{};
    }
    png_init_io(png, f.get());
    png_read_info(png, info);
    out.width = png_get_image_width(png, info);
    out.height = png_get_image_height(png, info);
    out.bits = png_get_bit_depth(png, info);
    EXPECT_EQ(png_get_color_type(png, info), PNG_COLOR_TYPE_GRAY);
    std::vector<png_byte> row(png_get_rowbytes(png, info));
    for (uint32_t y = 0; y < out.height; ++y) {
        png_read_row(png, row.data(), nullptr);
        // PNG stores 16-bit samples with the high byte first, so the bytes 01 02 make 258.
        // Shallower samples are taken as one byte per pixel.
        for (uint32_t x = 0; x < out.width; ++x)
            out.values.push_back(out.bits == 16 ? (uint32_t{row[2 * x]} << 8) | row[2 * x + 1] : row[x]);
    }
    png_destroy_read_struct(&png, &info, nullptr);
    return out;
}

grey_numbers read_tiff_numbers(const std::string& path) {
    grey_numbers out;
    TIFF* t = TIFFOpen(path.c_str(), "r");
    if (!t) return out;
    uint16_t bits = 0, samples = 0, format = SAMPLEFORMAT_UINT;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &out.width);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &out.height);
    // The Defaulted calls fill in the TIFF default when a tag is absent, so the checks below have
    // a value either way.
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &format);
    out.bits = bits;
    EXPECT_EQ(samples, 1);
    EXPECT_EQ(format, SAMPLEFORMAT_UINT);
    std::vector<uint32_t> row(out.width);
    // The row buffer fits one 32-bit sample per pixel, so lines are read only at that depth. With
    // another depth values stays empty, and the size check in expect_labels_of fails.
    for (uint32_t y = 0; y < out.height && bits == 32; ++y) {
        if (TIFFReadScanline(t, row.data(), y) < 0) break;
        out.values.insert(out.values.end(), row.begin(), row.end());
    }
    TIFFClose(t);
    return out;
}

// A grey PGM of n x n squares of `side` pixels in four greys (0, 85, 170,
// 255) by row and column parity, so that no two squares of one grey touch:
// every square is a blob.
std::string squares_pgm(int n, int side) {
    const int w = n * side;
    std::string out = "P5\n" + std::to_string(w) + " " + std::to_string(w) + "\n255\n";
    // With side 6, pixel x = 7, y = 13 lies in column 1, row 2 of the squares and gets 85 * (0 +
    // 1) = 85. Two by two the squares are 0, 85 above 170, 255, so diagonal neighbours differ as
    // well.
    for (int y = 0; y < w; ++y)
        for (int x = 0; x < w; ++x) out += static_cast<char>(85 * (2 * (y / side % 2) + x / side % 2));
    return out;
}

// The label map against the JSON: its size, and the pixels of each label
// as many as that blob's area.
void expect_labels_of(const grey_numbers& map, const nlohmann::json& doc) {
    ASSERT_EQ(map.width, doc.at("image").at("cols").get<uint32_t>());
    ASSERT_EQ(map.height, doc.at("image").at("rows").get<uint32_t>());
    ASSERT_EQ(map.values.size(), std::size_t{map.width} * map.height);
    const nlohmann::json& blobs = doc.at("blobs");
    // One slot per label, with slot 0 for pixels that belong to no blob. Slot 0 is counted but not
    // compared.
    std::vector<int64_t> counts(blobs.size() + 1);
    for (const uint32_t v : map.values) {
        // Keeps the index below inside counts; a label beyond the last blob ends the check here.
        ASSERT_LE(v, blobs.size());
        ++counts[v];
    }
    for (const nlohmann::json& b : blobs)
        ASSERT_EQ(counts[b.at("index").get<std::size_t>()], b.at("area").get<int64_t>()) << b.at("index");
}

TEST(label_maps, hold_the_label_of_every_pixel_losslessly) {
    temp_dir dir;
    // 257 * 257 = 66049 squares, one blob each, just beyond the 65535 that 16 bits can hold.
    write_file(dir.file("squares.pgm"), squares_pgm(257, 6));
    struct label_case {
        std::string input;
        std::size_t blobs;
    } cases[] = {{example_photo, 119}, {data_file("grey8.png"), 0}, {dir.file("squares.pgm"), 66049}};
    for (const label_case& c : cases) {
        SCOPED_TRACE(c.input);
        const process_result r = run_spots({"detect", "--label-map", dir.file("map.tif"), "--json",
                                            dir.file("blobs.json"), c.input});
        ASSERT_EQ(r.status, 0) << r.err;
        const nlohmann::json doc = nlohmann::json::parse(read_file(dir.file("blobs.json")));
        // A count of 0 in the table means that the number of blobs is not checked, not that there
        // are none.
        if (c.blobs) {
            EXPECT_EQ(doc.at("blob_count"), c.blobs);
        }
        const grey_numbers tiff = read_tiff_numbers(dir.file("map.tif"));
        EXPECT_EQ(tiff.bits, 32u);
        expect_labels_of(tiff, doc);
        // On standard output: PNG where it holds the labels, else TIFF.
        const process_result out = run_spots({"detect", "--label-map", "-", c.input});
        ASSERT_EQ(out.status, 0) << out.err;
        const bool fits = doc.at("blob_count").get<int64_t>() <= 65535;
        // The first four bytes tell the format. The TIFF signature ends in a zero byte, so its
        // string needs the explicit length 4 to keep it.
        EXPECT_EQ(out.out.substr(0, 4), fits ? "\x89PNG" : std::string("II*\0", 4));
        const process_result png = run_spots({"detect", "--label-map", dir.file("map.png"), c.input});
        if (fits) {
            ASSERT_EQ(png.status, 0) << png.err;
            const grey_numbers map = read_png_numbers(dir.file("map.png"));
            EXPECT_EQ(map.bits, 16u);
            // The 16-bit PNG and the 32-bit TIFF must hold the same labels pixel for pixel, so the
            // narrower format loses nothing.
            EXPECT_EQ(map.values, tiff.values);
            EXPECT_EQ(read_file(dir.file("map.png")), out.out);
        } else {
            EXPECT_EQ(png.status, 1);
            EXPECT_EQ(png.err, "spots: " + c.input + ": --label-map " + dir.file("map.png") +
                                   ": the largest label, 66049, does not fit a 16-bit PNG (at most 65535); "
                                   "name a .tif file\n");
            // A refused map must not leave a partial file under its name.
            EXPECT_FALSE(file_exists(dir.file("map.png")));
        }
        // map.png is used again by the next case. Left in place, it would make the check that a
        // refused map writes nothing fail. Removing a file that does not exist is no error.
        fs::remove(dir.file("map.png"));
    }
}

TEST(label_maps, take_png_or_tiff_names_and_follow_the_batch_rules) {
    temp_dir dir;
    // expect_refused appends rgb8.png, so the case that names grey8.png has two inputs for a
    // single map.
    const struct {
        std::vector<std::string> args;
        std::string error;
    } refused[] = {
        {{"--label-map", dir.file("map.jpg")},
         "spots: --label-map " + dir.file("map.jpg") + ": unknown label map format (use .png, .tif or .tiff)\n"},
        {{"--label-map", dir.file("map.pgm")},
         "spots: --label-map " + dir.file("map.pgm") + ": unknown label map format (use .png, .tif or .tiff)\n"},
        {{"--label-map", dir.file("map.png"), data_file("grey8.png")},
         "spots: --label-map " + dir.file("map.png") + ": would be written for " + data_file("grey8.png") +
             " and for " + data_file("rgb8.png") + "; put {name} in the name\n"},
        {{"--label-map", "-", "--json", "-"}, "spots: only one output can go to standard output (-)\n"},
        {{"--label-map", dir.file("map.png"), "--tile", "512"},
         "spots: --label-map is not made with --tile (--json, --csv and --overlay only)\n"},
    };
    // The folder must stay empty: these refusals come before any map is written.
    for (const auto& c : refused) expect_refused(c.args, c.error, dir, {});
    // Per image by its name; the case of the extension does not matter.
    const process_result r = run_spots({"detect", "--out-dir", dir.path(), "--label-map", "{name}.labels.TIF",
                                        data_file("rgb8.png"), data_file("grey8.png")});
    ASSERT_EQ(r.status, 0) << r.err;
    // The extension is matched without regard to case but written as it was given.
    EXPECT_EQ(list_files(dir.path()), (std::vector<std::string>{"grey8.labels.TIF", "rgb8.labels.TIF"}));
    EXPECT_EQ(read_tiff_numbers(dir.file("rgb8.labels.TIF")).bits, 32u);
}

}  // namespace
}  // namespace spot::test
