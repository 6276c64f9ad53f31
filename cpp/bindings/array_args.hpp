// Conversion of Python arguments to the arrays and numbers the engines read,
// shared by the binding files so that every engine checks its arguments the
// same way and reports a bad one by its name.
//
// Arrays: contents that would change on conversion (complex numbers, fractions
// where integers are due, objects) raise ValueError naming the argument.
// Scalars: a value of the wrong Python type raises TypeError naming the
// argument, where pybind11 would list every signature of the function.
#pragma once
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <unistd.h>

#include "kelvra/threads.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <sys/resource.h>

namespace kelvra::bindings {

using Doubles = pybind11::array_t<double, pybind11::array::c_style | pybind11::array::forcecast>;
using Int64s = pybind11::array_t<std::int64_t, pybind11::array::c_style | pybind11::array::forcecast>;
using Flags = pybind11::array_t<std::uint8_t, pybind11::array::c_style | pybind11::array::forcecast>;
// Any strided float64 layout (a column of a matrix, a Fortran-ordered table).
using StridedDoubles = pybind11::array_t<double, pybind11::array::forcecast>;

inline std::string dtype_text(const pybind11::array &a) { return std::string(pybind11::str(a.dtype())); }

inline std::string type_text(const pybind11::handle &obj) {
    return std::string(pybind11::str(pybind11::type::handle_of(obj).attr("__name__")));
}

// float64 in this machine's byte order, whichever dtype object describes it:
// an array that went through pickle holds a dtype equal to, but not the same
// object as, numpy's own.
inline bool is_native_float64(const pybind11::dtype &dt) {
    if (dt.kind() != 'f' || dt.itemsize() != 8) return false;
    const char order = dt.byteorder();
    constexpr char native = (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) ? '<' : '>';
    return order == '=' || order == '|' || order == native;
}

// An array of numbers as numpy reads it, refused when its values are not real
// numbers: a cast would drop the imaginary part of a complex number, and turn
// None in an object array into NaN, without a word.
inline pybind11::array real_array(const pybind11::handle &obj, const std::string &name) {
    pybind11::array raw = pybind11::array::ensure(obj);
    if (!raw) throw pybind11::value_error(name + " must be an array of numbers.");
    const char kind = raw.dtype().kind();
    if (kind == 'c') {
        throw pybind11::value_error(name + " must hold real numbers; got dtype " + dtype_text(raw) + ".");
    }
    if (raw.size() > 0 && kind != 'f' && kind != 'i' && kind != 'u' && kind != 'b') {
        throw pybind11::value_error(name + " must be an array of numbers; got dtype " + dtype_text(raw) + ".");
    }
    return raw;
}

// Any array-like of real numbers as a C-contiguous float64 array (shape unchecked).
inline Doubles ensure_doubles(const pybind11::handle &obj, const std::string &name) {
    Doubles a = Doubles::ensure(real_array(obj, name));
    if (!a) throw pybind11::value_error(name + " must be an array of numbers.");
    return a;
}

// Any array-like of real numbers as float64 in its own layout, read in place
// when it already is float64; a view whose strides are no whole number of
// values (a field of a record array) is copied.
inline StridedDoubles ensure_strided_doubles(const pybind11::handle &obj, const std::string &name) {
    StridedDoubles a = StridedDoubles::ensure(real_array(obj, name));
    if (!a) throw pybind11::value_error(name + " must be an array of numbers.");
    const auto item = static_cast<pybind11::ssize_t>(sizeof(double));
    for (pybind11::ssize_t d = 0; d < a.ndim(); ++d) {
        if (a.strides(d) % item != 0) return StridedDoubles::ensure(Doubles::ensure(a));
    }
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
        throw pybind11::value_error(name + " must be an array of numbers; got dtype " + dtype_text(raw) + ".");
    }
    return raw;
}

// Integer inputs must already be integers (or booleans): a cast from floats
// would silently truncate 1.5 to 1, and one of uint64 above the int64 range
// would wrap to a negative number. Shape unchecked.
inline Int64s ensure_ints(const pybind11::handle &obj, const std::string &name) {
    pybind11::array raw = pybind11::array::ensure(obj);
    if (!raw) throw pybind11::value_error(name + " must be an array of integers.");
    const char kind = raw.dtype().kind();
    if (raw.size() > 0 && kind != 'i' && kind != 'u' && kind != 'b') {
        throw pybind11::value_error(name + " must hold integers; got dtype " + dtype_text(raw) + ".");
    }
    if (kind == 'u' && raw.dtype().itemsize() == 8 && raw.size() > 0) {
        using U64 = pybind11::array_t<std::uint64_t, pybind11::array::c_style | pybind11::array::forcecast>;
        const U64 wide = U64::ensure(raw);
        const std::uint64_t *v = wide.data();
        if (*std::max_element(v, v + wide.size()) > static_cast<std::uint64_t>(INT64_MAX)) {
            throw pybind11::value_error(name + " holds an integer above the int64 range.");
        }
    }
    return Int64s::ensure(raw);
}

// Positions (of rows, columns, cells): integers only. numpy reads an array of
// booleans given where positions are due as a mask, never as positions 0 and 1.
inline Int64s ensure_positions(const pybind11::handle &obj, const std::string &name) {
    pybind11::array raw = pybind11::array::ensure(obj);
    if (raw && raw.size() > 0 && raw.dtype().kind() == 'b') {
        throw pybind11::value_error(name + " must hold positions (integers); got an array of booleans, which "
                                    "numpy would read as a mask: give np.flatnonzero(mask).");
    }
    return ensure_ints(obj, name);
}

// Flags given as integers, booleans or floats, each 0 or 1.
inline Flags ensure_flags(const pybind11::handle &obj, const std::string &name) {
    pybind11::array raw = ensure_numeric(real_array(obj, name), name);
    // Flags already held as bytes are checked in place, not copied to floats first.
    if (raw.dtype().kind() == 'u' && raw.dtype().itemsize() == 1 && (raw.flags() & pybind11::array::c_style)) {
        Flags bytes = Flags::ensure(raw);
        if (bytes) {
            const std::uint8_t *b = bytes.data();
            std::uint8_t high = 0;
            for (pybind11::ssize_t i = 0; i < bytes.size(); ++i) high |= b[i];
            if (high <= 1) return bytes;
        }
    }
    const Doubles values = Doubles::ensure(raw);
    if (!values) throw pybind11::value_error(name + " must be an array of 0/1 flags.");
    const double *v = values.data();
    for (pybind11::ssize_t i = 0; i < values.size(); ++i) {
        if (v[i] != 0.0 && v[i] != 1.0) {
            throw pybind11::value_error(name + " must hold 0/1 flags; found " +
                                        std::string(pybind11::str(pybind11::float_(v[i]))) + ".");
        }
    }
    Flags out = Flags::ensure(raw);
    if (!out) throw pybind11::value_error(name + " must be an array of 0/1 flags.");
    return out;
}

// An array the engine writes into: a converted copy would take the writes
// away from the caller, so it must already be float64 (in native byte order),
// C-contiguous and writeable; ndim < 0 leaves the shape unchecked.
inline pybind11::array_t<double> writable_doubles(const pybind11::handle &obj, const std::string &name,
                                                  int ndim = -1) {
    if (!pybind11::isinstance<pybind11::array>(obj)) {
        throw pybind11::value_error(name + " must be a numpy array; got " + type_text(obj) + ".");
    }
    pybind11::array a = pybind11::reinterpret_borrow<pybind11::array>(obj);
    if (!is_native_float64(a.dtype())) {
        throw pybind11::value_error(name + " must be a float64 array; got " + dtype_text(a) + ".");
    }
    if (ndim >= 0 && a.ndim() != ndim) {
        throw pybind11::value_error(name + " must be a " + std::to_string(ndim) + "-D array.");
    }
    if (!(a.flags() & pybind11::array::c_style)) throw pybind11::value_error(name + " must be C-contiguous.");
    if (!a.writeable()) throw pybind11::value_error(name + " must be writeable.");
    // The same buffer under the float64 type: a copy would take the writes away.
    pybind11::array_t<double> same = pybind11::array_t<double>::ensure(a);
    if (!same || same.data() != a.data()) throw pybind11::value_error(name + " must be an aligned float64 array.");
    return same;
}

// ------------------------------------------------------------------ scalars

// An integer (a Python or numpy integer, or a bool), not a float: 2.7 would
// be taken as 2.
inline std::int64_t int_arg(const pybind11::handle &obj, const std::string &name) {
    if (!PyIndex_Check(obj.ptr())) {
        throw pybind11::type_error(name + " must be an integer; got " + type_text(obj) + ".");
    }
    pybind11::object index = pybind11::reinterpret_steal<pybind11::object>(PyNumber_Index(obj.ptr()));
    if (!index) {
        PyErr_Clear();  // an array of several values, say
        throw pybind11::type_error(name + " must be an integer; got " + type_text(obj) + ".");
    }
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (overflow != 0) {
        throw pybind11::value_error(name + " is out of range; got " + std::string(pybind11::str(index)) + ".");
    }
    if (value == -1 && PyErr_Occurred()) throw pybind11::error_already_set();
    return static_cast<std::int64_t>(value);
}

// A count (an integer >= 0).
inline std::size_t count_arg(const pybind11::handle &obj, const std::string &name) {
    const std::int64_t value = int_arg(obj, name);
    if (value < 0) throw pybind11::value_error(name + " must not be negative; got " + std::to_string(value) + ".");
    return static_cast<std::size_t>(value);
}

// Threads of an engine call: 0 takes the package setting. More than a pool
// could start is refused rather than left to fail inside the engine.
constexpr std::int64_t kMostThreads = ::kelvra::threads::kMostThreads;

inline unsigned threads_arg(const pybind11::handle &obj, const std::string &name = "n_threads") {
    const std::int64_t value = int_arg(obj, name);
    if (value < 0 || value > kMostThreads) {
        throw pybind11::value_error(name + " must be 0 (the package setting) or a thread count up to " +
                                    std::to_string(kMostThreads) + "; got " + std::to_string(value) + ".");
    }
    return static_cast<unsigned>(value);
}

// The dtype kind of a numpy scalar or array, 0 for any other object.
inline char numpy_kind(const pybind11::handle &obj) {
    if (pybind11::isinstance<pybind11::array>(obj)) return pybind11::reinterpret_borrow<pybind11::array>(obj).dtype().kind();
    static const pybind11::object generic = pybind11::module_::import("numpy").attr("generic");
    if (PyObject_IsInstance(obj.ptr(), generic.ptr()) == 1) {
        return pybind11::dtype::from_args(obj.attr("dtype")).kind();
    }
    PyErr_Clear();
    return 0;
}

// A real number: a Python or numpy int or float (or anything with __float__),
// never a complex number, a text or None.
inline double real_arg(const pybind11::handle &obj, const std::string &name) {
    PyObject *p = obj.ptr();
    if (PyFloat_Check(p)) return PyFloat_AS_DOUBLE(p);
    bool refused = p == Py_None || PyComplex_Check(p) || PyUnicode_Check(p) || PyBytes_Check(p);
    if (!refused) {
        // A numpy scalar or 0-d array of complex numbers would drop its imaginary part.
        const char kind = numpy_kind(obj);
        refused = kind != 0 && kind != 'f' && kind != 'i' && kind != 'u' && kind != 'b';
    }
    if (!refused) {
        const double value = PyFloat_AsDouble(p);
        if (!(value == -1.0 && PyErr_Occurred())) return value;
        const bool past_range = PyErr_ExceptionMatches(PyExc_OverflowError) != 0;
        PyErr_Clear();
        if (past_range) {
            // An integer such as 10**400 is a real number, just none a float can hold.
            throw pybind11::value_error(name + " is past the float range (about 1.8e308 either way).");
        }
    }
    throw pybind11::type_error(name + " must be a real number; got " + type_text(obj) + ".");
}

// A finite real number.
inline double finite_arg(const pybind11::handle &obj, const std::string &name) {
    const double value = real_arg(obj, name);
    if (!std::isfinite(value)) {
        throw pybind11::value_error(name + " must be a finite number; got " +
                                    std::string(pybind11::str(pybind11::float_(value))) + ".");
    }
    return value;
}

// True or False (a Python or numpy bool, or the integers 0 and 1).
inline bool bool_arg(const pybind11::handle &obj, const std::string &name) {
    PyObject *p = obj.ptr();
    if (p == Py_True) return true;
    if (p == Py_False) return false;
    if (numpy_kind(obj) == 'b') {
        return pybind11::cast<bool>(obj);
    }
    if (PyIndex_Check(p)) {
        const std::int64_t value = int_arg(obj, name);
        if (value == 0 || value == 1) return value == 1;
    }
    throw pybind11::type_error(name + " must be True or False; got " + type_text(obj) + ".");
}

inline std::string str_arg(const pybind11::handle &obj, const std::string &name) {
    if (!PyUnicode_Check(obj.ptr())) {
        throw pybind11::type_error(name + " must be a str; got " + type_text(obj) + ".");
    }
    return pybind11::cast<std::string>(obj);
}

// The items of a list or tuple (or any other sequence but a text).
inline std::vector<pybind11::object> sequence_arg(const pybind11::handle &obj, const std::string &name,
                                                  const std::string &of) {
    PyObject *p = obj.ptr();
    const bool scalar_array = pybind11::isinstance<pybind11::array>(obj) &&
                              pybind11::reinterpret_borrow<pybind11::array>(obj).ndim() == 0;
    if (!PySequence_Check(p) || PyUnicode_Check(p) || PyBytes_Check(p) || scalar_array) {
        throw pybind11::type_error(name + " must be a list of " + of + "; got " + type_text(obj) + ".");
    }
    std::vector<pybind11::object> items;
    for (const pybind11::handle item : pybind11::reinterpret_borrow<pybind11::sequence>(obj)) {
        items.push_back(pybind11::reinterpret_borrow<pybind11::object>(item));
    }
    return items;
}

// An instance of a bound class (the result of another engine function).
template <class T>
const T &object_arg(const pybind11::handle &obj, const std::string &name, const std::string &what) {
    if (!pybind11::isinstance<T>(obj)) {
        throw pybind11::type_error(name + " must be " + what + "; got " + type_text(obj) + ".");
    }
    return pybind11::cast<const T &>(obj);
}

// ------------------------------------------------------------------ memory

// The bytes this process may hold: the machine's memory, or less under an
// address-space limit or a control group's memory limit.
inline double memory_limit_bytes() {
    static const double limit = [] {
        double bytes = static_cast<double>(sysconf(_SC_PHYS_PAGES)) * static_cast<double>(sysconf(_SC_PAGE_SIZE));
        if (!(bytes > 0)) bytes = std::numeric_limits<double>::infinity();
        std::ifstream cgroup("/sys/fs/cgroup/memory.max");
        double cap = 0;
        if (cgroup >> cap && cap > 0) bytes = std::min(bytes, cap);
        return bytes;
    }();
    // The address-space limit is read per call: it may change while the process runs.
    rlimit as{};
    if (getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY) {
        return std::min(limit, static_cast<double>(as.rlim_cur));
    }
    return limit;
}

inline std::string gib_text(double bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f GiB", bytes / 1073741824.0);
    return text;
}

// Refuses, before anything is allocated, work whose arrays could not fit in
// memory: `what` names the arguments that ask for it ("n_groups=2147483648").
inline void require_memory(double bytes, const std::string &what) {
    const double limit = memory_limit_bytes();
    if (bytes > limit) {
        throw pybind11::value_error(what + " needs " + gib_text(bytes) + " of memory, more than the " +
                                    gib_text(limit) + " this process may use.");
    }
}

}  // namespace kelvra::bindings
