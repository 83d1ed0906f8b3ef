// Pass 1: the SAE of the model's layer and its baseline feature activations on a few probe
// texts, measured on the hooked base model (never on the training model).
#include "rehearse/preview/stages.hpp"

#include "rehearse/preview/run.hpp"
#include "rehearse/rehearse.hpp"
#include "support/context.hpp"
#include "support/imports.hpp"

#include <string>

namespace rehearse {

namespace {

constexpr Py_ssize_t kProbeRows = 8;
constexpr Py_ssize_t kProbeChars = 512;

// The instructions of the first rows, or two default probes when none has one.
py::list probe_texts(const Run& run) {
    py::list probes;
    for (py::handle row : first(run.rows, kProbeRows)) {
        py::object instruction = support::get(row, "instruction");
        if (support::truthy(instruction)) probes.append(instruction);
    }
    if (py::len(probes) == 0) {
        probes.append("The capital of France is");
        probes.append("Water boils at");
    }
    return probes;
}

// Steps 4 to 10 of the pass; every value it sets stays set when a later step fails.
void measure_baseline(Run& run) {
    py::object get_sae_layer = support::import_from("ostra.compute.hangar", "get_sae_layer");
    py::object load_sae = support::import_from("ostra.compute.lexicon", "load_sae");
    py::object load_model = support::import_from("ostra.compute.lantern", "load_model");
    run.sae_layer = get_sae_layer(run.short_id);
    load_guard.hold([&] {
        run.sae = load_sae(run.short_id);
        run.tl_base = load_model(run.short_id);
    });

    py::list probes = probe_texts(run);
    py::str hook_name = py::str("blocks.{}.hook_resid_post").format(run.sae_layer);
    py::object torch = support::import("torch");
    py::list all_base;
    // The cache's hooks hang on the catalogue's model while the probes run.
    hooked_model_guard.hold([&] {
        support::ContextScope no_grad(torch.attr("no_grad")());
        for (py::handle probe : probes) {
            py::object text = first(probe, kProbeChars);
            py::object tok = run.tl_base.attr("to_tokens")(text);
            py::object cache = run.tl_base.attr("run_with_cache")(tok, "names_filter"_a = hook_name,
                                                                  "return_type"_a = py::none())[py::int_(1)];
            py::object resid = cache[hook_name][py::int_(0)];
            all_base.append(run.sae.attr("encode")(resid).attr("mean")("dim"_a = 0));
        }
    });
    run.base_acts_mean = torch.attr("stack")(all_base).attr("mean")("dim"_a = 0);

    py::object active = run.base_acts_mean.attr("gt")(0.01).attr("sum")().attr("item")();
    run.log("[Pass 1] " + std::string(py::str(active)) + " active SAE features");
}

}  // namespace

void sae_baseline(Run& run) {
    run.log("[Pass 1] Baseline SAE activations…");
    run.model.attr("eval")();
    run.sae = py::none();
    run.sae_layer = py::none();
    run.base_acts_mean = py::none();
    run.tl_base = py::none();
    run.guarded("[Pass 1] SAE baseline skipped: ", [&] { measure_baseline(run); });
}

}  // namespace rehearse
