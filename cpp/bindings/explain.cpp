// Python glue of the explainer engines: argument conversion, shape checks and
// new result arrays. The arithmetic lives in cpp/src/explain.cpp.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "kelvra/explain.hpp"
#include "array_args.hpp"
#include "registry.hpp"

namespace py = pybind11;

// A namespace of its own: the binding files compile together in unity sources.
namespace kelvra_glue_explain {
namespace ke = kelvra::explain;

namespace {

using kelvra::bindings::Doubles;
using kelvra::bindings::Int64s;

// The rank must match exactly: an array that arrives as (n, 1) is refused where ndim is 1. Callers
// rely on this when they index shape(0) and shape(1) or walk the data pointer as a flat run, so
// the conversion and this test come before any other use of an argument.
Doubles doubles(const py::handle &obj, const char *name, int ndim) {
    Doubles a = kelvra::bindings::ensure_doubles(obj, name);
    if (a.ndim() != ndim) throw py::value_error(std::string(name) + " must be a " + std::to_string(ndim) + "-D array.");
    return a;
}

// Integer counterpart of doubles. Only the rank is tested here; length rules, such as one entry
// per row, are left to the caller through require_length or its own comparison.
Int64s ints(const py::handle &obj, const char *name, int ndim) {
    Int64s a = kelvra::bindings::ensure_positions(obj, name);
    if (a.ndim() != ndim) throw py::value_error(std::string(name) + " must be a " + std::to_string(ndim) + "-D array.");
    return a;
}

// Tests the first axis alone, so it also serves matrices: row_fill uses it to match the rows of
// values against rows. The array must already have passed a rank check, since shape(0) needs at
// least one axis.
void require_length(const py::array &a, const char *name, py::ssize_t length) {
    if (a.shape(0) != length) {
        throw py::value_error(std::string(name) + " must have " + std::to_string(length) + " entries; got " +
                              std::to_string(a.shape(0)) + ".");
    }
}

// None stays distinct from an array of ones: callers turn nullopt into a null pointer for the
// engine. They must keep the returned optional in a local while that pointer is in use, because it
// holds the converted array.
std::optional<Doubles> weights(const py::object &obj, py::ssize_t n) {
    if (obj.is_none()) return std::nullopt;
    Doubles w = doubles(obj, "w", 1);
    require_length(w, "w", n);
    return w;
}

// At least two edges are required so that the interval count, shape(0) - 1, is 1 or more in each
// caller. An empty array would otherwise give -1, which becomes a huge std::size_t.
Doubles sorted_edges(const py::object &obj, const char *name) {
    Doubles e = doubles(obj, name, 1);
    if (e.shape(0) < 2) throw py::value_error(std::string(name) + " must hold at least two values.");
    const double *v = e.data();
    for (py::ssize_t i = 1; i < e.shape(0); ++i) {
        // The negated comparison rejects NaN as well as ties and descents, since any comparison
        // with NaN is false. For 0, 1, 1 the loop stops at i = 2, where 1 < 1 fails.
        if (!(v[i - 1] < v[i])) throw py::value_error(std::string(name) + " must be strictly increasing.");
    }
    return e;
}

// Runs the numeric work without the GIL, so the callable must not create, release or otherwise
// touch Python objects. Arrays are allocated and arguments converted before the call; the lambdas
// only read data pointers and sizes from arrays the caller keeps alive.
template <typename F>
void call_engine(F &&engine) {
    try {
        // The guard lives inside the try block, so unwinding destroys it and takes the GIL back
        // before the handler runs. The handler builds a Python exception type and needs the lock.
        py::gil_scoped_release release;
        engine();
    } catch (const std::invalid_argument &exc) {
        throw py::value_error(exc.what());
    }
}

// Without rows the count n is the length of x; with rows it is the number of positions, so x of
// length 5 with three rows gives n = 3. The engine receives both sizes, because the length of x
// bounds the positions while n counts the values summed.
py::tuple column_moments(const py::object &x_obj, const py::object &rows_obj, const py::object &fill_obj,
                         const py::object &low_obj, const py::object &scale_obj) {
    Doubles x = doubles(x_obj, "x", 1);
    const double fill = kelvra::bindings::real_arg(fill_obj, "fill");
    const double low = kelvra::bindings::real_arg(low_obj, "low");
    const double scale = kelvra::bindings::real_arg(scale_obj, "scale");
    std::optional<Int64s> rows;
    if (!rows_obj.is_none()) rows = ints(rows_obj, "rows", 1);
    const auto n = static_cast<std::size_t>(rows ? rows->shape(0) : x.shape(0));
    // This also catches an empty rows array when x itself has values. The sums are taken about a
    // mean, sum / n, which has no meaning for n = 0.
    if (n < 1) throw py::value_error("x must hold at least one value.");
    double sum = 0.0, deviations = 0.0, squares = 0.0;
    call_engine([&] {
        ke::column_moments(x.data(), static_cast<std::size_t>(x.shape(0)), rows ? rows->data() : nullptr, n, fill,
                           low, scale, &sum, &deviations, &squares);
    });
    return py::make_tuple(sum, deviations, squares);
}

// Allocates G * n rows and p columns, then lets the engine fill them. With n = 3 and G = 2 the
// result has 6 rows: rows 0..2 use grid row 0 and rows 3..5 use grid row 1.
py::array_t<double> grid_fill(const py::object &x_obj, const py::object &cols_obj, const py::object &grid_obj) {
    Doubles x = doubles(x_obj, "x", 2);
    Int64s cols = ints(cols_obj, "cols", 1);
    Doubles grid = doubles(grid_obj, "grid", 2);
    // The engine gets a single k for both cols and the width of grid, so the two must agree before
    // the raw pointers are handed over.
    if (grid.shape(1) != cols.shape(0)) throw py::value_error("grid must have one column per entry of cols.");
    const std::size_t n = x.shape(0), p = x.shape(1), k = cols.shape(0), G = grid.shape(0);
    py::array_t<double> out({static_cast<py::ssize_t>(G * n), static_cast<py::ssize_t>(p)});
    double *dst = out.mutable_data();
    call_engine([&] { ke::grid_fill(x.data(), n, p, cols.data(), k, grid.data(), G, dst); });
    return out;
}

// Unlike grid_fill, each output row has its own source row and its own replacement values. Output
// row i therefore needs entry i of rows and row i of values, which is why both axes of values are
// checked against rows and cols.
py::array_t<double> row_fill(const py::object &x_obj, const py::object &rows_obj, const py::object &cols_obj,
                             const py::object &values_obj) {
    Doubles x = doubles(x_obj, "x", 2);
    Int64s rows = ints(rows_obj, "rows", 1);
    Int64s cols = ints(cols_obj, "cols", 1);
    Doubles values = doubles(values_obj, "values", 2);
    require_length(values, "values", rows.shape(0));
    if (values.shape(1) != cols.shape(0)) throw py::value_error("values must have one column per entry of cols.");
    const std::size_t n = x.shape(0), p = x.shape(1), m = rows.shape(0), k = cols.shape(0);
    py::array_t<double> out({static_cast<py::ssize_t>(m), static_cast<py::ssize_t>(p)});
    double *dst = out.mutable_data();
    call_engine([&] { ke::row_fill(x.data(), n, p, rows.data(), m, cols.data(), k, values.data(), dst); });
    return out;
}

// Returns nothing, since the result is the change made to x. The arguments are converted and
// checked before the engine starts, so a refused argument leaves x as it was.
void column_fill(const py::object &x_obj, const py::object &col_obj, const py::object &values_obj,
                 const py::object &order_obj, const py::object &n_threads_obj) {
    // Written in place: only the caller's own array will do, never a converted copy.
    py::array_t<double> x = kelvra::bindings::writable_doubles(x_obj, "x", 2);
    const std::size_t n = x.shape(0), p = x.shape(1);
    const std::int64_t col = kelvra::bindings::int_arg(col_obj, "col");
    // A negative number has to be stopped here because the engine call casts col to std::size_t,
    // where -1 would become the largest value of that type.
    if (col < 0) throw py::value_error("col must lie in 0..p-1.");
    const unsigned n_threads = kelvra::bindings::threads_arg(n_threads_obj);
    Doubles values = doubles(values_obj, "values", 1);
    require_length(values, "values", static_cast<py::ssize_t>(n));
    std::optional<Int64s> order;
    if (!order_obj.is_none()) {
        order = ints(order_obj, "order", 1);
        require_length(*order, "order", static_cast<py::ssize_t>(n));
    }
    // mutable_data checks the writeable flag and can throw, so the pointer is taken while the GIL
    // is still held.
    double *px = x.mutable_data();
    const std::int64_t *po = order ? order->data() : nullptr;
    call_engine([&] { ke::column_fill(px, n, p, static_cast<std::size_t>(col), values.data(), po, n_threads); });
}

// M counts the intervals, one fewer than the edges: four edges give M = 3. The result has one
// integer per value of x, whatever the number of edges.
py::array_t<std::int64_t> ale_bins(const py::object &x_obj, const py::object &edges_obj) {
    Doubles x = doubles(x_obj, "x", 1);
    Doubles edges = sorted_edges(edges_obj, "edges");
    const std::size_t n = x.shape(0), M = edges.shape(0) - 1;
    py::array_t<std::int64_t> bins(static_cast<py::ssize_t>(n));
    std::int64_t *dst = bins.mutable_data();
    call_engine([&] { ke::ale_bins(x.data(), n, edges.data(), M, dst); });
    return bins;
}

// The grid has its own check instead of sorted_edges because a single value is acceptable here:
// these are points to be near to, not borders of intervals. With one value the ordering loop does
// not run.
py::array_t<std::int64_t> grid_cells(const py::object &x_obj, const py::object &grid_obj) {
    Doubles x = doubles(x_obj, "x", 1);
    Doubles grid = doubles(grid_obj, "grid", 1);
    if (grid.shape(0) < 1) throw py::value_error("grid must hold at least one value.");
    const double *g = grid.data();
    for (py::ssize_t i = 1; i < grid.shape(0); ++i) {
        if (!(g[i - 1] < g[i])) throw py::value_error("grid must be strictly increasing.");
    }
    const std::size_t n = x.shape(0), G = grid.shape(0);
    py::array_t<std::int64_t> cells(static_cast<py::ssize_t>(n));
    std::int64_t *dst = cells.mutable_data();
    call_engine([&] { ke::grid_cells(x.data(), n, g, G, dst); });
    return cells;
}

// Everything per row (d and the optional w) is checked against the length of x, as the engine is
// told only one n. The two results differ in length: effects belong to edges and weights to
// intervals, so four edges give 4 effects and 3 weights.
py::tuple ale_1d(const py::object &x_obj, const py::object &edges_obj, const py::object &d_obj,
                 const py::object &w_obj) {
    Doubles x = doubles(x_obj, "x", 1);
    Doubles edges = sorted_edges(edges_obj, "edges");
    Doubles d = doubles(d_obj, "d", 1);
    const py::ssize_t n = x.shape(0);
    require_length(d, "d", n);
    auto w = weights(w_obj, n);
    const std::size_t M = edges.shape(0) - 1;
    py::array_t<double> eff(static_cast<py::ssize_t>(M + 1)), counts(static_cast<py::ssize_t>(M));
    double *e = eff.mutable_data(), *c = counts.mutable_data();
    const double *wp = w ? w->data() : nullptr;
    call_engine([&] { ke::ale_1d(x.data(), n, edges.data(), M, d.data(), wp, e, c); });
    return py::make_tuple(eff, counts);
}

// The two features share the rows but not the edges, so Mj and Mk are independent. Three edges in
// ej and four in ek give a 3 by 4 effect array and a 2 by 3 array of cell weights.
py::tuple ale_2d(const py::object &xj_obj, const py::object &xk_obj, const py::object &ej_obj,
                 const py::object &ek_obj, const py::object &d2_obj, const py::object &w_obj) {
    Doubles xj = doubles(xj_obj, "xj", 1), xk = doubles(xk_obj, "xk", 1);
    Doubles ej = sorted_edges(ej_obj, "ej"), ek = sorted_edges(ek_obj, "ek");
    Doubles d2 = doubles(d2_obj, "d2", 1);
    const py::ssize_t n = xj.shape(0);
    require_length(xk, "xk", n);
    require_length(d2, "d2", n);
    auto w = weights(w_obj, n);
    const std::size_t Mj = ej.shape(0) - 1, Mk = ek.shape(0) - 1;
    py::array_t<double> eff({static_cast<py::ssize_t>(Mj + 1), static_cast<py::ssize_t>(Mk + 1)});
    py::array_t<double> counts({static_cast<py::ssize_t>(Mj), static_cast<py::ssize_t>(Mk)});
    double *e = eff.mutable_data(), *c = counts.mutable_data();
    const double *wp = w ? w->data() : nullptr;
    call_engine([&] { ke::ale_2d(xj.data(), xk.data(), n, ej.data(), Mj, ek.data(), Mk, d2.data(), wp, e, c); });
    return py::make_tuple(eff, counts);
}

// The dependences come as flat arrays cut up by offsets, since each feature may have its own grid
// size. F, n and P are read from the shapes of cells and pairs, and the other arguments are then
// checked against them.
py::array_t<double> hstat(const py::object &pd_one_obj, const py::object &one_offsets_obj,
                          const py::object &cells_obj, const py::object &pd_two_obj,
                          const py::object &two_offsets_obj, const py::object &pairs_obj, const py::object &w_obj) {
    Doubles pd_one = doubles(pd_one_obj, "pd_one", 1), pd_two = doubles(pd_two_obj, "pd_two", 1);
    Int64s one_offsets = ints(one_offsets_obj, "one_offsets", 1), two_offsets = ints(two_offsets_obj, "two_offsets", 1);
    Int64s cells = ints(cells_obj, "cells", 2), pairs = ints(pairs_obj, "pairs", 2);
    const py::ssize_t F = cells.shape(0), n = cells.shape(1), P = pairs.shape(0);
    // One more offset than there are blocks, so that block f can end at offset f + 1 without a
    // special case for the last one.
    require_length(one_offsets, "one_offsets", F + 1);
    require_length(two_offsets, "two_offsets", P + 1);
    if (pairs.shape(1) != 2) throw py::value_error("pairs must have two columns.");
    // Checks that each block lies inside its value array and has no negative length. For 5 values,
    // offsets 0, 2, 5 pass and describe blocks of 2 and 3; 0, 3, 2 fail at i = 2. Equal neighbours
    // pass and mean an empty block.
    auto bounded = [](const Int64s &offsets, py::ssize_t size, const char *name) {
        const std::int64_t *o = offsets.data();
        for (py::ssize_t i = 0; i < offsets.shape(0); ++i) {
            if (o[i] < 0 || o[i] > size || (i > 0 && o[i] < o[i - 1])) {
                throw py::value_error(std::string(name) + " must be non-decreasing positions within the values.");
            }
        }
    };
    bounded(one_offsets, pd_one.shape(0), "one_offsets");
    bounded(two_offsets, pd_two.shape(0), "two_offsets");
    auto w = weights(w_obj, n);
    py::array_t<double> h2(P);
    double *out = h2.mutable_data();
    const double *wp = w ? w->data() : nullptr;
    call_engine([&] {
        ke::hstat(pd_one.data(), one_offsets.data(), F, cells.data(), n, pd_two.data(), two_offsets.data(),
                  pairs.data(), P, wp, out);
    });
    return h2;
}

}  // namespace

// The bound functions take plain py::object parameters, so pybind11 does no numeric conversion of
// its own. Conversion runs through the helpers above, which are given the argument's name for
// their messages, and None can be told apart from an array.
KELVRA_AREA(explain, "Scoring batches, accumulated local effects and interaction strengths of the explainers.") {
    m.def("grid_fill", &grid_fill, py::arg("x"), py::arg("cols"), py::arg("grid"),
          R"doc(G copies of x stacked, copy g with the columns ``cols`` set to ``grid[g]``.

x : (n, p); cols : (k,) integer; grid : (G, k). Returns (G*n, p).)doc");
    m.def("row_fill", &row_fill, py::arg("x"), py::arg("rows"), py::arg("cols"), py::arg("values"),
          R"doc(``out = x[rows]; out[:, cols] = values``.

x : (n, p); rows : (m,) integer; cols : (k,) integer; values : (m, k). Returns (m, p).)doc");
    m.def("column_fill", &column_fill, py::arg("x"), py::arg("col"), py::arg("values"), py::arg("order") = py::none(),
          py::arg("n_threads") = 0,
          "In place: column col of x (a writable C-ordered 2-D float64 array) becomes values[order] (values when "
          "order is None).");
    m.def("column_moments", &column_moments, py::arg("x"), py::arg("rows") = py::none(),
          py::arg("fill") = std::numeric_limits<double>::quiet_NaN(), py::arg("low") = 0.0, py::arg("scale") = 1.0,
          R"doc((sum, deviations, squares) of a column, each added in row order: the sum of the values, then about
c = sum / n the sums of v - c and of (v - c) ** 2, as numpy sums a row-major matrix's rows.

The values are ``(np.where(np.isnan(x[rows]), fill, x[rows]) - low) / scale`` (rows None: all of x), each
step rounded as numpy rounds it, computed on the way; the defaults read x as it is.)doc");
    m.def("ale_bins", &ale_bins, py::arg("x"), py::arg("edges"),
          R"doc(Interval 1..M of each value among strictly increasing edges z_0..z_M: (z_{k-1}, z_k], the minimum in the first.)doc");
    m.def("grid_cells", &grid_cells, py::arg("x"), py::arg("grid"),
          R"doc(Position of the nearest value of a strictly increasing grid for each value; halfway goes to the lower, NaN to 0.)doc");
    m.def("ale_1d", &ale_1d, py::arg("x"), py::arg("edges"), py::arg("d"), py::arg("w") = py::none(),
          R"doc(One-feature accumulated local effect from the per-row differences d = f(upper edge) - f(lower edge).

Returns (eff (M+1,), interval weights (M,)).)doc");
    m.def("ale_2d", &ale_2d, py::arg("xj"), py::arg("xk"), py::arg("ej"), py::arg("ek"), py::arg("d2"),
          py::arg("w") = py::none(),
          R"doc(Second-order accumulated local effect from the per-row second differences over each row's cell.

Returns (eff (Mj+1, Mk+1), cell weights (Mj, Mk)).)doc");
    m.def("hstat", &hstat, py::arg("pd_one"), py::arg("one_offsets"), py::arg("cells"), py::arg("pd_two"),
          py::arg("two_offsets"), py::arg("pairs"), py::arg("w") = py::none(),
          R"doc(Friedman-Popescu H^2 of each pair of features from partial dependences read at each row's grid cell.

pd_one : concatenated one-feature dependences, feature f at one_offsets[f]:one_offsets[f+1];
cells : (F, n) grid positions of the rows; pd_two : concatenated pair dependences (first feature's position
major), pair q at two_offsets[q]; pairs : (P, 2). Returns H^2 (P,).)doc");
}

}  // namespace kelvra_glue_explain
