/*
 * Turns a column-major integer label image into the bytes of a lossless PNG or TIFF through
 * libvips. The format can be picked from a file name or from the largest label; encode_label_map
 * then checks the image and hands it to encode, which chains libvips images and saves the last one
 * to memory. The checks must come before encode, because its cast to the file's sample type
 * reports no label that does not fit. Failures inside libvips become exceptions carrying its error
 * text.
 */
#include "imageio/label_map.h"

#include <vips/vips.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>

#include "imageio/image_reader.h"

namespace spot {

namespace {

std::string lower(std::string s) {
    for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
}

bool ends_with(const std::string& s, const std::string& end) {
    // The size test comes first because the subtraction would wrap for a name shorter than the
    // ending.
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

using vips_image = std::unique_ptr<VipsImage, void (*)(void*)>;

vips_image owned(VipsImage* im) { return vips_image(im, g_object_unref); }

[[noreturn]] void vips_failed(const char* what) {
    // The copy also clears libvips's error buffer, so a later failure does not repeat this text.
    char* text = vips_error_buffer_copy();
    std::string reason = text && *text ? text : what;
    g_free(text);
    while (!reason.empty() && reason.back() == '\n') reason.pop_back();
    throw std::runtime_error(reason);
}

// The column-major labels are the rows of the transposed image: libvips
// turns them back (a quarter turn and a mirror) and converts them as it
// encodes, a tile at a time, so that no copy of the whole image is made.
std::vector<unsigned char> encode(const buffer<int32_t>& limg, label_map_format format) {
    const std::size_t size = limg.plane_size() * sizeof(int32_t);
    // libvips reads limg.data in place, so the labels must stay alive and unchanged until the save
    // is done. Rows are passed as the width: of 2 rows and 3 columns, the label at row 1, column 0
    // lies at x 1, y 0.
    vips_image transposed =
        owned(vips_image_new_from_memory(limg.data, size, limg.rows, limg.cols, 1, VIPS_FORMAT_INT));
    if (!transposed) vips_failed("cannot wrap the label image");
    VipsImage* turned = nullptr;
    // The clockwise turn moves that label to x 2, y 1, and the mirror then to x 0, y 1, which is
    // column 0, row 1.
    if (vips_rot(transposed.get(), &turned, VIPS_ANGLE_D90, nullptr)) vips_failed("cannot turn the label image");
    const vips_image turned_owned = owned(turned);
    VipsImage* mirrored = nullptr;
    if (vips_flip(turned, &mirrored, VIPS_DIRECTION_HORIZONTAL, nullptr))
        vips_failed("cannot turn the label image");
    const vips_image mirrored_owned = owned(mirrored);
    VipsImage* cast = nullptr;
    const VipsBandFormat band = format == label_map_format::png ? VIPS_FORMAT_USHORT : VIPS_FORMAT_UINT;
    if (vips_cast(mirrored, &cast, band, nullptr)) vips_failed("cannot convert the label image");
    const vips_image labels = owned(cast);
    labels->Type = VIPS_INTERPRETATION_GREY16;
    void* out = nullptr;
    std::size_t length = 0;
    const int failed =
        format == label_map_format::png
            ? vips_pngsave_buffer(cast, &out, &length, "bitdepth", 16, "strip", TRUE, nullptr)
            : vips_tiffsave_buffer(cast, &out, &length, "compression", VIPS_FOREIGN_TIFF_COMPRESSION_DEFLATE,
                                   "strip", TRUE, nullptr);
    if (failed) vips_failed("cannot encode the label image");
    // The encoded bytes are in memory libvips allocated, so they are copied out before g_free.
    std::vector<unsigned char> bytes(static_cast<unsigned char*>(out), static_cast<unsigned char*>(out) + length);
    g_free(out);
    return bytes;
}

}  // namespace

// Leaves `format` untouched when it returns false.
bool label_map_format_for(const std::string& name, label_map_format& format) {
    const std::string n = lower(name);
    if (ends_with(n, ".png")) {
        format = label_map_format::png;
        return true;
    }
    if (ends_with(n, ".tif") || ends_with(n, ".tiff")) {
        format = label_map_format::tiff;
        return true;
    }
    return false;
}

label_map_format label_map_format_of(int32_t largest) {
    return largest <= png_label_limit ? label_map_format::png : label_map_format::tiff;
}

int32_t largest_label(const buffer<int32_t>& limg) {
    const int32_t* begin = limg.data;
    const int32_t* end = begin + limg.plane_size() * static_cast<std::size_t>(limg.planes);
    // An empty range has no element to dereference. Negative labels count as 0 here, so
    // encode_label_map looks for them itself.
    return begin == end ? 0 : std::max(0, *std::max_element(begin, end));
}

std::vector<unsigned char> encode_label_map(const buffer<int32_t>& limg, label_map_format format) {
    image_library_version();  // starts libvips once
    const int32_t* begin = limg.data;
    const int32_t* end = begin + limg.plane_size() * static_cast<std::size_t>(limg.planes);
    if (limg.planes != 1 || std::any_of(begin, end, [](int32_t v) { return v < 0; }))
        throw label_map_error("not a label image of one plane and labels from 0");
    if (limg.rows == 0 || limg.cols == 0) throw label_map_error("an image without pixels has no label map");
    const int32_t largest = largest_label(limg);
    if (format == label_map_format::png) {
        if (largest > png_label_limit)
            throw label_map_error("the largest label, " + std::to_string(largest) +
                                  ", does not fit a 16-bit PNG (at most 65535); name a .tif file");
    }
    return encode(limg, format);
}

}  // namespace spot
