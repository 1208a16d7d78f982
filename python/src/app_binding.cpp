// spotfind._core's part of the application layer (app/): one image file's
// job (read, mask and weights, detect, the output bytes), the blob tables
// and the output names, exactly as spots runs them.
//
// Paths arrive as the system's bytes (Python's os.fsencode), so that any
// file name reaches the file; `shown` names them in messages.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "app/blob_table.h"
#include "app/image_job.h"
#include "app/image_list.h"
#include "app/output_names.h"
#include "python/src/arrays.h"

namespace py = pybind11;

// Lets Python run the spot pipeline by turning Python arguments into the application layer's
// structs, calling it, and turning the results into tuples, arrays and bytes. A whole job goes
// from read options and detector parameters through reading, mask or weights, detection and a blob
// report to the bytes of each output requested; a second route starts from finished blob arrays
// and needs only the report and its text. The functions share no variables, so calls can come in
// any order. The longer C++ work runs without the interpreter lock, so its inputs are converted
// beforehand and its Python results built afterwards.
spot::read_options options_of(int32_t page, int32_t level, const py::object& region,
                              const std::string& alpha, const py::object& range,
                              uint64_t max_pixels, bool autorotate);  // image_binding.cpp

namespace {

// The interpreter lock must be held: error_already_set picks up the Python error that set_error
// has just raised. The callers' catch blocks meet this because they sit outside the scope of
// gil_scoped_release, whose destructor takes the lock back during unwinding. Being noreturn lets a
// function that returns a value end in a catch block with this call.
[[noreturn]] void throw_python(PyObject* type, const std::string& message) {
    set_error(type, message.c_str());
    throw py::error_already_set();
}

// The option names of spots' messages as Python's keywords.
std::string python_words(std::string message) {
    // Only the two dashes go, so "--csv" becomes "csv". The search resumes at the same position,
    // now the start of the bare word, and ends once no dashed form is left. Options are matched as
    // prefixes, so a longer option starting with one of these words loses its dashes too.
    for (const char* kind : {"json", "csv", "overlay", "lowsc"}) {
        const std::string option = std::string("--") + kind;
        for (std::size_t at = message.find(option); at != std::string::npos;
             at = message.find(option, at))
            message.erase(at, 2);
    }
    return message;
}

// The match is exact and case-sensitive. Callers convert kinds before doing other work, so an
// unknown one raises ValueError before a file is read or a name made.
spot::output_kind kind_of(const std::string& kind) {
    if (kind == "json") return spot::output_kind::json;
    if (kind == "csv") return spot::output_kind::csv;
    if (kind == "overlay") return spot::output_kind::overlay;
    throw py::value_error("output kind must be json, csv or overlay, not " + kind);
}

// Each key must be present, else the lookup raises KeyError, and pybind11 refuses a Python float
// for the int32_t fields rather than truncating it. The thread count is not among the keys;
// run_job sets it afterwards.
spot::detector_parameters parameters_of(const py::dict& p) {
    spot::detector_parameters d = spot::parameters_of(
        p["dmax"].cast<double>(), p["cmin"].cast<double>(), p["roi_side"].cast<int32_t>(),
        p["miter"].cast<int32_t>(), p["lowsc"].cast<int32_t>(), p["minc"].cast<double>(),
        p["amin"].cast<int32_t>());
    return d;
}

// The key must exist even when there is no mask, with None as its value. A bytes path is taken
// byte for byte, while a str arrives as UTF-8.
std::optional<std::string> mask_of(const py::dict& p) {
    if (p["mask"].is_none()) return std::nullopt;
    return p["mask"].cast<std::string>();
}

// Copies the buffer's elements in storage order into an array that owns its memory, so the buffer
// may be freed afterwards. The product of `shape` must equal b.size(). Column-major strides keep a
// column together: for doubles of shape 6 x M they are 8 and 48 bytes, so the six values of a blob
// are adjacent. With no blobs there is nothing to copy and the data pointer is not used.
template <typename T>
py::array copy_out(const spot::buffer<T>& b, const std::vector<py::ssize_t>& shape) {
    py::array out(py::dtype::of<T>(), shape, f_strides(shape, sizeof(T)));
    if (b.size() != 0) std::copy_n(b.data, b.size(), static_cast<T*>(out.mutable_data()));
    return out;
}

// (blob_count, {kind: bytes}, table) for one image file, where table is
// (rows, cols, planes, value_max, mvec, pvec, seed_levels, bbox). `file` is the
// name the JSON gives the image; `parameters` holds the detector's (checked
// by the package) and `mask`, a path or None.
py::tuple run_job(const std::string& path, const std::string& shown, const std::string& file,
                  const py::dict& parameters, const std::vector<std::string>& kinds,
                  int32_t threads, int32_t page, int32_t level, const py::object& region,
                  const std::string& alpha, const py::object& range, uint64_t max_pixels,
                  bool autorotate) {
    const spot::read_options read =
        options_of(page, level, region, alpha, range, max_pixels, autorotate);
    spot::detector_parameters params = parameters_of(parameters);
    params.threads = threads;
    const std::optional<std::string> mask = mask_of(parameters);
    std::vector<spot::output_request> requests;
    // Requests keep the order of `kinds`, which later pairs each output with its key by index. The
    // "-" just fills the pattern field, as this function returns the bytes instead of writing
    // files.
    for (const std::string& kind : kinds) requests.push_back({kind_of(kind), "-"});

    spot::loaded_image image;
    spot::detection d;
    std::vector<std::vector<unsigned char>> outputs;
    try {
        // No Python object may be touched until this scope closes; what the block uses was
        // converted to C++ values above.
        py::gil_scoped_release unlocked;
        try {
            image.image.read = spot::read_image_file(path, read);
        } catch (const spot::pnm_read_error&) {
            throw;  // its message names the file, as read_pnm's does
        } catch (const spot::image_error& e) {
            // Only failures of the image read are renamed here. A job_error from any step in the
            // block gets its prefix in the outer catch and becomes a ValueError.
            throw spot::image_error(shown + ": " + e.what());
        }
        // Has to come before detect, which is handed nothing but the image and the parameters. The
        // mask is read with the image's own autorotate setting, so that both are treated alike.
        if (mask)
            spot::apply_mask(image, *mask, nullptr, read.autorotate);
        else
            image.weights = image.image.detector_weights(nullptr, image.weighted);
        d = spot::detect(image, params, false);
        const spot::blob_report table = spot::describe(image, file, params, mask, d);
        for (const auto& r : requests)
            outputs.push_back(spot::output_bytes(r, spot::overlay_style{}, false, image, d, table));
    } catch (const spot::job_error& e) {
        throw_python(PyExc_ValueError, shown + ": " + python_words(e.what()));
    }
    py::dict contents;
    // A kind asked for twice is produced twice but leaves one entry, the later one, so the
    // dictionary can be shorter than `kinds`.
    for (std::size_t k = 0; k < kinds.size(); ++k)
        contents[py::str(kinds[k])] =
            py::bytes(reinterpret_cast<const char*>(outputs[k].data()), outputs[k].size());
    // The blob count is the number of columns of mvec, one column per blob. It sizes the other
    // arrays too, so zero blobs give shapes such as 6 x 0.
    const py::ssize_t m = d.mvec->cols, planes = d.pvec->rows;
    py::tuple table = py::make_tuple(
        image.image.rows(), image.image.cols(), image.image.planes(), image.image.value_max(),
        copy_out(*d.mvec, {6, m}), copy_out(*d.pvec, {planes, m}), copy_out(*d.seed_levels, {m}),
        label_boxes(*d.limg, static_cast<int32_t>(m)));
    return py::make_tuple(m, contents, table);
}

// The JSON (pretty or one line) or the CSV of a blob list, by spots' writers.
py::bytes blob_table(const std::string& kind, const std::string& file, int32_t rows, int32_t cols,
                     int32_t value_max, const py::dict& parameters, const py::array& mvec,
                     const py::array& pvec, const py::array& seed_levels, bool pretty,
                     const py::object& orientation) {
    // The raw data pointers are used below as column-major storage, so a row-major 6 x M array
    // would have its values mixed between blobs. The flag also demands contiguous memory: a slice
    // such as seed_levels[::2] with several elements is refused.
    const auto need = [](const py::array& a, const char* name) {
        if (!(a.flags() & py::array::f_style)) throw py::value_error(std::string(name) + " layout");
    };
    need(mvec, "mvec");
    need(pvec, "pvec");
    need(seed_levels, "seed_levels");
    // The dimension counts are tested first because shape(1) is out of range for a 1-D array.
    // seed_levels is checked by size alone, so both M and 1 x M pass.
    if (mvec.ndim() != 2 || pvec.ndim() != 2 || mvec.shape(0) != 6 || pvec.shape(1) != mvec.shape(1) ||
        seed_levels.size() != mvec.shape(1))
        throw py::value_error("mvec, pvec and seed_levels must be 6 x M, planes x M and M");
    const auto m = static_cast<int32_t>(mvec.shape(1));
    const auto planes = static_cast<int32_t>(pvec.shape(0));
    auto mv = spot::wrap_buffer(const_cast<double*>(static_cast<const double*>(mvec.data())), 6, m, 1);
    auto pv = spot::wrap_buffer(const_cast<double*>(static_cast<const double*>(pvec.data())), planes, m, 1);
    auto seeds = spot::wrap_buffer(
        const_cast<int32_t*>(static_cast<const int32_t*>(seed_levels.data())), 1, m, 1);
    // Carries only the picture's dimensions. The null data pointer means no pixels are available
    // here, so a report built on this path must not depend on them.
    const spot::buffer<double> shape{rows, cols, planes, nullptr};
    spot::blob_report report =
        spot::describe_blobs(file, shape, value_max, parameters_of(parameters), mask_of(parameters),
                             mv.get(), pv.get(), seeds.get());
    // None keeps whatever orientation describe_blobs put in the report. A pair (6, True) sets
    // orientation to 6 and rotated to true.
    if (!orientation.is_none()) {
        const auto o = orientation.cast<std::pair<int32_t, bool>>();
        report.orientation = o.first;
        report.rotated = o.second;
    }
    std::string text;
    try {
        // Any kind other than "csv" yields JSON, and `pretty` matters for JSON alone.
        text = kind == "csv" ? spot::blobs_csv(report) : spot::blobs_json(report, pretty);
    } catch (const std::exception& e) {
        throw_python(PyExc_ValueError, file + ": " + e.what());
    }
    return py::bytes(text);
}

// The images of files and folders as spots lists them: ([(input, error,
// subfolder), ...], skipped files, passed over folders, and the lines spots
// says about those two ("" for none); paths as bytes.
py::tuple list_images(const std::vector<std::string>& inputs, bool recursive) {
    spot::image_list list;
    {
        py::gil_scoped_release unlocked;
        list = spot::list_images(inputs, recursive);
    }
    py::list images;
    for (const spot::named_image& image : list.images)
        images.append(py::make_tuple(py::bytes(image.input), py::bytes(image.error),
                                     py::bytes(image.subfolder)));
    // Returning std::string directly would make pybind11 decode it as UTF-8 and raise on a file
    // name that is not valid UTF-8; bytes objects carry any name unchanged.
    const auto as_bytes = [](const std::vector<std::string>& names) {
        py::list out;
        for (const std::string& n : names) out.append(py::bytes(n));
        return out;
    };
    return py::make_tuple(images, as_bytes(list.skipped), as_bytes(list.passed_over),
                          py::bytes(spot::skipped_summary(list.skipped)),
                          py::bytes(spot::passed_over_summary(list.passed_over)));
}

// The outputs of each image ((input, error, subfolder) as list_images gives
// them): one list of paths (bytes) per image, in the order of `requests`
// ((kind, template) pairs), named and checked as spots names them
// (ValueError naming the output when two would share a file or one would
// overwrite an input or the mask).
std::vector<std::vector<py::bytes>> output_names(
    const std::vector<std::tuple<std::string, std::string, std::string>>& inputs,
    const std::string& out_dir, const std::vector<std::pair<std::string, std::string>>& requests,
    const std::optional<std::string>& mask) {
    spot::output_plan plan;
    for (const auto& [kind, pattern] : requests) plan.outputs.push_back({kind_of(kind), pattern});
    plan.mask_pattern = mask;
    plan.out_dir = out_dir;
    std::vector<spot::named_image> images;
    for (const auto& [input, error, subfolder] : inputs) {
        spot::named_image image;
        image.input = input;
        image.error = error;
        image.subfolder = subfolder;
        images.push_back(std::move(image));
    }
    try {
        // Fills in the `outputs` of the images in place, which the loop below reads. The error
        // text of each input was copied over above, so the naming step sees it as well.
        spot::name_outputs(images, plan);
    } catch (const std::invalid_argument& e) {
        throw_python(PyExc_ValueError, python_words(e.what()));
    }
    std::vector<std::vector<py::bytes>> names;
    for (const spot::named_image& image : images) {
        names.emplace_back();
        for (const std::string& path : image.outputs) names.back().emplace_back(path);
    }
    return names;
}

// The view reinterprets the same four-byte elements without converting them: values up to
// 2147483647 stay as they are, and a stored -1 would show as 4294967295. The array copy is made
// after the lock is held again.
py::array mask_counts(const std::string& path, const std::string& shown, bool autorotate) {
    spot::owned_buffer<int32_t> counts;
    try {
        py::gil_scoped_release unlocked;
        counts = spot::read_mask(path, autorotate);
    } catch (const spot::image_error& e) {
        throw spot::image_error(shown + ": " + e.what());
    }
    return copy_out(*counts, {counts->rows, counts->cols}).view("uint32");
}

py::bytes expand_pattern(const std::string& pattern, const std::string& input) {
    try {
        return py::bytes(spot::expand_pattern(pattern, input));
    } catch (const std::invalid_argument& e) {
        throw_python(PyExc_ValueError, e.what());
    }
}

}  // namespace

// pybind11 pairs each py::arg with a C++ parameter by position, so reordering a function's
// parameters means reordering its names here, or keywords would reach the wrong ones.
void bind_application(py::module_& m) {
    py::dict names;
    // Pictures other than the overlay are left out, matching the kinds kind_of accepts. Adding 2
    // to the option name skips its dashes, so "--json" gives the key "json".
    for (const spot::output_request& r : spot::default_outputs())
        if (!spot::is_picture(r.kind) || r.kind == spot::output_kind::overlay)
            names[py::str(spot::option_name(r.kind) + 2)] = r.pattern;
    m.attr("DEFAULT_NAMES") = names;
    m.def("read_mask", &mask_counts, py::arg("path"), py::arg("shown"), py::arg("autorotate") = true,
          "read_mask(path, shown, autorotate=True) -> uint32 rows x cols\n\n"
          "A grey mask file's sample values as member counts, as spots --mask reads them.");
    m.def("run_job", &run_job, py::arg("path"), py::arg("shown"), py::arg("file"),
          py::arg("parameters"), py::arg("kinds"), py::arg("threads"), py::arg("page"),
          py::arg("level"), py::arg("region"), py::arg("alpha"), py::arg("range"),
          py::arg("max_pixels"), py::arg("autorotate"),
          "run_job(path, shown, file, parameters, kinds, threads, page, level, region, alpha,\n"
          "        range, max_pixels, autorotate) -> (blob_count, {kind: bytes}, table)\n\n"
          "One image file through spots' job: read, mask and weights, detect, and the bytes of\n"
          "each output kind (json, csv, overlay) as spots detect writes them; table is (rows,\n"
          "cols, planes, value_max, mvec, pvec, seed_levels, bbox). Raises ImageError/PnmError for the\n"
          "file, ValueError for the mask or the parameters.");
    m.def("blob_table", &blob_table, py::arg("kind"), py::arg("file"), py::arg("rows"),
          py::arg("cols"), py::arg("value_max"), py::arg("parameters"), py::arg("mvec"),
          py::arg("pvec"), py::arg("seed_levels"), py::arg("pretty") = true,
          py::arg("orientation") = py::none(),
          "blob_table(kind, file, rows, cols, value_max, parameters, mvec, pvec, seed_levels,\n"
          "           pretty=True, orientation=None) -> bytes\n\n"
          "The JSON (kind 'json') or CSV of spots for a blob list; orientation: None or the\n"
          "file's (stored, applied).");
    m.def("list_images", &list_images, py::arg("inputs"), py::arg("recursive"),
          "list_images(inputs, recursive) -> (images, skipped, passed_over, skipped_line,\n"
          "                                   passed_over_line)\n\n"
          "Files and folders as spots lists them, a folder standing for its image files.");
    // `mask` has no default and must be passed; None becomes an empty optional, so the plan holds
    // no mask.
    m.def("output_names", &output_names, py::arg("inputs"), py::arg("out_dir"),
          py::arg("requests"), py::arg("mask"),
          "output_names(inputs, out_dir, requests, mask) -> [[path, ...], ...]\n\n"
          "The outputs of each input as spots names them, refusing clashes.");
    m.def("expand_pattern", &expand_pattern, py::arg("pattern"), py::arg("input"),
          "expand_pattern(pattern, input) -> bytes\n\nAn output name template for an input.");
}
