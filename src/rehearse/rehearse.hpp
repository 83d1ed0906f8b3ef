// The parts of the fine-tuning preview module; module.cpp binds them in this order. Their
// folders: analysis/ (the simulation kernels and the dataset analysis), preview/ (the run and
// its stages), http/ (the routes, the request records and the comparison of two results).
#pragma once

#include "support/python.hpp"

#include <mutex>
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

// NOTE [model lock]
// Transformers' from_pretrained replaces process-wide functions while it builds a model (torch's
// weight initialisers, PreTrainedModel.tie_weights, torch.linspace, the default dtype) and then
// puts back what it found: two loads that overlap can leave the replacements in place for good,
// and every model loaded afterwards misses its tied weights. The catalogue's hooked model is one
// object per model id, shared by every run, and a cached forward hangs hooks on it. So every
// model load of a run and of the dataset analysis, every use of the shared hooked model, and the
// update of the package's record of the updated weights run under this one lock of the module;
// everything else of two runs proceeds at once. The lock is waited for with the GIL released, so
// its holder can always take the GIL back; it is reentrant, so nesting cannot deadlock a run.
inline std::recursive_mutex& model_mutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

// `body()` under the model lock (NOTE [model lock]).
template <typename Body>
decltype(auto) with_model_lock(Body&& body) {
    std::unique_lock lock(model_mutex(), std::try_to_lock);
    if (!lock.owns_lock()) {
        py::gil_scoped_release release;
        lock.lock();
    }
    return body();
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
// compare_simulation_results (http/compare.cpp), bound by register_service in its place.
void register_compare(py::module_& module);

}  // namespace rehearse
