// What the rest of the module shares with the simulation kernels. The kernels themselves are
// module-level functions: every caller, a kernel included, reaches them through the module's
// namespace by name when it calls them, so a rebound name takes effect as in a Python module.
#pragma once

#include "rehearse/rehearse.hpp"
#include "support/errors.hpp"

#include <utility>

namespace rehearse::kernels {

// The influence record {"idx", "instruction", "influence", "direction"} of one training row,
// from its unrounded normalised influence.
py::dict influence_record(py::handle idx, py::handle row, double influence);

// `support::def` of a function that calls other module-level names: `function` receives the
// module's namespace first and reads those names there on every call, as a Python function
// reads its globals.
template <typename R, typename... Args, typename... Extra>
void def_with_globals(py::module_& module, const char* name, R (*function)(py::handle, Args...),
                      const Extra&... extra) {
    py::dict globals = module.attr("__dict__");
    support::def(
        module, name, [globals, function](Args... args) { return function(globals, std::forward<Args>(args)...); },
        extra...);
}

}  // namespace rehearse::kernels
