/*
 * Builds the gate's extension module, registering the coroutine bridge's types before anything
 * uses them.
 */
#include "slot_gate/gate.hpp"
#include "support/aio.hpp"

PYBIND11_MODULE(slot_gate, module) {
    support::aio::register_types(module);
    slot_gate::register_gate(module);
}
