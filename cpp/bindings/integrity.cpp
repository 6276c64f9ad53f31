// Python glue of the integrity checks.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "array_args.hpp"
#include "kelvra/integrity.hpp"
#include "registry.hpp"

namespace py = pybind11;

// A namespace of its own: the binding files compile together in unity sources.
namespace kelvra_glue_integrity {
namespace ki = kelvra::integrity;

namespace {

// Any strided float64 layout: a column-major table (pandas' block layout) is
// read without a copy.
using AnyMatrix = kelvra::bindings::StridedDoubles;
using kelvra::bindings::threads_arg;

ki::Matrix matrix_view(const AnyMatrix &m) {
    if (m.ndim() != 2) throw py::value_error("table must be two-dimensional");
    const auto item = static_cast<py::ssize_t>(sizeof(double));
    return ki::Matrix{m.data(), static_cast<std::size_t>(m.shape(0)), static_cast<std::size_t>(m.shape(1)),
                      m.strides(0) / item, m.strides(1) / item};
}

// One pass over a column of Python objects: (cells that are not str, str cells,
// whether every str cell equals the first).  It reads the objects themselves, so
// it runs under the GIL; every step is a C type check or text comparison, no
// Python-level call.
// A 1-D object array, read in place.
py::array object_cells(const py::object &obj) {
    if (!py::isinstance<py::array>(obj)) {
        throw py::type_error("cells must be a 1-D object array; got " + kelvra::bindings::type_text(obj) + ".");
    }
    py::array cells = py::reinterpret_borrow<py::array>(obj);
    if (cells.ndim() != 1 || cells.dtype().kind() != 'O') throw py::value_error("cells must be a 1-D object array");
    return cells;
}

py::tuple text_summary(const py::object &cells_obj) {
    const py::array cells = object_cells(cells_obj);
    const auto n = cells.shape(0);
    const auto stride = cells.strides(0);
    const char *base = static_cast<const char *>(cells.data());
    std::int64_t others = 0, texts = 0;
    PyObject *first = nullptr;
    bool single = true;
    for (py::ssize_t i = 0; i < n; ++i) {
        PyObject *value = *reinterpret_cast<PyObject *const *>(base + i * stride);
        if (value == nullptr || !PyUnicode_Check(value)) {
            ++others;
            continue;
        }
        ++texts;
        if (first == nullptr) {
            first = value;
        } else if (single && value != first && PyUnicode_Compare(value, first) != 0) {
            single = false;
        }
    }
    return py::make_tuple(others, texts, texts > 0 && single);
}

// False when a text holds a character that no text float() accepts can hold:
// float() reads Unicode digits and blanks, the signs, ".", "e", "_" and the
// letters of "inf", "infinity" and "nan".  Such texts skip the conversion,
// whose failure (building an exception) costs far more than this look.
bool may_be_number(PyObject *text) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    const int width = PyUnicode_KIND(text);
    const void *chars = PyUnicode_DATA(text);
    bool word = false;  // a letter other than the exponent's
    for (Py_ssize_t c = 0; c < length; ++c) {
        const Py_UCS4 ch = PyUnicode_READ(width, chars, c);
        if (Py_UNICODE_ISDECIMAL(ch) || Py_UNICODE_ISSPACE(ch)) continue;
        if (ch >= 128) return false;
        const char a = static_cast<char>(ch | 0x20);  // ASCII letters to lower case
        if ((ch >= '0' && ch <= '9') || ch == '.' || ch == '+' || ch == '-' || ch == '_' || a == 'e') continue;
        if (a == 'i' || a == 'n' || a == 'f' || a == 't' || a == 'y' || a == 'a') {
            word = true;
            continue;
        }
        return false;
    }
    if (!word) return true;
    // With such letters the text can only be "inf", "infinity" or "nan" (any case), signed or
    // not, between blanks.
    Py_ssize_t lo = 0, hi = length;
    while (lo < hi && Py_UNICODE_ISSPACE(PyUnicode_READ(width, chars, lo))) ++lo;
    while (hi > lo && Py_UNICODE_ISSPACE(PyUnicode_READ(width, chars, hi - 1))) --hi;
    if (lo < hi) {
        const Py_UCS4 sign = PyUnicode_READ(width, chars, lo);
        if (sign == '+' || sign == '-') ++lo;
    }
    std::string core;
    for (Py_ssize_t c = lo; c < hi; ++c) core.push_back(static_cast<char>(PyUnicode_READ(width, chars, c) | 0x20));
    return core == "inf" || core == "infinity" || core == "nan";
}

// Per cell of a 1-D object array of texts: "length" (characters), "special"
// (non-empty with no letter or digit, str.isalnum's rule per character) or
// "number" (float() accepts it).  Under the GIL, as it reads Python objects.
// "length" and "number" give None as soon as a cell is not a str, so that the
// caller applies its per-value rule; "special" marks such cells 0.
py::object text_scan(const py::object &cells_obj, const py::object &kind_obj) {
    const py::array cells = object_cells(cells_obj);
    const std::string kind = kelvra::bindings::str_arg(kind_obj, "kind");
    if (kind != "length" && kind != "special" && kind != "number")
        throw py::value_error("kind must be \"length\", \"special\" or \"number\"");
    const auto n = cells.shape(0);
    const auto stride = cells.strides(0);
    const char *base = static_cast<const char *>(cells.data());
    py::array_t<std::int64_t> lengths(kind == "length" ? n : 0);
    py::array_t<std::uint8_t> flags(kind == "length" ? 0 : n);
    for (py::ssize_t i = 0; i < n; ++i) {
        PyObject *value = *reinterpret_cast<PyObject *const *>(base + i * stride);
        const bool text = value != nullptr && PyUnicode_Check(value) && PyUnicode_READY(value) == 0;
        if (!text) {
            if (kind != "special") return py::none();
            flags.mutable_data()[i] = 0;
            continue;
        }
        if (kind == "length") {
            lengths.mutable_data()[i] = static_cast<std::int64_t>(PyUnicode_GET_LENGTH(value));
        } else if (kind == "special") {
            const Py_ssize_t length = PyUnicode_GET_LENGTH(value);
            const int width = PyUnicode_KIND(value);
            const void *chars = PyUnicode_DATA(value);
            bool any_alnum = false;
            for (Py_ssize_t c = 0; c < length && !any_alnum; ++c)
                any_alnum = Py_UNICODE_ISALNUM(PyUnicode_READ(width, chars, c));
            flags.mutable_data()[i] = static_cast<std::uint8_t>(length > 0 && !any_alnum);
        } else if (!may_be_number(value)) {
            flags.mutable_data()[i] = 0;
        } else {
            PyObject *number = PyFloat_FromString(value);
            if (number == nullptr) {
                PyErr_Clear();
                flags.mutable_data()[i] = 0;
            } else {
                Py_DECREF(number);
                flags.mutable_data()[i] = 1;
            }
        }
    }
    if (kind == "length") return std::move(lengths);
    return flags.attr("astype")("bool");
}

// Views of 1-D columns; each is kept alive (and converted to float64 when it is not) in `held`.
std::vector<ki::Column> column_views(const py::object &columns_obj, std::vector<AnyMatrix> &held) {
    std::vector<ki::Column> views;
    const auto item = static_cast<py::ssize_t>(sizeof(double));
    const std::vector<py::object> columns = kelvra::bindings::sequence_arg(columns_obj, "columns", "1-D arrays");
    for (std::size_t c = 0; c < columns.size(); ++c) {
        AnyMatrix a = kelvra::bindings::ensure_strided_doubles(columns[c], "columns[" + std::to_string(c) + "]");
        if (a.ndim() != 1) throw py::value_error("each column must be a 1-D array of numbers");
        views.push_back({a.data(), static_cast<std::size_t>(a.shape(0)), a.strides(0) / item});
        held.push_back(a);
    }
    return views;
}

// The columns of a table given either as one 2-D array or as a list of 1-D
// columns (a table's own buffers, read in place); `held` keeps them alive.
std::vector<ki::Column> table_columns(const py::object &table, std::vector<AnyMatrix> &held) {
    if (py::isinstance<py::list>(table)) return column_views(table, held);
    AnyMatrix matrix = kelvra::bindings::ensure_strided_doubles(table, "table");
    ki::Matrix view = matrix_view(matrix);
    held.push_back(matrix);
    std::vector<ki::Column> columns(view.cols);
    for (std::size_t j = 0; j < view.cols; ++j)
        columns[j] = {view.data + static_cast<std::ptrdiff_t>(j) * view.col_stride, view.rows, view.row_stride};
    return columns;
}

}  // namespace

KELVRA_AREA(integrity, "Integrity checks of a table: column summaries and duplicated rows.") {
    m.def(
        "column_summary",
        [](const py::object &table_obj, const py::object &n_threads_obj) {
            const AnyMatrix table = kelvra::bindings::ensure_strided_doubles(table_obj, "table");
            const unsigned n_threads = threads_arg(n_threads_obj);
            ki::Matrix view = matrix_view(table);
            py::array_t<std::int64_t> missing(static_cast<py::ssize_t>(view.cols));
            py::array_t<std::uint8_t> single(static_cast<py::ssize_t>(view.cols));
            std::int64_t *pm = missing.mutable_data();
            std::uint8_t *ps = single.mutable_data();
            {
                py::gil_scoped_release release;
                ki::column_summary(view, pm, ps, n_threads);
            }
            return py::make_tuple(missing, single.attr("astype")("bool"));
        },
        py::arg("table"), py::arg("n_threads") = 0,
        "(missing counts, single-value flags) of every column; NaN is missing.");
    m.def(
        "column_summary_columns",
        [](const py::object &columns, const py::object &n_threads_obj) {
            const unsigned n_threads = threads_arg(n_threads_obj);
            std::vector<AnyMatrix> held;
            std::vector<ki::Column> views = column_views(columns, held);
            py::array_t<std::int64_t> missing(static_cast<py::ssize_t>(views.size()));
            py::array_t<std::uint8_t> single(static_cast<py::ssize_t>(views.size()));
            std::int64_t *pm = missing.mutable_data();
            std::uint8_t *ps = single.mutable_data();
            {
                py::gil_scoped_release release;
                ki::column_summary(views, pm, ps, n_threads);
            }
            return py::make_tuple(missing, single.attr("astype")("bool"));
        },
        py::arg("columns"), py::arg("n_threads") = 0,
        "(missing counts, single-value flags) of every 1-D column of a list; NaN is missing.");
    m.def(
        "single_value_columns",
        [](const py::object &columns, const py::object &n_threads_obj) {
            const unsigned n_threads = threads_arg(n_threads_obj);
            std::vector<AnyMatrix> held;
            std::vector<ki::Column> views = column_views(columns, held);
            py::array_t<std::uint8_t> single(static_cast<py::ssize_t>(views.size()));
            std::uint8_t *ps = single.mutable_data();
            {
                py::gil_scoped_release release;
                ki::single_values(views, ps, n_threads);
            }
            return single.attr("astype")("bool");
        },
        py::arg("columns"), py::arg("n_threads") = 0,
        "Single-value flags of every 1-D column of a list (NaN is missing), each read until a second value.");
    m.def(
        "duplicate_groups",
        [](const py::object &table_obj, const py::object &n_threads_obj) {
            const AnyMatrix table = kelvra::bindings::ensure_strided_doubles(table_obj, "table");
            const unsigned n_threads = threads_arg(n_threads_obj);
            ki::Matrix view = matrix_view(table);
            std::vector<std::int64_t> order, starts;
            {
                py::gil_scoped_release release;
                ki::duplicate_groups(view, order, starts, n_threads);
            }
            return py::make_tuple(py::array_t<std::int64_t>(order.size(), order.data()),
                                  py::array_t<std::int64_t>(starts.size(), starts.data()));
        },
        py::arg("table"), py::arg("n_threads") = 0,
        "(order, starts): rows of each group of identical rows (NaN equals NaN), groups by ascending content.");
    m.def(
        "spearman",
        [](const py::object &table, const py::object &n_threads_obj) {
            const unsigned n_threads = threads_arg(n_threads_obj);
            std::vector<AnyMatrix> held;
            std::vector<ki::Column> view = table_columns(table, held);
            const auto p = static_cast<py::ssize_t>(view.size());
            py::array_t<double> out({p, p});
            double *po = out.mutable_data();
            {
                py::gil_scoped_release release;
                try {
                    ki::spearman(view, po, n_threads);
                } catch (const std::invalid_argument &e) {
                    py::gil_scoped_acquire acquire;
                    throw py::value_error(e.what());
                }
            }
            return out;
        },
        py::arg("table"), py::arg("n_threads") = 0,
        "Spearman correlation of every pair of columns over the rows where both are present (NaN missing); "
        "the table is a 2-D array or a list of 1-D columns of one length.");
    m.def(
        "correlation_ratios",
        [](const py::object &table, const py::object &codes_obj, const py::object &n_threads_obj) {
            const unsigned n_threads = threads_arg(n_threads_obj);
            std::vector<AnyMatrix> held;
            std::vector<ki::Column> view = table_columns(table, held);
            const auto codes = kelvra::bindings::ensure_doubles(codes_obj, "codes");
            bool rows_match = codes && codes.ndim() == 1;
            for (const ki::Column &c : view) rows_match = rows_match && c.rows == static_cast<std::size_t>(codes.shape(0));
            if (!rows_match) throw py::value_error("codes must hold one value per row of the table");
            std::size_t k = 0;
            for (py::ssize_t i = 0; i < codes.shape(0); ++i) {
                const double c = codes.data()[i];
                if (std::isnan(c)) continue;
                if (!(c >= 0.0) || c != std::floor(c) || c > 1e9)
                    throw py::value_error("codes must be non-negative integers or NaN");
                k = std::max(k, static_cast<std::size_t>(c) + 1);
            }
            py::array_t<double> out(static_cast<py::ssize_t>(view.size()));
            double *po = out.mutable_data();
            {
                py::gil_scoped_release release;
                ki::correlation_ratios(view, codes.data(), k, po, n_threads);
            }
            return out;
        },
        py::arg("table"), py::arg("codes"), py::arg("n_threads") = 0,
        "Correlation ratio of every column against category codes (NaN missing), pairwise-complete rows; "
        "the table is a 2-D array or a list of 1-D columns.");
    m.def("text_scan", &text_scan, py::arg("cells"), py::arg("kind"),
          "Per cell of a 1-D object array of texts: \"length\", \"special\" (no letter or digit) or "
          "\"number\" (float() accepts it); None for length/number when a cell is not a str.");
    m.def("text_summary", &text_summary, py::arg("cells"),
          "(others, texts, single): cells of a 1-D object array that are not str, str cells, and whether every "
          "str cell equals the first.");
}

}  // namespace kelvra_glue_integrity
