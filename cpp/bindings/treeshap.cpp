// Python glue of the interventional tree SHAP engine: argument conversion,
// shape checks, GIL release and array allocation. The loops live in
// cpp/src/treeshap.cpp.
#include <pybind11/numpy.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "kelvra/treeshap.hpp"
#include "array_args.hpp"
#include "registry.hpp"

namespace py = pybind11;

namespace {

using kelvra::bindings::Doubles;
using kelvra::bindings::Int64s;
using Flags = py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>;

Doubles matrix(const py::object &obj, const char *name, py::ssize_t p) {
    Doubles a = kelvra::bindings::ensure_doubles(obj, name);
    if (a.ndim() != 2 || (p >= 0 && a.shape(1) != p)) {
        throw py::value_error(std::string(name) + " must be a matrix with one column per feature.");
    }
    return a;
}

std::unique_ptr<kelvra::treeshap::Interventional> build(
        const py::object &feature_obj, const Doubles &threshold, const py::object &missing_obj,
        const py::object &left_obj, const py::object &right_obj, const Doubles &value, const py::object &roots_obj,
        const py::object &background_obj, unsigned n_threads) {
    const Int64s feature = kelvra::bindings::ensure_ints(feature_obj, "feature");
    const Int64s left = kelvra::bindings::ensure_ints(left_obj, "left");
    const Int64s right = kelvra::bindings::ensure_ints(right_obj, "right");
    const Int64s roots = kelvra::bindings::ensure_ints(roots_obj, "roots");
    const Flags missing_left = Flags::ensure(kelvra::bindings::ensure_ints(missing_obj, "missing_left"));
    const py::ssize_t nodes = feature.size();
    for (const py::array *a : {static_cast<const py::array *>(&feature), static_cast<const py::array *>(&threshold),
                               static_cast<const py::array *>(&missing_left), static_cast<const py::array *>(&left),
                               static_cast<const py::array *>(&right), static_cast<const py::array *>(&value)}) {
        if (a->ndim() != 1 || a->size() != nodes) {
            throw py::value_error("feature, threshold, missing_left, left, right and value must have one entry per "
                                  "node.");
        }
    }
    if (roots.ndim() != 1) throw py::value_error("roots must be one-dimensional.");
    const Doubles background = matrix(background_obj, "background", -1);
    if (background.shape(0) < 1) throw py::value_error("background must hold at least one row.");
    const std::size_t m = background.shape(0), p = background.shape(1);
    const kelvra::treeshap::Forest forest{feature.data(), threshold.data(), missing_left.data(), left.data(),
                                          right.data(), value.data(), static_cast<std::size_t>(nodes),
                                          roots.data(), static_cast<std::size_t>(roots.size())};
    try {
        kelvra::treeshap::check_forest(forest, p);
        py::gil_scoped_release release;
        return std::make_unique<kelvra::treeshap::Interventional>(forest, background.data(), m, p, n_threads);
    } catch (const std::invalid_argument &e) {
        throw py::value_error(e.what());
    }
}

py::array_t<double> explain(const kelvra::treeshap::Interventional &engine, const py::object &x_obj,
                            unsigned n_threads) {
    const Doubles x = matrix(x_obj, "x", static_cast<py::ssize_t>(engine.n_features()));
    py::array_t<double> values({x.shape(0), x.shape(1)});
    {
        py::gil_scoped_release release;
        engine.explain(x.data(), static_cast<std::size_t>(x.shape(0)), values.mutable_data(), n_threads);
    }
    return values;
}

}  // namespace

KELVRA_AREA(treeshap, "Exact interventional SHAP values of sums of trees.") {
    py::class_<kelvra::treeshap::Interventional>(
        m, "Interventional",
        "Exact interventional SHAP values of a sum of trees against background rows (m x p), read once.\n"
        "Node k splits on feature[k] (negative: a leaf of value value[k]), x <= threshold[k] going to left[k],\n"
        "larger to right[k], NaN left when missing_left[k]; roots[t] is tree t's root; children come after\n"
        "their parents.")
        .def(py::init(&build), py::arg("feature"), py::arg("threshold"), py::arg("missing_left"), py::arg("left"),
             py::arg("right"), py::arg("value"), py::arg("roots"), py::arg("background"), py::arg("n_threads") = 0)
        .def_property_readonly("base", &kelvra::treeshap::Interventional::base,
                               "The mean of the trees' sums over the background.")
        .def("explain", &explain, py::arg("x"), py::arg("n_threads") = 0,
             "The values of the rows x (n x p): each row's add up to its sum of the trees minus base.");
}
