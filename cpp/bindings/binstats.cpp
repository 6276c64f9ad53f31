// Python glue of the bin statistics engine; the arithmetic lives in cpp/src/binstats.cpp.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <string>

#include "array_args.hpp"
#include "kelvra/binstats.hpp"
#include "registry.hpp"

namespace py = pybind11;

// A namespace of its own: the binding files compile together in unity sources.
namespace kelvra_glue_binstats {
namespace kb = kelvra::binstats;

namespace {

using kelvra::bindings::Doubles;
using kelvra::bindings::Int64s;

// Checks the edge table against X, lets the engine lay out its output, then fills count, weight
// and weighted_y in one call. Column j owns the edges from offsets[j] up to, but not including,
// offsets[j + 1]: with two columns, edges [0, 1, 2, 5, 6] and offsets [0, 3, 5], column 0 has 0,
// 1, 2 and column 1 has 5, 6.
py::tuple bin_sums(const py::object &x_obj, const py::object &values_obj, const py::object &offsets_obj,
                   const py::object &y_obj, const py::object &w_obj, const py::object &n_threads_obj) {
    const unsigned n_threads = kelvra::bindings::threads_arg(n_threads_obj);
    Doubles x = kelvra::bindings::ensure_doubles(x_obj, "X");
    Doubles values = kelvra::bindings::ensure_doubles(values_obj, "edges");
    Int64s offsets = kelvra::bindings::ensure_ints(offsets_obj, "offsets");
    Doubles y = kelvra::bindings::ensure_doubles(y_obj, "y");
    Doubles w = kelvra::bindings::ensure_doubles(w_obj, "w");
    if (x.ndim() != 2) throw py::value_error("X must be a 2-D array.");
    const std::size_t n = x.shape(0), p = x.shape(1);
    if (offsets.ndim() != 1 || static_cast<std::size_t>(offsets.shape(0)) != p + 1)
        throw py::value_error("offsets must hold one entry per column of X, plus one.");
    const std::int64_t *off = offsets.data();
    // An X without columns passes with offsets [0] and no edges: off[0] and off[p] are then the
    // same entry.
    if (off[0] != 0 || off[p] != values.size()) throw py::value_error("offsets must run from 0 to the edge count.");
    for (std::size_t j = 0; j < p; ++j) {
        if (off[j + 1] < off[j]) throw py::value_error("offsets must not decrease.");
        for (std::int64_t e = off[j] + 1; e < off[j + 1]; ++e) {
            // Negated so that a NaN beside another edge is refused too, since < is false for NaN;
            // equal edges fail as well.
            if (!(values.data()[e - 1] < values.data()[e])) throw py::value_error("edges must be strictly increasing.");
        }
    }
    if (y.ndim() != 1 || static_cast<std::size_t>(y.shape(0)) != n) throw py::value_error("y must hold one value per row.");
    // An empty w means no weights and reaches the engine as a null pointer; its shape is then not
    // looked at.
    if (w.size() != 0 && (w.ndim() != 1 || static_cast<std::size_t>(w.shape(0)) != n))
        throw py::value_error("w must be empty or hold one weight per row.");

    py::array_t<std::int64_t> out_offsets(static_cast<py::ssize_t>(p + 1));
    // The layout comes first because its last entry is the length of the three result arrays,
    // which share these offsets.
    kb::out_layout(off, p, out_offsets.mutable_data());
    const auto total = static_cast<py::ssize_t>(out_offsets.data()[p]);
    py::array_t<std::int64_t> count(total);
    py::array_t<double> weight(total), weighted_y(total);
    const double *wp = w.size() ? w.data() : nullptr;
    {
        // The engine gets raw pointers and plain numbers, so other Python threads may run; the
        // result arrays had to be allocated before this, while the lock was held.
        py::gil_scoped_release release;
        kb::bin_sums(x.data(), n, p, values.data(), off, y.data(), wp, out_offsets.data(), count.mutable_data(),
                     weight.mutable_data(), weighted_y.mutable_data(), n_threads);
    }
    return py::make_tuple(count, weight, weighted_y, out_offsets);
}

py::tuple bucket_sums(const py::object &values_obj, const py::object &inner_obj) {
    Doubles values = kelvra::bindings::ensure_doubles(values_obj, "values");
    Doubles inner = kelvra::bindings::ensure_doubles(inner_obj, "inner edges");
    if (values.ndim() != 1 || inner.ndim() != 1) throw py::value_error("values and inner edges must be 1-D.");
    const std::size_t n = values.shape(0), m = inner.shape(0);
    // Starts at 1 because each edge is compared with the one before it. Without inner edges the
    // loop does not run and there is a single bucket.
    for (std::size_t e = 1; e < m; ++e) {
        if (!(inner.data()[e - 1] < inner.data()[e])) throw py::value_error("inner edges must be strictly increasing.");
    }
    py::array_t<std::int64_t> bucket(static_cast<py::ssize_t>(n)), count(static_cast<py::ssize_t>(m + 1));
    py::array_t<double> sum(static_cast<py::ssize_t>(m + 1));
    {
        py::gil_scoped_release release;
        kb::bucket_sums(values.data(), n, inner.data(), m, bucket.mutable_data(), count.mutable_data(),
                        sum.mutable_data());
    }
    return py::make_tuple(bucket, count, sum);
}

}  // namespace

KELVRA_AREA(binstats, "Per-feature bin counts, weight sums and weighted target sums.") {
    m.def("bin_sums", &bin_sums, py::arg("X"), py::arg("edges"), py::arg("offsets"), py::arg("y"), py::arg("w"),
          py::arg("n_threads") = 0,
          "Per feature and bin [e_b, e_b+1) (last bin closed, NaN in a last missing slot): row count, weight "
          "sum and weighted target sum, as CSR arrays with their offsets.");
    m.def("bucket_sums", &bucket_sums, py::arg("values"), py::arg("inner_edges"),
          "One column cut at sorted inner edges: per row its bucket (edges <= value), per bucket the row count "
          "and the sum of the values in row order.");
}

}  // namespace kelvra_glue_binstats
