// Texts that go into JSON and HTML, which hold Unicode only: a file name on
// Linux is any bytes, and one that is not UTF-8 (a Latin-1 "caf\xe9.ppm")
// must still be written, and told apart from others.
#pragma once

#include <cstddef>
#include <string>

namespace spot {

// `bytes` as valid UTF-8: every valid sequence as it is, every byte of an
// invalid one as the character of its number (U+0080..U+00FF, the byte as
// Latin-1 reads it), so that "caf\xe9.ppm" becomes "café.ppm".
std::string utf8_text(const std::string& bytes);

// The length of the valid UTF-8 sequence that starts at bytes[i] (RFC 3629),
// 0 where none does.
std::size_t utf8_sequence_length(const std::string& bytes, std::size_t i);

}  // namespace spot
