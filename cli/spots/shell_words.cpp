#include "cli/spots/shell_words.h"

#include <cstdio>

#include "app/utf8_text.h"

namespace spot {

std::string shell_word(const std::string& word) {
    const bool plain = !word.empty() && word.find_first_not_of(
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_./=:,+%@") == std::string::npos;
    if (plain) return word;
    std::string out = "'";
    for (std::size_t i = 0; i < word.size();) {
        if (const std::size_t n = utf8_sequence_length(word, i)) {
            for (std::size_t k = i; k < i + n; ++k)
                out += word[k] == '\'' ? std::string("'\\''") : std::string(1, word[k]);
            i += n;
            continue;
        }
        // A byte that is no UTF-8 cannot be shown in the report's text:
        // printf makes it, as an octal escape.
        char escape[32];
        std::snprintf(escape, sizeof escape, "'\"$(printf '\\%03o')\"'",
                      static_cast<unsigned>(static_cast<unsigned char>(word[i++])));
        out += escape;
    }
    return out + "'";
}

std::string quoted_command_line(int argc, char** argv) {
    std::string out = "spots";
    for (int i = 1; i < argc; ++i) out += " " + shell_word(argv[i]);
    return out;
}

}  // namespace spot
