/*
 * Writes finished bytes or streamed text to a file, and bytes to standard output, turning the
 * atomic writer's file_write_error into a std::runtime_error.
 */
#include "cli/spots/output_file.h"

#include <cstdio>
#include <stdexcept>

#include "pnm/atomic_file.h"

namespace spot {

void write_output_file(const std::string& path, const std::vector<unsigned char>& bytes) {
    try {
        write_file_atomically(path, bytes.data(), bytes.size());
    } catch (const file_write_error& e) {
        throw std::runtime_error(std::string("cannot write ") + e.what());
    }
}

void write_output_file(const std::string& path, const std::function<void(const text_sink&)>& make) {
    try {
        atomic_file out(path);
        make([&](const std::string& piece) { out.write(piece.data(), piece.size()); });
        // Reached only when make returns normally; an exception from make skips the commit.
        out.commit();
    } catch (const file_write_error& e) {
        throw std::runtime_error(std::string("cannot write ") + e.what());
    }
}

bool write_stdout(const std::vector<unsigned char>& bytes) {
    // Empty input skips fwrite but still goes through the flush.
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size())
        return false;
    return std::fflush(stdout) == 0;
}

}  // namespace spot
