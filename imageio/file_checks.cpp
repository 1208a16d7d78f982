// Whole-file checks for what the decoders let pass: a PNG without its end
// chunk, a GIF without its trailer, a TIFF whose directories or data run
// past the end of the file (later pages lost, a tag's data cut off).
#include "imageio/reader_internal.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

namespace spot::reading {

namespace {

// The bytes of a file, read at offsets, or of a memory block; reads of a
// few bytes come from a block of 512 read once.
class byte_source {
public:
    explicit byte_source(const input& in) : in_(in), size_(in.path ? in.file_size : in.size) {}
    uint64_t size() const { return size_; }
    bool read(uint64_t at, void* out, std::size_t n) {
        if (at > size_ || n > size_ - at) return false;
        if (!in_.path) {
            std::memcpy(out, in_.data + at, n);
            return true;
        }
        if (n <= sizeof block_) {
            if (at < block_at_ || at + n > block_at_ + block_size_) {
                block_at_ = at;
                block_size_ = static_cast<std::size_t>(std::min<uint64_t>(sizeof block_, size_ - at));
                if (!read_file(at, block_, block_size_)) {
                    block_size_ = 0;
                    return false;
                }
            }
            std::memcpy(out, block_ + (at - block_at_), n);
            return true;
        }
        return read_file(at, out, n);
    }

private:
    const input& in_;
    const uint64_t size_;
    unsigned char block_[512];
    uint64_t block_at_ = 0;
    std::size_t block_size_ = 0;

    bool read_file(uint64_t at, void* out, std::size_t n) const {
        auto* p = static_cast<unsigned char*>(out);
        while (n > 0) {
            const ssize_t got = ::pread(in_.fd, p, n, static_cast<off_t>(at));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            p += got;
            at += static_cast<uint64_t>(got);
            n -= static_cast<std::size_t>(got);
        }
        return true;
    }
};

// True when `needle` occurs in the last `tail` bytes.
bool ends_with_within(byte_source& src, const char* needle, std::size_t len, std::size_t tail) {
    const uint64_t n = std::min<uint64_t>(src.size(), tail);
    std::string bytes(static_cast<std::size_t>(n), '\0');
    if (!src.read(src.size() - n, bytes.data(), bytes.size())) return false;
    return bytes.find(std::string(needle, len)) != std::string::npos;
}

// The chunks of a PNG up to its end chunk; bytes after it are not the
// image's and are left alone, as other readers do.
void check_png_chunks(byte_source& src) {
    uint64_t at = 8;
    for (;;) {
        unsigned char h[8];
        if (!src.read(at, h, 8)) throw image_error("the end chunk is missing (file cut short)");
        const uint64_t length = uint64_t{h[0]} << 24 | uint64_t{h[1]} << 16 | uint64_t{h[2]} << 8 | h[3];
        if (std::memcmp(h + 4, "IEND", 4) == 0) {
            if (at + 12 > src.size()) throw image_error("the end chunk is missing (file cut short)");
            return;
        }
        at += 12 + length;
    }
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
        pending_.push_back(first);
        // Sub-directories wait in a list of their own rather than on the
        // stack: they may nest as deep as a file cares to make them.
        while (!pending_.empty()) {
            uint64_t offset = pending_.back();
            pending_.pop_back();
            while (offset != 0) {
                if (!seen_.insert(offset).second) fail("its directories form a loop");
                if (seen_.size() > max_directories)
                    fail("more than " + std::to_string(max_directories) + " directories");
                offset = walk_directory(offset);
            }
        }
    }

private:
    byte_source& src_;
    bool little_ = true, big_ = false;
    std::set<uint64_t> seen_;
    std::vector<uint64_t> pending_;  // first directories of sub-directory chains
    uint64_t bytes_read_ = 0;
    static constexpr std::size_t max_directories = 100000;
    static constexpr uint64_t max_bytes_read = uint64_t{256} << 20;

    // What the walk reads in all is bounded too: directories may share
    // their bytes.
    bool read(uint64_t at, void* out, std::size_t n) {
        bytes_read_ += n;
        if (bytes_read_ > max_bytes_read)
            fail("its directories hold more than " + std::to_string(max_bytes_read >> 20) + " MiB of entries");
        return src_.read(at, out, n);
    }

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

    // Checks one directory; returns the offset of the next.
    uint64_t walk_directory(uint64_t at) {
        const std::size_t count_size = big_ ? 8 : 2, entry_size = big_ ? 20 : 12, next_size = big_ ? 8 : 4;
        unsigned char c[8];
        if (!read(at, c, count_size)) fail("a directory lies beyond the end of the file");
        const uint64_t entries = big_ ? get64(c) : get16(c);
        if (entries > 100000) fail("a directory claims " + std::to_string(entries) + " entries");
        std::vector<unsigned char> d(static_cast<std::size_t>(entries) * entry_size + next_size);
        if (!read(at + count_size, d.data(), d.size())) fail("a directory is cut short");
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
                if (!read(where, data.data(), data.size())) fail("cannot read tag " + std::to_string(tag));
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
                for (uint64_t sub : values()) pending_.push_back(sub);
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

}  // namespace

void check_whole_file(const input& in, const std::string& loader) {
    byte_source src(in);
    if (loader.rfind("png", 0) == 0) check_png_chunks(src);
    if (loader.rfind("gif", 0) == 0 && !ends_with_within(src, "\x3b", 1, 1))
        throw image_error("the trailer is missing (file cut short)");
    if (loader.rfind("tiff", 0) == 0) tiff_walk(src).check();
}

}  // namespace spot::reading
