// `spots sweep`: one image over a grid of parameter values, written as a
// report whose cards form a contact sheet (one column per value of the
// first swept parameter, one row per value of the second).
//
// The image (and the mask) is read once and shared read-only; each cell is
// one detection of app/image_job.h, its blobs those of `spots detect` with
// the same values. The cells run on the library's thread pool, the cores
// shared between cells and each cell's detection as in a batch, and a cell
// is started only when its memory need fits beside the cells running.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/spots/report.h"
#include "imageio/image_reader.h"
#include "render/render.h"

namespace spot {

struct sweep_cell {
    detector_parameters parameters;
    std::string title;    // "dmax 0.12 · amin 50"
    std::string command;  // the spots detect command that gives this cell
};

struct sweep_plan {
    std::string image;
    std::optional<std::string> mask;
    read_options read;  // page, level, region, range, alpha, pixel limit
    std::string report;
    std::vector<report_axis> axes;  // one or two
    std::vector<sweep_cell> cells;  // row by row
    overlay_style overlay;
    std::string command_line;
    int jobs = 0;  // runs at once; 0: one per core
    uint64_t memory_limit = 0;  // bytes the runs held at once may take; 0: the memory available
    bool quiet = false;
};

// Runs the plan and writes the report; returns the exit status.
int run_sweep(const sweep_plan& plan);

}  // namespace spot
