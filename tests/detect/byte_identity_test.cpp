// The detector's speed-ups (lanes of parents, the table cosine) must not
// change a single output byte: spotfind on every shared photo writes the
// reference pictures exactly and logs the reference blob counts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "detect/sbinfilt_cosine.h"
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

#if defined(SPOT_HAVE_COSINE4)
// Where the support filter takes its four-at-a-time cosine (AVX2 and FMA,
// and the start-up comparison with the library passed), it must give the
// library's bits on every argument the weights can have, not only on those
// the start-up comparison tries: here a million of them, spread like the
// weights' arguments sqrt(x (pi/2)^2) and uniformly.
TEST(ByteIdentity, TableCosineIsTheLibraryCosine) {
    if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma"))
        GTEST_SKIP() << "no AVX2 and FMA: the library's cosine is used";
    if (!sbinfilt_detail::cosines_match_library())
        GTEST_SKIP() << "this C library computes another cosine: it is used itself";
    std::vector<double> args(1 << 20), got(args.size());
    uint64_t state = 12345;
    for (std::size_t i = 0; i < args.size(); ++i) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        const double unit = static_cast<double>(state >> 11) * 0x1.0p-53;
        args[i] = i % 2 ? std::sqrt(unit * 2.4674011002723395) : unit * 1.5707963267948966;
    }
    sbinfilt_detail::cosines(args.data(), got.data(), args.size());
    std::size_t mismatches = 0;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const double want = std::cos(args[i]);
        if (std::memcmp(&want, &got[i], sizeof want) != 0 && mismatches++ < 5)
            ADD_FAILURE() << "cos(" << args[i] << ")";
    }
    EXPECT_EQ(mismatches, 0u);
}
#endif

}  // namespace
}  // namespace spot
