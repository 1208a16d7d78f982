// Buffers and scale pyramids.
//
// Every array of the detector is a `buffer<T>`: `rows` x `cols` x `planes`
// elements of one contiguous block in MATLAB's column-major layout, planes
// outermost. Element (r, c, p) lives at index r + rows * (c + cols * p), so a
// step down a column is one element and a step to the next plane is
// rows * cols elements. T is `double` (images, pyramid levels, blob matrices,
// pictures) or `int32_t` (ibuffers, label images, per-blob integers); file
// samples and byte pictures are `uint8_t` or `uint16_t` (core/samples.h).
//
// Ownership is carried by the handle type, not by convention:
//   owned_buffer<T>    from new_double_buffer / new_int_buffer; owns its block;
//                      destroyed (or handed to free_buffer) exactly once.
//   wrapped_buffer<T>  from wrap_buffer; refers to foreign storage (MATLAB's)
//                      and releases only the record (release_wrapper).
// Code that only reads or fills an array takes `buffer<T>&`; code that hands
// an array on moves the handle. free_buffer cannot be applied to a wrapper,
// nor release_wrapper to an owning buffer: the types do not match.
//
// A pyramid holds `nsc` levels: level 0 is the caller's buffer (borrowed and
// never written through the pyramid), each further level halves rows and
// columns rounding up, zero-filled, owned by the pyramid.
//
// Allocation failures and sizes whose element count does not fit in memory
// arithmetic throw (std::bad_alloc, std::length_error); nothing goes on with
// a missing block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <vector>

namespace spot {

template <typename T>
struct buffer {
    int32_t rows = 0;
    int32_t cols = 0;
    int32_t planes = 0;
    T* data = nullptr;

    // Element count; non-negative dimensions are guaranteed by the constructors.
    std::size_t size() const {
        return static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols) *
               static_cast<std::size_t>(planes);
    }
    std::size_t plane_size() const {
        return static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
    }
    // Checked-free element access for tests and non-hot code.
    T& at(int32_t r, int32_t c, int32_t p = 0) {
        return data[static_cast<std::size_t>(r) +
                    static_cast<std::size_t>(rows) *
                        (static_cast<std::size_t>(c) +
                         static_cast<std::size_t>(cols) * static_cast<std::size_t>(p))];
    }
    const T& at(int32_t r, int32_t c, int32_t p = 0) const {
        return const_cast<buffer*>(this)->at(r, c, p);
    }
};

namespace detail {
template <typename T>
void destroy_owned(buffer<T>* b) noexcept {
    if (!b) return;
    std::free(b->data);
    delete b;
}
template <typename T>
void destroy_wrapper(buffer<T>* b) noexcept {
    delete b;
}
}  // namespace detail

template <typename T>
struct free_buffer_deleter {
    void operator()(buffer<T>* b) const noexcept { detail::destroy_owned(b); }
};
template <typename T>
struct release_wrapper_deleter {
    void operator()(buffer<T>* b) const noexcept { detail::destroy_wrapper(b); }
};

template <typename T>
using owned_buffer = std::unique_ptr<buffer<T>, free_buffer_deleter<T>>;
template <typename T>
using wrapped_buffer = std::unique_ptr<buffer<T>, release_wrapper_deleter<T>>;

// New zero-filled owning buffers. Throw std::length_error for a negative
// dimension or an element count that overflows, std::bad_alloc when memory
// runs out. Any dimension may be 0.
owned_buffer<double> new_double_buffer(int32_t rows, int32_t cols, int32_t planes);
owned_buffer<int32_t> new_int_buffer(int32_t rows, int32_t cols, int32_t planes);
// Samples and byte pictures.
owned_buffer<uint8_t> new_byte_buffer(int32_t rows, int32_t cols, int32_t planes);
owned_buffer<uint16_t> new_word_buffer(int32_t rows, int32_t cols, int32_t planes);

// A record over existing storage; nothing is copied or cleared.
wrapped_buffer<double> wrap_buffer(double* data, int32_t rows, int32_t cols, int32_t planes);
wrapped_buffer<int32_t> wrap_buffer(int32_t* data, int32_t rows, int32_t cols, int32_t planes);
wrapped_buffer<uint8_t> wrap_buffer(uint8_t* data, int32_t rows, int32_t cols, int32_t planes);
wrapped_buffer<uint16_t> wrap_buffer(uint16_t* data, int32_t rows, int32_t cols, int32_t planes);

// Release now rather than at the end of the handle's scope: the element block
// first, then the record. The handle is left empty.
template <typename T>
void free_buffer(owned_buffer<T>& b) noexcept {
    b.reset();
}
// Release a wrapper record now; the storage it refers to is untouched.
template <typename T>
void release_wrapper(wrapped_buffer<T>& b) noexcept {
    b.reset();
}

// Most rows or columns of an image the pyramid and the stages take (2^30):
// their padded and doubled sizes still fit 32 bits. Readers refuse larger
// pictures with their size message.
constexpr int32_t max_side = int32_t{1} << 30;

// The rows or columns of the next pyramid level: half, rounding up, with no
// intermediate that could overflow.
constexpr int32_t half_up(int32_t n) { return n / 2 + n % 2; }

// Number of pyramid levels: nsc - 1 is the smallest k >= 0 with
// 2^k >= max(rows, cols). Exact at powers of two (512 gives 10, 513 gives 11).
// Throws std::invalid_argument when rows and cols are both 0 (no level count)
// or either is above max_side.
int32_t level_count(int32_t rows, int32_t cols);

class level0;  // core/samples.h

template <typename T>
class pyramid {
public:
    int32_t nsc() const { return static_cast<int32_t>(upper_.size()) + 1; }
    // Level i for reading. Level 0 is the caller's buffer; where there is
    // none (samples, or no ibuffer) asking for it throws std::logic_error:
    // read it through base() or counts() instead.
    const buffer<T>& level(int32_t i) const {
        if (i != 0) return *upper_[i - 1];
        if (!level0_) throw std::logic_error("pyramid level 0 is not a buffer of this kind");
        return *level0_;
    }
    // Image pyramid: level 0 as the stages read it, samples or doubles.
    const level0& base() const { return *base_; }
    // Ibuffer pyramid: level 0's counts, or null when every pixel counts
    // once (no ibuffer is stored then).
    const buffer<T>* counts() const { return level0_; }
    // Level i >= 1 for writing; level 0 cannot be written through the pyramid.
    buffer<T>& mutable_level(int32_t i) { return *upper_.at(static_cast<std::size_t>(i - 1)); }
    // Releases level i (i >= 1) early; used by the driver's release order.
    void free_level(int32_t i) { upper_.at(static_cast<std::size_t>(i - 1)).reset(); }

private:
    const buffer<T>* level0_ = nullptr;
    std::shared_ptr<const level0> base_;
    std::vector<owned_buffer<T>> upper_;

    friend pyramid<double> make_image_pyramid(const buffer<double>& image);
    friend pyramid<double> make_image_pyramid(const level0& image);
    friend pyramid<int32_t> make_ibuffer_pyramid(const buffer<int32_t>& ibuffer);
    friend pyramid<int32_t> make_unweighted_ibuffer_pyramid(int32_t rows, int32_t cols);
};

// The image pyramid: the image itself, then zero-filled double levels with
// its planes. The image must outlive the pyramid.
pyramid<double> make_image_pyramid(const buffer<double>& image);
// The same over samples or doubles (core/samples.h).
pyramid<double> make_image_pyramid(const level0& image);
// The ibuffer pyramid: the ibuffer itself, then zero-filled one-plane
// integer levels.
pyramid<int32_t> make_ibuffer_pyramid(const buffer<int32_t>& ibuffer);
// The same where every level-0 pixel counts once: the levels above 0 only.
pyramid<int32_t> make_unweighted_ibuffer_pyramid(int32_t rows, int32_t cols);

// Prints "setting %dx%d ibuffer to ones.\n" (rows, cols) to `log` (nothing
// when it is null), then sets plane 0 to 1 on `threads` threads (0: every
// core, core/parallel.h).
void set_ibuffer_to_ones(buffer<int32_t>& ibuffer, std::FILE* log = stdout, int32_t threads = 1);

}  // namespace spot
