// Python glue of the distance correlation engines.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <optional>
#include <string>
#include <tuple>

#include "array_args.hpp"
#include "kelvra/dcor.hpp"
#include "registry.hpp"

namespace py = pybind11;

// A namespace of its own: the binding files compile together in unity sources.
namespace kelvra_glue_dcor {
namespace kc = kelvra::dcor;

namespace {

using Array = kelvra::bindings::Doubles;

// The three samples of a call: x, y and the optional weights, as float64.
struct Samples {
    // These hold the references to the buffers that Single and Paired point into, so a Samples
    // must outlive the engine call.
    Array x, y;
    std::optional<Array> w;
    Samples(const py::object &x_obj, const py::object &y_obj, const py::object &w_obj)
        : x(kelvra::bindings::ensure_doubles(x_obj, "x")), y(kelvra::bindings::ensure_doubles(y_obj, "y")) {
        // None leaves w unset, and the engine then gets a null pointer. An empty array is not the
        // same as None: common_rows still wants one weight per row of it.
        if (!w_obj.is_none()) w = kelvra::bindings::ensure_doubles(w_obj, "weights");
    }
};

// Rows and columns of a 1-D (one column) or 2-D array.
std::pair<std::size_t, std::size_t> rows_cols(const Array &a, const char *name) {
    // A 1-D array of 5 values gives {5, 1}, the same as a 5 by 1 matrix, so later checks need not
    // tell the two apart. A 0-d array, such as a bare number, is refused below.
    if (a.ndim() == 1) return {static_cast<std::size_t>(a.shape(0)), 1};
    if (a.ndim() == 2) return {static_cast<std::size_t>(a.shape(0)), static_cast<std::size_t>(a.shape(1))};
    throw py::value_error(std::string(name) + " must be one- or two-dimensional");
}

// Returns the one row count that x, y and any weights agree on; the engines take a single n for
// all three pointers, so a mismatch has to stop here.
std::size_t common_rows(std::size_t nx, std::size_t ny, const std::optional<Array> &w) {
    if (nx != ny) throw py::value_error("x and y must have the same number of rows");
    if (w) {
        if (w->ndim() != 1 || static_cast<std::size_t>(w->shape(0)) != nx)
            throw py::value_error("weights must be one-dimensional with one value per row");
    }
    return nx;
}

const double *weights_data(const std::optional<Array> &w) { return w ? w->data() : nullptr; }

// The order is part of the Python result: callers unpack the covariance first, then the variances
// of x and of y. Plain doubles keep this usable without the interpreter lock; pybind11 builds the
// Python tuple after the lambda has returned.
std::tuple<double, double, double> as_tuple(const kc::Moments &m) { return {m.dcov2, m.dvar_x2, m.dvar_y2}; }

// Borrowed pointers to n values each, with w null when there are no weights; nothing here keeps
// the arrays alive.
struct Single {
    const double *x, *y, *w;
    std::size_t n;
};

// A one-column matrix can be read like a vector because ensure_doubles made it C-contiguous: its n
// values lie next to each other.
Single single_columns(const Array &x, const Array &y, const std::optional<Array> &w) {
    auto [nx, px] = rows_cols(x, "x");
    auto [ny, qy] = rows_cols(y, "y");
    if (px != 1 || qy != 1) throw py::value_error("x and y must each hold a single column");
    return {x.data(), y.data(), weights_data(w), common_rows(nx, ny, w)};
}

// Borrowed pointers to row-major samples: p values per row of x and q per row of y, over the same
// n rows.
struct Paired {
    const double *x, *y, *w;
    std::size_t p, q, n;
};

Paired paired_columns(const Array &x, const Array &y, const std::optional<Array> &w) {
    auto [nx, p] = rows_cols(x, "x");
    auto [ny, q] = rows_cols(y, "y");
    // Without columns the distance between any two rows would be 0, leaving nothing to correlate.
    // p and q may differ from each other, as distances are taken within each sample.
    if (p == 0 || q == 0) throw py::value_error("x and y must have at least one column");
    return {x.data(), y.data(), weights_data(w), p, q, common_rows(nx, ny, w)};
}

}  // namespace

KELVRA_AREA(dcor, "Distance correlation (V-statistics) in linear memory.") {
    m.def(
        "correlation_1d",
        [](const py::object &x, const py::object &y, const py::object &weights) {
            const Samples a(x, y, weights);
            const Single s = single_columns(a.x, a.y, a.w);
            // Declared after the samples, so it is destroyed before them: the lock is held again
            // by the time their array references are dropped. The other bindings here rely on the
            // same order.
            py::gil_scoped_release release;
            return kc::correlation_1d(s.x, s.y, s.w, s.n);
        },
        py::arg("x"), py::arg("y"), py::arg("weights") = py::none(),
        "Distance correlation of two single-column samples, O(n log n) time and O(n) memory.");
    m.def(
        "moments_1d",
        [](const py::object &x, const py::object &y, const py::object &weights) {
            const Samples a(x, y, weights);
            const Single s = single_columns(a.x, a.y, a.w);
            py::gil_scoped_release release;
            return as_tuple(kc::moments_1d(s.x, s.y, s.w, s.n));
        },
        py::arg("x"), py::arg("y"), py::arg("weights") = py::none(),
        "(dCov^2, dVar^2(x), dVar^2(y)) of two single-column samples, O(n log n).");
    m.def(
        "correlation_pairwise",
        [](const py::object &x, const py::object &y, const py::object &weights, const py::object &threads) {
            const Samples a(x, y, weights);
            const Paired s = paired_columns(a.x, a.y, a.w);
            // Reads a Python object, so it must come before the lock is released.
            const unsigned n_threads = kelvra::bindings::threads_arg(threads);
            py::gil_scoped_release release;
            return kc::correlation_pairwise(s.x, s.p, s.y, s.q, s.w, s.n, n_threads);
        },
        py::arg("x"), py::arg("y"), py::arg("weights") = py::none(), py::arg("n_threads") = 0,
        "Distance correlation of two samples of any column counts (Euclidean distances between rows),\n"
        "O(n^2) time and O(n) memory, spread over n_threads threads (0: all cores).");
    m.def(
        "moments_pairwise",
        [](const py::object &x, const py::object &y, const py::object &weights, const py::object &threads) {
            const Samples a(x, y, weights);
            const Paired s = paired_columns(a.x, a.y, a.w);
            const unsigned n_threads = kelvra::bindings::threads_arg(threads);
            py::gil_scoped_release release;
            return as_tuple(kc::moments_pairwise(s.x, s.p, s.y, s.q, s.w, s.n, n_threads));
        },
        py::arg("x"), py::arg("y"), py::arg("weights") = py::none(), py::arg("n_threads") = 0,
        "(dCov^2, dVar^2(x), dVar^2(y)) of two samples of any column counts, O(n^2) time, O(n) memory.");
}

}  // namespace kelvra_glue_dcor
