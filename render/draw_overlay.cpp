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

#include "core/parallel.h"
#include "render/ellipse_geometry.h"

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

// A band of columns first .. end - 1 of the picture: the one part a thread
// writes.
template <typename T>
struct canvas {
    buffer<T>& picture;
    std::size_t rows, plane;
    int64_t first, end;

    void paint(std::size_t i, const colour3<T>& colour) const {
        for (int32_t p = 0; p < picture.planes; ++p)
            picture.data[static_cast<std::size_t>(p) * plane + i] = colour[static_cast<std::size_t>(p)];
    }
    void fill(int64_t r0, int64_t c0, int64_t side, const colour3<T>& colour) const {
        for (int64_t c = std::max<int64_t>(c0, first); c < std::min<int64_t>(c0 + side, end); ++c)
            for (int64_t r = std::max<int64_t>(r0, 0); r < std::min<int64_t>(r0 + side, static_cast<int64_t>(rows)); ++r)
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

// Offsets (rows, cols) of a disc of radius r, without its centre, column by
// column: those of column offset dc at begin[dc + r] .. begin[dc + r + 1] - 1.
struct disc {
    explicit disc(int64_t r) : radius(r) {
        const double limit = (static_cast<double>(r) + 0.5) * (static_cast<double>(r) + 0.5);
        for (int64_t dc = -r; dc <= r; ++dc) {
            begin.push_back(offsets.size());
            for (int64_t dr = -r; dr <= r; ++dr)
                if ((dr || dc) && static_cast<double>(dr * dr + dc * dc) <= limit) offsets.emplace_back(dr, dc);
        }
        begin.push_back(offsets.size());
    }
    int64_t radius;
    std::vector<std::pair<int64_t, int64_t>> offsets;
    std::vector<std::size_t> begin;
};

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
    // each column. visit(r, c) for every pixel of the ring (the outline's
    // own pixels among them) in columns first .. end - 1.
    template <typename Visit>
    void visit_ring(const std::vector<std::size_t>& outline, std::size_t rows, int64_t first, int64_t end,
                    Visit visit) {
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
        const int64_t first_col = std::max<int64_t>(first, runs_.front().column - reach);
        const int64_t last_col = std::min<int64_t>(end - 1, runs_.back().column + reach);
        if (first_col > last_col) return;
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
                const int64_t from = std::max(first_col, q.column - h), to = std::min(last_col, q.column + h);
                if (from > to) continue;
                ++cover_[static_cast<std::size_t>(from - first_col)];
                --cover_[static_cast<std::size_t>(to - first_col + 1)];
                any = true;
            }
            if (!any) continue;
            int32_t covered = 0;
            for (int64_t c = first_col; c <= last_col; ++c) {
                int32_t& d = cover_[static_cast<std::size_t>(c - first_col)];
                covered += d;
                d = 0;
                if (covered > 0) visit(r, c);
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

// The photo's values as picture elements, a band of columns at a time;
// samples through a table of their converted values, made once.
template <typename T, typename Convert>
class photo_values {
public:
    photo_values(const level0& image, Convert convert) : image_(image), convert_(convert) {
        if (image.doubles()) return;
        const sample_image& s = *image.samples();
        table_.resize(s.wide() ? 65536 : 256);
        for (std::size_t k = 0; k < table_.size(); ++k)
            table_[k] = convert(sample_value(static_cast<uint32_t>(k), s.maxval()));
    }

    // Pixels begin .. end - 1 of plane `from` into plane `to` of the picture.
    void copy(int32_t from, buffer<T>& picture, int32_t to, std::size_t begin, std::size_t end) const {
        const std::size_t plane = image_.plane_size();
        const std::size_t first = static_cast<std::size_t>(from) * plane;
        T* out = picture.data + static_cast<std::size_t>(to) * plane;
        if (const buffer<double>* d = image_.doubles()) {
            const double* in = d->data + first;
            for (std::size_t i = begin; i < end; ++i) out[i] = convert_(in[i]);
            return;
        }
        const sample_image& s = *image_.samples();
        if (s.wide()) {
            const uint16_t* in = s.wide_samples().data + first;
            for (std::size_t i = begin; i < end; ++i) out[i] = table_[in[i]];
        } else {
            const uint8_t* in = s.narrow().data + first;
            for (std::size_t i = begin; i < end; ++i) out[i] = table_[in[i]];
        }
    }

private:
    const level0& image_;
    Convert convert_;
    std::vector<T> table_;
};

// What a band needs of a blob to draw its outline: the pixels draw_ellipse
// paints and the box scanned for the outline.
template <typename T>
struct outlined_blob {
    ellipse_geometry g;
    int64_t c0, c1, r0, r1;
    colour3<T> colour;
};

// A blob's number: its top left corner, the digits and their two inks.
template <typename T>
struct blob_number {
    int64_t top, left;
    std::string text;
    colour3<T> halo, ink;
};

// Draws the outlines of the blobs that reach one band of columns, with
// scratch of its own: the ellipse's pixels in the columns the band looks
// at, and the outline.
template <typename T>
class band_outliner {
public:
    band_outliner(const disc& ring, int64_t radius) : ring_(ring), spans_(radius) {}

    void draw(const canvas<T>& cv, const outlined_blob<T>& b) {
        const int64_t rows = static_cast<int64_t>(cv.rows), cols = static_cast<int64_t>(cv.picture.cols);
        const int64_t reach = spans_.radius();
        // Outline pixels farther than the radius from the band paint nothing in it.
        const int64_t from = std::max(b.c0, cv.first - reach), to = std::min(b.c1, cv.end - 1 + reach);
        if (from > to) return;
        const ellipse_geometry& g = b.g;
        // The ellipse in the outline's columns, their neighbours and the band.
        first_col_ = std::max(g.first_col, std::min(from - 1, cv.first));
        last_col_ = std::min(g.last_col, std::max(to + 1, cv.end - 1));
        if (first_col_ > last_col_) return;
        g_ = &g;
        height_ = static_cast<std::size_t>(g.last_row - g.first_row + 1);
        inside_.resize(height_ * static_cast<std::size_t>(last_col_ - first_col_ + 1));
        for (int64_t c = first_col_; c <= last_col_; ++c)
            ellipse_column(g, c, inside_.data() + height_ * static_cast<std::size_t>(c - first_col_));

        outline_.clear();
        const int64_t top = std::max(b.r0, g.first_row), bottom = std::min(b.r1, g.last_row);
        for (int64_t c = std::max(from, g.first_col); c <= std::min(to, g.last_col); ++c)
            for (int64_t r = top; r <= bottom; ++r) {
                if (!inside(r, c)) continue;
                const bool edge = (r > 0 && !inside(r - 1, c)) || (r + 1 < rows && !inside(r + 1, c)) ||
                                  (c > 0 && !inside(r, c - 1)) || (c + 1 < cols && !inside(r, c + 1));
                if (edge) outline_.push_back(static_cast<std::size_t>(r) + cv.rows * static_cast<std::size_t>(c));
            }
        if (outline_.empty()) return;

        // The outline's own pixels in the band; its columns rise.
        const std::size_t band_begin = cv.rows * static_cast<std::size_t>(cv.first);
        const std::size_t band_end = cv.rows * static_cast<std::size_t>(cv.end);
        for (const std::size_t i : outline_)
            if (i >= band_begin && i < band_end) cv.paint(i, b.colour);
        if (reach == 0) return;

        const int64_t box_rows = std::min<int64_t>(b.r1 - b.r0 + 1 + 2 * reach, rows);
        const int64_t box_cols = std::min(b.c1 + reach + 1, cv.end) - std::max(b.c0 - reach, cv.first);
        if (ring_.offsets.empty() ||
            ring_spans::cost(box_rows, box_cols, to - from + 1) < outline_.size() * ring_.offsets.size()) {
            spans_.visit_ring(outline_, cv.rows, cv.first, cv.end, [&](int64_t r, int64_t c) {
                if (!inside(r, c)) cv.paint(static_cast<std::size_t>(r) + cv.rows * static_cast<std::size_t>(c), b.colour);
            });
            return;
        }
        for (const std::size_t i : outline_) {
            const auto r = static_cast<int64_t>(i % cv.rows), c = static_cast<int64_t>(i / cv.rows);
            const int64_t dc0 = std::max(-reach, cv.first - c), dc1 = std::min(reach, cv.end - 1 - c);
            if (dc0 > dc1) continue;
            const std::size_t k1 = ring_.begin[static_cast<std::size_t>(dc1 + reach + 1)];
            for (std::size_t k = ring_.begin[static_cast<std::size_t>(dc0 + reach)]; k < k1; ++k) {
                const int64_t rr = r + ring_.offsets[k].first, cc = c + ring_.offsets[k].second;
                if (rr < 0 || rr >= rows || inside(rr, cc)) continue;
                cv.paint(static_cast<std::size_t>(rr) + cv.rows * static_cast<std::size_t>(cc), b.colour);
            }
        }
    }

private:
    // Whether draw_ellipse paints (r, c), for every column the band looks
    // at: those drawn into inside_, and those beyond the ellipse's.
    bool inside(int64_t r, int64_t c) const {
        return c >= first_col_ && c <= last_col_ && r >= g_->first_row && r <= g_->last_row &&
               inside_[static_cast<std::size_t>(r - g_->first_row) +
                       height_ * static_cast<std::size_t>(c - first_col_)];
    }

    const disc& ring_;
    ring_spans spans_;
    const ellipse_geometry* g_ = nullptr;
    int64_t first_col_ = 0, last_col_ = -1;
    std::size_t height_ = 0;
    std::vector<uint8_t> inside_;
    std::vector<std::size_t> outline_;
};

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
                     Convert convert, int32_t threads) {
    if (mvec.rows != 6 || pvec.rows != image.planes() || pvec.cols < mvec.cols)
        throw std::invalid_argument("blob matrices do not match the image");
    const std::optional<std::array<double, 3>>& fixed = style.line_colour;
    const bool to_colour = image.planes() == 1 && fixed &&
                           !((*fixed)[0] == (*fixed)[1] && (*fixed)[1] == (*fixed)[2]);
    const int32_t planes = to_colour ? 3 : image.planes();
    owned_buffer<T> out = make(image.rows(), image.cols(), planes);
    const std::size_t plane = image.plane_size();
    const std::size_t rows = static_cast<std::size_t>(image.rows());
    const int32_t n = mvec.cols;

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
    const disc ring(radius <= 64 ? radius : 0);
    auto ink_of = [&](int32_t j) {
        if (fixed) return *fixed;
        return luminance(&pvec.at(0, j), pvec.rows) > 0.5 ? black : white;
    };
    auto as_elements = [&](const std::array<double, 3>& colour) {
        return colour3<T>{convert(colour[0]), convert(colour[1]), convert(colour[2])};
    };

    std::vector<outlined_blob<T>> blobs;
    blobs.reserve(order.size());
    for (const int32_t j : order) {
        const double* m = &mvec.at(0, j);
        outlined_blob<T> b{geometry_of(m, image.cols(), image.rows()), 0, 0, 0, 0, {}};
        if (!b.g.paints() || !scan_range(m[1], m[3], image.cols(), b.c0, b.c1) ||
            !scan_range(m[2], m[5], image.rows(), b.r0, b.r1))
            continue;
        b.colour = as_elements(ink_of(j));
        blobs.push_back(b);
    }

    // Digits about eight line widths tall, right of the ellipse at the
    // height of its centroid; every halo first, so that no halo hides the
    // digits of a neighbour.
    const int64_t scale = std::max<int64_t>(2, width + width / 2);
    const int64_t halo_margin = std::max<int64_t>(1, scale / 2);
    std::vector<blob_number<T>> numbers;
    if (style.numbers)
        for (int32_t j = 0; j < n; ++j) {
            const double* m = &mvec.at(0, j);
            if (!std::isfinite(m[1]) || !std::isfinite(m[2]) || !std::isfinite(m[3]) || !(m[3] >= 0.0))
                continue;
            const std::array<double, 3> ink = ink_of(j);
            const std::array<double, 3> halo = luminance(ink.data(), 3) > 0.5 ? black : white;
            const std::string text = std::to_string(j + 1);
            const double text_width = static_cast<double>((4 * text.size() - 1) * static_cast<std::size_t>(scale));
            const double gap = 2.0 * std::sqrt(m[3]) + static_cast<double>(width + scale);
            double left = m[1] - 1.0 + gap;
            if (left + text_width > static_cast<double>(image.cols())) left = m[1] - 1.0 - gap - text_width;
            const double top = std::clamp(m[2] - 1.0 - 2.5 * static_cast<double>(scale), 0.0,
                                          static_cast<double>(rows) - 5.0 * static_cast<double>(scale));
            numbers.push_back({static_cast<int64_t>(std::floor(top)),
                               static_cast<int64_t>(std::floor(std::max(left, 0.0))), text,
                               as_elements(halo), as_elements(ink)});
        }

    // Each band of columns copies its part of the photo and draws, in the
    // one order, what reaches it: a pixel ends with the ink of the last
    // outline or number over it, whichever band it lies in, so the picture
    // is the same for every band count.
    const photo_values<T, Convert> photo(image, convert);
    const column_runs runs(image.cols(), plane, resolve_threads(threads), 1 << 20);
    std::vector<band_outliner<T>> outliners(static_cast<std::size_t>(runs.threads),
                                            band_outliner<T>(ring, radius));
    runs.each([&](int64_t, int32_t first, int32_t end, int32_t worker) {
        const canvas<T> cv{*out, rows, plane, first, end};
        for (int32_t p = 0; p < planes; ++p)
            photo.copy(to_colour ? 0 : p, *out, p, rows * static_cast<std::size_t>(first),
                       rows * static_cast<std::size_t>(end));
        band_outliner<T>& outliner = outliners[static_cast<std::size_t>(worker)];
        for (const outlined_blob<T>& b : blobs)
            if (b.c0 - radius < end && b.c1 + radius >= first) outliner.draw(cv, b);
        for (int pass = 0; pass < 2; ++pass)
            for (const blob_number<T>& number : numbers) {
                const int64_t right = number.left +
                                      static_cast<int64_t>(4 * number.text.size() - 1) * scale + halo_margin;
                if (number.left - halo_margin >= end || right <= first) continue;
                draw_number(cv, number.text, number.top, number.left, scale, pass,
                            pass == 0 ? number.halo : number.ink);
            }
    });
    return out;
}

}  // namespace

owned_buffer<uint8_t> draw_overlay(const level0& image, const buffer<double>& mvec,
                                   const buffer<double>& pvec, const overlay_style& style,
                                   bool clamp, int32_t threads) {
    if (clamp) return draw(image, mvec, pvec, style, new_byte_buffer, clamped_picture_byte, threads);
    return draw(image, mvec, pvec, style, new_byte_buffer, picture_byte, threads);
}

owned_buffer<double> draw_overlay_values(const buffer<double>& image, const buffer<double>& mvec,
                                         const buffer<double>& pvec, const overlay_style& style,
                                         int32_t threads) {
    return draw(level0(image), mvec, pvec, style, new_double_buffer, [](double v) { return v; }, threads);
}

}  // namespace spot
