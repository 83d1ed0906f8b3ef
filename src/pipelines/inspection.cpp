/*
 * Builds one inspection record for a prompt: it resolves the model id, gets or loads a model,
 * generates a response, runs feature analysis over both texts and adds a logit lens. The steps run
 * in that order because each uses what earlier ones produced. The steps up to feature analysis are
 * required, and an ordinary error in one ends the run with a dict holding just "error". The logit
 * lens is optional, and its failure leaves an empty list. The trace rows and the colour map are
 * then derived from those results without calling the model again.
 */
#include "pipelines/pipelines.hpp"

#include "support/console.hpp"
#include "support/errors.hpp"
#include "support/functions.hpp"
#include "support/imports.hpp"
#include "support/numbers.hpp"
#include "support/operators.hpp"

#include <optional>

namespace pipelines {

using namespace support::py::literals;

namespace {

// Decimal places kept for every number in a trace row.
constexpr int kPlaces = 4;
// Slots repeat after ten features: the eleventh new feature gets 10 % 10 = 0, the colour of the
// first.
constexpr long long kColorSlots = 10;

// Runs `call`; an ordinary error ends the inspection with {"error": prefix + its text}.
template <typename Call>
std::optional<py::dict> failure_of(const py::str& prefix, Call&& call) {
    // The callables passed in capture by reference and assign their result to a local of the
    // caller, so that local is set only when this returns nullopt. Errors that are not ordinary,
    // such as an interrupt, pass through to the caller.
    if (auto error = support::ordinary_error_of(call)) return support::record("error"_a = prefix + support::error_text(*error));
    return std::nullopt;
}

// The "prob" of a logit-lens row's first top token; 0.0 when the row has none.
double top_probability(py::handle row) {
    py::object top_tokens = support::get(row, "top_tokens");
    if (!support::truthy(top_tokens)) return 0.0;
    return support::as_double(top_tokens[py::int_(0)]["prob"]);
}

// One row per logit-lens layer: the rise in top probability to the next layer (0.0 for a
// fall, and for the last layer), split 60/40 between attention and MLP, beside the last
// layer's top probability.
py::list trace_rows(py::handle logit_lens) {
    py::list rows;
    // This return also protects the count - 1 index below, which would wrap around for an empty
    // list.
    if (!support::truthy(logit_lens)) return rows;
    const size_t count = py::len(logit_lens);
    // The last layer's probability is read once and repeated in every row as the common baseline.
    const double final_prob = top_probability(logit_lens[py::int_(count - 1)]);
    for (size_t i = 0; i < count; ++i) {
        py::object row = logit_lens[py::int_(i)];
        const double prob = top_probability(row);
        // Starting from prob makes the rise 0.0 for the last layer, and also when the next row is
        // empty or has no top tokens.
        double next_prob = prob;
        if (i + 1 < count) {
            py::object next_row = logit_lens[py::int_(i + 1)];
            if (support::truthy(next_row) && support::truthy(support::get(next_row, "top_tokens")))
                next_prob = top_probability(next_row);
        }
        const double rise = next_prob - prob;
        const double delta = rise > 0.0 ? rise : 0.0;  // NaN gives 0.0, as max(0.0, rise) does
        // With top probabilities 0.2, 0.5 and 0.4, the first row gets drop 0.3, attn_drop 0.18 and
        // mlp_drop 0.12; the second is a fall and gets zeros; all three rows carry baseline_prob
        // 0.4. Each value is rounded separately, so the parts need not add up to drop: a delta of
        // 0.00013 gives 0.0001 for all three.
        rows.append(support::record("layer"_a = row["layer"], "drop"_a = support::round_to(delta, kPlaces),
                                    "attn_drop"_a = support::round_to(delta * 0.6, kPlaces),
                                    "mlp_drop"_a = support::round_to(delta * 0.4, kPlaces),
                                    "baseline_prob"_a = support::round_to(final_prob, kPlaces)));
    }
    return rows;
}

// Gives every feature that drives a response token one of ten colour slots, in walk order,
// and colours the response tokens and prompt positions it drives; a later feature
// overwrites an earlier one's colour. None when no feature drives any token.
py::object color_map_of(py::handle attribution) {
    py::dict feature_color;
    long long counter = 0;
    // A feature keeps the slot of its first appearance, so the counter moves only for new features
    // and the same feature has one colour in both maps.
    auto color = [&](py::handle feature_idx) -> py::object {
        if (!feature_color.contains(feature_idx)) feature_color[feature_idx] = counter++ % kColorSlots;
        return feature_color[feature_idx];
    };

    py::dict prompt_cm;
    py::dict response_cm;
    for (py::handle entry : attribution) {
        py::object response_ti = entry["response_ti"];
        for (py::handle item : support::get(entry, "driven_by_features", py::list())) {
            py::object slot = color(item["feature_idx"]);
            // If features 7 and then 3 drive token 0, they get slots 0 and 1, and token 0 ends
            // with slot 1.
            response_cm[response_ti] = slot;
            for (py::handle position : support::get(item, "also_in_prompt_positions", py::list()))
                prompt_cm[position] = slot;
        }
    }
    if (prompt_cm.empty() && response_cm.empty()) return py::none();
    return support::record("prompt"_a = prompt_cm, "response"_a = response_cm);
}

py::object run_full_inspection(py::object prompt, py::object model_id, py::object /*ctx*/) {
    // These lookups sit outside failure_of, so a failed import raises to the caller instead of
    // becoming an "error" record.
    py::object get_loaded_model = support::import_from("ostra.compute.hangar", "get_loaded_model");
    py::object load_model = support::import_from("ostra.compute.hangar", "load_model");
    py::object resolve_model_id = support::import_from("ostra.compute.hangar", "resolve_model_id");
    py::object run_chat = support::import_from("ostra.compute.lantern", "run_chat");
    py::object run_logit_lens = support::import_from("ostra.compute.lantern", "run_logit_lens");
    py::object run_feature_analysis_unlabeled =
        support::import_from("ostra.compute.lexicon", "run_feature_analysis_unlabeled");

    // The resolved id, not the caller's model_id, goes to the later steps and into the final
    // record.
    py::object short_id;
    if (auto failed = failure_of(py::str("Unknown model '{}': ").format(model_id),
                                 [&] { short_id = resolve_model_id(model_id); }))
        return *failed;

    py::object model = get_loaded_model();
    if (model.is_none()) {
        if (auto failed = failure_of(py::str("Could not load model: "), [&] { model = load_model(short_id); }))
            return *failed;
    }

    py::object response;
    if (auto failed = failure_of(py::str("Generation failed: "), [&] {
            response = run_chat(prompt, "model_id"_a = short_id, "max_new_tokens"_a = 200, "temperature"_a = 0.7);
        }))
        return *failed;

    py::object feat_result;
    if (auto failed = failure_of(py::str("Feature analysis failed: "), [&] {
            feat_result = run_feature_analysis_unlabeled(prompt, response, model, "model_id"_a = short_id);
        }))
        return *failed;

    // Each key missing from the analysis result gets a default, so the code below can iterate and
    // test these values without checking for absence.
    py::object prompt_tokens = support::get(feat_result, "prompt_tokens", py::list());
    py::object response_tokens = support::get(feat_result, "response_tokens", py::list());
    py::object top_features = support::get(feat_result, "top_response_features", py::list());
    py::object attribution = support::get(feat_result, "attribution", py::list());
    py::object sae_layer = support::get(feat_result, "sae_layer", py::int_(8));

    py::object logit_lens;
    // A failed logit lens is printed and replaced by an empty list, which trace_rows turns into no
    // rows; the response and features already computed are still returned.
    try {
        logit_lens = run_logit_lens(prompt, "model_id"_a = short_id, "top_k"_a = 5);
    } catch (py::error_already_set& error) {
        if (!support::is_ordinary(error)) throw;
        support::print_line(py::str("[pipelines] logit-lens failed: ") + support::error_text(error));
        logit_lens = py::list();
    }

    py::list trace_results = trace_rows(logit_lens);
    py::object color_map = color_map_of(attribution);
    // The target is the first response token without surrounding whitespace; the truth test keeps
    // an empty token list from being indexed and gives "" instead.
    py::object trace_target =
        support::truthy(response_tokens) ? py::object(response_tokens[py::int_(0)].attr("strip")()) : py::str("");

    return support::record("prompt"_a = prompt, "response"_a = response, "model_id"_a = short_id,
                           "top_features"_a = top_features, "prompt_tokens"_a = prompt_tokens,
                           "response_tokens"_a = response_tokens, "attribution"_a = attribution,
                           "sae_layer"_a = sae_layer, "logit_lens"_a = logit_lens,
                           "trace_results"_a = trace_results, "trace_target"_a = trace_target,
                           "color_map"_a = color_map);
}

}  // namespace

void register_inspection(py::module_& module) {
    // Python callers see ctx as a parameter, but run_full_inspection leaves it unnamed and does
    // not use it.
    support::define_function(module, "run_full_inspection", {{"prompt"}, {"model_id"}, {"ctx"}},
                             "Generate a response to the prompt and inspect both: features, logit lens, colour map.",
                             &run_full_inspection);
}

}  // namespace pipelines
