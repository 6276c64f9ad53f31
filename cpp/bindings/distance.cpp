// Python glue of the two-sample distances.
#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "array_args.hpp"
#include "kelvra/distance.hpp"
#include "registry.hpp"

namespace py = pybind11;

// A namespace of its own: the binding files compile together in unity sources.
namespace kelvra_glue_distance {
namespace kd = kelvra::distance;

namespace {

using kelvra::bindings::threads_arg;
using Vector = kelvra::bindings::Doubles;
// Column forms read any strided float64 layout, so a Fortran-ordered matrix
// (pandas' usual block layout) is not copied.
using AnyMatrix = kelvra::bindings::StridedDoubles;

// Checks the shape only; NaN values and empty arrays pass, and sample_of adds the check on
// content.
Vector vector_of(const py::object &obj, const char *name) {
    Vector v = kelvra::bindings::ensure_doubles(obj, name);
    if (v.ndim() != 1) throw py::value_error(std::string(name) + " must be one-dimensional");
    return v;
}

// A sample with a value to compare: NaN values are skipped, and a distance of no values is none.
Vector sample_of(const py::object &obj, const char *name) {
    Vector v = vector_of(obj, name);
    const double *p = v.data();
    // all_of is true for an empty range, so an empty sample is refused here together with one of
    // NaN alone. [NaN, 3] passes, having one number to compare.
    if (std::all_of(p, p + v.size(), [](double x) { return std::isnan(x); })) {
        throw py::value_error(std::string(name) + " must hold at least one number that is not NaN.");
    }
    return v;
}

// The floor of an empty bin's share: a log of 0 or of a negative share is no number.
double eps_arg(const py::object &obj) {
    // real_arg lets NaN and infinity through, so the range test below has to deal with both.
    const double eps = kelvra::bindings::real_arg(obj, "eps");
    // The negated comparison refuses NaN as well as zero and negative values.
    if (!(eps > 0) || !std::isfinite(eps)) {
        throw py::value_error("eps must be a positive finite number; got " + std::string(py::str(py::float_(eps))) +
                              ".");
    }
    return eps;
}

// Takes n_bins through three checks in turn: at least 1, within memory, within int. The result can
// be narrowed to int only after the last one.
int bins_arg(const py::object &obj) {
    const std::int64_t n_bins = kelvra::bindings::int_arg(obj, "n_bins");
    if (n_bins < 1) throw py::value_error("n_bins must be at least 1");
    // Two passes keep a count per bin for each sample.
    kelvra::bindings::require_memory(4.0 * 8.0 * static_cast<double>(n_bins), "n_bins=" + std::to_string(n_bins));
    // Tested after the memory need, so the message depends on the machine: 2147483648 bins ask for
    // 32 bytes each, or 64.0 GiB, and are refused for memory where less is available, and only
    // otherwise as out of range.
    if (n_bins > std::numeric_limits<int>::max()) throw py::value_error("n_bins is out of range");
    return static_cast<int>(n_bins);
}

// Describes the array to the engine without copying it; the view borrows the buffer, so the array
// must outlive it. numpy counts strides in bytes and the view in values: a 100 by 3 matrix has
// strides 24 and 8 in C order, giving 3 and 1, and 8 and 800 in Fortran order, giving 1 and 100.
kd::Matrix matrix_view(const AnyMatrix &m, const char *name) {
    if (m.ndim() != 2) throw py::value_error(std::string(name) + " must be two-dimensional");
    // Signed on purpose of the division below: a reversed view has a stride of -8, which must
    // become -1, and dividing by an unsigned size would turn it into a huge positive number.
    const auto item = static_cast<py::ssize_t>(sizeof(double));
    // The divisions leave no remainder, because ensure_strided_doubles copies an array whose
    // strides are not whole multiples of a double.
    return kd::Matrix{m.data(), static_cast<std::size_t>(m.shape(0)), static_cast<std::size_t>(m.shape(1)),
                      m.strides(0) / item, m.strides(1) / item};
}

// Shared by the three *_columns bindings: compares column j of one sample with column j of the
// other and returns one distance per column. The row counts may differ. Scalars arrive already
// checked, as plain values.
py::array_t<double> run_columns(kd::Measure measure, const py::object &s1_obj, const py::object &s2_obj, int n_bins,
                                bool quantile, double eps, unsigned n_threads) {
    // s1 and s2 stay alive to the end of the function because the views a and b point into their
    // buffers.
    const AnyMatrix s1 = kelvra::bindings::ensure_strided_doubles(s1_obj, "sample1");
    const AnyMatrix s2 = kelvra::bindings::ensure_strided_doubles(s2_obj, "sample2");
    kd::Matrix a = matrix_view(s1, "sample1");
    kd::Matrix b = matrix_view(s2, "sample2");
    if (a.cols != b.cols) throw py::value_error("sample1 and sample2 must have the same number of columns");
    py::array_t<double> out(static_cast<py::ssize_t>(a.cols));
    double *dst = out.mutable_data();
    {
        py::gil_scoped_release release;
        kd::columns(measure, a, b, n_bins, quantile, eps, dst, n_threads);
    }
    return out;
}

// Counterpart of run_columns for one matrix whose rows are divided by a flag: rows flagged 1 form
// the first sample and rows flagged 0 the second, so no part has to be copied out.
py::array_t<double> run_split(kd::Measure measure, const py::object &x_obj, const py::object &inside_obj, int n_bins,
                              bool quantile, double eps, unsigned n_threads) {
    const AnyMatrix x = kelvra::bindings::ensure_strided_doubles(x_obj, "x");
    const kd::Matrix view = matrix_view(x, "x");
    // ensure_flags accepts integers, booleans or floats but hands back one byte per row, each 0 or
    // 1, in contiguous storage; that is why a plain pointer is enough for the engine.
    const kelvra::bindings::Flags inside = kelvra::bindings::ensure_flags(inside_obj, "inside");
    if (inside.ndim() != 1 || static_cast<std::size_t>(inside.shape(0)) != view.rows)
        throw py::value_error("inside must hold one flag per row of x");
    py::array_t<double> out(static_cast<py::ssize_t>(view.cols));
    double *dst = out.mutable_data();
    const std::uint8_t *flags = inside.data();
    {
        py::gil_scoped_release release;
        kd::split_columns(measure, view, flags, n_bins, quantile, eps, dst, n_threads);
    }
    return out;
}

}  // namespace

KELVRA_AREA(distance, "Two-sample distances: PSI, first Wasserstein, Kolmogorov-Smirnov and energy.") {
    m.def(
        "psi",
        [](const py::object &a_obj, const py::object &b_obj, const py::object &bins_obj, const py::object &quantile_obj,
           const py::object &eps_obj) {
            // a and b are declared ahead of the lock release and so are destroyed after it ends,
            // with the lock held again when their references are dropped.
            const Vector a = sample_of(a_obj, "a"), b = sample_of(b_obj, "b");
            const double *pa = a.data(), *pb = b.data();
            // The three scalars are read from Python objects, which has to happen before the lock
            // is released.
            const int n_bins = bins_arg(bins_obj);
            const bool quantile = kelvra::bindings::bool_arg(quantile_obj, "quantile");
            const double eps = eps_arg(eps_obj);
            py::gil_scoped_release release;
            return kd::psi(pa, a.size(), pb, b.size(), n_bins, quantile, eps);
        },
        py::arg("a"), py::arg("b"), py::arg("n_bins") = 10, py::arg("quantile") = false, py::arg("eps") = 1e-4,
        "Population stability index of two 1-D samples, bins cut on the pooled sample\n"
        "(equal width, or pooled quantiles when quantile is true); NaN values are skipped.");
    // The samples may differ in length. For example, [0, 1] against [1, 2] gives 1, as each value
    // has to move by 1.
    m.def(
        "wd1",
        [](const py::object &a_obj, const py::object &b_obj) {
            const Vector a = sample_of(a_obj, "a"), b = sample_of(b_obj, "b");
            const double *pa = a.data(), *pb = b.data();
            py::gil_scoped_release release;
            return kd::wd1(pa, a.size(), pb, b.size());
        },
        py::arg("a"), py::arg("b"), "First Wasserstein distance of two 1-D samples; NaN values are skipped.");
    // The largest gap between the two empirical distribution functions: for [1, 2] against [2, 3]
    // they stand at 0.5 and 0 at the value 1, and at 1 and 0.5 at the value 2, so the statistic is
    // 0.5.
    m.def(
        "ks",
        [](const py::object &a_obj, const py::object &b_obj) {
            const Vector a = sample_of(a_obj, "a"), b = sample_of(b_obj, "b");
            const double *pa = a.data(), *pb = b.data();
            py::gil_scoped_release release;
            return kd::ks(pa, a.size(), pb, b.size());
        },
        py::arg("a"), py::arg("b"), "Two-sample Kolmogorov-Smirnov statistic; NaN values are skipped.");
    // Takes rows of any width, so it checks shapes itself instead of going through sample_of. In
    // the documented formula the means include each row paired with itself: for x = [0, 2] and y =
    // [1], E|X-Y| is 1, E|X-X'| is (0 + 2 + 2 + 0) / 4 = 1 and E|Y-Y'| is 0, which gives sqrt(2 -
    // 1) = 1.
    m.def(
        "energy",
        [](const py::object &x_obj, const py::object &y_obj, const py::object &threads) {
            const Vector x = kelvra::bindings::ensure_doubles(x_obj, "x");
            const Vector y = kelvra::bindings::ensure_doubles(y_obj, "y");
            const unsigned n_threads = threads_arg(threads);
            if (x.ndim() < 1 || x.ndim() > 2 || y.ndim() < 1 || y.ndim() > 2)
                throw py::value_error("x and y must be one- or two-dimensional");
            // A 1-D sample counts as one column, so a vector can be compared with an n by 1
            // matrix.
            const std::size_t dx = x.ndim() == 2 ? static_cast<std::size_t>(x.shape(1)) : 1;
            const std::size_t dy = y.ndim() == 2 ? static_cast<std::size_t>(y.shape(1)) : 1;
            if (dx != dy) throw py::value_error("x and y must have the same number of columns");
            // Must precede has_row: with no columns, none_of over an empty range is true, and each
            // row would count as free of NaN. Testing dx is enough, as dy is equal by now.
            if (dx == 0) throw py::value_error("x and y need at least one column");
            const std::size_t n = static_cast<std::size_t>(x.shape(0)), m_ = static_cast<std::size_t>(y.shape(0));
            const double *px = x.data(), *py_ = y.data();
            // Rows holding NaN are skipped: each sample needs a row without one.
            const auto has_row = [dx](const double *v, std::size_t rows) {
                for (std::size_t i = 0; i < rows; ++i) {
                    // Row i takes the dx values from v + i * dx, which relies on the C-contiguous
                    // layout from ensure_doubles. With dx = 2 and the values NaN, 1, 2, 3, row 0
                    // is passed over and row 1 is found. A sample without rows gives false and is
                    // refused.
                    if (std::none_of(v + i * dx, v + (i + 1) * dx, [](double e) { return std::isnan(e); })) return true;
                }
                return false;
            };
            if (!has_row(px, n)) throw py::value_error("x must hold at least one row without NaN.");
            if (!has_row(py_, m_)) throw py::value_error("y must hold at least one row without NaN.");
            py::gil_scoped_release release;
            return kd::energy(px, n, py_, m_, dx, n_threads);
        },
        py::arg("x"), py::arg("y"), py::arg("n_threads") = 0,
        "Energy distance sqrt(2E|X-Y| - E|X-X'| - E|Y-Y'|) of two row samples (V-statistics);\n"
        "rows holding NaN are skipped.  Memory stays linear in the row counts.");
    m.def(
        "psi_columns",
        [](const py::object &s1, const py::object &s2, const py::object &n_bins, const py::object &quantile,
           const py::object &eps, const py::object &n_threads) {
            // The scalars are converted before run_columns touches the matrices, so a bad n_bins
            // is reported ahead of a bad sample. Among the scalars themselves C++ leaves the order
            // open, so nothing should depend on which of two bad ones is named.
            return run_columns(kd::Measure::PSI, s1, s2, bins_arg(n_bins), kelvra::bindings::bool_arg(quantile, "quantile"),
                               eps_arg(eps), threads_arg(n_threads));
        },
        py::arg("sample1"), py::arg("sample2"), py::arg("n_bins") = 10, py::arg("quantile") = false,
        py::arg("eps") = 1e-4, py::arg("n_threads") = 0, "PSI of every column of sample1 against sample2.");
    m.def(
        "wd1_columns",
        [](const py::object &s1, const py::object &s2, const py::object &n_threads) {
            // The 1, false and 0.0 only fill the bin, quantile and eps parameters, which this
            // function does not offer to Python. They are passed directly, as eps_arg would refuse
            // 0.0.
            return run_columns(kd::Measure::WD1, s1, s2, 1, false, 0.0, threads_arg(n_threads));
        },
        py::arg("sample1"), py::arg("sample2"), py::arg("n_threads") = 0,
        "First Wasserstein distance of every column of sample1 against sample2.");
    m.def(
        "ks_columns",
        [](const py::object &s1, const py::object &s2, const py::object &n_threads) {
            return run_columns(kd::Measure::KS, s1, s2, 1, false, 0.0, threads_arg(n_threads));
        },
        py::arg("sample1"), py::arg("sample2"), py::arg("n_threads") = 0,
        "Kolmogorov-Smirnov statistic of every column of sample1 against sample2.");
    m.def(
        "psi_split",
        [](const py::object &x, const py::object &inside, const py::object &n_bins, const py::object &quantile,
           const py::object &eps, const py::object &n_threads) {
            // The same scalar checks as psi_columns, so both forms accept the same arguments; the
            // flags are checked later, in run_split, once the row count of x is known.
            return run_split(kd::Measure::PSI, x, inside, bins_arg(n_bins),
                             kelvra::bindings::bool_arg(quantile, "quantile"), eps_arg(eps), threads_arg(n_threads));
        },
        py::arg("x"), py::arg("inside"), py::arg("n_bins") = 10, py::arg("quantile") = false, py::arg("eps") = 1e-4,
        py::arg("n_threads") = 0,
        "psi_columns(x[inside], x[~inside]) of a matrix and a 0/1 flag per row, neither part gathered.");
    m.def(
        "wd1_split",
        [](const py::object &x, const py::object &inside, const py::object &n_threads) {
            return run_split(kd::Measure::WD1, x, inside, 1, false, 0.0, threads_arg(n_threads));
        },
        py::arg("x"), py::arg("inside"), py::arg("n_threads") = 0,
        "wd1_columns(x[inside], x[~inside]) of a matrix and a 0/1 flag per row.");
    m.def(
        "ks_split",
        [](const py::object &x, const py::object &inside, const py::object &n_threads) {
            return run_split(kd::Measure::KS, x, inside, 1, false, 0.0, threads_arg(n_threads));
        },
        py::arg("x"), py::arg("inside"), py::arg("n_threads") = 0,
        "ks_columns(x[inside], x[~inside]) of a matrix and a 0/1 flag per row.");
}

}  // namespace kelvra_glue_distance
