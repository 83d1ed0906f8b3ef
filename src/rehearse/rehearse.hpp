// The parts of the fine-tuning preview module; module.cpp binds them in this order.
#pragma once

#include "support/python.hpp"

#include <string>

namespace rehearse {

namespace py = support::py;

// `name` in the module's namespace, read at call time as a Python function reads its
// globals, so a rebound name (a stand-in for the run, say) takes effect. NameError when absent.
inline py::object module_global(py::handle globals, const char* name) {
    PyObject* value = PyDict_GetItemString(globals.ptr(), name);
    if (value == nullptr) support::raise(PyExc_NameError, "name '" + std::string(name) + "' is not defined");
    return py::reinterpret_borrow<py::object>(value);
}

// The start-up imports, router, DEVICE, DTYPE, _SIM_MAX_SAMPLES, _HARMFUL_KEYWORDS, the request
// records, _AI_FINGERPRINTS.
void register_records(py::module_& module);
// _grad_vector ... _sae_grad_scores_from_batch.
void register_kernels(py::module_& module);
// _run_dataset_quality, _detect_ai_generated.
void register_dataset_quality(py::module_& module);
// _run_simulation.
void register_run(py::module_& module);
// training_simulate, _sanitize, dataset_quality, compare_simulation_results, compare_simulations.
void register_service(py::module_& module);
// compare_simulation_results (compare.cpp), bound by register_service in its place.
void register_compare(py::module_& module);

}  // namespace rehearse
