#include <algorithm>
#include <string>
#include <vector>

#include "registry.hpp"

namespace py = pybind11;

namespace {

// One parameter of a bound function, as its signature line shows it.
struct Parameter {
    std::string name;
    bool optional = false;
    bool keyword_only = false;
};

// The parameters of "name(a: object, b: object = 1, *, c: object) -> type".
std::vector<Parameter> parameters_of(const std::string &doc) {
    std::vector<Parameter> out;
    const auto open = doc.find('('), close = doc.find(") ->");
    if (open == std::string::npos || close == std::string::npos || close < open) return out;
    const std::string list = doc.substr(open + 1, close - open - 1);
    bool keyword_only = false;
    std::size_t start = 0;
    int depth = 0;
    for (std::size_t i = 0; i <= list.size(); ++i) {
        if (i < list.size() && (list[i] == '[' || list[i] == '(')) ++depth;
        if (i < list.size() && (list[i] == ']' || list[i] == ')')) --depth;
        if (i < list.size() && !(list[i] == ',' && depth == 0)) continue;
        std::string part = list.substr(start, i - start);
        start = i + 1;
        part.erase(0, part.find_first_not_of(' '));
        if (part == "*") {
            keyword_only = true;
            continue;
        }
        const auto colon = part.find(':');
        if (colon == std::string::npos) continue;
        out.push_back({part.substr(0, colon), part.find(" = ") != std::string::npos, keyword_only});
    }
    return out;
}

// Why a call does not fit the parameters, in the interpreter's words; empty when it fits.
std::string call_problem(const std::string &function, const std::vector<Parameter> &parameters,
                         const py::args &args, const py::kwargs &kwargs) {
    std::size_t positional = 0;
    for (const auto &p : parameters) positional += !p.keyword_only;
    if (args.size() > positional) {
        return function + "() takes " + std::to_string(positional) + " positional arguments but " +
               std::to_string(args.size()) + " were given.";
    }
    for (const auto &item : kwargs) {
        const std::string key = py::str(item.first);
        const auto found = std::find_if(parameters.begin(), parameters.end(),
                                        [&](const Parameter &p) { return p.name == key; });
        if (found == parameters.end()) return function + "() got an unexpected keyword argument '" + key + "'.";
        if (static_cast<std::size_t>(found - parameters.begin()) < args.size()) {
            return function + "() got multiple values for argument '" + key + "'.";
        }
    }
    for (std::size_t i = args.size(); i < parameters.size(); ++i) {
        const Parameter &p = parameters[i];
        if (!p.optional && !kwargs.contains(p.name)) {
            return function + "() missing required argument '" + p.name + "'.";
        }
    }
    return {};
}

// A call that does not fit a function's parameters (an argument missing, one
// too many, a keyword it lacks) is told as the interpreter tells it, naming
// the argument, rather than by pybind11's list of signatures; every argument
// is taken as an object, so no other call fails there.
void name_call_errors(py::module_ &sub) {
    const py::dict members = sub.attr("__dict__");
    py::options options;
    options.disable_function_signatures();  // the original doc, signature line included, is kept
    for (const auto &item : members) {
        if (!PyCFunction_Check(item.second.ptr())) continue;
        const std::string name = py::str(item.first);
        const py::object original = py::reinterpret_borrow<py::object>(item.second);
        const py::object doc_obj = original.attr("__doc__");
        const std::string doc = doc_obj.is_none() ? std::string() : std::string(py::str(doc_obj));
        const std::vector<Parameter> parameters = parameters_of(doc.substr(0, doc.find('\n')));
        sub.attr(name.c_str()) = py::cpp_function(
            [original, parameters, name](const py::args &args, const py::kwargs &kwargs) -> py::object {
                try {
                    return original(*args, **kwargs);
                } catch (py::error_already_set &e) {
                    if (!e.matches(PyExc_TypeError) ||
                        std::string(e.what()).find("incompatible function arguments") == std::string::npos) {
                        throw;
                    }
                    const std::string problem = call_problem(name, parameters, args, kwargs);
                    if (problem.empty()) throw;
                    throw py::type_error(problem);
                }
            },
            py::name(name.c_str()), py::doc(doc.c_str()), py::scope(sub));
    }
}

}  // namespace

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
        name_call_errors(sub);
        // Registered so that `import kelvra._core.<area>` works as well as attribute access.
        modules[py::str(std::string("kelvra._core.") + area.name)] = sub;
        names.append(area.name);
    }
    m.attr("areas") = names;
}
