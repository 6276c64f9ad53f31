// Python glue of the two-sample distances.
#include <pybind11/numpy.h>

#include <string>

#include "kelvra/distance.hpp"
#include "registry.hpp"

namespace py = pybind11;
namespace kd = kelvra::distance;

namespace {

using Vector = py::array_t<double, py::array::c_style | py::array::forcecast>;
// Column forms read any strided float64 layout, so a Fortran-ordered matrix
// (pandas' usual block layout) is not copied.
using AnyMatrix = py::array_t<double, py::array::forcecast>;

const double *vector_data(const Vector &v, const char *name) {
    if (v.ndim() != 1) throw py::value_error(std::string(name) + " must be one-dimensional");
    return v.data();
}

kd::Matrix matrix_view(AnyMatrix &m, const char *name) {
    if (m.ndim() != 2) throw py::value_error(std::string(name) + " must be two-dimensional");
    const auto item = static_cast<py::ssize_t>(sizeof(double));
    if (m.strides(0) % item != 0 || m.strides(1) % item != 0) {
        // A byte-strided view: take an aligned copy instead.
        m = AnyMatrix::ensure(py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(m));
    }
    return kd::Matrix{m.data(), static_cast<std::size_t>(m.shape(0)), static_cast<std::size_t>(m.shape(1)),
                      m.strides(0) / item, m.strides(1) / item};
}

py::array_t<double> run_columns(kd::Measure measure, AnyMatrix s1, AnyMatrix s2, int n_bins, bool quantile,
                                double eps, unsigned n_threads) {
    kd::Matrix a = matrix_view(s1, "sample1");
    kd::Matrix b = matrix_view(s2, "sample2");
    if (a.cols != b.cols) throw py::value_error("sample1 and sample2 must have the same number of columns");
    if (measure == kd::Measure::PSI && n_bins < 1) throw py::value_error("n_bins must be at least 1");
    py::array_t<double> out(static_cast<py::ssize_t>(a.cols));
    double *dst = out.mutable_data();
    {
        py::gil_scoped_release release;
        kd::columns(measure, a, b, n_bins, quantile, eps, dst, n_threads);
    }
    return out;
}

}  // namespace

KELVRA_AREA(distance, "Two-sample distances: PSI, first Wasserstein, Kolmogorov-Smirnov and energy.") {
    m.def(
        "psi",
        [](Vector a, Vector b, int n_bins, bool quantile, double eps) {
            const double *pa = vector_data(a, "a"), *pb = vector_data(b, "b");
            if (n_bins < 1) throw py::value_error("n_bins must be at least 1");
            py::gil_scoped_release release;
            return kd::psi(pa, a.size(), pb, b.size(), n_bins, quantile, eps);
        },
        py::arg("a"), py::arg("b"), py::arg("n_bins") = 10, py::arg("quantile") = false, py::arg("eps") = 1e-4,
        "Population stability index of two 1-D samples, bins cut on the pooled sample\n"
        "(equal width, or pooled quantiles when quantile is true); NaN values are skipped.");
    m.def(
        "wd1",
        [](Vector a, Vector b) {
            const double *pa = vector_data(a, "a"), *pb = vector_data(b, "b");
            py::gil_scoped_release release;
            return kd::wd1(pa, a.size(), pb, b.size());
        },
        py::arg("a"), py::arg("b"), "First Wasserstein distance of two 1-D samples; NaN values are skipped.");
    m.def(
        "ks",
        [](Vector a, Vector b) {
            const double *pa = vector_data(a, "a"), *pb = vector_data(b, "b");
            py::gil_scoped_release release;
            return kd::ks(pa, a.size(), pb, b.size());
        },
        py::arg("a"), py::arg("b"), "Two-sample Kolmogorov-Smirnov statistic; NaN values are skipped.");
    m.def(
        "energy",
        [](Vector x, Vector y, unsigned n_threads) {
            if (x.ndim() < 1 || x.ndim() > 2 || y.ndim() < 1 || y.ndim() > 2)
                throw py::value_error("x and y must be one- or two-dimensional");
            const std::size_t dx = x.ndim() == 2 ? static_cast<std::size_t>(x.shape(1)) : 1;
            const std::size_t dy = y.ndim() == 2 ? static_cast<std::size_t>(y.shape(1)) : 1;
            if (dx != dy) throw py::value_error("x and y must have the same number of columns");
            if (dx == 0) throw py::value_error("x and y need at least one column");
            const std::size_t n = static_cast<std::size_t>(x.shape(0)), m_ = static_cast<std::size_t>(y.shape(0));
            const double *px = x.data(), *py_ = y.data();
            py::gil_scoped_release release;
            return kd::energy(px, n, py_, m_, dx, n_threads);
        },
        py::arg("x"), py::arg("y"), py::arg("n_threads") = 0,
        "Energy distance sqrt(2E|X-Y| - E|X-X'| - E|Y-Y'|) of two row samples (V-statistics);\n"
        "rows holding NaN are skipped.  Memory stays linear in the row counts.");
    m.def(
        "psi_columns",
        [](AnyMatrix s1, AnyMatrix s2, int n_bins, bool quantile, double eps, unsigned n_threads) {
            return run_columns(kd::Measure::PSI, s1, s2, n_bins, quantile, eps, n_threads);
        },
        py::arg("sample1"), py::arg("sample2"), py::arg("n_bins") = 10, py::arg("quantile") = false,
        py::arg("eps") = 1e-4, py::arg("n_threads") = 0, "PSI of every column of sample1 against sample2.");
    m.def(
        "wd1_columns",
        [](AnyMatrix s1, AnyMatrix s2, unsigned n_threads) {
            return run_columns(kd::Measure::WD1, s1, s2, 1, false, 0.0, n_threads);
        },
        py::arg("sample1"), py::arg("sample2"), py::arg("n_threads") = 0,
        "First Wasserstein distance of every column of sample1 against sample2.");
    m.def(
        "ks_columns",
        [](AnyMatrix s1, AnyMatrix s2, unsigned n_threads) {
            return run_columns(kd::Measure::KS, s1, s2, 1, false, 0.0, n_threads);
        },
        py::arg("sample1"), py::arg("sample2"), py::arg("n_threads") = 0,
        "Kolmogorov-Smirnov statistic of every column of sample1 against sample2.");
}
