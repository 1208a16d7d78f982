#include "detect/memory_estimate.h"

#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <fstream>

#include "core/parallel.h"

namespace spot {

namespace {

// Pixels of all pyramid levels above 0 (each halves rows and columns,
// rounding up, down to 1 x 1).
uint64_t upper_pixels(uint64_t rows, uint64_t cols) {
    uint64_t total = 0;
    while (rows > 1 || cols > 1) {
        rows = (rows + 1) / 2;
        cols = (cols + 1) / 2;
        total += rows * cols;
    }
    return total;
}

constexpr uint64_t pixels_per_label = 128;
// The program, its libraries, thread stacks and the allocator's own.
constexpr uint64_t base_bytes = uint64_t{16} << 20;
// A pair tally holds four partners a label (32 bytes); the blob tables of
// merging (moments, colours, their working copies, links, pairs, buckets)
// about 48 bytes a plane plus 160.
constexpr uint64_t tally_bytes_per_label = 32;

}  // namespace

memory_estimate estimate_memory(int32_t rows, int32_t cols, int32_t planes,
                                int32_t bytes_per_sample, bool with_ibuffer, int32_t threads) {
    memory_estimate e;
    if (rows <= 0 || cols <= 0 || planes <= 0) return e;
    const uint64_t n = static_cast<uint64_t>(rows) * static_cast<uint64_t>(cols);
    const uint64_t p = static_cast<uint64_t>(planes);
    const uint64_t t = static_cast<uint64_t>(resolve_threads(threads));
    const uint64_t labels = n / pixels_per_label + 1;

    e.level0 = base_bytes + n * p * static_cast<uint64_t>(bytes_per_sample) +
               (with_ibuffer ? 4 * n : 0);
    // Support filter: both pyramids above level 0.
    const uint64_t upper = upper_pixels(static_cast<uint64_t>(rows), static_cast<uint64_t>(cols));
    const uint64_t filter = upper * (8 * p + 4);
    // Level-0 labelling: the label image, level 1's labels, a pair tally per
    // thread and the label colours.
    const uint64_t level1 = static_cast<uint64_t>((rows + 1) / 2) * static_cast<uint64_t>((cols + 1) / 2);
    const uint64_t labelling = 4 * n + 4 * level1 + t * tally_bytes_per_label * labels + labels * (8 * p + 4);
    // Moments and merging: the label image and the blob tables.
    const uint64_t merging = 4 * n + labels * (48 * p + 160);
    e.detection = filter;
    if (labelling > e.detection) e.detection = labelling;
    if (merging > e.detection) e.detection = merging;
    // Pictures: the label image, the blob list and one byte picture.
    e.pictures = 4 * n + labels * (8 * (6 + p) + 4) + n * p;
    return e;
}

uint64_t peak_bytes_estimate(int32_t rows, int32_t cols, int32_t planes, int32_t bytes_per_sample,
                             bool with_ibuffer, int32_t threads) {
    return estimate_memory(rows, cols, planes, bytes_per_sample, with_ibuffer, threads).peak();
}

uint64_t peak_bytes_estimate(int64_t rows, int64_t cols, int32_t planes) {
    if (rows < 0 || cols < 0 || planes < 0 || rows > INT32_MAX || cols > INT32_MAX)
        return UINT64_MAX;
    return peak_bytes_estimate(static_cast<int32_t>(rows), static_cast<int32_t>(cols), planes, 8,
                               false, 0);
}

uint64_t available_memory_bytes() {
    uint64_t available = 0;
    std::ifstream in("/proc/meminfo");
    std::string key, unit;
    uint64_t value = 0;
    while (in >> key >> value) {
        std::getline(in, unit);
        if (key == "MemAvailable:") {
            available = value * 1024;
            break;
        }
    }
    // A limit on the address space ends a run as surely as the machine.
    struct rlimit limit;
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        (available == 0 || limit.rlim_cur < available))
        available = limit.rlim_cur;
    return available;
}

std::string format_bytes(uint64_t bytes) {
    static const char* const units[] = {"bytes", "kB", "MB", "GB", "TB", "PB"};
    double v = static_cast<double>(bytes);
    int u = 0;
    while (v >= 1000.0 && u < 5) {
        v /= 1000.0;
        ++u;
    }
    char text[32];
    if (u == 0)
        std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
    else
        std::snprintf(text, sizeof text, "%.1f %s", v, units[u]);
    return text;
}

std::string memory_shortfall(uint64_t need, uint64_t available) {
    if (available == 0 || need <= available) return "";
    return "needs about " + format_bytes(need) + " of memory at its peak, " +
           format_bytes(available) + " are available";
}

}  // namespace spot
