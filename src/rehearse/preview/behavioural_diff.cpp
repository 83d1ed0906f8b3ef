// The updated model against the base model: the behavioural diff and the calibration, both
// computed by sibling modules on the evaluation prompts.
#include "rehearse/preview/stages.hpp"

#include "rehearse/rehearse.hpp"
#include "support/imports.hpp"

#include <algorithm>
#include <string>

namespace rehearse {

namespace {

constexpr py::ssize_t kMaxDiffPrompts = 6;

// A hooked copy of the updated model: built from the model in memory, else from the hub's
// weights with the updated ones copied over by name (the first failure is dropped). A copy
// that matches no name leaves the hub's weights, and the diff would compare the base model
// with itself, so the fall-back fails then.
py::object hooked_updated_model(const Run& run, py::handle HookedTransformer, py::handle dtype, py::handle device) {
    py::object hooked;
    if (!ordinary_error_of([&] {
            hooked = HookedTransformer.attr("from_pretrained")(run.hf_name, "hf_model"_a = run.ft_model,
                                                               "dtype"_a = dtype, "device"_a = device);
        }))
        return hooked;
    hooked = HookedTransformer.attr("from_pretrained")(run.hf_name, "dtype"_a = dtype, "device"_a = device);
    py::object updated = run.ft_model.attr("state_dict")();
    py::object ignored = hooked.attr("load_state_dict")(updated, "strict"_a = false).attr("unexpected_keys");
    if (py::len(ignored) == py::len(updated))
        support::raise(PyExc_RuntimeError, "the hooked fall-back model took none of the updated model's " +
                                               std::to_string(py::len(updated)) + " weights (no parameter name matches)");
    return hooked;
}

// The hooked base model is the catalogue's, shared with other runs: the whole comparison
// holds the model lock.
void compare_models(Run& run) {
    py::object HookedTransformer = support::import_from("transformer_lens", "HookedTransformer");
    // lantern's own weight type and device: the hooked models must match its loader's.
    py::object dtype = support::import_from("ostra.compute.lantern", "DTYPE");
    py::object device = support::import_from("ostra.compute.lantern", "DEVICE");
    py::object load_model = support::import_from("ostra.compute.lantern", "load_model");
    py::object run_model_diff = support::import_from("ostra.compute.contrast", "_run_model_diff_tl");
    if (run.tl_base.is_none()) run.tl_base = load_model(run.short_id);

    py::object tl_ft = hooked_updated_model(run, HookedTransformer, dtype, device);
    tl_ft.attr("eval")();
    const py::ssize_t n_prompts = std::min<py::ssize_t>(kMaxDiffPrompts, py::len(run.eval_prompts));
    py::object diff = run_model_diff(run.tl_base, tl_ft, run.eval_prompts, "n_prompts"_a = n_prompts);
    tl_ft = py::none();  // the third model in memory goes before anything is emitted

    py::dict event = support::record("type"_a = "modelDiff", "baseModelId"_a = run.short_id,
                                     "ftCheckpointName"_a = "simulation", "isSimulation"_a = true);
    for (const char* key : {"consistencyScore", "suppressionScore", "robustnessScore", "categoryDeltas",
                            "maxDriftPrompt", "baseOutputs", "ftOutputs", "promptsUsed"})
        event[key] = py::object(diff[key]);
    run.emit(event);
    run.log("Model diff complete.");
    run.diff = diff;
}

// One category per evaluation prompt, from the run's rows in order ("topic", else
// "category", else "dataset"), then "eval" for prompts beyond the rows.
py::list eval_categories(const Run& run) {
    const py::ssize_t n_prompts = static_cast<py::ssize_t>(py::len(run.eval_prompts));
    py::list categories;
    for (py::handle row : first(run.rows, n_prompts))
        categories.append(support::first_truthy(
            {support::get(row, "topic"), support::get(row, "category"), py::str("dataset")}));
    while (static_cast<py::ssize_t>(py::len(categories)) < n_prompts) categories.append("eval");
    return categories;
}

// The updated model's outputs from the diff's "ftOutputs", as texts.
py::list diff_outputs(const Run& run) {
    py::list outputs;
    if (!PyDict_Check(run.diff.ptr())) return outputs;
    for (py::handle entry : support::first_truthy({support::get(run.diff, "ftOutputs"), py::list()}))
        outputs.append(py::str(support::first_truthy({support::get(entry, "output"), py::str("")})));
    return outputs;
}

// {"type": "calibration", **cal}, with the interpreter's error for a result that is no mapping.
py::dict calibration_event(py::handle cal) {
    py::dict event = support::record("type"_a = "calibration");
    if (PyDict_Update(event.ptr(), cal.ptr()) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        support::raise(PyExc_TypeError, std::string("'") + Py_TYPE(cal.ptr())->tp_name + "' object is not a mapping");
    }
    return event;
}

void calibrate(Run& run) {
    run.log("Running calibration…");
    py::object run_calibration = support::import_from("ostra.compute.gauge", "run_calibration_for_models");
    py::object device = run.module.attr("DEVICE");
    py::object base_cal = with_model_lock([&] { return load_causal_lm(run); });
    base_cal.attr("eval")();
    py::object cal = run_calibration("base_model"_a = base_cal, "ft_model"_a = run.ft_model,
                                     "tokenizer"_a = run.tokenizer, "device"_a = device,
                                     "eval_prompts"_a = run.eval_prompts, "eval_categories"_a = eval_categories(run),
                                     "ft_outputs"_a = diff_outputs(run));
    base_cal = py::none();  // loaded for this pass only

    run.emit(calibration_event(cal));
    py::object base_ece = cal["base_ece"];
    py::object ft_ece = cal["ft_ece"];
    const std::size_t low_conf = py::len(cal["low_confidence_rows"]);
    run.log(py::str("Calibration complete. base_ece={}  ft_ece={}  low_conf={}").format(base_ece, ft_ece, low_conf));
}

}  // namespace

void behavioural_diff(Run& run) {
    run.diff = py::dict();  // what the calibration sees unless the comparison succeeds
    run.guarded("Model diff skipped: ", [&] {
        run.log("Running model diff…");
        with_model_lock([&] { compare_models(run); });
    });
}

void calibration_pass(Run& run) {
    run.guarded("Calibration skipped: ", [&] { calibrate(run); });
}

}  // namespace rehearse
