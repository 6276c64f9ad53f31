// Python glue of the ReLU local-linear engine; the arithmetic lives in cpp/src/relu.cpp.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "array_args.hpp"
#include "kelvra/relu.hpp"
#include "registry.hpp"

namespace py = pybind11;

// A namespace of its own: the binding files compile together in unity sources.
namespace kelvra_glue_relu {
namespace kr = kelvra::relu;

namespace {

using kelvra::bindings::Doubles;

// Turns a ReLU network given as lists of weights and biases into layer views, has the engine find
// the linear region of every row, and copies the result into numpy arrays. The views hold only
// pointers and sizes, so the converted arrays are kept beside them until the engine is done.
// Python objects are handled before and after the engine call, never while the GIL is released.
py::tuple local_linear(const py::object &x_obj, const py::object &weights_obj, const py::object &biases_obj,
                       const py::object &n_threads_obj) {
    Doubles x = kelvra::bindings::ensure_doubles(x_obj, "X");
    if (x.ndim() != 2) throw py::value_error("X must be a 2-D array.");
    const unsigned n_threads = kelvra::bindings::threads_arg(n_threads_obj);
    const auto weights = kelvra::bindings::sequence_arg(weights_obj, "weights", "weight matrices");
    const auto biases = kelvra::bindings::sequence_arg(biases_obj, "biases", "bias vectors");
    // A network without layers is refused along with lists of unequal length.
    if (weights.size() != biases.size() || weights.empty())
        throw py::value_error("weights and biases must hold one array per layer.");
    // Keeps a reference to each converted array; without it the pointers in layers would dangle
    // once w and b leave the loop body. Growth of this vector moves references, not array data.
    std::vector<Doubles> held;
    std::vector<kr::Layer> layers;
    for (std::size_t l = 0; l < weights.size(); ++l) {
        Doubles w = kelvra::bindings::ensure_doubles(weights[l], "weights[" + std::to_string(l) + "]");
        Doubles b = kelvra::bindings::ensure_doubles(biases[l], "biases[" + std::to_string(l) + "]");
        // Weights are stored inputs by outputs, so the biases match the second axis: a layer from
        // 3 inputs to 4 units has a 3 x 4 matrix and 4 biases.
        if (w.ndim() != 2 || b.ndim() != 1 || b.shape(0) != w.shape(1))
            throw py::value_error("Each layer needs an in x out weight matrix and out biases.");
        held.push_back(w);
        held.push_back(b);
        layers.push_back({w.data(), b.data(), static_cast<std::size_t>(w.shape(0)), static_cast<std::size_t>(w.shape(1))});
    }
    const std::size_t n = x.shape(0), p = x.shape(1);
    kr::Regions regions;
    try {
        // The release sits inside the try block, so unwinding restores the GIL before the handler
        // below runs.
        py::gil_scoped_release release;
        regions = kr::local_linear(x.data(), n, p, layers, n_threads);
    } catch (const std::invalid_argument &exc) {
        throw py::value_error(exc.what());
    }
    const auto r = static_cast<py::ssize_t>(regions.counts.size());
    py::array_t<std::int64_t> ids(static_cast<py::ssize_t>(n));
    // The target holds n cells while the copy runs over the whole vector, so the engine must
    // return exactly one id per row.
    std::copy(regions.region_of_row.begin(), regions.region_of_row.end(), ids.mutable_data());
    // The flat coefficients are laid out region by region. With p = 3 and 2 regions the array is 2
    // x 4, and the first 4 of the 8 values are the intercept and weights of region 0.
    py::array_t<double> coefs({r, static_cast<py::ssize_t>(p + 1)});
    std::copy(regions.coefficients.begin(), regions.coefficients.end(), coefs.mutable_data());
    py::array_t<std::int64_t> counts(r);
    std::copy(regions.counts.begin(), regions.counts.end(), counts.mutable_data());
    return py::make_tuple(ids, coefs, counts);
}

}  // namespace

KELVRA_AREA(relu, "Exact local linear models of ReLU networks.") {
    m.def("local_linear", &local_linear, py::arg("X"), py::arg("weights"), py::arg("biases"),
          py::arg("n_threads") = 0,
          "Per row the id of its activation region (ids by first appearance); per region its intercept and "
          "weights (regions x (1 + p)) and its row count.");
}

}  // namespace kelvra_glue_relu
