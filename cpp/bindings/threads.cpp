// Python glue of the package's native thread setting.
#include "array_args.hpp"
#include "kelvra/threads.hpp"
#include "registry.hpp"

#include <cstdint>

namespace py = pybind11;
namespace kt = kelvra::threads;

KELVRA_AREA(threads, "The thread limit shared by the native pools.") {
    m.def("get_limit", &kt::limit, "Threads a native pool may start (at least 1).");
    m.def(
        "set_limit",
        [](const py::object &n_threads_obj) {
            // The package's own setting: any count the user chose, where a single call is capped.
            const std::size_t n_threads = kelvra::bindings::count_arg(n_threads_obj, "n_threads");
            if (n_threads > UINT32_MAX) throw py::value_error("n_threads is out of range.");
            kt::set_limit(static_cast<unsigned>(n_threads));
        },
        py::arg("n_threads"), "Cap every native pool at n_threads threads; 0 restores the default.");
    m.def("available_cpus", &kt::available_cpus, "CPUs this process may run on.");
}
