// Level 0 as the image file holds it.
//
// A picture read from a file keeps its samples, 8 or 16 bits, in the
// column-major layout of every buffer (element (r, c, p) at
// r + rows * (c + cols * p)): a `sample_image`, three bytes per pixel for an
// 8-bit colour photo instead of 24 as doubles. The detector reads its level 0
// through `level0`, which holds either such samples or a double buffer that a
// caller hands over (the MATLAB plug-in, Python); the two cannot be mixed up,
// since a sample buffer has integer elements and carries its maxval.
//
// A sample s of maxval m stands for the double `sample_value(s, m)`, the one
// rule of every reader:
//   m = 255:      s * 0.00392156862745098 (the double nearest to 1/255)
//   other m:      s / m, and 1.0 for s >= m
// The stages convert level 0 a column at a time (`level0_columns`), so their
// results are the same bits as from doubles made by that rule.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/buffer.h"

namespace spot {

// The value a sample stands for (see above). maxval must be 1..65535.
double sample_value(uint32_t sample, int32_t maxval);

// The byte a picture sample is written as: the low eight bits of
// floor(value * 255.5), so that 0..1 gives 0..255 and a value read from byte
// k gives k again; out-of-range values wrap instead of clamping, and NaN gives
// 0. Pictures drawn as bytes apply it where they are drawn.
namespace detail {
unsigned char picture_byte_exact(double value);
}
inline unsigned char picture_byte(double value) {
    const double t = value * 255.5;
    // From 0 up, truncation is the floor, and below 2^31 it fits an int32:
    // the same byte as the exact path without a call to floor.
    if (t >= 0.0 && t < 2147483648.0)
        return static_cast<unsigned char>(static_cast<int32_t>(t) & 0xFF);
    return detail::picture_byte_exact(value);
}

// The same with floor(value * 255.5) clamped to 0..255 instead of wrapped
// (NaN gives 0): the rule of the PNG, JPEG and TIFF writers of spots.
inline unsigned char clamped_picture_byte(double value) {
    const double f = std::floor(value * 255.5);
    if (!(f > 0.0)) return 0;
    return f >= 255.0 ? 255 : static_cast<unsigned char>(f);
}

// A picture of samples: one byte each for maxval up to 255, two bytes
// (native order) above. It owns its samples, or is a view of a host's
// (`view`), which the host keeps alive and unchanged while the view is read.
class sample_image {
public:
    sample_image() = default;
    // Zero-filled. Throws std::invalid_argument for maxval outside 1..65535
    // or a negative size, std::length_error / std::bad_alloc like the buffers.
    sample_image(int32_t rows, int32_t cols, int32_t planes, int32_t maxval);
    // Samples in the buffers' layout, not copied: one-byte ones with maxval
    // 1..255, two-byte ones with maxval 256..65535 (std::invalid_argument
    // otherwise).
    static sample_image view(const buffer<uint8_t>& samples, int32_t maxval);
    static sample_image view(const buffer<uint16_t>& samples, int32_t maxval);

    int32_t rows() const { return rows_; }
    int32_t cols() const { return cols_; }
    int32_t planes() const { return planes_; }
    int32_t maxval() const { return maxval_; }
    // Two bytes per sample.
    bool wide() const { return maxval_ > 255; }
    bool empty() const { return !narrow_ && !wide_ && !narrow_view_ && !wide_view_; }
    // Bytes of sample storage.
    std::size_t bytes() const;

    // The samples; exactly one of the two exists (std::logic_error for the other).
    buffer<uint8_t>& narrow();
    const buffer<uint8_t>& narrow() const;
    buffer<uint16_t>& wide_samples();
    const buffer<uint16_t>& wide_samples() const;
    // Hands the one-byte samples on, for a picture of the same size to be
    // drawn into the block; the image is left empty. std::logic_error for
    // two-byte samples.
    owned_buffer<uint8_t> take_narrow();

    // Stores rows first_row .. first_row + n - 1 from interleaved file order:
    // sample p of pixel c of row i at src[i * row_step + c * channels + p],
    // for the first planes() of `channels` samples per pixel. Samples above
    // maxval are stored as they are (they read as 1.0). A whole band at a
    // time keeps the column-major writes in few pages.
    void put_rows(int32_t first_row, int32_t n, const uint8_t* src, std::size_t row_step,
                  int32_t channels);
    void put_rows(int32_t first_row, int32_t n, const uint16_t* src, std::size_t row_step,
                  int32_t channels);

private:
    template <typename T>
    static sample_image view_of(const buffer<T>& samples, int32_t maxval,
                                wrapped_buffer<T> sample_image::*slot);

    int32_t rows_ = 0, cols_ = 0, planes_ = 0, maxval_ = 255;
    owned_buffer<uint8_t> narrow_;
    owned_buffer<uint16_t> wide_;
    wrapped_buffer<uint8_t> narrow_view_;
    wrapped_buffer<uint16_t> wide_view_;
};

// The samples as doubles, each sample_value(s, maxval): 8 bytes per sample,
// for callers that need a double image. Bands of columns on `threads`
// threads (0: every core, core/parallel.h).
owned_buffer<double> sample_doubles(const sample_image& samples, int32_t threads = 0);

// Level 0 of the image pyramid, only read: samples with their maxval, or
// doubles. Holds a pointer to the caller's storage, which must outlive it.
class level0 {
public:
    level0(const buffer<double>& doubles);  // NOLINT: a double image is a level 0
    level0(const sample_image& samples);    // NOLINT: so is a sample image

    int32_t rows() const { return rows_; }
    int32_t cols() const { return cols_; }
    int32_t planes() const { return planes_; }
    std::size_t plane_size() const {
        return static_cast<std::size_t>(rows_) * static_cast<std::size_t>(cols_);
    }
    // The double buffer, or null when level 0 is samples.
    const buffer<double>* doubles() const { return doubles_; }
    // The sample image, or null when level 0 is doubles.
    const sample_image* samples() const { return samples_; }

private:
    const buffer<double>* doubles_ = nullptr;
    const sample_image* samples_ = nullptr;
    int32_t rows_ = 0, cols_ = 0, planes_ = 0;
};

// Rows first, first + step, ... (n of them) of plane p of column c of level 0
// as doubles, into out[0 .. n - 1]: for a stage that lays a column out its
// own way.
void level0_rows(const level0& image, int32_t c, int32_t p, int32_t first, int32_t step,
                 int32_t n, double* out);

// Calls use(value) once, where value(i) is the double of element i of level 0
// (r + rows * (c + cols * p)): the elements themselves, or sample_value
// through a table of every sample's value. The kind is chosen here, outside
// the caller's pixel loops, so that they read samples without a copy as
// doubles.
template <typename Use>
decltype(auto) with_values(const level0& image, Use&& use) {
    if (const buffer<double>* d = image.doubles()) {
        const double* data = d->data;
        return use([data](std::size_t i) { return data[i]; });
    }
    const sample_image& s = *image.samples();
    std::vector<double> values(s.wide() ? 65536 : 256);
    for (std::size_t k = 0; k < values.size(); ++k)
        values[k] = sample_value(static_cast<uint32_t>(k), s.maxval());
    const double* table = values.data();
    if (s.wide()) {
        const uint16_t* data = s.wide_samples().data;
        return use([table, data](std::size_t i) { return table[data[i]]; });
    }
    const uint8_t* data = s.narrow().data;
    return use([table, data](std::size_t i) { return table[data[i]]; });
}

// Column c of level 0 as doubles: plane p of row r at column(c)[r + p * stride()].
// A double level 0 is read in place; samples are converted into a scratch
// column of rows x planes doubles, which the next call overwrites. One
// reader per thread.
class level0_columns {
public:
    explicit level0_columns(const level0& image);
    const double* column(int32_t c);
    std::size_t stride() const { return stride_; }
    const level0& image() const { return image_; }

private:
    level0 image_;
    std::size_t stride_;
    std::vector<double> scratch_;
};

}  // namespace spot
