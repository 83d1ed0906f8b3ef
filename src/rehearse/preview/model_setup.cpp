// The run's model: id resolution, tokenizer and model loading, and the LoRA adapter (with its
// one retry on targets inferred from the model).
#include "rehearse/preview/stages.hpp"

#include "rehearse/preview/run.hpp"
#include "rehearse/rehearse.hpp"
#include "support/errors.hpp"
#include "support/imports.hpp"

namespace rehearse {

namespace {

// What the adapter path imports from PEFT, once per run.
struct Peft {
    py::object get_peft_model = support::import_from("peft", "get_peft_model");
    py::object LoraConfig = support::import_from("peft", "LoraConfig");
    py::object TaskType = support::import_from("peft", "TaskType");

    py::object wrap(const Run& run, py::handle target_modules) const {
        py::object config = LoraConfig("task_type"_a = TaskType.attr("CAUSAL_LM"), "r"_a = run.req.attr("rank"),
                                       "lora_alpha"_a = run.req.attr("alpha"),
                                       "lora_dropout"_a = run.req.attr("dropout"),
                                       "target_modules"_a = target_modules);
        return get_peft_model(run.base_model, config);
    }
};

// The adapter path: one retry with targets read off the model when PEFT refuses the chosen
// ones; any other refusal ends the run.
void attach_adapter(Run& run, py::object target_modules) {
    const Peft peft;
    py::object infer_targets = support::import_from("ostra.compute.hangar", "infer_lora_target_modules");
    auto refusal = ordinary_error_of([&] { run.model = peft.wrap(run, target_modules); });
    if (!refusal) return;
    if (!support::error_text(*refusal).contains("Target modules")) throw *refusal;
    target_modules = infer_targets(run.base_model);
    run.log(py::str("LoRA targets adjusted → ") + py::str(target_modules));
    run.model = peft.wrap(run, target_modules);
}

}  // namespace

void model_setup(Run& run) {
    // One import of the three names: all must exist before any is called.
    py::object resolve_model_id = support::import_from("ostra.compute.hangar", "resolve_model_id");
    py::object get_hf_name = support::import_from("ostra.compute.hangar", "get_hf_name");
    py::object get_lora_target_modules = support::import_from("ostra.compute.hangar", "get_lora_target_modules");
    run.short_id = resolve_model_id(run.req.attr("model_id"));
    run.hf_name = get_hf_name(run.short_id);

    const bool no_adapter = support::truthy(run.req.attr("use_full_ft")) || support::truthy(run.req.attr("use_cpt"));
    py::object requested = run.req.attr("target_modules");
    py::object target_modules = support::truthy(requested) ? requested : py::list();
    if (!support::truthy(target_modules) && !no_adapter) {
        if (ordinary_error_of([&] { target_modules = get_lora_target_modules(run.short_id); })) {
            py::list fallback;
            fallback.append("q_proj");
            fallback.append("v_proj");
            target_modules = fallback;
        }
    }

    run.log(py::str("Loading {} ({})…").format(run.short_id, run.hf_name));
    // The adapter's new weights are initialised by the very functions a load replaces.
    load_guard.hold([&] {
        run.tokenizer = run.AutoTokenizer.attr("from_pretrained")(run.hf_name);
        if (run.tokenizer.attr("pad_token").is_none())
            run.tokenizer.attr("pad_token") = run.tokenizer.attr("eos_token");
        run.base_model = load_causal_lm(run);
        if (no_adapter)
            run.model = run.base_model;
        else
            attach_adapter(run, target_modules);
    });
}

}  // namespace rehearse
