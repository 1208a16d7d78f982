// The images of a run: files and folders as given, a folder standing for
// the image files in it.
#pragma once

#include <string>
#include <vector>

#include "app/output_names.h"

namespace spot {

struct image_list {
    std::vector<named_image> images;   // in order; an entry that cannot be used carries its error
    std::vector<std::string> skipped;  // files of the folders that are not images, sorted
    std::vector<std::string> passed_over;  // folders inside the folders given, left out, sorted
};

// Files and folders as given ("-" is standard input): a folder stands for
// its image files (by image extension or by content), sorted by name, its
// hidden files and its folders left out (listed in passed_over); a folder
// that cannot be listed, or holds no image file, is an entry with its error.
// recursive: the folders inside are gone into as well, at any depth (hidden
// ones left out, each folder once however links lead to it), their files
// sorted by their path below the folder given and carrying it as subfolder.
image_list list_images(const std::vector<std::string>& inputs, bool recursive = false);

// "skipped 3 files that are not images: a/notes.txt, ..." (the first ten
// names); "" when none was.
std::string skipped_summary(const std::vector<std::string>& skipped);

// "passed over 2 folders inside the folders given (-r goes into them):
// photos/a, photos/b" (the first ten names); "" when none was.
std::string passed_over_summary(const std::vector<std::string>& folders);

}  // namespace spot
