// The comparison of two folded preview results: what run B changes against run A.
//
// Everything here reads client-made JSON, so every access is the plain Python one
// (`.get`, `[key]`, `float()`, `sorted()`, `!=`, `list.sort`): a malformed result fails
// with the exception type and text a Python implementation would raise.
#include "rehearse/rehearse.hpp"

#include "support/errors.hpp"
#include "support/functions.hpp"
#include "support/numbers.hpp"
#include "support/operators.hpp"

#include <cmath>

namespace rehearse {

namespace {

using namespace support::py::literals;
using support::checked;
using support::from;
using support::get;
using support::record;
using support::round_to;
using support::truthy;

// `value or {}` and `value or []`.
py::object or_empty_dict(py::object value) { return truthy(value) ? value : py::dict(); }
// The test is truthiness, not type: None, zero and empty text become a new list, while a truthy
// value of another type passes through and fails later, where it is iterated or indexed.
py::object or_empty_list(py::object value) { return truthy(value) ? value : py::list(); }

// `value if isinstance(value, dict) else {}`.
py::object dict_or_empty(py::object value) { return PyDict_Check(value.ptr()) ? value : py::dict(); }

// Converting to `py::object` performs the lookup here, so a missing key raises KeyError at once.
// Fields read through `get` may be absent; fields read through this function are required.
py::object item(py::handle mapping, const char* key) { return mapping[key]; }

// `float(value)`: numbers (booleans too) and numeric texts; TypeError or ValueError otherwise.
double to_float(py::handle value) { return PyFloat_AS_DOUBLE(checked(PyNumber_Float(value.ptr())).ptr()); }

// `isinstance(value, (int, float))`: booleans count, texts and None do not.
bool is_number(py::handle value) { return PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr()); }

// `a != b`, the operator's own result.
py::object not_equal(py::handle a, py::handle b) { return checked(PyObject_RichCompare(a.ptr(), b.ptr(), Py_NE)); }

// `max(a, b)` as the builtin takes it: the first argument unless a later one is greater
// (so a leading NaN stays).
double python_max(double a, double b) { return b > a ? b : a; }

// For a dict this is the set of its keys. An unhashable element raises TypeError.
py::object python_set(py::handle iterable) { return checked(PySet_New(iterable.ptr())); }

// `sorted(set(a) | set(b))` and `sorted(set(a) & set(b))`.
py::list sorted_union(py::handle a, py::handle b) {
    // Both temporary sets live until the end of the full expression, so the raw pointers stay
    // valid during the union. Keys that cannot be ordered against each other, such as 3 and "3",
    // make `sorted` raise TypeError.
    return from("builtins", "sorted")(checked(PyNumber_Or(python_set(a).ptr(), python_set(b).ptr())));
}
py::list sorted_intersection(py::handle a, py::handle b) {
    return from("builtins", "sorted")(checked(PyNumber_And(python_set(a).ptr(), python_set(b).ptr())));
}

// `mapping.get(key)` on a dict built here; a null object when absent.
py::object lookup(const py::dict& mapping, py::handle key) {
    // The call returns null both for an absent key and for a failed hash or comparison; only the
    // pending error tells them apart.
    PyObject* found = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
    if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
    // The pointer is borrowed from the dict, so the result takes its own reference. Null becomes
    // an object that tests false, which `diff_entries` uses to see on which side an index exists.
    return py::reinterpret_borrow<py::object>(found);
}

// `entries.sort(key=key, reverse=True)`: stable, so equal keys keep their build order.
template <typename Key>
void sort_descending(py::list& entries, Key key) {
    // The lists come from `diff_entries` or `lr_diff_entries`, which build them in ascending key
    // order, so entries with equal sort keys stay in ascending index or name order even with
    // `reverse`.
    entries.attr("sort")("key"_a = py::cpp_function(key), "reverse"_a = true);
}

// `abs(entry[field] or 0)`.
py::object magnitude_or_zero(py::handle entry, const char* field) {
    py::object value = item(entry, field);
    // One-sided entries have None here and so rank as 0, level with unchanged ones: deltas 0.2,
    // None and -0.5 sort as -0.5, 0.2, None.
    return truthy(value) ? support::absolute(value) : py::int_(0);
}

// --- Readers of one result -------------------------------------------------------------

// The entries of `result[event][list]` by their `index` field; a later duplicate wins.
py::dict entries_by_index(py::handle result, const char* event, const char* list, const char* index) {
    // An absent or empty section, or one without the list, yields an empty map, not an error, so a
    // run that lacks this section can still be compared.
    py::object holder = or_empty_dict(get(result, event));
    py::object entries = or_empty_list(get(holder, list));
    py::dict by_index;
    for (py::handle entry : entries) {
        py::object key = item(entry, index);
        // Keys follow Python equality, so 1 and 1.0 are the same index. An entry without the index
        // field has already raised KeyError.
        by_index[key] = entry;
    }
    return by_index;
}

py::dict feature_map(py::handle result, const char* key) {
    return entries_by_index(result, key, "topFeatures", "feature_idx");
}

py::dict influence_map(py::handle result) { return entries_by_index(result, "influenceScores", "topSamples", "idx"); }

// The value is not checked to be a mapping. `lr_diff_entries` takes the set of its keys and then
// indexes it by each shared name.
py::object effective_lr_map(py::handle result) {
    py::object rates = get(or_empty_dict(get(result, "effectiveLR")), "perParam");
    return truthy(rates) ? rates : py::dict();
}

// The record has all three keys, with None for a missing score, so `attack_surface_deltas` can
// index it directly. Values are passed on unconverted.
py::dict model_diff_scores(py::handle result) {
    py::object diff = or_empty_dict(get(result, "modelDiff"));
    py::object consistency = get(diff, "consistencyScore");
    py::object suppression = get(diff, "suppressionScore");
    py::object robustness = get(diff, "robustnessScore");
    return record("consistencyScore"_a = consistency, "suppressionScore"_a = suppression,
                  "robustnessScore"_a = robustness);
}

py::dict run_summary(py::handle result) {
    // The type test reads a section that is not a dict as empty, so its fields come out as None.
    // The loss history and the sharpness section get only the truth test.
    py::object quality = dict_or_empty(get(result, "datasetQuality"));
    py::object meta = dict_or_empty(get(result, "meta"));
    py::object losses = or_empty_list(get(result, "lossHistory"));
    py::object sae = dict_or_empty(get(result, "saePrediction"));
    py::object influence = dict_or_empty(get(result, "influenceScores"));

    // The id inside `meta` wins; the top-level one is read when the first is missing or empty.
    py::object model_id = get(meta, "modelId");
    if (!truthy(model_id)) model_id = get(result, "model_id");
    py::object n_samples = get(quality, "nSamples");
    py::object diversity = get(quality, "diversityScore");
    py::object final_loss = py::none();
    // The truth test ensures there is a last element for index -1. The final loss is that element
    // to four decimals, so 1.23456 gives 1.2346; without a history it stays None.
    if (truthy(losses)) final_loss = py::float_(round_to(to_float(losses[py::int_(-1)]), 4));
    auto n_sae_features = py::len(or_empty_list(get(sae, "topFeatures")));
    py::object method = get(influence, "method");
    py::object sharpness = get(or_empty_dict(get(result, "lossSharpness")), "sharpnessLabel");
    return record("model_id"_a = model_id, "n_samples"_a = n_samples, "diversity"_a = diversity,
                  "final_loss"_a = final_loss, "n_sae_features"_a = n_sae_features, "influence_method"_a = method,
                  "sharpness"_a = sharpness);
}

// --- Diff entries --------------------------------------------------------------------

// One entry per index of either map, in ascending index order: `both(index, a, b)` for
// an index in both, `one(index, entry, in_a)` for the others.
template <typename Both, typename One>
py::list diff_entries(const py::dict& a, const py::dict& b, Both both, One one) {
    py::list entries;
    // With indexes {1, 3} in A and {3, 7} in B, the calls are `one(1, ..., true)`, `both(3, ...)`
    // and `one(7, ..., false)`.
    for (py::handle index : sorted_union(a, b)) {
        py::object in_a = lookup(a, index);
        py::object in_b = lookup(b, index);
        if (in_a && in_b) {
            entries.append(both(index, in_a, in_b));
        } else if (in_a) {
            entries.append(one(index, in_a, true));
        } else {
            // The index comes from the union, so one missing from A must be in B and `in_b` is not
            // null here.
            entries.append(one(index, in_b, false));
        }
    }
    return entries;
}

// The scores are reported as received; only the delta is converted and rounded. Scores 0.5 in A
// and 0.25 in B give -0.25. A score that `float()` refuses fails the whole comparison.
py::dict shared_feature(py::handle index, py::handle a, py::handle b) {
    py::object score_a = item(a, "score");
    py::object score_b = item(b, "score");
    py::object direction_a = item(a, "direction");
    py::object direction_b = item(b, "direction");
    double delta = round_to(to_float(score_b) - to_float(score_a), 6);
    py::object flipped = not_equal(direction_a, direction_b);
    return record("feature_idx"_a = index, "score_a"_a = score_a, "score_b"_a = score_b,
                  "direction_a"_a = direction_a, "direction_b"_a = direction_b, "score_delta"_a = delta,
                  "flipped"_a = flipped);
}

// The None delta is what the counting loop uses to tell a one-sided feature from a shared one, and
// the false `flipped` keeps it out of the flip count.
py::dict one_sided_feature(py::handle index, py::handle entry, bool in_a) {
    py::object score = item(entry, "score");
    py::object direction = item(entry, "direction");
    py::object none = py::none();
    return record("feature_idx"_a = index, "score_a"_a = in_a ? score : none, "score_b"_a = in_a ? none : score,
                  "direction_a"_a = in_a ? direction : none, "direction_b"_a = in_a ? none : direction,
                  "score_delta"_a = none, "flipped"_a = false, "only_in"_a = in_a ? "a" : "b");
}

// The instruction may be missing from either entry and falls back to B's when A's is empty.
// Influence and direction are required in both.
py::dict shared_sample(py::handle index, py::handle a, py::handle b) {
    py::object instruction = get(a, "instruction");
    if (!truthy(instruction)) instruction = get(b, "instruction");
    py::object influence_a = item(a, "influence");
    py::object influence_b = item(b, "influence");
    double delta = round_to(to_float(influence_b) - to_float(influence_a), 6);
    py::object direction_a = item(a, "direction");
    py::object direction_b = item(b, "direction");
    py::object flipped = not_equal(direction_a, direction_b);
    return record("idx"_a = index, "instruction"_a = instruction, "influence_a"_a = influence_a,
                  "influence_b"_a = influence_b, "delta"_a = delta, "direction_a"_a = direction_a,
                  "direction_b"_a = direction_b, "flipped"_a = flipped);
}

py::dict one_sided_sample(py::handle index, py::handle entry, bool in_a) {
    py::object instruction = get(entry, "instruction");
    py::object influence = item(entry, "influence");
    py::object direction = item(entry, "direction");
    py::object none = py::none();
    return record("idx"_a = index, "instruction"_a = instruction, "influence_a"_a = in_a ? influence : none,
                  "influence_b"_a = in_a ? none : influence, "delta"_a = none,
                  "direction_a"_a = in_a ? direction : none, "direction_b"_a = in_a ? none : direction,
                  "flipped"_a = false, "only_in"_a = in_a ? "a" : "b");
}

// Parameter tensors of both runs whose effective learning rate changed markedly.
py::list lr_diff_entries(py::handle a_rates, py::handle b_rates) {
    py::list entries;
    for (py::handle name : sorted_intersection(a_rates, b_rates)) {
        double lr_a = to_float(a_rates[name]);
        double lr_b = to_float(b_rates[name]);
        // Rounding comes before the thresholds, so rates of 1e-9 and 2e-9 give a delta of 0 and
        // are left out although one is twice the other.
        double delta = round_to(lr_b - lr_a, 8);
        // Dividing by the larger magnitude gives the same relative change whichever run is A. From
        // 1e-4 to 2e-4 it is 0.5 and the tensor is listed; from 1e-4 to 1.005e-4 it is about 0.005
        // and it is not.
        double denom = python_max(python_max(std::fabs(lr_a), std::fabs(lr_b)), 1e-12);
        if (std::fabs(delta) > 1e-08 && std::fabs(delta) / denom > 0.01)
            entries.append(record("param"_a = name, "lr_a"_a = lr_a, "lr_b"_a = lr_b, "delta"_a = delta));
    }
    return entries;
}

py::dict attack_surface_deltas(const py::dict& scores_a, const py::dict& scores_b) {
    static const char* const keys[][2] = {
        {"consistencyScore", "consistency"}, {"suppressionScore", "suppression"}, {"robustnessScore", "robustness"}};
    py::dict deltas;
    for (const auto& [score, name] : keys) {
        py::object a = scores_a[score];
        py::object b = scores_b[score];
        // A name is left out when either score is not a number, so the result can be empty. The
        // check comes before `to_float`, which would accept a numeric text and raise on None.
        if (is_number(a) && is_number(b)) deltas[name] = round_to(to_float(b) - to_float(a), 4);
    }
    return deltas;
}

py::dict compare_simulation_results(py::object result_a, py::object result_b, py::object label_a,
                                    py::object label_b, py::object run_id_a, py::object run_id_b) {
    // Every difference is B minus A.
    py::dict a_features = feature_map(result_a, "saePrediction");
    py::dict b_features = feature_map(result_b, "saePrediction");
    py::list feature_diffs = diff_entries(a_features, b_features, shared_feature, one_sided_feature);
    sort_descending(feature_diffs, [](py::handle entry) { return magnitude_or_zero(entry, "score_delta"); });

    py::dict a_samples = influence_map(result_a);
    py::dict b_samples = influence_map(result_b);
    py::list influence_diffs = diff_entries(a_samples, b_samples, shared_sample, one_sided_sample);
    sort_descending(influence_diffs, [](py::handle entry) { return magnitude_or_zero(entry, "delta"); });

    py::list lr_diffs = lr_diff_entries(effective_lr_map(result_a), effective_lr_map(result_b));
    // `lr_diff_entries` puts a float delta in every entry, so no fallback for None is needed here.
    sort_descending(lr_diffs, [](py::handle entry) { return std::fabs(to_float(item(entry, "delta"))); });

    // An empty `topSamples` list counts as unavailable, just like an absent one.
    bool a_has_influence = truthy(a_samples);
    bool b_has_influence = truthy(b_samples);

    py::dict scores_a = model_diff_scores(result_a);
    py::dict scores_b = model_diff_scores(result_b);
    py::dict surface_deltas = attack_surface_deltas(scores_a, scores_b);

    // Over the full sorted lists, before they are cut.
    double max_feature_delta = 0.0;
    bool any_delta = false;
    long long n_only_a = 0, n_only_b = 0, n_overlap = 0, n_flipped_features = 0, n_flipped_influence = 0;
    for (py::handle entry : feature_diffs) {
        py::object delta = item(entry, "score_delta");
        // A delta that is not None means the feature is in both runs, so this branch also counts
        // the overlap.
        if (!delta.is_none()) {
            double magnitude = std::fabs(to_float(delta));
            // The first magnitude is taken as it is, not compared with the initial 0.0. Otherwise
            // a leading NaN would lose to 0.0, where Python's `max` would keep it.
            max_feature_delta = any_delta ? python_max(max_feature_delta, magnitude) : magnitude;
            any_delta = true;
            ++n_overlap;
        }
        // Shared entries have no `only_in` key, hence `get`: the value is then None and matches
        // neither side.
        py::object side = get(entry, "only_in");
        if (side.equal(py::str("a"))) ++n_only_a;
        if (side.equal(py::str("b"))) ++n_only_b;
        if (truthy(item(entry, "flipped"))) ++n_flipped_features;
    }
    // Only flips are counted for samples. One-sided samples carry false, so they do not affect
    // `similarRuns`, unlike one-sided features.
    for (py::handle entry : influence_diffs)
        if (truthy(item(entry, "flipped"))) ++n_flipped_influence;

    py::dict summary_a = run_summary(result_a);
    py::dict summary_b = run_summary(result_b);
    py::object loss_a = summary_a["final_loss"];
    py::object loss_b = summary_b["final_loss"];
    py::object loss_delta = py::none();
    if (!loss_a.is_none() && !loss_b.is_none())
        loss_delta = py::float_(round_to(to_float(loss_b) - to_float(loss_a), 4));
    py::object samples_a = summary_a["n_samples"];
    py::object samples_b = summary_b["n_samples"];
    // A missing count on either side is not treated as a difference.
    bool samples_differ = !samples_a.is_none() && !samples_b.is_none() && truthy(not_equal(samples_a, samples_b));
    // The delta is already rounded to four decimals: losses 1.25 and 1.26 give 0.01 and do not
    // differ, while 1.25 and 1.2601 give 0.0101 and do.
    bool loss_differ = !loss_delta.is_none() && std::fabs(to_float(loss_delta)) > 0.01;
    // The overlap test is needed because the maximum stays 0.0 when no feature is shared. Deltas
    // have six decimals, so the smallest non-zero one, 0.000001, already fails the limit.
    bool sae_overlap_identical = n_overlap > 0 && max_feature_delta < 1e-06;
    // Missing losses or sample counts do not prevent similarity, and learning-rate and model-score
    // differences play no part. A NaN maximum makes the comparison false, so such runs are not
    // similar.
    bool similar_runs = !samples_differ && !loss_differ && max_feature_delta < 0.001 && n_flipped_features == 0 &&
                        n_flipped_influence == 0 && n_only_a == 0 && n_only_b == 0;

    // The section is read again because `run_summary` keeps only its label; the eigenvalue is also
    // needed and is passed on unconverted.
    py::object sharpness_a = or_empty_dict(get(result_a, "lossSharpness"));
    py::object sharpness_b = or_empty_dict(get(result_b, "lossSharpness"));
    py::object eigenvalue_a = get(sharpness_a, "maxEigenvalue");
    py::object eigenvalue_b = get(sharpness_b, "maxEigenvalue");
    py::object sharpness_label_a = get(sharpness_a, "sharpnessLabel");
    py::object sharpness_label_b = get(sharpness_b, "sharpnessLabel");

    // The lists are cut after sorting, so the largest changes remain. The counts cover the uncut
    // lists: with 80 feature entries, 50 are returned while the overlap and one-sided counts still
    // add up to 80.
    return record(
        "label_a"_a = label_a, "label_b"_a = label_b, "run_id_a"_a = run_id_a, "run_id_b"_a = run_id_b,
        "run_a"_a = summary_a, "run_b"_a = summary_b, "lossDelta"_a = loss_delta,
        "featureDiffs"_a = support::first(feature_diffs, 50), "influenceDiffs"_a = support::first(influence_diffs, 20),
        "lrDiffs"_a = support::first(lr_diffs, 20), "modelScores"_a = record("a"_a = scores_a, "b"_a = scores_b),
        "attackSurfaceDeltas"_a = surface_deltas,
        "sharpness"_a = record("a"_a = eigenvalue_a, "b"_a = eigenvalue_b, "label_a"_a = sharpness_label_a,
                               "label_b"_a = sharpness_label_b),
        "nFlippedFeatures"_a = n_flipped_features, "nFlippedInfluence"_a = n_flipped_influence,
        "nFeaturesOverlap"_a = n_overlap, "nFeaturesOnlyA"_a = n_only_a, "nFeaturesOnlyB"_a = n_only_b,
        "maxFeatureDelta"_a = round_to(max_feature_delta, 6), "similarRuns"_a = similar_runs,
        "saeOverlapIdentical"_a = sae_overlap_identical,
        "influenceAvailable"_a = record("a"_a = a_has_influence, "b"_a = b_has_influence));
}

}  // namespace

// `register_service` calls this, and the compare route then finds the function by name in the
// module's namespace. The route passes no run ids, so their defaults apply there.
void register_compare(py::module_& module) {
    support::define_function(module, "compare_simulation_results",
                             {{"result_a"}, {"result_b"}, {"label_a", py::str("Run A")}, {"label_b", py::str("Run B")},
                              {"*"}, {"run_id_a", py::str("")}, {"run_id_b", py::str("")}},
                             "The comparison of two preview results, B minus A.", &compare_simulation_results);
}

}  // namespace rehearse
