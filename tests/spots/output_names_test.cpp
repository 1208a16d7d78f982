// What spots writes where: outputs compared by the files they name, the
// report and the sweep never over an input, the sweep's card commands as a
// shell reads them, and the sweep's memory admission.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "spots_support.h"

namespace spot::test {
namespace {

namespace fs = std::filesystem;

const std::string example_photo = std::string(SPOT_SOURCE_DIR) + "/examples/chelsea.ppm";

// spots run in `dir` (relative names are the point here).
process_result run_spots_in(const std::string& dir, const std::vector<std::string>& args) {
    // The shell takes the first word after its script as $0 and the rest as "$@", so `dir` is
    // where it changes to and the path of spots begins the command. Quoting "$@" hands each
    // argument on unsplit. The && keeps spots from running elsewhere when cd fails, and exec puts
    // spots in the shell's place, so the status is its own.
    std::vector<std::string> argv{"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", dir, spots_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv);
}

// Every file below a folder with its bytes.
std::map<std::string, std::string> contents(const std::string& dir) {
    // Keys are names relative to `dir`. The iterator does not follow links to folders by default,
    // so a link to the folder itself ends up as one "(folder)" entry and not as an endless
    // descent.
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        out[fs::relative(entry.path(), dir).string()] =
            entry.is_regular_file() ? read_file(entry.path().string()) : "(folder)";
    return out;
}

// The folder holds chelsea.ppm, m.pgm (a mask of its size), r.files/0001.jpg
// and r.files/0002.thumb.jpg (copies of the photo, as inputs) and link (to
// the folder itself). @DIR@ stands for the folder's absolute name.
TEST(output_names, clashes_and_inputs_are_found_whatever_the_spelling) {
    // A message here is only the start of what is expected, so a case may leave out the advice
    // that follows, as all but the first clash do. @DIR@ may stand in arguments and messages
    // alike.
    const refusal_case cases[] = {
        {{"detect", "--json", "x.json", "--csv", "./x.json", "chelsea.ppm"},
         "--csv ./x.json: would be written for chelsea.ppm (also by --json); put {name} in the name"},
        {{"detect", "--json", "x.json", "--csv", "@DIR@/x.json", "chelsea.ppm"},
         "--csv @DIR@/x.json: would be written for chelsea.ppm (also by --json)"},
        {{"detect", "--json", "x.json", "--csv", "link/x.json", "chelsea.ppm"},
         "--csv link/x.json: would be written for chelsea.ppm (also by --json)"},
        {{"detect", "--json", "new/../x.json", "--csv", "x.json", "chelsea.ppm"},
         "--csv x.json: would be written for chelsea.ppm (also by --json)"},
        {{"detect", "--overlay", "./chelsea.ppm", "link/chelsea.ppm"},
         "--overlay ./chelsea.ppm: would overwrite an input"},
        {{"detect", "--report", "./r.html", "--json", "r.html", "chelsea.ppm"}, "--report ./r.html: is also an output"},
        {{"detect", "--overlay", "r.files/0001.jpg", "--report", "r.html", "chelsea.ppm"},
         "--overlay r.files/0001.jpg: is also a picture of --report r.html"},
        {{"detect", "--report", "r.html", "r.files/0001.jpg"},
         "--report r.html: its picture r.files/0001.jpg would overwrite an input"},
        {{"detect", "--report", "link/r.html", "chelsea.ppm", "./r.files/0002.thumb.jpg"},
         "--report link/r.html: its picture link/r.files/0002.thumb.jpg would overwrite an input"},
        {{"detect", "--report", "chelsea.ppm", "chelsea.ppm"}, "--report chelsea.ppm: would overwrite an input"},
        {{"detect", "--mask", "m.pgm", "--report", "./m.pgm", "chelsea.ppm"}, "--report ./m.pgm: would overwrite an input"},
        {{"sweep", "--dmax", "0.1,0.2", "--report", "chelsea.ppm", "chelsea.ppm"},
         "--report chelsea.ppm: would overwrite an input"},
        {{"sweep", "--dmax", "0.1,0.2", "--mask", "m.pgm", "--report", "link/m.pgm", "chelsea.ppm"},
         "--report link/m.pgm: would overwrite an input"},
        {{"sweep", "--dmax", "0.1,0.2", "--report", "r.html", "r.files/0001.jpg"},
         "--report r.html: its picture r.files/0001.jpg would overwrite an input"},
        {{"sweep", "--dmax", "0.1,0.2", "--report", "@DIR@/r.html", "r.files/0002.thumb.jpg"},
         "--report @DIR@/r.html: its picture @DIR@/r.files/0002.thumb.jpg would overwrite an input"},
    };
    temp_dir dir;
    // The canonical name is free of links. The same text serves as working folder and as the value
    // of @DIR@, so arguments and expected messages agree letter for letter.
    const std::string root = fs::canonical(dir.path()).string();
    fs::copy_file(example_photo, dir.file("chelsea.ppm"));
    // Binary PGM at one byte a pixel: 451 * 300 = 135300 bytes must follow the header.
    write_file(dir.file("m.pgm"), "P5\n451 300\n255\n" + std::string(451 * 300, '\1'));
    fs::create_directory(dir.file("r.files"));
    fs::copy_file(example_photo, dir.file("r.files/0001.jpg"));
    fs::copy_file(example_photo, dir.file("r.files/0002.thumb.jpg"));
    // A relative link target is resolved from the folder holding the link, so link/x.json and
    // x.json are one file under two names.
    fs::create_directory_symlink(".", dir.file("link"));
    // Taken once every input is in place. Each refusal must leave exactly this behind, so an
    // output written before the check, a new r.files picture or a changed input all fail the case.
    const auto before = contents(root);
    auto with_root = [&](std::string s) {
        // Replaces one marker a pass, 5 being the length of "@DIR@", until none is found. With the
        // root /tmp/t, "@DIR@/x.json" becomes "/tmp/t/x.json".
        for (std::size_t at; (at = s.find("@DIR@")) != std::string::npos;) s.replace(at, 5, root);
        return s;
    };
    for (const auto& c : cases) {
        std::vector<std::string> args;
        for (const std::string& a : c.args) args.push_back(with_root(a));
        SCOPED_TRACE(args[args.size() - 2] + " " + args.back());
        const process_result r = run_spots_in(root, args);
        EXPECT_EQ(r.status, 1);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test that gives 0 or npos.
        EXPECT_EQ(r.err.rfind("spots: " + with_root(c.message), 0), 0u) << r.err;
        // The first newline must be the last character, which means exactly one line. On empty
        // text both sides would be npos and agree, so it is the prefix test before it that rules
        // out silence.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        EXPECT_EQ(contents(root), before);
    }
}

// A card's command pasted into a POSIX shell runs spots on the card's image,
// whatever its name holds (one that starts like an option too, bytes that
// are no UTF-8), and nothing else.
TEST(output_names, a_pasted_sweep_command_reproduces_its_card_and_runs_nothing_else) {
    // The third name mixes valid UTF-8 with stray bytes. The pair c3 a9 stays as it is, while a
    // lone e9 turns into c3 a9, e0 into c3 a0 and ff into c3 bf, each byte read as the code point
    // of its value.
    const std::pair<std::string, std::string> images[] = {  // the name, as the JSON has it
        {"a b'c\";touch PWNED;$(touch PWNED2)`touch PWNED3`\n$HOME x.png",
         "a b'c\";touch PWNED;$(touch PWNED2)`touch PWNED3`\n$HOME x.png"},
        {"-q --json x.json.png", "-q --json x.json.png"},
        {"caf\xe9 d\xc3\xa9j\xe0 '\xff.png", "caf\xc3\xa9 d\xc3\xa9j\xc3\xa0 '\xc3\xbf.png"},
    };
    for (const auto& [image, in_json] : images) {
        SCOPED_TRACE(image);
        temp_dir dir;
        const std::string mask = "m $k;'.png";
        fs::copy_file(data_file("rgb8.png"), dir.file(image));
        fs::copy_file(data_file("mask.png"), dir.file(mask));
        // The -- ends the options, without which the name starting with -q would be parsed as one.
        // The two dmax values make the two cards expected below.
        const process_result sweep = run_spots_in(
            dir.path(), {"sweep", "-q", "--dmax", "0.12,0.2", "--amin", "5", "--line-colour", "#ff0000",
                         "--mask", mask, "--report", "s.html", "--", image});
        ASSERT_EQ(sweep.status, 0) << sweep.err;
        const nlohmann::json cards = report_data(dir.file("s.html")).at("entries");
        ASSERT_EQ(cards.size(), 2u);
        for (const nlohmann::json& card : cards) {
            const std::string command = card.at("command");
            SCOPED_TRACE(command);
            const std::string start = "spots detect ";
            ASSERT_EQ(command.rfind(start, 0), 0u);
            // The extra option goes right behind the subcommand, where no -- further on can turn
            // it into a file name. It gives the test a table to set against the card.
            const std::string pasted_command = start + "--json card.json " + command.substr(start.size());
            // The command goes into a script file, so the shell parses its quotes and newlines as
            // it would pasted text. $1 is the folder to work in, and $2 goes first in PATH so that
            // the bare word spots finds the program under test.
            write_file(dir.file("paste.sh"), "cd \"$1\" || exit 9\nPATH=\"$2:$PATH\"\n" + pasted_command + "\n");
            const process_result pasted = run_process(
                {"/bin/sh", dir.file("paste.sh"), dir.path(), fs::path(spots_path()).parent_path().string()});
            ASSERT_EQ(pasted.status, 0) << pasted.err;
            const nlohmann::json table = nlohmann::json::parse(read_file(dir.file("card.json")));
            EXPECT_EQ(table.at("image").at("file"), in_json);
            EXPECT_EQ(table.at("parameters").at("mask"), mask);
            EXPECT_EQ(table.at("blobs"), card.at("blobs"));
            // Guards the comparison of blobs: two empty lists would be equal as well.
            EXPECT_GT(card.at("blobs").size(), 1u);
            // The full listing is compared, so a PWNED file, or an x.json from the name that looks
            // like options, would show up as an extra entry. It is sorted because each image's
            // name falls in a different place.
            std::vector<std::string> expected{image, "card.json", mask, "overlay.png", "paste.sh", "s.files", "s.html"};
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(dir_entries(dir.path()), expected);
            // The next card's command must write both files anew; a card.json left over could
            // otherwise be compared in its place.
            fs::remove(dir.file("card.json"));
            fs::remove(dir.file("overlay.png"));
        }
    }
}

// The sweep admits a card only when its memory need fits, as a batch does.
TEST(output_names, sweep_cards_are_held_only_as_memory_allows) {
    std::map<std::string, process_result> runs;
    // The empty string means no --memory option. At 40 MB two cards of about 23 MB, 46 together,
    // do not fit at once, and at 1 MB not even one does.
    for (const char* memory : {"", "40", "1"}) {
        temp_dir dir;
        std::vector<std::string> args{"sweep", "-q", "-j", "4", "--dmax", "0.1,0.14,0.18,0.22", "--report",
                                      dir.file("s.html"), example_photo};
        if (*memory) args.insert(args.begin() + 1, {"--memory", memory});
        runs[memory] = run_spots(args);
        const nlohmann::json data = report_data(dir.file("s.html"));
        ASSERT_FALSE(data.is_null()) << runs[memory].err;
        // From here on `out` holds the cards as JSON text in place of what spots printed. The
        // report is needed from all three runs, the one that fails included.
        runs[memory].out = data.at("entries").dump();
    }
    EXPECT_EQ(runs[""].status, 0) << runs[""].err;
    // About 23 MB a card: one at a time, and the same cards.
    EXPECT_EQ(runs["40"].status, 0) << runs["40"].err;
    nlohmann::json limited = nlohmann::json::parse(runs["40"].out), free = nlohmann::json::parse(runs[""].out);
    // One card for each of the four dmax values, compared by position, so working one at a time
    // must keep their order too.
    for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(limited[k].at("blobs"), free[k].at("blobs"));
    const process_result& none = runs["1"];
    EXPECT_EQ(none.status, 1);
    const std::string start = "spots: " + example_photo + ", dmax 0.1: needs about ";
    EXPECT_EQ(none.err.rfind(start, 0), 0u) << none.err;
    // The amount needed sits between the two texts checked and is left open, so the test does not
    // depend on the exact estimate.
    EXPECT_NE(none.err.find(" MB of memory at its peak, 1.0 MB are available\n"), std::string::npos) << none.err;
}

}  // namespace
}  // namespace spot::test
