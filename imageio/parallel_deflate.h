// PNG and deflate TIFF encoded on every core with zlib.
//
// The picture comes as interleaved 8-bit rows (1 grey or 3 RGB channels),
// a band at a time, from a row source that may be called from several
// threads at once, each band once: a byte picture is read where it lies,
// with no interleaved copy of the whole of it.
//
// PNG: rows with filter type 0 (none, as libvips writes them), deflated at
// zlib's level 6 in bands, each band primed with the last 32 KiB of the
// rows before it and ended by a sync flush, joined into one zlib stream
// whose Adler-32 is combined from the bands' (the way pigz joins its
// blocks); one IDAT chunk per band. TIFF: strips of whole rows with the
// horizontal predictor, each strip its own zlib stream (compression 8),
// BigTIFF where the file would pass 4 GiB. The bytes are the same for every
// thread count.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace spot {

// fill(first_row, n, lines): rows first_row .. first_row + n - 1 into
// `lines` in file order, n x width x channels bytes.
using row_source = std::function<void(int32_t, int32_t, uint8_t*)>;

// Throw std::invalid_argument for channels other than 1 or 3 or a negative
// size, std::runtime_error if zlib fails. `threads` 0: every core.
std::vector<unsigned char> encode_png(int32_t width, int32_t height, int32_t channels,
                                      const row_source& fill, int32_t threads = 0);
std::vector<unsigned char> encode_deflate_tiff(int32_t width, int32_t height, int32_t channels,
                                               const row_source& fill, int32_t threads = 0);

}  // namespace spot
