/*
 * Recognises an image by its first bytes and works out the size, bands, sample width and memory
 * its reading will take. A file or a memory block becomes an `input`, which borrows the caller's
 * descriptor or bytes and carries the matched format. header_of then goes by that format: PNM
 * headers are parsed directly, plain FITS ones from their cards, the others through libvips, with
 * libtiff for the 64-bit floats it refuses. A stream is gathered in memory while its header is
 * tried again at growing sizes, so that a caller can turn the image down before all of it has
 * arrived.
 */
#include "imageio/image_header.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "detect/memory_estimate.h"
#include "imageio/reader_internal.h"
#include "pnm/pnm.h"

namespace spot {

namespace {

// These objects are compared by address (in.format == &tiff_format), so code must pass pointers to
// them and not copies. The null loader marks PNM, which is read without libvips. The `true` on
// FITS and OpenSlide marks formats that need a file, which read_image_stream refuses.
const image_format pnm_format{"PNM", nullptr};
const image_format png_format{"PNG", "pngload_source"};
const image_format jpeg_format{"JPEG", "jpegload_source"};
const image_format tiff_format{"TIFF", "tiffload_source"};
const image_format gif_format{"GIF", "gifload_source"};
const image_format webp_format{"WebP", "webpload_source"};
const image_format heif_format{"HEIF", "heifload_source"};
const image_format jp2k_format{"JPEG 2000", "jp2kload_source"};
const image_format fits_format{"FITS", "fitsload", true};
const image_format slide_format{"OpenSlide", "openslideload", true};

// The length is stored because several magics contain zero bytes, where strlen would stop: "II*\0"
// would count as 3 bytes instead of 4.
struct start {
    const char* magic;
    std::size_t length;
    std::size_t at;
};

// The length test comes first, so a short buffer is a mismatch and is not read past its end:
// "WEBP" at offset 8 needs 12 bytes.
bool has(const unsigned char* d, std::size_t n, const start& s) {
    return n >= s.at + s.length && std::memcmp(d + s.at, s.magic, s.length) == 0;
}

// The first bytes of each format: the one table the reader goes by.
const struct {
    start first;
    const image_format* format;  // null: recognised, not read
    // Used just for the error message of a row whose format is null.
    const char* name;
} starts[] = {
    {{"\x89PNG\r\n\x1a\n", 8, 0}, &png_format, nullptr},
    {{"\xff\xd8\xff", 3, 0}, &jpeg_format, nullptr},
    {{"II*\0", 4, 0}, &tiff_format, nullptr},
    {{"MM\0*", 4, 0}, &tiff_format, nullptr},
    {{"II+\0", 4, 0}, &tiff_format, nullptr},  // BigTIFF
    {{"MM\0+", 4, 0}, &tiff_format, nullptr},
    {{"GIF8", 4, 0}, &gif_format, nullptr},
    {{"WEBP", 4, 8}, &webp_format, nullptr},  // after "RIFF" and a length, checked below
    {{"ftyp", 4, 4}, &heif_format, nullptr},  // HEIF, AVIF
    {{"\xff\x4f\xff\x51", 4, 0}, &jp2k_format, nullptr},
    {{"\0\0\0\x0cjP  \r\n\x87\n", 12, 0}, &jp2k_format, nullptr},
    {{"SIMPLE  =", 9, 0}, &fits_format, nullptr},
    {{"\xff\x0a", 2, 0}, nullptr, "JPEG XL"},
    {{"\0\0\0\x0cJXL \r\n\x87\n", 12, 0}, nullptr, "JPEG XL"},
    {{"%PDF", 4, 0}, nullptr, "PDF"},
    {{"\x08\xf2\xa6\xb6", 4, 0}, nullptr, "VIPS"},
    {{"\xb6\xa6\xf2\x08", 4, 0}, nullptr, "VIPS"},
    {{"#?RADIANCE", 10, 0}, nullptr, "Radiance"},
    {{"#?RGBE", 6, 0}, nullptr, "Radiance"},
    {{"\x76\x2f\x31\x01", 4, 0}, nullptr, "OpenEXR"},
    {{"MATLAB 5.0", 10, 0}, nullptr, "MATLAB"},
    {{"PF\n", 3, 0}, nullptr, "PFM"},
    {{"Pf\n", 3, 0}, nullptr, "PFM"},
};

// The first character after blanks must be '<', which lets an XML declaration or a comment precede
// the "<svg" tag, as long as the tag begins and ends its four characters within the first 512
// bytes.
bool is_svg(const unsigned char* d, std::size_t n) {
    const std::string head(reinterpret_cast<const char*>(d), std::min<std::size_t>(n, 512));
    const std::size_t text = head.find_first_not_of(" \t\r\n");
    if (text == std::string::npos || head[text] != '<') return false;
    return head.find("<svg") != std::string::npos;
}

// OpenSlide's names for its formats (TIFF's own names are TIFF's).
bool slide_name(const std::string& path) {
    const std::size_t dot = path.rfind('.');
    // A slash after the last dot means that the dot belongs to a folder: "scans.svs/slide" has no
    // extension.
    if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return false;
    std::string ext = path.substr(dot);
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which bytes above 127 can be as plain char.
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* known : {".svs", ".vms", ".vmu", ".ndpi", ".scn", ".mrxs", ".svslide", ".bif"})
        if (ext == known) return true;
    return false;
}

// A result of 0 is taken as "not known" and becomes the largest number, that is, no limit.
uint64_t available_or_all() {
    const uint64_t available = available_memory_bytes();
    return available != 0 ? available : std::numeric_limits<uint64_t>::max();
}

// A plain FITS primary header's sizes, read from its first cards as
// libvips's loader gives them, so that the loader (which opens the file by
// name, three times for a header) runs once, for the read. Nothing for
// what this does not take for certain: 8-bit samples (a BZERO makes them
// signed), other than 2 or 3 axes, a data unit longer than the file.
std::optional<image_header> plain_fits_header(const unsigned char* head, std::size_t size,
                                              uint64_t file_size) {
    constexpr std::size_t card = 80;
    // Reads the integer on card i, which must carry exactly this keyword, padded with blanks to 8
    // characters, then "= ". A card past the first bytes at hand fails too. Each failure makes
    // plain_fits_header return nothing, and header_of then asks the libvips loader.
    auto value = [&](std::size_t i, const char* keyword, int64_t& v) {
        if (size < (i + 1) * card) return false;
        const std::string c(reinterpret_cast<const char*>(head) + i * card, card);
        const std::string key = c.substr(0, 8);
        if (key.substr(0, key.find_last_not_of(' ') + 1) != keyword || c.compare(8, 2, "= ") != 0)
            return false;
        const std::size_t at = c.find_first_not_of(' ', 10);
        if (at == std::string::npos) return false;
        std::size_t used = 0;
        try {
            // std::stoll throws when there are no digits or the number does not fit; both count as
            // a card that is not understood.
            v = std::stoll(c.substr(at), &used);
        } catch (const std::exception&) {
            return false;
        }
        // What follows the digits must be blank or a comment: "1024 / width" gives 1024, while
        // "16.5" stops at the point and is refused.
        const std::size_t after = c.find_first_not_of(' ', at + used);
        return after == std::string::npos || c[after] == '/';
    };
    int64_t bitpix = 0, axes = 0;
    // The cards are looked up by position, not searched for: BITPIX on card 1, NAXIS on card 2,
    // the sides from card 3 on. Card 0 is the SIMPLE card by which the format was recognised.
    if (!value(1, "BITPIX", bitpix) || !value(2, "NAXIS", axes)) return std::nullopt;
    if ((bitpix != 16 && bitpix != 32 && bitpix != -32 && bitpix != -64) || (axes != 2 && axes != 3))
        return std::nullopt;
    // With two axes the third side keeps its 1, so the image has one band.
    int64_t side[3] = {1, 1, 1};
    const char* names[3] = {"NAXIS1", "NAXIS2", "NAXIS3"};
    // A negative BITPIX marks floating-point samples; its size without the sign is the number of
    // bits, so -32 gives 4 bytes.
    uint64_t data = static_cast<uint64_t>(bitpix < 0 ? -bitpix : bitpix) / 8;
    for (int64_t a = 0; a < axes; ++a) {
        if (!value(static_cast<std::size_t>(3 + a), names[a], side[a]) || side[a] <= 0 || side[a] > INT32_MAX)
            return std::nullopt;
        data *= static_cast<uint64_t>(side[a]);
    }
    constexpr uint64_t block = 2880;
    // The header takes at least one block. A 1024 x 1024 image of BITPIX -32 has 4194304 data
    // bytes, so its file must hold at least 4197184. Testing the file size against the block first
    // keeps the subtraction from wrapping below zero.
    if (file_size < block || data > file_size - block) return std::nullopt;
    image_header out;
    out.format = "FITS";
    out.width = side[0];
    out.height = side[1];
    out.bands = static_cast<int32_t>(side[2]);
    out.planes = out.bands >= 3 ? 3 : 1;
    // Floating-point and 32-bit samples are read as doubles; 16-bit ones as
    // samples when a BZERO of 32768 makes them unsigned (past the first
    // bytes, so not known here), else as doubles too.
    out.bytes_per_sample = bitpix == 16 ? 2 : 8;
    return out;
}

// need_more asks for another try with more bytes, known means that the header is filled in, and
// stop means that more bytes would not help.
enum class stream_state { need_more, known, stop };

stream_state stream_state_of(const unsigned char* data, std::size_t size, const read_options& options,
                             image_header& header) {
    // This stands outside the try, so an unknown or unsupported format reaches the caller as an
    // error and is not mistaken for a header that is still incomplete.
    const reading::input in = reading::memory_input(data, size);
    try {
        header = reading::header_of(in, options);
        return stream_state::known;
    } catch (const image_error&) {
        // A PNM header stops where the bytes do, or the reader says why.
        if (!in.format->loader) return reading::pnm_header_cut(in) ? stream_state::need_more : stream_state::stop;
        // For formats with a loader, a damaged header cannot be told from a short one here; the
        // caller bounds the retries by stream_header_limit.
        return stream_state::need_more;
    }
}

}  // namespace

// Has three outcomes: a format that can be read, null for bytes that are not recognised, and an
// exception for a format that is recognised but not read. PNM is tried first, then the rows of the
// table in order, the first match deciding.
const image_format* format_of_start(const unsigned char* d, std::size_t n) {
    if (reading::is_pnm(d, n)) return &pnm_format;
    for (const auto& s : starts) {
        if (!has(d, n, s.first)) continue;
        // RIFF is a general container, so both marks are required: "RIFF" at 0 and "WEBP" at 8.
        if (s.format == &webp_format && !has(d, n, {"RIFF", 4, 0})) continue;
        if (!s.format) throw image_error(std::string(s.name) + " files are not read");
        return s.format;
    }
    if (is_svg(d, n)) throw image_error("SVG files are not read");
    return nullptr;
}

// Recognised formats that are not read throw in format_of_start; here they count as no image, just
// like unknown bytes.
bool is_image_start(const unsigned char* data, std::size_t size) {
    try {
        return format_of_start(data, size) != nullptr;
    } catch (const image_error&) {
        return false;
    }
}

namespace reading {

open_file::~open_file() {
    if (fd >= 0) ::close(fd);
}

// `out` holds the descriptor from the moment it is opened, so every throw below leaves the closing
// to its destructor.
void open_image_file(const std::string& path, open_file& out) {
    // Without O_NONBLOCK, a pipe with no writer holds open() for ever.
    out.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (out.fd < 0) throw image_error(std::strerror(errno));
    struct stat st;
    if (::fstat(out.fd, &st) != 0) throw image_error(std::strerror(errno));
    if (S_ISDIR(st.st_mode)) throw image_error("a folder, not an image file");
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) throw image_error("a device, not an image file");
    if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) throw image_error("not a regular file");
    // A pipe's reads wait for its writer's bytes; with no writer, they end at once.
    const int flags = ::fcntl(out.fd, F_GETFL);
    if (flags < 0 || ::fcntl(out.fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        throw image_error(std::strerror(errno));
    out.stream = S_ISFIFO(st.st_mode);
    // A pipe has no size and cannot be read at an offset, so size and head are left unset and the
    // caller must take the stream path.
    if (out.stream) return;
    out.size = static_cast<uint64_t>(st.st_size);
    ssize_t n;
    // pread does not move the file position, so later sequential reads still start at the first
    // byte. An empty file gives a head of 0 bytes, which file_input refuses.
    do n = ::pread(out.fd, out.head, sizeof out.head, 0);
    while (n < 0 && errno == EINTR);
    if (n < 0) throw image_error(std::strerror(errno));
    out.head_size = static_cast<std::size_t>(n);
}

std::string needs_file_message(const image_format& format) {
    return std::string(format.name) + " needs a file: it cannot be read from a stream or from bytes";
}

// The result keeps pointers to `path` and to file.head as well as the descriptor, so both
// arguments must outlive it.
input file_input(const std::string& path, const open_file& file) {
    if (file.head_size == 0) throw image_error("empty file, not an image");
    input in;
    in.path = &path;
    in.fd = file.fd;
    in.file_size = file.size;
    in.head = file.head;
    in.head_size = file.head_size;
    in.format = format_of_start(file.head, file.head_size);
    // A slide may match the TIFF magic or nothing in the table. The name is tested first, so
    // libvips is asked about OpenSlide just for files with a slide's extension.
    if (in.format == &tiff_format || !in.format) {
        // Slides are TIFFs by their first bytes, or files of their own.
        if (slide_name(path)) {
            start_vips();
            if (vips_foreign_is_a("openslideload", path.c_str())) in.format = &slide_format;
            // The probe may leave text in libvips's error buffer, which would otherwise turn up in
            // the message of a later, unrelated error.
            vips_error_clear();
        }
    }
    if (!in.format) throw image_error("unknown image format");
    return in;
}

// Nothing is copied: the block must outlive the input. The path stays unset, which is how the
// other functions tell memory from a file, and the whole block serves as the head.
input memory_input(const unsigned char* data, std::size_t size) {
    if (size == 0) throw image_error("empty file, not an image");
    input in;
    in.data = data;
    in.size = size;
    in.head = data;
    in.head_size = size;
    in.format = format_of_start(data, size);
    if (!in.format) throw image_error("unknown image format");
    return in;
}

stream_ptr pnm_stream(const input& in) {
    std::FILE* f = nullptr;
    if (in.path) {
        // The stream gets a descriptor of its own, so closing it leaves the one in open_file open.
        // A duplicate shares its file position with the first, which is why the stream is rewound
        // below before use.
        const int copy = ::dup(in.fd);
        if (copy < 0 || !(f = ::fdopen(copy, "rb"))) {
            // fdopen takes over the descriptor only when it succeeds; after a failure the copy has
            // to be closed here.
            if (copy >= 0) ::close(copy);
            throw image_error(std::strerror(errno));
        }
        std::rewind(f);
    } else {
        // fmemopen wants a writable pointer, but the "rb" mode does not write through it.
        f = fmemopen(const_cast<unsigned char*>(in.data), in.size, "rb");
        if (!f) throw image_error(std::string("cannot open a memory stream: ") + std::strerror(errno));
    }
    return stream_ptr(f);
}

// Tells a PNM header that is merely incomplete from one that is wrong: a parse that failed by
// running into the end of the bytes may succeed with more of them. A header that parses is not
// cut.
bool pnm_header_cut(const input& in) {
    stream_ptr f = pnm_stream(in);
    try {
        pnm_header h;
        pnm_readhead_stream(f.get(), h);
        return false;
    } catch (const pnm_error&) {
        return std::feof(f.get()) != 0;
    }
}

// Each branch fills in the full picture's sizes and what the memory estimate needs of its loader.
// The common end then applies the range and the region, and the estimate comes last, since it
// depends on both.
image_header header_of(const input& in, const read_options& options) {
    image_header out;
    out.format = in.format->name;
    std::string loader;
    read_shape shape;
    if (!in.format->loader) {
        stream_ptr f = pnm_stream(in);
        pnm_header h;
        try {
            pnm_readhead_stream(f.get(), h);
        } catch (const pnm_error& e) {
            throw pnm_read_error(one_line(e.what()));
        }
        if (h.magic != pnm_magic_p5 && h.magic != pnm_magic_p6)
            throw image_error("only binary PGM and PPM (P5, P6) are read");
        if (h.maxval < 1 || h.maxval > 65535) throw image_error("PNM maxval out of range");
        out.width = h.width;
        out.height = h.height;
        out.bands = out.planes = h.magic == pnm_magic_p5 ? 1 : 3;
        out.bytes_per_sample = h.maxval > 255 ? 2 : 1;
        const long at = std::ftell(f.get());
        // The header's length plus the samples: a 640 x 480 P6 of maxval 255 with a 15-byte header
        // gives 15 + 921600 = 921615. read_image_stream stops reading at this size.
        out.file_bytes = static_cast<uint64_t>(at < 0 ? 0 : at) +
                         static_cast<uint64_t>(out.width) * static_cast<uint64_t>(out.height) *
                             static_cast<uint64_t>(out.planes * out.bytes_per_sample);
        if (options.page != 0 || options.level != 0)
            throw image_error("PNM files have one page and one level");
    } else if (std::optional<image_header> fits;
               in.format == &fits_format && in.path && options.page == 0 && options.level == 0 &&
               (fits = plain_fits_header(in.head, in.head_size, in.file_size))) {
        out = *fits;
        loader = "fitsload";
        shape.sample_bytes = 4;
    } else {
        std::optional<image_header> floats;
        loaded level;
        try {
            level = open_level(in, options);
        } catch (const image_error&) {
            // 64-bit floats, which libvips refuses, are read with libtiff.
            if (std::strcmp(in.format->name, "TIFF") == 0) floats = float64_tiff_header(in, options);
            // Without a float header the error rethrown is the one from open_level, so the first
            // reason is kept.
            if (!floats) throw;
        }
        if (floats) {
            out = *floats;
            loader = float64_tiff_loader;
            shape.sample_bytes = 8;
        } else {
            VipsImage* im = level.image.get();
            out.width = im->Xsize;
            out.height = im->Ysize;
            // Orientations 5 to 8 turn the picture a quarter: the read's sides swap.
            const int32_t orientation = int_field(im, VIPS_META_ORIENTATION, 1);
            if (options.autorotate && orientation >= 5 && orientation <= 8) std::swap(out.width, out.height);
            out.bands = im->Bands;
            // Two bands give one plane and four give three: bands beyond the planes, such as
            // alpha, are left out of the result but still count in shape.bands.
            out.planes = im->Bands >= 3 ? 3 : 1;
            // Samples other than 8- and 16-bit unsigned are read as doubles.
            out.bytes_per_sample = im->BandFmt == VIPS_FORMAT_UCHAR ? 1 : im->BandFmt == VIPS_FORMAT_USHORT ? 2 : 8;
            loader = level.loader;
            shape.sample_bytes = static_cast<int32_t>(vips_format_sizeof(im->BandFmt));
            shape.tiles = im->dhint == VIPS_DEMAND_STYLE_SMALLTILE;
            shape.interlaced = int_field(im, "interlaced", 0) != 0;
            // Orientations 2 to 4 mirror the picture or turn it by half. They keep its sides,
            // unlike 5 to 8, but still count as turned for the estimate.
            shape.turned = options.autorotate && orientation >= 2 && orientation <= 8;
        }
    }
    if (options.range) out.bytes_per_sample = 8;  // mapped as doubles
    shape.bands = out.bands;
    // The page's sides are stored before a region narrows out.width and out.height, so the
    // estimate sees both the whole page and the part wanted.
    shape.page_width = shape.width = out.width;
    shape.page_height = shape.height = out.height;
    if (!in.format->loader) shape.sample_bytes = out.bytes_per_sample;
    if (options.region) {
        // What of the region lies inside; the read refuses one that does not.
        auto inside = [](int64_t at, int64_t length, int64_t side) -> int64_t {
            if (at < 0 || at >= side || length <= 0) return 0;
            // On a side of 100, a start of 90 with length 20 leaves 10, and a start of 100 leaves
            // 0. Comparing with side - at avoids the sum at + length, which could overflow.
            return std::min(length, side - at);
        };
        const pixel_region& r = *options.region;
        out.width = inside(r.x, r.width, out.width);
        out.height = inside(r.y, r.height, out.height);
        shape.width = out.width;
        shape.height = out.height;
        shape.region = true;
    }
    out.reading_bytes = reading_bytes(in, loader, shape);
    return out;
}

}  // namespace reading

image_header read_image_header(const std::string& path, const read_options& options) {
    reading::open_file file;
    reading::open_image_file(path, file);
    // Reading the header would use up the pipe's bytes, and the image could not be read
    // afterwards.
    if (file.stream) throw image_error("a pipe, whose header is read only with its image");
    return reading::header_of(reading::file_input(path, file), options);
}

// False means "not yet" as well as "never"; `header` is then not to be used. Bytes of an unknown
// or unsupported format throw.
bool stream_header(const unsigned char* data, std::size_t size, const read_options& options,
                   image_header& header) {
    return stream_state_of(data, size, options, header) == stream_state::known;
}

// Gathers a stream in memory and returns its bytes, cut after the image when the header tells its
// length. Once the header is known, `admit` runs before each further read, not just once, with the
// larger of the image's length and the bytes held so far; it can stop the reading by throwing.
// Input that ends before its header is understood comes back without a call to `admit`.
std::vector<unsigned char> read_image_stream(
    int fd, uint64_t limit, const std::function<void(const image_header&, uint64_t)>& admit) {
    std::vector<unsigned char> bytes;
    bool at_end = false;
    // Makes one read of at most `most` bytes, then trims the vector to what arrived. `most` must
    // not be 0, since a read of nothing is taken as the end of the stream.
    auto read_some = [&](std::size_t most) {
        const std::size_t old = bytes.size();
        if (bytes.capacity() < old + most) {
            // Grown by doubling, the old block and the new one within the
            // limit together.
            const uint64_t held = bytes.capacity();
            const uint64_t room = limit > held ? limit - held : 0;
            // With a limit of 100 MiB and 40 held, 60 are free, so the new block gets 60 instead
            // of the doubled 80. With 60 held just 40 are free, less than the bytes already there,
            // and the input is refused.
            const uint64_t want = std::max<uint64_t>(old + most, std::min<uint64_t>(2 * held, room));
            if (want > room) throw image_error("more than the " + format_bytes(limit) + " of memory available");
            bytes.reserve(static_cast<std::size_t>(want));
        }
        bytes.resize(old + most);
        ssize_t n;
        do n = ::read(fd, bytes.data() + old, most);
        while (n < 0 && errno == EINTR);
        if (n < 0) throw image_error(std::string("read error: ") + std::strerror(errno));
        bytes.resize(old + static_cast<std::size_t>(n));
        at_end = n == 0;
    };
    while (!at_end && bytes.size() < 16) read_some(16 - bytes.size());
    if (bytes.empty()) throw image_error("empty input, not an image");
    // The 16 bytes gathered above reach past the end of each magic in the table, the furthest of
    // which ends at byte 12.
    const image_format* format = format_of_start(bytes.data(), bytes.size());
    if (!format) throw image_error("unknown image format (not PNG, JPEG, TIFF, PGM or PPM)");
    if (format->needs_file) throw image_error(reading::needs_file_message(*format));

    read_options header_options;
    header_options.max_pixels = 0;
    image_header header;
    stream_state state = stream_state::need_more;
    std::size_t next_try = 0;  // header loads at doubling sizes: linear in all
    constexpr std::size_t chunk = std::size_t{1} << 16;
    while (!at_end) {
        if (state == stream_state::need_more && bytes.size() >= next_try) {
            state = stream_state_of(bytes.data(), bytes.size(), header_options, header);
            // When every read fills its chunk, the tries come at 16, 65552 and 196624 bytes:
            // 131088 falls just short of twice 65552.
            next_try = 2 * bytes.size();
        }
        std::size_t most = chunk;
        if (state == stream_state::known) {
            if (admit) admit(header, std::max<uint64_t>(header.file_bytes, bytes.size()));
            if (header.file_bytes != 0) {
                if (bytes.size() >= header.file_bytes) break;  // bytes after the image stay unread
                most = static_cast<std::size_t>(std::min<uint64_t>(chunk, header.file_bytes - bytes.size()));
            }
        } else if (state == stream_state::stop) {
            break;  // the reader says what is wrong with the header
        } else if (bytes.size() >= stream_header_limit) {
            throw image_error("no image size in the first " + format_bytes(stream_header_limit) +
                              " (give such a file by its name)");
        }
        // This test comes before the subtraction below, so the amount asked for stays above 0 and
        // read_some cannot mistake it for the end.
        if (bytes.size() >= limit)
            throw image_error("more than the " + format_bytes(limit) + " of memory available");
        most = static_cast<std::size_t>(std::min<uint64_t>(most, limit - bytes.size()));
        read_some(most);
    }
    return bytes;
}

namespace reading {

// Reads with no `admit`, bounded just by the memory available, or by nothing when that is not
// known.
std::vector<unsigned char> read_pipe(int fd) { return read_image_stream(fd, available_or_all()); }

}  // namespace reading

}  // namespace spot
