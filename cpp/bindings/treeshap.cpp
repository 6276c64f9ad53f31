// Python glue of the interventional tree SHAP engine: argument conversion,
// shape checks, GIL release and array allocation. The loops live in
// cpp/src/treeshap.cpp.
#include <pybind11/numpy.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "kelvra/treeshap.hpp"
#include "array_args.hpp"
#include "registry.hpp"

namespace py = pybind11;

// A namespace of its own: the binding files compile together in unity sources.
namespace kelvra_glue_treeshap {

namespace {

using kelvra::bindings::Doubles;
using kelvra::bindings::Int64s;
using kelvra::bindings::Flags;

// What a row of values takes for n players, and the leaves' copies of their
// paths: refused up front when they could not fit in memory.
void require_players_memory(std::size_t n_players, py::ssize_t rows) {
    // Eight bytes for each double, one per player and row. The product is formed in floating point
    // because an integer product of two large counts could wrap to a small number and pass. Zero
    // rows count as one. For 1000 players and 200 rows this asks for 1,600,000 bytes.
    kelvra::bindings::require_memory(8.0 * static_cast<double>(n_players) * static_cast<double>(std::max<py::ssize_t>(rows, 1)),
                                     "n_players=" + std::to_string(n_players) + " for " + std::to_string(rows) +
                                         " rows");
}

// Meant for a forest that has already passed check_forest, as in build, since the count is derived
// from the trees' own links.
void require_path_memory(const kelvra::treeshap::Forest &forest) {
    const double splits = kelvra::treeshap::path_splits(forest);
    // The cast only serves the message: std::to_string on a double would add six decimals to a
    // count.
    kelvra::bindings::require_memory(
        32.0 * splits, "the trees' leaf paths (" + std::to_string(static_cast<long long>(splits)) + " splits)");
}

// A negative p accepts any number of columns. That is used for the background, whose width defines
// the feature count; rows to explain must then match it.
Doubles matrix(const py::object &obj, const char *name, py::ssize_t p) {
    Doubles a = kelvra::bindings::ensure_doubles(obj, name);
    // The dimension test stands first so that shape(1) is read only when a second axis exists.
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

    // Each array is converted once and then held by this object. The checks here cover shapes
    // only; whether the links form proper trees is left to check_forest.
    ForestArgs(const py::object &feature_obj, const py::object &threshold_obj, const py::object &missing_obj,
               const py::object &left_obj, const py::object &right_obj, const py::object &value_obj,
               const py::object &roots_obj)
        : feature(kelvra::bindings::ensure_ints(feature_obj, "feature")),
          left(kelvra::bindings::ensure_ints(left_obj, "left")),
          right(kelvra::bindings::ensure_ints(right_obj, "right")),
          roots(kelvra::bindings::ensure_ints(roots_obj, "roots")),
          threshold(kelvra::bindings::ensure_doubles(threshold_obj, "threshold")),
          value(kelvra::bindings::ensure_doubles(value_obj, "value")),
          missing_left(kelvra::bindings::ensure_flags(missing_obj, "missing_left")) {
        const py::ssize_t nodes = feature.size();
        // Each array needs both tests because size() counts all elements: a 2 x 3 array has size 6
        // and would match 6 nodes. The feature array is in the list for the sake of its own
        // dimension test. The casts give the differently typed arrays one common pointer type for
        // the loop.
        for (const py::array *a : {static_cast<const py::array *>(&feature), static_cast<const py::array *>(&threshold),
                                   static_cast<const py::array *>(&missing_left), static_cast<const py::array *>(&left),
                                   static_cast<const py::array *>(&right), static_cast<const py::array *>(&value)}) {
            if (a->ndim() != 1 || a->size() != nodes) {
                throw py::value_error("feature, threshold, missing_left, left, right and value must have one entry "
                                      "per node.");
            }
        }
        // The roots have one entry per tree, so their length is not compared with the node count.
        if (roots.ndim() != 1) throw py::value_error("roots must be one-dimensional.");
    }

    // The view borrows its pointers, so this ForestArgs must outlive it. The values are matched to
    // the fields by position, and left and right have the same pointer type, so swapping them
    // would compile and mirror every split.
    kelvra::treeshap::Forest forest() const {
        return {feature.data(), threshold.data(), missing_left.data(), left.data(), right.data(), value.data(),
                static_cast<std::size_t>(feature.size()), roots.data(), static_cast<std::size_t>(roots.size())};
    }
};

// The players of the columns: none given, each column is its own.
struct PlayerArgs {
    // Owns the array that players points into, so the two must live and move together.
    Int64s group;
    kelvra::treeshap::Players players;

    // Without a group array this returns early with the default players, and n_players is not even
    // read. That is why its Python default of 0 does no harm there, while 0 is refused once groups
    // are given.
    PlayerArgs(const py::object &group_obj, const py::object &n_players_obj, std::size_t p) {
        if (group_obj.is_none()) return;
        const std::int64_t n_players = kelvra::bindings::int_arg(n_players_obj, "n_players");
        group = kelvra::bindings::ensure_ints(group_obj, "players");
        if (group.ndim() != 1 || static_cast<std::size_t>(group.size()) != p) {
            throw py::value_error("players must have one entry per column.");
        }
        // Must precede the casts to size_t, where -1 would turn into a huge count.
        if (n_players < 1) throw py::value_error("n_players must be positive.");
        // Tests the room for a single row of values; explain repeats the test with the real number
        // of rows.
        require_players_memory(static_cast<std::size_t>(n_players), 1);
        players = {group.data(), static_cast<std::size_t>(n_players)};
    }
};

// The converted arrays are locals and may be freed when this returns, so the engine must have
// taken what it needs from them by the end of its constructor. The unique_ptr passes ownership of
// the engine to the Python object.
std::unique_ptr<kelvra::treeshap::Interventional> build(
        const py::object &feature_obj, const py::object &threshold, const py::object &missing_obj,
        const py::object &left_obj, const py::object &right_obj, const py::object &value, const py::object &roots_obj,
        const py::object &background_obj, const py::object &players_obj, const py::object &n_players,
        const py::object &n_threads_obj) {
    const unsigned n_threads = kelvra::bindings::threads_arg(n_threads_obj);
    const ForestArgs args(feature_obj, threshold, missing_obj, left_obj, right_obj, value, roots_obj);
    const Doubles background = matrix(background_obj, "background", -1);
    // The base is a mean over the background rows and has no value without any.
    if (background.shape(0) < 1) throw py::value_error("background must hold at least one row.");
    const std::size_t m = background.shape(0), p = background.shape(1);
    const PlayerArgs players(players_obj, n_players, p);
    const kelvra::treeshap::Forest forest = args.forest();
    try {
        // The order matters: the forest is checked before its paths are counted, and the memory
        // test comes before the constructor starts its work.
        kelvra::treeshap::check_forest(forest, p);
        kelvra::treeshap::check_players(players.players, p);
        require_path_memory(forest);
        // Declared inside the try block so that, when the constructor throws, unwinding takes the
        // GIL back before the handler runs.
        py::gil_scoped_release release;
        return std::make_unique<kelvra::treeshap::Interventional>(forest, background.data(), m, p, players.players,
                                                                  n_threads);
    } catch (const std::invalid_argument &e) {
        throw py::value_error(e.what());
    }
}

// Takes the background's shape in place of its data, so a caller can ask before creating it. The
// forest and players pass the same checks as in build, but the path memory test is not applied, so
// a forest that build would refuse for that reason can still get a figure.
double estimate(const py::object &feature_obj, const py::object &threshold, const py::object &missing_obj,
                const py::object &left_obj, const py::object &right_obj, const py::object &value,
                const py::object &roots_obj, const py::object &m_obj, const py::object &p_obj,
                const py::object &players_obj, const py::object &n_players, const py::object &n_threads_obj) {
    const std::int64_t m = kelvra::bindings::int_arg(m_obj, "m"), p = kelvra::bindings::int_arg(p_obj, "p");
    const unsigned n_threads = kelvra::bindings::threads_arg(n_threads_obj);
    // Tested before the casts to size_t. At least one row is needed, as in build, while zero
    // columns are let through.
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

// The engine is taken by const reference, and the thread count belongs to this call, independent
// of the one used to build it.
py::array_t<double> explain(const kelvra::treeshap::Interventional &engine, const py::object &x_obj,
                            const py::object &n_threads_obj) {
    const unsigned n_threads = kelvra::bindings::threads_arg(n_threads_obj);
    const Doubles x = matrix(x_obj, "x", static_cast<py::ssize_t>(engine.n_features()));
    // Runs before the array is allocated, so an oversized request ends in this check's own
    // message.
    require_players_memory(engine.n_players(), x.shape(0));
    // The new array is not zeroed, so the engine has to write every entry.
    py::array_t<double> values({x.shape(0), static_cast<py::ssize_t>(engine.n_players())});
    {
        py::gil_scoped_release release;
        engine.explain(x.data(), static_cast<std::size_t>(x.shape(0)), values.mutable_data(), n_threads);
    }
    return values;
}

}  // namespace

KELVRA_AREA(treeshap, "Exact interventional SHAP values of sums of trees.") {
    // The width of the result follows the players and not the columns: with 3 columns and players
    // 0, 0, 1, a matrix of n x 3 gives values of n x 2. If base is 2 and the trees sum to 5 for a
    // row, that row's values add up to 3.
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
    // The forest arguments keep the order used by the constructor, with m and p where the
    // background stands there.
    m.def("estimate_bytes", &estimate, py::arg("feature"), py::arg("threshold"), py::arg("missing_left"),
          py::arg("left"), py::arg("right"), py::arg("value"), py::arg("roots"), py::arg("m"), py::arg("p"),
          py::arg("players") = py::none(), py::arg("n_players") = 0, py::arg("n_threads") = 0,
          "An upper bound of the bytes Interventional holds for the forest against m background rows of p columns.");
}

}  // namespace kelvra_glue_treeshap
