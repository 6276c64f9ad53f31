// Python glue of the resilience engines: argument conversion and shape checks.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kelvra/resilience.hpp"
#include "array_args.hpp"
#include "registry.hpp"

namespace py = pybind11;

// A namespace of its own: the binding files compile together in unity sources.
namespace kelvra_glue_resilience {
namespace kr = kelvra::resilience;
namespace ks = kelvra::subset_scoring;

namespace {

using kelvra::bindings::Doubles;
using kelvra::bindings::Int64s;

// Checks the rank first, because shape(0) has no meaning on a 0-d array and pybind11 throws its
// own index error there. With length set to std::nullopt the rank alone is checked; the array then
// defines a length that later arguments are compared with.
void require_length(const py::array &a, const char *name, std::optional<py::ssize_t> length) {
    if (a.ndim() != 1) throw py::value_error(std::string(name) + " must be a 1-D array.");
    if (length && a.shape(0) != *length) {
        throw py::value_error(std::string(name) + " must have " + std::to_string(*length) + " entries, got " +
                              std::to_string(a.shape(0)) + ".");
    }
}

// Converts first and checks the shape of the result, so a list is judged by the array it becomes.
// Callers take raw pointers from the returned array and must keep it alive until the engine has
// finished with them.
Doubles vector_of_doubles(const py::handle &obj, const char *name, std::optional<py::ssize_t> length) {
    Doubles a = kelvra::bindings::ensure_doubles(obj, name);
    require_length(a, name, length);
    return a;
}

Int64s vector_of_ints(const py::handle &obj, const char *name, std::optional<py::ssize_t> length) {
    Int64s a = kelvra::bindings::ensure_ints(obj, name);
    require_length(a, name, length);
    return a;
}

// The local metric has no value until metric_from_name succeeds, so a false result must end in the
// throw before the variable is read.
ks::Metric metric_of(const std::string &name) {
    ks::Metric metric;
    if (!ks::metric_from_name(name, &metric)) {
        throw py::value_error("Unknown metric '" + name +
                              "'; expected one of MSE, MAE, R2, ACC, AUC, F1, LogLoss, Brier.");
    }
    return metric;
}

// Gives back one group id per row plus the group count. By the rule in the docstring, 10 distinct
// values with bins = 4 start their bins at 0, 2, 5 and 7 (2.5 and 7.5 are cut down), so the bins
// hold 2, 3, 2 and 3 rows.
py::tuple immutable_groups(const py::object &column_obj, const py::object &bins_obj) {
    const Doubles column = vector_of_doubles(column_obj, "column", std::nullopt);
    const std::int64_t bins = kelvra::bindings::int_arg(bins_obj, "bins");
    // Has to come before the cast to std::size_t below, where a bins of -1 would turn into a huge
    // positive count.
    if (bins < 1) throw py::value_error("bins must be a positive integer.");
    py::array_t<std::int64_t> group(column.shape(0));
    std::int64_t *out = group.mutable_data();
    std::size_t n_groups = 0;
    {
        // The inner block ends the release before make_tuple, which creates Python objects and
        // needs the interpreter lock. The array and its pointer are obtained beforehand for the
        // same reason.
        py::gil_scoped_release release;
        n_groups = kr::immutable_groups(column.data(), static_cast<std::size_t>(column.shape(0)),
                                        static_cast<std::size_t>(bins), out);
    }
    return py::make_tuple(group, n_groups);
}

// Sorts the rows into a ranking once and then cuts that ranking for each fraction, so a further
// alpha costs a selection and not another sort. The outer list follows the order of alphas,
// repeats included.
py::list stratified_worst(const py::object &worstness_obj, const py::object &group_obj, const py::object &n_groups_obj,
                          const py::object &alphas_obj) {
    const std::int64_t n_groups = kelvra::bindings::int_arg(n_groups_obj, "n_groups");
    const Doubles worstness = vector_of_doubles(worstness_obj, "worstness", std::nullopt);
    const py::ssize_t n = worstness.shape(0);
    const Int64s group = vector_of_ints(group_obj, "group", n);
    const Doubles alphas = vector_of_doubles(alphas_obj, "alphas", std::nullopt);
    // Stands before the memory request and the cast to std::size_t, both of which need a
    // non-negative count. Zero groups pass. The product below is formed in double, so a very large
    // n_groups gives a large number instead of overflowing an integer.
    if (n_groups < 0) throw py::value_error("n_groups must be non-negative.");
    // Each group keeps its rows' range and count.
    kelvra::bindings::require_memory(24.0 * static_cast<double>(n_groups), "n_groups=" + std::to_string(n_groups));
    kr::GroupRanking ranking;
    {
        py::gil_scoped_release release;
        ranking = kr::rank_within_groups(worstness.data(), group.data(), static_cast<std::size_t>(n),
                                         static_cast<std::size_t>(n_groups));
    }
    py::list result;
    for (py::ssize_t a = 0; a < alphas.shape(0); ++a) {
        const double alpha = alphas.at(a);
        // worst_total sizes the array that take_worst fills, so both calls must get the same
        // ranking and the same alpha. Groups of 5 and 3 rows with alpha 0.5 give int(2.5) +
        // int(1.5) = 2 + 1 = 3 entries.
        py::array_t<std::int64_t> chosen(static_cast<py::ssize_t>(kr::worst_total(ranking, alpha)));
        std::int64_t *out = chosen.mutable_data();
        {
            // Released anew for each fraction, since allocating chosen and appending it to the
            // list both need the lock.
            py::gil_scoped_release release;
            kr::take_worst(ranking, alpha, out);
        }
        result.append(chosen);
    }
    return result;
}

// Collects the row sets as pointer and length pairs, so the engine can work through them without
// touching Python objects. The length of y fixes the length of pred and weight, and the number of
// sets fixes that of want_remaining.
py::tuple subset_pair_scores(const py::object &metric_obj, const py::object &y_obj, const py::object &pred_obj,
                             const py::object &weight_obj, const py::object &sets_obj, const py::object &want_obj) {
    const ks::Metric metric = metric_of(kelvra::bindings::str_arg(metric_obj, "metric"));
    const Doubles y = vector_of_doubles(y_obj, "y", std::nullopt);
    const py::ssize_t n = y.shape(0);
    const Doubles pred = vector_of_doubles(pred_obj, "pred", n);
    std::optional<Doubles> weight;
    if (!weight_obj.is_none()) weight = vector_of_doubles(weight_obj, "weight", n);
    // A Python string also counts as a sequence, so it is excluded by name; otherwise it would be
    // walked character by character. A generator or a Python set is not a sequence and is refused
    // here.
    if (!py::isinstance<py::sequence>(sets_obj) || py::isinstance<py::str>(sets_obj)) {
        throw py::value_error("sets must be a sequence of integer arrays.");
    }
    // Owns the converted arrays while the RowSet entries below hold bare pointers into them, so it
    // must outlive the engine call. Growing this vector moves the array handles but not the numpy
    // buffers they refer to.
    std::vector<Int64s> arrays;
    std::size_t s_index = 0;
    for (const py::handle &item : sets_obj) {
        // Positions: numpy would read an array of booleans as a mask, never as rows 0 and 1.
        const std::string set_name = "sets[" + std::to_string(s_index++) + "]";
        Int64s positions = kelvra::bindings::ensure_positions(item, set_name);
        require_length(positions, set_name.c_str(), std::nullopt);
        arrays.push_back(positions);
    }
    const auto n_sets = static_cast<py::ssize_t>(arrays.size());
    const Int64s want = vector_of_ints(want_obj, "want_remaining", n_sets);
    std::vector<kr::RowSet> sets;
    std::vector<std::uint8_t> flags;
    for (py::ssize_t s = 0; s < n_sets; ++s) {
        sets.push_back({arrays[static_cast<std::size_t>(s)].data(),
                        static_cast<std::size_t>(arrays[static_cast<std::size_t>(s)].shape(0))});
        // Any nonzero entry becomes 1. The flags are bytes because std::vector<bool> packs its
        // bits and has no data() pointer to hand to the engine.
        flags.push_back(want.at(s) != 0);
    }
    py::array_t<double> worst(n_sets), remaining(n_sets);
    double *worst_out = worst.mutable_data(), *remaining_out = remaining.mutable_data();
    // A null pointer tells the engine that the caller passed None for weight.
    const double *w = weight ? weight->data() : nullptr;
    {
        py::gil_scoped_release release;
        kr::subset_pair_scores(metric, y.data(), pred.data(), w, static_cast<std::size_t>(n), sets.data(),
                               sets.size(), flags.data(), worst_out, remaining_out);
    }
    return py::make_tuple(worst, remaining);
}

}  // namespace

// The names in py::arg are the keywords Python callers use, and they are matched to the C++
// parameters by position. Reordering parameters in a function above therefore means reordering its
// names here too.
KELVRA_AREA(resilience, "Worst-sample selection and scoring of the resilience diagnostics.") {
    m.def("immutable_groups", &immutable_groups, py::arg("column"), py::arg("bins"),
          R"doc(Groups of an immutable feature: by value below bins distinct values, else equal-count bins.

Parameters
----------
column : 1-D array of length n
    The feature's values.
bins : int
    Number of equal-count bins (positive).

Returns
-------
(group, n_groups)
    group: int64 array, the group id of each row. With fewer distinct values
    than ``bins`` (every NaN counting as one value) the ids number the distinct
    values in ascending order and a NaN row gets -1 (it equals no value).
    Otherwise bin i holds the positions int(n * (1 / bins) * i) up to the next
    bin's start (n for the last bin) of the stable ascending order of the
    values. n_groups: the number of distinct values, or bins.
)doc");

    m.def("stratified_worst", &stratified_worst, py::arg("worstness"), py::arg("group"), py::arg("n_groups"),
          py::arg("alphas"),
          R"doc(Worst rows within every group, for several fractions at once.

Parameters
----------
worstness : 1-D array of length n
    Score per row; larger is worse. NaN ranks above every number.
group : 1-D integer array of length n
    Group id of each row in 0..n_groups-1; a negative id puts the row in no group.
n_groups : int
    Number of groups.
alphas : 1-D array
    The fractions.

Returns
-------
list of int64 arrays, one per fraction
    Groups in id order; from each group of m rows its int(m * alpha) rows of
    largest worstness (at most m), worst first. Equal scores come in
    descending position: numpy's ``argsort(kind="stable")`` reversed.
)doc");

    // No argument has a default, so a caller without weights must pass weight=None explicitly.
    m.def("subset_pair_scores", &subset_pair_scores, py::arg("metric"), py::arg("y"), py::arg("pred"),
          py::arg("weight"), py::arg("sets"), py::arg("want_remaining"),
          R"doc(A metric on several row sets and on their complements.

Parameters
----------
metric : str
    "MSE", "MAE", "R2", "ACC", "AUC", "F1", "LogLoss" or "Brier".
y, pred : 1-D arrays of length n
    Targets and predictions (values, 0/1 labels for ACC and F1, class-1
    probabilities for AUC, LogLoss and Brier).
weight : 1-D array of length n or None
    Finite non-negative sample weights.
sets : sequence of 1-D integer arrays
    The row sets: positions in 0..n-1.
want_remaining : 1-D integer array, one per set
    0 skips the complement of that set (its score is NaN).

Returns
-------
(worst, remaining) : two float64 arrays, one entry per set
    The metric on each set and on the rows not in it, equal to the metrics
    engine (scikit-learn's functions with ``sample_weight``); an empty set
    scores NaN.
)doc");
}

}  // namespace kelvra_glue_resilience
