// spotfind._core.read_image: the image reader of spots (imageio/) on numpy.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "imageio/image_reader.h"
#include "python/src/arrays.h"

namespace py = pybind11;

// Also app_binding.cpp's and tiled_binding.cpp's.
spot::read_options options_of(int32_t page, int32_t level, const py::object& region,
                              const std::string& alpha, const py::object& range,
                              uint64_t max_pixels, bool autorotate) {
    // These texts spell the options as Python keywords, matching the py::arg names that
    // bind_image_reader registers. A keyword renamed there has to be renamed here as well.
    spot::read_options o;
    o.range_option = "range=(lo, hi) or range='auto'";
    o.max_pixels_option = "max_pixels";
    o.page_option = "page";
    o.level_option = "level";
    o.region_option = "region";
    o.alpha_mask_option = "alpha='mask'";
    o.program = "spotfind";
    if (page < 0 || level < 0) throw py::value_error("page and level must be at least 0");
    o.page = page;
    o.level = level;
    o.max_pixels = max_pixels;
    o.autorotate = autorotate;
    // "drop" assigns nothing and so keeps the default of read_options. Any other word is refused
    // by name.
    if (alpha == "mask")
        o.alpha = spot::alpha_use::mask;
    else if (alpha != "drop")
        throw py::value_error("alpha must be 'drop' or 'mask', not '" + alpha + "'");
    if (!region.is_none()) {
        // The cast to int64 lets a number above 2147483647 reach the check below and get its
        // message. Something that is no sequence of integers already fails in the cast.
        const auto g = region.cast<std::vector<int64_t>>();
        constexpr int64_t most = std::numeric_limits<int32_t>::max();
        // The length comes first, since the later tests index g[0] to g[3]. (0, 0, 1, 1) is the
        // smallest region accepted and (10, 20, 0, 5) fails on its width. Whether the region lies
        // inside the image is not tested here, because the image has not been opened yet.
        if (g.size() != 4 || g[0] < 0 || g[1] < 0 || g[2] < 1 || g[3] < 1 || g[0] > most ||
            g[1] > most || g[2] > most || g[3] > most)
            throw py::value_error("region must be (x, y, width, height), x and y from 0, width "
                                  "and height from 1, each at most 2147483647");
        o.region = spot::pixel_region{g[0], g[1], g[2], g[3]};
    }
    if (!range.is_none()) {
        spot::value_range r;
        // Strings are sorted out before the cast to a list, so that a misspelt 'auto' gets a
        // message about the range.
        if (py::isinstance<py::str>(range)) {
            if (range.cast<std::string>() != "auto")
                throw py::value_error("range must be (lo, hi) or 'auto'");
            r.automatic = true;
        } else {
            const auto v = range.cast<std::vector<double>>();
            // Written as !(lo < hi) because a comparison with NaN is false, so NaN is refused
            // along with lo equal to or above hi. (0, inf) passes that test and is caught by
            // isfinite.
            if (v.size() != 2 || !(v[0] < v[1]) || !std::isfinite(v[0]) || !std::isfinite(v[1]))
                throw py::value_error("range must be (lo, hi) with finite lo below hi, or 'auto'");
            r.lo = v[0];
            r.hi = v[1];
        }
        o.range = r;
    }
    return o;
}

namespace {

// rows x cols (grey) or rows x cols x planes, Fortran order.
std::vector<py::ssize_t> image_shape(int32_t rows, int32_t cols, int32_t planes) {
    // A grey image gets two dimensions, not a third of length 1.
    if (planes == 1) return {rows, cols};
    return {rows, cols, planes};
}

// An array over storage that `owner` keeps alive (a capsule frees it).
template <typename T, typename Owner>
py::array owned_array(std::unique_ptr<Owner> owner, const T* data, std::vector<py::ssize_t> shape) {
    // The shape counts elements but the strides count bytes: uint16 samples of 100 x 50 x 3 get
    // strides 2, 200 and 10000.
    const auto strides = f_strides(shape, sizeof(T));
    // The capsule is made while the unique_ptr still owns the object, so a failure here frees it
    // once. After release() the capsule is the sole owner, and it frees the object even if
    // building the array throws.
    py::capsule keep(owner.get(), [](void* p) { delete static_cast<Owner*>(p); });
    owner.release();
    // Passing keep as the base makes numpy refer to data and hold the capsule. Without a base
    // pybind11 would copy the data.
    return py::array(py::dtype::of<T>(), shape, strides, data, keep);
}

// Moves the pixel storage out of image, so the shape is read first and the caller must not use the
// pixels afterwards. The array is float64, uint16 or uint8, depending on which storage is filled
// and on maxval.
py::object samples_array(spot::image_read& image) {
    const auto shape = image_shape(image.rows(), image.cols(), image.planes());
    if (image.doubles) {
        auto owner = std::make_unique<spot::owned_buffer<double>>(std::move(image.doubles));
        // Taken in a statement of its own: within the call, the order in which the arguments are
        // evaluated is unspecified, and owner could be moved from before it is dereferenced.
        const double* data = (*owner)->data;
        return owned_array(std::move(owner), data, shape);
    }
    // 8- and 16-bit samples as they are, so that find_blobs reads them by
    // the same rule; other maxvals (PNM) as their doubles.
    const int32_t maxval = image.samples.maxval();
    // For example, samples with maxval 1023 leave as float64, since an integer array alone would
    // not tell Python their maxval.
    if (maxval != 255 && maxval != 65535) {
        auto owner = std::make_unique<spot::owned_buffer<double>>(spot::take_doubles(image));
        const double* data = (*owner)->data;
        return owned_array(std::move(owner), data, shape);
    }
    // The data pointers below are read from the moved-to object, the one the capsule will delete.
    auto owner = std::make_unique<spot::sample_image>(std::move(image.samples));
    if (owner->wide()) {
        const uint16_t* data = owner->wide_samples().data;
        return owned_array(std::move(owner), data, shape);
    }
    const uint8_t* data = owner->narrow().data;
    return owned_array(std::move(owner), data, shape);
}

// Everything else is taken from image before samples_array empties it, including the shape of the
// weights.
py::tuple image_result(spot::image_read image) {
    const int32_t value_max = image.value_max;
    const std::string format = image.format;
    py::object weights = py::none();
    if (image.weights) {
        const auto shape = image_shape(image.rows(), image.cols(), 1);
        auto owner = std::make_unique<spot::owned_buffer<int32_t>>(std::move(image.weights));
        // int32 and uint32 have the same size and may alias each other, so the weights are only
        // relabelled, not copied.
        const auto* data = reinterpret_cast<const uint32_t*>((*owner)->data);
        weights = owned_array(std::move(owner), data, shape);
    }
    py::object orientation = py::none();
    // Orientation 1 is reported as None. An orientation of 6 gives the pair of 6 and the rotated
    // flag.
    if (image.orientation != 1) orientation = py::make_tuple(image.orientation, image.rotated);
    py::object pixels = samples_array(image);
    return py::make_tuple(pixels, value_max, weights, format, orientation);
}

// The path as the system's bytes; `shown` names it in messages.
py::tuple read_image_file(const std::string& path, const std::string& shown, int32_t page,
                          int32_t level, const py::object& region, const std::string& alpha,
                          const py::object& range, uint64_t max_pixels,
                           bool autorotate) {
    // Built while the GIL is held, since it reads Python objects. The reader then works from the
    // plain C++ options alone.
    const spot::read_options o = options_of(page, level, region, alpha, range, max_pixels, autorotate);
    spot::image_read image;
    try {
        // The lock is taken again when this scope ends, also when an exception leaves it, so the
        // handlers below run with the GIL held.
        py::gil_scoped_release unlocked;
        image = spot::read_image_file(path, o);
    } catch (const spot::pnm_read_error& e) {
        // Rethrown as the same type, because the translator raises PnmError for this one and
        // ImageError for the other.
        throw spot::pnm_read_error(shown + ": " + e.what());
    } catch (const spot::image_error& e) {
        throw spot::image_error(shown + ": " + e.what());
    }
    return image_result(std::move(image));
}

py::tuple read_image_bytes(const py::bytes& data, int32_t page, int32_t level,
                           const py::object& region, const std::string& alpha,
                           const py::object& range, uint64_t max_pixels,
                           bool autorotate) {
    const spot::read_options o = options_of(page, level, region, alpha, range, max_pixels, autorotate);
    // Copied while the GIL is held, so that the reader touches no Python object once it is
    // released.
    const std::string bytes = data;
    const std::string name = "<bytes>";
    spot::image_read image;
    try {
        py::gil_scoped_release unlocked;
        image = spot::read_image_memory(reinterpret_cast<const unsigned char*>(bytes.data()),
                                        bytes.size(), name, o);
    } catch (const spot::pnm_read_error& e) {
        throw spot::pnm_read_error(name + ": " + e.what());
    } catch (const spot::image_error& e) {
        throw spot::image_error(name + ": " + e.what());
    }
    return image_result(std::move(image));
}

}  // namespace

// Needs PnmError to be set on the module already: looking it up below raises if it is missing.
void bind_image_reader(py::module_& m) {
    // Static because the translator is a plain function pointer: its lambda can't capture, so it
    // reaches the exception types through statics.
    static py::exception<spot::image_error> image_exc(m, "ImageError", PyExc_OSError);
    // PGM/PPM refusals keep the type read_pnm raises.
    static PyObject* pnm_exc = py::object(m.attr("PnmError")).release().ptr();  // kept for the process
    // pybind11 tries the translator registered last first, so this one runs before the one for
    // pnm_error in module.cpp. An exception of another type leaves the try block uncaught and goes
    // on to the next translator.
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const spot::pnm_read_error& e) {
            set_error(pnm_exc, e.what());
        } catch (const spot::image_error& e) {
            set_error(image_exc.ptr(), e.what());
        }
    });
    // pybind11 fills a std::string from bytes unchanged and from str as UTF-8, so a path passed as
    // bytes need not be valid UTF-8.
    m.def("read_image_file", &read_image_file, py::arg("path"), py::arg("shown"),
          py::arg("page") = 0, py::arg("level") = 0, py::arg("region") = py::none(),
          py::arg("alpha") = "drop", py::arg("range") = py::none(),
          py::arg("max_pixels") = spot::default_max_pixels, py::arg("autorotate") = true,
          "read_image_file(path, shown, page=0, level=0, region=None, alpha='drop', range=None,\n"
          "                max_pixels=2**30, autorotate=True)\n"
          "    -> (pixels, value_max, weights, format, orientation)\n\n"
          "Reads a file (its path as bytes, named `shown` in messages) with the reader of spots.\n"
          "pixels: uint8/uint16 samples or float64 values in [0, 1], rows x cols [x 3], Fortran\n"
          "order; weights: None, or uint32 rows x cols with 0 for pixels to ignore (alpha 0,\n"
          "FITS blanks); orientation: None, or (the file's orientation 2..8, whether it was\n"
          "applied). Raises ImageError (an OSError) naming the file.");
    m.def("read_image_bytes", &read_image_bytes, py::arg("data"), py::arg("page") = 0,
          py::arg("level") = 0, py::arg("region") = py::none(), py::arg("alpha") = "drop",
          py::arg("range") = py::none(), py::arg("max_pixels") = spot::default_max_pixels,
          py::arg("autorotate") = true,
          "read_image_bytes(data, ...) -> (pixels, value_max, weights, format, orientation)\n\n"
          "read_image_file of an image in memory, named <bytes> in messages.");
    m.attr("image_library") = spot::image_library_version();
    m.attr("DEFAULT_MAX_PIXELS") = spot::default_max_pixels;
}
