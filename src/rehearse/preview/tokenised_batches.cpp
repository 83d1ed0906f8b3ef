// The run settings summary (the trainable parameters, the "meta" event and the "running"
// state) and the tokenised training batch the later passes walk row by row.
#include "rehearse/preview/stages.hpp"

#include "rehearse/preview/run.hpp"
#include "support/numbers.hpp"

#include <algorithm>
#include <string>

namespace rehearse {

namespace {

constexpr long long kMaxGradientBatches = 16;

// The training text of a row with an instruction and an answer.
py::str training_text(py::handle instruction, py::handle answer) {
    return py::str("### Instruction:\n{}\n\n### Response:\n{}").format(instruction, answer);
}

}  // namespace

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
