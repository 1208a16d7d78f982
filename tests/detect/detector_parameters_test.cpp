/*
 * Checks which detector parameters are accepted and the exact wording of each refusal. One test
 * walks the edges of the allowed ranges, a table-driven one breaks a single default at a time, and
 * the last covers lowsc, whose upper limit depends on the image size.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "detect/detector_parameters.h"

namespace spot {
namespace {

TEST(check, accepts_the_defaults_and_the_edges_of_each_range) {
    EXPECT_FALSE(check(detector_parameters{}));
    detector_parameters p;
    p.roi_side = 18;
    p.miter = 0;
    p.lowsc = 1;
    p.dmax = 1e-300;
    // p is reused, so later checks keep the edge values set earlier unless they are overwritten.
    p.cmin = 1.0;
    p.minc = -1.0;  // only finiteness is asked of minc
    // Written as a subtraction because 2147483648 does not fit an int; the lowest int shows that
    // amin has no lower bound.
    p.amin = -2147483647 - 1;
    EXPECT_FALSE(check(p));
    p.miter = most_miter;
    p.cmin = -5.0;
    EXPECT_FALSE(check(p));
    p.roi_side = 2;
    EXPECT_FALSE(check(p));
}

// One refusal: set spoils a default parameter set, and name and expected are the texts check must
// then report.
struct bad_case {
    const char* name;
    std::function<void(detector_parameters&)> set;
    const char* expected;
};

class check_refuses : public ::testing::TestWithParam<bad_case> {};

TEST_P(check_refuses, the_value_naming_the_parameter) {
    detector_parameters p;
    GetParam().set(p);
    const auto bad = check(p);
    // Stops here when nothing was refused, since the next lines dereference the result.
    ASSERT_TRUE(bad);
    EXPECT_EQ(std::string(bad->name), GetParam().name);
    EXPECT_EQ(std::string(bad->expected), GetParam().expected);
}

constexpr const char* dmax_range = "a number above 0 (a colour distance, samples being 0..1)";
constexpr const char* cmin_range = "a number of at most 1 (a fraction of the support; above 1 no blob is found)";

// Finiteness is tested before the range: an infinite cmin is also above 1, yet must be reported as
// not finite.
const bad_case bad_cases[] = {
    {"dmax", [](detector_parameters& p) { p.dmax = NAN; }, "a finite number"},
    // The detector squares dmax: a negative one is not "no blob" but |dmax|.
    {"dmax", [](detector_parameters& p) { p.dmax = -1.0; }, dmax_range},
    {"dmax", [](detector_parameters& p) { p.dmax = 0.0; }, dmax_range},
    {"cmin", [](detector_parameters& p) { p.cmin = 1.5; }, cmin_range},
    {"cmin", [](detector_parameters& p) { p.cmin = INFINITY; }, "a finite number"},
    {"minc", [](detector_parameters& p) { p.minc = -INFINITY; }, "a finite number"},
    {"roi_side", [](detector_parameters& p) { p.roi_side = 3; }, "0 or an even number from 2 to 18"},
    {"roi_side", [](detector_parameters& p) { p.roi_side = 20; }, "0 or an even number from 2 to 18"},
    {"roi_side", [](detector_parameters& p) { p.roi_side = -2; }, "0 or an even number from 2 to 18"},
    {"miter", [](detector_parameters& p) { p.miter = -1; }, "an integer of at least 0"},
    {"miter", [](detector_parameters& p) { p.miter = most_miter + 1; }, "an integer of at most 100"},
    {"miter", [](detector_parameters& p) { p.miter = 2147483647; }, "an integer of at most 100"},
    {"lowsc", [](detector_parameters& p) { p.lowsc = 0; }, "an integer of at least 1"},
};
INSTANTIATE_TEST_SUITE_P(parameters, check_refuses, ::testing::ValuesIn(bad_cases));

// Sizes are passed as rows, columns but printed as columns x rows, and the last argument is the
// name printed. Halving 451 with rounding up gives 451, 226, 113, 57, 29, 15, 8, 4, 2, 1: ten
// levels, so lowsc may be at most 9. A single level would leave the empty range 1 to 0, hence the
// separate message.
TEST(lowsc_problem, names_the_levels_of_the_image_or_nothing) {
    EXPECT_EQ(lowsc_problem(2, 300, 451, "--lowsc"), "");
    EXPECT_EQ(lowsc_problem(20, 300, 451, "lowsc"),
              "lowsc 20: a 451x300 image has 10 pyramid levels, so lowsc must be from 1 to 9");
    EXPECT_EQ(lowsc_problem(1, 1, 1, "--lowsc"),
              "--lowsc 1: a 1x1 image has 1 pyramid level, too few for any --lowsc");
}

}  // namespace
}  // namespace spot
