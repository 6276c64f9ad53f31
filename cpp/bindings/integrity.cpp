// Python glue of the integrity checks.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kelvra/integrity.hpp"
#include "registry.hpp"

namespace py = pybind11;
namespace ki = kelvra::integrity;

namespace {

// Any strided float64 layout: a column-major table (pandas' block layout) is
// read without a copy.
using AnyMatrix = py::array_t<double, py::array::forcecast>;

ki::Matrix matrix_view(AnyMatrix &m) {
    if (m.ndim() != 2) throw py::value_error("table must be two-dimensional");
    const auto item = static_cast<py::ssize_t>(sizeof(double));
    if (m.strides(0) % item != 0 || m.strides(1) % item != 0)
        m = AnyMatrix::ensure(py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(m));
    return ki::Matrix{m.data(), static_cast<std::size_t>(m.shape(0)), static_cast<std::size_t>(m.shape(1)),
                      m.strides(0) / item, m.strides(1) / item};
}

// One pass over a column of Python objects: (cells that are not str, str cells,
// whether every str cell equals the first).  It reads the objects themselves, so
// it runs under the GIL; every step is a C type check or text comparison, no
// Python-level call.
py::tuple text_summary(const py::array &cells) {
    if (cells.ndim() != 1 || cells.dtype().kind() != 'O') throw py::value_error("cells must be a 1-D object array");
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

}  // namespace

KELVRA_AREA(integrity, "Integrity checks of a table: column summaries and duplicated rows.") {
    m.def(
        "column_summary",
        [](AnyMatrix table, unsigned n_threads) {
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
        [](py::list columns, unsigned n_threads) {
            // Each column is kept alive (and converted to float64 when it is not) here.
            std::vector<AnyMatrix> held;
            std::vector<ki::Column> views;
            const auto item = static_cast<py::ssize_t>(sizeof(double));
            for (py::handle obj : columns) {
                AnyMatrix a = AnyMatrix::ensure(obj);
                if (!a || a.ndim() != 1) throw py::value_error("each column must be a 1-D array of numbers");
                if (a.strides(0) % item != 0)
                    a = AnyMatrix::ensure(py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(a));
                views.push_back({a.data(), static_cast<std::size_t>(a.shape(0)), a.strides(0) / item});
                held.push_back(a);
            }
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
        "duplicate_groups",
        [](AnyMatrix table, unsigned n_threads) {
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
        "(order, starts): rows of each group of identical NaN-free rows, groups by ascending content.");
    m.def(
        "spearman",
        [](AnyMatrix table, unsigned n_threads) {
            ki::Matrix view = matrix_view(table);
            py::array_t<double> out({static_cast<py::ssize_t>(view.cols), static_cast<py::ssize_t>(view.cols)});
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
        "Spearman correlation of every pair of columns over the rows where both are present (NaN missing).");
    m.def("text_summary", &text_summary, py::arg("cells"),
          "(others, texts, single): cells of a 1-D object array that are not str, str cells, and whether every "
          "str cell equals the first.");
}
