// The extension module spotfind._core: the detector, the renderer and the
// PNM reader on numpy arrays.
//
// The functions here take arrays exactly in the library's layout (float64 or
// 32-bit integers, Fortran order, aligned) and refuse anything else; the
// pure-Python package converts what users pass. Inputs are wrapped, never
// copied; results are the library's own blocks handed to numpy, or numpy
// arrays the renderer draws into. The GIL is released while the library runs.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/buffer.h"
#include "detect/find_blobs.h"
#include "pnm/atomic_file.h"
#include "pnm/pnm.h"
#include "python/src/arrays.h"
#include "render/render.h"

namespace py = pybind11;

// The project's version, from its VERSION file (CMake and setup.py pass it).
#ifndef SPOTFIND_VERSION
#error "SPOTFIND_VERSION must be defined"
#endif

namespace {

// pybind11 raises these two as TypeError and ValueError. Neither returns, so the code after a
// check may rely on its condition.
[[noreturn]] void type_error(const std::string& message) { throw py::type_error(message); }
[[noreturn]] void value_error(const std::string& message) { throw py::value_error(message); }

// The flag is read through pybind11's detail namespace, which is internal to pybind11 and may
// change when that library is upgraded.
bool is_aligned(const py::array& a) {
    return (py::detail::array_proxy(a.ptr())->flags & py::detail::npy_api::NPY_ARRAY_ALIGNED_) != 0;
}

// Shape of a Fortran-ordered aligned array of element type T with 2 (or,
// when allowed, 3) dimensions, each within the library's 32-bit sizes.
template <typename T>
std::vector<int32_t> checked_layout(const py::array& a, const char* name, bool allow_3d) {
    // is() compares the identity of the dtype objects, not their equality. A byte-swapped float64
    // is refused, and so is a type of the same width that numpy keeps as a separate dtype.
    if (!a.dtype().is(py::dtype::of<T>()))
        type_error(std::string(name) + " must have dtype " +
                   std::string(py::str(py::dtype::of<T>())) + ", not " +
                   std::string(py::str(a.dtype())));
    const auto nd = a.ndim();
    if (nd != 2 && !(allow_3d && nd == 3))
        value_error(std::string(name) + (allow_3d ? " must be 2-D or 3-D" : " must be 2-D") +
                    ", not " + std::to_string(nd) + "-D");
    // The flag means the elements lie in one gapless column-major block, which lets callers pass
    // on a bare pointer and sizes without strides.
    if (!(a.flags() & py::array::f_style) || !is_aligned(a))
        value_error(std::string(name) + " must be a Fortran-ordered, aligned array");
    std::vector<int32_t> shape;
    for (py::ssize_t i = 0; i < nd; ++i) {
        // Guards the narrowing cast below. Dimensions of 0 pass, so a caller that can't work with
        // an empty array has to test for that itself.
        if (a.shape(i) > std::numeric_limits<int32_t>::max())
            value_error(std::string(name) + " is too large: dimension " + std::to_string(i) +
                        " exceeds 2147483647");
        shape.push_back(static_cast<int32_t>(a.shape(i)));
    }
    // The result has three entries in either case, so callers may read dims[2] without asking. A
    // 480 x 640 array gives {480, 640, 1}.
    if (nd == 2) shape.push_back(1);
    return shape;
}

// Hands a block of the library to numpy without a copy: the array's base is
// a capsule that frees the buffer with the array. Out is the element type
// numpy sees (uint32 for label images held as int32).
template <typename T, typename Out = T>
py::array hand_over(spot::owned_buffer<T> b, const std::vector<py::ssize_t>& shape) {
    static_assert(sizeof(T) == sizeof(Out), "a view must keep the element size");
    const auto strides = f_strides(shape, sizeof(Out));
    // With no blobs, for example, mvec is 6 x 0. Numpy then makes its own empty array, no capsule
    // is needed, and b frees the block on return.
    if (b->size() == 0) return py::array(py::dtype::of<Out>(), shape, strides);
    // Made before release(), so that b still frees the block if the capsule can't be created. The
    // deleter gets the buffer itself, not its data pointer.
    py::capsule owner(b.get(), [](void* p) {
        spot::free_buffer_deleter<T>{}(static_cast<spot::buffer<T>*>(p));
    });
    spot::buffer<T>* raw = b.release();  // the capsule owns it from here on
    return py::array(py::dtype::of<Out>(), shape, strides, raw->data, owner);
}

// Level 0 of an image array, not copied: float64 values (maxval 0), or
// samples with their maxval, uint8 for 1..255 and uint16 for 256..65535.
struct image_input {
    // image_of fills dims and just one of doubles and samples. Both point into the numpy array's
    // memory, so that array must outlive this struct.
    std::vector<int32_t> dims;
    spot::wrapped_buffer<double> doubles;
    spot::sample_image samples;

    // A set doubles decides the choice; without it samples is used, so level0() is meaningful only
    // after image_of has filled the struct.
    spot::level0 level0() const {
        return doubles ? spot::level0(*doubles) : spot::level0(samples);
    }
};

// Expects the three entries that checked_layout returns, and the same T that it checked. data()
// also accepts read-only arrays, where mutable_data() would throw.
template <typename T>
spot::buffer<T> array_buffer(const py::array& a, const std::vector<int32_t>& dims) {
    // Only read through the buffer; its element type is not const.
    return spot::buffer<T>{dims[0], dims[1], dims[2], const_cast<T*>(static_cast<const T*>(a.data()))};
}

// The dtype decides which maxval is allowed, and everything is checked before the memory is
// wrapped. detect and overlay both take their image through here, so they accept the same arrays.
image_input image_of(const py::array& image, int32_t maxval) {
    image_input in;
    const bool narrow = image.dtype().is(py::dtype::of<uint8_t>());
    const bool wide = image.dtype().is(py::dtype::of<uint16_t>());
    if (!narrow && !wide) {
        // Tested here because checked_layout would name float64 as the one type allowed.
        if (!image.dtype().is(py::dtype::of<double>()))
            type_error("image must have dtype float64, uint8 or uint16, not " +
                       std::string(py::str(image.dtype())));
        in.dims = checked_layout<double>(image, "image", true);
        if (maxval != 0) value_error("maxval must be 0 for a float64 image");
    } else {
        in.dims = narrow ? checked_layout<uint8_t>(image, "image", true)
                         : checked_layout<uint16_t>(image, "image", true);
        // The ranges of the two sample types don't overlap: a uint16 image with maxval 255 is
        // refused even if its samples would fit, and so is a uint8 image with maxval 256.
        if (narrow && (maxval < 1 || maxval > 255))
            value_error("maxval of uint8 samples must lie in 1 .. 255, not " + std::to_string(maxval));
        if (wide && (maxval < 256 || maxval > 65535))
            value_error("maxval of uint16 samples must lie in 256 .. 65535, not " +
                        std::to_string(maxval));
    }
    // checked_layout lets a 0 x 5 array pass, so it is stopped here before a buffer is made over
    // it.
    if (image.size() == 0) value_error("image must not be empty");
    if (narrow)
        in.samples = spot::sample_image::view(array_buffer<uint8_t>(image, in.dims), maxval);
    else if (wide)
        in.samples = spot::sample_image::view(array_buffer<uint16_t>(image, in.dims), maxval);
    else
        in.doubles = spot::wrap_buffer(array_buffer<double>(image, in.dims).data, in.dims[0],
                                       in.dims[1], in.dims[2]);
    return in;
}

// The library's one rule of the parameters' ranges, in its words.
void check_parameters(double dmax, double cmin, int32_t amin, double minc, int32_t miter,
                      int32_t lowsc, int32_t roi_side) {
    // parameters_of takes the values in another order than this function. They are all numbers
    // that convert into each other, so a swapped pair would compile without an error.
    const spot::detector_parameters params =
        spot::parameters_of(dmax, cmin, roi_side, miter, lowsc, minc, amin);
    if (const auto bad = spot::check(params))
        value_error(std::string(bad->name) + " must be " + bad->expected);
}

// `checked`: refused by check() and by the image's pyramid levels, as spots
// refuses them; otherwise only what the library cannot run with (threads).
py::tuple detect(const py::array& image, const py::object& ibuffer, double dmax, double cmin,
                 int32_t roi_side, int32_t miter, int32_t lowsc, double minc, int32_t amin,
                 bool verbose, int32_t threads, int32_t maxval, bool checked) {
    // Wraps the memory of image, which the caller's reference keeps alive during the call, also
    // while the GIL is released.
    const image_input in = image_of(image, maxval);
    const auto& dims = in.dims;
    spot::detector_parameters params =
        spot::parameters_of(dmax, cmin, roi_side, miter, lowsc, minc, amin);
    params.threads = threads;
    // Tested whether or not checked is set. check_parameters doesn't receive threads, so it could
    // not refuse a negative count.
    if (threads < 0) value_error("threads must be an integer of at least 0");
    if (checked) {
        check_parameters(dmax, cmin, amin, minc, miter, lowsc, roi_side);
        // Apart from check_parameters, because the answer depends on the image's rows and columns
        // as well as on lowsc.
        const std::string problem = spot::lowsc_problem(lowsc, dims[0], dims[1], "lowsc");
        if (!problem.empty()) value_error(problem);
    }

    spot::wrapped_buffer<int32_t> ib;
    py::array ib_array;  // keeps the ibuffer alive while the GIL is released
    if (!ibuffer.is_none()) {
        // reinterpret_borrow below makes no check of its own, so the type has to be established
        // first.
        if (!py::isinstance<py::array>(ibuffer)) type_error("ibuffer must be a numpy array");
        ib_array = py::reinterpret_borrow<py::array>(ibuffer);
        // uint32 and int32 are both read as int32 in place. Any other dtype goes to the int32
        // branch, where checked_layout refuses it.
        const bool u32 = ib_array.dtype().is(py::dtype::of<uint32_t>());
        const auto idims = u32 ? checked_layout<uint32_t>(ib_array, "ibuffer", false)
                               : checked_layout<int32_t>(ib_array, "ibuffer", false);
        // The third dimension needs no test, since checked_layout admits only 2-D here. An empty
        // ibuffer fails this comparison too, because the image is known not to be empty.
        if (idims[0] != dims[0] || idims[1] != dims[1])
            value_error("ibuffer must have the image's rows and columns (" +
                        std::to_string(dims[0]) + " x " + std::to_string(dims[1]) + "), not " +
                        std::to_string(idims[0]) + " x " + std::to_string(idims[1]));
        ib = spot::wrap_buffer(const_cast<int32_t*>(static_cast<const int32_t*>(ib_array.data())),
                               idims[0], idims[1], 1);
    }

    // Declared outside the block so that the results outlive it; they become Python objects only
    // once the GIL is held again.
    spot::result_set rs;
    {
        py::gil_scoped_release nogil;
        // This is C's stdout, not Python's sys.stdout, so redirecting sys.stdout does not catch
        // the log. C buffers it separately, and the flush below brings it out before Python goes
        // on printing.
        std::FILE* log = verbose ? stdout : nullptr;
        rs = spot::find_blobs(in.level0(), ib.get(), params, log);
        if (log) std::fflush(log);
    }
    auto mvec = spot::take_slot<double>(rs, spot::result_slot::mvec);
    auto pvec = spot::take_slot<double>(rs, spot::result_slot::pvec);
    auto seeds = spot::take_slot<int32_t>(rs, spot::result_slot::seed_levels);
    auto limg = spot::take_slot<int32_t>(rs, spot::result_slot::limg);
    // The sizes are read before the hand_over calls, which move the buffers away and leave the
    // handles empty.
    const py::ssize_t m = mvec->cols, planes = pvec->rows;
    const py::ssize_t rows = limg->rows, cols = limg->cols;
    py::array mvec_out = hand_over(std::move(mvec), {6, m});
    py::array pvec_out = hand_over(std::move(pvec), {planes, m});
    py::array limg_out = hand_over<int32_t, uint32_t>(std::move(limg), {rows, cols});
    // One-dimensional, with its length taken from mvec's columns: this relies on the library
    // giving one seed level for each blob.
    py::array seeds_out = hand_over(std::move(seeds), {m});
    return py::make_tuple(mvec_out, pvec_out, limg_out, seeds_out);
}

// Checks the three inputs against each other, lets numpy allocate both pictures, and has the
// library draw straight into that memory. The number of planes comes from pvec's rows, as no image
// is passed.
py::tuple paint(const py::array& limg, const py::array& mvec, const py::array& pvec) {
    const bool u32 = limg.dtype().is(py::dtype::of<uint32_t>());
    const auto ldims = u32 ? checked_layout<uint32_t>(limg, "Limg", false)
                           : checked_layout<int32_t>(limg, "Limg", false);
    const auto mdims = checked_layout<double>(mvec, "mvec", false);
    const auto pdims = checked_layout<double>(pvec, "pvec", false);
    if (mdims[0] != 6) value_error("mvec must have 6 rows, not " + std::to_string(mdims[0]));
    if (pdims[0] < 1) value_error("pvec must have at least one row (one per picture plane)");
    // Extra columns are accepted: mvec of 6 x 10 goes with pvec of 3 x 12, but not with 3 x 9.
    if (pdims[1] < mdims[1])
        value_error("pvec must have at least as many columns as mvec (" +
                    std::to_string(mdims[1]) + "), not " + std::to_string(pdims[1]));

    // The pictures are 3-D even for a single plane, so grey gives rows x cols x 1.
    const std::vector<py::ssize_t> shape{ldims[0], ldims[1], pdims[0]};
    py::array_t<double, py::array::f_style> bimg(shape);
    py::array_t<double, py::array::f_style> simg(shape);
    auto l = spot::wrap_buffer(const_cast<int32_t*>(static_cast<const int32_t*>(limg.data())),
                               ldims[0], ldims[1], 1);
    auto mv = spot::wrap_buffer(const_cast<double*>(static_cast<const double*>(mvec.data())),
                                mdims[0], mdims[1], 1);
    auto pv = spot::wrap_buffer(const_cast<double*>(static_cast<const double*>(pvec.data())),
                                pdims[0], pdims[1], 1);
    // The pointers into the numpy arrays are fetched while the GIL is held; the block below works
    // on the wrapped buffers alone.
    auto b = spot::wrap_buffer(bimg.mutable_data(), ldims[0], ldims[1], pdims[0]);
    auto s = spot::wrap_buffer(simg.mutable_data(), ldims[0], ldims[1], pdims[0]);
    {
        py::gil_scoped_release nogil;
        // numpy allocates the pictures without clearing them, so each one has to be filled before
        // it is drawn on. Filling afterwards would wipe out the drawing.
        spot::fill_background(*b, spot::background_colour);
        spot::draw_ellipses(*b, *mv, *pv);
        spot::fill_background(*s, spot::background_colour);
        spot::paint_labels(*s, *l, *pv);
    }
    return py::make_tuple(std::move(bimg), std::move(simg));
}

// The path as the system's bytes.
py::array read_pnm(const std::string& path) {
    spot::owned_buffer<double> img;
    {
        py::gil_scoped_release nogil;
        img = spot::read_pnm_image(path.c_str(), "spotfind", false);
    }
    // Read before the move below, which leaves img empty.
    const py::ssize_t rows = img->rows, cols = img->cols, planes = img->planes;
    if (planes == 1) return hand_over(std::move(img), {rows, cols});
    return hand_over(std::move(img), {rows, cols, planes});
}

py::dict read_pnm_header(const std::string& path) {
    spot::pnm_header h = spot::pnm_readhead(path.c_str());
    py::dict d;
    // The magic number holds two characters, the first in the higher byte: 0x5035 gives 0x50 'P'
    // and 0x35 '5', so "P5".
    d["magic"] = std::string{static_cast<char>(h.magic >> 8), static_cast<char>(h.magic & 0xff)};
    d["width"] = h.width;
    d["height"] = h.height;
    d["maxval"] = h.maxval;
    return d;
}

}  // namespace

// Outside the unnamed namespace because arrays.h declares it for other sources. Call it with the
// GIL held, since it creates an array before it releases the lock, and with m of at least 0.
py::array label_boxes(const spot::buffer<int32_t>& limg, int32_t m) {
    const std::vector<py::ssize_t> shape{4, m};
    py::array_t<int64_t, py::array::f_style> boxes(shape);
    int64_t* box = boxes.mutable_data();
    for (int32_t j = 0; j < m; ++j) {
        // The minima start at the largest int64 and the maxima at -1, so the first pixel of a blob
        // replaces all four.
        box[4 * j] = box[4 * j + 1] = std::numeric_limits<int64_t>::max();
        box[4 * j + 2] = box[4 * j + 3] = -1;
    }
    {
        py::gil_scoped_release nogil;
        // Columns form the outer loop because the image is column-major, so the scan runs through
        // memory in order.
        for (int32_t c = 0; c < limg.cols; ++c)
            for (int32_t r = 0; r < limg.rows; ++r) {
                const int32_t k = limg.at(r, c);
                // Skips the background 0 and labels outside 1..m, which would otherwise write
                // outside the m columns of boxes.
                if (k < 1 || k > m) continue;
                // Column k - 1 of the 4 x m array starts at element 4 * (k - 1): label 3 starts at
                // 8. The product is formed in size_t, as it can exceed int32 for a large k.
                int64_t* b = box + 4 * static_cast<std::size_t>(k - 1);
                b[0] = std::min<int64_t>(b[0], r);
                b[1] = std::min<int64_t>(b[1], c);
                // The upper ends are exclusive. A blob with pixels at (2, 5) and (4, 3) as row and
                // column ends up with 2, 3, 5, 6.
                b[2] = std::max<int64_t>(b[2], r + 1);
                b[3] = std::max<int64_t>(b[3], c + 1);
            }
    }
    // A single pixel sets the row maximum to at least 1, so a negative value marks a blob that was
    // never met. Its minima still hold the starting value and are set to -1 here.
    for (int32_t j = 0; j < m; ++j)
        if (box[4 * j + 2] < 0) box[4 * j] = box[4 * j + 1] = -1;
    return std::move(boxes);
}

namespace {

py::tuple ellipse_shape(double a, double b, double c) {
    const spot::ellipse_shape s = spot::shape_of_ellipse(a, b, c);
    return py::make_tuple(s.semi_major, s.semi_minor, s.orientation_deg);
}

// The picture of spots --overlay, as the bytes its picture files hold.
py::array overlay(const py::array& image, int32_t maxval, const py::array& mvec,
                  const py::array& pvec, int32_t line_width, const py::object& line_colour,
                  bool numbers) {
    const image_input in = image_of(image, maxval);
    const auto mdims = checked_layout<double>(mvec, "mvec", false);
    const auto pdims = checked_layout<double>(pvec, "pvec", false);
    if (mdims[0] != 6) value_error("mvec must have 6 rows, not " + std::to_string(mdims[0]));
    // Stricter than paint on the rows: the planes are given by the image here, so a three-plane
    // image needs a pvec of exactly three rows. Extra columns are still accepted.
    if (pdims[0] != in.dims[2] || pdims[1] < mdims[1])
        value_error("pvec must have a row per image plane and a column per blob");
    if (line_width < 0) value_error("line_width must be at least 0 (0: about 1 per 500 pixels)");
    spot::overlay_style style;
    style.line_width = line_width;
    style.numbers = numbers;
    if (!line_colour.is_none()) {
        std::array<double, 3> rgb{};
        const std::string text = py::str(line_colour);
        // str() turns any object into text, so the type is tested as well: an object that merely
        // prints as "red" is refused. The style's colour is set only after parsing succeeds.
        if (!py::isinstance<py::str>(line_colour) || !spot::parse_colour(text, rgb))
            value_error("line_colour must be a colour name (black, white, red, green, blue, "
                        "yellow, cyan, magenta, orange) or #rrggbb, not " +
                        std::string(py::repr(line_colour)));
        style.line_colour = rgb;
    }
    auto mv = spot::wrap_buffer(const_cast<double*>(static_cast<const double*>(mvec.data())),
                                mdims[0], mdims[1], 1);
    auto pv = spot::wrap_buffer(const_cast<double*>(static_cast<const double*>(pvec.data())),
                                pdims[0], pdims[1], 1);
    spot::owned_buffer<uint8_t> picture;
    {
        py::gil_scoped_release nogil;
        picture = spot::draw_overlay(in.level0(), *mv, *pv, style);
    }
    // Handed over as 3-D even with one plane, unlike read_pnm, which drops a single plane.
    const py::ssize_t rows = picture->rows, cols = picture->cols, planes = picture->planes;
    return hand_over(std::move(picture), {rows, cols, planes});
}

// The label image's bounding box of each of the m blobs, as
// regionprops' bbox: min row, min column, max row + 1, max column + 1
// (int64 4 x m; -1 for a blob with no pixel).
py::array bounding_boxes(const py::array& limg, int32_t m) {
    const bool u32 = limg.dtype().is(py::dtype::of<uint32_t>());
    const auto dims = u32 ? checked_layout<uint32_t>(limg, "Limg", false)
                          : checked_layout<int32_t>(limg, "Limg", false);
    // Checked before label_boxes uses m as an array dimension. m need not equal the highest label:
    // labels above it are ignored, and blobs without a pixel get -1.
    if (m < 0) value_error("m must be at least 0");
    const auto l = spot::wrap_buffer(const_cast<int32_t*>(static_cast<const int32_t*>(limg.data())),
                                     dims[0], dims[1], 1);
    return label_boxes(*l, m);
}

// The package's output files go through the library's one file writer.
void write_file(const std::string& path, const py::bytes& data) {
    // Copied before the GIL is released, so the writer uses no Python memory. If the writer
    // throws, leaving the scope takes the lock back before the exception is translated.
    const std::string bytes = data;
    py::gil_scoped_release unlocked;
    spot::write_file_atomically(path, bytes.data(), bytes.size());
}

}  // namespace

#ifdef SPOT_IMAGE_READER
// Declared by hand, without a shared header, so these must match the definitions in the named
// sources. They stand outside the unnamed namespace because they are defined elsewhere.
void bind_image_reader(py::module_& m);  // image_binding.cpp
void bind_application(py::module_& m);   // app_binding.cpp
void bind_tiled(py::module_& m);         // tiled_binding.cpp
#endif

// Runs once on import and fills the module. PnmError has to be added before bind_image_reader is
// called, since that function looks it up on the module.
PYBIND11_MODULE(_core, m) {
    m.doc() = "The blob detector's C++ library on numpy arrays (used through the spotfind package).";
    m.attr("__version__") = SPOTFIND_VERSION;

    // Static so that the translator can use it: the lambda is passed as a function pointer and
    // can't capture.
    static py::exception<spot::pnm_error> pnm_exc(m, "PnmError", PyExc_OSError);
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const spot::pnm_error& e) {
            std::string message = e.what();
            // Removes line ends at the end of the message only: "bad header\n" becomes "bad
            // header", while line breaks inside stay.
            while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
                message.pop_back();
            set_error(pnm_exc.ptr(), message.c_str());
        } catch (const spot::file_write_error& e) {
            // OSError(errno, text, filename) becomes PermissionError and the like;
            // the file name as Python spells the system's bytes.
            py::object filename = py::reinterpret_steal<py::object>(
                PyUnicode_DecodeFSDefaultAndSize(e.path().data(),
                                                 static_cast<Py_ssize_t>(e.path().size())));
            py::object error = py::reinterpret_borrow<py::object>(PyExc_OSError)(
                e.error(), std::strerror(e.error()), filename);
            // error may already be an instance of a subclass, chosen by OSError from the error
            // number. Python keeps the instance's own class, so callers can catch PermissionError,
            // for example.
            PyErr_SetObject(PyExc_OSError, error.ptr());
        }
    });

    // The front ends' defaults, in the order of the blob list's parameters.
    py::dict defaults;
    // The values come from a default-constructed detector_parameters, so a default changed in the
    // library reaches Python without an edit here. The lambda is generic because the parameters
    // differ in type.
    spot::for_each_reported(spot::detector_parameters{},
                            [&](const char* name, auto value) { defaults[name] = value; });
    m.attr("DEFAULTS") = defaults;

    // pybind11 pairs the py::arg names with detect's parameters by position. Reordering one list
    // alone would still compile but bind values to the wrong names.
    m.def("detect", &detect, py::arg("image"), py::arg("ibuffer"), py::arg("dmax"),
          py::arg("cmin"), py::arg("roi_side"), py::arg("miter"), py::arg("lowsc"),
          py::arg("minc"), py::arg("amin"), py::arg("verbose") = false, py::arg("threads") = 0,
          py::arg("maxval") = 0, py::arg("checked") = true,
          "detect(image, ibuffer, dmax, cmin, roi_side, miter, lowsc, minc, amin, verbose, threads,\n"
          "       maxval, checked)\n\n"
          "Runs the detector on a Fortran-ordered image (rows x cols [x planes]): float64 values\n"
          "(maxval 0), or samples read as the library reads a file's, uint8 of maxval 1..255 or\n"
          "uint16 of maxval 256..65535, not copied; with an\n"
          "optional Fortran-ordered uint32/int32 ibuffer (rows x cols), on `threads` threads (0: every\n"
          "core; only the calling thread touches Python objects). Returns (mvec, pvec, Limg,\n"
          "seed_levels): float64 6 x M, float64 planes x M, uint32 rows x cols, int32 (M,).");
    m.def("check_parameters", &check_parameters, py::arg("dmax"), py::arg("cmin"),
          py::arg("amin"), py::arg("minc"), py::arg("miter"), py::arg("lowsc"),
          py::arg("roi_side"),
          "check_parameters(dmax, cmin, amin, minc, miter, lowsc, roi_side)\n\n"
          "Raises ValueError, in the library's words, for values outside the detector's ranges.");
    m.def("bounding_boxes", &bounding_boxes, py::arg("Limg"), py::arg("m"),
          "bounding_boxes(Limg, m) -> int64 4 x m\n\n"
          "Each blob's min row, min column, max row + 1 and max column + 1 in Limg (-1 for none).");
    m.def("sample_value", &spot::sample_value, py::arg("sample"), py::arg("maxval"),
          "sample_value(sample, maxval) -> float\n\n"
          "The value in [0, 1] a sample of maxval (1..65535) stands for, by the library's rule.");
    m.def("paint", &paint, py::arg("Limg"), py::arg("mvec"), py::arg("pvec"),
          "paint(Limg, mvec, pvec) -> (Bimg, Simg)\n\n"
          "Draws the blobs as ellipses and paints the label image, both over the background;\n"
          "Fortran-ordered inputs (Limg uint32/int32, mvec and pvec float64), float64\n"
          "rows x cols x planes pictures.");
    m.def("read_pnm", &read_pnm, py::arg("path"),
          "read_pnm(path) -> numpy.ndarray\n\n"
          "Reads a binary PGM (rows x cols) or PPM (rows x cols x 3) file with values in [0, 1],\n"
          "float64, Fortran order. Raises PnmError on any failure.");
#ifdef SPOT_IMAGE_READER
    bind_image_reader(m);
    bind_tiled(m);
    bind_application(m);
#endif
    m.def("read_pnm_header", &read_pnm_header, py::arg("path"),
          "read_pnm_header(path) -> dict\n\nThe magic, width, height and maxval of a PNM file.");
    // Unlike in detect, maxval has no default here, so callers with a float64 image have to pass 0
    // themselves.
    m.def("overlay", &overlay, py::arg("image"), py::arg("maxval"), py::arg("mvec"),
          py::arg("pvec"), py::arg("line_width") = 0, py::arg("line_colour") = py::none(),
          py::arg("numbers") = false,
          "overlay(image, maxval, mvec, pvec, line_width=0, line_colour=None, numbers=False)\n\n"
          "The picture of spots --overlay over an image as detect takes it: uint8 rows x cols x\n"
          "planes, Fortran order, the bytes of its PNG.");
    m.def("write_file", &write_file, py::arg("path"), py::arg("data"),
          "write_file(path, data)\n\n"
          "Writes the bytes as the new content of path, complete or not at all: through a\n"
          "temporary file beside the file symbolic links lead to. Raises OSError.");
    m.def("ellipse_shape", &ellipse_shape, py::arg("a"), py::arg("b"), py::arg("c"),
          "ellipse_shape(a, b, c) -> (semi_major, semi_minor, orientation_deg)\n\n"
          "The drawn ellipse of var x a, cov xy b, var y c: semi-axes at twice the standard\n"
          "deviation (nan where there is none), major axis in degrees in (-90, 90] from +x\n"
          "towards +y (rows down).");
}
