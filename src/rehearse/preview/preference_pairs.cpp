// Pass 2c: the preference pairs' reward margins and the SAE features their preference loss
// would reinforce or suppress. Measures gradients without changing a weight and clears them on
// every exit.
#include "rehearse/preview/stages.hpp"

#include "rehearse/preview/row_losses.hpp"
#include "rehearse/preview/run.hpp"
#include "support/numbers.hpp"
#include "support/operators.hpp"

#include <algorithm>
#include <string>

namespace rehearse {

namespace {

constexpr py::ssize_t kMaxPreferencePairs = 16;
constexpr long long kMaxRankedFeatures = 30;
constexpr py::ssize_t kReportedFeatures = 15;

// The layer's parameter gradients averaged over their first axis, cut to the SAE's width.
// One-dimensional gradients (norm weights, biases) average to a single number that has no
// place in a width-sized vector; they are left out.
py::list sae_layer_gradients(const Run& run) {
    py::object d_model = run.sae.attr("d_model");
    py::str layer_tag = py::str("layers.{}.").format(run.sae_layer);
    py::list layer_grads;
    for (py::handle named : run.model.attr("named_parameters")()) {
        py::object grad = named[py::int_(1)].attr("grad");
        if (grad.is_none()) continue;
        if (!py::object(grad.attr("shape")[py::int_(-1)]).equal(d_model)) continue;
        if (!py::object(named[py::int_(0)]).contains(layer_tag)) continue;
        if (grad.attr("dim")().cast<long long>() < 2) continue;
        layer_grads.append(grad.attr("detach")().attr("mean")("dim"_a = 0)[py::slice(py::none(), d_model, py::none())]);
    }
    return layer_grads;
}

// Per-feature scores of one pair's preference loss, or None when no layer gradient fits.
py::object preference_feature_scores(const Run& run, py::handle rlhf_loss) {
    run.model.attr("zero_grad")();
    rlhf_loss.attr("backward")("retain_graph"_a = true);
    py::list layer_grads = sae_layer_gradients(run);
    if (py::len(layer_grads) == 0) return py::none();
    py::object device = run.global("DEVICE");
    py::object grad_resid = support::from("torch", "stack")(layer_grads).attr("mean")(0).attr("to")(device);
    py::object scores = support::matmul(run.sae.attr("W_dec").attr("detach")(), grad_resid);
    if (!run.base_acts_mean.is_none()) scores = scores * run.base_acts_mean.attr("to")(device);
    return scores;
}

// The 30 features of largest |score|, as entries ranked by their rounded magnitude.
py::list ranked_features(const Run& run, py::handle mean_scores) {
    py::object scores = mean_scores.attr("cpu")().attr("float")();
    const long long k = std::min<long long>(kMaxRankedFeatures, static_cast<long long>(py::len(scores)));
    py::list values = scores.attr("tolist")();
    py::list features;
    for (py::handle i : scores.attr("abs")().attr("topk")(k).attr("indices").attr("tolist")()) {
        double base_act = run.base_acts_mean.is_none()
                              ? 0.0
                              : support::round_to(support::as_double(run.base_acts_mean[i]), 6);
        features.append(support::record("feature_idx"_a = i,
                                        "score"_a = support::round_to(support::as_double(values[i]), 6),
                                        "base_act"_a = base_act));
    }
    sort_by_magnitude(features, "score");
    return features;
}

// The first 15 entries whose rounded score lies on the given side of zero.
py::list reported(const py::list& features, bool positive) {
    py::list kept;
    for (py::handle entry : features) {
        if (static_cast<py::ssize_t>(py::len(kept)) == kReportedFeatures) break;
        double score = support::as_double(entry["score"]);
        if (positive ? score > 0 : score < 0) kept.append(entry);
    }
    return kept;
}

void score_preferences(Run& run) {
    run.model.attr("train")();  // dropout, LoRA dropout included, acts on the scoring passes
    py::object rlhf_sae_scores = py::none();
    py::list reward_margins;
    py::object logsigmoid = support::import("torch").attr("nn").attr("functional").attr("logsigmoid");
    const bool attribute = !run.sae.is_none() && !run.sae_layer.is_none();

    for (py::handle row : first(run.req.attr("preference_dataset"), kMaxPreferencePairs)) {
        run.prompt = support::get(row, "prompt", py::str(""));
        py::object chosen = support::get(row, "chosen", py::str(""));
        py::object rejected = support::get(row, "rejected", py::str(""));
        if (!support::truthy(chosen) || !support::truthy(rejected)) continue;

        py::object log_p_chosen = log_prob(run, chosen);
        py::object log_p_rejected = log_prob(run, rejected);
        py::object margin = log_p_chosen - log_p_rejected;
        reward_margins.append(support::as_double(margin.attr("detach")()));  // the value only, not the graph
        py::object rlhf_loss = -logsigmoid(py::object(run.req.attr("rlhf_beta")) * margin);
        if (attribute) {
            py::object scores = preference_feature_scores(run, rlhf_loss);
            if (!scores.is_none())
                rlhf_sae_scores = rlhf_sae_scores.is_none() ? scores : rlhf_sae_scores + scores;
        }
        run.model.attr("zero_grad")();
    }

    const py::ssize_t n_pairs = static_cast<py::ssize_t>(py::len(reward_margins));
    // The interpreter's own float sum, as `sum(reward_margins) / len(reward_margins)`.
    const double mean_margin =
        n_pairs == 0 ? 0.0 : support::as_double(support::from("builtins", "sum")(reward_margins)) / n_pairs;
    py::list top_reinforced;
    py::list top_suppressed;
    if (!rlhf_sae_scores.is_none()) {
        py::list features =
            ranked_features(run, rlhf_sae_scores / py::int_(n_pairs));
        top_reinforced = reported(features, true);
        top_suppressed = reported(features, false);
    }

    run.emit(support::record("type"_a = "rlhfPrediction", "nPairs"_a = n_pairs,
                             "meanRewardMargin"_a = support::round_to(mean_margin, 6),
                             "topReinforced"_a = top_reinforced, "topSuppressed"_a = top_suppressed,
                             "beta"_a = run.req.attr("rlhf_beta"), "simulated"_a = true));
    run.log("[Pass 2c] RLHF mean reward margin=" + support::fixed_text(mean_margin, 4) +
            " reinforced=" + std::to_string(py::len(top_reinforced)) +
            " suppressed=" + std::to_string(py::len(top_suppressed)));
}

}  // namespace

void preference_pass(Run& run) {
    py::object pairs = run.req.attr("preference_dataset");
    if (!support::truthy(run.req.attr("use_rlhf")) || !support::truthy(pairs)) return;
    run.log("[Pass 2c] RLHF simulation (" + std::to_string(py::len(pairs)) + " preference pairs)…");
    then_always([&] { run.guarded("[Pass 2c] RLHF skipped: ", [&] { score_preferences(run); }); },
                [&] { run.model.attr("zero_grad")(); });
}

}  // namespace rehearse
