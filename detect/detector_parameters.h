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
// support filter's own message; a negative dmax acts as its absolute value,
// as distances are compared squared). check() is the one rule of the values
// a detection is meant for, used by every front end that refuses others
// (spots, its sweep, Python's find_blobs and detect_files); the
// MATLAB-compatible spotscan keeps its fixed contract and takes dmax and
// cmin as given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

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

// Ranges: dmax a number above 0 (a colour distance); cmin a finite number
// of at most 1 (a fraction: above 1 no blob can be found); minc finite;
// roi_side 0 or an even number from 2 to 18 (odd sides have no centred
// window, and above 18 the binomial weights overflow 32 bits); miter from
// 0 to most_miter (each pass costs a sweep over the coarse pixels, so the
// work is bounded); lowsc at least 1 (the labelling descends to level
// lowsc - 1); threads at least 0. amin takes any value.
constexpr int32_t most_miter = 100;
std::optional<parameter_error> check(const detector_parameters& p);

// "" when an image of rows x cols has a pyramid level lowsc (labels are
// seeded from it up); otherwise why the detection can only be empty, with
// the range that makes sense, naming the parameter as `name` ("--lowsc
// 20: a 451x300 image has 9 pyramid levels, so --lowsc must be from 1 to
// 8").
std::string lowsc_problem(int32_t lowsc, int32_t rows, int32_t cols, const std::string& name);

// The thread count that the environment variable SPOTFIND_THREADS asks for
// (spotfind and the spotscan plug-in read it): 0, every core, when it is
// unset or empty. Throws std::invalid_argument, naming the variable, when it
// is not a whole number from 0 to 1024.
int32_t threads_from_environment();

}  // namespace spot
