// JPEG through libjpeg(-turbo). Its error_exit must not return, so it jumps
// back to a setjmp in a frame that owns no objects with destructors.
#include <cstdio>
// clang-format off: jpeglib.h needs stdio's FILE first.
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include <csetjmp>
#include <cstdlib>
#include <stdexcept>

#include "cli/spots/image_read.h"
#include "cli/spots/image_write.h"

namespace spot {

namespace {

// The argument of a macro used with # is not expanded first, so SPOTS_STRINGIFY expands it and
// hands the result on to this one. With a single level the version text would hold the name
// LIBJPEG_TURBO_VERSION instead of its value.
#define SPOTS_STRINGIFY2(x) #x
#define SPOTS_STRINGIFY(x) SPOTS_STRINGIFY2(x)

// mgr must stay the first member: libjpeg only knows the jpeg_error_mgr, and on_jpeg_error casts
// that pointer back to the whole struct. message has 8 bytes to spare for the prefix "JPEG: ",
// which takes 6.
struct jpeg_failure {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX + 8];
};

// Shared by decoding and encoding. It leaves the text in failure->message and jumps, so the
// function that called setjmp must still be running.
void on_jpeg_error(j_common_ptr cinfo) {
    auto* failure = reinterpret_cast<jpeg_failure*>(cinfo->err);
    char text[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, text);
    if (cinfo->err->msg_code == JERR_NO_BACKING_STORE)
        std::snprintf(text, sizeof text, "progressive image too large (over 4 GiB to decode)");
    std::snprintf(failure->message, sizeof failure->message, "JPEG: %s", text);
    std::longjmp(failure->jump, 1);
}

// A truncated or cut-short scan would decode with its missing part grey (and
// a lying header would have every missing row made up): refused rather than
// handed to the detector. Other warnings are harmless.
void on_jpeg_message(j_common_ptr cinfo, int level) {
    const int code = cinfo->err->msg_code;
    if (level < 0 && (code == JWRN_JPEG_EOF || code == JWRN_HIT_MARKER)) on_jpeg_error(cinfo);
}

// Returns false with failure->message filled. The raster belongs to the caller, so a jump skips no
// destructor here; an exception from allocate passes through to decode_jpeg, which cleans up.
bool read_jpeg_rows(jpeg_decompress_struct* cinfo, jpeg_failure* failure,
                    const unsigned char* data, std::size_t size, sample_raster* raster) {
    // setjmp gives 0 when first called and 1 after the jump. It stands before
    // jpeg_create_decompress because that call can already report an error.
    if (setjmp(failure->jump)) return false;
    jpeg_create_decompress(cinfo);
    // Progressive files keep every coefficient in memory, sized from the
    // header alone; a cap turns a lying header into an error, not a
    // many-gigabyte allocation.
    cinfo->mem->max_memory_to_use = 4L << 30;
    jpeg_mem_src(cinfo, data, static_cast<unsigned long>(size));
    jpeg_read_header(cinfo, TRUE);
    switch (cinfo->jpeg_color_space) {
        case JCS_GRAYSCALE: cinfo->out_color_space = JCS_GRAYSCALE; break;
        case JCS_YCbCr:
        case JCS_RGB: cinfo->out_color_space = JCS_RGB; break;
        default:
            std::snprintf(failure->message, sizeof failure->message,
                          "JPEG: colour space %d (CMYK or YCCK) is not supported",
                          static_cast<int>(cinfo->jpeg_color_space));
            return false;
    }
    // The exact integer transform gives the same pixels on every machine.
    cinfo->dct_method = JDCT_ISLOW;
    // The output size and component count are settled by this call, so the raster can be allocated
    // only after it, and out_color_space and dct_method must be set before it.
    jpeg_start_decompress(cinfo);
    const int channels = cinfo->output_components;
    raster->allocate(cinfo->output_width, cinfo->output_height, channels, channels == 1 ? 1 : 3,
                     false);
    const std::size_t row_samples = raster->row_samples();
    // jpeg_read_scanlines moves output_scanline on by the rows it delivers, so the loop needs no
    // counter of its own and each row lands directly in its place in the raster.
    while (cinfo->output_scanline < cinfo->output_height) {
        JSAMPROW row = raster->narrow.get() + row_samples * cinfo->output_scanline;
        if (jpeg_read_scanlines(cinfo, &row, 1) != 1) {
            std::snprintf(failure->message, sizeof failure->message, "JPEG: the file ends early");
            return false;
        }
    }
    jpeg_finish_decompress(cinfo);
    return true;
}

}  // namespace

sample_raster decode_jpeg(const unsigned char* data, std::size_t size) {
    jpeg_decompress_struct cinfo;
    jpeg_failure failure;
    // jpeg_std_error fills the whole manager with the library's handlers, so the two replacements
    // have to follow it.
    cinfo.err = jpeg_std_error(&failure.mgr);
    failure.mgr.error_exit = on_jpeg_error;
    failure.mgr.emit_message = on_jpeg_message;
    failure.message[0] = '\0';
    sample_raster raster;
    bool ok = false;
    try {
        ok = read_jpeg_rows(&cinfo, &failure, data, size, &raster);
    } catch (...) {
        jpeg_destroy_decompress(&cinfo);
        throw;
    }
    jpeg_destroy_decompress(&cinfo);
    // The message lives in failure, not in memory owned by cinfo, so it is still readable after
    // the destroy call.
    if (!ok) throw image_error(failure.message);
    if (raster.channels != 1 && raster.channels != 3)
        throw image_error("JPEG: unexpected number of components");
    return raster;
}

namespace {

bool write_jpeg_rows(jpeg_compress_struct* cinfo, jpeg_failure* failure, unsigned char** out,
                     unsigned long* out_size, const uint8_t* pixels, int32_t width, int32_t height,
                     int32_t channels, int quality) {
    if (setjmp(failure->jump)) return false;
    jpeg_create_compress(cinfo);
    // With *out null the library allocates the buffer itself; the final pointer and size are
    // stored by jpeg_finish_compress.
    jpeg_mem_dest(cinfo, out, out_size);
    cinfo->image_width = static_cast<JDIMENSION>(width);
    cinfo->image_height = static_cast<JDIMENSION>(height);
    cinfo->input_components = channels;
    cinfo->in_color_space = channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
    // The defaults depend on in_color_space, so that is set before; quality and dct_method come
    // after, as this call would overwrite them.
    jpeg_set_defaults(cinfo);
    jpeg_set_quality(cinfo, quality, TRUE);
    cinfo->dct_method = JDCT_ISLOW;
    jpeg_start_compress(cinfo, TRUE);
    const std::size_t row_bytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(channels);
    while (cinfo->next_scanline < cinfo->image_height) {
        // libjpeg's row type is not const, but the compressor only reads the samples.
        JSAMPROW row = const_cast<JSAMPROW>(pixels + row_bytes * cinfo->next_scanline);
        jpeg_write_scanlines(cinfo, &row, 1);
    }
    jpeg_finish_compress(cinfo);
    return true;
}

}  // namespace

std::vector<unsigned char> encode_jpeg(const uint8_t* pixels, int32_t width, int32_t height,
                                       int32_t channels, int quality) {
    jpeg_compress_struct cinfo;
    jpeg_failure failure;
    cinfo.err = jpeg_std_error(&failure.mgr);
    failure.mgr.error_exit = on_jpeg_error;
    failure.message[0] = '\0';
    unsigned char* out = nullptr;
    unsigned long out_size = 0;
    bool ok = false;
    try {
        ok = write_jpeg_rows(&cinfo, &failure, &out, &out_size, pixels, width, height, channels,
                             quality);
    } catch (...) {
        jpeg_destroy_compress(&cinfo);
        std::free(out);
        throw;
    }
    jpeg_destroy_compress(&cinfo);
    std::vector<unsigned char> bytes;
    if (ok) bytes.assign(out, out + out_size);
    // The buffer comes from the library's malloc, so it is released with free and not delete; free
    // accepts null.
    std::free(out);
    if (!ok) throw std::runtime_error(failure.message);
    return bytes;
}

std::string jpeg_version() {
#ifdef LIBJPEG_TURBO_VERSION
    return "libjpeg-turbo " SPOTS_STRINGIFY(LIBJPEG_TURBO_VERSION);
#else
    return "libjpeg " SPOTS_STRINGIFY(JPEG_LIB_VERSION);
#endif
}

}  // namespace spot
