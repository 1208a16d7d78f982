// The detector's speed-ups (lanes of parents, the weight polynomial) must
// not change a single output byte: spotfind on every shared photo writes the
// reference pictures exactly and logs the reference blob counts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "support/support.h"

namespace spot {
namespace {

// The "blobs=" lines of a log, in order (before and after merging).
std::vector<std::string> blob_lines(const std::string& log) {
    std::vector<std::string> found;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("blobs=", 0) == 0) found.push_back(line);
    return found;
}

TEST(ByteIdentity, SpotfindMatchesTheReferenceOnTheSharedPhotos) {
    SPOT_REQUIRE_SHARED();
    test::temp_dir dir;
    for (const std::string& photo : test::shared_photos()) {
        SCOPED_TRACE(photo);
        const std::string name = photo.substr(0, photo.find('.'));
        const std::string ext = photo.substr(photo.find('.'));
        const std::string ref = test::shared_dir() + "/reference/" + name;
        const test::process_result r =
            test::run_process({test::spotfind_path(), test::shared_dir() + "/images/" + photo,
                               dir.file("e" + ext), dir.file("l" + ext)});
        ASSERT_EQ(r.status, 0) << r.err;

        const std::vector<std::string> counts = blob_lines(r.out);
        ASSERT_EQ(counts.size(), 2u) << r.out;
        EXPECT_EQ(counts, blob_lines(test::read_file(ref + "/log.txt")));
        // Compared as whole strings, but reported by first difference: a
        // picture is too long to print.
        for (const auto& [mine, theirs] :
             {std::pair{"e", "/ellipses"}, std::pair{"l", "/labels"}}) {
            const std::string got = test::read_file(dir.file(mine + ext));
            const std::string want = test::read_file(ref + theirs + ext);
            EXPECT_EQ(got.size(), want.size()) << theirs;
            std::size_t first = 0;
            while (first < got.size() && first < want.size() && got[first] == want[first]) ++first;
            EXPECT_TRUE(got == want) << theirs << ext << " differs first at byte " << first;
        }
    }
}


}  // namespace
}  // namespace spot
