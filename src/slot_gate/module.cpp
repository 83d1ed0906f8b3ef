/*
 * Builds the slot_gate extension module at import, registering the bridge's types before the
 * gate's bindings.
 */
#include "slot_gate/gate.hpp"
#include "support/functions.hpp"

PYBIND11_MODULE(slot_gate, module) {
    module.doc() = "The admission gate for GPU work: counted inference slots shared with training runs.";
    support::register_bridge_types(module);
    slot_gate::register_gate(module);
}
