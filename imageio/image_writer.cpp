/*
 * Wraps the caller's interleaved rows as a libvips image without copying them, runs the saver for
 * the requested format into a buffer libvips allocates, and hands the bytes back as a vector. A
 * failed wrap or save becomes a std::runtime_error.
 */
#include "imageio/image_writer.h"

#include <vips/vips.h>

#include <memory>
#include <stdexcept>

#include "imageio/image_reader.h"

namespace spot {

std::vector<unsigned char> encode_rows(const uint8_t* pixels, int32_t width, int32_t height,
                                       int32_t channels, encoded_format format) {
    image_library_version();  // starts libvips once
    // Widened before multiplying, since the product can pass the int32_t range: 40000 x 40000 x 3
    // is 4,800,000,000 bytes.
    const std::size_t size = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) *
                             static_cast<std::size_t>(channels);
    // The image only borrows `pixels`, so they must stay valid until the saver below has finished;
    // the deleter drops the reference on every exit, throws included.
    std::unique_ptr<VipsImage, void (*)(void*)> im(
        vips_image_new_from_memory(pixels, size, width, height, channels, VIPS_FORMAT_UCHAR),
        g_object_unref);
    if (!im) throw std::runtime_error("cannot wrap the picture");
    im->Type = channels == 1 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB;
    void* out = nullptr;
    std::size_t length = 0;
    int failed = 0;
    switch (format) {
        case encoded_format::png:
            failed = vips_pngsave_buffer(im.get(), &out, &length, "strip", TRUE, nullptr);
            break;
        case encoded_format::jpeg:
            failed = vips_jpegsave_buffer(im.get(), &out, &length, "Q", 95, "strip", TRUE, nullptr);
            break;
        case encoded_format::tiff:
            failed = vips_tiffsave_buffer(im.get(), &out, &length, "compression",
                                          VIPS_FOREIGN_TIFF_COMPRESSION_DEFLATE, "strip", TRUE, nullptr);
            break;
    }
    if (failed) {
        // Copying also clears libvips's error buffer, so this text does not turn up in a later
        // failure's message.
        char* text = vips_error_buffer_copy();
        std::string reason = text ? text : "cannot encode the picture";
        g_free(text);
        while (!reason.empty() && reason.back() == '\n') reason.pop_back();
        throw std::runtime_error(reason);
    }
    // `out` belongs to GLib's allocator, so the bytes are copied before g_free releases it.
    std::vector<unsigned char> bytes(static_cast<unsigned char*>(out),
                                     static_cast<unsigned char*>(out) + length);
    g_free(out);
    return bytes;
}

}  // namespace spot
