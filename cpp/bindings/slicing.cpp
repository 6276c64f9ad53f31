// Python glue of the histogram slicing engines: argument checks, conversion
// of the flat results into numpy arrays. The searches live in cpp/src/slicing.cpp.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <optional>
#include <string>
#include <vector>

#include "kelvra/slicing.hpp"
#include "array_args.hpp"
#include "registry.hpp"

namespace py = pybind11;

// A namespace of its own: the binding files compile together in unity sources.
namespace kelvra_glue_slicing {
namespace ks = kelvra::slicing;

namespace {

using kelvra::bindings::Doubles;
using kelvra::bindings::Int64s;
using Bools = py::array_t<bool, py::array::c_style | py::array::forcecast>;

// Converts one argument to a 1-D array of the wanted type, or raises a ValueError that names it.
// Callers pass no length for the array that sets the size and that array's length for those that
// must match it, so a mismatch is caught before a raw pointer reaches an engine.
template <typename Array>
Array vector_arg(const py::handle &obj, const char *name, std::optional<py::ssize_t> length) {
    // Array::ensure reports a failed conversion by returning an empty handle with the Python error
    // cleared, not by throwing, so the next line has to test it before anything else touches the
    // array.
    Array a = Array::ensure(kelvra::bindings::ensure_numeric(obj, name));
    if (!a) throw py::value_error(std::string(name) + " must be an array of numbers.");
    // The dimension test comes before the length test because a 0-d scalar has no shape(0) to
    // compare.
    if (a.ndim() != 1) {
        throw py::value_error(std::string(name) + " must be a 1-D array; got " + std::to_string(a.ndim()) +
                              " dimensions.");
    }
    // With a wanted length of 5 and an array of 4, the message ends in "must have 5 values, got
    // 4."
    if (length && a.shape(0) != *length) {
        throw py::value_error(std::string(name) + " must have " + std::to_string(*length) + " values, got " +
                              std::to_string(a.shape(0)) + ".");
    }
    return a;
}

// None means the column is absent and gives nullopt. An empty array is a different case: it is
// present with length 0, and passes only when the expected length is 0 too.
std::optional<Doubles> optional_doubles(const py::object &obj, const char *name, py::ssize_t length) {
    if (obj.is_none()) return std::nullopt;
    return vector_arg<Doubles>(obj, name, length);
}

// The pointer is borrowed from the array inside the optional, so it is valid only while that
// optional lives. Null is how an absent column is handed to the engine.
const double *ptr(const std::optional<Doubles> &a) { return a ? a->data() : nullptr; }

// A slice column: any 1-D float64 array, a strided view (a column of a
// row-major matrix) included, is read in place; other inputs are converted.
struct SliceColumn {
    // Holds a reference to the array, whether the caller's own or a converted copy, so that data()
    // stays valid.
    py::array_t<double> array;
    // Counted in doubles, not in bytes as numpy counts: value i lies at data()[i * stride].
    std::size_t stride = 1;
    py::ssize_t size() const { return array.shape(0); }
    const double *data() const { return array.data(); }
};

// Avoids copying a column when its layout can be described by a positive whole number of doubles
// between values. The array type used here leaves out c_style, which would demand contiguous data
// and so force a copy of each matrix column.
SliceColumn slice_column(const py::handle &obj, const std::string &name, std::optional<py::ssize_t> length) {
    using Strided = py::array_t<double, py::array::forcecast>;
    Strided a = kelvra::bindings::ensure_strided_doubles(kelvra::bindings::ensure_numeric(obj, name), name);
    if (a.ndim() != 1) {
        throw py::value_error(name + " must be a 1-D array; got " + std::to_string(a.ndim()) + " dimensions.");
    }
    if (length && a.shape(0) != *length) {
        throw py::value_error(name + " must have " + std::to_string(*length) + " values, got " +
                              std::to_string(a.shape(0)) + ".");
    }
    SliceColumn column;
    // numpy gives strides in bytes. A column of a row-major matrix with 3 double columns has a
    // step of 24, and 24 / 8 gives a stride of 3.
    const py::ssize_t step = a.strides(0);
    const auto item = static_cast<py::ssize_t>(sizeof(double));
    // With no value or a single one there is no second value to step to, so the reported step does
    // not matter and the stride stays 1.
    if (a.shape(0) <= 1 || step == item) {
        // The step must be positive because the stride is stored unsigned, and divisible by 8
        // because the engine moves in whole doubles. A step of 16 passes with stride 2; steps of
        // -8, 12 and 0 (a broadcast scalar) fall through to the copy.
        column.array = a;
    } else if (step > 0 && step % item == 0) {
        column.array = a;
        column.stride = static_cast<std::size_t>(step / item);
    } else {
        // The stride keeps its default of 1, which matches the copy's layout and not that of the
        // input.
        column.array = Doubles::ensure(a);  // reversed or unaligned: a contiguous copy
    }
    return column;
}

// None selects scoring by per-row scores and is mapped here, so metric_from_name sees only
// strings. The type test comes first so that a number, say, gives a ValueError with a clear text
// instead of a pybind11 cast error.
ks::Metric metric_arg(const py::object &metric) {
    if (metric.is_none()) return ks::Metric::None;
    if (!py::isinstance<py::str>(metric)) throw py::value_error("metric must be a metric name or None.");
    return ks::metric_from_name(py::cast<std::string>(metric));
}

// Arrays of one data part, kept alive while the engine runs.
struct PartArgs {
    // The one column that is always present; its length is the row count that the others must
    // match.
    SliceColumn c0;
    std::optional<SliceColumn> c1;
    std::optional<Doubles> scores, y, pred, weight;

    // c0 is converted first, in the initialiser list, because its length n is what each later
    // column is checked against. The prefix only shapes the messages: with "train_", a bad y is
    // reported as train_y.
    PartArgs(const py::object &c0_obj, const py::object &c1_obj, const py::object &scores_obj,
             const py::object &y_obj, const py::object &pred_obj, const py::object &weight_obj,
             ks::Metric metric, const std::string &prefix)
        : c0(slice_column(c0_obj, prefix + "c0", std::nullopt)) {
        const py::ssize_t n = c0.size();
        if (!c1_obj.is_none()) c1 = slice_column(c1_obj, prefix + "c1", n);
        // The temporary string behind c_str() lives until the end of the full expression, so the
        // name is valid throughout the call. Storing the pointer for later use would leave it
        // dangling.
        scores = optional_doubles(scores_obj, (prefix + "scores").c_str(), n);
        y = optional_doubles(y_obj, (prefix + "y").c_str(), n);
        pred = optional_doubles(pred_obj, (prefix + "pred").c_str(), n);
        weight = optional_doubles(weight_obj, (prefix + "weight").c_str(), n);
        // Which columns are required depends on the metric: scores without one, y and pred with
        // one. The weight is optional in both cases. Columns that the chosen mode does not require
        // are still converted, length-checked and passed on when given.
        if (metric == ks::Metric::None && !scores) {
            throw py::value_error(prefix + "scores are needed when no metric is given.");
        }
        if (metric != ks::Metric::None && (!y || !pred)) {
            throw py::value_error(prefix + "y and " + prefix + "pred are needed to score with a metric.");
        }
    }

    // Builds a plain view with borrowed pointers. The PartArgs object has to outlive the Part and
    // the engine call that uses it, so callers keep it in a named local and never call part() on a
    // temporary.
    ks::Part part() const {
        ks::Part p;
        p.n = static_cast<std::size_t>(c0.size());
        p.c0 = c0.data();
        p.c0_stride = c0.stride;
        // Without a second column, the c1 fields keep the defaults that Part gives them.
        if (c1) {
            p.c1 = c1->data();
            p.c1_stride = c1->stride;
        }
        p.scores = ptr(scores);
        p.y = ptr(y);
        p.pred = ptr(pred);
        p.weight = ptr(weight);
        return p;
    }
};

// Copies the values into memory owned by the numpy array, so the vector can be dropped afterwards.
// It allocates a Python object and therefore must run with the GIL held.
template <typename T>
py::array_t<T> to_array(const std::vector<T> &values) {
    py::array_t<T> a(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), a.mutable_data());
    return a;
}

// Gathers one field of every record into its own array, turning a list of structs into columns.
// The field is chosen by a pointer to member, and its type decides the dtype, so changing a
// field's type in the struct changes the dtype that Python sees. No records give an empty array.
template <typename Record, typename Field>
py::array_t<Field> column(const std::vector<Record> &records, Field Record::*field) {
    py::array_t<Field> a(static_cast<py::ssize_t>(records.size()));
    Field *out = a.mutable_data();
    for (std::size_t i = 0; i < records.size(); ++i) out[i] = records[i].*field;
    return a;
}

// Every key is set whatever the search found, so a search without rules yields arrays of length 0
// and not missing keys. Arrays within one inner dict are read from the same vector and so line up
// by index; those of different inner dicts need not have equal lengths.
py::dict result_dict(const ks::SearchResult &r) {
    py::dict rules, boxes, stats, out;
    rules["lb1"] = column(r.rules, &ks::Rule::lb1);
    rules["ub1"] = column(r.rules, &ks::Rule::ub1);
    rules["lb2"] = column(r.rules, &ks::Rule::lb2);
    rules["ub2"] = column(r.rules, &ks::Rule::ub2);
    rules["value"] = column(r.rules, &ks::Rule::value);
    rules["count"] = column(r.rules, &ks::Rule::count);
    rules["zero"] = column(r.rules, &ks::Rule::zero);
    boxes["lb1"] = column(r.boxes, &ks::Box::lb1);
    boxes["ub1"] = column(r.boxes, &ks::Box::ub1);
    boxes["lb2"] = column(r.boxes, &ks::Box::lb2);
    boxes["ub2"] = column(r.boxes, &ks::Box::ub2);
    boxes["lb2q"] = column(r.boxes, &ks::Box::lb2q);
    boxes["ub2q"] = column(r.boxes, &ks::Box::ub2q);
    stats["lb1"] = column(r.bin_stats, &ks::BinStat::lb1);
    stats["ub1"] = column(r.bin_stats, &ks::BinStat::ub1);
    stats["lb2"] = column(r.bin_stats, &ks::BinStat::lb2);
    stats["ub2"] = column(r.bin_stats, &ks::BinStat::ub2);
    stats["support"] = column(r.bin_stats, &ks::BinStat::support);
    out["edges"] = to_array(r.edges);
    out["rules"] = rules;
    out["boxes"] = boxes;
    out["bin_stats"] = stats;
    return out;
}

// Only bins has its range checked here; the other three are just converted to real numbers. Both
// searches use this function, so they treat the settings alike.
ks::Settings settings_of(const py::object &bins_obj, const py::object &min_samples, const py::object &score_sign,
                         const py::object &threshold_value, ks::Metric metric) {
    const std::int64_t bins = kelvra::bindings::int_arg(bins_obj, "bins");
    if (bins < 1) throw py::value_error("bins must be a positive integer.");
    ks::Settings s;
    s.bins = bins;
    s.min_samples = kelvra::bindings::real_arg(min_samples, "min_samples");
    // The sign sets which side of the threshold counts, by the rule sign * score <= sign *
    // threshold. With threshold 0.7 and sign 1, a score of 0.6 is weak. With sign -1, a score of
    // 0.9 is weak because -0.9 <= -0.7, which suits metrics where larger is worse.
    s.score_sign = kelvra::bindings::real_arg(score_sign, "score_sign");
    s.threshold_value = kelvra::bindings::real_arg(threshold_value, "threshold_value");
    s.metric = metric;
    return s;
}

// Works in three stages: Python arguments are converted with the GIL held, the engine runs without
// it on plain pointers and values, and the result is turned into dicts once it is held again.
py::dict weak_search(const py::object &c0, const py::object &c1, const py::object &scores, const py::object &y,
                     const py::object &pred, const py::object &weight, const py::object &bins,
                     const py::object &min_samples, const py::object &score_sign, const py::object &threshold_value,
                     const py::object &metric_obj) {
    // Needed before the arrays, because PartArgs decides from the metric which of them are
    // required.
    const ks::Metric metric = metric_arg(metric_obj);
    const PartArgs args(c0, c1, scores, y, pred, weight, metric, "");
    const ks::Settings s = settings_of(bins, min_samples, score_sign, threshold_value, metric);
    // The part points into args, which stays in scope until the function returns.
    const ks::Part part = args.part();
    ks::SearchResult result;
    {
        // No Python object may be created, changed or released inside this block. Leaving it, by
        // an exception too, takes the GIL back.
        py::gil_scoped_release release;
        result = ks::weak_search(part, s);
    }
    return result_dict(result);
}

py::dict overfit_search(const py::object &train_c0, const py::object &test_c0, const py::object &train_y,
                        const py::object &test_y, const py::object &train_pred, const py::object &test_pred,
                        const py::object &train_c1, const py::object &test_c1, const py::object &train_weight,
                        const py::object &test_weight, const py::object &bins, const py::object &min_samples,
                        const py::object &score_sign, const py::object &threshold_value,
                        const py::object &metric_obj) {
    // This search takes no scores, so a metric is the only way to score a row. Without this test
    // PartArgs would complain about missing train_scores, an argument that the caller cannot pass.
    if (metric_obj.is_none()) throw py::value_error("the overfit search needs a metric.");
    const ks::Metric metric = metric_arg(metric_obj);
    // Comparing the two None tests is true when exactly one column is given; both or neither go
    // through.
    if (train_c1.is_none() != test_c1.is_none()) {
        throw py::value_error("train_c1 and test_c1 must be given together.");
    }
    // Each part is checked against the length of its own c0, so train and test may have different
    // row counts. The py::none() stands in the scores position.
    const PartArgs train(train_c0, train_c1, py::none(), train_y, train_pred, train_weight, metric, "train_");
    const PartArgs test(test_c0, test_c1, py::none(), test_y, test_pred, test_weight, metric, "test_");
    const ks::Settings s = settings_of(bins, min_samples, score_sign, threshold_value, metric);
    const ks::Part train_part = train.part(), test_part = test.part();
    ks::SearchResult result;
    {
        py::gil_scoped_release release;
        result = ks::overfit_search(train_part, test_part, s);
    }
    return result_dict(result);
}

// Bounds of a set of boxes, with entry r of each array belonging to box r. The second bounds exist
// as a trio or not at all, so code that finds lb2 present may rely on ub2 and closed2.
struct BoxArgs {
    // Members are initialised in the order they are declared, and the checks of ub1 and closed1
    // read lb1.shape(0), so lb1 must stay declared first.
    Doubles lb1, ub1;
    Bools closed1;
    std::optional<Doubles> lb2, ub2;
    std::optional<Bools> closed2;
    // Declared last and so set after the arrays, which is why the initialisers above use
    // lb1.shape(0) instead. The constructor body can use it.
    py::ssize_t count;

    BoxArgs(const py::object &lb1_obj, const py::object &ub1_obj, const py::object &closed1_obj,
            const py::object &lb2_obj, const py::object &ub2_obj, const py::object &closed2_obj)
        : lb1(vector_arg<Doubles>(lb1_obj, "lb1", std::nullopt)),
          ub1(vector_arg<Doubles>(ub1_obj, "ub1", lb1.shape(0))),
          closed1(vector_arg<Bools>(kelvra::bindings::ensure_flags(closed1_obj, "closed1"), "closed1", lb1.shape(0))),
          count(lb1.shape(0)) {
        const bool any2 = !lb2_obj.is_none() || !ub2_obj.is_none() || !closed2_obj.is_none();
        if (any2) {
            // Reached when at least one of the three is given; a None among them then means the
            // trio is incomplete.
            if (lb2_obj.is_none() || ub2_obj.is_none() || closed2_obj.is_none()) {
                throw py::value_error("lb2, ub2 and closed2 must be given together.");
            }
            lb2 = vector_arg<Doubles>(lb2_obj, "lb2", count);
            ub2 = vector_arg<Doubles>(ub2_obj, "ub2", count);
            closed2 = vector_arg<Bools>(kelvra::bindings::ensure_flags(closed2_obj, "closed2"), "closed2", count);
        }
    }
};

// Tests rows against boxes on one column or two. The second column and the second bounds are
// optional in Python but have to agree, and each absent array is passed to the engine as a null
// pointer.
py::tuple region_members(const py::object &lb1, const py::object &ub1, const py::object &closed1,
                         const py::object &c0_obj, const py::object &lb2, const py::object &ub2,
                         const py::object &closed2, const py::object &c1_obj) {
    const BoxArgs boxes(lb1, ub1, closed1, lb2, ub2, closed2);
    const Doubles c0 = vector_arg<Doubles>(c0_obj, "c0", std::nullopt);
    const auto c1 = optional_doubles(c1_obj, "c1", c0.shape(0));
    // Looking at lb2 alone is enough, because BoxArgs accepts the second bounds only as a full
    // set.
    if (boxes.lb2.has_value() != c1.has_value()) {
        throw py::value_error("c1 must be given exactly when the boxes have second bounds.");
    }
    const double *l1 = boxes.lb1.data(), *u1 = boxes.ub1.data(), *x0 = c0.data(), *x1 = ptr(c1);
    const bool *k1 = boxes.closed1.data();
    const double *l2 = ptr(boxes.lb2), *u2 = ptr(boxes.ub2);
    // ptr() takes only arrays of doubles, so the null case of the flags is written out here.
    const bool *k2 = boxes.closed2 ? boxes.closed2->data() : nullptr;
    ks::Members members;
    {
        py::gil_scoped_release release;
        members = ks::region_members(static_cast<std::size_t>(boxes.count), l1, u1, k1, l2, u2, k2,
                                     static_cast<std::size_t>(c0.shape(0)), x0, x1);
    }
    // With offsets 0, 2, 2, 5, box 0 holds items 0 and 1, box 1 is empty and box 2 holds items 2
    // to 4. The last offset equals the number of items.
    return py::make_tuple(to_array(members.offsets), to_array(members.items));
}

// Here c1 is the quantity to maximise and not a second condition, so the boxes are built without
// second bounds and c1 is required.
py::array_t<double> conditional_max(const py::object &lb1, const py::object &ub1, const py::object &closed1,
                                    const py::object &c0_obj, const py::object &c1_obj) {
    const BoxArgs boxes(lb1, ub1, closed1, py::none(), py::none(), py::none());
    const Doubles c0 = vector_arg<Doubles>(c0_obj, "c0", std::nullopt);
    const Doubles c1 = vector_arg<Doubles>(c1_obj, "c1", c0.shape(0));
    const double *l1 = boxes.lb1.data(), *u1 = boxes.ub1.data(), *x0 = c0.data(), *x1 = c1.data();
    const bool *k1 = boxes.closed1.data();
    std::vector<double> top;
    {
        py::gil_scoped_release release;
        top = ks::conditional_max(static_cast<std::size_t>(boxes.count), l1, u1, k1,
                                  static_cast<std::size_t>(c0.shape(0)), x0, x1);
    }
    return to_array(top);
}

// Scores given groups of rows instead of searching for them, so the grouping comes from the caller
// and is checked in full before the engine follows it. The groups use the same offsets and items
// layout that region_members returns.
py::array_t<double> score_members(const py::object &offsets_obj, const py::object &items_obj,
                                  const py::object &scores, const py::object &y, const py::object &pred,
                                  const py::object &weight, const py::object &metric_obj) {
    const ks::Metric metric = metric_arg(metric_obj);
    // Offsets and row positions must already be integers: a cast from floats
    // would silently truncate row 1.9 to row 1.
    const Int64s offsets = vector_arg<Int64s>(kelvra::bindings::ensure_ints(offsets_obj, "offsets"), "offsets",
                                              std::nullopt);
    const Int64s items = vector_arg<Int64s>(kelvra::bindings::ensure_positions(items_obj, "items"), "items", std::nullopt);
    // front() and back() are read below and are undefined on an empty vector. A single offset of 0
    // with no items is valid and describes zero groups.
    if (offsets.shape(0) < 1) throw py::value_error("offsets must hold at least one value.");
    // The part's length: taken from whichever per-row array is given.
    py::object first = metric == ks::Metric::None ? scores : y;
    // Only the array that sets the row count is tested here. With a metric, a missing pred is
    // caught later by PartArgs.
    if (first.is_none()) {
        throw py::value_error(metric == ks::Metric::None ? "scores are needed when no metric is given."
                                                         : "y and pred are needed to score with a metric.");
    }
    const Doubles base = vector_arg<Doubles>(first, metric == ks::Metric::None ? "scores" : "y", std::nullopt);
    // PartArgs takes its row count from c0, and there is no slice column here, so the scores or y
    // array fills that place. The remaining columns are then checked against its length as usual.
    const PartArgs args(base, py::none(), scores, y, pred, weight, metric, "");
    const py::ssize_t n = base.shape(0);

    ks::Members members;
    // The checks below read these copies, and so does the engine. A Python thread that writes to
    // the caller's offsets or items while the GIL is released cannot change what was checked.
    members.offsets.assign(offsets.data(), offsets.data() + offsets.shape(0));
    members.items.assign(items.data(), items.data() + items.shape(0));
    // Together with the ordering check below, this keeps every offset between 0 and the number of
    // items, so no group reaches past the end.
    if (members.offsets.front() != 0 || members.offsets.back() != items.shape(0)) {
        throw py::value_error("offsets must start at 0 and end at the number of items.");
    }
    // Offsets 0, 3, 1, 4 with 4 items pass the check of the two ends but fail here at r = 1, where
    // 3 > 1. Equal neighbours are accepted and describe an empty group.
    for (std::size_t r = 0; r + 1 < members.offsets.size(); ++r) {
        if (members.offsets[r] > members.offsets[r + 1]) throw py::value_error("offsets must not decrease.");
    }
    // Only the range is checked: a row may appear in several groups or more than once in a group,
    // and the order is free.
    for (const auto i : members.items) {
        if (i < 0 || i >= n) throw py::value_error("items must be row positions in 0..n-1.");
    }
    const ks::Part part = args.part();
    std::vector<double> out;
    {
        py::gil_scoped_release release;
        out = ks::score_members(part, metric, members);
    }
    return to_array(out);
}

}  // namespace

KELVRA_AREA(slicing, "Histogram slicing: weak-spot and overfit region searches and region measurement.") {
    // pybind11 pairs each py::arg with a parameter by position. Since the parameters are all
    // py::object, swapping two of them in weak_search without doing so here would still compile
    // and would silently mix up the columns. The arguments after kw_only() can lack defaults
    // although earlier ones have them, because they must be passed by name.
    m.def("weak_search", &weak_search, py::arg("c0"), py::arg("c1") = py::none(), py::arg("scores") = py::none(),
          py::arg("y") = py::none(), py::arg("pred") = py::none(), py::arg("weight") = py::none(), py::kw_only(),
          py::arg("bins"), py::arg("min_samples"), py::arg("score_sign"), py::arg("threshold_value"),
          py::arg("metric") = py::none(),
          R"doc(Weak-spot histogram search on one slice feature (c0) or two (c0, c1).

Rows are scored by the weighted mean of ``scores`` (metric None: an additive
metric's per-sample scores) or by ``metric`` ("MSE", "MAE", "R2", "ACC",
"AUC", "F1", "LogLoss", "Brier") on ``y``/``pred``. Weights are used for a
set of rows only when they sum to more than 0 there. A bin is weak when
``score_sign * score <= score_sign * threshold_value``; with scores, runs of
weak bins are merged and kept when they hold at least ``min_samples`` rows.

Returns
-------
dict
    "edges" (first-feature bin edges), "rules", "boxes" and "bin_stats", each
    a dict of equal-length arrays (rules: lb1, ub1, lb2, ub2, value, count,
    zero; boxes: lb1, ub1, lb2, ub2, lb2q, ub2q; bin_stats: lb1, ub1, lb2, ub2,
    support). Second-feature fields are NaN with one slice feature.

Raises
------
ValueError
    No rows, bins < 1, non-finite slice values, too many bins for the range,
    mismatched lengths, or what the metric refuses (e.g. classes other than
    0 and 1).
)doc");

    // The metric has no default, but a caller can still pass None explicitly, which overfit_search
    // refuses itself. Train and test arguments alternate, in the order of the C++ parameters.
    m.def("overfit_search", &overfit_search, py::arg("train_c0"), py::arg("test_c0"), py::arg("train_y"),
          py::arg("test_y"), py::arg("train_pred"), py::arg("test_pred"), py::arg("train_c1") = py::none(),
          py::arg("test_c1") = py::none(), py::arg("train_weight") = py::none(), py::arg("test_weight") = py::none(),
          py::kw_only(), py::arg("bins"), py::arg("min_samples"), py::arg("score_sign"), py::arg("threshold_value"),
          py::arg("metric"),
          R"doc(Overfit histogram search: bins from the test values, box value =
test score - train score (``zero`` marks the 0 of a box lacking train or test
rows), kept when it holds test rows and ``score_sign * gap <= score_sign *
threshold_value``; runs of kept bins are merged and kept with at least
``min_samples`` test rows. Same result layout as ``weak_search``.
)doc");

    // The one-column arguments come first, so a call without a second column can stop after c0.
    m.def("region_members", &region_members, py::arg("lb1"), py::arg("ub1"), py::arg("closed1"), py::arg("c0"),
          py::arg("lb2") = py::none(), py::arg("ub2") = py::none(), py::arg("closed2") = py::none(),
          py::arg("c1") = py::none(),
          R"doc(Rows inside each box, as CSR (offsets, items): box r holds the rows
items[offsets[r]:offsets[r + 1]] (ascending) with lb1 <= c0 < ub1 (<= when
closed1[r]) and, with second bounds, the same on c1.
)doc");

    m.def("conditional_max", &conditional_max, py::arg("lb1"), py::arg("ub1"), py::arg("closed1"), py::arg("c0"),
          py::arg("c1"),
          "Largest c1 among the rows meeting each box's first-feature condition (NaN when none does).");

    // The former value is returned so that a test can put it back when it is done.
    m.def(
        "_set_two_level_groups",
        [](const py::object &groups) {
            return ks::set_two_level_groups(kelvra::bindings::count_arg(groups, "groups"));
        },
        py::arg("groups"),
          "Groups above which searches group rows in two levels (same result; for tests); returns the former value.");
    // Both scores and y/pred default to None because the metric decides which are needed; that is
    // checked in the call and not by the signature.
    m.def("score_members", &score_members, py::arg("offsets"), py::arg("items"), py::arg("scores") = py::none(),
          py::arg("y") = py::none(), py::arg("pred") = py::none(), py::arg("weight") = py::none(),
          py::arg("metric") = py::none(),
          R"doc(Score of the rows of every CSR group: np.average of ``scores``
(metric None) or the metric on y/pred; weights only where they sum to more
than 0; NaN for an empty group.
)doc");
}

}  // namespace kelvra_glue_slicing
