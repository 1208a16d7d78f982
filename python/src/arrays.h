// What both halves of the extension share: handing arrays to numpy, and
// raising the library's messages.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstring>
#include <vector>

#include "core/buffer.h"

// Column-major strides in bytes.
inline std::vector<pybind11::ssize_t> f_strides(const std::vector<pybind11::ssize_t>& shape,
                                                pybind11::ssize_t item) {
    std::vector<pybind11::ssize_t> strides;
    pybind11::ssize_t step = item;
    for (auto n : shape) {
        strides.push_back(step);
        step *= n;
    }
    return strides;
}

// Raises `type` with a message of the library, whose file names may be bytes
// that are not UTF-8: those are written as \xNN.
inline void set_error(PyObject* type, const char* message) {
    PyObject* text = PyUnicode_DecodeUTF8(message, static_cast<Py_ssize_t>(std::strlen(message)),
                                          "backslashreplace");
    if (!text) return;  // the decoding error is raised instead
    PyErr_SetObject(type, text);
    Py_DECREF(text);
}

// The bounding box of each of the blobs 1..m in a label image: int64 4 x m,
// min row, min column, max row + 1, max column + 1 (-1 for a blob with no
// pixel), as regionprops' bbox. Releases the GIL while it scans.
pybind11::array label_boxes(const spot::buffer<int32_t>& limg, int32_t m);
