// What the rest of the module shares with the simulation kernels. The kernels themselves are
// module-level functions: every caller, a kernel included, reaches them through the module's
// namespace by name when it calls them, so a rebound name takes effect as in a Python module.
#pragma once

#include "rehearse/rehearse.hpp"
#include "support/functions.hpp"

#include <initializer_list>
#include <utility>

namespace rehearse::kernels {

// The influence record {"idx", "instruction", "influence", "direction"} of one training row,
// from its unrounded normalised influence.
py::dict influence_record(py::handle idx, py::handle row, double influence);

// `support::define_function` of a function that calls other module-level names: `function`
// receives the module's namespace first and reads those names there on every call, as a
// Python function reads its globals.
template <typename R, typename... Args>
void define_with_globals(py::module_& module, const char* name, std::initializer_list<support::Parameter> parameters,
                         const char* doc, R (*function)(py::handle, Args...)) {
    py::dict globals = module.attr("__dict__");
    support::define_function(module, name, parameters, doc, [globals, function](Args... args) {
        return function(globals, std::forward<Args>(args)...);
    });
}

}  // namespace rehearse::kernels
