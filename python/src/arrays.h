// What both halves of the extension need to hand arrays to numpy.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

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
