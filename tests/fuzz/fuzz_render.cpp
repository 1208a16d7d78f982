// The renderer on arbitrary moments, colours and labels. Guard values around
// the picture's storage catch any write outside it.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "render/render.h"

// Decodes a picture size, up to 8 columns of moments and colours, and one label per pixel, then
// runs the three drawing calls on the same picture. The labels are not limited to 0..n, so
// negative and too large ones reach paint_labels. The check at the end covers all three calls
// together.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const int32_t rows = in.ConsumeIntegralInRange<int32_t>(0, 24);
    const int32_t cols = in.ConsumeIntegralInRange<int32_t>(0, 24);
    const int32_t planes = in.ConsumeIntegralInRange<int32_t>(1, 4);
    const int32_t n = in.ConsumeIntegralInRange<int32_t>(0, 8);
    const bool small_moments = in.ConsumeBool();

    std::vector<double> mvec(6 * static_cast<std::size_t>(n));
    for (auto& v : mvec)
        v = small_moments ? in.ConsumeFloatingPointInRange<double>(-30.0, 30.0)
                          : in.ConsumeFloatingPoint<double>();
    std::vector<double> pvec(static_cast<std::size_t>(planes) * n);
    for (auto& v : pvec) v = in.ConsumeFloatingPoint<double>();
    const std::size_t pixels = static_cast<std::size_t>(rows) * cols;
    // A picture with no rows or no columns still gets one label, so labels.data() points at a real
    // element.
    std::vector<int32_t> labels(pixels == 0 ? 1 : pixels);
    for (auto& v : labels) v = in.ConsumeIntegral<int32_t>();

    const std::size_t guard = 64;
    const double mark = -12345.0;
    // For 2 x 3 pixels and 4 planes this is 24 + 128 = 152 doubles, with the picture at 64 to 87.
    std::vector<double> storage(pixels * planes + 2 * guard, mark);
    auto mv = spot::wrap_buffer(mvec.data(), 6, n, 1);
    auto pv = spot::wrap_buffer(pvec.data(), planes, n, 1);
    auto lim = spot::wrap_buffer(labels.data(), rows, cols, 1);
    auto pic = spot::wrap_buffer(storage.data() + guard, rows, cols, planes);

    spot::fill_background(*pic, spot::background_colour, 3);
    spot::draw_ellipses(*pic, *mv, *pv);
    spot::paint_labels(*pic, *lim, *pv);

    // Walks both guards inwards at once: of 152 doubles, i = 0 tests 0 and 151, i = 63 tests 63
    // and 88.
    for (std::size_t i = 0; i < guard; ++i)
        if (storage[i] != mark || storage[storage.size() - 1 - i] != mark) __builtin_trap();
    return 0;
}
