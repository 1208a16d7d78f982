// `spots detect --tile`: each image detected tile by tile (app/tiled_detection.h)
// on local workers, within the memory limit, into one blob table and an
// overlay at a level of the file.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "app/tiled_detection.h"
#include "app/run_settings.h"

namespace spot {

// "" when the settings can be run tiled; otherwise which option cannot.
std::string tiled_settings_problem(const run_settings& settings);

// Runs every job tiled; returns the number of images that failed. An image
// with a failed tile writes no table; its other tiles are still detected so
// that every failure is reported. An --overlay is drawn on the file's level
// `overlay_level` (-1: the first whose longer side is at most 8192 pixels),
// read whole, each blob scaled to it.
std::size_t run_tiled_jobs(const std::vector<named_image>& jobs, const run_settings& settings,
                           const tiling& t, int32_t overlay_level = -1);

}  // namespace spot
