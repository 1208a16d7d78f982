// Hostile input at the image reader: files made here that nest, repeat,
// pretend or never end, each refused with a reason (or read) and never
// crashing, blocking or growing without bound.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "imageio/image_header.h"
#include "imageio/image_reader.h"
#include "spots_support.h"

namespace spot::test {
namespace {

// Little-endian TIFF writing: entries of (tag, type, count, value).
struct tiff_entry {
    uint16_t tag, type;
    uint32_t count, value;
};

// Low byte first. Higher bits of v are dropped, so callers must pass values that fit in 16 bits.
void put16(std::string& s, uint32_t v) {
    s += static_cast<char>(v & 0xff);
    s += static_cast<char>((v >> 8) & 0xff);
}
// Low half first, each half low byte first: 0x12345678 becomes 78 56 34 12.
void put32(std::string& s, uint32_t v) {
    put16(s, v & 0xffff);
    put16(s, v >> 16);
}

// Makes 2 bytes of count, 12 for each entry and 4 for the offset of the next directory, 0 ending
// the chain. The offsets in the functions below rest on these sizes. Entries are written in the
// order given, and TIFF wants them by rising tag.
std::string directory(const std::vector<tiff_entry>& entries, uint32_t next) {
    std::string s;
    put16(s, static_cast<uint32_t>(entries.size()));
    for (const tiff_entry& e : entries) {
        put16(s, e.tag);
        put16(s, e.type);
        put32(s, e.count);
        // A single 16-bit value takes the first two bytes of the four-byte value field and zeros
        // fill the rest, so every entry stays 12 bytes long.
        if (e.type == 3 && e.count == 1) {
            put16(s, e.value);
            put16(s, 0);
        } else {
            put32(s, e.value);
        }
    }
    put32(s, next);
    return s;
}

// TIFF's type codes for 16-bit and 32-bit unsigned values.
constexpr uint16_t short_type = 3, long_type = 4;

// A grey page of side x side pixels whose strip lies at `pixels`.
std::vector<tiff_entry> grey_page(uint32_t side, uint32_t pixels) {
    // One uncompressed strip holds all rows, hence side * side bytes. The nine tags rise, and the
    // sub-directory tag 330 can be appended behind them without breaking that order.
    return {{256, short_type, 1, side},        {257, short_type, 1, side}, {258, short_type, 1, 8},
            {259, short_type, 1, 1},           {262, short_type, 1, 1},    {273, long_type, 1, pixels},
            {277, short_type, 1, 1},           {278, short_type, 1, side},
            {279, long_type, 1, side * side}};
}

// A 4 x 4 grey page whose sub-directory entry starts a chain of `depth`
// directories, each the only sub-directory of the one before (`loop`: the
// last names the first again).
std::string nested_tiff(uint32_t depth, bool loop) {
    // The page's directory follows the 8-byte header and takes 2 + 12 * 10 + 4 = 126 bytes. That
    // puts the 16 pixels at 134 and the first sub-directory at 150, with another every 18 bytes.
    constexpr uint32_t first = 8, page_entries = 10, page_size = 2 + 12 * page_entries + 4;
    const uint32_t pixels = first + page_size, subs = pixels + 16;
    constexpr uint32_t sub_size = 2 + 12 + 4;
    std::string s = "II*";
    // Appended on its own because a string built from a literal would stop at the zero byte.
    s += '\0';
    put32(s, first);
    std::vector<tiff_entry> page = grey_page(4, pixels);
    page.push_back({330, long_type, 1, depth ? subs : 0});
    s += directory(page, 0);
    s += std::string(16, '\x80');
    for (uint32_t k = 0; k < depth; ++k) {
        // With depth 3 the directories lie at 150, 168 and 186. The first two name their
        // successor, and the last names 150 for a loop or 0 for an end.
        const uint32_t next = k + 1 < depth ? subs + (k + 1) * sub_size : loop ? subs : 0;
        s += directory({{330, long_type, 1, next}}, 0);
    }
    return s;
}

// `pages` grey pages of 4 x 4, one after another.
std::string paged_tiff(uint32_t pages) {
    // Nine entries and 16 pixels make 130 bytes a page. Page 0 lies at 8 with its pixels at 122,
    // and page 1 starts at 138.
    constexpr uint32_t page_size = 2 + 12 * 9 + 4 + 16;
    std::string s = "II*";
    s += '\0';
    put32(s, 8);
    for (uint32_t k = 0; k < pages; ++k) {
        const uint32_t at = 8 + k * page_size;
        s += directory(grey_page(4, at + page_size - 16), k + 1 < pages ? at + page_size : 0);
        // Each page is filled with its own number, wrapping at 256.
        s += std::string(16, static_cast<char>(k & 0xff));
    }
    return s;
}

// An empty result means the read went through, which is why the tables below use "" for files that
// must be read. Only image_error is caught; another exception escapes and fails the test.
std::string error_of(const std::function<void()>& read) {
    try {
        read();
    } catch (const image_error& e) {
        return e.what();
    }
    return "";
}

// Without a newline find gives npos and the whole text is returned. Later lines are left out of
// the comparison.
std::string spots_line(const process_result& r) { return r.err.substr(0, r.err.find('\n')); }

TEST(reader_faults, tiff_directories_are_walked_without_recursion_and_bounded) {
    temp_dir dir;
    // The depths lie on both sides of the limit of 100000 directories. The loop has only three, so
    // it must be recognised as a loop and not by running into the limit.
    const struct {
        const char* name;
        uint32_t depth;
        bool loop;
        const char* refusal;  // "": read
    } cases[] = {
        {"shallow.tif", 1, false, ""},
        {"deep.tif", 20000, false, ""},
        {"deeper.tif", 150000, false, "TIFF: more than 100000 directories"},
        {"loop.tif", 3, true, "TIFF: its directories form a loop"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name);
        write_file(path, nested_tiff(c.depth, c.loop));
        EXPECT_EQ(error_of([&] { read_image_file(path, {}); }), c.refusal);
        // spots names the file, as image and as mask.
        const process_result image = run_spots({"detect", "--json", dir.file("o.json"), path});
        // The file serves as its own mask, so the sizes agree when it can be read. When it cannot,
        // the first line must blame the mask although the image is just as bad.
        const process_result mask =
            run_spots({"detect", "--json", dir.file("o.json"), "--mask", path, path});
        if (*c.refusal) {
            EXPECT_EQ(image.status, 1);
            EXPECT_EQ(spots_line(image), "spots: " + path + ": " + c.refusal);
            EXPECT_EQ(spots_line(mask), "spots: mask " + path + ": " + c.refusal);
        } else {
            EXPECT_EQ(image.status, 0) << image.err;
            EXPECT_EQ(mask.status, 0) << mask.err;
        }
    }
}

TEST(reader_faults, only_the_page_asked_for_is_described_and_info_stops_listing) {
    temp_dir dir;
    const std::string path = dir.file("pages.tif");
    write_file(path, paged_tiff(3000));
    // Pages count from 0, so 2999 is the last of the 3000.
    const process_result last = run_spots({"detect", "--page", "2999", "--json", "-", path});
    EXPECT_EQ(last.status, 0) << last.err;
    read_options o;
    o.page = 1234;
    EXPECT_EQ(read_image_header(path, o).width, 4);

    const process_result info = run_spots({"info", path});
    ASSERT_EQ(info.status, 0) << info.err;
    std::size_t pages = 0;
    // Stepping one past each match keeps find from returning the same line for ever.
    for (std::size_t at = 0; (at = info.out.find("\n  page ", at)) != std::string::npos; ++at) ++pages;
    EXPECT_GT(pages, 1u);
    EXPECT_LE(pages, described_max);
    // The closing line must give the full count and the number of lines really listed, whatever
    // that number is up to described_max.
    EXPECT_NE(info.out.find("\n  ... 3000 pages in all; the first " + std::to_string(pages) + " are listed\n"),
              std::string::npos)
        << info.out;
    // A file of a few pages has them all listed.
    write_file(path, paged_tiff(3));
    EXPECT_EQ(describe_image_file(path).pages.size(), 3u);
}

TEST(reader_faults, streams_are_bounded_for_every_format) {
    temp_dir dir;
    // The first 33 bytes of a PNG are its 8-byte signature and the 25-byte header chunk. Cut
    // there, the file has a size but no pixels, so the zeros after it meet the memory limit and
    // not the search for a size.
    const std::string png = read_file(data_file("rgb8.png"));
    // 70 << 20 is about 73.4 MB, just past the 67.1 MB searched for a size, and 30 << 20 is about
    // 31.5 MB against the 20 MB allowed.
    const struct {
        const char* name;
        std::string bytes;
        std::vector<std::string> options;
        const char* message;
    } cases[] = {
        {"gif of zeros", "GIF89a" + std::string(std::size_t{70} << 20, '\0'), {},
         "no image size in the first 67.1 MB (give such a file by its name)"},
        {"jpeg of zeros", "\xff\xd8\xff" + std::string(std::size_t{70} << 20, '\0'), {},
         "no image size in the first 67.1 MB (give such a file by its name)"},
        {"png header, then zeros", png.substr(0, 33) + std::string(std::size_t{30} << 20, '\0'),
         {"--memory", "20"}, "more than the 20.0 MB of memory available"},
        {"fits", read_file(data_file("grey16-blank.fits")), {},
         "FITS needs a file: it cannot be read from a stream or from bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir.file("stream"), c.bytes);
        std::vector<std::string> args = {"detect", "--json", dir.file("o.json")};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back("-");
        // The "-" makes spots read standard input, which comes from the file given here.
        const process_result r = run_spots(args, dir.file("stream"));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, std::string("spots: standard input: ") + c.message + "\n");
    }
    const std::string fits = read_file(data_file("grey16-blank.fits"));
    EXPECT_EQ(error_of([&] {
                  read_image_memory(reinterpret_cast<const unsigned char*>(fits.data()), fits.size(), "x", {});
              }),
              "FITS needs a file: it cannot be read from a stream or from bytes");
}

TEST(reader_faults, formats_not_documented_are_refused_by_name) {
    temp_dir dir;
    // A real picture for the SVG to link to, so that following the link would have something to
    // load.
    write_file(dir.file("secret.png"), read_file(data_file("rgb8.png")));
    // Names start the expected refusal, so they must match its spelling. Contents with zero bytes
    // are given a length, since a plain literal would end at the first zero: the OpenEXR one has 8
    // bytes, the last three zero.
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"SVG", "<?xml version=\"1.0\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" "
                "xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"64\" height=\"48\"><image "
                "xlink:href=\"file://" + dir.file("secret.png") + "\" width=\"64\" height=\"48\"/></svg>\n"},
        {"PDF", "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n"},
        {"VIPS", std::string("\x08\xf2\xa6\xb6", 4) + std::string(60, '\0')},
        {"Radiance", "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 4 +X 4\n"},
        {"JPEG XL", std::string("\xff\x0a\xfa\x7f\x01\x90\x08", 7)},
        {"OpenEXR", std::string("\x76\x2f\x31\x01\x02\0\0\0", 8)},
        {"PFM", "PF\n4 4\n-1.0\n" + std::string(192, '\0')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each goes under the same .png name, so the format has to be told from the bytes and not
        // from the ending.
        const std::string path = dir.file("x.png");
        write_file(path, c.bytes);
        const std::string refusal = std::string(c.name) + " files are not read";
        EXPECT_EQ(error_of([&] { read_image_file(path, {}); }), refusal);
        const process_result r = run_spots({"detect", "--json", dir.file("o.json"), path});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "spots: " + path + ": " + refusal + "\n");
    }
}

TEST(reader_faults, pipes_and_devices_never_block_a_read) {
    temp_dir dir;
    const std::string fifo = dir.file("fifo.png");
    // Nobody ever opens this pipe for writing, so a plain blocking open for reading would wait for
    // ever.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        const char* name;
        std::string path;
        const char* reason;
    } cases[] = {
        {"a pipe without a writer", fifo, "empty input, not an image"},
        {"endless zeros", "/dev/zero", "a device, not an image file"},
        {"nothing", "/dev/null", "a device, not an image file"},
        {"a folder", dir.path(), "a folder, not an image file"},
    };
    const std::string photo = data_file("rgb8.png");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of([&] { read_image_file(c.path, {}); }), c.reason);
        EXPECT_EQ(error_of([&] { describe_image_file(c.path); }), c.reason);
        // timeout ends a run that hangs after 60 seconds with a status of its own, 124, so
        // blocking shows as a failed check and not as a stuck test.
        const process_result mask = run_process(
            {"/usr/bin/timeout", "60", spots_path(), "detect", "--json", dir.file("o.json"), "--mask", c.path, photo});
        EXPECT_EQ(mask.status, 1);
        EXPECT_EQ(spots_line(mask), "spots: mask " + c.path + ": " + c.reason);
    }
    // The pipe once more, now as the image and not as the mask.
    const process_result image =
        run_process({"/usr/bin/timeout", "60", spots_path(), "detect", "--json", dir.file("o.json"), fifo});
    EXPECT_EQ(image.err, "spots: " + fifo + ": empty input, not an image\n");
}

TEST(reader_faults, streams_and_odd_endings_are_read_or_named) {
    temp_dir dir;
    const std::string photo = data_file("rgb8.png");
    const image_read plain = read_image_file(photo, {});
    // A pipe named as a file is read once, as standard input is.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string bytes = read_file(photo);
    // A pipe holds only a limited amount, so writing from this thread could block before the read
    // has begun. The writer gets its own thread.
    std::thread writer([&] {
        std::size_t at = 0;
        while (at < bytes.size()) {
            // write may take fewer bytes than offered, so the loop goes on from what was taken and
            // stops on an error.
            const ssize_t n = write(fds[1], bytes.data() + at, bytes.size() - at);
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
        // Closing the write end is what tells the reader that the data is over; with it open the
        // read would keep waiting.
        close(fds[1]);
    });
    const image_read piped = read_image_file("/dev/fd/" + std::to_string(fds[0]), {});
    // The writer must be done before the read end is closed, as writing to a pipe without a reader
    // raises SIGPIPE.
    writer.join();
    close(fds[0]);
    ASSERT_EQ(piped.format, "PNG");
    EXPECT_EQ(piped.samples.narrow().size(), plain.samples.narrow().size());
    EXPECT_EQ(std::memcmp(piped.samples.narrow().data, plain.samples.narrow().data, plain.samples.narrow().size()), 0);
    // bash and not sh, because <(...) is no part of POSIX shell. It passes the pipe to spots as a
    // file name.
    const process_result substituted =
        run_process({"/bin/bash", "-c", "'" + spots_path() + "' detect --json - <(cat '" + photo + "')"});
    EXPECT_EQ(substituted.status, 0) << substituted.err;

    // A complete PNG is read whatever follows it; one without its end is cut short.
    const std::size_t end = bytes.rfind("IEND") - 4;
    // A chunk's 4-byte length stands before its type, so `end` is where the IEND chunk starts.
    // Keeping 8 bytes more leaves length and type but cuts the 4-byte checksum, which must count
    // as a missing end too.
    const struct {
        const char* name;
        std::string bytes;
        const char* refusal;
    } cases[] = {
        {"trailing bytes", bytes + std::string(10000, '\x5a'), ""},
        {"a second PNG after it", bytes + bytes, ""},
        {"no end chunk", bytes.substr(0, end), "PNG: the end chunk is missing (file cut short)"},
        {"a cut end chunk", bytes.substr(0, end + 8), "PNG: the end chunk is missing (file cut short)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("x.png");
        write_file(path, c.bytes);
        // The inner check runs only when the read succeeds. It holds the pixels against the plain
        // photo, so bytes or a whole second PNG behind the first must not change them.
        EXPECT_EQ(error_of([&] {
                      const image_read got = read_image_file(path, {});
                      EXPECT_EQ(std::memcmp(got.samples.narrow().data, plain.samples.narrow().data,
                                            plain.samples.narrow().size()),
                                0);
                  }),
                  c.refusal);
    }
    // PNM messages carry the reason once, after the file's name.
    write_file(dir.file("cut.pgm"), "P5\n3 3\n255\nab");
    // The header asks for 3 x 3 = 9 bytes and only 2 follow. The whole of the error text is
    // compared, so a reason given twice would fail.
    const process_result cut = run_spots({"detect", "--json", dir.file("o.json"), dir.file("cut.pgm")});
    EXPECT_EQ(cut.err, "spots: " + dir.file("cut.pgm") + ": File size and PNM header mismatch\n");
}

}  // namespace
}  // namespace spot::test
