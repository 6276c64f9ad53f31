// Conversion of Python arguments to the arrays the engines read, shared by
// the binding files so that every engine reports bad arrays in the same words.
#pragma once
#include <pybind11/numpy.h>

#include <cstdint>
#include <string>

namespace kelvra::bindings {

using Doubles = pybind11::array_t<double, pybind11::array::c_style | pybind11::array::forcecast>;
using Int64s = pybind11::array_t<std::int64_t, pybind11::array::c_style | pybind11::array::forcecast>;

// Any array-like of numbers as a C-contiguous float64 array (shape unchecked).
inline Doubles ensure_doubles(const pybind11::handle &obj, const std::string &name) {
    Doubles a = Doubles::ensure(obj);
    if (!a) throw pybind11::value_error(name + " must be an array of numbers.");
    return a;
}

// An array of numbers (integers, booleans or floats), shape and dtype kept:
// an object array would be cast element by element, None becoming NaN
// without a word.
inline pybind11::array ensure_numeric(const pybind11::handle &obj, const std::string &name) {
    pybind11::array raw = pybind11::array::ensure(obj);
    if (!raw) throw pybind11::value_error(name + " must be an array of numbers.");
    const char kind = raw.dtype().kind();
    if (raw.size() > 0 && kind != 'f' && kind != 'i' && kind != 'u' && kind != 'b') {
        throw pybind11::value_error(name + " must be an array of numbers; got dtype " +
                                    std::string(pybind11::str(raw.dtype())) + ".");
    }
    return raw;
}

// Integer inputs must already be integers (or booleans): a cast from floats
// would silently truncate 1.5 to 1. Shape unchecked.
inline Int64s ensure_ints(const pybind11::handle &obj, const std::string &name) {
    pybind11::array raw = pybind11::array::ensure(obj);
    if (!raw) throw pybind11::value_error(name + " must be an array of integers.");
    const char kind = raw.dtype().kind();
    if (raw.size() > 0 && kind != 'i' && kind != 'u' && kind != 'b') {
        throw pybind11::value_error(name + " must hold integers; got dtype " +
                                    std::string(pybind11::str(raw.dtype())) + ".");
    }
    return Int64s::ensure(raw);
}

}  // namespace kelvra::bindings
