// The HTML report of a batch or a sweep: one self-contained page (no
// network needed) with a card per image or run, a view of each overlay at
// full size whose blobs show their table row on hover, the blob table
// (sortable, filterable) and a histogram of the blob areas.
//
// The pictures go beside the page, in a folder named after it
// (results/index.html: results/index.files/, app/output_names.h), as JPEG files linked by
// relative names; the blob tables are embedded in the page.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/buffer.h"
#include "cli/spots/image_read.h"
#include "core/samples.h"
#include "detect/detector_parameters.h"
#include "render/render.h"

namespace spot {

struct report_entry {
    std::string title;    // the file, or a sweep cell's values
    std::string command;  // the command line that reproduces a sweep cell; "" in a batch
    std::string error;    // "" when the image was processed
    detector_parameters parameters;
    double seconds = 0.0;
    int32_t rows = 0, cols = 0;
    int32_t value_max = 255;
    std::string overlay, thumbnail;  // relative to the page; "" when not written
    std::string blobs_json;          // the image's "spots-blobs" document, one line
};

struct report_axis {
    std::string name;                 // "dmax"
    std::vector<std::string> values;  // as typed
};

struct report_page {
    std::string kind = "batch";  // or "sweep"
    std::string title;
    std::string command;
    std::vector<report_axis> axes;  // sweep: one or two, entries row by row
    std::vector<report_entry> entries;
};

// The card of an image read: its title, parameters, size and value range.
report_entry card_of(const std::string& title, const detector_parameters& parameters,
                     const decoded_image& image);

// Draws the overlay of entry number `index` (0-based) and its thumbnail and
// writes both into the folder of the page at `page_path`; sets
// entry.overlay and entry.thumbnail. Throws on a failed write.
void write_report_pictures(const std::string& page_path, std::size_t index, const level0& image,
                           const buffer<double>& mvec, const buffer<double>& pvec,
                           const overlay_style& style, report_entry& entry);

// Writes the page (atomically). Throws on a failed write.
void write_report(const std::string& page_path, const report_page& page);

// write_report, saying on standard error why it failed; false then.
bool write_report_or_say(const std::string& page_path, const report_page& page);

}  // namespace spot
