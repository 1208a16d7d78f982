// libvips set-up, its messages, and one loader call.
#include "imageio/reader_internal.h"

#include <cctype>
#include <cstring>
#include <mutex>

namespace spot::reading {

thread_local std::string loader_warnings;

namespace {

void keep_warning(const gchar*, GLogLevelFlags level, const gchar* message, gpointer) {
    if ((level & G_LOG_LEVEL_WARNING) && message) {
        if (!loader_warnings.empty()) loader_warnings += "; ";
        loader_warnings += message;
    }
}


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
}  // namespace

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

}  // namespace spot::reading
