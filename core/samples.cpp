/*
 * Stores picture samples of one or two bytes in column-major buffers and turns them into doubles
 * on demand. put_rows transposes a band of interleaved rows into the buffer through small tiles; a
 * level0 then points at that image or at a double buffer, and level0_columns, level0_rows and
 * sample_doubles read through it. The maxval decides the sample width, the buffer in use and the
 * divisor, so the constructor and both view functions check it before they set up a buffer.
 * sample_value and convert_run must agree to the last bit, because readers of the same picture may
 * use either.
 */
#include "core/samples.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "core/band_tiles.h"
#include "core/parallel.h"

namespace spot {

double sample_value(uint32_t sample, int32_t maxval) {
    if (maxval == 255) return static_cast<double>(sample) * 0.00392156862745098;
    // Tested before dividing, so a stored sample above maxval reads as 1.0: with maxval 1023, both
    // 1023 and 4000 give 1.0, while 512 gives 512 / 1023.
    if (sample >= static_cast<uint32_t>(maxval)) return 1.0;
    return static_cast<double>(sample) / static_cast<double>(maxval);
}

// From 2^62 up, every double is a multiple of 256.
constexpr double whole_multiples = 4611686018427387904.0;

unsigned char detail::picture_byte_exact(double value) {
    const double f = std::floor(value * 255.5);
    // Such values have 0 as their low eight bits; NaN is written as 0 too.
    if (!(f > -whole_multiples && f < whole_multiples)) return 0;
    // The step through uint64_t is modulo 2^64, so negative numbers wrap: value -0.01 gives f = -3
    // and the byte 253. The range test above keeps the cast to int64_t defined, which it would not
    // be for NaN or huge values.
    return static_cast<unsigned char>(static_cast<uint64_t>(static_cast<int64_t>(f)) & 0xFFu);
}

sample_image::sample_image(int32_t rows, int32_t cols, int32_t planes, int32_t maxval)
    : rows_(rows), cols_(cols), planes_(planes), maxval_(maxval) {
    if (maxval < 1 || maxval > 65535)
        throw std::invalid_argument("sample maxval must lie in 1..65535");
    if (rows < 0 || cols < 0 || planes < 0)
        throw std::invalid_argument("sample image dimensions must not be negative");
    // wide() reads maxval_, which the initialiser list has already set; just one of the two
    // buffers is allocated.
    if (wide())
        wide_ = new_word_buffer(rows, cols, planes);
    else
        narrow_ = new_byte_buffer(rows, cols, planes);
}

// Shared body of the two view functions. The member pointer slot names the view field to fill, and
// the owning buffers stay null, so the samples remain the host's. The callers check maxval first,
// which keeps wide() in step with the slot chosen.
template <typename T>
sample_image sample_image::view_of(const buffer<T>& samples, int32_t maxval,
                                   wrapped_buffer<T> sample_image::*slot) {
    sample_image s;
    s.rows_ = samples.rows;
    s.cols_ = samples.cols;
    s.planes_ = samples.planes;
    s.maxval_ = maxval;
    // Only read through the view; the record's element type is not const.
    s.*slot = wrap_buffer(const_cast<T*>(samples.data), samples.rows, samples.cols, samples.planes);
    return s;
}

sample_image sample_image::view(const buffer<uint8_t>& samples, int32_t maxval) {
    if (maxval < 1 || maxval > 255)
        throw std::invalid_argument("one-byte samples need a maxval in 1..255");
    return view_of(samples, maxval, &sample_image::narrow_view_);
}

// The lower bound is 256 and not 1 because wide() is derived from maxval alone: two-byte samples
// with maxval 200 would be looked for in the one-byte buffers.
sample_image sample_image::view(const buffer<uint16_t>& samples, int32_t maxval) {
    if (maxval < 256 || maxval > 65535)
        throw std::invalid_argument("two-byte samples need a maxval in 256..65535");
    return view_of(samples, maxval, &sample_image::wide_view_);
}

std::size_t sample_image::bytes() const {
    if (narrow_) return narrow_->size();
    if (wide_) return wide_->size() * sizeof(uint16_t);
    if (narrow_view_) return narrow_view_->size();
    if (wide_view_) return wide_view_->size() * sizeof(uint16_t);
    return 0;
}

// Serves owned and viewed samples alike, the view first. The const overload forwards here through
// a const_cast, which is harmless because nothing in the object is changed.
buffer<uint8_t>& sample_image::narrow() {
    if (narrow_view_) return *narrow_view_;
    if (!narrow_) throw std::logic_error("sample image holds no one-byte samples");
    return *narrow_;
}
const buffer<uint8_t>& sample_image::narrow() const {
    return const_cast<sample_image*>(this)->narrow();
}
buffer<uint16_t>& sample_image::wide_samples() {
    if (wide_view_) return *wide_view_;
    if (!wide_) throw std::logic_error("sample image holds no two-byte samples");
    return *wide_;
}
// Tests the owned buffer alone, so a view of one-byte samples throws too: its block belongs to the
// host and cannot be handed on. The sizes are zeroed along with the move, so that they do not
// describe samples that are gone; maxval_ is kept.
owned_buffer<uint8_t> sample_image::take_narrow() {
    if (!narrow_) throw std::logic_error("sample image holds no one-byte samples");
    rows_ = cols_ = planes_ = 0;
    return std::move(narrow_);
}
const buffer<uint16_t>& sample_image::wide_samples() const {
    return const_cast<sample_image*>(this)->wide_samples();
}

namespace {

// Planes is the plane count where it is fixed and equals the source's
// channels, so that a pixel's samples are taken in one go, else 0.
template <std::size_t Planes, typename D, typename S>
void transpose_tiles(buffer<D>& dst, int32_t first_row, int32_t n, const S* src,
                     std::size_t row_step, std::size_t channels) {
    const std::size_t rows = static_cast<std::size_t>(dst.rows);
    const std::size_t cols = static_cast<std::size_t>(dst.cols);
    const std::size_t planes = Planes ? Planes : static_cast<std::size_t>(dst.planes);
    const std::size_t ch = Planes ? Planes : channels;
    const std::size_t plane = dst.plane_size();
    // Row first_row of column 0 in plane 0; the row offsets i0 and i below count from the start of
    // the band.
    D* base = dst.data + first_row;
    // Through a tile, a group of planes at a time: a run of each source line
    // in, a run of each column out.
    constexpr std::size_t group_most = Planes ? Planes : 4;
    D tile[group_most * tile_plane];
    // With the plane count open, six planes go through as a group of four and then one of two; a
    // fixed count needs a single round.
    for (std::size_t q0 = 0; q0 < planes; q0 += group_most) {
        const std::size_t group = Planes ? Planes : std::min(group_most, planes - q0);
        for_each_tile(cols, static_cast<std::size_t>(n),
                      [&](std::size_t c0, std::size_t w, std::size_t i0, std::size_t h) {
            const S* line = src + i0 * row_step + c0 * ch + q0;
            for (std::size_t i = 0; i < h; ++i, line += row_step) {
                // In the tile, row i, column c and plane q lie at i + c * tile_side + q *
                // tile_plane. Columns are thus contiguous there, and the copy out can move h
                // samples at once.
                D* t = tile + i;
                for (std::size_t c = 0; c < w; ++c, t += tile_side)
                    for (std::size_t q = 0; q < group; ++q)
                        t[q * tile_plane] = static_cast<D>(line[c * ch + q]);
            }
            for (std::size_t q = 0; q < group; ++q) {
                D* d = base + rows * c0 + plane * (q0 + q) + i0;
                const D* t = tile + q * tile_plane;
                for (std::size_t c = 0; c < w; ++c, d += rows, t += tile_side)
                    std::copy(t, t + h, d);
            }
        });
    }
}

template <typename D, typename S>
void transpose_rows(buffer<D>& dst, int32_t first_row, int32_t n, const S* src,
                    std::size_t row_step, int32_t channels) {
    // Written as dst.rows - n because first_row + n could overflow. With 10 rows and n = 4,
    // first_row 6 is the last accepted. Fewer channels than planes would read into the next pixel;
    // more are allowed, and the extra ones are skipped.
    if (first_row < 0 || n < 0 || first_row > dst.rows - n || channels < dst.planes)
        throw std::invalid_argument("put_rows: rows or channels out of range");
    const std::size_t ch = static_cast<std::size_t>(channels);
    // Fixed where the source's pixels hold just the picture's planes.
    with_tile_planes(channels == dst.planes ? dst.planes : 0, [&](auto planes) {
        // The count arrives as a compile-time constant, so it can be a template argument. Four
        // channels into three planes pass 0 here, and the step between pixels then comes from ch.
        transpose_tiles<planes()>(dst, first_row, n, src, row_step, ch);
    });
}

}  // namespace

// Bytes may go into a two-byte image: they are widened but not rescaled, so they must already be
// on the scale of its maxval.
void sample_image::put_rows(int32_t first_row, int32_t n, const uint8_t* src,
                            std::size_t row_step, int32_t channels) {
    if (wide())
        transpose_rows(wide_samples(), first_row, n, src, row_step, channels);
    else
        transpose_rows(narrow(), first_row, n, src, row_step, channels);
}

void sample_image::put_rows(int32_t first_row, int32_t n, const uint16_t* src,
                            std::size_t row_step, int32_t channels) {
    // Refused because the cast to one byte in transpose_tiles would drop the high bits, turning
    // 256 into 0.
    if (!wide()) throw std::logic_error("put_rows: two-byte samples for a maxval up to 255");
    transpose_rows(wide_samples(), first_row, n, src, row_step, channels);
}

level0::level0(const buffer<double>& doubles)
    : doubles_(&doubles), rows_(doubles.rows), cols_(doubles.cols), planes_(doubles.planes) {}

// Keeps the address of samples and copies the sizes, so take_narrow must not be called on the
// image while this level 0 is in use.
level0::level0(const sample_image& samples)
    : samples_(&samples), rows_(samples.rows()), cols_(samples.cols()), planes_(samples.planes()) {
    if (samples.empty()) throw std::invalid_argument("level 0 from an empty sample image");
}

// The stride differs by kind: doubles are read in place, where the planes of a column lie a whole
// plane apart, while the scratch column packs them rows apart. Callers must therefore step by
// stride().
level0_columns::level0_columns(const level0& image)
    : image_(image),
      stride_(image.doubles() ? image.plane_size() : static_cast<std::size_t>(image.rows())) {
    // An image of no columns asks for no column, however many rows it claims.
    if (!image.doubles() && image.cols() > 0)
        scratch_.resize(static_cast<std::size_t>(image.rows()) *
                        static_cast<std::size_t>(image.planes()));
}

namespace {

// sample_value written as loops the compiler turns into vector
// multiplications or divisions (each rounded as the scalar one is): several
// times faster than a table lookup, on passes that every stage reading level
// 0 makes. Step is the distance between samples read, fixed where it is 1
// or 2 so that those loops are vectorised.
template <std::size_t Step, typename S>
void convert_run(const S* s, std::size_t n, std::size_t step, int32_t maxval, double* out) {
    const std::size_t d = Step ? Step : step;
    if (maxval == 255) {
        for (std::size_t i = 0; i < n; ++i)
            out[i] = static_cast<double>(s[i * d]) * 0.00392156862745098;
        return;
    }
    // s / m is 1.0 at s = m and above 1 beyond it.
    const double m = static_cast<double>(maxval);
    for (std::size_t i = 0; i < n; ++i) {
        const double v = static_cast<double>(s[i * d]) / m;
        // Gives the same result as the early return in sample_value, without a jump per sample.
        out[i] = v < 1.0 ? v : 1.0;
    }
}

template <typename S>
void convert_samples(const S* s, std::size_t n, std::size_t step, int32_t maxval, double* out) {
    if (step == 1)
        convert_run<1>(s, n, step, maxval, out);
    else if (step == 2)
        convert_run<2>(s, n, step, maxval, out);
    else
        convert_run<0>(s, n, step, maxval, out);
}

template <typename S>
void convert_column(const buffer<S>& src, int32_t c, int32_t maxval, double* out) {
    const std::size_t rows = static_cast<std::size_t>(src.rows);
    const std::size_t plane = src.plane_size();
    const S* s = src.data + rows * static_cast<std::size_t>(c);
    // Source and output advance at different rates: a full plane in the image, rows entries in
    // out, which matches the stride of level0_columns.
    for (int32_t p = 0; p < src.planes; ++p, s += plane, out += rows)
        convert_samples(s, rows, 1, maxval, out);
}

}  // namespace

const double* level0_columns::column(int32_t c) {
    if (const buffer<double>* d = image_.doubles())
        return d->data + static_cast<std::size_t>(d->rows) * static_cast<std::size_t>(c);
    const sample_image& s = *image_.samples();
    if (s.wide())
        convert_column(s.wide_samples(), c, s.maxval(), scratch_.data());
    else
        convert_column(s.narrow(), c, s.maxval(), scratch_.data());
    return scratch_.data();
}

void level0_rows(const level0& image, int32_t c, int32_t p, int32_t first, int32_t step,
                 int32_t n, double* out) {
    // Index of the first element, widened before multiplying so that large images do not overflow
    // 32 bits. With 100 rows and 50 columns, first = 3, c = 2, p = 1 gives 3 + 100 * (2 + 50) =
    // 5203.
    const std::size_t at = static_cast<std::size_t>(first) +
                           static_cast<std::size_t>(image.rows()) *
                               (static_cast<std::size_t>(c) +
                                static_cast<std::size_t>(image.cols()) * static_cast<std::size_t>(p));
    const std::size_t count = n > 0 ? static_cast<std::size_t>(n) : 0;
    const std::size_t stride = static_cast<std::size_t>(step);
    if (const buffer<double>* d = image.doubles()) {
        const double* from = d->data + at;
        if (stride == 2)
            for (std::size_t i = 0; i < count; ++i) out[i] = from[2 * i];
        else
            for (std::size_t i = 0; i < count; ++i) out[i] = from[i * stride];
        return;
    }
    const sample_image& s = *image.samples();
    if (s.wide())
        convert_samples(s.wide_samples().data + at, count, stride, s.maxval(), out);
    else
        convert_samples(s.narrow().data + at, count, stride, s.maxval(), out);
}

owned_buffer<double> sample_doubles(const sample_image& img, int32_t threads) {
    owned_buffer<double> out = new_double_buffer(img.rows(), img.cols(), img.planes());
    // Throws for an image without storage, so such an image never reaches the loops below.
    const level0 l0(img);
    const std::size_t rows = static_cast<std::size_t>(img.rows());
    // No column of an image without rows is visited: it may claim 2^31.
    if (rows == 0 || img.cols() == 0) return out;
    const std::size_t plane = out->plane_size();
    // The size passed counts samples over all planes, since that is the work to convert. For 1000
    // columns on 8 threads, a large enough image is cut into 32 runs of 32 columns, the last
    // holding 8.
    const column_runs runs(img.cols(), plane * static_cast<std::size_t>(img.planes()),
                           resolve_threads(threads), 1 << 20);
    runs.each([&](int64_t, int32_t first, int32_t end, int32_t) {
        // A reader per run, because its scratch column is overwritten by each call and cannot be
        // shared. The runs write disjoint columns of out, so they need no lock.
        level0_columns columns(l0);
        for (int32_t c = first; c < end; ++c) {
            const double* col = columns.column(c);
            for (int32_t p = 0; p < img.planes(); ++p)
                std::copy(col + p * columns.stride(), col + p * columns.stride() + rows,
                          out->data + rows * static_cast<std::size_t>(c) + plane * p);
        }
    });
    return out;
}

}  // namespace spot
