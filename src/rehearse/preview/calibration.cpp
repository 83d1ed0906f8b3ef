// The calibration: the expected calibration error of a fresh base model and of the updated
// model on the evaluation prompts, computed by the gauge sibling module.
#include "rehearse/preview/stages.hpp"

#include "rehearse/preview/run.hpp"
#include "rehearse/rehearse.hpp"
#include "support/imports.hpp"

#include <string>

namespace rehearse {

namespace {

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
    py::object base_cal = load_guard.hold([&] { return load_causal_lm(run); });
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

void calibration_pass(Run& run) {
    run.guarded("Calibration skipped: ", [&] { calibrate(run); });
}

}  // namespace rehearse
