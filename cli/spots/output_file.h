// Output files of spots: files through the library's atomic writer
// (pnm/atomic_file.h), standard output directly.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace spot {

// Receives a text a piece at a time, in order.
using text_sink = std::function<void(const std::string&)>;

// `bytes` as the new content of `path`, complete or not at all. Throws
// std::runtime_error ("cannot write <path>: <reason>").
void write_output_file(const std::string& path, const std::vector<unsigned char>& bytes);
// The text `make` hands to its sink, streamed into `path` as it comes:
// complete or not at all, with the same messages.
void write_output_file(const std::string& path, const std::function<void(const text_sink&)>& make);

// Writes everything to standard output and flushes it; false on an error.
bool write_stdout(const std::vector<unsigned char>& bytes);

}  // namespace spot
