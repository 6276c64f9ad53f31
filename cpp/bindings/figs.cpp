// Python glue of the tree-sum leaf engine: shape checks, GIL release and
// array allocation. The loops live in cpp/src/figs.cpp.
#include <pybind11/numpy.h>

#include <cstdint>
#include <string>

#include "kelvra/figs.hpp"
#include "array_args.hpp"
#include "registry.hpp"

namespace py = pybind11;

// A namespace of its own: the binding files compile together in unity sources.
namespace kelvra_glue_figs {

namespace {

using kelvra::bindings::Doubles;
using kelvra::bindings::Int64s;

// Checks all shapes, node links and row targets while the GIL is held, so that the engine can then
// work on raw pointers without it. The results are indexed by node, not by row.
py::tuple newton_node_values(const py::object &leaf_obj, const py::object &newton_obj, const py::object &gradient_obj,
                             const py::object &own_obj, const py::object &left_obj, const py::object &right_obj,
                             const py::object &penalty_obj, const py::object &max_step_obj) {
    const Doubles newton = kelvra::bindings::ensure_doubles(newton_obj, "newton");
    const Doubles gradient = kelvra::bindings::ensure_doubles(gradient_obj, "gradient");
    const Doubles own = kelvra::bindings::ensure_doubles(own_obj, "own");
    const double penalty = kelvra::bindings::real_arg(penalty_obj, "penalty");
    const double max_step = kelvra::bindings::real_arg(max_step_obj, "max_step");
    const Int64s leaf = kelvra::bindings::ensure_ints(leaf_obj, "leaf");
    const Int64s left = kelvra::bindings::ensure_ints(left_obj, "children_left");
    const Int64s right = kelvra::bindings::ensure_ints(right_obj, "children_right");
    // size() is defined for any number of dimensions, so both counts can be taken before the
    // dimension test below.
    const py::ssize_t n = leaf.size(), nodes = left.size();
    if (leaf.ndim() != 1 || newton.ndim() != 1 || gradient.ndim() != 1 || own.ndim() != 1 || left.ndim() != 1 ||
        right.ndim() != 1) {
        throw py::value_error("every array must be one-dimensional.");
    }
    if (newton.size() != n || gradient.size() != n || own.size() != n) {
        throw py::value_error("leaf, newton, gradient and own must have one entry per row.");
    }
    if (right.size() != nodes) throw py::value_error("children_left and children_right must have one entry per node.");
    // The comparisons are negated so that NaN is refused too: NaN >= 0 is false, and its negation
    // throws.
    if (!(penalty >= 0) || !(max_step > 0)) throw py::value_error("penalty must be >= 0 and max_step > 0.");
    const std::int64_t *l = left.data(), *r = right.data(), *rows = leaf.data();
    // Each split node's children must come after it, which rules out cycles. With left {1, -1, -1}
    // and right {2, -1, -1} node 0 passes; a left child of 0 at node 0 would fail because 0 <= 0.
    for (py::ssize_t k = 0; k < nodes; ++k) {
        // A negative left child alone marks a leaf; the right entry of such a node is not looked
        // at.
        const bool is_leaf = l[k] < 0;
        if (!is_leaf && (l[k] <= k || r[k] <= k || l[k] >= nodes || r[k] >= nodes)) {
            throw py::value_error("node " + std::to_string(k) + " has a child outside the nodes after it.");
        }
    }
    for (py::ssize_t i = 0; i < n; ++i) {
        // The range tests must stay ahead of l[rows[i]], which would otherwise read outside the
        // array. For left {1, -1, -1}, rows may hold 1 or 2; 0 is a split node and 3 is past the
        // end.
        if (rows[i] < 0 || rows[i] >= nodes || l[rows[i]] >= 0) {
            throw py::value_error("row " + std::to_string(i) + " does not reach a leaf of the tree.");
        }
    }
    // Allocation creates Python objects, so it happens before the GIL is released.
    py::array_t<double> value(nodes), weight(nodes);
    {
        // Only raw pointers and plain numbers are used in this scope. It closes before make_tuple,
        // which needs the GIL again.
        py::gil_scoped_release release;
        kelvra::figs::newton_node_values(rows, newton.data(), gradient.data(), own.data(), static_cast<std::size_t>(n),
                                         l, r, static_cast<std::size_t>(nodes), penalty, max_step,
                                         value.mutable_data(), weight.mutable_data());
    }
    return py::make_tuple(value, weight);
}

}  // namespace

KELVRA_AREA(figs, "Penalised Newton values of the leaves of the logistic tree sums.") {
    m.def("newton_node_values", &newton_node_values, py::arg("leaf"), py::arg("newton"), py::arg("gradient"),
          py::arg("own"), py::arg("children_left"), py::arg("children_right"), py::arg("penalty"),
          py::arg("max_step"),
          "(value, weight) per node: each reached leaf its mean own log-odds plus the bounded step\n"
          "G / (H + penalty); each split node the H-weighted mean of its leaves; weight is H.");
}

}  // namespace kelvra_glue_figs
