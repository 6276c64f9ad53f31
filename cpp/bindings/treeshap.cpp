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

// The node arrays of a forest, checked to have one entry per node; they stay alive with the caller's objects.
struct ForestArgs {
    Int64s feature, left, right, roots;
    Doubles threshold, value;
    Flags missing_left;

    ForestArgs(const py::object &feature_obj, const Doubles &threshold_in, const py::object &missing_obj,
               const py::object &left_obj, const py::object &right_obj, const Doubles &value_in,
               const py::object &roots_obj)
        : feature(kelvra::bindings::ensure_ints(feature_obj, "feature")),
          left(kelvra::bindings::ensure_ints(left_obj, "left")),
          right(kelvra::bindings::ensure_ints(right_obj, "right")),
          roots(kelvra::bindings::ensure_ints(roots_obj, "roots")), threshold(threshold_in), value(value_in),
          missing_left(Flags::ensure(kelvra::bindings::ensure_ints(missing_obj, "missing_left"))) {
        const py::ssize_t nodes = feature.size();
        for (const py::array *a : {static_cast<const py::array *>(&feature), static_cast<const py::array *>(&threshold),
                                   static_cast<const py::array *>(&missing_left), static_cast<const py::array *>(&left),
                                   static_cast<const py::array *>(&right), static_cast<const py::array *>(&value)}) {
            if (a->ndim() != 1 || a->size() != nodes) {
                throw py::value_error("feature, threshold, missing_left, left, right and value must have one entry "
                                      "per node.");
            }
        }
        if (roots.ndim() != 1) throw py::value_error("roots must be one-dimensional.");
    }

    kelvra::treeshap::Forest forest() const {
        return {feature.data(), threshold.data(), missing_left.data(), left.data(), right.data(), value.data(),
                static_cast<std::size_t>(feature.size()), roots.data(), static_cast<std::size_t>(roots.size())};
    }
};

// The players of the columns: none given, each column is its own.
struct PlayerArgs {
    Int64s group;
    kelvra::treeshap::Players players;

    PlayerArgs(const py::object &group_obj, py::ssize_t n_players, std::size_t p) {
        if (group_obj.is_none()) return;
        group = kelvra::bindings::ensure_ints(group_obj, "players");
        if (group.ndim() != 1 || static_cast<std::size_t>(group.size()) != p) {
            throw py::value_error("players must have one entry per column.");
        }
        if (n_players < 1) throw py::value_error("n_players must be positive.");
        players = {group.data(), static_cast<std::size_t>(n_players)};
    }
};

std::unique_ptr<kelvra::treeshap::Interventional> build(
        const py::object &feature_obj, const Doubles &threshold, const py::object &missing_obj,
        const py::object &left_obj, const py::object &right_obj, const Doubles &value, const py::object &roots_obj,
        const py::object &background_obj, const py::object &players_obj, py::ssize_t n_players,
        unsigned n_threads) {
    const ForestArgs args(feature_obj, threshold, missing_obj, left_obj, right_obj, value, roots_obj);
    const Doubles background = matrix(background_obj, "background", -1);
    if (background.shape(0) < 1) throw py::value_error("background must hold at least one row.");
    const std::size_t m = background.shape(0), p = background.shape(1);
    const PlayerArgs players(players_obj, n_players, p);
    const kelvra::treeshap::Forest forest = args.forest();
    try {
        kelvra::treeshap::check_forest(forest, p);
        kelvra::treeshap::check_players(players.players, p);
        py::gil_scoped_release release;
        return std::make_unique<kelvra::treeshap::Interventional>(forest, background.data(), m, p, players.players,
                                                                  n_threads);
    } catch (const std::invalid_argument &e) {
        throw py::value_error(e.what());
    }
}

double estimate(const py::object &feature_obj, const Doubles &threshold, const py::object &missing_obj,
                const py::object &left_obj, const py::object &right_obj, const Doubles &value,
                const py::object &roots_obj, py::ssize_t m, py::ssize_t p, const py::object &players_obj,
                py::ssize_t n_players, unsigned n_threads) {
    if (m < 1 || p < 0) throw py::value_error("m must be positive and p not negative.");
    const ForestArgs args(feature_obj, threshold, missing_obj, left_obj, right_obj, value, roots_obj);
    const PlayerArgs players(players_obj, n_players, static_cast<std::size_t>(p));
    const kelvra::treeshap::Forest forest = args.forest();
    try {
        kelvra::treeshap::check_forest(forest, static_cast<std::size_t>(p));
        kelvra::treeshap::check_players(players.players, static_cast<std::size_t>(p));
        py::gil_scoped_release release;
        return kelvra::treeshap::estimate_bytes(forest, static_cast<std::size_t>(m), static_cast<std::size_t>(p),
                                                players.players, n_threads);
    } catch (const std::invalid_argument &e) {
        throw py::value_error(e.what());
    }
}

py::array_t<double> explain(const kelvra::treeshap::Interventional &engine, const py::object &x_obj,
                            unsigned n_threads) {
    const Doubles x = matrix(x_obj, "x", static_cast<py::ssize_t>(engine.n_features()));
    py::array_t<double> values({x.shape(0), static_cast<py::ssize_t>(engine.n_players())});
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
        "their parents. With players (one per column, below n_players), the columns of one player are taken\n"
        "from the row or from the background together, and the values are the players'.")
        .def(py::init(&build), py::arg("feature"), py::arg("threshold"), py::arg("missing_left"), py::arg("left"),
             py::arg("right"), py::arg("value"), py::arg("roots"), py::arg("background"), py::arg("players") = py::none(),
             py::arg("n_players") = 0, py::arg("n_threads") = 0)
        .def_property_readonly("base", &kelvra::treeshap::Interventional::base,
                               "The mean of the trees' sums over the background.")
        .def("explain", &explain, py::arg("x"), py::arg("n_threads") = 0,
             "The values of the rows x (n x p), one per player: each row's add up to its sum of the trees minus "
             "base.");
    m.def("estimate_bytes", &estimate, py::arg("feature"), py::arg("threshold"), py::arg("missing_left"),
          py::arg("left"), py::arg("right"), py::arg("value"), py::arg("roots"), py::arg("m"), py::arg("p"),
          py::arg("players") = py::none(), py::arg("n_players") = 0, py::arg("n_threads") = 0,
          "An upper bound of the bytes Interventional holds for the forest against m background rows of p columns.");
}
