// Python glue of the purification engine: shape and layout checks, then the
// sweeps of cpp/src/purify.cpp with the GIL released.
//
// The table and the marginals are changed in place, so they are never bound
// with forcecast (a converted copy would silently drop the writes): they must
// be float64, C-contiguous and writeable. Weights are read only and may be cast.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "array_args.hpp"
#include "kelvra/purify.hpp"
#include "registry.hpp"

namespace py = pybind11;

// A namespace of its own: the binding files compile together in unity sources.
namespace kelvra_glue_purify {
namespace kp = kelvra::purify;

namespace {

using kelvra::bindings::Doubles;

// Validates effect tables, weights and marginals, then lets the engine measure or sweep them
// without the GIL. Measuring only reads, so its table may be a converted copy; the two sweeping
// bindings write through pointers into the caller's own arrays. The table's shape is the reference
// for the rest: weights must equal it, and a marginal must equal it with one axis removed. The
// order matters, as the table has to be accepted as an array before its shape is read, and the
// shape must be known before weights and marginals are checked.
std::string shape_text(const std::vector<std::int64_t> &shape) {
    std::string text = "(";
    for (std::size_t d = 0; d < shape.size(); ++d) {
        if (d > 0) text += ", ";
        text += std::to_string(shape[d]);
    }
    // A single axis gets Python's trailing comma, so {3} gives "(3,)" and {3, 4} gives "(3, 4)";
    // no axes at all gives "()".
    return text + (shape.size() == 1 ? ",)" : ")");
}

std::vector<std::int64_t> shape_of(const py::array &a) {
    std::vector<std::int64_t> shape;
    for (py::ssize_t d = 0; d < a.ndim(); ++d) shape.push_back(static_cast<std::int64_t>(a.shape(d)));
    return shape;
}

// An array the engine writes into: float64, C-contiguous and writeable, no conversion.
double *writable_table(const py::handle &obj, const std::string &name) {
    return kelvra::bindings::writable_doubles(obj, name).mutable_data();
}

// The borrow below checks nothing, so the handle must already be known to be an array. Callers
// ensure this by passing the result of ensure_doubles or by calling writable_table on the same
// object first.
std::vector<std::int64_t> table_shape(const py::handle &table) {
    py::array a = py::reinterpret_borrow<py::array>(table);
    std::vector<std::int64_t> shape = shape_of(a);
    if (shape.empty()) throw py::value_error("mat must have at least one axis.");
    // An axis of length 0 is refused, so a (0, 3) table never reaches the engine, which would have
    // no cells to average there.
    for (auto s : shape) {
        if (s < 1) throw py::value_error("mat must have at least one cell along every axis; got shape " +
                                         shape_text(shape) + ".");
    }
    return shape;
}

// Weights as a read-only buffer of the table's shape (or none).
std::pair<Doubles, const double *> weights_for(const py::object &w, const std::vector<std::int64_t> &shape) {
    // No weights is expressed as a null pointer beside an empty array.
    if (w.is_none()) return {Doubles(), nullptr};
    Doubles a = kelvra::bindings::ensure_doubles(w, "w");
    // Comparing whole vectors covers rank as well as lengths, so nothing is broadcast: a table of
    // shape (2, 3) refuses weights of shape (6,) or (1, 3).
    if (shape_of(a) != shape) {
        throw py::value_error("w must have the table's shape " + shape_text(shape) + "; got " + shape_text(shape_of(a)) +
                              ".");
    }
    const double *ptr = a.data();
    // Moving the array hands over the reference, not the data, so the pointer stays valid. The
    // caller must keep the first element alive as long as it uses the second, since the array may
    // be a converted copy that nothing else owns.
    return {std::move(a), ptr};
}

std::vector<double *> marginal_buffers(const py::object &margs_obj, const std::vector<std::int64_t> &shape) {
    const std::vector<py::object> margs = kelvra::bindings::sequence_arg(margs_obj, "margs", "arrays");
    if (margs.size() != shape.size()) {
        throw py::value_error("margs must hold one marginal per axis: " + std::to_string(shape.size()) +
                              " expected, got " + std::to_string(margs.size()) + ".");
    }
    std::vector<double *> out;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const py::object &item = margs[i];
        const std::string name = "margs[" + std::to_string(i) + "]";
        // This call comes before the unchecked borrow further down, which relies on the item being
        // an array.
        double *ptr = writable_table(item, name);
        std::vector<std::int64_t> want = shape;
        // Marginal i spans every axis but i. A (4, 3, 5) table needs marginals of shape (3, 5),
        // (4, 5) and (4, 3); a one-axis table needs a 0-d marginal, because nothing is left after
        // the erase.
        want.erase(want.begin() + static_cast<std::ptrdiff_t>(i));
        std::vector<std::int64_t> got = shape_of(py::reinterpret_borrow<py::array>(item));
        if (got != want) {
            throw py::value_error(name + " must have shape " + shape_text(want) + "; got " + shape_text(got) + ".");
        }
        out.push_back(ptr);
    }
    return out;
}

}  // namespace

KELVRA_AREA(purify, "Functional-ANOVA purification of effect tables.") {
    m.def(
        "measure",
        [](const py::object &mat, const py::object &w) {
            Doubles table = kelvra::bindings::ensure_doubles(mat, "mat");
            // A 0-d table must leave here, because table_shape raises for it; the maximum over no
            // axes is minus infinity.
            if (table.ndim() == 0) return -static_cast<double>(INFINITY);
            const auto shape = table_shape(table);
            auto [wbuf, wptr] = weights_for(w, shape);
            // Declared last and so destroyed first: the GIL is held again before the weight buffer
            // and the table drop their references.
            py::gil_scoped_release release;
            return kp::measure(table.data(), wptr, shape);
        },
        py::arg("mat"), py::arg("w") = py::none(),
        "Largest absolute weighted fibre mean over all axes (-inf for a 0-d table).");

    m.def(
        "sweep",
        [](const py::object &mat, const py::object &margs, const py::object &w) {
            // No converted copy is accepted here, so the sweep's writes land in the array the
            // caller passed.
            double *table = writable_table(mat, "mat");
            const auto shape = table_shape(mat);
            auto [wbuf, wptr] = weights_for(w, shape);
            auto marg = marginal_buffers(margs, shape);
            py::gil_scoped_release release;
            kp::sweep(table, wptr, shape, marg);
        },
        py::arg("mat"), py::arg("margs"), py::arg("w") = py::none(),
        "One sweep over all axes, in place; the removed means are added into margs.");

    m.def(
        "purify",
        [](const py::object &mat, const py::object &w, const py::object &margs, const py::object &tol_obj,
           const py::object &max_sweeps_obj) {
            double *table = writable_table(mat, "mat");
            const auto shape = table_shape(mat);
            auto [wbuf, wptr] = weights_for(w, shape);
            auto marg = marginal_buffers(margs, shape);
            const double tol = kelvra::bindings::real_arg(tol_obj, "tol");
            // Written as a negated comparison so that NaN fails too; infinity passes the first
            // test and is caught by the second. Zero is refused because an absolute mean can never
            // be strictly below it.
            if (!(tol > 0.0) || !std::isfinite(tol)) throw py::value_error("tol must be a finite number above 0.");
            const std::int64_t max_sweeps = kelvra::bindings::int_arg(max_sweeps_obj, "max_sweeps");
            // Zero is a valid limit and allows no sweep.
            if (max_sweeps < 0) throw py::value_error("max_sweeps must not be negative.");
            // Declared outside the release scope so that the result survives it; the tuple below
            // creates Python objects and needs the GIL back.
            kp::Outcome out;
            {
                // Non-finite cells or weights throw std::invalid_argument (ValueError)
                // before anything is written.
                py::gil_scoped_release release;
                out = kp::purify(table, wptr, shape, marg, tol, max_sweeps);
            }
            return py::make_tuple(out.n_sweeps, py::array(py::cast(out.measures)), out.converged);
        },
        py::arg("mat"), py::arg("w"), py::arg("margs"), py::arg("tol"), py::arg("max_sweeps"),
        "Measure and sweep until the measure is strictly below tol or max_sweeps sweeps ran. "
        "Returns (n_sweeps, measures, converged).");
}

}  // namespace kelvra_glue_purify
