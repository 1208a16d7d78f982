// Numbers mapped to 0..1, and the size limits checked before decoding.
#include "imageio/reader_internal.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace spot::reading {

namespace {

// Nine significant digits keep small values legible in messages: 1e-9 prints as "1e-09", where
// std::to_string would give "0.000000".
std::string number_text(double v) {
    char text[64];
    std::snprintf(text, sizeof text, "%.9g", v);
    return text;
}

}  // namespace

// Maps the numbers of `px` to [0, 1]: by the range given, or refuses values
// outside [0, 1] with the range found. Pixels of weight 0 do not count.
void map_to_unit(buffer<double>& px, const buffer<int32_t>* weights,
                 const std::optional<value_range>& range, const read_options& options) {
    const std::size_t plane = px.plane_size();
    // Weights cover one plane and are shared by all planes: with 6 pixels a plane, sample 8 (plane
    // 1) takes weight 2.
    auto counted = [&](std::size_t i) { return !weights || weights->data[i % plane] != 0; };
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    bool any = false;
    for (std::size_t i = 0; i < px.size(); ++i) {
        // Infinities and NaN stay out of lo and hi, or an automatic range would have no usable
        // span.
        if (!counted(i) || !std::isfinite(px.data[i])) continue;
        lo = std::min(lo, px.data[i]);
        hi = std::max(hi, px.data[i]);
        any = true;
    }
    bool outside = false;
    // The negated test makes a counted NaN fall outside too, since its comparisons are false.
    for (std::size_t i = 0; i < px.size() && !outside; ++i)
        if (counted(i) && !(px.data[i] >= 0.0 && px.data[i] <= 1.0)) outside = true;
    if (!range) {
        // Without a range, samples already in [0, 1] are left exactly as they are.
        if (!outside) return;
        std::string found = any ? "from " + number_text(lo) + " to " + number_text(hi) : "";
        for (std::size_t i = 0; i < px.size(); ++i)
            if (counted(i) && std::isinf(px.data[i])) {
                found += found.empty() ? "infinite" : " and infinite";
                break;
            }
        throw image_error("sample values range " + found + ", outside 0..1; map them with " +
                          options.range_option);
    }
    double from = range->lo, to = range->hi;
    // An automatic range with no finite counted sample falls back to 0..1.
    if (range->automatic) {
        from = any ? lo : 0.0;
        to = any ? hi : 1.0;
    }
    const double span = to - from;
    for (std::size_t i = 0; i < px.size(); ++i) {
        if (!counted(i)) continue;
        const double v = px.data[i];
        // In 10..30, 20 gives (20 - 10) / 20 = 0.5. An empty or reversed span becomes a threshold
        // at `from`, so a constant image under an automatic range maps to 0 throughout.
        double m = span > 0.0 ? (v - from) / span : (v > from ? 1.0 : 0.0);
        // A span beyond the doubles (-1e308..1e308): the same ratio of halves.
        if (std::isinf(span)) m = (v / 2 - from / 2) / (to / 2 - from / 2);
        // NaN must go before the clamp, which would pass it through; the clamp turns infinities
        // into 0 or 1.
        if (std::isnan(m)) m = 0.0;
        px.data[i] = std::clamp(m, 0.0, 1.0);
    }
}

// With the default limit of 1073741824, 40000 x 30000 (1.2e9) is refused. Callers pass `sides` as
// false for an image that is only an intermediate step.
void check_pixels(int64_t width, int64_t height, const read_options& options, bool sides) {
    const uint64_t n = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
    if (options.max_pixels != 0 && n > options.max_pixels)
        throw image_error("image of " + std::to_string(width) + " x " + std::to_string(height) +
                          " pixels is larger than the limit of " + std::to_string(options.max_pixels) +
                          " pixels (" + options.max_pixels_option + ")");
    if (sides && (width > max_side || height > max_side))  // the pyramid's limit
        throw image_error("image of " + std::to_string(width) + " x " + std::to_string(height) +
                          " pixels is too large");
}

// An empty region is refused. The order matters: once x <= width holds, width - x cannot be
// negative. In a 100-wide image, x 90 allows width 10 but not 11.
void check_region(const pixel_region& g, int64_t width, int64_t height, const read_options& options) {
    // Compared without adding, so that no size overflows.
    if (g.x < 0 || g.y < 0 || g.width <= 0 || g.height <= 0 || g.x > width || g.y > height ||
        g.width > width - g.x || g.height > height - g.y)
        throw image_error(options.region_option + " " + std::to_string(g.x) + "," +
                          std::to_string(g.y) + "," + std::to_string(g.width) + "," +
                          std::to_string(g.height) + " does not lie inside the " +
                          std::to_string(width) + " x " + std::to_string(height) + " image");
}

}  // namespace spot::reading
