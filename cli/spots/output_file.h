// Output files of spots: files through the library's atomic writer
// (pnm/atomic_file.h), standard output directly.
#pragma once

#include <string>
#include <vector>

namespace spot {

// `bytes` as the new content of `path`, complete or not at all. Throws
// std::runtime_error ("cannot write <path>: <reason>").
void write_output_file(const std::string& path, const std::vector<unsigned char>& bytes);

// Writes everything to standard output and flushes it; false on an error.
bool write_stdout(const std::vector<unsigned char>& bytes);

}  // namespace spot
