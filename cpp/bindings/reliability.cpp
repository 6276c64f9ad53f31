// Python glue of the reliability aggregates.
#include <pybind11/numpy.h>

#include <cmath>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "array_args.hpp"
#include "kelvra/reliability.hpp"
#include "registry.hpp"

namespace py = pybind11;

// A namespace of its own: the binding files compile together in unity sources.
namespace kelvra_glue_reliability {
namespace kr = kelvra::reliability;

namespace {

using Vector = kelvra::bindings::Doubles;
using kelvra::bindings::ensure_doubles;
using kelvra::bindings::real_arg;

// Evaluates conformal intervals and averages interval widths per bin, with argument checks here
// and the arithmetic in the engine. Two bindings share one engine function: without targets it
// fills the bounds and widths, with targets it fills widths, coverage flags and the positions to
// report. The third is independent and takes a column with matching widths. In all three, lengths
// are compared before the GIL is released, because the engine receives bare pointers and a single
// count, and could not notice a shorter array.
std::size_t vector_length(const Vector &v, const char *name) {
    if (v.ndim() != 1) throw py::value_error(std::string(name) + " must be one-dimensional");
    return static_cast<std::size_t>(v.shape(0));
}

// The message names pred, so this suits only arrays that are measured against it; binned_mean
// compares with col and raises its own error.
void require_length(const Vector &v, const char *name, std::size_t n) {
    if (vector_length(v, name) != n)
        throw py::value_error(std::string(name) + " must have as many entries as pred");
}

}  // namespace

KELVRA_AREA(reliability, "Conformal interval evaluation and per-bin mean widths.") {
    m.def(
        "interval_bounds",
        [](const py::object &pred_obj, const py::object &lower_obj, const py::object &upper_obj,
           const py::object &q_obj) {
            // These locals own the possibly converted buffers, so they must live until the engine
            // call has returned.
            const Vector pred = ensure_doubles(pred_obj, "pred"), lower_offset = ensure_doubles(lower_obj, "lower_offset");
            const Vector upper_offset = ensure_doubles(upper_obj, "upper_offset");
            const double q = real_arg(q_obj, "q");
            const std::size_t n = vector_length(pred, "pred");
            require_length(lower_offset, "lower_offset", n);
            require_length(upper_offset, "upper_offset", n);
            const auto size = static_cast<py::ssize_t>(n);
            // The new arrays start with unset cells; their contents come entirely from the engine
            // writing through the pointers below.
            py::array_t<double> lower(size), upper(size), width(size);
            kr::IntervalOutputs out;
            out.lower = lower.mutable_data();
            out.upper = upper.mutable_data();
            out.width = width.mutable_data();
            {
                py::gil_scoped_release release;
                // The null pointer stands in the place of the targets, so there is no coverage to
                // count and the return value is dropped. With pred 10, offsets -2 and 3 and q 0.5,
                // the bounds are 7.5 and 13.5 and the width is 6.
                kr::evaluate_intervals(pred.data(), lower_offset.data(), upper_offset.data(), q, nullptr, n, out);
            }
            return py::make_tuple(lower, upper, width);
        },
        py::arg("pred"), py::arg("lower_offset"), py::arg("upper_offset"), py::arg("q"),
        "Lower bounds (pred + lower_offset) - q, upper bounds (pred + upper_offset) + q\n"
        "and widths |upper - lower| of conformal intervals, as a tuple of three arrays.");
    m.def(
        "evaluate_intervals",
        [](const py::object &pred_obj, const py::object &lower_obj, const py::object &upper_obj,
           const py::object &q_obj, const py::object &y_obj) {
            const Vector pred = ensure_doubles(pred_obj, "pred"), lower_offset = ensure_doubles(lower_obj, "lower_offset");
            const Vector upper_offset = ensure_doubles(upper_obj, "upper_offset"), y = ensure_doubles(y_obj, "y");
            const double q = real_arg(q_obj, "q");
            const std::size_t n = vector_length(pred, "pred");
            require_length(lower_offset, "lower_offset", n);
            require_length(upper_offset, "upper_offset", n);
            require_length(y, "y", n);
            const auto size = static_cast<py::ssize_t>(n);
            py::array_t<double> width(size);
            py::array_t<bool> covered(size);
            // The number of reported positions is unknown until the pass ends, so they gather in a
            // C++ vector, which can grow without the GIL where a numpy array could not.
            std::vector<std::int64_t> positions;
            kr::IntervalOutputs out;
            out.width = width.mutable_data();
            // numpy stores bool as one byte holding 0 or 1.
            out.covered = reinterpret_cast<std::uint8_t *>(covered.mutable_data());
            // This list is not the complement of covered. A target equal to a bound counts as
            // covered and is also listed: with an upper bound of 13.5, y = 13.5 does both. So
            // n_covered plus the list's length can exceed n, and neither may be derived from the
            // other.
            out.uncovered = &positions;
            std::size_t n_covered = 0;
            {
                py::gil_scoped_release release;
                n_covered = kr::evaluate_intervals(pred.data(), lower_offset.data(), upper_offset.data(), q,
                                                   y.data(), n, out);
            }
            // Allocating a numpy array needs the GIL, hence the copy after the release scope has
            // closed.
            py::array_t<std::int64_t> uncover(static_cast<py::ssize_t>(positions.size()));
            std::copy(positions.begin(), positions.end(), uncover.mutable_data());
            py::dict result;
            result["width"] = width;
            result["covered"] = covered;
            result["n_covered"] = n_covered;
            result["uncover"] = uncover;
            return result;
        },
        py::arg("pred"), py::arg("lower_offset"), py::arg("upper_offset"), py::arg("q"), py::arg("y"),
        "Conformal intervals (pred + lower_offset) - q to (pred + upper_offset) + q evaluated\n"
        "against targets y in one pass. Returns a dict: width (|upper - lower|), covered (bool,\n"
        "bounds included), n_covered and uncover (ascending positions whose target lies on or\n"
        "beyond a bound).");
    m.def(
        "binned_mean",
        [](const py::object &col_obj, const py::object &width_obj, const py::object &n_bins_obj,
           const py::object &lo_obj, const py::object &hi_obj, const py::object &fill_obj) {
            const Vector col = ensure_doubles(col_obj, "col"), width = ensure_doubles(width_obj, "width");
            const std::int64_t n_bins = kelvra::bindings::int_arg(n_bins_obj, "n_bins");
            const double lo = real_arg(lo_obj, "lo"), hi = real_arg(hi_obj, "hi"), fill = real_arg(fill_obj, "fill");
            const std::size_t n = vector_length(col, "col");
            if (vector_length(width, "width") != n)
                throw py::value_error("width must have as many entries as col");
            // At least one bin is needed, as the bin edges are found by dividing by n_bins.
            if (n_bins < 1) throw py::value_error("n_bins must be at least 1; got " + std::to_string(n_bins) + ".");
            // Checked before the order of the two, so that NaN or infinity gets this message and
            // not the one about lo being below hi.
            if (!std::isfinite(lo) || !std::isfinite(hi)) {
                // Going through a Python float prints the number as Python would, such as 0.1,
                // where std::to_string would give 0.100000.
                throw py::value_error("lo and hi must be finite numbers; got " + std::string(py::str(py::float_(lo))) +
                                      " and " + std::string(py::str(py::float_(hi))) + ".");
            }
            // Equal limits are refused as well, since bins of zero width that exclude their lower
            // edge can hold nothing.
            if (!(lo < hi)) {
                throw py::value_error("lo must be below hi, or no bin holds a value; got " +
                                      std::string(py::str(py::float_(lo))) + " and " +
                                      std::string(py::str(py::float_(hi))) + ".");
            }
            // A mean and a count per bin, and the engine's sums.
            kelvra::bindings::require_memory(32.0 * static_cast<double>(n_bins), "n_bins=" + std::to_string(n_bins));
            // The cast to an unsigned type comes after the test for at least 1, so a negative
            // count cannot turn into a huge one. The memory estimate before it is worked out in
            // double, where a very large n_bins cannot overflow: a million bins ask for 32 million
            // bytes.
            const auto nb = static_cast<std::size_t>(n_bins);
            py::array_t<double> means(static_cast<py::ssize_t>(nb));
            py::array_t<std::int64_t> counts(static_cast<py::ssize_t>(nb));
            double *pm = means.mutable_data();
            std::int64_t *pc = counts.mutable_data();
            {
                py::gil_scoped_release release;
                // Bins exclude their lower edge and include their upper one. With lo 0, hi 10 and
                // 4 bins the edges are 0, 2.5, 5, 7.5 and 10, so 2.5 belongs to the first bin and
                // a value of exactly 0 to none. The counts can therefore add up to less than n.
                kr::binned_mean(col.data(), width.data(), n, nb, lo, hi, fill, pm, pc);
            }
            return py::make_tuple(means, counts);
        },
        py::arg("col"), py::arg("width"), py::arg("n_bins"), py::arg("lo"), py::arg("hi"), py::arg("fill"),
        "Mean width per equal-width bin (e_i, e_i+1] of col between lo and hi, with\n"
        "e_i = lo + (i * (hi - lo)) / n_bins, the last edge hi itself; empty bins get fill.\n"
        "Returns (means, counts).");
}

}  // namespace kelvra_glue_reliability
