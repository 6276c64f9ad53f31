#include <algorithm>
#include <string>

#include "registry.hpp"

namespace py = pybind11;

namespace kelvra::bindings {
std::vector<Area> &areas() {
    static std::vector<Area> all;
    return all;
}
}  // namespace kelvra::bindings

PYBIND11_MODULE(_core, m) {
    m.doc() = "Native engines of kelvra.";
    auto all = kelvra::bindings::areas();
    std::sort(all.begin(), all.end(),
              [](const auto &a, const auto &b) { return std::string(a.name) < std::string(b.name); });
    py::dict modules = py::module_::import("sys").attr("modules");
    py::list names;
    for (const auto &area : all) {
        py::module_ sub = m.def_submodule(area.name, area.doc);
        area.bind(sub);
        // Registered so that `import kelvra._core.<area>` works as well as attribute access.
        modules[py::str(std::string("kelvra._core.") + area.name)] = sub;
        names.append(area.name);
    }
    m.attr("areas") = names;
}
