// Pass 2: the gradient landscape row by row, then the training-health signals and the SAE
// feature prediction drawn from it. No weight changes; the gradients are cleared again.
#include "rehearse/preview/stages.hpp"

#include "rehearse/preview/row_losses.hpp"
#include "rehearse/preview/run.hpp"
#include "support/numbers.hpp"
#include "support/operators.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace rehearse {

namespace {

// Compared strictly with a parameter's mean norm over its rows, so a mean of exactly 1e-6 is not
// reported.
constexpr double kDeadThreshold = 1e-6;
// Both factors multiply the request's grad_clip: with a clip of 1.0, a mean of 7.5 warns, 24 is
// critical and exactly 5 gives no signal.
constexpr double kSpikeFactor = 5.0;
constexpr double kCriticalFactor = 20.0;
constexpr long long kTopFeatures = 50;
// Tested against the unrounded score, so 1e-8 passes although the event shows it as 0.0 after
// rounding to six places.
constexpr double kMinFeatureScore = 1e-10;

using support::as_double;

// `a / b` as Python divides, ZeroDivisionError included.
double divide(py::handle a, py::handle b) { return as_double(support::checked(PyNumber_TrueDivide(a.ptr(), b.ptr()))); }

// `sum(values) / len(values)` with the interpreter's own float sum.
double mean(py::handle values) { return divide(support::from("builtins", "sum")(values), py::int_(py::len(values))); }

// What the per-row loop leaves for the signals and the prediction.
struct Landscape {
    // A row that gives a parameter no gradient adds no entry, so a list can be shorter than the
    // number of batches; its mean divides by its own length.
    py::dict grad_norms_history;             // name -> unrounded per-row norms, first-seen order
    py::list max_grads;                      // per-row total gradient norm, unrounded
    py::object sae_grad_scores = py::none(); // summed per-feature SAE scores, or None
};

// Each row gets its own forward and backward pass, and the steps keep a strict order:
// per-parameter norms, total norm, then the optional SAE attribution, which destroys the gradients
// the first two read.
void measure_rows(Run& run, Landscape& landscape) {
    const py::object& model = run.model;
    py::object clip_grad_norm = support::import("torch").attr("nn").attr("utils").attr("clip_grad_norm_");
    const bool attribute = !run.sae.is_none() && !run.sae_layer.is_none();
    for (long long bi = 0; bi < run.n_batches; ++bi) {
        RowInputs row = row_inputs(run, py::int_(bi));
        py::object out =
            model("input_ids"_a = row.input_ids, "attention_mask"_a = row.attention_mask, "labels"_a = row.labels);
        // Cleared after the forward call, so no gradient of an earlier row remains.
        model.attr("zero_grad")("set_to_none"_a = true);
        // Parameters this loss does not reach keep the None set just above, which is how the loop
        // below tells them from parameters with a zero gradient.
        out.attr("loss").attr("backward")();

        py::dict step_layer_norms;
        for (py::handle named : model.attr("named_parameters")()) {
            py::object name = named[py::int_(0)];
            py::object grad = named[py::int_(1)].attr("grad");
            if (grad.is_none()) continue;
            double norm = as_double(grad.attr("norm")().attr("item")());
            if (!landscape.grad_norms_history.contains(name)) landscape.grad_norms_history[name] = py::list();
            // The history keeps the full value because the dead-layer test works on tiny norms:
            // 1e-9 is stored here but becomes 0.0 in the event's eight places.
            landscape.grad_norms_history[name].attr("append")(norm);
            step_layer_norms[name] = support::round_to(norm, 8);
        }
        // Called for its return value, the total norm before clipping. Gradients are scaled down
        // only when that norm exceeds about 1e9, so a norm of 12 leaves them as they are. It runs
        // after the per-parameter norms, which therefore never see scaled values.
        double total_norm = as_double(clip_grad_norm(model.attr("parameters")(), 1e9).attr("item")());
        landscape.max_grads.append(total_norm);
        run.emit(support::record("type"_a = "gradHeatmap", "step"_a = bi, "layerNorms"_a = step_layer_norms));

        if (attribute) {
            // Runs its own forward pass and clears the gradients: only after the measurements.
            // Given the padded row, whose every position its mean counts.
            py::object batch_scores = run.global("_sae_grad_scores_from_batch")(
                model, run.sae, run.sae_layer, row.padded_ids, row.padded_mask, run.base_acts_mean);
            // A None result leaves the sum alone, and the sum stays None until some row yields
            // scores.
            if (!batch_scores.is_none())
                landscape.sae_grad_scores = landscape.sae_grad_scores.is_none()
                                                ? batch_scores
                                                : landscape.sae_grad_scores + batch_scores;
        }

        // Still the loss of this row's first forward pass, whatever the attribution ran since.
        // With one row per step, its minimum, maximum and mean are the same number.
        double loss_val = support::round_to(as_double(out.attr("loss").attr("item")()), 6);
        run.emit(support::record(
            "type"_a = "step", "step"_a = bi, "loss"_a = loss_val, "learning_rate"_a = run.req.attr("lr"),
            "maxGrad"_a = support::round_to(total_norm, 6), "gradNorms"_a = step_layer_norms, "stepMs"_a = 0,
            "elapsedSec"_a = support::round_to(wall_clock() - run.t0, 1), "epoch"_a = 0, "batch"_a = bi,
            "totalBatches"_a = run.n_batches,
            "lossStats"_a = support::record("min"_a = loss_val, "max"_a = loss_val, "mean"_a = loss_val, "delta"_a = 0.0),
            "isSimulation"_a = true));
    }
    // Without attribution the last row's gradients are still in place here.
    model.attr("zero_grad")();
}

// Parameter tensors whose mean gradient norm is practically zero; the adapter's A matrices
// are never reported.
void emit_dead_layers(const Run& run, const Landscape& landscape) {
    py::list dead;
    for (auto [name, history] : landscape.grad_norms_history) {
        // LoRA's B matrices start at zero by default, which makes the gradient of A zero before
        // any weight update, whatever the data; reporting A would be a false alarm. A NaN mean
        // fails the comparison and is not reported either.
        if (mean(history) < kDeadThreshold && !py::str(name).contains("lora_A")) dead.append(name);
    }
    if (py::len(dead) == 0) return;
    // The message names at most three layers while the metadata carries the full list: five dead
    // layers give the count 5, three names and an ellipsis.
    py::object shown = first(dead, 3);
    py::str message = py::str("[Sim] {} layer(s) near-zero gradient on your dataset — prune candidates: {}{}")
                          .format(py::len(dead), py::str(", ").attr("join")(shown), py::len(dead) > 3 ? "…" : "");
    run.emit(support::record("type"_a = "signal", "signalType"_a = "dead_layers", "severity"_a = "warn",
                             "message"_a = message, "step"_a = run.n_batches,
                             "meta"_a = support::record("layers"_a = dead, "simulated"_a = true)));
}

void emit_gradient_spike(const Run& run) {
    py::object grad_clip_value = run.req.attr("grad_clip");
    const double grad_clip = as_double(grad_clip_value);
    const double mean_max_grad = run.mean_max_grad;
    // Written as a negation so that a NaN mean also returns without a signal.
    if (!(mean_max_grad > grad_clip * kSpikeFactor)) return;
    const char* severity = mean_max_grad > grad_clip * kCriticalFactor ? "critical" : "warn";
    double ratio = divide(py::float_(mean_max_grad), grad_clip_value);
    std::string message = "[Sim] Mean max gradient " + support::fixed_text(mean_max_grad, 4) + " is " +
                          support::fixed_text(ratio, 1) + "× grad_clip=" + support::plain_text(grad_clip) +
                          " — instability likely";
    run.emit(support::record("type"_a = "signal", "signalType"_a = "gradient_spike", "severity"_a = severity,
                             "message"_a = message, "step"_a = run.n_batches,
                             "meta"_a = support::record("mean_max_grad"_a = mean_max_grad, "simulated"_a = true)));
}

void emit_sae_prediction(const Run& run, py::handle averaged_scores) {
    py::object sc = averaged_scores.attr("cpu")().attr("float")();
    const long long n_scores = static_cast<long long>(py::len(sc));
    // topk raises an error when asked for more entries than the tensor holds, so 16 features give
    // k = 16 rather than 50.
    const long long k = std::min(kTopFeatures, n_scores);
    // Ranking by absolute value lets strongly negative scores compete with positive ones; the sign
    // is read back from the scores below.
    py::object idx = sc.attr("abs")().attr("topk")(k).attr("indices").attr("tolist")();

    py::list filtered;
    py::list unfiltered;
    for (py::handle i : idx) {
        double score = as_double(sc[i]);
        double base_act = run.base_acts_mean.is_none() ? 0.0 : support::round_to(as_double(run.base_acts_mean[i]), 6);
        // The direction follows the sign of the unrounded score, so 2e-8 is "strengthen" beside a
        // displayed 0.0, and an exact zero counts as "suppress".
        py::dict entry = support::record("feature_idx"_a = i, "score"_a = support::round_to(score, 6),
                                         "direction"_a = score > 0 ? "strengthen" : "suppress",
                                         "base_act"_a = base_act);
        if (std::abs(score) > kMinFeatureScore) filtered.append(entry);
        unfiltered.append(entry);
    }
    // Sorted by the rounded score's magnitude, stably: equal magnitudes keep their topk order.
    sort_by_magnitude(filtered, "score");
    py::list top_feats(first(filtered, kTopFeatures));
    // When no score exceeds the minimum, the unfiltered top k are reported instead, so the list is
    // empty only if there are no features at all.
    if (py::len(top_feats) == 0) {
        sort_by_magnitude(unfiltered, "score");
        top_feats = unfiltered;
    }
    run.emit(support::record("type"_a = "saePrediction", "layer"_a = run.sae_layer, "nFeatures"_a = n_scores,
                             "topFeatures"_a = top_feats, "simulated"_a = true));
}

}  // namespace

void gradient_landscape(Run& run) {
    run.log("[Pass 2] Gradient landscape…");
    run.model.attr("train")();
    Landscape landscape;
    measure_rows(run, landscape);

    // Must be set before the spike check, which reads it from the run, as the influence pass does
    // for its LiSSA scale. With no batches the list is empty and this raises ZeroDivisionError
    // before any signal is emitted.
    run.mean_max_grad = mean(landscape.max_grads);
    py::object averaged_scores = py::none();
    // The divisor is the number of all batches, so a row without scores counts as zero: a sum of
    // 0.6 from two of three rows averages to 0.2.
    if (!landscape.sae_grad_scores.is_none())
        averaged_scores = landscape.sae_grad_scores / py::int_(run.n_batches);
    emit_dead_layers(run, landscape);
    emit_gradient_spike(run);
    if (!averaged_scores.is_none()) emit_sae_prediction(run, averaged_scores);
}

}  // namespace rehearse
