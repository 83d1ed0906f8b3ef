/*
 * Builds the Python module by handing one module object to each registration function,
 * support::aio's types going first.
 */
#include "rehearse/rehearse.hpp"
#include "support/aio.hpp"

PYBIND11_MODULE(rehearse, module) {
    support::aio::register_types(module);
    rehearse::register_records(module);
    rehearse::register_kernels(module);
    rehearse::register_dataset_quality(module);
    rehearse::register_run(module);
    rehearse::register_service(module);
}
