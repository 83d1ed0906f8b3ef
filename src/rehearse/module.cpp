/*
 * Assembles the Python extension: importing it sets the docstring, then runs each registration
 * function once on the same module object, bridge types first.
 */
#include "rehearse/rehearse.hpp"
#include "support/functions.hpp"

PYBIND11_MODULE(rehearse, module) {
    module.doc() = "Preview a fine-tuning run without training it, and judge and compare datasets and previews.";
    support::register_bridge_types(module);
    rehearse::register_records(module);
    rehearse::register_kernels(module);
    rehearse::register_dataset_quality(module);
    rehearse::register_run(module);
    rehearse::register_service(module);
}
