// Each binding file registers one submodule of kelvra._core through a static
// object, so adding an engine area never touches a shared file.
#pragma once
#include <pybind11/pybind11.h>

#include <vector>

namespace kelvra::bindings {

using Binder = void (*)(pybind11::module_ &);

struct Area {
    const char *name;
    const char *doc;
    Binder bind;
};

std::vector<Area> &areas();

struct Register {
    Register(const char *name, const char *doc, Binder bind) { areas().push_back({name, doc, bind}); }
};

}  // namespace kelvra::bindings

// Usage in cpp/bindings/<area>.cpp:
//   KELVRA_AREA(metrics, "Weighted metrics per group.") { m.def(...); }
#define KELVRA_AREA(NAME, DOC)                                                                  \
    static void kelvra_bind_##NAME(pybind11::module_ &m);                                       \
    static ::kelvra::bindings::Register kelvra_register_##NAME(#NAME, DOC, &kelvra_bind_##NAME); \
    static void kelvra_bind_##NAME(pybind11::module_ &m)
