// Python glue of the kernel density engine: argument conversion and checks.
#include <pybind11/numpy.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include "kelvra/density.hpp"
#include "array_args.hpp"
#include "registry.hpp"

namespace py = pybind11;
namespace kd = kelvra::density;

namespace {

using kelvra::bindings::Doubles;

// Converts and fixes the shape to one dimension, which is what lets the functions below take
// shape(0) as the full length.
Doubles vector_of_doubles(const py::handle &obj, const char *name) {
    Doubles a = kelvra::bindings::ensure_doubles(obj, name);
    if (a.ndim() != 1) throw py::value_error(std::string(name) + " must be a 1-D array.");
    return a;
}

// The vector and scalar paths agree on finite numbers only; scipy cannot fit NaN either.
void require_finite(const Doubles &a, const char *name) {
    const double *p = a.data();
    // An empty array passes, as there is no value to refuse; whether a sample is large enough is
    // settled by the bandwidth check.
    for (py::ssize_t i = 0; i < a.shape(0); ++i) {
        if (!std::isfinite(p[i])) throw py::value_error(std::string(name) + " must hold finite numbers only.");
    }
}

// By the documented formula, the sample [1, 2, 3, 4, 5] has a standard deviation of about 1.581,
// times 5^(-1/5), about 0.725, which gives about 1.146. Unlike gaussian_kde, this returns NaN for
// an unusable sample instead of raising.
double scott_bandwidth(const py::object &values_obj) {
    const Doubles values = vector_of_doubles(values_obj, "values");
    py::gil_scoped_release release;
    return kd::scott_bandwidth(values.data(), static_cast<std::size_t>(values.shape(0)));
}

py::array_t<double> gaussian_kde(const py::object &values_obj, const py::object &grid_obj,
                                 const py::object &bandwidth_obj, unsigned n_threads) {
    const Doubles values = vector_of_doubles(values_obj, "values");
    const Doubles grid = vector_of_doubles(grid_obj, "grid");
    // Both checks come before the bandwidth is worked out, so a NaN in the sample is reported as
    // such and not as a lack of variance.
    require_finite(values, "values");
    require_finite(grid, "grid");
    const auto n = static_cast<std::size_t>(values.shape(0));
    double bandwidth = 0.0;
    if (bandwidth_obj.is_none()) {
        // The lock is released for this computation only; the check and the allocation that follow
        // need it back.
        py::gil_scoped_release release;
        bandwidth = kd::scott_bandwidth(values.data(), n);
    } else {
        bandwidth = bandwidth_obj.cast<double>();
    }
    // One test for both sources of the bandwidth. The negated comparison catches NaN, which
    // Scott's rule gives for fewer than two values or no variance, along with zero and negative
    // numbers; infinity needs the second test. The message then depends on whether the caller or
    // the sample is to blame.
    if (!(bandwidth > 0.0) || !std::isfinite(bandwidth)) {
        throw py::value_error(bandwidth_obj.is_none()
                                  ? "values need at least two entries of positive finite variance."
                                  : "bandwidth must be a positive finite number.");
    }
    // One density per grid point, so an empty grid gives an empty result. The array is created
    // while the lock is held, and the engine writes straight into its buffer.
    py::array_t<double> density(grid.shape(0));
    double *out = density.mutable_data();
    {
        py::gil_scoped_release release;
        kd::gaussian_density(values.data(), n, bandwidth, grid.data(), static_cast<std::size_t>(grid.shape(0)),
                             out, n_threads);
    }
    return density;
}

}  // namespace

KELVRA_AREA(density, "Gaussian kernel density estimates of one-dimensional samples.") {
    m.def("scott_bandwidth", &scott_bandwidth, py::arg("values"),
          R"doc(Scott's bandwidth of a sample: its standard deviation (ddof 1) times n^(-1/5).

Returns NaN for fewer than two values or a variance that is not positive and
finite. The square root of scipy's ``gaussian_kde(values).covariance``.
)doc");

    m.def("gaussian_kde", &gaussian_kde, py::arg("values"), py::arg("grid"), py::arg("bandwidth") = py::none(),
          py::arg("n_threads") = 0,
          R"doc(Gaussian kernel density of a sample evaluated on a grid.

Parameters
----------
values : 1-D array of length n
    The sample; finite numbers only (ValueError otherwise).
grid : 1-D array of length m
    The points to evaluate the density at; finite numbers only.
bandwidth : float or None
    The kernel's standard deviation; None takes Scott's bandwidth, which needs
    two or more values of positive finite variance.
n_threads : int
    0 follows the package's thread setting.

Returns
-------
float64 array of length m
    sum_i exp(-((values_i - grid_j) / h)^2 / 2) / (n sqrt(2 pi) h): scipy's
    ``gaussian_kde(values)(grid)`` for the default bandwidth.
)doc");
}
