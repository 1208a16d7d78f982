// The reweighting weight of the support filters, without a square root or a
// cosine.
//
// The weight of a member at squared distance d is cos^2((pi/2) sqrt(t)) with
// t = d / dmax2 in [0, 1). As a function of t this is smooth (the square
// root cancels out of the cosine's series) and has a double zero at t = 1,
// so it is written as
//
//     w = (1 - t)^2 g(t),   g(t) = 1 + t h(t),
//
// with h a polynomial of degree 8 fitted to the function on [0, 1] (error
// below 5e-18). Then w(0) is exactly 1, w is never negative, and the weight
// is within 2e-16 of the exact value, about one rounding of the result.
// Every operation is written out (fused multiply-adds included), once, in
// sbinfilt_weight.inc, which the scalar form here and the four-lane form of
// the twelve-member filter both compile: they give the same bits.
#pragma once

#include <cmath>
#include <cstdint>

#include "core/buffer.h"
#include "detect/lanes.h"

namespace spot::sbinfilt_detail {

// h(t), highest power first.
inline constexpr int weight_terms = 9;
inline constexpr double weight_coefficients[weight_terms] = {
    -0x1.2d6ef5c6313c8p-35, 0x1.d959a66cfea21p-30, -0x1.1b070919373b5p-24,
    0x1.0ed9e738f7fc8p-19,  -0x1.947987d5028f8p-15, 0x1.c6357f24cea38p-11,
    -0x1.6c76c934be3d8p-7,  0x1.834ae93d9e0a8p-4,  -0x1.de9e64df22ef3p-2,
};

inline double fused(double a, double b, double c) { return std::fma(a, b, c); }
#include "detect/sbinfilt_weight.inc"

// The weight of a member at squared distance d < dmax2, given 1 / dmax2.
inline double support_weight(double d, double inv_dmax2) { return weight_of(d * inv_dmax2); }

}  // namespace spot::sbinfilt_detail
