// Python glue of the package's native thread setting.
#include "kelvra/threads.hpp"
#include "registry.hpp"

namespace py = pybind11;
namespace kt = kelvra::threads;

KELVRA_AREA(threads, "The thread limit shared by the native pools.") {
    m.def("get_limit", &kt::limit, "Threads a native pool may start (at least 1).");
    m.def(
        "set_limit",
        [](int n_threads) {
            if (n_threads < 0) throw py::value_error("n_threads should be 0 (default) or positive.");
            kt::set_limit(static_cast<unsigned>(n_threads));
        },
        py::arg("n_threads"), "Cap every native pool at n_threads threads; 0 restores the default.");
    m.def("available_cpus", &kt::available_cpus, "CPUs this process may run on.");
}
