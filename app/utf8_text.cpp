/*
 * Checks UTF-8 one sequence at a time and rewrites text on the strength of that check: a valid
 * sequence is copied whole, while a byte that starts none is re-encoded alone and the scan resumes
 * at the very next byte.
 */
#include "app/utf8_text.h"

#include <cstddef>

namespace spot {

namespace {

bool continuation(unsigned char ch) { return (ch & 0xC0) == 0x80; }

}  // namespace

// No overlong forms, no surrogates, nothing above U+10FFFF.
std::size_t utf8_sequence_length(const std::string& s, std::size_t i) {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const std::size_t left = s.size() - i;
    const unsigned char c = at(0);
    if (c < 0x80) return 1;
    std::size_t length = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // The length test has to come first: it keeps at() from reading past the end when a sequence
    // is cut short.
    if (left < length || at(1) < lo || at(1) > hi) return 0;
    for (std::size_t k = 2; k < length; ++k)
        if (!continuation(at(k))) return 0;
    return length;
}

std::string utf8_text(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        if (const std::size_t n = utf8_sequence_length(bytes, i)) {
            out.append(bytes, i, n);
            i += n;
            continue;
        }
        // Only bytes from 0x80 up get here, so two bytes suffice: 0xE9 gives 0xC0 | 3 = 0xC3, then
        // 0x80 | 0x29 = 0xA9.
        const auto byte = static_cast<unsigned char>(bytes[i++]);
        out += static_cast<char>(0xC0 | (byte >> 6));
        out += static_cast<char>(0x80 | (byte & 0x3F));
    }
    return out;
}

}  // namespace spot
