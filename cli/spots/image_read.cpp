/*
 * Decodes image files or bytes through the shared reader and merges the weights a file brings with
 * the user's mask.
 */
#include "cli/spots/image_read.h"

namespace spot {

// With both present, a file weight of 0 wins and other pixels take the mask's count: weights 0, 1,
// 1 and mask 5, 5, 2 give 0, 5, 2. The mask must match the image's size.
const buffer<int32_t>* decoded_image::detector_weights(const buffer<int32_t>* mask,
                                                       owned_buffer<int32_t>& own) const {
    const buffer<int32_t>* file = weights();
    if (!file) return mask;
    if (!mask) return file;
    own = new_int_buffer(file->rows, file->cols, 1);
    for (std::size_t i = 0; i < own->size(); ++i) own->data[i] = file->data[i] == 0 ? 0 : mask->data[i];
    return own.get();
}

decoded_image decode_image_file(const std::string& path, const read_options& options) {
    return {read_image_file(path, options)};
}

decoded_image decode_image(const std::vector<unsigned char>& bytes, const std::string& name,
                           const read_options& options) {
    return {read_image_memory(bytes.data(), bytes.size(), name, options)};
}

}  // namespace spot
