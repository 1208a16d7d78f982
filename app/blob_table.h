// The blob list of one image as JSON ("spots-blobs", version 1) and CSV.
//
// One record per blob: 1-based index (the label in the label image), area,
// centroid in 0-based pixel coordinates (x to the right, y down) and the
// 1-based means of mvec, the three second moments, the semi-axes at twice
// the standard deviation, the orientation of the major axis in degrees in
// (-90, 90] from +x towards +y, the mean colour in the input's value range
// and the seed level. Values that are not finite are JSON null and empty CSV
// fields. Both writers use the same numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/buffer.h"
#include "detect/detector_parameters.h"
#include "imageio/image_writer.h"

namespace spot {

struct blob_report {
    std::string file;  // as given on the command line
    int32_t rows = 0, cols = 0, planes = 0;
    int32_t value_max = 255;
    detector_parameters parameters;
    std::optional<std::string> mask;
    const buffer<double>* mvec = nullptr;         // 6 x M
    const buffer<double>* pvec = nullptr;         // planes x M
    const buffer<int32_t>* seed_levels = nullptr;  // 1 x M
    int32_t orientation = 1;  // the file's (EXIF or TIFF), reported when not 1
    bool rotated = false;     // whether it was applied to the pixels
    // A tiled detection: the tiling, and each blob's tile and whether it
    // touches an inner edge of its tile; tables then carry "tile" and "cut".
    int32_t tile_size = 0, tile_overlap = 0;
    int32_t shared_level = 0;  // levels from it up labelled for the whole image; 0: none
    const std::vector<int32_t>* tile = nullptr;
    const std::vector<uint8_t>* cut = nullptr;
};

// The report of the blobs found in `image` (its size; value_max as its file
// gives it) with the given parameters.
blob_report describe_blobs(const std::string& file, const buffer<double>& image, int32_t value_max,
                           const detector_parameters& parameters, const std::optional<std::string>& mask,
                           const buffer<double>* mvec, const buffer<double>* pvec,
                           const buffer<int32_t>* seed_levels);

// The tables handed to `out` a record at a time while the blobs are walked,
// so that no whole table is held. pretty: indented over several lines;
// otherwise one line. Both end in "\n".
void write_blobs_json(const blob_report& report, bool pretty, const text_sink& out);
void write_blobs_csv(const blob_report& report, const text_sink& out);
// The table of a whole batch, every blob of every image a record with the
// image's "file" (as given) first, the others as in the tables above:
//   CSV: batch_csv_header() once, then each image's rows. The file field is
//   quoted as RFC 4180 asks (commas, quotes, line ends) and keeps its
//   bytes; there are always three colour columns, those beyond a grey
//   image's one left empty.
//   JSON Lines: one object per blob on a line of its own, "file" then the
//   keys of a blob of the JSON document ("colour" an array of the image's
//   planes).
constexpr int32_t batch_colour_columns = 3;
std::string batch_csv_header(bool tiled);
void write_batch_csv_rows(const blob_report& report, const text_sink& out);
void write_batch_json_lines(const blob_report& report, const text_sink& out);
// The same texts whole.
std::string blobs_json(const blob_report& report, bool pretty);
std::string blobs_csv(const blob_report& report);

}  // namespace spot
