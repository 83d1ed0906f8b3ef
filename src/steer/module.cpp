/*
 * Builds the steer extension module; importing it also imports torch and picks the initial DEVICE.
 */
#include "steer/steer.hpp"
#include "support/functions.hpp"

PYBIND11_MODULE(steer, module) {
    module.doc() = "What one SAE feature does to a model's text: a plain and a steered continuation, streamed.";
    support::register_bridge_types(module);
    steer::register_stream(module);
}
