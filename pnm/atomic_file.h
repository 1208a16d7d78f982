// Output files that appear complete or not at all: the one file writer of
// every front end.
//
// An atomic_file follows symbolic links (also dangling ones) to the real
// target and writes a temporary file in the target's folder, renamed over the
// target only by commit(); until then the target is never touched, and an
// abandoned atomic_file removes its temporary file. The temporary name is the
// target's hidden name plus a random suffix, or a short random name when that
// would pass the folder's name limit. An existing file keeps its mode.
//
// Refused before anything is created, with the system's error: an existing
// regular file that may not be written (no write permission bit, or no right
// to write it), a folder in which no temporary file can be made, and a
// directory. Existing names that are not regular files (devices, pipes) are
// written directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace spot {

// A failed output: what() is "<path>: <system description>" (no line end),
// with the path as the caller gave it.
class file_write_error : public std::runtime_error {
public:
    file_write_error(const std::string& path, int error);
    const std::string& path() const { return path_; }
    int error() const { return error_; }

private:
    std::string path_;
    int error_;
};

class atomic_file {
public:
    // Opens the output for `path`; throws file_write_error.
    explicit atomic_file(const std::string& path);
    atomic_file(atomic_file&& other) noexcept;
    atomic_file& operator=(atomic_file&& other) noexcept;
    atomic_file(const atomic_file&) = delete;
    atomic_file& operator=(const atomic_file&) = delete;
    ~atomic_file();

    // Buffered stream of the output; null once committed.
    std::FILE* stream() const { return stream_; }
    const std::string& path() const { return path_; }
    // Whether the bytes go straight to the target (a device, a pipe) rather
    // than through a temporary file of their own.
    bool direct() const { return temp_path_.empty(); }

    // Throws file_write_error if not every byte could be handed on.
    void write(const void* data, std::size_t size);
    // Sets aside disk for a whole output of `size` bytes, where the file
    // system can: writing into blocks set aside is cheaper, and a full disk
    // is reported before the bytes are made. The output must then be
    // written to that size. Throws file_write_error when there is no room.
    void reserve(uint64_t size);
    // Flushes and closes the output and puts it in place under its name;
    // throws file_write_error (the temporary file is then gone).
    void commit();

private:
    void abandon() noexcept;

    std::FILE* stream_ = nullptr;
    std::string path_;       // as given, for messages
    std::string target_;     // the file the links lead to
    std::string temp_path_;  // empty: writing straight to the target
    int slot_ = -1;          // of temp_path_ among the files remove_temporary_files sees
};

// The whole of `size` bytes as the new content of `path`.
void write_file_atomically(const std::string& path, const void* data, std::size_t size);

// Removes the temporary files of the atomic_files still open (the first 64
// of them at once), for a handler of the signals that end a program: it is
// async-signal-safe, and the targets stay as they were.
void remove_temporary_files() noexcept;

}  // namespace spot
