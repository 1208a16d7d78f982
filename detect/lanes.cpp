/*
 * Decides which lane form runs, from a processor check made once and a switch that may change
 * between calls.
 */
#include "detect/lanes.h"

#include <atomic>

namespace spot::lanes {
namespace {

std::atomic<bool>& plain_forced() {
    static std::atomic<bool> plain{false};
    return plain;
}

}  // namespace

bool use_avx2() {
#if defined(__x86_64__)
    static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    // Relaxed order is enough, as the flag publishes no other data.
    return avx2 && !plain_forced().load(std::memory_order_relaxed);
#else
    return false;
#endif
}

void force_plain(bool plain) { plain_forced() = plain; }

}  // namespace spot::lanes
