// spotfind._core's tiled detection (app/tiled_detection.h): the tile grid
// and one tile's kept blobs as table columns, what a dask task returns.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <utility>
#include <vector>

#include "app/tiled_detection.h"
#include "render/render.h"

namespace py = pybind11;

namespace {

py::tuple region_tuple(const spot::pixel_region& g) { return py::make_tuple(g.x, g.y, g.width, g.height); }

spot::pixel_region region_of(const std::vector<int64_t>& v) {
    if (v.size() != 4) throw py::value_error("a region is (x, y, width, height)");
    return {v[0], v[1], v[2], v[3]};
}

py::list tile_grid(int64_t width, int64_t height, int32_t tile, int32_t overlap, int32_t lowsc) {
    py::list out;
    for (const spot::tile_region& r : spot::make_tiles(width, height, {tile, overlap}, lowsc))
        out.append(py::make_tuple(r.index, region_tuple(r.read), region_tuple(r.core)));
    return out;
}

py::tuple image_extent(const std::string& path, int32_t page, int32_t level) {
    const spot::image_description d = spot::describe_image_file(path);
    spot::image_size s;
    if (level > 0) {
        if (static_cast<std::size_t>(level) >= d.levels.size())
            throw spot::image_error(path + ": level " + std::to_string(level) + " is not in the file (" +
                                    std::to_string(d.levels.size()) + " levels)");
        s = d.levels[static_cast<std::size_t>(level)];
    } else {
        if (page < 0 || static_cast<std::size_t>(page) >= d.pages.size())
            throw spot::image_error(path + ": page " + std::to_string(page) + " is not in the file (" +
                                    std::to_string(d.pages.size()) + " pages)");
        s = d.pages[static_cast<std::size_t>(page)].size;
    }
    return py::make_tuple(s.width, s.height);
}

template <typename T>
py::array_t<T> column(std::vector<T>&& v) {
    auto* owner = new std::vector<T>(std::move(v));
    py::capsule keep(owner, [](void* p) { delete static_cast<std::vector<T>*>(p); });
    return py::array_t<T>({static_cast<py::ssize_t>(owner->size())}, {sizeof(T)}, owner->data(), keep);
}

// The tile's kept blobs as the columns of the blob table (no index).
py::dict detect_tile(const std::string& path, int32_t page, int32_t level, const std::string& alpha,
                     uint64_t max_pixels, int32_t index, const std::vector<int64_t>& read,
                     const std::vector<int64_t>& core, int64_t width, int64_t height, double dmax,
                     double cmin, int32_t roi_side, int32_t miter, int32_t lowsc, double minc,
                     int32_t amin, int32_t threads) {
    spot::read_options o;
    o.page = page;
    o.level = level;
    o.alpha = alpha == "mask" ? spot::alpha_use::mask : spot::alpha_use::drop;
    o.max_pixels = max_pixels;
    o.range_option = "range=";
    o.max_pixels_option = "max_pixels=";
    o.page_option = "page=";
    o.level_option = "level=";
    o.region_option = "region=";
    o.alpha_mask_option = "alpha='mask'";
    o.program = "spotfind";
    spot::tile_region r;
    r.index = index;
    r.read = region_of(read);
    r.core = region_of(core);
    spot::detector_parameters p = spot::parameters_of(dmax, cmin, roi_side, miter, lowsc, minc, amin);
    p.threads = threads;
    spot::tile_blobs b;
    {
        py::gil_scoped_release unlocked;
        try {
            b = spot::detect_tile(path, o, r, width, height, p);
        } catch (const spot::pnm_read_error&) {
            throw;
        } catch (const spot::image_error& e) {
            throw spot::image_error(path + ": " + e.what());
        }
    }
    const std::size_t n = b.seed_levels.size();
    const auto planes = static_cast<std::size_t>(b.planes);
    std::vector<double> cols[10];
    for (auto& c : cols) c.reserve(n);
    std::vector<std::vector<double>> colour(planes);
    std::vector<int64_t> area;
    for (std::size_t j = 0; j < n; ++j) {
        const double* m = &b.mvec[6 * j];
        const spot::ellipse_shape s = spot::shape_of_ellipse(m[3], m[4], m[5]);
        area.push_back(static_cast<int64_t>(m[0]));
        const double v[10] = {m[1] - 1.0, m[2] - 1.0, m[1], m[2], m[3], m[4], m[5],
                              s.semi_major, s.semi_minor, s.orientation_deg};
        for (int i = 0; i < 10; ++i) cols[i].push_back(v[i]);
        for (std::size_t q = 0; q < planes; ++q) colour[q].push_back(b.pvec[j * planes + q] * b.value_max);
    }
    static const char* names[10] = {"x", "y", "mean_x", "mean_y", "var_x", "cov_xy",
                                    "var_y", "semi_major", "semi_minor", "orientation_deg"};
    py::dict out;
    out["tile"] = b.tile;
    out["value_max"] = b.value_max;
    out["planes"] = b.planes;
    out["area"] = column(std::move(area));
    for (int i = 0; i < 10; ++i) out[names[i]] = column(std::move(cols[i]));
    for (std::size_t q = 0; q < planes; ++q) out[("colour_" + std::to_string(q)).c_str()] = column(std::move(colour[q]));
    out["seed_level"] = column(std::move(b.seed_levels));
    py::array_t<bool> cut_array(static_cast<py::ssize_t>(n));
    for (std::size_t j = 0; j < n; ++j) cut_array.mutable_at(static_cast<py::ssize_t>(j)) = b.cut[j] != 0;
    out["cut"] = cut_array;
    return out;
}

}  // namespace

void bind_tiled(py::module_& m) {
    m.def("tile_grid", &tile_grid, py::arg("width"), py::arg("height"), py::arg("tile"), py::arg("overlap"),
          py::arg("lowsc"),
          "tile_grid(width, height, tile, overlap, lowsc) -> [(index, read, core), ...]\n\n"
          "The tiles of an image, regions as (x, y, width, height). Raises ValueError for a\n"
          "tiling that cannot be used.");
    m.def("image_extent", &image_extent, py::arg("path"), py::arg("page") = 0, py::arg("level") = 0,
          "image_extent(path, page=0, level=0) -> (width, height)");
    m.def("detect_tile", &detect_tile, py::arg("path"), py::arg("page"), py::arg("level"), py::arg("alpha"),
          py::arg("max_pixels"), py::arg("index"), py::arg("read"), py::arg("core"), py::arg("width"),
          py::arg("height"), py::arg("dmax"), py::arg("cmin"), py::arg("roi_side"), py::arg("miter"),
          py::arg("lowsc"), py::arg("minc"), py::arg("amin"), py::arg("threads"),
          "detect_tile(...) -> dict of the tile's kept blobs as table columns (no index)");
}
