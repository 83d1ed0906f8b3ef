#include "slot_gate/gate.hpp"
#include "support/functions.hpp"

PYBIND11_MODULE(slot_gate, module) {
    support::register_bridge_types(module);
    slot_gate::register_gate(module);
}
