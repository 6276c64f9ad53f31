// Python glue of the outlier-detector engines.
#include <pybind11/numpy.h>

#include <string>

#include "array_args.hpp"
#include "kelvra/outlier.hpp"
#include "registry.hpp"

namespace py = pybind11;
using kelvra::bindings::Doubles;
using kelvra::bindings::ensure_doubles;
using kelvra::bindings::ensure_ints;

// A namespace of its own: the binding files compile together in unity sources.
namespace kelvra_glue_outlier {
namespace ko = kelvra::outlier;

// Checks and converts Python arguments, then runs the hyperplane engine on raw pointers with the
// GIL released. Both bindings follow the same order: scalars and arrays are converted, shapes are
// tested, the result array is allocated, pointers are taken, and only then is the lock dropped.
// One binding computes a plain linear score per row, the other sends rows through a whole tree and
// returns leaf ids. The converted arrays stay in local variables, so the buffers behind the
// pointers outlive the engine call.
KELVRA_AREA(outlier, "Outlier detectors: routing rows through a tree of hyperplanes.") {
    m.def(
        "project",
        [](py::handle x_obj, py::handle w_obj, py::handle b_obj, py::handle n_threads_obj) {
            const double b = kelvra::bindings::real_arg(b_obj, "intercept");
            const unsigned n_threads = kelvra::bindings::threads_arg(n_threads_obj);
            Doubles x = ensure_doubles(x_obj, "X"), w = ensure_doubles(w_obj, "coef");
            // The rank is tested before any axis is read, because shape(1) on a one-dimensional
            // array raises an index error instead of this message.
            if (x.ndim() != 2) throw py::value_error("X must be two-dimensional");
            if (w.ndim() != 1 || w.shape(0) != x.shape(1))
                throw py::value_error("coef must hold one weight per column of X");
            const std::size_t n = static_cast<std::size_t>(x.shape(0)), p = static_cast<std::size_t>(x.shape(1));
            py::array_t<double> out(static_cast<py::ssize_t>(n));
            double *po = out.mutable_data();
            // Pointers are fetched while the GIL is held; the engine then sees plain memory and
            // touches no Python object.
            const double *px = x.data(), *pw = w.data();
            {
                py::gil_scoped_release release;
                ko::project(px, n, p, pw, b, po, n_threads);
            }
            return out;
        },
        py::arg("X"), py::arg("coef"), py::arg("intercept"), py::arg("n_threads") = 0,
        "X . coef + intercept for every row, summed in column order.");
    m.def(
        "route",
        [](py::handle x_obj, py::handle coef_obj, py::handle b_obj, py::handle l_obj, py::handle r_obj,
           py::handle n_threads_obj) {
            const unsigned n_threads = kelvra::bindings::threads_arg(n_threads_obj);
            Doubles x = ensure_doubles(x_obj, "X"), coef = ensure_doubles(coef_obj, "coef");
            Doubles b = ensure_doubles(b_obj, "intercept");
            auto left = ensure_ints(l_obj, "left"), right = ensure_ints(r_obj, "right");
            if (x.ndim() != 2) throw py::value_error("X must be two-dimensional");
            if (coef.ndim() != 2 || coef.shape(1) != x.shape(1))
                throw py::value_error("coef must be m x p, one row per node and one weight per column of X");
            // The row count of coef sets the number of nodes, and the other three arrays must
            // agree with it. For 7 nodes over 3 columns, coef is 7 x 3 while intercept, left and
            // right hold 7 entries each.
            const py::ssize_t m_ = coef.shape(0);
            if (b.ndim() != 1 || left.ndim() != 1 || right.ndim() != 1 || b.shape(0) != m_ ||
                left.shape(0) != m_ || right.shape(0) != m_)
                throw py::value_error("intercept, left and right must hold one entry per node");
            const std::size_t n = static_cast<std::size_t>(x.shape(0)), p = static_cast<std::size_t>(x.shape(1));
            py::array_t<std::int64_t> leaf(static_cast<py::ssize_t>(n));
            std::int64_t *pl = leaf.mutable_data();
            const double *px = x.data(), *pc = coef.data(), *pb = b.data();
            const std::int64_t *lft = left.data(), *rgt = right.data();
            {
                py::gil_scoped_release release;
                try {
                    ko::route(px, n, p, pc, pb, lft, rgt, static_cast<std::size_t>(m_), pl, n_threads);
                } catch (const std::invalid_argument &e) {
                    // This handler runs inside the release scope, so the lock is taken back before
                    // the Python-facing error is raised.
                    py::gil_scoped_acquire acquire;
                    throw py::value_error(e.what());
                }
            }
            return leaf;
        },
        py::arg("X"), py::arg("coef"), py::arg("intercept"), py::arg("left"), py::arg("right"),
        py::arg("n_threads") = 0,
        "Leaf id of every row: nodes 1..m, child 0 marks a leaf; left when X . w + b < 0.");
}

}  // namespace kelvra_glue_outlier
