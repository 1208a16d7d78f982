// End-to-end runs of spots over what a batch gives beside the per-image
// outputs: file names that are not UTF-8, one table for a whole batch,
// folders inside folders, label maps.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "spots_support.h"

namespace spot::test {
namespace {

namespace fs = std::filesystem;

const std::string example_photo = std::string(SPOT_SOURCE_DIR) + "/examples/chelsea.ppm";

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The data embedded in a report page.
nlohmann::json report_data(const std::string& page) {
    const std::string html = read_file(page);
    const std::string open = "<script id=\"spots-data\" type=\"application/json\">";
    const std::size_t from = html.find(open);
    if (from == std::string::npos) return nullptr;
    const std::size_t begin = from + open.size();
    return nlohmann::json::parse(html.substr(begin, html.find("</script>", begin) - begin));
}

// --- File names that are not UTF-8. -------------------------------------------

struct name_case {
    const char* what;
    std::string file;      // the bytes of the name
    std::string in_json;   // as the JSON and the report write it
};

TEST(file_names, that_are_not_utf8_are_written_byte_by_byte_as_latin1) {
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
        EXPECT_NE(page.at("command").get<std::string>().find(c.in_json), std::string::npos);
        EXPECT_EQ(page.at("entries")[0].at("blobs"), doc.at("blobs"));
        // One line per image, and a failure names the file as it is.
        write_file(dir.file("cut-" + c.file), read_file(example_photo).substr(0, 300));
        const process_result two = run_spots({"detect", dir.file(c.file), dir.file("cut-" + c.file)});
        EXPECT_EQ(two.status, 1);
        const auto lines = lines_of(two.out);
        ASSERT_EQ(lines.size(), 1u) << two.out;
        EXPECT_EQ(nlohmann::json::parse(lines[0]).at("image").at("file"), dir.file(c.in_json));
        EXPECT_EQ(two.err.rfind("spots: " + dir.file("cut-" + c.file) + ": ", 0), 0u) << two.err;
    }
}

}  // namespace
}  // namespace spot::test
