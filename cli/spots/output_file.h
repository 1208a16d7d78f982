// Output files that appear complete or not at all.
#pragma once

#include <string>
#include <vector>

namespace spot {

// Reads the process's file creation mask; call once before starting threads.
void capture_umask();

// Writes `bytes` to a temporary file beside `path` and renames it over
// `path`, so that a failure never leaves a partial file under the name.
// Existing names that are not regular files (devices, pipes) are written
// directly. Throws std::runtime_error naming the path and the reason.
void write_file_atomically(const std::string& path, const std::vector<unsigned char>& bytes);

// Writes everything to standard output and flushes it; false on an error.
bool write_stdout(const std::vector<unsigned char>& bytes);

}  // namespace spot
