// Python glue of the GLM design-matrix engine: shape checks, GIL release and
// array allocation. The loops live in cpp/src/glm.cpp.
#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "kelvra/glm.hpp"
#include "array_args.hpp"
#include "registry.hpp"

namespace py = pybind11;

// A namespace of its own: the binding files compile together in unity sources.
namespace kelvra_glue_glm {

namespace {

using kelvra::bindings::Doubles;
using kelvra::bindings::Int64s;
using kelvra::bindings::ensure_doubles;

// Callers run this before they ask for shape(0) or shape(1), so that a wrong dimension count is
// reported under the argument's own name.
void require_ndim(const py::array &a, py::ssize_t ndim, const char *name) {
    if (a.ndim() != ndim) {
        throw py::value_error(std::string(name) + " must be a " + std::to_string(ndim) + "-D array; got " +
                              std::to_string(a.ndim()) + " dimensions.");
    }
}

// Offsets must start at 0, never decrease and end at the number of categories,
// and every column index must address a column of X.
void check_layout(const Int64s &cols, const Int64s &offsets, const Doubles &categories, py::ssize_t p) {
    // m is the number of records; record r owns the categories from off[r] up to, but not
    // including, off[r + 1].
    const py::ssize_t m = cols.shape(0);
    // This length test comes first because off[m] is read right after it. Two records with 3 and 0
    // categories need the three offsets {0, 3, 3}.
    if (offsets.shape(0) != m + 1) {
        throw py::value_error("offsets must have one entry more than cols: " + std::to_string(m + 1) +
                              " expected, got " + std::to_string(offsets.shape(0)) + ".");
    }
    const std::int64_t *off = offsets.data();
    const std::int64_t *col = cols.data();
    // With no records, offsets must be {0} and categories must be empty.
    if (off[0] != 0 || off[m] != categories.shape(0)) {
        throw py::value_error("offsets must start at 0 and end at the number of categories.");
    }
    // This loop has to finish before any category is read. For offsets {0, 9, 3} and 3 categories,
    // record 0 alone looks valid, yet its range runs to 9; the decrease at record 1 is what
    // reveals it. Once all steps pass, every offset lies between 0 and the number of categories.
    for (py::ssize_t r = 0; r < m; ++r) {
        // Equal neighbours are allowed and give a record without categories.
        if (off[r + 1] < off[r]) throw py::value_error("offsets must not decrease.");
        if (col[r] < 0 || col[r] >= p) {
            throw py::index_error("column " + std::to_string(col[r]) + " is outside X, which has " +
                                  std::to_string(p) + " columns.");
        }
    }
    // Categories are looked up by bisection (or a table from the first to the last): in any other order a
    // category would not be found, or the table would span the wrong way.
    const double *c = categories.data();
    for (py::ssize_t r = 0; r < m; ++r) {
        for (std::int64_t k = off[r]; k < off[r + 1]; ++k) {
            // NaN has no place in an ordering, so it is refused here with its own message before
            // the order test. Formatting the value creates Python objects, so this check needs the
            // GIL.
            if (!std::isfinite(c[k])) {
                throw py::value_error("categories must be finite numbers; record " + std::to_string(r) +
                                      " holds " + std::string(py::str(py::float_(c[k]))) + ".");
            }
            // The first category of a record has no predecessor to compare with. With offsets {0,
            // 2, 4} and categories {1, 5, 2, 3}, the drop from 5 to 2 crosses a record boundary
            // and is accepted. Duplicates within a record fail, as the comparison is strict.
            if (k > off[r] && !(c[k - 1] < c[k])) {
                throw py::value_error("categories must be strictly increasing within a record; record " +
                                      std::to_string(r) + " is not.");
            }
        }
    }
}

// The records' column numbers and category offsets, checked against X.
struct Layout {
    // Both arrays are held by value, so pointers taken from them with data() stay valid as long as
    // the Layout lives.
    Int64s cols;
    Int64s offsets;
};

// Shared entry check of design_matrix, recode_unseen and linear_output. The dimension tests must
// precede check_layout, which reads shape(0) and the raw data without testing them again.
Layout checked_layout(const Doubles &X, const py::object &cols_obj, const py::object &offsets_obj,
                      const Doubles &categories) {
    // Column numbers and offsets must already be integers: a cast from floats
    // would silently truncate column 0.5 to column 0.
    Layout layout{kelvra::bindings::ensure_ints(cols_obj, "cols"),
                  kelvra::bindings::ensure_ints(offsets_obj, "offsets")};
    require_ndim(X, 2, "X");
    require_ndim(layout.cols, 1, "cols");
    require_ndim(layout.offsets, 1, "offsets");
    require_ndim(categories, 1, "categories");
    check_layout(layout.cols, layout.offsets, categories, X.shape(1));
    return layout;
}

// Converts and checks the arguments, sizes the output from the offsets, then lets the engine fill
// it. The second item returned is a record index or -1, not a count.
py::tuple design_matrix(const py::object &X_obj, const py::object &cols_obj, const py::object &offsets_obj,
                        const py::object &categories_obj, const py::object &strict_obj) {
    const Doubles X = ensure_doubles(X_obj, "X"), categories = ensure_doubles(categories_obj, "categories");
    const bool strict = kelvra::bindings::bool_arg(strict_obj, "strict");
    const Layout layout = checked_layout(X, cols_obj, offsets_obj, categories);
    const std::size_t n = static_cast<std::size_t>(X.shape(0));
    const std::size_t m = static_cast<std::size_t>(layout.cols.shape(0));
    // The offsets are passed on as a raw pointer with only m beside it, so this call must follow
    // checked_layout.
    const std::size_t width = kelvra::glm::design_width(layout.offsets.data(), m);
    py::array_t<double> out({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(width)});
    std::int64_t unseen;
    {
        py::gil_scoped_release release;
        unseen = kelvra::glm::design_matrix(X.data(), n, static_cast<std::size_t>(X.shape(1)), layout.cols.data(),
                                            layout.offsets.data(), categories.data(), m, strict,
                                            out.mutable_data());
    }
    return py::make_tuple(out, unseen);
}

// Uses the same checks as design_matrix, but the result keeps the shape of X.
py::tuple recode_unseen(const py::object &X_obj, const py::object &cols_obj, const py::object &offsets_obj,
                        const py::object &categories_obj, const py::object &positions_obj) {
    const Doubles X = ensure_doubles(X_obj, "X"), categories = ensure_doubles(categories_obj, "categories");
    const bool positions = kelvra::bindings::bool_arg(positions_obj, "positions");
    const Layout layout = checked_layout(X, cols_obj, offsets_obj, categories);
    const std::size_t n = static_cast<std::size_t>(X.shape(0));
    const std::size_t p = static_cast<std::size_t>(X.shape(1));
    const std::size_t m = static_cast<std::size_t>(layout.cols.shape(0));
    // The caller's array is never written: the recoding works on a copy.
    py::array_t<double> out({X.shape(0), X.shape(1)});
    // One counter per record, in the order of cols, and not one per column of X.
    py::array_t<std::int64_t> unseen(static_cast<py::ssize_t>(m));
    {
        // The copy touches only raw buffers, so it can share the section without the GIL; the
        // arrays themselves were allocated before it.
        py::gil_scoped_release release;
        // The copy must come first, since the engine recodes out in place. Copying n * p values in
        // one run relies on X being contiguous and row-major.
        std::copy(X.data(), X.data() + n * p, out.mutable_data());
        kelvra::glm::recode_unseen(out.mutable_data(), n, p, layout.cols.data(), layout.offsets.data(),
                                   categories.data(), m, positions, unseen.mutable_data());
    }
    return py::make_tuple(out, unseen);
}

// Gives one value per row of X. The design width is computed here only to check the length of
// coef; no n by width matrix is allocated.
py::tuple linear_output(const py::object &X_obj, const py::object &cols_obj, const py::object &offsets_obj,
                        const py::object &categories_obj, const py::object &coef_obj, const py::object &intercept_obj) {
    const Doubles X = ensure_doubles(X_obj, "X"), categories = ensure_doubles(categories_obj, "categories");
    const Doubles coef = ensure_doubles(coef_obj, "coef");
    const double intercept = kelvra::bindings::real_arg(intercept_obj, "intercept");
    const Layout layout = checked_layout(X, cols_obj, offsets_obj, categories);
    require_ndim(coef, 1, "coef");
    const std::size_t n = static_cast<std::size_t>(X.shape(0));
    const std::size_t m = static_cast<std::size_t>(layout.cols.shape(0));
    const std::size_t width = kelvra::glm::design_width(layout.offsets.data(), m);
    // The engine receives coef as a bare pointer without a length, so this test is what ties its
    // size to the offsets.
    if (static_cast<std::size_t>(coef.shape(0)) != width) {
        throw py::value_error("coef must have one entry per design column: " + std::to_string(width) +
                              " expected, got " + std::to_string(coef.shape(0)) + ".");
    }
    py::array_t<double> out(static_cast<py::ssize_t>(n));
    std::int64_t refused;
    {
        py::gil_scoped_release release;
        refused = kelvra::glm::linear_output(X.data(), n, static_cast<std::size_t>(X.shape(1)), layout.cols.data(),
                                             layout.offsets.data(), categories.data(), m, coef.data(), intercept,
                                             out.mutable_data());
    }
    return py::make_tuple(out, refused);
}

// Works on a finished design matrix and needs no record layout. For starts {0, 3, 4}, a row {1, 0,
// 2, 5} and coef {0.5, 1, 2, -1}, block 0 gives 0.5 + 0 + 4 = 4.5 and block 1 gives -5.
py::array_t<double> block_contributions(const py::object &D_obj, const py::object &coef_obj,
                                        const py::object &starts_obj) {
    const Doubles D = ensure_doubles(D_obj, "D"), coef = ensure_doubles(coef_obj, "coef");
    // Block starts must already be integers: 1.5 would be taken as 1.
    const Int64s starts = kelvra::bindings::ensure_ints(starts_obj, "starts");
    require_ndim(D, 2, "D");
    require_ndim(coef, 1, "coef");
    require_ndim(starts, 1, "starts");
    const py::ssize_t width = D.shape(1);
    if (coef.shape(0) != width) {
        throw py::value_error("coef must have one entry per column of D: " + std::to_string(width) +
                              " expected, got " + std::to_string(coef.shape(0)) + ".");
    }
    // An empty starts would make blocks -1 and leave s[0] with nothing to read, so it is refused
    // first.
    if (starts.shape(0) < 1) throw py::value_error("starts must hold at least one entry.");
    const std::int64_t *s = starts.data();
    const py::ssize_t blocks = starts.shape(0) - 1;
    // A single entry means no blocks. It passes only as {0} with a D of no columns, and the result
    // then has n rows and no columns.
    if (s[0] != 0 || s[blocks] != width) throw py::value_error("starts must run from 0 to the width of D.");
    // With both ends fixed, steps that never decrease keep every start between 0 and width. A
    // repeated start is accepted as a block without columns.
    for (py::ssize_t b = 0; b < blocks; ++b) {
        if (s[b + 1] < s[b]) throw py::value_error("starts must not decrease.");
    }
    const std::size_t n = static_cast<std::size_t>(D.shape(0));
    py::array_t<double> out({static_cast<py::ssize_t>(n), blocks});
    {
        // s points into starts, which outlives this section as a local of the function, so the
        // pointer stays valid while other Python threads run.
        py::gil_scoped_release release;
        kelvra::glm::block_contributions(D.data(), n, static_cast<std::size_t>(width), coef.data(), s,
                                         static_cast<std::size_t>(blocks), out.mutable_data());
    }
    return out;
}

}  // namespace

KELVRA_AREA(glm, "Design matrix and per-feature contributions of the generalized linear models.") {
    // The default for strict applies only to calls from Python; the C++ function has no default of
    // its own.
    m.def("design_matrix", &design_matrix, py::arg("X"), py::arg("cols"), py::arg("offsets"),
          py::arg("categories"), py::arg("strict") = false,
          "Processed matrix of the effect records; returns (D, first record with an unseen category or -1).\n"
          "With strict, a categorical value that is not a whole number and a non-finite numerical value\n"
          "are reported as well.");
    m.def("recode_unseen", &recode_unseen, py::arg("X"), py::arg("cols"), py::arg("offsets"),
          py::arg("categories"), py::arg("positions") = false,
          "A copy of X whose whole categorical values outside their record's categories are the record's\n"
          "first category (with positions, every such value is its position among the categories);\n"
          "returns (X, number of unseen values per record).");
    // Leaving out intercept adds 0.0, so the values are then the plain products with coef.
    m.def("linear_output", &linear_output, py::arg("X"), py::arg("cols"), py::arg("offsets"),
          py::arg("categories"), py::arg("coef"), py::arg("intercept") = 0.0,
          "design_matrix(recode_unseen(X)) @ coef + intercept without building the design; returns\n"
          "(values, first record holding a non-finite value or a fractional category, or -1).");
    m.def("block_contributions", &block_contributions, py::arg("D"), py::arg("coef"), py::arg("starts"),
          "Per-record contributions D[:, block] @ coef[block], one column per record.");
}

}  // namespace kelvra_glue_glm
