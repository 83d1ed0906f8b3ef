// The GPU admission gate: counted inference slots shared with training runs.
#pragma once

#include "support/python.hpp"

namespace slot_gate {

namespace py = support::py;

// Binds `SlotGate`, `slot_gate` and `init_slot_gate` on the module.
void register_gate(py::module_& module);

}  // namespace slot_gate
