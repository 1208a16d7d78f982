// Pruning, compaction and relabelling after merging.
#include <climits>
#include <stdexcept>
#include <vector>

#include "core/parallel.h"
#include "detect/find_blobs.h"

namespace spot {
namespace {

// Below this the second-moment matrix counts as singular: a line of pixels.
constexpr double min_determinant = 2e-9;

// 0-based blob a 1-based link points to; -1 for none (0 or below).
int32_t link_target(int32_t link) { return link > 0 ? link - 1 : -1; }

}  // namespace

int32_t prune_blobs(buffer<double>& wm, const buffer<int32_t>& merge_map, int32_t amin) {
    if (wm.rows != 6 || merge_map.size() != static_cast<std::size_t>(wm.cols))
        throw std::invalid_argument("prune_blobs: moments and merge_map disagree in size");
    const double min_area = static_cast<double>(amin);
    int32_t kept = 0;
    for (int32_t i = 0; i < wm.cols; ++i) {
        if (merge_map.data[i] != i) continue;
        double* col = wm.data + 6 * static_cast<std::size_t>(i);
        if (min_area < col[0] && col[5] * col[3] - col[4] * col[4] > min_determinant)
            ++kept;
        else
            col[0] = 0;
    }
    return kept;
}

void compact_blobs(const buffer<double>& wm, const buffer<double>& wp,
                   const buffer<int32_t>& seed_levels, buffer<double>& mvec, buffer<double>& pvec,
                   buffer<int32_t>& new_seed_levels, buffer<int32_t>& merge_map) {
    const int32_t n = wm.cols;
    const std::size_t count = static_cast<std::size_t>(n);
    if (wm.rows != 6 || wp.cols != n || seed_levels.size() != count ||
        merge_map.size() != count || mvec.rows != 6 || pvec.rows != wp.rows ||
        pvec.cols != mvec.cols || new_seed_levels.size() != static_cast<std::size_t>(mvec.cols))
        throw std::invalid_argument("compact_blobs: blob matrices disagree in size");
    const std::size_t planes = static_cast<std::size_t>(wp.rows);
    int32_t k = 0;
    for (int32_t i = 0; i < n; ++i) {
        const double* m = wm.data + 6 * static_cast<std::size_t>(i);
        int32_t& link = merge_map.data[i];
        if (link == i && m[0] == 0)
            link = 0;
        else
            link = link + 1;
        if (m[0] > 0) {
            // Only a root with a non-positive area that pruning kept could
            // make the count disagree; it cannot come from real moments.
            if (k == mvec.cols)
                throw std::invalid_argument("compact_blobs: more blobs than output columns");
            const double* p = wp.data + planes * static_cast<std::size_t>(i);
            double* mo = mvec.data + 6 * static_cast<std::size_t>(k);
            double* po = pvec.data + planes * static_cast<std::size_t>(k);
            for (int r = 0; r < 6; ++r) mo[r] = m[r];
            for (std::size_t q = 0; q < planes; ++q) po[q] = p[q];
            new_seed_levels.data[k] = seed_levels.data[i];
            ++k;
        }
    }
}

void relabel_image(buffer<int32_t>& limg, buffer<int32_t>& merge_map, int32_t threads) {
    const int32_t n = merge_map.cols;
    int32_t* links = merge_map.data;
    // Links point downwards, so every walk ends; anything else is refused
    // rather than followed out of the table.
    for (int32_t i = 0; i < n; ++i) {
        int32_t j = link_target(links[i]);
        if (j > i) throw std::invalid_argument("relabel_image: merge_map links upwards");
        while (j >= 0) {
            const int32_t next = link_target(links[j]);
            if (next == j) break;
            if (next > j) throw std::invalid_argument("relabel_image: merge_map links upwards");
            j = next;
        }
        links[i] = j + 1;
    }

    owned_buffer<int32_t> numbers = new_int_buffer(1, n, 1);
    int32_t* number = numbers->data;
    int32_t next = 1;
    for (int32_t i = 0; i < n; ++i) {
        if (links[i] < 1) continue;
        const int32_t r = links[i] - 1;
        number[i] = number[r] >= 1 ? number[r] : next++;
    }

    // Written as selects: labels 0 (and below) stay as they are. (Entry 0
    // is read for them even when n is 0: every block holds an element.)
    // A per-pixel map: columns of the label image in runs for the threads.
    int32_t* l = limg.data;
    // (The planes' columns follow one another, so they count as columns.)
    const std::size_t rows = static_cast<std::size_t>(limg.rows);
    const int64_t cols = static_cast<int64_t>(limg.cols) * limg.planes;
    if (cols > INT32_MAX) throw std::length_error("relabel_image: label image too large");
    const column_runs runs(static_cast<int32_t>(cols), limg.size(), resolve_threads(threads), 256);
    runs.each([&](int64_t, int32_t c0, int32_t c1, int32_t) {
        // Locals, not the captured names: a store to the label image could
        // otherwise change them, for all the compiler knows.
        int32_t* const labels = l;
        const int32_t* const renumber = number;
        const int32_t last = n;
        const std::size_t end = rows * static_cast<std::size_t>(c1);
        for (std::size_t e = rows * static_cast<std::size_t>(c0); e < end; ++e) {
            const int32_t label = labels[e];
            if (label > last) throw std::invalid_argument("relabel_image: label beyond merge_map");
            const int32_t renumbered = renumber[label > 0 ? label - 1 : 0];
            labels[e] = label > 0 ? renumbered : label;
        }
    });
    free_buffer(numbers);
}

}  // namespace spot
