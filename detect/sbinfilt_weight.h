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
// Every operation is written out (fused multiply-adds included), so that the
// scalar form here and the four-lane form of the twelve-member filter give
// the same bits.
#pragma once

#include <cmath>
#include <cstdint>

#include "core/buffer.h"

namespace spot::sbinfilt_detail {

// h(t), highest power first.
inline constexpr int weight_terms = 9;
inline constexpr double weight_coefficients[weight_terms] = {
    -0x1.2d6ef5c6313c8p-35, 0x1.d959a66cfea21p-30, -0x1.1b070919373b5p-24,
    0x1.0ed9e738f7fc8p-19,  -0x1.947987d5028f8p-15, 0x1.c6357f24cea38p-11,
    -0x1.6c76c934be3d8p-7,  0x1.834ae93d9e0a8p-4,  -0x1.de9e64df22ef3p-2,
};

// The weight of a member at squared distance d < dmax2, given 1 / dmax2.
inline double support_weight(double d, double inv_dmax2) {
    const double t = d * inv_dmax2;
    const double v = 1.0 - t;
    double p = weight_coefficients[0];
    for (int i = 1; i < weight_terms; ++i) p = std::fma(p, t, weight_coefficients[i]);
    const double g = std::fma(p, t, 1.0);
    return v * v * g;
}

// sbinfilt_level as compiled for the baseline processor, where the fastest
// form is chosen at run time: for checking that both give the same bits.
void sbinfilt_level_baseline(const buffer<double>& fine_image, const buffer<int32_t>& fine_ibuffer,
                             buffer<double>& coarse_image, buffer<int32_t>& coarse_ibuffer,
                             double dmax2, double cmin, int32_t miter, int32_t threads = 1);

}  // namespace spot::sbinfilt_detail
