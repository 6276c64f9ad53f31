// Python glue of the package's native thread setting.
#include "array_args.hpp"
#include "kelvra/threads.hpp"
#include "registry.hpp"

namespace py = pybind11;

// A namespace of its own: the binding files compile together in unity sources.
namespace kelvra_glue_threads {
namespace kt = kelvra::threads;

KELVRA_AREA(threads, "The thread limit shared by the native pools.") {
    m.def("get_limit", &kt::limit, "Threads a native pool may start (at least 1).");
    m.def(
        "set_limit",
        [](const py::object &n_threads_obj) {
            // The same bound as an engine call's own n_threads.
            kt::set_limit(kelvra::bindings::threads_arg(n_threads_obj));
        },
        py::arg("n_threads"), "Cap every native pool at n_threads threads; 0 restores the default.");
    m.def("available_cpus", &kt::available_cpus, "CPUs this process may run on.");
    m.attr("MOST_THREADS") = kt::kMostThreads;
}

}  // namespace kelvra_glue_threads
