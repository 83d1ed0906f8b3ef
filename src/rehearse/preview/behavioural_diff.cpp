// The behavioural diff: the hooked base model against a hooked copy of the updated model on
// the evaluation prompts, compared by the contrast sibling module.
#include "rehearse/preview/stages.hpp"

#include "rehearse/preview/run.hpp"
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

void compare_models(Run& run) {
    py::object HookedTransformer = support::import_from("transformer_lens", "HookedTransformer");
    // lantern's own weight type and device: the hooked models must match its loader's.
    py::object dtype = support::import_from("ostra.compute.lantern", "DTYPE");
    py::object device = support::import_from("ostra.compute.lantern", "DEVICE");
    py::object load_model = support::import_from("ostra.compute.lantern", "load_model");
    py::object run_model_diff = support::import_from("ostra.compute.contrast", "_run_model_diff_tl");
    py::object tl_ft;
    load_guard.hold([&] {
        if (run.tl_base.is_none()) run.tl_base = load_model(run.short_id);
        tl_ft = hooked_updated_model(run, HookedTransformer, dtype, device);
    });
    tl_ft.attr("eval")();
    const py::ssize_t n_prompts = std::min<py::ssize_t>(kMaxDiffPrompts, py::len(run.eval_prompts));
    // The hooked base model is the catalogue's, shared with other runs.
    py::object diff = hooked_model_guard.hold(
        [&] { return run_model_diff(run.tl_base, tl_ft, run.eval_prompts, "n_prompts"_a = n_prompts); });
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

}  // namespace

void behavioural_diff(Run& run) {
    run.diff = py::dict();  // what the calibration sees unless the comparison succeeds
    run.guarded("Model diff skipped: ", [&] {
        run.log("Running model diff…");
        compare_models(run);
    });
}

}  // namespace rehearse
