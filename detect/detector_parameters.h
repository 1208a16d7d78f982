// The detector's parameters with the front ends' defaults, and the one check
// of their ranges.
//
//   dmax 0.16     colour distance limit
//   cmin 0.5      fraction of a coarse pixel's full support that must agree
//   roi_side 0    0 or less: the twelve-member support filter; 2, 4, ..., 18:
//                 a square binomial window of that side
//   miter 5       reweighting passes per coarse pixel
//   lowsc 2       lowest pyramid level at which labels are seeded
//   minc 0.5      contact threshold factor for merging
//   amin 20       a kept blob has more than amin pixels
//   threads 0     threads for the stages that can be split (0: every core the
//                 process may use); the results are the same bits for every
//                 count
//
// The driver runs with any values (an odd roi_side, for one, gives the
// support filter's own message). check is for the front ends that choose to
// refuse values outside the ranges the detector is meant for.
#pragma once

#include <cstdint>
#include <optional>

namespace spot {

struct detector_parameters {
    double dmax = 0.16;
    double cmin = 0.5;
    int32_t roi_side = 0;
    int32_t miter = 5;
    int32_t lowsc = 2;
    double minc = 0.5;
    int32_t amin = 20;
    int32_t threads = 0;
};

// Calls fn(name, value) for the parameters the blob lists report, in their
// order there (dmax, cmin, amin, minc, miter, lowsc, roi_side); the values
// are doubles and int32_t.
template <typename F>
void for_each_reported(const detector_parameters& p, F&& fn) {
    fn("dmax", p.dmax);
    fn("cmin", p.cmin);
    fn("amin", p.amin);
    fn("minc", p.minc);
    fn("miter", p.miter);
    fn("lowsc", p.lowsc);
    fn("roi_side", p.roi_side);
}

// The parameters given in find_blobs' argument order; threads keeps its
// default.
detector_parameters parameters_of(double dmax, double cmin, int32_t roi_side, int32_t miter,
                                  int32_t lowsc, double minc, int32_t amin);

// The first parameter out of range: its member name and what it must be,
// worded to follow "must be" or "expected" ("an integer of at least 1").
struct parameter_error {
    const char* name;
    const char* expected;
};

// Ranges: dmax, cmin and minc finite; roi_side 0 or an even number from 2 to
// 18 (odd sides have no centred window, and above 18 the binomial weights
// overflow 32 bits); miter at least 0; lowsc at least 1 (the labelling
// descends to level lowsc - 1); threads at least 0. amin takes any value.
std::optional<parameter_error> check(const detector_parameters& p);

// The thread count that the environment variable SPOTFIND_THREADS asks for
// (spotfind and the spotscan plug-in read it): 0, every core, when it is
// unset or empty. Throws std::invalid_argument, naming the variable, when it
// is not a whole number from 0 to 1024.
int32_t threads_from_environment();

}  // namespace spot
