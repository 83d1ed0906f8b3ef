// The run's model: id resolution, tokenizer and model loading, the LoRA adapter, the meta
// event and the tokenised training batch.
#include "rehearse/rehearse.hpp"
#include "rehearse/preview/run.hpp"
#include "rehearse/preview/stages.hpp"
#include "support/errors.hpp"
#include "support/imports.hpp"
#include "support/numbers.hpp"
#include "support/operators.hpp"

#include <algorithm>
#include <string>

namespace rehearse {

namespace {

constexpr long long kMaxGradientBatches = 16;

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

// The training text of a row with an instruction and an answer.
py::str training_text(py::handle instruction, py::handle answer) {
    return py::str("### Instruction:\n{}\n\n### Response:\n{}").format(instruction, answer);
}

}  // namespace

RowInputs row_inputs(const Run& run, py::handle k) {
    py::object ids = run.input_ids[k].attr("unsqueeze")(0);
    py::object mask = run.attention_mask[k].attr("unsqueeze")(0);
    py::object labels = ids.attr("clone")();
    labels[mask.attr("eq")(0)] = -100;
    return {ids, mask, labels};
}

// Callers hold the model lock (NOTE [model lock]).
py::object load_causal_lm(const Run& run) {
    return run.AutoModelForCausalLM.attr("from_pretrained")(
        run.hf_name, "torch_dtype"_a = support::from("torch", "float32"), "device_map"_a = run.module.attr("DEVICE"),
        "attn_implementation"_a = "eager");
}

py::object virtual_steps(const Run& run) {
    py::object max = support::from("builtins", "max");
    py::object accumulation = max(run.req.attr("grad_accum_steps"), 1);
    py::object samples = py::object(run.req.attr("epochs")) * py::int_(py::len(run.rows));
    return max(1, support::checked(PyNumber_FloorDivide(samples.ptr(), accumulation.ptr())));
}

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
    with_model_lock([&] {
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

void settings_summary(Run& run) {
    const py::object& req = run.req;
    run.trainable = 0;
    run.params = py::list();
    for (py::handle parameter : run.model.attr("parameters")()) {
        if (!support::truthy(parameter.attr("requires_grad"))) continue;
        run.trainable += py::cast<long long>(parameter.attr("numel")());
        run.params.append(parameter);
    }

    const bool full_ft = support::truthy(req.attr("use_full_ft"));
    const long long n_rows = static_cast<long long>(py::len(run.rows));
    auto row = [](const char* key, py::handle value) { return support::record("k"_a = key, "v"_a = value); };
    py::list config;
    config.append(row("Mode", py::str(run.method + " (simulation — no real training)")));
    config.append(row("LR", py::str(support::scientific_text(py::cast<double>(req.attr("lr")), 2))));
    config.append(row("Virtual steps", py::str("{} (from {} epoch config)").format(virtual_steps(run), req.attr("epochs"))));
    config.append(row("Grad clip", py::str(req.attr("grad_clip"))));
    if (full_ft) {
        config.append(row("Params", py::str(support::grouped_text(run.trainable))));
    } else {
        config.append(row("Rank", py::str(req.attr("rank"))));
        config.append(row("Alpha", py::str(req.attr("alpha"))));
    }
    config.append(row("Gradient batches", py::str(std::to_string(std::min(n_rows, kMaxGradientBatches)))));
    long long max_samples = py::cast<long long>(run.module.attr("_SIM_MAX_SAMPLES"));
    config.append(row("Dataset samples", py::str(std::to_string(std::min(max_samples, n_rows)))));
    py::object pairs = req.attr("preference_dataset");
    if (support::truthy(req.attr("use_rlhf")) && support::truthy(pairs))
        config.append(row("RLHF pairs", py::str(std::to_string(py::len(pairs)))));

    run.emit(support::record(
        "type"_a = "meta", "modelClass"_a = run.short_id, "modelId"_a = run.short_id,
        "trainableParams"_a = run.trainable, "isLora"_a = !full_ft, "isSimulation"_a = true,
        "algoConfig"_a = support::record("title"_a = run.method + " Simulation", "config"_a = config)));
    run.emit(support::record("type"_a = "state", "state"_a = "running", "step"_a = 0));
}

void tokenised_batches(Run& run) {
    py::list texts;
    for (py::handle row : run.rows) {
        py::object instruction = support::get(row, "instruction");
        if (!support::truthy(instruction)) continue;
        py::object answer = support::first_truthy({support::get(row, "response"), support::get(row, "output")});
        if (support::truthy(answer)) texts.append(training_text(instruction, answer));
    }
    if (py::len(texts) == 0) {
        for (py::handle row : run.rows) texts.append(support::get(row, "text", py::str("")));
    }
    py::list kept;
    for (py::handle text : texts)
        if (support::truthy(text.attr("strip")())) kept.append(text);
    run.texts = kept;

    py::object max_length = support::from("builtins", "max")(run.req.attr("max_seq_len"), 512);
    py::object encoding = run.tokenizer(run.texts, "return_tensors"_a = "pt", "padding"_a = true,
                                        "truncation"_a = true, "max_length"_a = max_length);
    py::object device = run.module.attr("DEVICE");
    run.input_ids = encoding["input_ids"].attr("to")(device);
    run.attention_mask = encoding["attention_mask"].attr("to")(device);
    run.n_batches = std::min(static_cast<long long>(py::len(run.input_ids)), kMaxGradientBatches);
}

}  // namespace rehearse
