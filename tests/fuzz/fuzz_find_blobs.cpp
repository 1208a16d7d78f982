// The whole detector on small arbitrary images and parameters, then checks
// the result's invariants.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "detect/find_blobs.h"

// Decodes sizes, parameters and samples from the input, runs find_blobs once, and traps as soon as
// the result breaks a rule, which libFuzzer reports as a crash. Each Consume call takes from what
// the calls before it left, so adding or moving one changes what a saved input means.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const int32_t rows = in.ConsumeIntegralInRange<int32_t>(1, 40);
    const int32_t cols = in.ConsumeIntegralInRange<int32_t>(1, 40);
    const int32_t planes = in.ConsumeBool() ? 3 : 1;
    const double dmax = in.ConsumeFloatingPoint<double>();
    const double cmin = in.ConsumeFloatingPoint<double>();
    const int32_t roi_side = in.ConsumeIntegralInRange<int32_t>(-2, 20);
    const int32_t miter = in.ConsumeIntegralInRange<int32_t>(-1, 8);
    const int32_t lowsc = in.ConsumeIntegralInRange<int32_t>(1, 12);
    const double minc = in.ConsumeFloatingPoint<double>();
    const int32_t amin = in.ConsumeIntegral<int32_t>();
    const bool own_ibuffer = in.ConsumeBool();
    // Colours: either arbitrary doubles (NaN and infinities included) or a
    // few grey levels, which make blobs far more likely.
    const bool raw_colours = in.ConsumeBool();

    spot::owned_buffer<double> image = spot::new_double_buffer(rows, cols, planes);
    for (std::size_t i = 0; i < image->size(); ++i)
        image->data[i] = raw_colours ? in.ConsumeFloatingPoint<double>()
                                     : in.ConsumeIntegralInRange<int>(0, 4) * 0.25;
    // Filled either way but passed on only with own_ibuffer; otherwise the call gets a null
    // pointer, so both forms of the argument are tried.
    spot::owned_buffer<int32_t> ibuffer = spot::new_int_buffer(rows, cols, 1);
    for (std::size_t i = 0; i < ibuffer->size(); ++i)
        ibuffer->data[i] = own_ibuffer ? in.ConsumeIntegral<int32_t>() : 1;
    // Copied before the call, so that the last loop can tell whether the detector wrote to its
    // input.
    const std::vector<double> before(image->data, image->data + image->size());

    spot::result_set rs;
    spot::find_blobs(*image, own_ibuffer ? ibuffer.get() : nullptr, rs, dmax, cmin, roi_side,
                     miter, lowsc, minc, amin, nullptr);

    const auto& mvec = spot::slot_buffer<double>(rs, spot::result_slot::mvec);
    const auto& pvec = spot::slot_buffer<double>(rs, spot::result_slot::pvec);
    const auto& seeds = spot::slot_buffer<int32_t>(rs, spot::result_slot::seed_levels);
    const auto& limg = spot::slot_buffer<int32_t>(rs, spot::result_slot::limg);
    // The three results must agree on their column count, which the label check below takes as the
    // highest label.
    if (mvec.rows != 6 || pvec.rows != planes || pvec.cols != mvec.cols || seeds.cols != mvec.cols)
        __builtin_trap();
    if (limg.rows != rows || limg.cols != cols) __builtin_trap();
    // Labels run from 0 to mvec.cols inclusive: with 3 columns, 3 passes and 4 traps.
    for (std::size_t i = 0; i < limg.size(); ++i)
        if (limg.data[i] < 0 || limg.data[i] > mvec.cols) __builtin_trap();
    // Compares bytes, because == would take 0.0 and -0.0 as equal.
    for (std::size_t i = 0; i < image->size(); ++i)
        if (std::memcmp(&before[i], &image->data[i], sizeof(double)) != 0) __builtin_trap();
    return 0;
}
