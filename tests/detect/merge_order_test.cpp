// The merging order where the queue of candidates is put to the test: many
// candidates at one distance (ties decided by position alone), distances
// that shrink as groups pool, and a spread of magnitudes, each against the
// plain loop of the model.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "detect/find_blobs.h"
#include "detect/literal_merge.h"

namespace spot {
namespace {

template <typename T>
bool same_bits(const buffer<T>& a, const buffer<T>& b) {
    return a.rows == b.rows && a.cols == b.cols && a.planes == b.planes &&
           std::memcmp(a.data, b.data, a.size() * sizeof(T)) == 0;
}

// A side x side grid of 4-pixel blobs, each touching its right and lower
// neighbour; colour(r, c, plane) gives the blobs' colours.
template <typename Colour>
void expect_literal_on_grid(int32_t side, int32_t planes, double dmax, Colour colour) {
    const int32_t n = side * side;
    auto moments = new_double_buffer(6, n, 1), colours = new_double_buffer(planes, n, 1);
    auto seeds = new_int_buffer(1, n, 1);
    std::vector<std::array<int32_t, 3>> pairs;
    for (int32_t i = 0; i < n; ++i) {
        const int32_t r = i % side, c = i / side;
        const double column[6] = {4, 2.0 * c + 1.5, 2.0 * r + 1.5, 0.25, 0, 0.25};
        for (int k = 0; k < 6; ++k) moments->at(k, i) = column[k];
        for (int32_t p = 0; p < planes; ++p) colours->at(p, i) = colour(r, c, p);
        seeds->data[i] = 1 + i % 3;
        if (r + 1 < side) pairs.push_back({i, i + 1, 3});
        if (c + 1 < side) pairs.push_back({i, i + side, 3});
    }
    std::sort(pairs.begin(), pairs.end());
    auto counts = new_int_buffer(3, static_cast<int32_t>(pairs.size()), 1);
    for (std::size_t j = 0; j < pairs.size(); ++j)
        for (int k = 0; k < 3; ++k) counts->data[3 * j + k] = pairs[j][k];

    auto wm = new_double_buffer(6, n, 1), wp = new_double_buffer(planes, n, 1);
    auto links = new_int_buffer(1, n, 1);
    merge_blobs(*moments, *colours, *wm, *wp, *links, *counts, 0.5, dmax * dmax);
    const test::literal_stage lit =
        test::literal_merge_and_cleanup(*moments, *colours, *seeds, *counts, 0.5, 20, dmax);
    EXPECT_TRUE(same_bits(*wm, *lit.wm));
    EXPECT_TRUE(same_bits(*wp, *lit.wp));
    EXPECT_TRUE(same_bits(*links, *lit.merged_links));
}

// Every pair at distance 0: the candidates come out by position only.
TEST(MergeOrder, AllColoursEqual) {
    expect_literal_on_grid(30, 3, 0.16, [](int32_t, int32_t, int32_t) { return 0.5; });
}

// Two flat halves a step apart, and stripes of few distinct distances.
TEST(MergeOrder, FewDistinctDistances) {
    expect_literal_on_grid(24, 1, 0.3, [](int32_t r, int32_t c, int32_t) {
        return (c < 12 ? 0.25 : 0.5) + 0.0625 * (r % 3);
    });
    expect_literal_on_grid(24, 2, 0.16, [](int32_t r, int32_t c, int32_t p) {
        return 0.03125 * ((r + 2 * c + p) % 4);
    });
}

// Distances over many binary orders of magnitude, down to the denormals,
// and a dmax that lets everything below 10000 merge.
TEST(MergeOrder, DistancesOfEveryMagnitude) {
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> exponent(-540, 0);
    std::vector<double> values(40 * 40 * 3);
    for (double& v : values) v = std::ldexp(1.0, exponent(rng)) * (rng() % 2 ? 1 : -1);
    for (const double dmax : {1e-60, 0.16, 1e6}) {
        SCOPED_TRACE(dmax);
        expect_literal_on_grid(40, 3, dmax, [&](int32_t r, int32_t c, int32_t p) {
            return values[static_cast<std::size_t>((r * 40 + c) * 3 + p)];
        });
    }
}

}  // namespace
}  // namespace spot
