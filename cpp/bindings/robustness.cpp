// Python glue of the robustness engines: argument conversion and shape checks.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelvra/robustness.hpp"
#include "kelvra/stable_order.hpp"
#include "array_args.hpp"
#include "registry.hpp"

namespace py = pybind11;

// A namespace of its own: the binding files compile together in unity sources.
namespace kelvra_glue_robustness {
namespace kb = kelvra::robustness;
namespace ks = kelvra::subset_scoring;

namespace {

using kelvra::bindings::Doubles;
using kelvra::bindings::Int64s;

// Forms the tail of a message; the caller puts the array's name in front. length_text(100, 98)
// gives "100 entries expected, got 98."
std::string length_text(py::ssize_t expected, py::ssize_t got) {
    return std::to_string(expected) + " entries expected, got " + std::to_string(got) + ".";
}

// Runs before callers read shape(1) or compare lengths, because those reads assume that the
// dimension exists.
void require_ndim(const py::array &a, const char *name, int ndim) {
    if (a.ndim() != ndim) {
        throw py::value_error(std::string(name) + " must be a " + std::to_string(ndim) + "-D array.");
    }
}

// Checks the rank but not the lengths, which depend on the other arguments and are compared by the
// calling function. The returned array owns or shares the buffer, so it must stay in scope while
// its data pointer is in use.
Doubles doubles(const py::handle &obj, const char *name, int ndim) {
    Doubles a = kelvra::bindings::ensure_doubles(obj, name);
    require_ndim(a, name, ndim);
    return a;
}

Int64s ints(const py::handle &obj, const char *name, int ndim) {
    Int64s a = kelvra::bindings::ensure_ints(obj, name);
    require_ndim(a, name, ndim);
    return a;
}

// Row and column numbers: booleans are refused, as numpy would read them as a mask.
Int64s positions(const py::handle &obj, const char *name, int ndim) {
    Int64s a = kelvra::bindings::ensure_positions(obj, name);
    require_ndim(a, name, ndim);
    return a;
}

// A matrix the engine writes into: a converted copy would swallow the writes,
// so the exact layout is required.
py::array_t<double> writable_matrix(const py::handle &obj) {
    return kelvra::bindings::writable_doubles(obj, "x", 2);
}

// A matrix the engine writes into, row-major or laid out by column (Fortran-ordered), told by the flag: the
// perturbed rows a model reads column by column are made by column. Anything else is refused as
// writable_matrix refuses it.
std::pair<py::array_t<double>, bool> writable_rows_or_columns(const py::handle &obj) {
    // Objects that are not numpy arrays skip this block and meet the checks of writable_matrix at
    // the end.
    if (py::isinstance<py::array>(obj)) {
        const py::array a = py::reinterpret_borrow<py::array>(obj);
        // An array may carry both flags, for example one of shape (5, 1). The !by_row test below
        // then sends it down the row-major path, so the flag returned to callers is true only for
        // a matrix that is laid out by column and not also by row.
        const bool by_row = a.flags() & py::array::c_style, by_column = a.flags() & py::array::f_style;
        if (a.ndim() == 2 && !by_row && kelvra::bindings::is_native_float64(a.dtype())) {
            // Reached by a float64 matrix with neither layout, such as the view x[:, ::2] of a
            // wider row-major matrix, where the engine's plain index arithmetic would land on
            // skipped cells.
            if (!by_column) throw py::value_error("x must be C- or Fortran-contiguous.");
            if (!a.writeable()) throw py::value_error("x must be writeable.");
            py::array_t<double> same = py::array_t<double>::ensure(a);
            // ensure may answer with a converted copy or, on failure, with an empty handle.
            // Comparing the data pointers catches the copy, into which the results would vanish
            // without the caller's x changing.
            if (!same || same.data() != a.data()) throw py::value_error("x must be an aligned float64 array.");
            return {same, true};
        }
    }
    return {writable_matrix(obj), false};
}

// Compares the signed value before casting, so -1 is refused and does not become a huge index.
// There is no numpy-style counting from the end: with 5 columns the accepted values are 0 to 4. A
// matrix without columns accepts none.
std::size_t column_of(std::int64_t col, py::ssize_t n_cols) {
    if (col < 0 || col >= n_cols) {
        throw py::value_error("col must lie in 0.." + std::to_string(n_cols - 1) + "; got " + std::to_string(col) +
                              ".");
    }
    return static_cast<std::size_t>(col);
}

// Keeps the caller's order and any repeats, so entry c of the result still matches entry c of the
// noise, scale, draws or categories that go with it.
std::vector<std::size_t> column_list(const py::object &cols_obj, py::ssize_t n_cols) {
    const Int64s cols = positions(cols_obj, "cols", 1);
    std::vector<std::size_t> out;
    for (py::ssize_t c = 0; c < cols.shape(0); ++c) out.push_back(column_of(cols.at(c), n_cols));
    return out;
}

// The sorting half of the quantile move, kept apart so that one sort can serve many calls of
// quantile_perturb on the same values.
kb::QuantileColumns prepare_quantile_columns(const py::object &x_obj, const py::object &cols_obj) {
    const Doubles x = doubles(x_obj, "x", 2);
    const std::vector<std::size_t> cols = column_list(cols_obj, x.shape(1));
    // Declared after the arrays, so it is destroyed first and the lock is held again when they
    // drop their references. The result itself is built without the lock, which means
    // QuantileColumns must not create or own Python objects.
    py::gil_scoped_release release;
    return kb::prepare_quantile_columns(x.data(), static_cast<std::size_t>(x.shape(0)),
                                        static_cast<std::size_t>(x.shape(1)), cols.data(), cols.size());
}

// Common path of quantile_perturb and quantile_perturb_column: checks the arguments against x and
// the prepared columns, then writes the moved values into the caller's x. The checks stand before
// the engine call, so a rejected argument leaves x unchanged.
void perturb_prepared(const py::handle &x_obj, const kb::QuantileColumns &prepared, const py::object &shuffled_obj,
                      const py::object &uniform_obj, const py::object &scale_obj, unsigned n_threads) {
    py::array_t<double> x = writable_matrix(x_obj);
    // A NaN or infinite scale would send every rank to the column's minimum.
    const double scale = kelvra::bindings::finite_arg(scale_obj, "scale");
    const py::ssize_t n = x.shape(0);
    const Int64s shuffled = positions(shuffled_obj, "shuffled", 1);
    const Doubles uniform = doubles(uniform_obj, "uniform", 2);
    if (shuffled.shape(0) != n) throw py::value_error("shuffled: " + length_text(n, shuffled.shape(0)));
    // With 3 prepared columns and 1000 rows, uniform must have the shape (3, 1000): the draws lie
    // along the rows of uniform, one row per column of x, in the order of prepared.cols.
    if (uniform.shape(0) != static_cast<py::ssize_t>(prepared.cols.size()) || uniform.shape(1) != n) {
        throw py::value_error("uniform must hold one row of n draws per prepared column.");
    }
    double *data = x.mutable_data();
    const auto n_cols = static_cast<std::size_t>(x.shape(1));
    py::gil_scoped_release release;
    kb::apply_quantile_columns(prepared, data, static_cast<std::size_t>(n), n_cols, shuffled.data(), uniform.data(),
                               scale, n_threads);
}

// Since x is overwritten, a second move from the same prepared columns needs x filled with the
// original values again; the sorted columns describe those and not the moved ones.
void quantile_perturb(const py::object &x_obj, const py::object &prepared_obj, const py::object &shuffled_obj,
                      const py::object &uniform_obj, const py::object &scale_obj, const py::object &n_threads_obj) {
    // A reference into the Python object and not a copy of the sorted columns. The argument
    // prepared_obj keeps that object alive for the length of the call.
    const auto &prepared = kelvra::bindings::object_arg<kb::QuantileColumns>(
        prepared_obj, "prepared", "the QuantileColumns of prepare_quantile_columns");
    perturb_prepared(x_obj, prepared, shuffled_obj, uniform_obj, scale_obj,
                     kelvra::bindings::threads_arg(n_threads_obj));
}

// Prepares a single column and applies it at once. A caller who moves the same values repeatedly
// pays for the sort each time and is better served by the two separate calls.
void quantile_perturb_column(const py::object &x_obj, const py::object &col_obj, const py::object &shuffled_obj,
                             const py::object &uniform_obj, const py::object &scale_obj) {
    py::array_t<double> x = writable_matrix(x_obj);
    const std::size_t c = column_of(kelvra::bindings::int_arg(col_obj, "col"), x.shape(1));
    // The returned value is dropped on purpose: the call makes a bad scale fail before the column
    // is sorted, and perturb_prepared reads the scale again.
    kelvra::bindings::finite_arg(scale_obj, "scale");
    Doubles uniform = doubles(uniform_obj, "uniform", 1);
    // The lambda is called on the spot, which lets prepared be const and limits the release to the
    // sort. The lock must be held again afterwards, because the reshape and the checks in
    // perturb_prepared work with Python objects.
    const kb::QuantileColumns prepared = [&] {
        py::gil_scoped_release release;
        return kb::prepare_quantile_columns(x.data(), static_cast<std::size_t>(x.shape(0)),
                                            static_cast<std::size_t>(x.shape(1)), &c, 1);
    }();
    // The 1-D draws become a matrix of one row, the shape perturb_prepared expects for one
    // prepared column: 1000 draws turn into (1, 1000). A wrong number of draws is thus reported
    // there. The final 1 is the thread count.
    perturb_prepared(x, prepared, shuffled_obj, uniform.reshape({py::ssize_t{1}, uniform.shape(0)}), scale_obj, 1);
}

// Settles the layout of x first, because it decides how source and noise are read and which engine
// runs. Columns, shapes and overlap are checked before the first write, so a refused call leaves x
// as it was.
void add_to_columns(const py::object &x_obj, const py::object &cols_obj, const py::object &noise_obj,
                    const py::object &scale_obj, const py::object &source_obj) {
    auto [x, by_column] = writable_rows_or_columns(x_obj);
    // The source is read in the layout of x.
    using ByColumn = py::array_t<double, py::array::f_style | py::array::forcecast>;
    std::optional<py::array_t<double>> source;
    if (!source_obj.is_none()) {
        if (by_column) {
            source = ByColumn::ensure(kelvra::bindings::real_array(source_obj, "source"));
            if (!*source) throw py::value_error("source must be an array of numbers.");
        } else {
            source = doubles(source_obj, "source", 2);
        }
        // Must precede the shape comparison, which reads the second dimension.
        require_ndim(*source, "source", 2);
        if (source->shape(0) != x.shape(0) || source->shape(1) != x.shape(1)) {
            throw py::value_error("source must have the shape of x.");
        }
        const auto *first = source->data(), *last = first + source->size();
        const double *begin = x.data(), *end = begin + x.size();
        // Both ranges are half-open, so buffers that merely touch are accepted: with x over cells
        // 0 to 5 and source over 6 to 11, first equals end and the test is false. It looks at the
        // array actually read, so a source that was converted into a new buffer passes even if the
        // caller's object shared memory with x. An empty source has nothing to overlap.
        if (source->size() && first < end && begin < last) throw py::value_error("source must not overlap x.");
    }
    // Resolved before the noise and scale checks, which compare their sizes with the number of
    // entries, repeats included.
    const std::vector<std::size_t> cols = column_list(cols_obj, x.shape(1));
    // The noise too is read in the layout of x (a copy where it is not: the sums are the same).
    py::array_t<double> noise;
    if (by_column) {
        noise = ByColumn::ensure(kelvra::bindings::real_array(noise_obj, "noise"));
        if (!noise) throw py::value_error("noise must be an array of numbers.");
        require_ndim(noise, "noise", 2);
    } else {
        noise = doubles(noise_obj, "noise", 2);
    }
    // For x of shape (1000, 5) and cols of two entries, noise must be (1000, 2). It runs in the
    // same direction as x, unlike the draws of quantile_perturb, which hold one row per column.
    if (noise.shape(0) != x.shape(0) || noise.shape(1) != static_cast<py::ssize_t>(cols.size())) {
        throw py::value_error("noise must have one row per row of x and one column per entry of cols.");
    }
    std::optional<Doubles> scale;
    if (!scale_obj.is_none()) {
        scale = doubles(scale_obj, "scale", 1);
        if (scale->shape(0) != static_cast<py::ssize_t>(cols.size())) {
            throw py::value_error("scale must have one entry per entry of cols.");
        }
    }
    double *data = x.mutable_data();
    const double *scales = scale ? scale->data() : nullptr;
    const auto n_rows = static_cast<std::size_t>(x.shape(0)), n_cols = static_cast<std::size_t>(x.shape(1));
    // Null when no source was given; the sums then start from the values already in x.
    const double *from = source ? source->data() : nullptr;
    py::gil_scoped_release release;
    // The branch must agree with the layout chosen for source and noise above. In a matrix of 3
    // rows and 2 columns, cell (1, 0) is element 1 * 2 + 0 = 2 by row but element 0 * 3 + 1 = 1 by
    // column, so the wrong engine would mix up cells without an error.
    if (by_column) {
        kb::add_to_columns_by_column(data, n_rows, n_cols, cols.data(), cols.size(), noise.data(), scales, from);
    } else {
        kb::add_to_columns(data, n_rows, n_cols, cols.data(), cols.size(), noise.data(), scales, from);
    }
}

// Copies the chosen cells into a new matrix with one row per entry of cols, so a column of x
// becomes a contiguous run. Rows and columns keep the given order and may repeat: rows [7, 7] with
// cols [2] give shape (1, 2) holding x[7, 2] twice.
py::array_t<double> gather_columns(const py::object &x_obj, const py::object &rows_obj, const py::object &cols_obj) {
    const Doubles x = doubles(x_obj, "x", 2);
    const std::vector<std::size_t> cols = column_list(cols_obj, x.shape(1));
    const kelvra::bindings::Int64s rows = kelvra::bindings::ensure_positions(rows_obj, "rows");
    if (rows.ndim() != 1) throw py::value_error("rows must be a 1-D array.");
    const auto n = static_cast<std::size_t>(rows.shape(0));
    // Checks the row numbers in full before the output is allocated. Negative numbers are refused,
    // so -1 does not mean the last row as it would in numpy indexing.
    for (std::size_t i = 0; i < n; ++i) {
        if (rows.data()[i] < 0 || rows.data()[i] >= x.shape(0)) throw py::value_error("rows must lie in 0..len(x)-1.");
    }
    py::array_t<double> out({static_cast<py::ssize_t>(cols.size()), static_cast<py::ssize_t>(n)});
    double *to = out.mutable_data();
    {
        py::gil_scoped_release release;
        kb::gather_columns(x.data(), static_cast<std::size_t>(x.shape(1)), rows.data(), n, cols.data(), cols.size(), to);
    }
    return out;
}

py::tuple category_counts(const py::object &values_obj) {
    const Doubles values = doubles(values_obj, "values", 1);
    // The number of distinct values is known only after the count, so the engine fills C++
    // vectors, which may grow without the interpreter lock. The numpy arrays are allocated at
    // their final size once the lock is back. The values 2, 1, 2 give [1, 2] with counts [1, 2].
    std::vector<double> distinct;
    std::vector<std::int64_t> counts;
    {
        py::gil_scoped_release release;
        kelvra::stable_order::unique_counts(values.data(), static_cast<std::size_t>(values.shape(0)), distinct,
                                            counts);
    }
    py::array_t<double> distinct_out(static_cast<py::ssize_t>(distinct.size()));
    py::array_t<std::int64_t> counts_out(static_cast<py::ssize_t>(counts.size()));
    std::copy(distinct.begin(), distinct.end(), distinct_out.mutable_data());
    std::copy(counts.begin(), counts.end(), counts_out.mutable_data());
    return py::make_tuple(distinct_out, counts_out);
}

// Writes one column of the caller's row-major x. Row i is touched where chosen[i] is nonzero, and
// chosen and draws both need an entry for every row, including rows that stay as they are.
void assign_categories(const py::object &x_obj, const py::object &col_obj, const py::object &chosen_obj,
                       const py::object &draws_obj, const py::object &categories_obj) {
    py::array_t<double> x = writable_matrix(x_obj);
    const py::ssize_t n = x.shape(0);
    const std::size_t c = column_of(kelvra::bindings::int_arg(col_obj, "col"), x.shape(1));
    // Read through ints and not positions because these are flags per row, not row numbers.
    const Int64s chosen = ints(chosen_obj, "chosen", 1);
    const Int64s draws = ints(draws_obj, "draws", 1);
    const Doubles categories = doubles(categories_obj, "categories", 1);
    if (chosen.shape(0) != n) throw py::value_error("chosen: " + length_text(n, chosen.shape(0)));
    if (draws.shape(0) != n) throw py::value_error("draws: " + length_text(n, draws.shape(0)));
    double *data = x.mutable_data();
    const std::size_t n_cols = static_cast<std::size_t>(x.shape(1));
    {
        // If the engine throws for a draw outside the categories, unwinding ends this release
        // first, so the lock is held again when pybind11 turns the exception into a Python one.
        py::gil_scoped_release release;
        kb::assign_categories(data, static_cast<std::size_t>(n), n_cols, c, chosen.data(), draws.data(),
                              categories.data(), static_cast<std::size_t>(categories.shape(0)));
    }
}

// The form for several columns, which also takes x laid out by column. Entry c of cols, row c of
// chosen and of draws, and categories[c] belong together, so the sizes of all four are compared
// with k.
void assign_category_columns(const py::object &x_obj, const py::object &cols_obj, const py::object &chosen_obj,
                             const py::object &draws_obj, const py::object &categories_obj) {
    auto [x, by_column] = writable_rows_or_columns(x_obj);
    const py::ssize_t n = x.shape(0);
    const std::vector<std::size_t> cols = column_list(cols_obj, x.shape(1));
    const auto k = static_cast<py::ssize_t>(cols.size());
    const Int64s chosen = ints(chosen_obj, "chosen", 2);
    const Int64s draws = ints(draws_obj, "draws", 2);
    // Transposed against x: for 2 columns and 1000 rows, chosen is (2, 1000), and the flag for row
    // i of column cols[c] is chosen[c, i].
    if (chosen.shape(0) != k || chosen.shape(1) != n) {
        throw py::value_error("chosen must hold one row of n flags per column.");
    }
    if (draws.shape(0) != k || draws.shape(1) != n) throw py::value_error("draws must have the shape of chosen.");
    const std::vector<py::object> categories = kelvra::bindings::sequence_arg(categories_obj, "categories", "arrays");
    if (static_cast<py::ssize_t>(categories.size()) != k) {
        throw py::value_error("categories must hold one array per column.");
    }
    // tables keeps the converted arrays alive while table_data holds bare pointers into them;
    // dropping it would leave the engine reading freed memory. Tables may differ in length, so 3
    // and 5 categories give sizes {3, 5}.
    std::vector<Doubles> tables;
    std::vector<const double *> table_data;
    std::vector<std::size_t> sizes;
    for (std::size_t t = 0; t < categories.size(); ++t) {
        // The temporary string behind c_str() lives until the end of this statement, which covers
        // the call to doubles and the error message it may build from the name.
        tables.push_back(doubles(categories[t], ("categories[" + std::to_string(t) + "]").c_str(), 1));
        table_data.push_back(tables.back().data());
        sizes.push_back(static_cast<std::size_t>(tables.back().shape(0)));
    }
    double *data = x.mutable_data();
    const std::size_t n_cols = static_cast<std::size_t>(x.shape(1));
    // Declared last, so the lock is back before tables, categories and the other arrays above give
    // up their Python references.
    py::gil_scoped_release release;
    kb::assign_category_columns(data, static_cast<std::size_t>(n), n_cols, cols.data(), cols.size(), chosen.data(),
                                draws.data(), table_data.data(), sizes.data(), by_column);
}

// Produces the matrix that worst_fraction_scores takes as order. With y = [1, 2, 3] and a
// prediction row [1.5, 2, 1], the absolute residuals are 0.5, 0 and 2, so the row of the result is
// [1, 0, 2].
py::array_t<std::int64_t> residual_orders(const py::object &y_obj, const py::object &pred_obj) {
    const Doubles y = doubles(y_obj, "y", 1);
    const Doubles pred = doubles(pred_obj, "pred", 2);
    const py::ssize_t n = y.shape(0);
    if (pred.shape(1) != n) throw py::value_error("pred must have one column per entry of y.");
    py::array_t<std::int64_t> out({pred.shape(0), n});
    std::int64_t *out_data = out.mutable_data();
    {
        py::gil_scoped_release release;
        kb::residual_orders(y.data(), pred.data(), static_cast<std::size_t>(pred.shape(0)),
                            static_cast<std::size_t>(n), out_data);
    }
    return out;
}

// Scores the tail of each order row, where the largest residuals lie. Continuing the order [1, 0,
// 2], a count of 2 scores rows 2 and 0. The order is taken as given and not recomputed from y and
// pred, so it has to come from the same predictions.
py::array_t<double> worst_fraction_scores(const py::object &metric_obj, const py::object &y_obj,
                                          const py::object &pred_obj, const py::object &order_obj,
                                          const py::object &ks_obj, const py::object &weight_obj) {
    const std::string metric_name = kelvra::bindings::str_arg(metric_obj, "metric");
    ks::Metric metric;
    if (!ks::metric_from_name(metric_name, &metric)) {
        throw py::value_error("Unknown metric '" + metric_name +
                              "'; expected one of MSE, MAE, R2, ACC, AUC, F1, LogLoss, Brier.");
    }
    const Doubles y = doubles(y_obj, "y", 1);
    const py::ssize_t n = y.shape(0);
    const Doubles pred = doubles(pred_obj, "pred", 2);
    const Int64s order = ints(order_obj, "order", 2);
    const Int64s counts = ints(ks_obj, "ks", 1);
    if (pred.shape(1) != n) throw py::value_error("pred must have one column per entry of y.");
    if (order.shape(0) != pred.shape(0) || order.shape(1) != n) {
        throw py::value_error("order must have the shape of pred.");
    }
    for (py::ssize_t a = 0; a < counts.shape(0); ++a) {
        const std::int64_t k = counts.data()[a];
        // The engine counts back from the end of an order row, so a count above n would start
        // before it: n = 10 with k = 12 gives position -2. Both ends are allowed, 0 for no rows
        // and n for the whole set.
        if (k < 0 || k > n) {
            throw py::value_error("ks must hold row counts from 0 to the " + std::to_string(n) +
                                  " rows of y; found " + std::to_string(k) + ".");
        }
    }
    std::optional<Doubles> weight;
    if (!weight_obj.is_none()) {
        weight = doubles(weight_obj, "weight", 1);
        if (weight->shape(0) != n) throw py::value_error("weight: " + length_text(n, weight->shape(0)));
    }
    const py::ssize_t n_repeats = pred.shape(0), n_ks = counts.shape(0);
    // One row per repeat and one column per count, in the order of ks, so repeated or unsorted
    // counts keep their places.
    py::array_t<double> out({n_repeats, n_ks});
    double *out_data = out.mutable_data();
    const double *w = weight ? weight->data() : nullptr;
    {
        py::gil_scoped_release release;
        kb::worst_fraction_scores(metric, y.data(), pred.data(), order.data(), static_cast<std::size_t>(n_repeats),
                                  static_cast<std::size_t>(n), counts.data(), static_cast<std::size_t>(n_ks), w,
                                  out_data);
    }
    return out;
}

}  // namespace

// QuantileColumns is registered before the functions, so the signature generated for
// prepare_quantile_columns can show its Python name. It has no constructor in Python; an instance
// comes from that function. Both properties return copies, and changing the returned cols does not
// alter the prepared object.
KELVRA_AREA(robustness, "Perturbation transforms and worst-fraction scores of the robustness diagnostics.") {
    py::class_<kb::QuantileColumns>(m, "QuantileColumns",
                                    "Numerical columns of a matrix sorted once for repeated quantile moves.")
        .def_property_readonly("n_rows", [](const kb::QuantileColumns &p) { return p.n_rows; })
        .def_property_readonly("cols", [](const kb::QuantileColumns &p) { return p.cols; });

    m.def("prepare_quantile_columns", &prepare_quantile_columns, py::arg("x"), py::arg("cols"),
          R"doc(Sorts the given columns of x once, for any number of quantile moves of the same values.

Parameters
----------
x : 2-D array (n, d)
    The rows to be perturbed (not changed).
cols : 1-D integer array
    The columns, without repeats.

Returns
-------
QuantileColumns
)doc");

    // A worked case of the formula below with n = 10 and scale 0.5: rank m = 3 with a draw of 0.4
    // gives 0.3 + 0.2 = 0.5 and takes sorted value 5. Rank 9 with the same draw gives 1.1, is
    // clipped to 0.9 and stays at 9, the last valid index.
    m.def("quantile_perturb", &quantile_perturb, py::arg("x"), py::arg("prepared"), py::arg("shuffled"),
          py::arg("uniform"), py::arg("scale"), py::arg("n_threads") = 0,
          R"doc(Moves the values of the prepared columns to nearby ranks of each column, in place.

Parameters
----------
x : 2-D float64 C-contiguous writeable array (n, d)
    Holds the values the columns were prepared from; changed in place.
prepared : QuantileColumns
    From ``prepare_quantile_columns`` on those values.
shuffled : 1-D integer array of length n
    A permutation of the rows (the shuffled row order).
uniform : 2-D array (k, n)
    Row c: uniform draws in [-0.5, 0.5), one per shuffled position, for the
    c-th prepared column.
scale : float
    The noise size (noise step times level).
n_threads : int, default 0
    Threads for groups of columns (0: the package thread setting); the
    result does not depend on it.

Notes
-----
Per column, with v = x[shuffled, col] and order its stable ascending argsort,
the value at shuffled position order[m] (rank fraction m / n) is replaced by
``sort(v)[round(clip(m / n + scale * uniform[c, order[m]], 0, (n - 1) / n) * n)]``.
)doc");

    m.def("quantile_perturb_column", &quantile_perturb_column, py::arg("x"), py::arg("col"), py::arg("shuffled"),
          py::arg("uniform"), py::arg("scale"),
          R"doc(The quantile move of one column: prepare_quantile_columns and quantile_perturb in one call.)doc");

    m.def("gather_columns", &gather_columns, py::arg("x"), py::arg("rows"), py::arg("cols"),
          R"doc(``x[rows][:, cols].T`` as a new C-contiguous array (x a 2-D float64 array, rows and cols integers).

The rows are read a block at a time, each block once for every column.
)doc");
    // A repeated column does not accumulate: with x[i, 2] = 1, cols = [2, 2] and noise 0.1 and
    // 0.3, the cell ends at 1.3 and not 1.4. Scale and source default to None, which reaches the
    // engine as null pointers.
    m.def("add_to_columns", &add_to_columns, py::arg("x"), py::arg("cols"), py::arg("noise"),
          py::arg("scale") = py::none(), py::arg("source") = py::none(),
          R"doc(x[:, cols] = x[:, cols] + noise (times scale), in place (x a 2-D float64 writeable array, C- or
Fortran-contiguous).

With source (an array of x's shape, not overlapping it), x is first set to source in the same pass (row by
row, or column by column for x laid out by column): x = source, then the sums. Source and noise are read in
the layout of x (a copy of either is made where it is laid out otherwise).

noise has one row per row of x and one column per entry of cols; as in
numpy's fancy assignment, a column listed twice keeps the last sum. scale
(one entry per entry of cols) multiplies each column of noise first, the
product rounded as numpy's noise * scale; noise itself is only read.
)doc");

    m.def("category_counts", &category_counts, py::arg("values"),
          R"doc(Distinct values ascending and their counts: numpy's unique(values, return_counts=True).)doc");

    m.def("assign_categories", &assign_categories, py::arg("x"), py::arg("col"), py::arg("chosen"), py::arg("draws"),
          py::arg("categories"),
          R"doc(Sets x[i, col] = categories[draws[i]] for the rows i with chosen[i] nonzero, in place.

x must be a 2-D float64 C-contiguous writeable array; a draw outside
0..len(categories)-1 on a chosen row raises ValueError before anything is written.
)doc");

    // Takes the draws by column and row, as draws[c, i], while x is indexed by row and column; a
    // matrix of draws shaped like x must be transposed first.
    m.def("assign_category_columns", &assign_category_columns, py::arg("x"), py::arg("cols"), py::arg("chosen"),
          py::arg("draws"), py::arg("categories"),
          R"doc(assign_categories for several columns in one pass over the rows, in place.

Column cols[c] of row i takes categories[c][draws[c, i]] where chosen[c, i]
is nonzero; chosen and draws are (k, n) integer arrays, categories a list of
k 1-D float arrays. A column listed twice keeps its later assignment. A
column outside x or a draw outside its categories on a chosen row raises
ValueError before anything is written. x is a 2-D float64 writeable array,
C- or Fortran-contiguous.
)doc");

    m.def("residual_orders", &residual_orders, py::arg("y"), py::arg("pred"),
          R"doc(The rows of each prediction in ascending absolute residual.

Parameters
----------
y : 1-D array of length n
    Targets.
pred : 2-D array (R, n)
    Predictions of R repeats.

Returns
-------
numpy.ndarray of int64 (R, n)
    Row r: numpy's ``argsort(abs(y - pred[r]), kind="stable")`` (NaN last,
    equal residuals in ascending position).
)doc");

    // Meant to follow residual_orders, whose ascending rows put NaN residuals last; those rows are
    // therefore among the first to be scored as worst.
    m.def("worst_fraction_scores", &worst_fraction_scores, py::arg("metric"), py::arg("y"), py::arg("pred"),
          py::arg("order"), py::arg("ks"), py::arg("weight") = py::none(),
          R"doc(A metric on the rows of largest residual, for several counts and repeats.

Parameters
----------
metric : str
    "MSE", "MAE", "R2", "ACC", "AUC", "F1", "LogLoss" or "Brier".
y : 1-D array of length n
    Targets.
pred : 2-D array (R, n)
    Predictions of R repeats (labels for ACC and F1, class-1 probabilities
    for AUC, LogLoss and Brier).
order : 2-D integer array (R, n)
    Row r: the rows in ascending residual of repeat r.
ks : 1-D integer array of length A
    Row counts.
weight : 1-D array of length n, optional
    Finite non-negative sample weights.

Returns
-------
numpy.ndarray (R, A)
    Cell (r, a) scores order[r, n-1], ..., order[r, n-ks[a]]; a count of 0
    scores NaN.
)doc");
}

}  // namespace kelvra_glue_robustness
