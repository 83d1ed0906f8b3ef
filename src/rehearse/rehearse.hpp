// The parts of the fine-tuning preview module; module.cpp binds them in this order. Their
// folders: analysis/ (the simulation kernels and the dataset analysis), preview/ (the run and
// its stages), http/ (the routes, the request records and the comparison of two results).
#pragma once

#include "support/functions.hpp"
#include "support/python.hpp"

#include <mutex>

namespace rehearse {

namespace py = support::py;

// A name of the module's namespace, read at call time (a rebound name, a stand-in for the
// run say, takes effect).
using support::module_global;

// NOTE [model guards]
// Two runs share three things, and each has a guard of its own, held only while it is shared:
// - Loads (`load_guard`). Transformers' from_pretrained replaces process-wide functions while
//   it builds a model (torch's weight initialisers, PreTrainedModel.tie_weights, torch.linspace,
//   the default dtype) and then puts back what it found: two loads that overlap can leave the
//   replacements in place for good, and every model loaded afterwards misses its tied weights;
//   an adapter built meanwhile takes its new weights from the replacements. So every load holds
//   it: the run's tokenizer, model and adapter, the SAE, the hooked models, the calibration's base
//   model, and the dataset analysis's embedding model, on whatever thread it runs.
// - The catalogue's hooked model (`hooked_model_guard`): one object per model id, handed to
//   every run, and a cached forward hangs hooks on it that another run's forward would fire. Every
//   run of it holds the guard: the baseline probes, and the behavioural diff's comparison, which is
//   one outside call that may hang its own hooks between its passes. One run's probes may so
//   wait for another run's diff; the event loop never takes this guard.
// - The package's record of the updated weights (`record_guard`): read, the earlier file
//   deleted, and rewritten as one step.
// Generation, forward and backward passes on a run's own models hold none, so two runs work
// apart, and the dataset analysis on the event loop waits for a load at most, never for compute.
// No code takes a guard while it holds one (another or the same), so they cannot deadlock; a
// guard is waited for with the GIL released, so its holder can always take the GIL back.
class Guard {
public:
    // `body()` with the guard held.
    template <typename Body>
    decltype(auto) hold(Body&& body) {
        std::unique_lock lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock()) {
            py::gil_scoped_release release;
            lock.lock();
        }
        return body();
    }

private:
    std::mutex mutex_;
};

// The three guards (NOTE [model guards]): of loads, of the catalogue's hooked model, and of
// forge's record of the updated weights.
inline Guard load_guard;
inline Guard hooked_model_guard;
inline Guard record_guard;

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
