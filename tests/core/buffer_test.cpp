/*
 * Pins down how buffers lay out and release their numbers. Storage is column-major with the planes
 * one after another, so element (r, c, p) sits at r + rows * (c + cols * p). An owning handle
 * comes with zero-filled storage, while a wrapper gives the same access to memory that stays with
 * the caller. The tests write through at() and read through data, or the reverse, then turn to
 * release and refused sizes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/buffer.h"

namespace spot {
namespace {

// free_buffer takes owning handles only and release_wrapper wrappers only:
// the wrong pairing must not compile.
template <typename H, typename = void>
struct frees : std::false_type {};
template <typename H>
struct frees<H, std::void_t<decltype(free_buffer(std::declval<H&>()))>> : std::true_type {};
template <typename H, typename = void>
struct releases : std::false_type {};
template <typename H>
struct releases<H, std::void_t<decltype(release_wrapper(std::declval<H&>()))>> : std::true_type {};
// The traits can be false only because a wrong pairing is rejected during overload resolution; an
// error inside the function body would stop compilation instead.
static_assert(frees<owned_buffer<double>>::value && !frees<wrapped_buffer<double>>::value);
static_assert(releases<wrapped_buffer<int32_t>>::value && !releases<owned_buffer<int32_t>>::value);
static_assert(!std::is_copy_constructible_v<owned_buffer<double>>, "one owner at a time");

TEST(Buffer, NewDoubleBufferIsZeroFilledColumnMajor) {
    auto b = new_double_buffer(2, 3, 1);
    ASSERT_EQ(b->size(), 6u);
    for (std::size_t i = 0; i < b->size(); ++i) EXPECT_EQ(b->data[i], 0.0);
    b->at(1, 2, 0) = 7.0;
    // Row 1 + 2 rows * column 2 = 5, the last element.
    EXPECT_EQ(b->data[5], 7.0);
}

TEST(Buffer, PlanesFollowOneAnother) {
    auto b = new_double_buffer(2, 2, 3);
    for (int32_t p = 0; p < 3; ++p)
        for (int32_t c = 0; c < 2; ++c)
            for (int32_t r = 0; r < 2; ++r) b->at(r, c, p) = 100 * p + 10 * c + r;
    // Red in 0..3, green in 4..7, blue in 8..11; within a plane (0,0), (1,0), (0,1), (1,1).
    const std::vector<double> expected = {0, 1, 10, 11, 100, 101, 110, 111, 200, 201, 210, 211};
    EXPECT_EQ(std::vector<double>(b->data, b->data + 12), expected);
}

TEST(Buffer, IntBufferIsZeroFilledAndMayBeEmpty) {
    auto b = new_int_buffer(3, 4, 2);
    for (std::size_t i = 0; i < b->size(); ++i) EXPECT_EQ(b->data[i], 0);
    auto empty = new_int_buffer(1, 0, 1);
    EXPECT_EQ(empty->size(), 0u);
    // A buffer without elements still has a non-null data pointer; it is the handle that turns
    // null, on release.
    EXPECT_NE(empty->data, nullptr);
    free_buffer(empty);
    EXPECT_EQ(empty, nullptr);
}

TEST(Buffer, WrapperLeavesTheStorageAlone) {
    std::vector<int32_t> storage = {1, 2, 3, 4, 5, 6};
    auto w = wrap_buffer(storage.data(), 3, 2, 1);
    EXPECT_EQ(w->data, storage.data());
    EXPECT_EQ(w->at(2, 1), 6);
    release_wrapper(w);
    EXPECT_EQ(w, nullptr);
    EXPECT_EQ(storage, (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));
}

TEST(Buffer, RefusesNegativeAndOverflowingSizes) {
    const int32_t big = std::numeric_limits<int32_t>::max();
    EXPECT_THROW(new_double_buffer(-1, 2, 1), std::length_error);
    EXPECT_THROW(new_int_buffer(2, 2, -3), std::length_error);
    // The byte count of these does not fit in 64 bits.
    EXPECT_THROW(new_double_buffer(big, big, big), std::length_error);
    // The element count, just under 2^63, still fits; the factor of 8 bytes is what overflows, so
    // checking the count alone would not be enough.
    EXPECT_THROW(new_double_buffer(big, big, 2), std::length_error);
}

}  // namespace
}  // namespace spot
