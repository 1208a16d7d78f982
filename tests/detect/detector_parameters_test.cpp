/*
 * Tests check(), which returns an empty result for usable detector parameters and otherwise a
 * description with the name of the offending parameter and the values it may take. One test goes
 * through accepted values at the edges of the ranges; the table of bad cases spoils a single field
 * of the defaults at a time.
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
    p.dmax = -1.0;  // only finiteness is asked of the real numbers
    // Written as a subtraction because 2147483648 does not fit in an int, so it cannot simply be
    // negated as one.
    p.amin = -2147483647 - 1;
    EXPECT_FALSE(check(p));
    p.roi_side = 2;
    EXPECT_FALSE(check(p));
}

struct bad_case {
    const char* name;
    // Changes one field of otherwise default parameters, so the refusal can come from nothing
    // else.
    std::function<void(detector_parameters&)> set;
    const char* expected;
};

class check_refuses : public ::testing::TestWithParam<bad_case> {};

TEST_P(check_refuses, the_value_naming_the_parameter) {
    detector_parameters p;
    GetParam().set(p);
    const auto bad = check(p);
    // Must stop the test here, as the lines below dereference the result.
    ASSERT_TRUE(bad);
    EXPECT_EQ(std::string(bad->name), GetParam().name);
    EXPECT_EQ(std::string(bad->expected), GetParam().expected);
}

// The three roi_side values break the rule in different ways: odd, too large and negative.
const bad_case bad_cases[] = {
    {"dmax", [](detector_parameters& p) { p.dmax = NAN; }, "a finite number"},
    {"cmin", [](detector_parameters& p) { p.cmin = INFINITY; }, "a finite number"},
    {"minc", [](detector_parameters& p) { p.minc = -INFINITY; }, "a finite number"},
    {"roi_side", [](detector_parameters& p) { p.roi_side = 3; }, "0 or an even number from 2 to 18"},
    {"roi_side", [](detector_parameters& p) { p.roi_side = 20; }, "0 or an even number from 2 to 18"},
    {"roi_side", [](detector_parameters& p) { p.roi_side = -2; }, "0 or an even number from 2 to 18"},
    {"miter", [](detector_parameters& p) { p.miter = -1; }, "an integer of at least 0"},
    {"lowsc", [](detector_parameters& p) { p.lowsc = 0; }, "an integer of at least 1"},
};
INSTANTIATE_TEST_SUITE_P(parameters, check_refuses, ::testing::ValuesIn(bad_cases));

}  // namespace
}  // namespace spot
