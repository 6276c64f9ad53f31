// Python glue of the tree-effect engines: array checks, then the loops of
// cpp/src/xgbtree.cpp with the GIL released.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "array_args.hpp"
#include "kelvra/xgbtree.hpp"
#include "registry.hpp"

namespace py = pybind11;

// A namespace of its own: the binding files compile together in unity sources.
namespace kelvra_glue_xgbtree {
namespace kx = kelvra::xgbtree;

namespace {

using kelvra::bindings::Doubles;
using kelvra::bindings::Int64s;
using Bytes = kelvra::bindings::Flags;

// Integer arrays must hold integers and flags 0/1 (a cast would truncate
// node 1.5 to node 1); values any real numbers.
template <typename A>
A converted(const py::handle &obj, const char *name) {
    // The choice is made at compile time from A, so the caller's template argument alone decides
    // which values are accepted. Int64s and Bytes have their own branch and any other type falls
    // through to the doubles branch.
    if constexpr (std::is_same_v<A, Int64s>) {
        return kelvra::bindings::ensure_ints(obj, name);
    } else if constexpr (std::is_same_v<A, Bytes>) {
        return kelvra::bindings::ensure_flags(obj, name);
    } else {
        return kelvra::bindings::ensure_doubles(obj, name);
    }
}

// Converts one argument, then checks its shape. A negative length, the default, switches the
// length check off, so a caller that derives a length from data must make sure it cannot be
// negative. The returned array owns or references the buffer, so callers keep it in a local for as
// long as they use its data() pointer.
template <typename A>
A vector_arg(const py::handle &obj, const char *name, py::ssize_t length = -1) {
    A a = converted<A>(obj, name);
    if (a.ndim() != 1) throw py::value_error(std::string(name) + " must be a 1-D array.");
    if (length >= 0 && a.shape(0) != length) {
        throw py::value_error(std::string(name) + " must have " + std::to_string(length) + " entries; got " +
                              std::to_string(a.shape(0)) + ".");
    }
    return a;
}

// Only the number of dimensions is checked here: a matrix with no rows or no columns passes. The
// column count is taken from shape(1) by the callers, which is valid only after this check.
Doubles matrix_arg(const py::handle &obj) {
    Doubles a = kelvra::bindings::ensure_doubles(obj, "X");
    if (a.ndim() != 2) throw py::value_error("X must be a 2-D array.");
    return a;
}

// Copies the vector into a new numpy array, so the result does not depend on the engine's vector
// staying alive. It creates a Python object and must therefore run with the GIL held.
template <typename T>
py::array_t<T> to_array(const std::vector<T> &v) {
    py::array_t<T> a(static_cast<py::ssize_t>(v.size()));
    std::copy(v.begin(), v.end(), a.mutable_data());
    return a;
}

// The effects batch with its buffers kept alive for the engine call.
struct EffectsArgs {
    // These arrays are members, not constructor locals, because view holds bare pointers into
    // them. They must live as long as the view is used.
    Int64s fidx, axis_offsets, grid_offsets;
    Doubles grids;
    kx::Effects view;
    // Filled from the checked view. Its last entry is used by the bindings as the total number of
    // cells over all effects.
    std::vector<std::int64_t> offsets;

    EffectsArgs(const py::handle &fidx_obj, const py::handle &axis_obj, const py::handle &grids_obj,
                const py::handle &grid_off_obj, std::int64_t n_cols) {
        // axis_offsets comes first because the expected lengths of fidx and grid_offsets are
        // derived from it. With axis_offsets [0, 1, 3] there are 2 effects and 3 axes, so fidx
        // needs 3 entries and grid_offsets 4.
        axis_offsets = vector_arg<Int64s>(axis_obj, "axis_offsets");
        // An empty array would make n_effects -1 and leave no ao[0] to read below.
        if (axis_offsets.shape(0) < 1) throw py::value_error("axis_offsets must have at least one entry.");
        const std::int64_t n_effects = axis_offsets.shape(0) - 1;
        const std::int64_t *ao = axis_offsets.data();
        for (std::int64_t e = 0; e < n_effects; ++e) {
            if (ao[e + 1] < ao[e]) throw py::value_error("axis_offsets must be non-decreasing.");
        }
        // Together with the non-decreasing check this makes n_axes zero or more. A negative value
        // passed on as a length would turn off the check in vector_arg.
        if (ao[0] != 0) throw py::value_error("axis_offsets must start at 0.");
        const std::int64_t n_axes = ao[n_effects];
        fidx = vector_arg<Int64s>(fidx_obj, "fidx", n_axes);
        grid_offsets = vector_arg<Int64s>(grid_off_obj, "grid_offsets", n_axes + 1);
        grids = vector_arg<Doubles>(grids_obj, "grids");
        const std::int64_t *go = grid_offsets.data();
        for (std::int64_t a = 0; a < n_axes; ++a) {
            if (go[a + 1] < go[a]) throw py::value_error("grid_offsets must be non-decreasing.");
        }
        // The last offset has to match exactly, so grids can have neither missing nor surplus
        // values at its end.
        if (go[n_axes] != grids.shape(0)) throw py::value_error("grid_offsets must end at the length of grids.");
        view.n_effects = n_effects;
        view.axis_offsets = ao;
        view.fidx = fidx.data();
        view.grid_offsets = go;
        view.grids = grids.data();
        // Runs once every pointer and count of the view is set, and before the table sizes are
        // computed from it.
        kx::check_effects(view, n_cols);
        offsets = kx::table_offsets(view);
    }
};

}  // namespace

KELVRA_AREA(xgbtree, "Boosted-tree rules, effect tables and their evaluation.") {
    m.def(
        "extract_rules",
        [](const py::object &tree, const py::object &node, const py::object &is_leaf, const py::object &feature,
           const py::object &threshold, const py::object &yes, const py::object &no, const py::object &value) {
            Int64s t = vector_arg<Int64s>(tree, "tree");
            // The tree column sets the row count, and the seven other columns must match it, since
            // the engine receives a single n_rows for all of them.
            const py::ssize_t n = t.shape(0);
            Int64s nd = vector_arg<Int64s>(node, "node", n);
            Bytes leaf = vector_arg<Bytes>(is_leaf, "is_leaf", n);
            Int64s f = vector_arg<Int64s>(feature, "feature", n);
            Doubles thr = vector_arg<Doubles>(threshold, "threshold", n);
            Int64s y = vector_arg<Int64s>(yes, "yes", n);
            Int64s no_ = vector_arg<Int64s>(no, "no", n);
            Doubles v = vector_arg<Doubles>(value, "value", n);
            kx::NodeTable table;
            // The table borrows the buffers of the arrays above, which stay in scope until the
            // lambda returns.
            table.n_rows = n;
            table.tree = t.data();
            table.node = nd.data();
            table.is_leaf = leaf.data();
            table.feature = f.data();
            table.threshold = thr.data();
            table.yes = y.data();
            table.no = no_.data();
            table.value = v.data();
            kx::Rules rules;
            {
                // The engine sees only raw pointers and C++ vectors, so it can run without the
                // GIL. The block closes before the dict is built, because creating Python objects
                // needs the lock again.
                py::gil_scoped_release release;
                rules = kx::extract_rules(table);
            }
            py::dict out;
            out["rule_tree"] = to_array(rules.tree);
            out["rule_value"] = to_array(rules.value);
            out["split_offsets"] = to_array(rules.split_offsets);
            out["split_feature"] = to_array(rules.split_feature);
            out["split_lb"] = to_array(rules.split_lb);
            out["split_ub"] = to_array(rules.split_ub);
            out["constant_sum"] = rules.constant_sum;
            return out;
        },
        py::arg("tree"), py::arg("node"), py::arg("is_leaf"), py::arg("feature"), py::arg("threshold"),
        py::arg("yes"), py::arg("no"), py::arg("value"),
        "Leaf rules of every tree of a node table, as flat arrays, and the sum of the single-leaf trees.");

    m.def(
        "accumulate_boxes",
        [](const py::object &out, const py::object &out_offsets, const py::object &shapes,
           const py::object &shape_offsets, const py::object &rule_effect, const py::object &bound_offsets,
           const py::object &lo, const py::object &hi, const py::object &values) {
            // Nothing is returned from this binding: the caller sees the result only through the
            // memory of out.
            py::array_t<double> buf = kelvra::bindings::writable_doubles(out, "out");
            Int64s so = vector_arg<Int64s>(shape_offsets, "shape_offsets");
            if (so.shape(0) < 1) throw py::value_error("shape_offsets must have at least one entry.");
            const std::int64_t n_effects = so.shape(0) - 1;
            Int64s oo = vector_arg<Int64s>(out_offsets, "out_offsets", n_effects + 1);
            Int64s sh = vector_arg<Int64s>(shapes, "shapes");
            for (std::int64_t e = 0; e < n_effects; ++e) {
                // Each effect's range must lie inside shapes. With shape_offsets [0, 2, 3] and 3
                // entries in shapes, effect 0 reads entries 0 and 1 and effect 1 reads entry 2.
                if (so.data()[e] < 0 || so.data()[e] > so.data()[e + 1] || so.data()[e + 1] > sh.shape(0)) {
                    throw py::value_error("shape_offsets do not fit shapes.");
                }
                if (oo.data()[e] < 0 || oo.data()[e + 1] < oo.data()[e]) {
                    throw py::value_error("out_offsets must be non-decreasing from 0.");
                }
            }
            // Compared with the total element count of out, whatever its number of dimensions. A
            // larger buffer is accepted.
            if (oo.data()[n_effects] > buf.size()) throw py::value_error("out is too small for the tables.");
            Int64s re = vector_arg<Int64s>(rule_effect, "rule_effect");
            const std::int64_t n_rules = re.shape(0);
            Int64s bo = vector_arg<Int64s>(bound_offsets, "bound_offsets", n_rules + 1);
            // bound_offsets [0, 2, 3] describes two rules, the first with two bounds and the
            // second with one. n_bounds is then 3, and lo and hi must have 3 entries each.
            for (std::int64_t r = 0; r < n_rules; ++r) {
                if (bo.data()[r] < 0 || bo.data()[r + 1] < bo.data()[r]) {
                    throw py::value_error("bound_offsets must be non-decreasing from 0.");
                }
            }
            const std::int64_t n_bounds = bo.data()[n_rules];
            Int64s l = vector_arg<Int64s>(lo, "lo", n_bounds);
            Int64s h = vector_arg<Int64s>(hi, "hi", n_bounds);
            Doubles v = vector_arg<Doubles>(values, "values", n_rules);
            double *data = buf.mutable_data();
            // No inner block here: the release lasts to the end of the lambda. Being declared
            // last, it is destroyed first, so the GIL is held again when the arrays above drop
            // their references. Code added below this line must not touch Python objects.
            py::gil_scoped_release release;
            kx::accumulate_boxes(data, oo.data(), sh.data(), so.data(), n_effects, n_rules, re.data(), bo.data(),
                                 l.data(), h.data(), v.data());
        },
        py::arg("out"), py::arg("out_offsets"), py::arg("shapes"), py::arg("shape_offsets"), py::arg("rule_effect"),
        py::arg("bound_offsets"), py::arg("lo"), py::arg("hi"), py::arg("values"),
        "Add each rule's value to the cells of its box, in place in out.");

    m.def(
        "cell_counts",
        [](const py::object &X, const py::object &fidx, const py::object &axis_offsets, const py::object &grids,
           const py::object &grid_offsets) {
            Doubles x = matrix_arg(X);
            EffectsArgs ef(fidx, axis_offsets, grids, grid_offsets, x.shape(1));
            // One flat array for the tables of all effects; the offsets returned with it tell the
            // caller where each table lies.
            py::array_t<std::int64_t> counts(static_cast<py::ssize_t>(ef.offsets.back()));
            // A new array_t has uninitialised memory, so the counts are set to zero before the
            // engine gets them.
            std::fill(counts.mutable_data(), counts.mutable_data() + counts.size(), 0);
            std::int64_t *c = counts.mutable_data();
            {
                py::gil_scoped_release release;
                kx::cell_counts(x.data(), x.shape(0), x.shape(1), ef.view, c);
            }
            return py::make_tuple(counts, to_array(ef.offsets));
        },
        py::arg("X"), py::arg("fidx"), py::arg("axis_offsets"), py::arg("grids"), py::arg("grid_offsets"),
        "Rows per cell of every effect (histogram semantics). Returns (counts, table_offsets).");

    m.def(
        "evaluate",
        [](const py::object &X, const py::object &fidx, const py::object &axis_offsets, const py::object &grids,
           const py::object &grid_offsets, const py::object &values, const py::object &single_precision_obj,
           const py::object &per_effect_obj) {
            const bool single_precision = kelvra::bindings::bool_arg(single_precision_obj, "single_precision");
            const bool per_effect = kelvra::bindings::bool_arg(per_effect_obj, "per_effect");
            Doubles x = matrix_arg(X);
            EffectsArgs ef(fidx, axis_offsets, grids, grid_offsets, x.shape(1));
            // One value per cell, in the same flat layout as the counts from cell_counts for the
            // same effects.
            Doubles v = vector_arg<Doubles>(values, "values", ef.offsets.back());
            const py::ssize_t n = x.shape(0);
            // For 100 rows and 3 effects the result has shape (100, 3) with per_effect and (100,)
            // without. There is no zero fill, so the memory holds arbitrary values when the engine
            // receives it.
            py::array_t<double> out = per_effect ? py::array_t<double>({n, static_cast<py::ssize_t>(ef.view.n_effects)})
                                                 : py::array_t<double>(n);
            double *o = out.mutable_data();
            {
                py::gil_scoped_release release;
                kx::evaluate(x.data(), n, x.shape(1), ef.view, v.data(), single_precision, per_effect, o);
            }
            return out;
        },
        py::arg("X"), py::arg("fidx"), py::arg("axis_offsets"), py::arg("grids"), py::arg("grid_offsets"),
        py::arg("values"), py::arg("single_precision") = true, py::arg("per_effect") = false,
        "Value of every effect at every row: the per-row sum, or one column per effect.");

    m.def(
        "merge_small_bins",
        [](const py::object &counts, const py::object &min_count_obj) {
            const double min_count = kelvra::bindings::real_arg(min_count_obj, "min_count");
            // Counts are taken as doubles, so fractional counts such as sums of weights are
            // accepted too.
            Doubles c = vector_arg<Doubles>(counts, "counts");
            // The smallest group must be well defined: NaN compares with nothing.
            for (py::ssize_t i = 0; i < c.shape(0); ++i) {
                if (std::isnan(c.data()[i])) throw py::value_error("counts must not hold NaN");
            }
            // Declared outside the block so that the labels outlive it and are copied to numpy
            // with the GIL held.
            std::vector<std::int64_t> labels;
            {
                py::gil_scoped_release release;
                labels = kx::merge_small_bins(c.data(), c.shape(0), min_count);
            }
            return to_array(labels);
        },
        py::arg("counts"), py::arg("min_count"),
        "Group label per bin after merging neighbouring bins that hold fewer than min_count rows.");
}

}  // namespace kelvra_glue_xgbtree
