// The steering stream: a prompt's continuation sampled plainly, then with an SAE feature added.
#pragma once

#include "support/python.hpp"

namespace steer {

namespace py = support::py;

// Binds torch, DEVICE and run_steer_stream.
void register_stream(py::module_& module);

}  // namespace steer
