#include "render/render.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <stdexcept>
#include <utility>
#include <vector>

namespace spot {

namespace {

// Index range along one axis that holds every pixel draw_ellipse can paint
// for a centroid `mean` (1-based) and variance `var`: its own range is
// +-2 sqrt of the matching diagonal entry, up to rounding, which the margin
// covers. False when nothing can be painted.
bool scan_range(double mean, double var, int32_t n, int64_t& lo, int64_t& hi) {
    if (!std::isfinite(mean) || !std::isfinite(var) || !(var >= 0.0) || n <= 0) return false;
    const double half = 2.0 * std::sqrt(var);
    const double centre = mean - 1.0;
    const double first = std::max(std::floor(centre - half) - 2.0, 0.0);
    const double last = std::min(std::ceil(centre + half) + 2.0, static_cast<double>(n - 1));
    if (!(first <= last)) return false;
    lo = static_cast<int64_t>(first);
    hi = static_cast<int64_t>(last);
    return true;
}

// Digits 0..9 in a 3 x 5 grid, one row per entry, bit 2 the left column.
constexpr uint8_t digit_rows[10][5] = {
    {7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7}, {5, 5, 7, 1, 1},
    {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1}, {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7}};

// The picture being drawn on (doubles, or the bytes of a file format), and
// colours as its elements.
template <typename T>
using colour3 = std::array<T, 3>;

template <typename T>
struct canvas {
    buffer<T>& picture;
    std::size_t rows, cols, plane;

    void paint(std::size_t i, const colour3<T>& colour) const {
        for (int32_t p = 0; p < picture.planes; ++p)
            picture.data[static_cast<std::size_t>(p) * plane + i] = colour[static_cast<std::size_t>(p)];
    }
    void fill(int64_t r0, int64_t c0, int64_t side, const colour3<T>& colour) const {
        for (int64_t c = std::max<int64_t>(c0, 0); c < std::min<int64_t>(c0 + side, cols); ++c)
            for (int64_t r = std::max<int64_t>(r0, 0); r < std::min<int64_t>(r0 + side, rows); ++r)
                paint(static_cast<std::size_t>(r) + rows * static_cast<std::size_t>(c), colour);
    }
};

// Writes `text` (digits only) with its top left corner at (row, col), each
// font pixel a square of `scale`: pass 0 draws a halo half a font pixel
// wide, pass 1 the digits.
template <typename T>
void draw_number(const canvas<T>& cv, const std::string& text, int64_t row, int64_t col, int64_t scale,
                 int pass, const colour3<T>& colour) {
    const int64_t margin = pass == 0 ? std::max<int64_t>(1, scale / 2) : 0;
    for (std::size_t d = 0; d < text.size(); ++d) {
        const uint8_t* glyph = digit_rows[text[d] - '0'];
        const int64_t left = col + static_cast<int64_t>(d) * 4 * scale;
        for (int64_t y = 0; y < 5; ++y)
            for (int64_t x = 0; x < 3; ++x)
                if (glyph[y] & (4 >> x))
                    cv.fill(row + y * scale - margin, left + x * scale - margin, scale + 2 * margin, colour);
    }
}

// Offsets (rows, cols) of a disc of radius r, without its centre.
std::vector<std::pair<int64_t, int64_t>> disc(int32_t r) {
    std::vector<std::pair<int64_t, int64_t>> out;
    const double limit = (r + 0.5) * (r + 0.5);
    for (int64_t dc = -r; dc <= r; ++dc)
        for (int64_t dr = -r; dr <= r; ++dr)
            if ((dr || dc) && static_cast<double>(dr * dr + dc * dc) <= limit) out.emplace_back(dr, dc);
    return out;
}

// The ring of `radius` around an outline, row by row, in work that does not
// grow with the radius: a pixel is in it when an outline pixel lies within
// disc(radius) of it. For each row of the outline's bounding box widened by
// the radius, every outline column adds the span of columns that its
// nearest outline pixel in that row's reach covers (a half width of the
// disc per row distance), and the union of the spans is visited.
class ring_spans {
public:
    explicit ring_spans(int64_t radius) {
        const double limit = (static_cast<double>(radius) + 0.5) * (static_cast<double>(radius) + 0.5);
        for (int64_t g = 0; g <= radius; ++g) {
            int64_t h = 0;
            while (h < radius && static_cast<double>(g * g + (h + 1) * (h + 1)) <= limit) ++h;
            half_width_.push_back(h);
        }
    }
    int64_t radius() const { return static_cast<int64_t>(half_width_.size()) - 1; }

    // The steps of visit_ring over a widened box of rows x cols whose
    // outline spans `columns` columns, for choosing between it and the disc.
    static std::size_t cost(int64_t rows, int64_t cols, int64_t columns) {
        return static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols + columns) +
               static_cast<std::size_t>(rows + cols);
    }

    // outline: pixel indices r + rows * c in column order, rows rising in
    // each column. visit(i) for every pixel of the ring (the outline's own
    // pixels among them).
    template <typename Visit>
    void visit_ring(const std::vector<std::size_t>& outline, std::size_t rows, std::size_t cols, Visit visit) {
        const int64_t reach = radius();
        runs_.clear();
        row_of_.resize(outline.size());
        int64_t top = INT64_MAX, bottom = -1;
        for (std::size_t i = 0; i < outline.size(); ++i) {
            const auto r = static_cast<int64_t>(outline[i] % rows), c = static_cast<int64_t>(outline[i] / rows);
            row_of_[i] = r;
            top = std::min(top, r);
            bottom = std::max(bottom, r);
            if (runs_.empty() || runs_.back().column != c) runs_.push_back({c, i, i, i});
            runs_.back().end = i + 1;
        }
        if (runs_.empty()) return;
        const int64_t first_row = std::max<int64_t>(0, top - reach);
        const int64_t last_row = std::min<int64_t>(static_cast<int64_t>(rows) - 1, bottom + reach);
        const int64_t first_col = std::max<int64_t>(0, runs_.front().column - reach);
        const int64_t last_col = std::min<int64_t>(static_cast<int64_t>(cols) - 1, runs_.back().column + reach);
        cover_.assign(static_cast<std::size_t>(last_col - first_col + 2), 0);
        for (int64_t r = first_row; r <= last_row; ++r) {
            bool any = false;
            for (run& q : runs_) {
                while (q.next < q.end && row_of_[q.next] < r) ++q.next;
                int64_t g = reach + 1;
                if (q.next < q.end) g = row_of_[q.next] - r;
                if (q.next > q.first) g = std::min(g, r - row_of_[q.next - 1]);
                if (g > reach) continue;
                const int64_t h = half_width_[static_cast<std::size_t>(g)];
                ++cover_[static_cast<std::size_t>(std::max(first_col, q.column - h) - first_col)];
                --cover_[static_cast<std::size_t>(std::min(last_col, q.column + h) - first_col + 1)];
                any = true;
            }
            if (!any) continue;
            int32_t covered = 0;
            for (int64_t c = first_col; c <= last_col; ++c) {
                int32_t& d = cover_[static_cast<std::size_t>(c - first_col)];
                covered += d;
                d = 0;
                if (covered > 0) visit(static_cast<std::size_t>(r) + rows * static_cast<std::size_t>(c));
            }
            cover_.back() = 0;
        }
    }

private:
    struct run {
        int64_t column;
        std::size_t first, end, next;  // the column's outline pixels, and the first below the row
    };
    std::vector<int64_t> half_width_;  // by row distance 0 .. radius
    std::vector<run> runs_;
    std::vector<int64_t> row_of_;
    std::vector<int32_t> cover_;  // span starts and ends along a row
};

constexpr std::array<double, 3> black{0.0, 0.0, 0.0}, white{1.0, 1.0, 1.0};

// Plane `from` of the image into plane `to` of the picture, each value
// converted; samples through a table of their converted values.
template <typename T, typename Convert>
void copy_plane(const level0& image, int32_t from, buffer<T>& picture, int32_t to, Convert convert) {
    const std::size_t plane = image.plane_size();
    const std::size_t first = static_cast<std::size_t>(from) * plane;
    T* out = picture.data + static_cast<std::size_t>(to) * plane;
    if (const buffer<double>* d = image.doubles()) {
        const double* in = d->data + first;
        for (std::size_t i = 0; i < plane; ++i) out[i] = convert(in[i]);
        return;
    }
    const sample_image& s = *image.samples();
    std::vector<T> table(s.wide() ? 65536 : 256);
    for (std::size_t k = 0; k < table.size(); ++k)
        table[k] = convert(sample_value(static_cast<uint32_t>(k), s.maxval()));
    if (s.wide()) {
        const uint16_t* in = s.wide_samples().data + first;
        for (std::size_t i = 0; i < plane; ++i) out[i] = table[in[i]];
    } else {
        const uint8_t* in = s.narrow().data + first;
        for (std::size_t i = 0; i < plane; ++i) out[i] = table[in[i]];
    }
}

}  // namespace

int32_t default_line_width(int32_t rows, int32_t cols) {
    return std::max<int32_t>(1, std::max(rows, cols) / 500);
}

int32_t widest_line(int32_t rows, int32_t cols) { return std::max<int32_t>(8, std::max(rows, cols) / 20); }

bool parse_colour(const std::string& text, std::array<double, 3>& rgb) {
    static const struct {
        const char* name;
        uint32_t value;
    } names[] = {{"black", 0x000000}, {"white", 0xffffff}, {"red", 0xff0000},
                 {"green", 0x00ff00}, {"blue", 0x0000ff},  {"yellow", 0xffff00},
                 {"cyan", 0x00ffff},  {"magenta", 0xff00ff}, {"orange", 0xff8000}};
    uint32_t value = 0;
    bool found = false;
    for (const auto& n : names)
        if (text == n.name) {
            value = n.value;
            found = true;
        }
    if (!found) {
        if (text.size() != 7 || text[0] != '#') return false;
        for (std::size_t i = 1; i < 7; ++i) {
            const char ch = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
            const int digit = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10 : -1;
            if (digit < 0) return false;
            value = value * 16 + static_cast<uint32_t>(digit);
        }
    }
    for (int k = 0; k < 3; ++k) rgb[static_cast<std::size_t>(k)] = ((value >> (16 - 8 * k)) & 0xff) / 255.0;
    return true;
}

double luminance(const double* colour, int32_t planes) {
    if (planes == 3) return 0.2126 * colour[0] + 0.7152 * colour[1] + 0.0722 * colour[2];
    double sum = 0.0;
    for (int32_t p = 0; p < planes; ++p) sum += colour[p];
    return planes > 0 ? sum / planes : 0.0;
}

namespace {

template <typename T, typename Convert>
owned_buffer<T> draw(const level0& image, const buffer<double>& mvec, const buffer<double>& pvec,
                     const overlay_style& style, owned_buffer<T> (*make)(int32_t, int32_t, int32_t),
                     Convert convert) {
    if (mvec.rows != 6 || pvec.rows != image.planes() || pvec.cols < mvec.cols)
        throw std::invalid_argument("blob matrices do not match the image");
    const std::optional<std::array<double, 3>>& fixed = style.line_colour;
    const bool to_colour = image.planes() == 1 && fixed &&
                           !((*fixed)[0] == (*fixed)[1] && (*fixed)[1] == (*fixed)[2]);
    const int32_t planes = to_colour ? 3 : image.planes();
    owned_buffer<T> out = make(image.rows(), image.cols(), planes);
    const std::size_t plane = image.plane_size();
    for (int32_t p = 0; p < planes; ++p) copy_plane(image, to_colour ? 0 : p, *out, p, convert);
    const int32_t n = mvec.cols;
    if (n == 0 || plane == 0) return out;

    // The renderer's order: decreasing area, of equal areas the higher index
    // first, so that later (smaller) outlines end on top.
    std::vector<int32_t> order(static_cast<std::size_t>(n));
    std::iota(order.rbegin(), order.rend(), 0);
    auto area = [&](int32_t j) {
        const double a = mvec.at(0, j);
        return std::isnan(a) ? -INFINITY : a;
    };
    std::stable_sort(order.begin(), order.end(),
                     [&](int32_t x, int32_t y) { return area(x) > area(y); });

    const int32_t width = style.line_width > 0
                              ? std::min(style.line_width, widest_line(image.rows(), image.cols()))
                              : default_line_width(image.rows(), image.cols());
    // Beyond rows + cols every pixel of the picture is within reach of any
    // other, so a wider line draws what that width draws.
    const int64_t radius = std::min<int64_t>(width - 1, int64_t{image.rows()} + image.cols());
    // The disc's offsets are walked from each outline pixel when that is
    // less work than the spans (thin lines); both give the same pixels.
    const std::vector<std::pair<int64_t, int64_t>> ring =
        radius <= 64 ? disc(static_cast<int32_t>(radius)) : std::vector<std::pair<int64_t, int64_t>>{};
    ring_spans spans(radius);
    const canvas<T> cv{*out, static_cast<std::size_t>(image.rows()), static_cast<std::size_t>(image.cols()),
                    plane};
    auto ink_of = [&](int32_t j) {
        if (fixed) return *fixed;
        return luminance(&pvec.at(0, j), pvec.rows) > 0.5 ? black : white;
    };
    auto as_elements = [&](const std::array<double, 3>& colour) {
        return colour3<T>{convert(colour[0]), convert(colour[1]), convert(colour[2])};
    };

    // Each blob is drawn into the scratch plane with its own label value, so
    // its pixels are the ones holding that value right after drawing.
    owned_buffer<int32_t> labels = new_int_buffer(image.rows(), image.cols(), 1);
    const int32_t* lab = labels->data;
    const std::size_t rows = cv.rows, cols = cv.cols;
    std::vector<std::size_t> outline;
    for (const int32_t j : order) {
        const double* m = &mvec.at(0, j);
        const int32_t k = j + 1;
        draw_ellipse(*labels, m, k);
        int64_t c0, c1, r0, r1;
        if (!scan_range(m[1], m[3], image.cols(), c0, c1) || !scan_range(m[2], m[5], image.rows(), r0, r1))
            continue;
        outline.clear();
        for (auto c = static_cast<std::size_t>(c0); c <= static_cast<std::size_t>(c1); ++c) {
            for (auto r = static_cast<std::size_t>(r0); r <= static_cast<std::size_t>(r1); ++r) {
                const std::size_t i = r + rows * c;
                if (lab[i] != k) continue;
                const bool edge = (r > 0 && lab[i - 1] != k) || (r + 1 < rows && lab[i + 1] != k) ||
                                  (c > 0 && lab[i - rows] != k) ||
                                  (c + 1 < cols && lab[i + rows] != k);
                if (edge) outline.push_back(i);
            }
        }
        const colour3<T> colour = as_elements(ink_of(j));
        const int64_t box_rows = std::min<int64_t>(r1 - r0 + 1 + 2 * radius, image.rows());
        const int64_t box_cols = std::min<int64_t>(c1 - c0 + 1 + 2 * radius, image.cols());
        if (radius > 0 && (radius > 64 || ring_spans::cost(box_rows, box_cols, c1 - c0 + 1) <
                                              outline.size() * ring.size())) {
            for (const std::size_t i : outline) cv.paint(i, colour);
            spans.visit_ring(outline, rows, cols, [&](std::size_t o) {
                if (lab[o] != k) cv.paint(o, colour);
            });
            continue;
        }
        for (const std::size_t i : outline) {
            cv.paint(i, colour);
            const auto r = static_cast<int64_t>(i % rows), c = static_cast<int64_t>(i / rows);
            for (const auto& [dr, dc] : ring) {
                const int64_t rr = r + dr, cc = c + dc;
                if (rr < 0 || cc < 0 || rr >= static_cast<int64_t>(rows) || cc >= static_cast<int64_t>(cols))
                    continue;
                const std::size_t o = static_cast<std::size_t>(rr) + rows * static_cast<std::size_t>(cc);
                if (lab[o] != k) cv.paint(o, colour);
            }
        }
    }

    labels.reset();

    if (style.numbers) {
        // Digits about eight line widths tall, right of the ellipse at the
        // height of its centroid; every halo first, so that no halo hides
        // the digits of a neighbour.
        const int64_t scale = std::max<int64_t>(2, width + width / 2);
        for (int pass = 0; pass < 2; ++pass)
            for (int32_t j = 0; j < n; ++j) {
                const double* m = &mvec.at(0, j);
                if (!std::isfinite(m[1]) || !std::isfinite(m[2]) || !std::isfinite(m[3]) || !(m[3] >= 0.0))
                    continue;
                const std::array<double, 3> ink = ink_of(j);
                const std::array<double, 3> halo = luminance(ink.data(), 3) > 0.5 ? black : white;
                const std::string text = std::to_string(j + 1);
                const double text_width =
                    static_cast<double>((4 * text.size() - 1) * static_cast<std::size_t>(scale));
                const double gap = 2.0 * std::sqrt(m[3]) + static_cast<double>(width + scale);
                double left = m[1] - 1.0 + gap;
                if (left + text_width > static_cast<double>(cols)) left = m[1] - 1.0 - gap - text_width;
                const double top = std::clamp(m[2] - 1.0 - 2.5 * static_cast<double>(scale), 0.0,
                                              static_cast<double>(rows) - 5.0 * static_cast<double>(scale));
                draw_number(cv, text, static_cast<int64_t>(std::floor(top)),
                            static_cast<int64_t>(std::floor(std::max(left, 0.0))), scale, pass,
                            as_elements(pass == 0 ? halo : ink));
            }
    }
    return out;
}

}  // namespace

owned_buffer<uint8_t> draw_overlay(const level0& image, const buffer<double>& mvec,
                                   const buffer<double>& pvec, const overlay_style& style,
                                   bool clamp) {
    if (clamp) return draw(image, mvec, pvec, style, new_byte_buffer, clamped_picture_byte);
    return draw(image, mvec, pvec, style, new_byte_buffer, picture_byte);
}

owned_buffer<double> draw_overlay_values(const buffer<double>& image, const buffer<double>& mvec,
                                         const buffer<double>& pvec, const overlay_style& style) {
    return draw(level0(image), mvec, pvec, style, new_double_buffer, [](double v) { return v; });
}

}  // namespace spot
