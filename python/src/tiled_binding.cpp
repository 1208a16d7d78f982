// spotfind._core's tiled detection (app/tiled_detection.h): the tile grid
// and one tile's kept blobs as table columns, what a dask task returns.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/tiled_coarse.h"
#include "app/tiled_detection.h"
#include "imageio/image_header.h"
#include "python/src/arrays.h"
#include "render/render.h"

namespace py = pybind11;

// Turns Python arguments into the library's tile, read and parameter types, runs the tiled
// detection on them and hands the results back as numpy arrays. There are two routes: detect_tile
// works on one tile alone, while coarse_tile runs per tile, label_slide joins those blocks, and
// detect_seeded_tile then detects each tile from the joined labels. Python objects are read before
// the GIL is released and built after it is taken back. The functions here keep no state between
// calls, so the caller carries the tiles, blocks and labels from one step to the next.
spot::read_options options_of(int32_t page, int32_t level, const py::object& region,
                              const std::string& alpha, const py::object& range,
                              uint64_t max_pixels, bool autorotate);  // image_binding.cpp

namespace {

py::tuple region_tuple(const spot::pixel_region& g) { return py::make_tuple(g.x, g.y, g.width, g.height); }

// Inverse of region_tuple, so both must keep the order x, y, width, height.
spot::pixel_region region_of(const std::vector<int64_t>& v) {
    if (v.size() != 4) throw py::value_error("a region is (x, y, width, height)");
    return {v[0], v[1], v[2], v[3]};
}

// Each element has the layout tile_of unpacks, so it can be passed unchanged as the tile argument
// of the detection calls.
py::list tile_grid(int64_t width, int64_t height, int32_t tile, int32_t overlap, int32_t lowsc) {
    py::list out;
    spot::tiling t;
    t.tile = tile;
    t.overlap = overlap;
    for (const spot::tile_region& r : spot::make_tiles(width, height, t, lowsc))
        out.append(py::make_tuple(r.index, region_tuple(r.read), region_tuple(r.core)));
    return out;
}

// Hands a vector to numpy without copying its elements: the vector moves to the heap and a capsule
// deletes it once no array refers to it.
template <typename T>
py::array_t<T> column(std::vector<T>&& v) {
    auto* owner = new std::vector<T>(std::move(v));
    py::capsule keep(owner, [](void* p) { delete static_cast<std::vector<T>*>(p); });
    // Passing the capsule as base makes this array a view of the vector's storage; without a base
    // pybind11 would copy the data.
    return py::array_t<T>({static_cast<py::ssize_t>(owner->size())}, {sizeof(T)}, owner->data(), keep);
}

spot::read_options read_of(const py::dict& read) {
    // The one optional key: a missing autorotate counts as true, while any other missing key
    // raises KeyError.
    const bool autorotate = !read.contains("autorotate") || read["autorotate"].cast<bool>();
    // Region and range are passed as None; the tile's region travels separately as a tile_region.
    return options_of(read["page"].cast<int32_t>(), read["level"].cast<int32_t>(), py::none(),
                      read["alpha"].cast<std::string>(), py::none(), read["max_pixels"].cast<uint64_t>(),
                      autorotate);
}

spot::detector_parameters parameters_of(const py::dict& p, int32_t threads) {
    // The values go by position, and numbers convert silently between int and double, so a swapped
    // pair would still compile. Keep this order in step with the library function.
    spot::detector_parameters d = spot::parameters_of(
        p["dmax"].cast<double>(), p["cmin"].cast<double>(), p["roi_side"].cast<int32_t>(),
        p["miter"].cast<int32_t>(), p["lowsc"].cast<int32_t>(), p["minc"].cast<double>(),
        p["amin"].cast<int32_t>());
    d.threads = threads;
    return d;
}

// Unpacks (index, read, core) as tile_grid builds it; region_of rejects a region that does not
// have four numbers.
spot::tile_region tile_of(const py::tuple& tile) {
    spot::tile_region r;
    r.index = tile[0].cast<int32_t>();
    r.read = region_of(tile[1].cast<std::vector<int64_t>>());
    r.core = region_of(tile[2].cast<std::vector<int64_t>>());
    return r;
}

// Runs `work` without the GIL; the reader's refusals name the file.
template <typename Work>
auto unlocked(const std::string& path, Work&& work) {
    // While this is in scope `work` must not touch Python objects. Its destructor takes the GIL
    // back on return and on a throw alike, so pybind11 can translate the exception safely.
    py::gil_scoped_release released;
    try {
        return work();
    } catch (const spot::pnm_read_error&) {
        // Handlers are tried in order, so this one stays ahead of the image_error handler; its
        // message passes on without the path prefix.
        throw;
    } catch (const spot::image_error& e) {
        // For path "a.tif" and message "bad page" the caller sees "a.tif: bad page".
        throw spot::image_error(path + ": " + e.what());
    }
}

// The size the tiles cut: the reader's header of the page or level as it is
// read (turned by the file's orientation), the pixel limit left to each tile.
py::tuple image_extent(const std::string& path, int32_t page, int32_t level, bool autorotate) {
    // Use the same page, level and autorotate as in the tiles' read dict: a quarter turn swaps
    // width and height, and the grid would then cut the wrong shape.
    const spot::read_options o = options_of(page, level, py::none(), "drop", py::none(), 0, autorotate);
    const spot::image_header h = unlocked(path, [&] { return spot::read_image_header(path, o); });
    return py::make_tuple(h.width, h.height);
}

// The kept blobs as the columns of the blob table (no index).
py::dict columns_of(spot::tile_blobs& b) {
    // The blob count is taken before seed_levels is moved out below, and the later loop over the
    // cut flags still needs it. With no blobs every column is present but empty.
    const std::size_t n = b.seed_levels.size();
    const auto planes = static_cast<std::size_t>(b.planes);
    std::vector<double> cols[10];
    for (auto& c : cols) c.reserve(n);
    std::vector<std::vector<double>> colour(planes);
    std::vector<int64_t> area;
    for (std::size_t j = 0; j < n; ++j) {
        // Six moments per blob, stored one blob after another: blob 2 starts at mvec[12]. They are
        // area, the two means, then var_x, cov_xy and var_y.
        const double* m = &b.mvec[6 * j];
        const spot::ellipse_shape s = spot::shape_of_ellipse(m[3], m[4], m[5]);
        area.push_back(static_cast<int64_t>(m[0]));
        // x and y are the means shifted to count from zero, so a mean of 1.0 gives 0.0. The order
        // must match `names` below, as the two are paired by index.
        const double v[10] = {m[1] - 1.0, m[2] - 1.0, m[1], m[2], m[3], m[4], m[5],
                              s.semi_major, s.semi_minor, s.orientation_deg};
        for (int i = 0; i < 10; ++i) cols[i].push_back(v[i]);
        // Colours lie blob by blob: with 3 planes, plane 1 of blob 2 is pvec[7]. Scaling by
        // value_max turns a stored 0.5 into 127.5 when value_max is 255.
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
    // Filled element by element because column() needs contiguous storage, which std::vector<bool>
    // does not offer.
    py::array_t<bool> cut_array(static_cast<py::ssize_t>(n));
    for (std::size_t j = 0; j < n; ++j) cut_array.mutable_at(static_cast<py::ssize_t>(j)) = b.cut[j] != 0;
    out["cut"] = cut_array;
    return out;
}

// Width and height are those of the whole image, as given to tile_grid, not of the tile.
py::dict detect_tile(const std::string& path, const py::dict& read, const py::tuple& tile, int64_t width,
                     int64_t height, const py::dict& params, int32_t threads) {
    const spot::read_options o = read_of(read);
    const spot::tile_region r = tile_of(tile);
    const spot::detector_parameters p = parameters_of(params, threads);
    spot::tile_blobs b = unlocked(path, [&] { return spot::detect_tile(path, o, r, width, height, p); });
    return columns_of(b);
}

// A buffer as a Fortran-ordered array of its own (rows x cols [x planes]).
template <typename T>
py::array array_of(spot::owned_buffer<T> b, bool planes) {
    // The shape is read before the buffer is moved away below. Without `planes` the array is 2-D,
    // which suits buffers of a single plane.
    std::vector<py::ssize_t> shape = {b->rows, b->cols};
    if (planes) shape.push_back(b->planes);
    auto* owner = new spot::owned_buffer<T>(std::move(b));
    py::capsule keep(owner, [](void* q) { delete static_cast<spot::owned_buffer<T>*>(q); });
    // Strides run down the columns: 100 x 50 doubles have strides of 8 and 800 bytes. The capsule
    // keeps the buffer alive as long as the array.
    return py::array(py::dtype::of<T>(), shape, f_strides(shape, sizeof(T)), (*owner)->data, keep);
}

// Copies an array into a new library buffer, converting element type and memory order where
// needed, so the result no longer depends on any Python object.
template <typename T>
spot::owned_buffer<T> buffer_of(const py::array& a, int32_t rows, int32_t cols, int32_t planes) {
    const auto f = py::array_t<T, py::array::f_style | py::array::forcecast>::ensure(a);
    // Only the total size is compared, so a 1-D array of n values passes for 1 x n. The product
    // starts in ssize_t: 50000 x 50000 would overflow int32_t.
    if (!f || f.size() != static_cast<py::ssize_t>(rows) * cols * planes) throw py::value_error("array of the wrong size");
    spot::owned_buffer<T> b;
    if constexpr (std::is_same_v<T, double>)
        b = spot::new_double_buffer(rows, cols, planes);
    else
        b = spot::new_int_buffer(rows, cols, planes);
    // A flat copy keeps each element in place because f_style has already made the source
    // column-major, like the buffer.
    std::copy(f.data(), f.data() + f.size(), b->data);
    return b;
}

// The returned tuple is one entry of the blocks list that label_slide unpacks by position.
py::tuple coarse_tile(const std::string& path, const py::dict& read, const py::tuple& tile, int32_t level,
                      const py::dict& params, int32_t threads) {
    const spot::read_options o = read_of(read);
    const spot::tile_region r = tile_of(tile);
    const spot::detector_parameters p = parameters_of(params, threads);
    spot::coarse_block b = unlocked(path, [&] { return spot::coarse_tile(path, o, r, level, p); });
    return py::make_tuple(b.row, b.col, array_of(std::move(b.image), true), array_of(std::move(b.ibuffer), false));
}

py::tuple label_slide(const py::list& blocks, int64_t width, int64_t height, int32_t level,
                      const py::dict& params) {
    std::vector<spot::coarse_block> in;
    for (const py::handle h : blocks) {
        const py::tuple t = h.cast<py::tuple>();
        const py::array image = t[2].cast<py::array>();
        // Checked first because shape(2) is read below. coarse_tile keeps the third axis even for
        // a single plane.
        if (image.ndim() != 3) throw py::value_error("a block's image is rows x cols x planes");
        const auto rows = static_cast<int32_t>(image.shape(0)), cols = static_cast<int32_t>(image.shape(1));
        spot::coarse_block b;
        b.row = t[0].cast<int64_t>();
        b.col = t[1].cast<int64_t>();
        b.image = buffer_of<double>(image, rows, cols, static_cast<int32_t>(image.shape(2)));
        b.ibuffer = buffer_of<int32_t>(t[3].cast<py::array>(), rows, cols, 1);
        in.push_back(std::move(b));
    }
    const spot::detector_parameters p = parameters_of(params, 0);
    spot::slide_coarse c;
    {
        py::gil_scoped_release released;
        c = spot::label_slide(std::move(in), width, height, level, p);
    }
    return py::make_tuple(array_of(std::move(c.labels), false), array_of(std::move(c.colours), false),
                          array_of(std::move(c.seeds), false));
}

// `coarse` is label_slide's result, which does not carry its level, so the caller must pass the
// same level again.
py::dict detect_seeded_tile(const std::string& path, const py::dict& read, const py::tuple& tile, int64_t width,
                            int64_t height, const py::tuple& coarse, int32_t level, const py::dict& params,
                            int32_t threads) {
    const spot::read_options o = read_of(read);
    const spot::tile_region r = tile_of(tile);
    const spot::detector_parameters p = parameters_of(params, threads);
    spot::slide_coarse c;
    c.level = level;
    const py::array labels = coarse[0].cast<py::array>(), colours = coarse[1].cast<py::array>();
    if (labels.ndim() != 2 || colours.ndim() != 2) throw py::value_error("the coarse labels are 2-D");
    c.labels = buffer_of<int32_t>(labels, static_cast<int32_t>(labels.shape(0)), static_cast<int32_t>(labels.shape(1)), 1);
    // Colours are planes x n, and the same n fixes how many seeds must follow; a different count
    // raises ValueError in buffer_of.
    const auto planes = static_cast<int32_t>(colours.shape(0)), n = static_cast<int32_t>(colours.shape(1));
    c.colours = buffer_of<double>(colours, planes, n, 1);
    c.seeds = buffer_of<int32_t>(coarse[2].cast<py::array>(), 1, n, 1);
    spot::tile_blobs b =
        unlocked(path, [&] { return spot::detect_seeded_tile(path, o, r, width, height, c, p); });
    return columns_of(b);
}

}  // namespace

void bind_tiled(py::module_& m) {
    m.def("tile_grid", &tile_grid, py::arg("width"), py::arg("height"), py::arg("tile"), py::arg("overlap"),
          py::arg("lowsc"),
          "tile_grid(width, height, tile, overlap, lowsc) -> [(index, read, core), ...]\n\n"
          "The tiles of an image, regions as (x, y, width, height). Raises ValueError for a\n"
          "tiling that cannot be used.");
    m.def("image_extent", &image_extent, py::arg("path"), py::arg("page") = 0, py::arg("level") = 0,
          py::arg("autorotate") = true,
          "image_extent(path, page=0, level=0, autorotate=True) -> (width, height) of what a\n"
          "tile's region is cut from (the file's orientation applied unless autorotate is False)");
    // A lambda builds the tiling from plain numbers. The level it returns is the one to pass on to
    // coarse_tile, label_slide and detect_seeded_tile.
    m.def("shared_level", [](int64_t width, int64_t height, int32_t tile, int32_t overlap) {
        spot::tiling t;
        t.tile = tile;
        t.overlap = overlap;
        return spot::shared_level(t, width, height);
    }, py::arg("width"), py::arg("height"), py::arg("tile"), py::arg("overlap"),
          "shared_level(width, height, tile, overlap) -> K, the level from which up the slide is labelled once");
    m.def("detect_tile", &detect_tile, py::arg("path"), py::arg("read"), py::arg("tile"), py::arg("width"),
          py::arg("height"), py::arg("params"), py::arg("threads"),
          "detect_tile(path, read, tile, width, height, params, threads) -> dict of the tile's kept\n"
          "blobs as table columns (no index)");
    m.def("coarse_tile", &coarse_tile, py::arg("path"), py::arg("read"), py::arg("tile"), py::arg("level"),
          py::arg("params"), py::arg("threads"),
          "coarse_tile(...) -> (row, col, image, ibuffer): level K of the tile's core");
    m.def("label_slide", &label_slide, py::arg("blocks"), py::arg("width"), py::arg("height"), py::arg("level"),
          py::arg("params"), "label_slide(blocks, width, height, level, params) -> (labels, colours, seeds)");
    m.def("detect_seeded_tile", &detect_seeded_tile, py::arg("path"), py::arg("read"), py::arg("tile"),
          py::arg("width"), py::arg("height"), py::arg("coarse"), py::arg("level"), py::arg("params"),
          py::arg("threads"), "detect_seeded_tile(...) -> dict as detect_tile, seeded from label_slide's labels");
}
