// `_run_simulation`: the frame of one preview run. Set-up, Pass 0, the stages in order, the
// completion step, the error report, and the end marker on every path; and the helpers that
// run.hpp declares for the stages.
#include "rehearse/preview/run.hpp"

#include "rehearse/preview/stages.hpp"
#include "rehearse/rehearse.hpp"
#include "support/errors.hpp"
#include "support/functions.hpp"
#include "support/imports.hpp"
#include "support/numbers.hpp"
#include "support/operators.hpp"

#include <string>
#include <utility>

namespace rehearse {

namespace {

// The first true method flag names the run; the label selects no behaviour.
std::string method_label(py::handle req) {
    static constexpr std::pair<const char*, const char*> flags[] = {
        {"use_full_ft", "Full FT"}, {"use_qlora", "QLoRA"}, {"use_sft", "SFT"},   {"use_rlhf", "RLHF"},
        {"use_dpo", "DPO"},         {"use_distil", "Distil"}, {"use_cpt", "CPT"},
    };
    for (auto [flag, label] : flags)
        if (support::truthy(req.attr(flag))) return label;
    return "LoRA";
}

// Pass 0. Taking the rows lies outside the pass's guard: a dataset that is not a list ends
// the run.
void dataset_quality_pass(Run& run) {
    run.log("[Pass 0] Dataset quality analysis…");
    run.rows = first(run.req.attr("dataset"), run.module.attr("_SIM_MAX_SAMPLES"));
    run.guarded("[Pass 0] Dataset quality skipped: ", [&] {
        py::object quality = run.global("_run_dataset_quality")(run.rows);
        run.emit(quality);
        run.log("[Pass 0] diversity=" + support::fixed_text(py::cast<double>(quality["diversityScore"]), 2) +
                " harmful=" + std::string(py::str(quality["harmfulCount"])) +
                " flagged=" + std::to_string(py::len(quality["flaggedRows"])));
    });
}

void completion(const Run& run) {
    run.emit(support::record("type"_a = "state", "state"_a = "stopped", "step"_a = run.n_batches));
    double elapsed = support::round_to(wall_clock() - run.t0, 1);
    run.log("Simulation complete in " + support::plain_text(elapsed) + "s.");
    py::object cuda = support::import("torch").attr("cuda");
    if (support::truthy(cuda.attr("is_available")())) cuda.attr("empty_cache")();
}

// Everything inside the outer guard, in the order of the stage table.
void run_stages(Run& run) {
    run.AutoTokenizer = support::import_from("transformers", "AutoTokenizer");
    run.AutoModelForCausalLM = support::import_from("transformers", "AutoModelForCausalLM");
    run.t0 = wall_clock();
    run.method = method_label(run.req);

    dataset_quality_pass(run);
    model_setup(run);
    settings_summary(run);
    tokenised_batches(run);
    sae_baseline(run);
    gradient_landscape(run);
    influence_pass(run);
    preference_pass(run);
    ntk_update(run);
    updated_weights(run);
    behavioural_diff(run);
    calibration_pass(run);
    completion(run);
}

// `traceback.format_exc()` for the error being handled, which passed through the run's own
// frame on its way to the guard.
py::str formatted_traceback(const Run& run, const py::error_already_set& error) {
    py::error_already_set traced =
        support::with_frame(error, py::str(run.module.attr("__name__")), "_run_simulation");
    py::object trace = traced.trace() ? traced.trace() : py::none();
    py::object lines = support::from("traceback", "format_exception")(traced.type(), traced.value(), trace);
    return py::str("").attr("join")(lines);
}

// The four events of a failed run, handed over directly so that none is printed.
void report_error(const Run& run, const py::error_already_set& error) {
    py::str text = support::error_text(error);
    run.emit(support::record("type"_a = "error", "message"_a = text));
    run.emit(support::record("type"_a = "log", "line"_a = py::str("ERROR: ") + text));
    run.emit(support::record("type"_a = "log", "line"_a = formatted_traceback(run, error)));
    run.emit(support::record("type"_a = "state", "state"_a = "stopped", "step"_a = 0));
}

void put_end_marker(const Run& run) {
    run.loop.attr("call_soon_threadsafe")(run.queue.attr("put_nowait"), support::record("__done__"_a = true));
}

void run_simulation(py::object module, py::object req, py::object queue, py::object loop) {
    Run run(std::move(module), std::move(req), std::move(queue), std::move(loop));
    try {
        if (auto error = ordinary_error_of([&] { run_stages(run); })) report_error(run, *error);
    } catch (...) {
        // An interrupt, or a failing error report: the marker still goes out, then the error
        // leaves the run.
        put_end_marker(run);
        throw;
    }
    put_end_marker(run);
}

}  // namespace

// Callers hold the guard of loads (NOTE [model guards]).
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

void sort_by_magnitude(py::handle entries, const char* key) {
    py::cpp_function magnitude([key](py::handle entry) { return support::absolute(entry[key]); });
    entries.attr("sort")("key"_a = magnitude, "reverse"_a = true);
}

void register_run(py::module_& module) {
    // Borrowed: the module outlives its own functions.
    py::handle self = module;
    support::define_function(module, "_run_simulation", {{"req"}, {"queue"}, {"loop"}},
                             "Run the preview of one request, handing each event to the loop's queue.",
                             [self](py::object req, py::object queue, py::object loop) {
                                 run_simulation(py::reinterpret_borrow<py::object>(self), std::move(req),
                                                std::move(queue), std::move(loop));
                             });
}

}  // namespace rehearse
