// Python glue of the segment-bound engine; the work lives in cpp/src/segments.cpp.
#include <pybind11/numpy.h>

#include <algorithm>
#include <vector>

#include "array_args.hpp"
#include "kelvra/segments.hpp"
#include "registry.hpp"

namespace py = pybind11;

// A namespace of its own: the binding files compile together in unity sources.
namespace kelvra_glue_segments {

namespace {

// The two inputs become double arrays while the GIL is still held, because conversion works on
// Python objects; the engine then sees only raw pointers and lengths. The local array handles keep
// those buffers alive for the whole call.
py::array_t<std::int64_t> rows_beside_cuts(const py::object &values_obj, const py::object &cuts_obj) {
    auto values = kelvra::bindings::ensure_doubles(values_obj, "values");
    auto cuts = kelvra::bindings::ensure_doubles(cuts_obj, "cuts");
    // This check has to come before shape(0) is read below, since a 0-d input has no first axis.
    if (values.ndim() != 1 || cuts.ndim() != 1) throw py::value_error("values and cuts must be 1-D arrays.");
    // Declared outside the block so that the result outlives the GIL release.
    std::vector<std::int64_t> rows;
    {
        py::gil_scoped_release release;
        rows = kelvra::segments::rows_beside_cuts(values.data(), static_cast<std::size_t>(values.shape(0)), 1,
                                                  cuts.data(), static_cast<std::size_t>(cuts.shape(0)));
    }
    // Allocating a numpy array needs the GIL, so this waits until the block above has ended.
    py::array_t<std::int64_t> out(static_cast<py::ssize_t>(rows.size()));
    std::copy(rows.begin(), rows.end(), out.mutable_data());
    return out;
}

}  // namespace

KELVRA_AREA(segments, "The rows beside a column's cuts, found without sorting the column.") {
    m.def("rows_beside_cuts", &rows_beside_cuts, py::arg("values"), py::arg("cuts"),
          "Rows holding each cut's nearest values on either side (strict and not), in numpy's stable "
          "ascending order of the values; searched in place of the sorted column, they give each cut the "
          "same neighbours and the same rows.");
}

}  // namespace kelvra_glue_segments
