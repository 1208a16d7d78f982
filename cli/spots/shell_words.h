// Commands shown to the user (the report's, the sweep's cards) as words a
// POSIX shell reads back as they were given.
#pragma once

#include <string>

namespace spot {

// A word as a POSIX shell reads it back: as it is when it holds only
// letters, digits and -_./=:,+%@, else in single quotes (a quote as '\''),
// so that spaces, quotes, ;, $, ` and newlines stay part of the word; a
// byte that is no UTF-8 as "$(printf '\351')", so that the word, shown as
// UTF-8 text, still names the same bytes.
std::string shell_word(const std::string& word);
// "spots" and the words of argv after the program, each a shell_word.
std::string quoted_command_line(int argc, char** argv);

}  // namespace spot
