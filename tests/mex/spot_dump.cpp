// spot_dump: runs the library's detector on an image written by the Octave
// tests and writes its results, so that the tests can compare spotscan with
// the library bit for bit.
//
//   spot_dump <image.bin> <result.bin> <dmax> <cmin> <amin> [<ibuffer.bin>]
//
// image.bin:   int32 rows, cols, planes, then rows*cols*planes doubles
// ibuffer.bin: rows*cols int32 (the image's rows and columns)
// result.bin:  int32 rows, cols, planes, M, then mvec (6*M doubles), pvec
//              (planes*M doubles) and Limg (rows*cols int32)
// All arrays column-major, native byte order. The log is not printed.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/buffer.h"
#include "detect/find_blobs.h"

namespace {

using namespace spot;

struct file_closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

file_ptr open(const char* path, const char* mode) {
    file_ptr f(std::fopen(path, mode));
    if (!f) throw std::runtime_error(std::string("cannot open ") + path);
    return f;
}

template <typename T>
void read_all(std::FILE* f, T* data, std::size_t n, const char* path) {
    if (std::fread(data, sizeof(T), n, f) != n)
        throw std::runtime_error(std::string("short file ") + path);
}

template <typename T>
void write_all(std::FILE* f, const T* data, std::size_t n) {
    if (std::fwrite(data, sizeof(T), n, f) != n) throw std::runtime_error("write failed");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6 && argc != 7) {
        std::fputs("usage: spot_dump <image.bin> <result.bin> <dmax> <cmin> <amin> [<ibuffer.bin>]\n",
                   stderr);
        return 2;
    }
    try {
        file_ptr in = open(argv[1], "rb");
        int32_t size[3];
        read_all(in.get(), size, 3, argv[1]);
        owned_buffer<double> image = new_double_buffer(size[0], size[1], size[2]);
        read_all(in.get(), image->data, image->size(), argv[1]);

        owned_buffer<int32_t> ibuffer;
        if (argc == 7) {
            file_ptr ib = open(argv[6], "rb");
            ibuffer = new_int_buffer(size[0], size[1], 1);
            read_all(ib.get(), ibuffer->data, ibuffer->size(), argv[6]);
        }

        result_set rs;
        find_blobs(*image, ibuffer.get(), rs, std::strtod(argv[3], nullptr),
                   std::strtod(argv[4], nullptr), 0, 5, 2, 0.5,
                   static_cast<int32_t>(std::strtol(argv[5], nullptr, 10)), nullptr);
        const buffer<double>& mvec = slot_buffer<double>(rs, result_slot::mvec);
        const buffer<double>& pvec = slot_buffer<double>(rs, result_slot::pvec);
        const buffer<int32_t>& limg = slot_buffer<int32_t>(rs, result_slot::limg);

        file_ptr out = open(argv[2], "wb");
        const int32_t head[4] = {image->rows, image->cols, image->planes, mvec.cols};
        write_all(out.get(), head, 4);
        write_all(out.get(), mvec.data, mvec.size());
        write_all(out.get(), pvec.data, pvec.size());
        write_all(out.get(), limg.data, limg.size());
        if (std::fclose(out.release()) != 0) throw std::runtime_error("write failed");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "spot_dump: %s\n", e.what());
        return 1;
    }
    return 0;
}
