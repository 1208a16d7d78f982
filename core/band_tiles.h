// Bands of rows turned between column-major planes and row-major lines.
//
// Walked column by column, a band reads or writes one cache line per sample
// on the side of the lines, and where the picture's height (or a line's
// length) is a multiple of 4 kB every line of the band falls in one cache
// set: a 4096-row picture turned that way is several times slower than a
// 4000-row one. So the band goes through a small tile, a run of each column
// on one side and a run of each line on the other.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace spot {

// A tile's side in pixels, and the distance between its planes: not a
// multiple of 4 kB, so that the planes of one pixel fall in different sets.
constexpr std::size_t tile_side = 64;
constexpr std::size_t tile_plane = tile_side * tile_side + 64;

// tile(first column, columns, first row, rows) for the tiles of a band of
// `rows` rows and `cols` columns, row offsets counted from the band's top.
template <typename Tile>
void for_each_tile(std::size_t cols, std::size_t rows, Tile&& tile) {
    for (std::size_t c0 = 0; c0 < cols; c0 += tile_side)
        for (std::size_t i0 = 0; i0 < rows; i0 += tile_side)
            tile(c0, std::min(tile_side, cols - c0), i0, std::min(tile_side, rows - i0));
}

// turn(std::integral_constant<std::size_t, P>{}) with P the plane count where
// it is 1 or 3, so that a pixel's samples are taken or put in one go, else 0.
template <typename Turn>
void with_tile_planes(int32_t planes, Turn&& turn) {
    if (planes == 3)
        turn(std::integral_constant<std::size_t, 3>{});
    else if (planes == 1)
        turn(std::integral_constant<std::size_t, 1>{});
    else
        turn(std::integral_constant<std::size_t, 0>{});
}

}  // namespace spot
