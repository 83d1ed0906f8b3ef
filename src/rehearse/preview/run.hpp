// One preview run: the values its stages hand on to later stages, its two emission closures,
// and the helpers several stages share.
#pragma once

#include "rehearse/rehearse.hpp"
#include "support/console.hpp"
#include "support/errors.hpp"
#include "support/python.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace rehearse {

namespace py = support::py;
using namespace py::literals;
using support::first;
using support::ordinary_error_of;

// The run locals of `_run_simulation`. A stage sets the fields it produces and reads those
// of earlier stages; every field lives until the run returns and nothing outlives the run.
// Python-valued fields start as None ("not produced yet"). Closures built over a run read
// its fields when they are called, so they always see the current values.
struct Run {
    Run(py::object module, py::object req, py::object queue, py::object loop)
        : module(std::move(module)), req(std::move(req)), queue(std::move(queue)), loop(std::move(loop)) {}
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;
    ~Run() { *self_ = nullptr; }

    // The rehearse module: its constants (DEVICE, _SIM_MAX_SAMPLES) and kernels are looked
    // up there when used (see global()).
    py::object module;

    // `name` as `_run_simulation` reads a global: from the module's namespace at the moment
    // of the call, so a rebound kernel or constant takes effect; NameError when absent.
    py::object global(const char* name) const { return module_global(PyModule_GetDict(module.ptr()), name); }

    // The arguments of `_run_simulation`.
    py::object req;    // the SimulateRequest record
    py::object queue;  // the request's unbounded asyncio.Queue; only put_nowait, run on the loop
    py::object loop;   // the event loop owning `queue`; only call_soon_threadsafe is called

    // Set-up and Pass 0.
    py::object AutoTokenizer = py::none();         // transformers.AutoTokenizer, bound at run start
    py::object AutoModelForCausalLM = py::none();  // transformers.AutoModelForCausalLM, likewise
    double t0 = 0.0;                               // wall-clock start, seconds since the epoch
    std::string method;                            // method label: "LoRA", "Full FT", ...
    py::object rows = py::none();                  // list: the first _SIM_MAX_SAMPLES dataset rows

    // Model and adapter set-up.
    py::object short_id = py::none();    // str: the resolved short model id
    py::object hf_name = py::none();     // str: the model-hub name models and tokenizer load by
    py::object tokenizer = py::none();   // the tokenizer, with a pad token guaranteed
    py::object base_model = py::none();  // the float32 causal LM (under the adapter, if any)
    py::object model = py::none();       // the model every pass works on (adapter-wrapped or base)

    // Run settings summary and tokenised batches.
    long long trainable = 0;                   // element count of the parameters requiring grad
    py::list params;                           // those parameters, in model.parameters() order
    py::object texts = py::none();             // list of str: the training texts that were tokenised
    py::object input_ids = py::none();         // [texts, length] token ids on DEVICE, padded
    py::object attention_mask = py::none();    // same shape: 1 on tokens, 0 on padding
    long long n_batches = 0;                   // min(rows of input_ids, 16)

    // Pass 1, SAE baseline (None where the pass did not get that far).
    py::object sae_layer = py::none();       // int: the SAE's layer index
    py::object sae = py::none();             // the SAE handle (W_dec, encode, d_model)
    py::object tl_base = py::none();         // the hooked base model (HookedTransformer)
    py::object base_acts_mean = py::none();  // [n_features] mean SAE code over the probe texts

    // Pass 2, training-health signals.
    double mean_max_grad = 0.0;  // mean per-row total gradient norm; scales the influence estimate

    // Pass 2b, influence (read by its loss closures).
    py::list lissa_params;   // the parameters every influence gradient is taken over
    long long test_bi = 0;   // the test row's position in the batch
    py::list train_indices;  // ascending positions of the training rows

    // Pass 2c, preference pass (read by _log_prob).
    py::object prompt = py::none();  // the prompt of the preference pair being scored

    // Updated-weights file, behavioural diff.
    py::object ft_model = py::none();      // the updated model, evaluation mode, adapter merged if possible
    py::object eval_prompts = py::none();  // list of str: prompts of the diff and the calibration
    py::object diff = py::none();          // the behavioural diff's result, or {} after its failure

    // `_emit`: hands `payload` itself (no copy) to the loop, which puts it on the queue;
    // returns without waiting for the put. A refusal of the loop reaches the caller.
    void emit(py::handle payload) const {
        loop.attr("call_soon_threadsafe")(queue.attr("put_nowait"), payload);
    }

    // `_log`: a fresh {"type": "log", "line": line} event, then the console line. Nothing is
    // printed when the emission fails.
    void log(py::handle line) const {
        emit(support::record("type"_a = "log", "line"_a = line));
        support::print_line(py::str("[simulate] ") + line);
    }
    void log(std::string_view line) const { log(py::str(line.data(), line.size())); }

    // A stage's own guard: runs `body`; an ordinary (Exception-family) error ends the body and
    // is logged as `skipped_prefix` + the error's text, and the run goes on. Interrupts, exits
    // and a failure of that log line itself leave through the caller.
    template <typename Body>
    void guarded(std::string_view skipped_prefix, Body&& body) const {
        if (auto error = ordinary_error_of(body))
            log(py::str(skipped_prefix.data(), skipped_prefix.size()) + support::error_text(*error));
    }

    // What a Python callable made over the run (a loss closure handed to a kernel) holds in
    // place of the run: a stand-in kernel may keep such a callable after the run has ended,
    // and a call then raises RuntimeError instead of reading a finished run.
    class Ref {
    public:
        const Run& operator*() const {
            if (*run_ == nullptr) support::raise(PyExc_RuntimeError, "the preview run has ended");
            return **run_;
        }
        const Run* operator->() const { return &**this; }

    private:
        friend struct Run;
        explicit Ref(std::shared_ptr<const Run*> run) : run_(std::move(run)) {}
        std::shared_ptr<const Run*> run_;
    };
    Ref ref() const { return Ref(self_); }

private:
    std::shared_ptr<const Run*> self_ = std::make_shared<const Run*>(this);
};

// `time.time()`: the wall clock the run measures its elapsed seconds on.
inline double wall_clock() { return py::cast<double>(support::from("time", "time")()); }

// A fresh float32 copy of the hub model on DEVICE with eager attention: the run's own model
// and the calibration's base model load alike.
py::object load_causal_lm(const Run& run);

// The optimiser steps the configured run would take: max(1, epochs * len(rows) //
// max(grad_accum_steps, 1)), in Python integer arithmetic. The meta event and the update share it.
py::object virtual_steps(const Run& run);

// `entries.sort(key=lambda x: abs(x[key]), reverse=True)`: Python's stable sort, so entries of
// equal magnitude keep their order.
void sort_by_magnitude(py::handle entries, const char* key);

// `body()`, then `cleanup()` on every exit, as `try: body() finally: cleanup()`.
template <typename Body, typename Cleanup>
void then_always(Body&& body, Cleanup&& cleanup) {
    try {
        body();
    } catch (...) {
        cleanup();
        throw;
    }
    cleanup();
}

}  // namespace rehearse
