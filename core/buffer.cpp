#include "core/buffer.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <stdexcept>

namespace spot {
namespace {

// Element count of a new block, refused before any arithmetic can wrap.
std::size_t checked_count(int32_t rows, int32_t cols, int32_t planes, std::size_t elem) {
    if (rows < 0 || cols < 0 || planes < 0)
        throw std::length_error("buffer dimensions must not be negative");
    const std::size_t limit = std::numeric_limits<std::size_t>::max() / elem;
    std::size_t n = static_cast<std::size_t>(rows);
    if (cols != 0 && n > limit / static_cast<std::size_t>(cols))
        throw std::length_error("buffer too large");
    n *= static_cast<std::size_t>(cols);
    if (planes != 0 && n > limit / static_cast<std::size_t>(planes))
        throw std::length_error("buffer too large");
    return n * static_cast<std::size_t>(planes);
}

// A large block is faulted in 2 MiB at a time rather than 4 KiB (where the
// system lends huge pages on request): a few hundred page faults for a
// 16-megapixel image instead of a few hundred thousand. Only the whole huge
// pages inside the block are marked; the contents are not touched.
void ask_for_huge_pages(void* data, std::size_t bytes) {
#if defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t huge = std::uintptr_t{1} << 21;
    if (bytes < 2 * huge) return;
    const std::uintptr_t start = (reinterpret_cast<std::uintptr_t>(data) + huge - 1) & ~(huge - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(huge - 1);
    // Advice only: where it is refused, the block works as before.
    if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

template <typename T>
owned_buffer<T> new_buffer(int32_t rows, int32_t cols, int32_t planes) {
    const std::size_t n = checked_count(rows, cols, planes, sizeof(T));
    // calloc gives the zero fill the stages rely on; ask for at least one
    // element so that an empty buffer still has a block of its own.
    T* data = static_cast<T*>(std::calloc(n == 0 ? 1 : n, sizeof(T)));
    if (!data) throw std::bad_alloc();
    ask_for_huge_pages(data, n * sizeof(T));
    owned_buffer<T> b(new (std::nothrow) buffer<T>{rows, cols, planes, data});
    if (!b) {
        std::free(data);
        throw std::bad_alloc();
    }
    return b;
}

template <typename T>
wrapped_buffer<T> wrap(T* data, int32_t rows, int32_t cols, int32_t planes) {
    checked_count(rows, cols, planes, sizeof(T));
    return wrapped_buffer<T>(new buffer<T>{rows, cols, planes, data});
}

}  // namespace

owned_buffer<double> new_double_buffer(int32_t rows, int32_t cols, int32_t planes) {
    return new_buffer<double>(rows, cols, planes);
}
owned_buffer<int32_t> new_int_buffer(int32_t rows, int32_t cols, int32_t planes) {
    return new_buffer<int32_t>(rows, cols, planes);
}
owned_buffer<uint8_t> new_byte_buffer(int32_t rows, int32_t cols, int32_t planes) {
    return new_buffer<uint8_t>(rows, cols, planes);
}
owned_buffer<uint16_t> new_word_buffer(int32_t rows, int32_t cols, int32_t planes) {
    return new_buffer<uint16_t>(rows, cols, planes);
}
wrapped_buffer<double> wrap_buffer(double* data, int32_t rows, int32_t cols, int32_t planes) {
    return wrap(data, rows, cols, planes);
}
wrapped_buffer<int32_t> wrap_buffer(int32_t* data, int32_t rows, int32_t cols, int32_t planes) {
    return wrap(data, rows, cols, planes);
}
wrapped_buffer<uint8_t> wrap_buffer(uint8_t* data, int32_t rows, int32_t cols, int32_t planes) {
    return wrap(data, rows, cols, planes);
}
wrapped_buffer<uint16_t> wrap_buffer(uint16_t* data, int32_t rows, int32_t cols, int32_t planes) {
    return wrap(data, rows, cols, planes);
}

}  // namespace spot
