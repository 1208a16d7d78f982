// libvips set-up, its messages, and one loader call.
#include "imageio/reader_internal.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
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

// A source reading `fd` at offsets of its own, so that the loads of one
// file never move each other's place.
struct offset_reader {
    int fd;
    gint64 size;
    gint64 at = 0;
};

gint64 read_at(VipsSourceCustom*, void* buffer, gint64 length, offset_reader* r) {
    if (length <= 0 || r->at >= r->size) return 0;
    ssize_t n;
    do n = ::pread(r->fd, buffer, static_cast<std::size_t>(std::min(length, r->size - r->at)), r->at);
    while (n < 0 && errno == EINTR);
    if (n < 0) return -1;
    r->at += n;
    return n;
}

gint64 seek_to(VipsSourceCustom*, gint64 offset, int whence, offset_reader* r) {
    const gint64 base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? r->at : r->size;
    if (offset < -base) return -1;
    r->at = base + offset;
    return r->at;
}

void forget_reader(gpointer r) { delete static_cast<offset_reader*>(r); }

VipsSource* file_source(int fd, uint64_t size) {
    VipsSourceCustom* s = vips_source_custom_new();
    if (!s) return nullptr;
    auto* r = new offset_reader{fd, static_cast<gint64>(size)};
    g_object_set_data_full(G_OBJECT(s), "spot-offset-reader", r, forget_reader);
    g_signal_connect(s, "read", G_CALLBACK(read_at), r);
    g_signal_connect(s, "seek", G_CALLBACK(seek_to), r);
    return VIPS_SOURCE(s);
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
        // The loaders of the formats read, and no other: the rest are
        // reached by content whatever a file is called (an SVG fetches
        // the files it names).
        vips_operation_block_set("VipsForeignLoad", TRUE);
        for (const char* name : {"VipsForeignLoadPngSource", "VipsForeignLoadJpegSource",
                                 "VipsForeignLoadTiffSource", "VipsForeignLoadNsgifSource",
                                 "VipsForeignLoadWebpSource", "VipsForeignLoadHeifSource",
                                 "VipsForeignLoadJp2kSource", "VipsForeignLoadFitsFile",
                                 "VipsForeignLoadOpenslideFile"})
            vips_operation_block_set(name, FALSE);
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
        {"openslide", "OpenSlide"},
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
    if (!in.format || !in.format->loader) throw image_error("unknown image format");
    if (in.format->needs_file && !in.path)
        throw image_error(needs_file_message(*in.format));
    source_ptr source;
    if (!in.format->needs_file) {
        source.reset(in.path ? file_source(in.fd, in.file_size) : vips_source_new_from_memory(in.data, in.size));
        if (!source) vips_failed("cannot read the file");
    }
    VipsOperation* op = vips_operation_new(in.format->loader);
    if (!op) vips_failed("no loader");
    loaded out;
    out.loader = VIPS_OBJECT_GET_CLASS(op)->nickname;
    const std::string format = format_of_loader(out.loader);
    auto refuse = [&](const std::string& why) {
        g_object_unref(op);
        throw image_error(why);
    };
    if (!source)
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
