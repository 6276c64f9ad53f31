// Python glue of the lowess engine.
#include <pybind11/numpy.h>

#include <cmath>
#include <string>

#include "array_args.hpp"
#include "kelvra/smoothing.hpp"
#include "registry.hpp"

namespace py = pybind11;
namespace ks = kelvra::smoothing;
using kelvra::bindings::Doubles;
using kelvra::bindings::ensure_doubles;

KELVRA_AREA(smoothing, "Scatterplot smoothing (lowess).") {
    // The small term in int(frac*n + 1e-10) guards against rounding: 0.29 * 100 comes out just
    // below 29 in doubles, and would be cut to 28 without it.
    m.def(
        "lowess_sorted",
        [](const py::handle &x_obj, const py::handle &y_obj, double frac, unsigned iterations, unsigned n_threads) {
            const Doubles x = ensure_doubles(x_obj, "x");
            const Doubles y = ensure_doubles(y_obj, "y");
            if (x.ndim() != 1 || y.ndim() != 1) throw py::value_error("x and y must be one-dimensional.");
            const auto n = static_cast<std::size_t>(x.shape(0));
            // Checked before the loop below, which reads ys up to the length of x.
            if (static_cast<std::size_t>(y.shape(0)) != n)
                throw py::value_error("x and y must have the same length.");
            // Written as a negated range test so that NaN is refused too: every comparison with
            // NaN is false, so frac < 0 || frac > 1 would let it through.
            if (!(frac >= 0.0 && frac <= 1.0)) throw py::value_error("frac must lie in [0, 1].");
            const double *xs = x.data();
            const double *ys = y.data();
            for (std::size_t i = 0; i < n; ++i) {
                // Has to precede the order test, since a NaN would compare as not smaller and slip
                // past it.
                if (!std::isfinite(xs[i]) || !std::isfinite(ys[i]))
                    throw py::value_error("x and y must hold finite values.");
                // Ties are allowed; only a step down is refused.
                if (i > 0 && xs[i] < xs[i - 1]) throw py::value_error("x must be sorted ascending.");
            }
            py::array_t<double> fitted(static_cast<py::ssize_t>(n));
            // mutable_data() checks a flag of the Python array, so it is called before the GIL is
            // released.
            double *out = fitted.mutable_data();
            {
                py::gil_scoped_release release;
                ks::lowess_sorted(xs, ys, n, frac, iterations, out, n_threads);
            }
            return fitted;
        },
        py::arg("x"), py::arg("y"), py::arg("frac"), py::arg("iterations") = 3, py::arg("n_threads") = 0,
        "Lowess fits of y on x at every x (x sorted ascending, both finite): local linear fits over the\n"
        "int(frac*n + 1e-10) nearest points with tricube weights, then `iterations` bisquare robustness\n"
        "passes. Fits are spread over n_threads threads (0: the package limit).");
}
