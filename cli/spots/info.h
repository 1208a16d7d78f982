// `spots info`: the format, pages and levels of image files, as lines for
// a reader or as JSON.
#pragma once

#include <string>
#include <vector>

namespace spot {

// Prints each file's description on standard output: lines, or with json
// one "spots-info" document per file (indented for one file, one per line
// for several). 0 when every file could be described, else 1, with one
// message line per file that could not on standard error.
int run_info(const std::vector<std::string>& files, bool json);

}  // namespace spot
