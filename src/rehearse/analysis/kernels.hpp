// What the rest of the module shares with the simulation kernels. The kernels themselves are
// module-level functions: every caller, a kernel included, reaches them through the module's
// namespace by name when it calls them, so a rebound name takes effect as in a Python module.
#pragma once

#include "rehearse/rehearse.hpp"
#include "support/functions.hpp"

#include <initializer_list>
#include <utility>

namespace rehearse::kernels {

// NOTE [padded rows]
// The run tokenises its rows as one batch, padded to the longest. With padding on the right,
// a causal model's positions after a row's last real token reach no real position and carry
// no label, so the row's loss, its gradients (of the weights, and of a hidden state at the real
// positions) are those of the row cut there; the cut positions' gradient is zero. Each per-row
// computation runs on the cut row, and a mean over positions still divides by the padded
// length. A row padded on the left ends on a real token: nothing is cut.

// The positions of `mask` ([rows, positions], an attention mask) up to the last one that
// is real in any row; all of them when none is.
inline py::ssize_t real_length(py::handle mask) {
    using namespace py::literals;
    py::object real = mask.attr("ne")(0).attr("any")("dim"_a = 0).attr("nonzero")();
    if (py::len(real) == 0) return py::cast<py::ssize_t>(mask.attr("shape")[py::int_(-1)]);
    return py::cast<py::ssize_t>(real[py::int_(-1)].attr("item")()) + 1;
}

// `tensor[..., :n]`.
inline py::object first_positions(py::handle tensor, py::ssize_t n) {
    return tensor[py::make_tuple(py::ellipsis(), py::slice(0, n, 1))];
}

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
