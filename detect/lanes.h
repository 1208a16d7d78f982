// Four-lane vector code of the stages: one vocabulary for the support filter
// and the labelling, one run-time processor check, one switch on the plane
// count.
//
// The lanes are GCC/Clang vector types: arithmetic and comparisons work lane
// by lane, a comparison giving all ones or zero per lane. A 32-byte type is
// one AVX register, or two SSE2 registers in code for the baseline
// processor. The helpers that work on them (lane_helpers.inc) are compiled
// with the code that uses them, once per target, and always inlined, so no
// vector crosses a call.
//
// Every stage has a plain form for the baseline processor and, on x86-64, an
// AVX2 form picked at run time; both give the same bits, and tests can force
// the plain one on any processor.
#pragma once

#include <cstdint>
#include <type_traits>

#include "detect/lanes_target.h"

#define SPOT_LANE inline __attribute__((always_inline))

namespace spot::lanes {

constexpr int width = 4;
typedef double lane_double __attribute__((vector_size(width * sizeof(double))));
typedef int64_t lane_mask __attribute__((vector_size(width * sizeof(int64_t))));
typedef int32_t lane_int __attribute__((vector_size(width * sizeof(int32_t))));

// Whether the stages run their AVX2 form: the processor has AVX2 and fused
// multiply-adds, and no test asked for the plain form.
bool use_avx2();
// For tests: the plain form on every processor (true) or the processor's
// choice again (false).
void force_plain(bool plain);

// f(std::integral_constant<int, P>{}) with P the plane count when it is 1 to
// 4 (fixed at compile time), else P = 0 (taken at run time).
template <typename F>
decltype(auto) with_planes(int32_t planes, F&& f) {
    switch (planes) {
        case 1: return f(std::integral_constant<int, 1>{});
        case 2: return f(std::integral_constant<int, 2>{});
        case 3: return f(std::integral_constant<int, 3>{});
        case 4: return f(std::integral_constant<int, 4>{});
        default: return f(std::integral_constant<int, 0>{});
    }
}

}  // namespace spot::lanes
