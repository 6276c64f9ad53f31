// Python glue of the per-group metric engines: argument conversion, shape
// checks and the result dicts. The arithmetic lives in cpp/src/metrics.cpp.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelvra/metrics.hpp"
#include "array_args.hpp"
#include "registry.hpp"

namespace py = pybind11;

// A namespace of its own: the binding files compile together in unity sources.
namespace kelvra_glue_metrics {
namespace km = kelvra::metrics;

namespace {

using kelvra::bindings::Doubles;
using kelvra::bindings::Int64s;

// These lists fix three things at once: the names accepted, the default set and the order of the
// result dict. A name added here also needs its own branch where the output slots are assigned, or
// its column would be returned uninitialised.
const std::vector<std::string> kRegressionKeys = {"MSE", "MAE", "R2"};
// Used by classification_by_group alone. metric_by_layers and sample_terms match their names
// separately, so a new metric has to be added there too.
const std::vector<std::string> kClassificationKeys = {"ACC", "AUC", "F1", "LogLoss", "Brier"};

// Writes a shape as Python prints a tuple, for error messages: (3,) for one dimension, (2, 3) for
// two and () for a scalar. The trailing comma appears for one dimension only.
std::string shape_text(const py::array &a) {
    std::string text = "(";
    for (py::ssize_t d = 0; d < a.ndim(); ++d) {
        if (d > 0) text += ", ";
        text += std::to_string(a.shape(d));
    }
    return text + (a.ndim() == 1 ? ",)" : ")");
}

// Checks the dimension first, so that shape(0) exists when the length is compared. Without a
// length any size passes, which is how y is checked before it sets n for the other arguments.
void require_vector(const py::array &a, const char *name, std::optional<py::ssize_t> length) {
    if (a.ndim() != 1) {
        throw py::value_error(std::string(name) + " must be a 1-D array; got shape " + shape_text(a) + ".");
    }
    // This tests whether a length was given, not whether it is nonzero: with an expected length of
    // 0, an array of 3 values is still refused.
    if (length && a.shape(0) != *length) {
        throw py::value_error(std::string(name) + " must have one value per row of y: " + std::to_string(*length) +
                              " expected, got " + std::to_string(a.shape(0)) + ".");
    }
}

// Converts before it checks, so lists and other array-likes are judged by the shape of the array
// they become. The name is carried along so that the error tells which argument was wrong.
Doubles doubles(const py::handle &obj, const char *name, std::optional<py::ssize_t> length) {
    Doubles a = kelvra::bindings::ensure_doubles(obj, name);
    require_vector(a, name, length);
    return a;
}

// Keeps a missing argument apart from an empty array. None becomes nullopt and reaches the engine
// as a null pointer, while an empty array has to match n like any other.
std::optional<Doubles> optional_doubles(const py::object &obj, const char *name, py::ssize_t length) {
    if (obj.is_none()) return std::nullopt;
    return doubles(obj, name, length);
}

// Group labels must already be integers: a cast from floats would silently
// truncate 1.5 to group 1.
Int64s integer_labels(const py::handle &obj, const std::string &name, py::ssize_t length) {
    // ensure gives back an empty handle on failure instead of throwing, hence the test that
    // follows. The array is taken in its own dtype, as converting straight to integers would hide
    // that the labels were floats.
    py::array raw = py::array::ensure(obj);
    if (!raw) throw py::value_error(name + " must be an array of integer labels.");
    require_vector(raw, name.c_str(), length);
    const char kind = raw.dtype().kind();
    // Signed and unsigned integers pass; floats and bools do not. An empty array is let through
    // whatever its dtype, because numpy makes an empty list a float64 array and there is no label
    // in it to truncate.
    if (raw.size() > 0 && kind != 'i' && kind != 'u') {
        throw py::value_error(name + " must hold integer labels; got dtype " + kelvra::bindings::dtype_text(raw) +
                              ".");
    }
    // Only after the dtype check is the conversion to 64-bit integers made, the one type the
    // engines read.
    return kelvra::bindings::ensure_ints(raw, name);
}

std::optional<Int64s> group_labels(const py::object &obj, py::ssize_t length) {
    // No labels means a single group holding all the rows, so this is not an error.
    if (obj.is_none()) return std::nullopt;
    return integer_labels(obj, "group", length);
}

// Per group: one output per metric and the engine's accumulators and sort offsets.
constexpr double kBytesPerGroup = 8.0 * 24;

void require_group_memory(std::size_t n_groups, const std::string &what) {
    // The factor is 8 * 24 = 192 bytes, so a million groups are reckoned at 192 MB. The product is
    // formed in double, where a huge group count cannot wrap around to a small one.
    kelvra::bindings::require_memory(kBytesPerGroup * static_cast<double>(n_groups), what);
}

// The pointer is borrowed from the optional's array, so callers keep the optional in a local
// variable until the engine has finished.
const double *data_or_null(const std::optional<Doubles> &a) { return a ? a->data() : nullptr; }

// The requested keys of one metric family, in the family's order.
std::vector<std::string> wanted_keys(const py::object &metrics, const std::vector<std::string> &family) {
    // None selects the whole family, whereas an empty sequence selects nothing and leads to an
    // empty result dict.
    if (metrics.is_none()) return family;
    // A string is itself a sequence of strings. Without this test "MSE" would be walked letter by
    // letter and reported as the unknown metric 'M'.
    if (py::isinstance<py::str>(metrics)) {
        throw py::value_error("metrics must be a sequence of metric names, not one name.");
    }
    std::vector<std::string> asked;
    for (const py::handle &item : metrics) {
        if (!py::isinstance<py::str>(item)) throw py::value_error("metrics must hold metric names.");
        const std::string name = py::cast<std::string>(item);
        // Unknown names are refused instead of skipped, so a misspelt metric cannot silently go
        // missing from the result.
        if (std::find(family.begin(), family.end(), name) == family.end()) {
            std::string known;
            for (const auto &key : family) known += (known.empty() ? "" : ", ") + key;
            throw py::value_error("Unknown metric '" + name + "'; expected one of " + known + ".");
        }
        asked.push_back(name);
    }
    // Walks the family and not the request, which fixes the order and drops repeats: a request for
    // R2, MSE, R2 gives MSE, R2. Each key therefore gets one column.
    std::vector<std::string> keys;
    for (const auto &key : family) {
        if (std::find(asked.begin(), asked.end(), key) != asked.end()) keys.push_back(key);
    }
    return keys;
}

// The grouping as the engines take it. Without labels each row belongs to group 0. count is the
// length of each output column and may exceed the number of labels that occur. The struct owns the
// label array, so it has to live until the engine returns.
struct Groups {
    std::optional<Int64s> labels;
    std::size_t count;
};

// Settles the group count from one of three sources: the caller's n_groups if given, else the
// labels, else 1. Labels 0, 2, 2 without n_groups give 3 groups, the middle one empty.
Groups resolve_groups(const py::object &group, const py::object &n_groups, py::ssize_t n) {
    // Starts from a count of 1, which is the answer when neither labels nor n_groups are given.
    Groups g{group_labels(group, n), 1};
    if (!n_groups.is_none()) {
        // Read once as a signed number just to give a negative count its own message, then again
        // as an unsigned count.
        if (kelvra::bindings::int_arg(n_groups, "n_groups") < 0) throw py::value_error("n_groups must be non-negative.");
        g.count = kelvra::bindings::count_arg(n_groups, "n_groups");
        // A count from the caller need not bear any relation to the number of rows, so its memory
        // is checked before the columns are allocated. The labels are not compared with it here.
        require_group_memory(g.count, "n_groups=" + std::to_string(g.count));
    } else if (g.labels) {
        const std::int64_t *labels = g.labels->data();
        // Covers just the scan of the labels and ends with this branch, so the lock is held again
        // when the struct is returned.
        py::gil_scoped_release release;
        g.count = km::infer_n_groups(labels, static_cast<std::size_t>(n));
    }
    return g;
}

// A new column of per-group values in the result dict; the engine fills it.
double *add_column(py::dict &result, const std::string &key, std::size_t count) {
    // Left uninitialised, since the engine is to write one value per group.
    py::array_t<double> values(static_cast<py::ssize_t>(count));
    // Stores a reference to the same array, not a copy. That keeps the memory alive after the
    // local handle is gone, and it is why the pointer returned below stays valid while the dict
    // exists.
    result[py::str(key)] = values;
    return values.mutable_data();
}

py::dict regression_by_group(const py::object &y_obj, const py::object &pred_obj, const py::object &weight_obj,
                             const py::object &group_obj, const py::object &n_groups,
                             const py::object &metrics) {
    // y is converted first and without an expected length: its own length becomes n, which the
    // other arrays are then held to.
    const Doubles y = doubles(y_obj, "y", std::nullopt);
    const py::ssize_t n = y.shape(0);
    const Doubles pred = doubles(pred_obj, "pred", n);
    const auto weight = optional_doubles(weight_obj, "weight", n);
    // Groups and metric names are resolved before any column is allocated, because the columns
    // need the count and a bad argument should fail early.
    const Groups groups = resolve_groups(group_obj, n_groups, n);
    const auto keys = wanted_keys(metrics, kRegressionKeys);

    py::dict result;
    // Slots of metrics that were not asked for keep the struct's initial value, which is how the
    // engine learns what to compute.
    km::RegressionOutputs out;
    for (const auto &key : keys) {
        // One column is created per wanted key, and its pointer goes to the slot of the same name.
        // keys comes from the checked family, so exactly one of the tests below matches.
        double *slot = add_column(result, key, groups.count);
        if (key == "MSE") out.mse = slot;
        if (key == "MAE") out.mae = slot;
        if (key == "R2") out.r2 = slot;
    }
    // The pointers are fetched while the lock is held; the arrays behind them are locals that stay
    // in place through the call. A null weight pointer stands for equal weights.
    const double *y_data = y.data(), *pred_data = pred.data(), *w_data = data_or_null(weight);
    const std::int64_t *g_data = groups.labels ? groups.labels->data() : nullptr;
    {
        // Released in a block of its own, because returning the dict is Python work again. The
        // engine writes straight into the arrays the dict already holds.
        py::gil_scoped_release release;
        km::regression_by_group(y_data, pred_data, w_data, g_data, static_cast<std::size_t>(n), groups.count, out);
    }
    return result;
}

py::dict classification_by_group(const py::object &y_obj, const py::object &proba_obj,
                                 const py::object &weight_obj, const py::object &group_obj,
                                 const py::object &n_groups, const py::object &threshold_obj,
                                 const py::object &label_obj, const py::object &metrics) {
    // Read even when label is given, so a threshold that is not a number is an error in either
    // case.
    const double threshold = kelvra::bindings::real_arg(threshold_obj, "threshold");
    const Doubles y = doubles(y_obj, "y", std::nullopt);
    const py::ssize_t n = y.shape(0);
    const Doubles proba = doubles(proba_obj, "proba", n);
    const auto weight = optional_doubles(weight_obj, "weight", n);
    // When given, these predicted classes replace the comparison of proba with threshold for ACC
    // and F1. The other metrics go on scoring proba.
    const auto label = optional_doubles(label_obj, "label", n);
    const Groups groups = resolve_groups(group_obj, n_groups, n);
    const auto keys = wanted_keys(metrics, kClassificationKeys);

    py::dict result;
    km::ClassificationOutputs out;
    // Same scheme as in regression_by_group, with one slot per classification metric. Leaving a
    // slot unset saves work, above all for AUC, which needs a sort.
    for (const auto &key : keys) {
        double *slot = add_column(result, key, groups.count);
        if (key == "ACC") out.acc = slot;
        if (key == "AUC") out.auc = slot;
        if (key == "F1") out.f1 = slot;
        if (key == "LogLoss") out.log_loss = slot;
        if (key == "Brier") out.brier = slot;
    }
    // label and weight may each be null, independently of one another, and the engine is told so
    // by the pointer alone.
    const double *y_data = y.data(), *p_data = proba.data(), *l_data = data_or_null(label),
                 *w_data = data_or_null(weight);
    const std::int64_t *g_data = groups.labels ? groups.labels->data() : nullptr;
    {
        py::gil_scoped_release release;
        km::classification_by_group(y_data, p_data, l_data, w_data, g_data, static_cast<std::size_t>(n),
                                    groups.count, threshold, out);
    }
    return result;
}

// Gives the unreduced values, one per row, with no weights and no groups. For squared error, y = 3
// and pred = 1 give the term 4. The caller can then form weighted means over any selection of
// rows.
py::array_t<double> sample_terms(const py::object &metric_obj, const py::object &y_obj, const py::object &pred_obj,
                                 const py::object &threshold_obj) {
    const std::string metric = kelvra::bindings::str_arg(metric_obj, "metric");
    const double threshold = kelvra::bindings::real_arg(threshold_obj, "threshold");
    km::Term term;
    // The name is resolved before the arrays are converted, so an unknown metric fails at once.
    // R2, AUC and F1 are missing because they are not means of per-row terms. term is set in each
    // branch that does not throw.
    if (metric == "MSE") {
        term = km::Term::SquaredError;
    } else if (metric == "MAE") {
        term = km::Term::AbsoluteError;
    } else if (metric == "ACC") {
        term = km::Term::Correct;
    } else if (metric == "LogLoss") {
        term = km::Term::LogLoss;
    } else if (metric == "Brier") {
        term = km::Term::Brier;
    } else {
        throw py::value_error("Unknown additive metric '" + metric +
                              "'; expected one of MSE, MAE, ACC, LogLoss, Brier.");
    }
    const Doubles y = doubles(y_obj, "y", std::nullopt);
    const py::ssize_t n = y.shape(0);
    const Doubles pred = doubles(pred_obj, "pred", n);
    // As long as y, and uninitialised until the engine fills it.
    py::array_t<double> terms(n);
    double *out = terms.mutable_data();
    const double *y_data = y.data(), *pred_data = pred.data();
    {
        py::gil_scoped_release release;
        km::sample_terms(term, y_data, pred_data, static_cast<std::size_t>(n), threshold, out);
    }
    return terms;
}

// Evaluates one metric for several groupings of the same rows, where the functions above evaluate
// several metrics for one grouping. Targets and scores are converted once and shared by the
// layers. There are no weights and no threshold, so ACC and F1 expect ready-made class labels as
// score.
py::array_t<double> metric_by_layers(const py::object &metric_obj, const py::object &y_obj, const py::object &score_obj,
                                     const py::object &labels_obj, const py::object &n_groups_obj) {
    const std::string metric = kelvra::bindings::str_arg(metric_obj, "metric");
    // Static, so the table is built on the first call and then reused. found points into it and
    // therefore stays valid while the lock is released.
    static const std::vector<std::pair<std::string, km::LayerMetric>> kNames = {
        {"MSE", km::LayerMetric::MSE}, {"MAE", km::LayerMetric::MAE},       {"R2", km::LayerMetric::R2},
        {"ACC", km::LayerMetric::ACC}, {"AUC", km::LayerMetric::AUC},       {"F1", km::LayerMetric::F1},
        {"LogLoss", km::LayerMetric::LogLoss}, {"Brier", km::LayerMetric::Brier}};
    const auto found = std::find_if(kNames.begin(), kNames.end(), [&](const auto &e) { return e.first == metric; });
    if (found == kNames.end()) {
        throw py::value_error("Unknown metric '" + metric + "'; expected one of MSE, MAE, R2, ACC, AUC, F1, LogLoss, "
                              "Brier.");
    }
    const Doubles y = doubles(y_obj, "y", std::nullopt);
    const py::ssize_t n = y.shape(0);
    // One score array serves whichever metric was chosen; whether it holds predictions,
    // probabilities or class labels is up to the caller.
    const Doubles score = doubles(score_obj, "score", n);
    // One array per layer, read in place: stacking them would copy every label.
    std::vector<Int64s> layers;
    const auto items = kelvra::bindings::sequence_arg(labels_obj, "labels", "integer label arrays");
    for (std::size_t l = 0; l < items.size(); ++l) {
        // Each layer passes the same dtype and length checks as group labels elsewhere. The index
        // goes into the name, so an error points to labels[2], for instance, and not to the whole
        // sequence.
        layers.push_back(integer_labels(items[l], "labels[" + std::to_string(l) + "]", n));
    }
    const py::ssize_t n_layers = static_cast<py::ssize_t>(layers.size());
    const Int64s counts = kelvra::bindings::ensure_ints(n_groups_obj, "n_groups");
    // The counts must be given, one per layer; unlike in resolve_groups they are not inferred from
    // the labels. No layers and an empty n_groups agree with each other and give an empty result.
    if (counts.ndim() != 1 || counts.shape(0) != n_layers) {
        throw py::value_error("n_groups must hold one group count per layer.");
    }
    std::vector<std::size_t> n_groups(static_cast<std::size_t>(n_layers));
    // Bare pointers into the arrays that layers owns. They are collected once that vector is
    // complete, and it has to outlive the engine call.
    std::vector<const std::int64_t *> label_data(static_cast<std::size_t>(n_layers));
    std::size_t total = 0;
    for (py::ssize_t l = 0; l < n_layers; ++l) {
        // Tested before the cast below, where a negative count would turn into a huge unsigned
        // one.
        if (counts.at(l) < 0) throw py::value_error("n_groups must be non-negative.");
        n_groups[l] = static_cast<std::size_t>(counts.at(l));
        label_data[l] = layers[l].data();
        // The running total fixes the layout of the output: counts 2 and 3 give 5 values, with
        // layer 0 at positions 0 and 1 and layer 1 at positions 2 to 4.
        total += n_groups[l];
        // Checked inside the loop on the sum so far, so the call stops at the first layer that
        // exceeds the limit and before anything is allocated for the groups.
        require_group_memory(total, "n_groups summing to " + std::to_string(total));
    }
    // One flat array for the layers together, since their group counts may differ and would not
    // fit a rectangular shape.
    py::array_t<double> out(static_cast<py::ssize_t>(total));
    double *out_data = out.mutable_data();
    const double *y_data = y.data(), *score_data = score.data();
    {
        py::gil_scoped_release release;
        // The engine gets the group counts along with the pointers, from which it can find where
        // each layer's values begin in out_data.
        km::metric_by_layers(found->second, y_data, score_data, label_data.data(), static_cast<std::size_t>(n),
                             n_groups.size(), n_groups.data(), out_data);
    }
    return out;
}

}  // namespace

KELVRA_AREA(metrics, "Weighted model metrics evaluated for many row groups in one pass.") {
    // n_groups has no default here, in contrast to the functions below, because the caller needs
    // the counts to split the flat result again.
    m.def("metric_by_layers", &metric_by_layers, py::arg("metric"), py::arg("y"), py::arg("score"),
          py::arg("labels"), py::arg("n_groups"),
          R"doc(One metric of the groups of several labellings of the same unweighted rows.

Parameters
----------
metric : str
    "MSE", "MAE", "R2", "ACC", "AUC", "F1", "LogLoss" or "Brier".
y, score : 1-D arrays of length n
    Targets and scores: predictions (regression), probabilities of class 1
    (AUC, LogLoss, Brier) or predicted labels 0/1 (ACC, F1).
labels : sequence of L 1-D integer arrays of length n
    Layer l labels every row with its group, in 0..n_groups[l]-1.
n_groups : 1-D integer array of length L
    Number of groups of each layer.

Returns
-------
float64 array of length sum(n_groups)
    The groups' values, layer after layer, as ``regression_by_group`` and
    ``classification_by_group`` give them. The layers run on the package's
    threads, with the interpreter lock released.)doc");
    // Optional arguments default to None and not to an empty array, as the code above tells the
    // two apart.
    m.def("regression_by_group", &regression_by_group, py::arg("y"), py::arg("pred"), py::arg("weight") = py::none(),
          py::arg("group") = py::none(), py::arg("n_groups") = py::none(), py::arg("metrics") = py::none(),
          R"doc(Weighted regression metrics of every group, in one pass over the rows.

Parameters
----------
y, pred : 1-D arrays of length n
    Targets and predictions.
weight : 1-D array of length n, optional
    Finite non-negative sample weights; None weighs every row 1.
group : 1-D integer array of length n, optional
    Group label of each row, in 0..n_groups-1; None puts every row in group 0.
n_groups : int, optional
    Number of groups G; defaults to max(group) + 1 (1 without labels).
    Labels that never occur give empty groups.
metrics : sequence of str, optional
    Subset of "MSE", "MAE", "R2" to compute; all by default.

Returns
-------
dict
    {"MSE", "MAE", "R2"} (in this order, restricted to ``metrics``), each a
    float64 array of length G equal to scikit-learn's mean_squared_error,
    mean_absolute_error and r2_score with ``sample_weight`` on the group's rows.
    An empty group or one of zero total weight gets NaN; R2 of a group of fewer
    than two rows is NaN, and of a constant target 1.0 when predicted exactly,
    else 0.0.

Raises
------
ValueError
    On shapes that differ, a group label outside 0..G-1, non-integer labels or
    negative or non-finite weights.
)doc");

    // threshold and label are both optional and may be given together, in which case label wins.
    m.def("classification_by_group", &classification_by_group, py::arg("y"), py::arg("proba"),
          py::arg("weight") = py::none(), py::arg("group") = py::none(), py::arg("n_groups") = py::none(),
          py::arg("threshold") = 0.5, py::arg("label") = py::none(), py::arg("metrics") = py::none(),
          R"doc(Weighted binary-classification metrics of every group, in one pass.

Parameters
----------
y : 1-D array of length n
    True classes, 0 or 1.
proba : 1-D array of length n
    Predicted probability of class 1, in [0, 1]. AUC, LogLoss and Brier score it.
weight : 1-D array of length n, optional
    Finite non-negative sample weights; None weighs every row 1.
group : 1-D integer array of length n, optional
    Group label of each row, in 0..n_groups-1; None puts every row in group 0.
n_groups : int, optional
    Number of groups G; defaults to max(group) + 1 (1 without labels).
threshold : float, default 0.5
    ACC and F1 score the predicted labels ``proba > threshold`` (a model's
    ``predict`` at 0.5) ...
label : 1-D array of length n, optional
    ... unless the predicted labels (0 or 1) are given here; threshold is then
    not used.
metrics : sequence of str, optional
    Subset of "ACC", "AUC", "F1", "LogLoss", "Brier"; all by default. Leaving
    out "AUC" skips the sort it needs.

Returns
-------
dict
    {"ACC", "AUC", "F1", "LogLoss", "Brier"} (in this order, restricted to
    ``metrics``), each a float64 array of length G equal to scikit-learn's
    accuracy_score, roc_auc_score, f1_score, log_loss (labels [0, 1], the
    probabilities clipped to [eps, 1 - eps]) and brier_score_loss with
    ``sample_weight`` on the group's rows. An empty group or one of zero total
    weight gets NaN; so does AUC of a group lacking a class among its rows of
    positive weight. F1 of a group with no positive row, true or predicted, is
    0.0. Tied scores count as half-ordered pairs in AUC. A NaN probability makes
    its group's AUC, LogLoss and Brier NaN and predicts class 0.

Raises
------
ValueError
    On shapes that differ, classes other than 0 and 1, probabilities outside
    [0, 1], a group label outside 0..G-1, or negative or non-finite weights.
)doc");

    // threshold is accepted for any metric, so callers can pass the same arguments whichever name
    // they choose.
    m.def("sample_terms", &sample_terms, py::arg("metric"), py::arg("y"), py::arg("pred"),
          py::arg("threshold") = 0.5,
          R"doc(Per-sample terms of an additive metric; their weighted mean is the metric.

Parameters
----------
metric : str
    "MSE" (squared error), "MAE" (absolute error), "ACC" (1.0 when the
    predicted label ``pred > threshold`` equals y, else 0.0; labels 0/1 are
    their own prediction), "LogLoss" (minus the log of the probability given
    to the true class, clipped to [eps, 1 - eps]) or "Brier" ((y - pred)^2).
y, pred : 1-D arrays of length n
    Targets and predictions: values for MSE and MAE; classes 0/1 and predicted
    labels or probabilities for ACC; classes 0/1 and probabilities of class 1
    in [0, 1] for LogLoss and Brier.
threshold : float, default 0.5
    Only used by "ACC".

Returns
-------
numpy.ndarray
    float64 array of length n.
)doc");
}

}  // namespace kelvra_glue_metrics
