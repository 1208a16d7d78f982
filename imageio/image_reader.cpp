#include "imageio/image_reader.h"

#include <vips/vips.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>

#include "pnm/pnm.h"

namespace spot {

namespace {

// ---------------------------------------------------------------------------
// libvips set-up and handles.

// Warnings of the loaders on this thread since the last take_warnings().
thread_local std::string loader_warnings;

void keep_warning(const gchar*, GLogLevelFlags level, const gchar* message, gpointer) {
    if ((level & G_LOG_LEVEL_WARNING) && message) {
        if (!loader_warnings.empty()) loader_warnings += "; ";
        loader_warnings += message;
    }
}

// A warning that says data is missing or damaged fails the file: libtiff,
// for one, only warns when a tag's data lies beyond the end of the file.
void fail_on_damage_warnings() {
    std::string w;
    w.swap(loader_warnings);
    std::string lower = w;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    for (const char* sign : {"error", "truncat", "corrupt", "premature", "not enough data", "eof",
                             "unexpected end", "short read", "invalid or out of range"})
        if (lower.find(sign) != std::string::npos) throw image_error(w);
}

void start_vips() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (VIPS_INIT("spot")) throw image_error("cannot start libvips");
        // Its warnings repeat what the failure's message says, on standard
        // error and in no order between threads.
        // GObject warns when a loader sets a property from a damaged header.
        for (const char* domain : {"VIPS", "GLib-GObject"})
            g_log_set_handler(domain, static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE |
                                                                  G_LOG_LEVEL_INFO | G_LOG_LEVEL_DEBUG),
                              keep_warning, nullptr);
        // Every image is read once: nothing is worth keeping between files,
        // and a batch must not grow a cache.
        vips_cache_set_max(0);
        vips_cache_set_max_mem(0);
        // Loaders that choose by file name rather than content, and the
        // catch-all one of ImageMagick.
        for (const char* name : {"VipsForeignLoadCsv", "VipsForeignLoadMatrix", "VipsForeignLoadMagick"})
            vips_operation_block_set(name, TRUE);
    });
}

struct unref {
    void operator()(void* object) const noexcept {
        if (object) g_object_unref(object);
    }
};
using image_ptr = std::unique_ptr<VipsImage, unref>;
using source_ptr = std::unique_ptr<VipsSource, unref>;
using region_ptr = std::unique_ptr<VipsRegion, unref>;

// libvips's pending messages as one line, the buffer cleared.
std::string vips_reason(const std::string& fallback) {
    char* text = vips_error_buffer_copy();
    std::string s = text ? text : "";
    g_free(text);
    std::string out;
    std::size_t start = 0;
    while (start < s.size()) {
        std::size_t end = s.find('\n', start);
        if (end == std::string::npos) end = s.size();
        std::string line = s.substr(start, end - start);
        start = end + 1;
        if (line.empty() || out.find(line) != std::string::npos) continue;
        if (!out.empty()) out += "; ";
        out += line;
    }
    return out.empty() ? fallback : out;
}

[[noreturn]] void vips_failed(const std::string& fallback) { throw image_error(vips_reason(fallback)); }

// "pngload_source" -> "PNG".
std::string format_of_loader(const std::string& loader) {
    static const struct {
        const char* prefix;
        const char* name;
    } names[] = {
        {"png", "PNG"},      {"jpeg", "JPEG"},         {"tiff", "TIFF"},   {"webp", "WebP"},
        {"heif", "HEIF"},    {"jp2k", "JPEG 2000"},    {"gif", "GIF"},     {"fits", "FITS"},
        {"openslide", "OpenSlide"}, {"jxl", "JPEG XL"}, {"svg", "SVG"},    {"pdf", "PDF"},
        {"rad", "Radiance"}, {"vips", "VIPS"},         {"mat", "MATLAB"},  {"openexr", "OpenEXR"},
        {"analyze", "Analyze"}, {"ppm", "PFM"},
    };
    for (const auto& n : names)
        if (loader.rfind(n.prefix, 0) == 0) return n.name;
    return loader;
}

bool has_property(VipsOperation* op, const char* name) {
    return g_object_class_find_property(G_OBJECT_GET_CLASS(op), name) != nullptr;
}

int32_t int_field(VipsImage* im, const char* name, int32_t fallback) {
    int v = 0;
    if (vips_image_get_typeof(im, name) && vips_image_get_int(im, name, &v) == 0) return v;
    return fallback;
}

std::string string_field(VipsImage* im, const char* name) {
    const char* v = nullptr;
    if (vips_image_get_typeof(im, name) && vips_image_get_string(im, name, &v) == 0 && v) return v;
    return "";
}

// Where the bytes come from.
struct input {
    const std::string* path = nullptr;  // a file, or
    const unsigned char* data = nullptr;
    std::size_t size = 0;
    const unsigned char* head = nullptr;  // the first bytes, for naming the format
    std::size_t head_size = 0;
};

struct loaded {
    image_ptr image;
    std::string loader;  // class nickname, "pngload", "tiffload_source", ...
};

struct load_request {
    int32_t page = 0;
    int32_t subifd = -1;
    int32_t openslide_level = -1;
    bool random_access = false;
};

// The format its first bytes announce, for files no loader takes.
std::string format_by_magic(const unsigned char* d, std::size_t n) {
    auto starts = [&](const char* magic, std::size_t len, std::size_t at = 0) {
        return n >= at + len && std::memcmp(d + at, magic, len) == 0;
    };
    if (starts("\x89PNG", 4)) return "PNG";
    if (starts("\xff\xd8\xff", 3)) return "JPEG";
    if (starts("II*\0", 4) || starts("MM\0*", 4) || starts("II+\0", 4) || starts("MM\0+", 4)) return "TIFF";
    if (starts("GIF8", 4)) return "GIF";
    if (starts("RIFF", 4) && starts("WEBP", 4, 8)) return "WebP";
    if (starts("ftyp", 4, 4)) return "HEIF";
    if (starts("SIMPLE  =", 9)) return "FITS";
    if (starts("\xff\x4f\xff\x51", 4) || starts("\0\0\0\x0cjP  ", 8)) return "JPEG 2000";
    return "";
}

const char* find_loader(const input& in, VipsSource* source) {
    const char* name = in.path ? vips_foreign_find_load(in.path->c_str())
                               : vips_foreign_find_load_source(source);
    // The catch-all loader is blocked: the file is nothing it knows.
    if (name && std::strstr(name, "Magick")) name = nullptr;
    if (!name) {
        vips_error_clear();
        const std::string format = format_by_magic(in.head, in.head_size);
        if (!format.empty())
            throw image_error(format + ": not a readable " + format + " file (damaged or cut short)");
        throw image_error("unknown image format");
    }
    return name;
}

loaded load(const input& in, const load_request& r, const read_options& options) {
    start_vips();
    source_ptr source;
    if (!in.path) {
        source.reset(vips_source_new_from_memory(in.data, in.size));
        if (!source) vips_failed("cannot read from memory");
    }
    const char* type_name = find_loader(in, source.get());
    VipsOperation* op = vips_operation_new(type_name);
    if (!op) vips_failed("no loader");
    loaded out;
    out.loader = VIPS_OBJECT_GET_CLASS(op)->nickname;
    const std::string format = format_of_loader(out.loader);
    auto refuse = [&](const std::string& why) {
        g_object_unref(op);
        throw image_error(why);
    };
    if (in.path)
        g_object_set(op, "filename", in.path->c_str(), nullptr);
    else
        g_object_set(op, "source", source.get(), nullptr);
    if (has_property(op, "fail_on")) g_object_set(op, "fail_on", VIPS_FAIL_ON_ERROR, nullptr);
    if (has_property(op, "access"))
        g_object_set(op, "access", r.random_access ? VIPS_ACCESS_RANDOM : VIPS_ACCESS_SEQUENTIAL,
                     nullptr);
    if (r.page != 0) {
        if (!has_property(op, "page"))
            refuse(options.page_option + " " + std::to_string(r.page) + ": " + format +
                   " files have one page");
        g_object_set(op, "page", r.page, nullptr);
    }
    if (r.subifd >= 0) g_object_set(op, "subifd", r.subifd, nullptr);
    if (r.openslide_level >= 0) g_object_set(op, "level", r.openslide_level, nullptr);
    if (vips_cache_operation_buildp(&op)) {
        vips_object_unref_outputs(VIPS_OBJECT(op));
        g_object_unref(op);
        throw image_error(format + ": " + vips_reason("cannot read the header"));
    }
    VipsImage* image = nullptr;
    g_object_get(op, "out", &image, nullptr);
    out.image.reset(image);
    vips_object_unref_outputs(VIPS_OBJECT(op));
    g_object_unref(op);
    return out;
}

// ---------------------------------------------------------------------------
// Pages and levels.

int32_t page_count(VipsImage* im) { return std::max(1, int_field(im, "n-pages", 1)); }

// Sizes of the resolution levels of what `load` gave for page 0: OpenSlide's
// levels, a TIFF's sub-images, or TIFF pages that halve one after another.
std::vector<image_size> level_sizes(const input& in, const loaded& first, const read_options& options) {
    VipsImage* im = first.image.get();
    std::vector<image_size> sizes{{im->Xsize, im->Ysize}};
    if (first.loader.rfind("openslide", 0) == 0) {
        const int32_t n = int_field(im, "openslide.level-count", 1);
        for (int32_t k = 1; k < n; ++k) {
            const std::string base = "openslide.level[" + std::to_string(k) + "].";
            const std::string w = string_field(im, (base + "width").c_str());
            const std::string h = string_field(im, (base + "height").c_str());
            sizes.push_back({std::atoll(w.c_str()), std::atoll(h.c_str())});
        }
        return sizes;
    }
    if (first.loader.rfind("tiff", 0) != 0) return sizes;
    const int32_t subifds = int_field(im, "n-subifds", 0);
    for (int32_t k = 0; k < subifds; ++k) {
        load_request r;
        r.subifd = k;
        const loaded sub = load(in, r, options);
        sizes.push_back({sub.image->Xsize, sub.image->Ysize});
    }
    if (subifds > 0) return sizes;
    const int32_t pages = page_count(im);
    for (int32_t k = 1; k < pages; ++k) {
        load_request r;
        r.page = k;
        const loaded next = load(in, r, options);
        const image_size& prev = sizes.back();
        const image_size s{next.image->Xsize, next.image->Ysize};
        // Half of the level above, rounded either way.
        if (s.width > (prev.width + 1) / 2 || s.width < prev.width / 2 ||
            s.height > (prev.height + 1) / 2 || s.height < prev.height / 2)
            break;
        sizes.push_back(s);
    }
    return sizes;
}

loaded open_level(const input& in, const read_options& options) {
    load_request r;
    r.random_access = options.region.has_value();
    r.page = options.page;
    if (options.level == 0) return load(in, r, options);
    if (options.page != 0)
        throw image_error(options.page_option + " and " + options.level_option +
                          " cannot be combined");
    if (options.level < 0)
        throw image_error(options.level_option + " " + std::to_string(options.level) +
                          ": levels count from 0");
    load_request head;
    const loaded first = load(in, head, options);
    const std::vector<image_size> sizes = level_sizes(in, first, options);
    if (static_cast<std::size_t>(options.level) >= sizes.size())
        throw image_error(options.level_option + " " + std::to_string(options.level) + ": " +
                          format_of_loader(first.loader) + " file has " +
                          std::to_string(sizes.size()) + (sizes.size() == 1 ? " level" : " levels"));
    if (first.loader.rfind("openslide", 0) == 0)
        r.openslide_level = options.level;
    else if (int_field(first.image.get(), "n-subifds", 0) > 0)
        r.subifd = options.level - 1;
    else
        r.page = options.level;
    return load(in, r, options);
}

// ---------------------------------------------------------------------------
// Colour.

const char* interpretation_name(VipsInterpretation i) {
    const char* n = vips_enum_nick(VIPS_TYPE_INTERPRETATION, i);
    return n ? n : "unknown";
}

// Grey, grey+alpha, RGB or RGBA, in the file's sample format where possible.
image_ptr to_grey_or_rgb(image_ptr im) {
    VipsImage* out = nullptr;
    if (im->Coding != VIPS_CODING_NONE) {
        if (vips_image_decode(im.get(), &out)) vips_failed("cannot decode the samples");
        im.reset(out);
    }
    const VipsInterpretation interp = vips_image_guess_interpretation(im.get());
    const bool wide = im->BandFmt == VIPS_FORMAT_USHORT;
    switch (interp) {
        case VIPS_INTERPRETATION_B_W:
        case VIPS_INTERPRETATION_GREY16:
        case VIPS_INTERPRETATION_sRGB:
        case VIPS_INTERPRETATION_RGB16:
        case VIPS_INTERPRETATION_MULTIBAND:
        case VIPS_INTERPRETATION_RGB:
        case VIPS_INTERPRETATION_HISTOGRAM:
        case VIPS_INTERPRETATION_MATRIX:
        case VIPS_INTERPRETATION_FOURIER:
            break;
        case VIPS_INTERPRETATION_CMYK: {
            // The embedded profile when there is one, else libvips's CMYK profile.
            if (vips_icc_transform(im.get(), &out, "srgb", "input_profile", "cmyk", "embedded", TRUE,
                                   "depth", wide ? 16 : 8, nullptr))
                vips_failed("cannot convert CMYK to sRGB");
            im.reset(out);
            break;
        }
        default:
            if (!vips_colourspace_issupported(im.get()))
                throw image_error(std::string("colour space ") + interpretation_name(interp) +
                                  " is not supported");
            if (vips_colourspace(im.get(), &out,
                                 wide ? VIPS_INTERPRETATION_RGB16 : VIPS_INTERPRETATION_sRGB, nullptr))
                vips_failed(std::string("cannot convert ") + interpretation_name(interp) + " to sRGB");
            im.reset(out);
            break;
    }
    if (im->Bands > 4)
        throw image_error(std::to_string(im->Bands) +
                          " bands per pixel (only grey, grey+alpha, RGB and RGBA are read)");
    return im;
}

// ---------------------------------------------------------------------------
// Pixels.

// Rows per band of decoded lines: about 8 MiB at a time, at least one.
int32_t band_rows(const VipsImage* im) {
    const uint64_t line = static_cast<uint64_t>(VIPS_IMAGE_SIZEOF_LINE(im));
    const uint64_t n = line == 0 ? 256 : (uint64_t{8} << 20) / line;
    return static_cast<int32_t>(std::clamp<uint64_t>(n, 1, 256));
}

class weight_map {
public:
    weight_map(int32_t rows, int32_t cols) : rows_(rows), cols_(cols) {}
    void set(int32_t r, int32_t c, int32_t w) {
        if (!buf_) {
            if (w == 1) return;
            buf_ = new_int_buffer(rows_, cols_, 1);
            std::fill(buf_->data, buf_->data + buf_->size(), 1);
        }
        buf_->at(r, c) = w;
    }
    // Every pixel, so that an all-opaque alpha mask still gives weights.
    void ensure() {
        if (!buf_) {
            buf_ = new_int_buffer(rows_, cols_, 1);
            std::fill(buf_->data, buf_->data + buf_->size(), 1);
        }
    }
    owned_buffer<int32_t> take() { return std::move(buf_); }

private:
    int32_t rows_, cols_;
    owned_buffer<int32_t> buf_;
};

struct row_band {
    int32_t first = 0, count = 0;
    const unsigned char* data = nullptr;
    std::size_t line_bytes = 0;
};

// Calls `use` for every band of rows, top to bottom (sequential loaders
// need that order).
template <typename Use>
void for_each_band(VipsImage* im, Use use) {
    region_ptr region(vips_region_new(im));
    if (!region) vips_failed("cannot read the pixels");
    const int32_t step = band_rows(im);
    for (int32_t y = 0; y < im->Ysize; y += step) {
        VipsRect rect{0, y, im->Xsize, std::min(step, im->Ysize - y)};
        if (vips_region_prepare(region.get(), &rect)) vips_failed("cannot decode the pixels");
        row_band b;
        b.first = y;
        b.count = rect.height;
        b.data = reinterpret_cast<const unsigned char*>(VIPS_REGION_ADDR(region.get(), 0, y));
        b.line_bytes = static_cast<std::size_t>(VIPS_REGION_LSKIP(region.get()));
        use(b);
    }
}

// The value of a FITS file's BLANK card as the loader delivers it (after
// BZERO and BSCALE), if it has one.
std::optional<double> fits_blank(VipsImage* im, const std::string& loader) {
    if (loader.rfind("fits", 0) != 0) return std::nullopt;
    std::optional<double> blank;
    double zero = 0.0, scale = 1.0;
    for (int k = 0;; ++k) {
        const std::string card = string_field(im, ("fits-" + std::to_string(k)).c_str());
        if (card.empty()) break;
        const std::size_t eq = card.find('=');
        if (card.size() < 10 || eq != 8) continue;
        const std::string key = card.substr(0, card.find(' '));
        const double v = std::strtod(card.c_str() + 9, nullptr);
        if (key == "BLANK") blank = v;
        if (key == "BZERO") zero = v;
        if (key == "BSCALE") scale = v;
    }
    if (blank) *blank = *blank * scale + zero;
    return blank;
}

template <typename T>
void read_samples(VipsImage* im, image_read& out, int32_t planes, bool alpha_mask,
                  std::optional<double> blank, weight_map& weights) {
    const int32_t channels = im->Bands;
    out.samples = sample_image(im->Ysize, im->Xsize, planes, sizeof(T) == 1 ? 255 : 65535);
    for_each_band(im, [&](const row_band& b) {
        const T* rows = reinterpret_cast<const T*>(b.data);
        const std::size_t row_step = b.line_bytes / sizeof(T);
        out.samples.put_rows(b.first, b.count, rows, row_step, channels);
        if (!alpha_mask && !blank) return;
        for (int32_t i = 0; i < b.count; ++i) {
            const T* line = rows + static_cast<std::size_t>(i) * row_step;
            for (int32_t c = 0; c < im->Xsize; ++c) {
                const T* px = line + static_cast<std::size_t>(c) * static_cast<std::size_t>(channels);
                bool ignored = alpha_mask && px[channels - 1] == 0;
                if (blank && px[0] == *blank) ignored = true;
                if (ignored) weights.set(b.first + i, c, 0);
            }
        }
    });
}

// Samples as the numbers they are, into a double buffer; NaN (and a FITS
// blank) gives weight 0 and the value 0.
void read_numbers(VipsImage* im, image_read& out, int32_t planes, bool alpha_mask,
                  std::optional<double> blank, weight_map& weights) {
    VipsImage* cast = nullptr;
    if (vips_cast(im, &cast, VIPS_FORMAT_DOUBLE, nullptr)) vips_failed("cannot convert the samples");
    image_ptr d(cast);
    const int32_t channels = d->Bands;
    out.doubles = new_double_buffer(d->Ysize, d->Xsize, planes);
    buffer<double>& px = *out.doubles;
    const std::size_t rows = static_cast<std::size_t>(px.rows);
    const std::size_t plane = px.plane_size();
    for_each_band(d.get(), [&](const row_band& b) {
        for (int32_t i = 0; i < b.count; ++i) {
            const double* line = reinterpret_cast<const double*>(b.data + static_cast<std::size_t>(i) * b.line_bytes);
            const std::size_t r = static_cast<std::size_t>(b.first + i);
            for (int32_t c = 0; c < d->Xsize; ++c) {
                const double* s = line + static_cast<std::size_t>(c) * static_cast<std::size_t>(channels);
                bool ignored = alpha_mask && s[channels - 1] == 0.0;
                for (int32_t p = 0; p < planes; ++p)
                    if (std::isnan(s[p]) || (blank && s[p] == *blank)) ignored = true;
                double* dst = px.data + r + rows * static_cast<std::size_t>(c);
                for (int32_t p = 0; p < planes; ++p)
                    dst[plane * static_cast<std::size_t>(p)] = ignored ? 0.0 : s[p];
                if (ignored) weights.set(b.first + i, c, 0);
            }
        }
    });
}

std::string number_text(double v) {
    char text[64];
    std::snprintf(text, sizeof text, "%.9g", v);
    return text;
}

// Maps the numbers of `px` to [0, 1]: by the range given, or refuses values
// outside [0, 1] with the range found. Pixels of weight 0 do not count.
void map_to_unit(buffer<double>& px, const buffer<int32_t>* weights,
                 const std::optional<value_range>& range, const read_options& options) {
    const std::size_t plane = px.plane_size();
    auto counted = [&](std::size_t i) { return !weights || weights->data[i % plane] != 0; };
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    bool any = false;
    for (std::size_t i = 0; i < px.size(); ++i) {
        if (!counted(i) || !std::isfinite(px.data[i])) continue;
        lo = std::min(lo, px.data[i]);
        hi = std::max(hi, px.data[i]);
        any = true;
    }
    bool outside = false;
    for (std::size_t i = 0; i < px.size() && !outside; ++i)
        if (counted(i) && !(px.data[i] >= 0.0 && px.data[i] <= 1.0)) outside = true;
    if (!range) {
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
    if (range->automatic) {
        from = any ? lo : 0.0;
        to = any ? hi : 1.0;
    }
    const double span = to - from;
    for (std::size_t i = 0; i < px.size(); ++i) {
        if (!counted(i)) continue;
        const double v = px.data[i];
        double m = span > 0.0 ? (v - from) / span : (v > from ? 1.0 : 0.0);
        if (std::isnan(m)) m = 0.0;
        px.data[i] = std::clamp(m, 0.0, 1.0);
    }
}

void check_pixels(int64_t width, int64_t height, const read_options& options, bool sides = true) {
    const uint64_t n = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
    if (options.max_pixels != 0 && n > options.max_pixels)
        throw image_error("image of " + std::to_string(width) + " x " + std::to_string(height) +
                          " pixels is larger than the limit of " + std::to_string(options.max_pixels) +
                          " pixels (" + options.max_pixels_option + ")");
    if (sides && (width > max_side || height > max_side))  // the pyramid's limit
        throw image_error("image of " + std::to_string(width) + " x " + std::to_string(height) +
                          " pixels is too large");
}

void check_region(const pixel_region& g, int64_t width, int64_t height, const read_options& options) {
    if (g.x < 0 || g.y < 0 || g.width <= 0 || g.height <= 0 || g.x + g.width > width ||
        g.y + g.height > height)
        throw image_error(options.region_option + " " + std::to_string(g.x) + "," +
                          std::to_string(g.y) + "," + std::to_string(g.width) + "," +
                          std::to_string(g.height) + " does not lie inside the " +
                          std::to_string(width) + " x " + std::to_string(height) + " image");
}

// ---------------------------------------------------------------------------
// Whole-file checks for what the decoders let pass: a PNG without its end
// chunk, a GIF without its trailer, a TIFF whose directories or data run
// past the end of the file (later pages lost, a tag's data cut off).

class byte_source {
public:
    explicit byte_source(const input& in) : in_(in) {
        if (in.path) {
            file_.reset(std::fopen(in.path->c_str(), "rb"));
            if (file_ && std::fseek(file_.get(), 0, SEEK_END) == 0) {
                const long end = std::ftell(file_.get());
                size_ = end < 0 ? 0 : static_cast<uint64_t>(end);
            }
        } else {
            size_ = in.size;
        }
    }
    uint64_t size() const { return size_; }
    bool read(uint64_t at, void* out, std::size_t n) {
        if (at > size_ || n > size_ - at) return false;
        if (!in_.path) {
            std::memcpy(out, in_.data + at, n);
            return true;
        }
        return file_ && fseeko(file_.get(), static_cast<off_t>(at), SEEK_SET) == 0 &&
               std::fread(out, 1, n, file_.get()) == n;
    }

private:
    const input& in_;
    stream_ptr file_;
    uint64_t size_ = 0;
};

// True when `needle` occurs in the last `tail` bytes.
bool ends_with_within(byte_source& src, const char* needle, std::size_t len, std::size_t tail) {
    const uint64_t n = std::min<uint64_t>(src.size(), tail);
    std::string bytes(static_cast<std::size_t>(n), '\0');
    if (!src.read(src.size() - n, bytes.data(), bytes.size())) return false;
    return bytes.find(std::string(needle, len)) != std::string::npos;
}

class tiff_walk {
public:
    explicit tiff_walk(byte_source& src) : src_(src) {}

    void check() {
        unsigned char h[16];
        if (!src_.read(0, h, 8)) fail("the header is cut short");
        little_ = h[0] == 'I';
        big_ = get16(h + 2) == 43;
        uint64_t first;
        if (big_) {
            if (!src_.read(0, h, 16)) fail("the header is cut short");
            first = get64(h + 8);
        } else {
            first = get32(h + 4);
        }
        walk_chain(first);
    }

private:
    byte_source& src_;
    bool little_ = true, big_ = false;
    std::set<uint64_t> seen_;

    [[noreturn]] static void fail(const std::string& why) { throw image_error(why); }

    uint64_t get(const unsigned char* p, int n) const {
        uint64_t v = 0;
        for (int k = 0; k < n; ++k) v |= static_cast<uint64_t>(p[little_ ? k : n - 1 - k]) << (8 * k);
        return v;
    }
    uint64_t get16(const unsigned char* p) const { return get(p, 2); }
    uint64_t get32(const unsigned char* p) const { return get(p, 4); }
    uint64_t get64(const unsigned char* p) const { return get(p, 8); }

    static uint64_t type_size(uint64_t type) {
        switch (type) {
            case 1: case 2: case 6: case 7: return 1;   // BYTE ASCII SBYTE UNDEFINED
            case 3: case 8: return 2;                    // SHORT SSHORT
            case 4: case 9: case 11: case 13: return 4;  // LONG SLONG FLOAT IFD
            case 5: case 10: case 12: case 16: case 17: case 18: return 8;
            default: return 0;
        }
    }

    void walk_chain(uint64_t offset) {
        while (offset != 0) {
            if (!seen_.insert(offset).second || seen_.size() > 100000) fail("its directories form a loop");
            offset = walk_directory(offset);
        }
    }

    // Checks one directory; returns the offset of the next.
    uint64_t walk_directory(uint64_t at) {
        const std::size_t count_size = big_ ? 8 : 2, entry_size = big_ ? 20 : 12, next_size = big_ ? 8 : 4;
        unsigned char c[8];
        if (!src_.read(at, c, count_size)) fail("a directory lies beyond the end of the file");
        const uint64_t entries = big_ ? get64(c) : get16(c);
        if (entries > 100000) fail("a directory claims " + std::to_string(entries) + " entries");
        std::vector<unsigned char> d(static_cast<std::size_t>(entries) * entry_size + next_size);
        if (!src_.read(at + count_size, d.data(), d.size())) fail("a directory is cut short");
        std::vector<uint64_t> offsets[2], counts[2];  // strips (0) and tiles (1)
        for (uint64_t e = 0; e < entries; ++e) {
            const unsigned char* p = d.data() + e * entry_size;
            const uint64_t tag = get16(p), type = get16(p + 2);
            const uint64_t n = big_ ? get64(p + 4) : get32(p + 4);
            const unsigned char* value = p + (big_ ? 12 : 8);
            const uint64_t unit = type_size(type);
            if (unit == 0) continue;
            if (n > (uint64_t{1} << 40) / unit) fail("a tag claims " + std::to_string(n) + " values");
            const uint64_t bytes = n * unit;
            const bool wanted = tag == 273 || tag == 279 || tag == 324 || tag == 325 || tag == 330;
            std::vector<unsigned char> data;
            if (bytes <= (big_ ? 8u : 4u)) {
                data.assign(value, value + bytes);
            } else {
                // Bounds first: what is then read is no larger than the file.
                const uint64_t where = big_ ? get64(value) : get32(value);
                if (where > src_.size() || bytes > src_.size() - where)
                    fail("the data of tag " + std::to_string(tag) + " lies beyond the end of the file");
                if (!wanted) continue;
                data.resize(static_cast<std::size_t>(bytes));
                if (!src_.read(where, data.data(), data.size())) fail("cannot read tag " + std::to_string(tag));
            }
            if (!wanted) continue;
            auto values = [&] {
                std::vector<uint64_t> v(static_cast<std::size_t>(n));
                for (uint64_t k = 0; k < n; ++k) v[k] = get(data.data() + k * unit, static_cast<int>(unit));
                return v;
            };
            if (tag == 273) offsets[0] = values();
            if (tag == 279) counts[0] = values();
            if (tag == 324) offsets[1] = values();
            if (tag == 325) counts[1] = values();
            if (tag == 330)
                for (uint64_t sub : values()) walk_chain(sub);
        }
        for (int k = 0; k < 2; ++k)
            for (std::size_t i = 0; i < std::min(offsets[k].size(), counts[k].size()); ++i)
                if (offsets[k][i] > src_.size() || counts[k][i] > src_.size() - offsets[k][i])
                    fail(std::string(k == 0 ? "strip " : "tile ") + std::to_string(i) +
                         " lies beyond the end of the file");
        const unsigned char* next = d.data() + entries * entry_size;
        return big_ ? get64(next) : get32(next);
    }
};

void check_whole_file(const input& in, const std::string& loader) {
    byte_source src(in);
    if (loader.rfind("png", 0) == 0 && !ends_with_within(src, "IEND\xae\x42\x60\x82", 8, 4096))
        throw image_error("the end chunk is missing (file cut short)");
    if (loader.rfind("gif", 0) == 0 && !ends_with_within(src, "\x3b", 1, 1))
        throw image_error("the trailer is missing (file cut short)");
    if (loader.rfind("tiff", 0) == 0) tiff_walk(src).check();
}

image_read decode_with_vips(const input& in, const read_options& options, std::string& format);

// libvips 8.14 reads separate colour planes from strips only. Its
// ImageMagick loader, left out of the reader (whole images within
// ImageMagick's limits; 16-bit samples made 8-bit where they fit), reads
// tiles of them too, so it is the conversion to suggest: tiffcp 4.5 refuses
// or garbles 16-bit ones.
std::string planar_tiles_message(const input& in) {
    return std::string("tiles with separate colour planes are not supported by libvips ") +
           vips_version_string() +
           "; convert the file to interleaved samples first, for example with 'vips magickload " +
           (in.path ? *in.path : std::string("IN.tif")) + " contig.tif'";
}

// Failures of the decoder carry the format's name: "PNG: ...".
image_read read_with_vips(const input& in, const read_options& options) {
    std::string format;
    try {
        return decode_with_vips(in, options, format);
    } catch (const image_error& e) {
        if (format.empty()) throw;
        const std::string why = e.what();
        if (format == "TIFF" && why.find("tiled separate planes not supported") != std::string::npos)
            throw image_error(format + ": " + planar_tiles_message(in));
        throw image_error(format + ": " + why);
    }
}

image_read decode_with_vips(const input& in, const read_options& options, std::string& format) {
    loader_warnings.clear();
    loaded file = open_level(in, options);
    format = format_of_loader(file.loader);
    check_whole_file(in, file.loader);
    fail_on_damage_warnings();
    image_ptr im = std::move(file.image);
    if (options.region) {
        const pixel_region& g = *options.region;
        check_region(g, im->Xsize, im->Ysize, options);
        check_pixels(g.width, g.height, options);
        // Only TIFF and slide loaders read a region without decoding the
        // whole frame; elsewhere the whole image is what gets allocated.
        if (file.loader.rfind("tiff", 0) != 0 && file.loader.rfind("openslide", 0) != 0)
            check_pixels(im->Xsize, im->Ysize, options, false);
        VipsImage* out = nullptr;
        if (vips_crop(im.get(), &out, static_cast<int>(g.x), static_cast<int>(g.y),
                      static_cast<int>(g.width), static_cast<int>(g.height), nullptr))
            vips_failed("cannot cut the region");
        im.reset(out);
    } else {
        check_pixels(im->Xsize, im->Ysize, options);
    }
    const std::optional<double> blank = fits_blank(im.get(), file.loader);
    if (im->BandFmt == VIPS_FORMAT_COMPLEX || im->BandFmt == VIPS_FORMAT_DPCOMPLEX)
        throw image_error("complex samples are not supported");
    im = to_grey_or_rgb(std::move(im));

    const bool has_alpha = im->Bands == 2 || im->Bands == 4;
    const int32_t planes = im->Bands >= 3 ? 3 : 1;
    const bool alpha_mask = options.alpha == alpha_use::mask;
    if (alpha_mask && !has_alpha)
        throw image_error(options.alpha_mask_option + ": the image has no alpha channel");

    image_read out;
    out.format = format_of_loader(file.loader);
    out.page = options.page;
    out.level = options.level;
    weight_map weights(im->Ysize, im->Xsize);
    if (alpha_mask) weights.ensure();
    const bool as_samples = !options.range && !blank.has_value() &&
                            (im->BandFmt == VIPS_FORMAT_UCHAR || im->BandFmt == VIPS_FORMAT_USHORT);
    const bool blank_samples = !options.range && blank.has_value() &&
                               (im->BandFmt == VIPS_FORMAT_UCHAR || im->BandFmt == VIPS_FORMAT_USHORT);
    if (as_samples || blank_samples) {
        if (im->BandFmt == VIPS_FORMAT_UCHAR) {
            read_samples<uint8_t>(im.get(), out, planes, alpha_mask, blank, weights);
        } else {
            read_samples<uint16_t>(im.get(), out, planes, alpha_mask, blank, weights);
        }
        out.value_max = out.samples.maxval();
        out.weights = weights.take();
        fail_on_damage_warnings();
        return out;
    }
    read_numbers(im.get(), out, planes, alpha_mask, blank, weights);
    fail_on_damage_warnings();
    out.weights = weights.take();
    map_to_unit(*out.doubles, out.weights.get(), options.range, options);
    out.value_max = 1;
    return out;
}

// ---------------------------------------------------------------------------
// PNM through the library's reader.

bool is_pnm(const unsigned char* d, std::size_t n) {
    return n >= 2 && d[0] == 'P' && d[1] >= '1' && d[1] <= '7';
}

owned_buffer<double> sample_numbers(const sample_image& s) {
    owned_buffer<double> out = new_double_buffer(s.rows(), s.cols(), s.planes());
    for (std::size_t i = 0; i < out->size(); ++i)
        out->data[i] = s.wide() ? s.wide_samples().data[i] : s.narrow().data[i];
    return out;
}

std::string one_line(std::string message) {
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
    return message;
}

image_read read_pnm(std::FILE* stream, const std::string& name, const read_options& options) {
    if (options.page != 0)
        throw image_error(options.page_option + " " + std::to_string(options.page) +
                          ": PNM files have one page");
    if (options.level != 0)
        throw image_error(options.level_option + " " + std::to_string(options.level) +
                          ": PNM files have one level");
    image_read out;
    out.format = "PNM";
    try {
        // The size is checked from the header before the raster is read.
        pnm_header h;
        pnm_readhead_stream(stream, h);
        if (options.region) {
            check_region(*options.region, h.width, h.height, options);
            check_pixels(options.region->width, options.region->height, options);
        }
        check_pixels(h.width, h.height, options, false);  // the PNM reader checks the sides
        std::rewind(stream);
        // A region's rows are read at their offsets, not the whole raster.
        if (options.region) {
            const pixel_region& g = *options.region;
            out.samples = read_pnm_window(stream, name.c_str(), options.program.c_str(),
                                          {g.x, g.y, g.width, g.height});
        } else {
            out.samples = read_pnm_samples_stream(stream, name.c_str(), options.program.c_str(), false);
        }
        out.value_max = out.samples.maxval();
    } catch (const pnm_error& e) {
        throw pnm_read_error(one_line(e.what()));
    }
    if (options.range) {
        // The samples as the numbers they are, then mapped.
        out.doubles = sample_numbers(out.samples);
        out.samples = sample_image();
        map_to_unit(*out.doubles, nullptr, options.range, options);
        out.value_max = 1;
    }
    if (options.alpha == alpha_use::mask)
        throw image_error(options.alpha_mask_option + ": the image has no alpha channel");
    return out;
}

}  // namespace

image_read read_image_file(const std::string& path, const read_options& options) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) throw image_error(std::strerror(errno));
    stream_ptr owner(f);
    unsigned char head[16] = {0};
    const std::size_t n = std::fread(head, 1, sizeof head, f);
    if (n == 0 && std::ferror(f)) throw image_error(std::strerror(errno));
    if (n == 0) throw image_error("empty file, not an image");
    if (is_pnm(head, n)) {
        std::rewind(f);
        return read_pnm(f, path, options);
    }
    owner.reset();
    input in;
    in.path = &path;
    in.head = head;
    in.head_size = n;
    return read_with_vips(in, options);
}

image_read read_image_memory(const unsigned char* data, std::size_t size, const std::string& name,
                             const read_options& options) {
    if (size == 0) throw image_error("empty file, not an image");
    if (is_pnm(data, size)) {
        std::FILE* f = fmemopen(const_cast<unsigned char*>(data), size, "rb");
        if (!f) throw image_error(std::string("cannot open a memory stream: ") + std::strerror(errno));
        stream_ptr owner(f);
        return read_pnm(f, name, options);
    }
    input in;
    in.data = data;
    in.size = size;
    in.head = data;
    in.head_size = size;
    return read_with_vips(in, options);
}

owned_buffer<double> take_doubles(image_read& image) {
    if (image.doubles) return std::move(image.doubles);
    owned_buffer<double> out = sample_doubles(image.samples);
    image.samples = sample_image();
    return out;
}

image_description describe_image_file(const std::string& path) {
    image_description d;
    {
        std::FILE* f = std::fopen(path.c_str(), "rb");
        if (!f) throw image_error(std::strerror(errno));
        stream_ptr owner(f);
        unsigned char head[2] = {0, 0};
        if (std::fread(head, 1, 2, f) == 2 && is_pnm(head, 2)) {
            std::rewind(f);
            pnm_header h;
            try {
                pnm_readhead_stream(f, h);
            } catch (const pnm_error& e) {
                throw image_error(one_line(e.what()));
            }
            d.format = "PNM";
            const bool colour = h.magic == pnm_magic_p6;
            // Named as libvips names the other formats' samples.
            const bool wide = h.maxval > 255;
            d.pages.push_back({{h.width, h.height}, colour ? 3 : 1, wide ? "ushort" : "uchar",
                               colour ? (wide ? "rgb16" : "srgb") : (wide ? "grey16" : "b-w")});
            d.levels.push_back({h.width, h.height});
            return d;
        }
    }
    input in;
    in.path = &path;
    read_options options;
    load_request r;
    const loaded first = load(in, r, options);
    d.format = format_of_loader(first.loader);
    auto page_of = [](VipsImage* im) {
        image_page p;
        p.size = {im->Xsize, im->Ysize};
        p.bands = im->Bands;
        const char* f = vips_enum_nick(VIPS_TYPE_BAND_FORMAT, im->BandFmt);
        p.sample_format = f ? f : "";
        p.colour = interpretation_name(vips_image_guess_interpretation(im));
        return p;
    };
    d.pages.push_back(page_of(first.image.get()));
    const int32_t pages = page_count(first.image.get());
    for (int32_t k = 1; k < pages; ++k) {
        load_request rk;
        rk.page = k;
        d.pages.push_back(page_of(load(in, rk, options).image.get()));
    }
    d.levels = level_sizes(in, first, options);
    return d;
}

bool is_image_start(const unsigned char* d, std::size_t n) {
    auto starts = [&](const char* magic, std::size_t at = 0) {
        const std::size_t len = std::strlen(magic);
        return n >= at + len && std::memcmp(d + at, magic, len) == 0;
    };
    if (is_pnm(d, n) || starts("\x89PNG") || starts("GIF8") || starts("SIMPLE  =")) return true;
    if (n >= 3 && d[0] == 0xff && d[1] == 0xd8 && d[2] == 0xff) return true;  // JPEG
    if (n >= 4 && ((d[0] == 'I' && d[1] == 'I' && (d[2] == 42 || d[2] == 43) && d[3] == 0) ||
                   (d[0] == 'M' && d[1] == 'M' && d[2] == 0 && (d[3] == 42 || d[3] == 43))))
        return true;  // TIFF and BigTIFF
    if (starts("RIFF") && starts("WEBP", 8)) return true;
    if (starts("ftyp", 4)) return true;  // HEIF, AVIF
    if (n >= 4 && d[0] == 0xff && d[1] == 0x4f && d[2] == 0xff && d[3] == 0x51) return true;  // J2K
    if (n >= 12 && std::memcmp(d, "\0\0\0\x0cjP  ", 8) == 0) return true;                  // JP2
    if (starts("\xff\x0a") || (n >= 12 && std::memcmp(d, "\0\0\0\x0cJXL ", 8) == 0))
        return true;  // JPEG XL
    return false;
}

std::string image_library_version() {
    start_vips();
    return std::string("libvips ") + vips_version_string();
}

}  // namespace spot
