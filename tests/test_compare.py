"""compare_simulation_results: two folded preview results, B against A."""

import copy
import math

import pytest

from ostra.compute.rehearse import compare_simulation_results as compare

COMPARISON_KEYS = [
    "label_a", "label_b", "run_id_a", "run_id_b", "run_a", "run_b", "lossDelta", "featureDiffs",
    "influenceDiffs", "lrDiffs", "modelScores", "attackSurfaceDeltas", "sharpness", "nFlippedFeatures",
    "nFlippedInfluence", "nFeaturesOverlap", "nFeaturesOnlyA", "nFeaturesOnlyB", "maxFeatureDelta",
    "similarRuns", "saeOverlapIdentical", "influenceAvailable",
]  # fmt: skip
EMPTY_SUMMARY = {
    "model_id": None, "n_samples": None, "diversity": None, "final_loss": None,
    "n_sae_features": 0, "influence_method": None, "sharpness": None,
}  # fmt: skip
NULL_SCORES = {"consistencyScore": None, "suppressionScore": None, "robustnessScore": None}


def feature(idx, score, direction="strengthen"):
    return {"feature_idx": idx, "score": score, "direction": direction, "layer": 2, "base_act": 0.1}


def sample(idx, influence, direction="harmful", instruction="a row"):
    return {"idx": idx, "instruction": instruction, "influence": influence, "direction": direction}


def run(features=None, samples=None, method="lissa", per_param=None, diff=None, losses=None, **extra):
    result = dict(extra)
    if features is not None:
        result["saePrediction"] = {"type": "saePrediction", "topFeatures": features}
    if samples is not None:
        result["influenceScores"] = {"type": "influenceScores", "topSamples": samples, "method": method}
    if per_param is not None:
        result["effectiveLR"] = {"type": "effectiveLR", "perParam": per_param}
    if diff is not None:
        result["modelDiff"] = {"type": "modelDiff", **diff}
    if losses is not None:
        result["lossHistory"] = losses
    return result


def test_two_empty_results():
    assert compare({}, {}) == {
        "label_a": "Run A", "label_b": "Run B", "run_id_a": "", "run_id_b": "",
        "run_a": EMPTY_SUMMARY, "run_b": EMPTY_SUMMARY, "lossDelta": None,
        "featureDiffs": [], "influenceDiffs": [], "lrDiffs": [],
        "modelScores": {"a": NULL_SCORES, "b": NULL_SCORES}, "attackSurfaceDeltas": {},
        "sharpness": {"a": None, "b": None, "label_a": None, "label_b": None},
        "nFlippedFeatures": 0, "nFlippedInfluence": 0, "nFeaturesOverlap": 0, "nFeaturesOnlyA": 0,
        "nFeaturesOnlyB": 0, "maxFeatureDelta": 0.0, "similarRuns": True, "saeOverlapIdentical": False,
        "influenceAvailable": {"a": False, "b": False},
    }  # fmt: skip
    assert list(compare({}, {})) == COMPARISON_KEYS


def test_two_identical_results():
    result = run(
        features=[feature(3, 0.5), feature(1, -0.25, "suppress")],
        samples=[sample(0, 0.1)],
        per_param={"w": 0.001},
        losses=[0.9, 0.5],
        meta={"modelId": "llama-3.2-1b"},
        datasetQuality={"nSamples": 12, "diversityScore": 0.812},
        lossSharpness={"maxEigenvalue": 3.5, "sharpnessLabel": "moderate"},
    )
    out = compare(result, copy.deepcopy(result), "base", "tuned", run_id_a="r1", run_id_b="r2")
    assert (out["label_a"], out["label_b"], out["run_id_a"], out["run_id_b"]) == ("base", "tuned", "r1", "r2")
    assert out["featureDiffs"] == [
        {"feature_idx": 1, "score_a": -0.25, "score_b": -0.25, "direction_a": "suppress",
         "direction_b": "suppress", "score_delta": 0.0, "flipped": False},
        {"feature_idx": 3, "score_a": 0.5, "score_b": 0.5, "direction_a": "strengthen",
         "direction_b": "strengthen", "score_delta": 0.0, "flipped": False},
    ]  # fmt: skip
    assert list(out["featureDiffs"][0]) == [
        "feature_idx", "score_a", "score_b", "direction_a", "direction_b", "score_delta", "flipped"
    ]
    assert out["influenceDiffs"] == [
        {"idx": 0, "instruction": "a row", "influence_a": 0.1, "influence_b": 0.1, "delta": 0.0,
         "direction_a": "harmful", "direction_b": "harmful", "flipped": False}
    ]  # fmt: skip
    assert out["run_a"] == {
        "model_id": "llama-3.2-1b", "n_samples": 12, "diversity": 0.812, "final_loss": 0.5,
        "n_sae_features": 2, "influence_method": "lissa", "sharpness": "moderate",
    }  # fmt: skip
    assert out["sharpness"] == {"a": 3.5, "b": 3.5, "label_a": "moderate", "label_b": "moderate"}
    assert (out["nFeaturesOverlap"], out["maxFeatureDelta"], out["lossDelta"], out["lrDiffs"]) == (2, 0.0, 0.0, [])
    assert out["similarRuns"] is True and out["saeOverlapIdentical"] is True
    assert out["influenceAvailable"] == {"a": True, "b": True}


def test_one_sided_features_and_the_order_of_feature_diffs():
    a = run(features=[feature(9, 0.1), feature(4, 0.5), feature(7, 0.3, "suppress")])
    b = run(features=[feature(9, 0.3), feature(4, 0.3), feature(1, 0.2)])
    out = compare(a, b)
    assert [entry["feature_idx"] for entry in out["featureDiffs"]] == [4, 9, 1, 7]
    assert [entry["score_delta"] for entry in out["featureDiffs"]] == [-0.2, 0.2, None, None]
    only_b, only_a = out["featureDiffs"][2], out["featureDiffs"][3]
    assert only_b == {
        "feature_idx": 1, "score_a": None, "score_b": 0.2, "direction_a": None, "direction_b": "strengthen",
        "score_delta": None, "flipped": False, "only_in": "b",
    }  # fmt: skip
    assert list(only_a) == [
        "feature_idx", "score_a", "score_b", "direction_a", "direction_b", "score_delta", "flipped", "only_in"
    ]
    assert (only_a["score_a"], only_a["direction_a"], only_a["only_in"]) == (0.3, "suppress", "a")
    assert (out["nFeaturesOnlyA"], out["nFeaturesOnlyB"], out["nFeaturesOverlap"]) == (1, 1, 2)
    assert out["similarRuns"] is False


def test_a_flipped_direction_breaks_similarity_even_without_a_delta():
    out = compare(run(features=[feature(5, 0.4)]), run(features=[feature(5, 0.4, "suppress")]))
    assert out["nFlippedFeatures"] == 1 and out["featureDiffs"][0]["flipped"] is True
    assert out["similarRuns"] is False
    assert out["saeOverlapIdentical"] is True  # scores equal, directions aside


def test_lists_are_cut_after_the_aggregates():
    a = run(features=[feature(i, 0.0) for i in range(60)], samples=[sample(i, 0.0) for i in range(30)])
    b = run(
        features=[feature(i, i / 1000) for i in range(60)],
        samples=[sample(i, 0.0, "helpful") for i in range(30)],
    )
    out = compare(a, b)
    assert [entry["feature_idx"] for entry in out["featureDiffs"]] == list(range(59, 9, -1))
    assert out["nFeaturesOverlap"] == 60 and out["maxFeatureDelta"] == 0.059
    assert len(out["influenceDiffs"]) == 20 and out["nFlippedInfluence"] == 30


@pytest.mark.parametrize(
    "score_b, similar",
    [(0.501, False), (0.500999, True)],  # maxFeatureDelta 0.001 is not below 0.001
)
def test_feature_delta_boundary_of_similarity(score_b, similar):
    out = compare(run(features=[feature(0, 0.5)]), run(features=[feature(0, score_b)]))
    assert out["similarRuns"] is similar
    assert out["saeOverlapIdentical"] is False


@pytest.mark.parametrize(
    "loss_b, delta, similar",
    [(0.51, 0.01, True), (0.49, -0.01, True), (0.5101, 0.0101, False), (0.5, 0.0, True)],
)
def test_loss_delta_boundary(loss_b, delta, similar):
    out = compare(run(losses=[1.0, 0.5]), run(losses=[0.7, loss_b]))
    assert out["lossDelta"] == delta
    assert out["similarRuns"] is similar


def test_only_one_loss_history_gives_no_loss_delta():
    out = compare(run(losses=[0.5]), run(losses=[]))
    assert out["lossDelta"] is None and out["run_b"]["final_loss"] is None and out["similarRuns"] is True


@pytest.mark.parametrize(
    "lr_a, lr_b, reported",
    [
        (1.0, 1.01, False),  # a change of 0.01 over the larger rate 1.01 is under 1%
        (1.0, 1.0102, True),
        (0.0, 1e-07, True),
        (0.0, 1e-08, False),  # the rounded delta must exceed 1e-08
        (0.0, 1.4e-08, False),  # rounds to 1e-08
        (0.0, 1.6e-08, True),  # rounds to 2e-08
        ("0.001", 0.002, True),  # texts convert
    ],
)
def test_learning_rate_thresholds(lr_a, lr_b, reported):
    out = compare(run(per_param={"w": lr_a}), run(per_param={"w": lr_b}))
    assert bool(out["lrDiffs"]) is reported
    if reported:
        entry = out["lrDiffs"][0]
        assert entry == {"param": "w", "lr_a": float(lr_a), "lr_b": lr_b, "delta": round(lr_b - float(lr_a), 8)}
    assert out["similarRuns"] is True  # learning rates never enter the verdict


def test_learning_rate_diffs_cover_shared_names_sorted_by_magnitude():
    a = run(per_param={"only_a": 1.0, "b.w": 0.001, "a.w": 0.001, "c.w": 0.002, "d.w": 1.0})
    b = run(per_param={"only_b": 1.0, "c.w": 0.001, "a.w": 0.002, "b.w": 0.002, "d.w": 1.0})
    out = compare(a, b)
    assert [(e["param"], e["delta"]) for e in out["lrDiffs"]] == [("a.w", 0.001), ("b.w", 0.001), ("c.w", -0.001)]
    many = compare(run(per_param={f"p{i:02}": 1.0 for i in range(25)}), run(per_param={f"p{i:02}": 2.0 for i in range(25)}))
    assert [e["param"] for e in many["lrDiffs"]] == [f"p{i:02}" for i in range(20)]


def test_model_scores_and_attack_surface_deltas():
    a = run(diff={"consistencyScore": 0.5, "suppressionScore": True, "robustnessScore": "0.3"})
    b = run(diff={"consistencyScore": 0.75, "suppressionScore": 0.25, "robustnessScore": 0.1})
    out = compare(a, b)
    assert out["attackSurfaceDeltas"] == {"consistency": 0.25, "suppression": -0.75}
    assert out["modelScores"]["a"] == {"consistencyScore": 0.5, "suppressionScore": True, "robustnessScore": "0.3"}
    one_sided = compare(a, {})
    assert one_sided["attackSurfaceDeltas"] == {} and one_sided["modelScores"]["b"] == NULL_SCORES


def test_influence_diffs():
    a = run(samples=[sample(2, 0.5, instruction=""), sample(0, -0.1, "helpful"), sample(5, 0.2)])
    b = run(samples=[sample(2, 0.1, instruction="from b"), sample(0, 0.3), sample(8, -0.9, "helpful", "eight")])
    out = compare(a, b)
    assert [(e["idx"], e["delta"]) for e in out["influenceDiffs"]] == [(0, 0.4), (2, -0.4), (5, None), (8, None)]
    assert out["influenceDiffs"][1]["instruction"] == "from b"  # A's is empty
    assert out["influenceDiffs"][3] == {
        "idx": 8, "instruction": "eight", "influence_a": None, "influence_b": -0.9, "delta": None,
        "direction_a": None, "direction_b": "helpful", "flipped": False, "only_in": "b",
    }  # fmt: skip
    assert out["nFlippedInfluence"] == 1
    # Influence entries on one side only, and their deltas, do not enter the verdict.
    assert out["similarRuns"] is False  # the flip does


def test_an_empty_sample_list_means_no_influence_for_that_run():
    out = compare(run(samples=[]), run(samples=[sample(1, 0.2), sample(0, 0.1)]))
    assert out["influenceAvailable"] == {"a": False, "b": True}
    assert [(e["idx"], e["only_in"]) for e in out["influenceDiffs"]] == [(0, "b"), (1, "b")]
    assert out["similarRuns"] is True


def test_run_summary_fall_backs():
    result = {
        "meta": {"modelId": ""},
        "model_id": "gpt2",
        "datasetQuality": ["not", "an", "object"],
        "lossHistory": [0.5, 0.123456],
        "saePrediction": {"topFeatures": None},
        "influenceScores": {"method": "grad_dot", "topSamples": []},
    }
    assert compare(result, {})["run_a"] == {
        "model_id": "gpt2", "n_samples": None, "diversity": None, "final_loss": 0.1235,
        "n_sae_features": 0, "influence_method": "grad_dot", "sharpness": None,
    }  # fmt: skip
    assert compare({"meta": {"modelId": "x"}, "model_id": "y"}, {})["run_a"]["model_id"] == "x"
    assert compare({"lossHistory": [1, "0.25"]}, {})["run_a"]["final_loss"] == 0.25
    assert compare({"lossHistory": "0.7"}, {})["run_a"]["final_loss"] == 7.0  # a text is read at its last character


def test_later_duplicate_entries_win_and_inputs_are_not_changed():
    a = run(features=[feature(1, 0.1), feature(1, 0.4)])
    b = run(features=[feature(1, 0.5)])
    before = copy.deepcopy((a, b))
    out = compare(a, b)
    assert [(e["score_a"], e["score_delta"]) for e in out["featureDiffs"]] == [(0.4, 0.1)]
    assert (a, b) == before


def test_scores_given_as_texts_are_converted_for_deltas_only():
    out = compare(run(features=[feature(0, "0.25")]), run(features=[feature(0, " 0.5 ")]))
    entry = out["featureDiffs"][0]
    assert (entry["score_a"], entry["score_b"], entry["score_delta"]) == ("0.25", " 0.5 ", 0.25)


def test_nan_scores_stay_nan_and_fail_every_similarity_test():
    out = compare(run(features=[feature(0, 0.5)]), run(features=[feature(0, math.nan)]))
    assert math.isnan(out["featureDiffs"][0]["score_delta"]) and math.isnan(out["maxFeatureDelta"])
    assert out["saeOverlapIdentical"] is False and out["similarRuns"] is False


def test_run_ids_are_keyword_only():
    with pytest.raises(TypeError):
        compare({}, {}, "a", "b", "id-a")


@pytest.mark.parametrize(
    "a, b, error, message",
    [
        (run(features=[{"feature_idx": 1, "direction": "suppress"}]), {}, KeyError, "score"),
        (run(features=[feature(1, 0.1)]), run(features=[{"feature_idx": 1, "score": 0.2}]), KeyError, "direction"),
        (run(samples=[{"idx": 0, "direction": "helpful"}]), {}, KeyError, "influence"),
        (run(features=[{"score": 1, "direction": "x"}]), {}, KeyError, "feature_idx"),
        (run(features=[feature(1, None)]), run(features=[feature(1, 0.1)]), TypeError, "float"),
        (run(features=[feature(1, "high")]), run(features=[feature(1, 0.1)]), ValueError, "high"),
        (run(samples=[sample(1, [0.1])]), run(samples=[sample(1, 0.1)]), TypeError, "float"),
        (run(features=[feature(1, 0.1)]), run(features=[feature("x", 0.1)]), TypeError, "<"),
        (run(per_param={"w": None}), run(per_param={"w": 0.1}), TypeError, "float"),
        (run(per_param={"w": "fast"}), run(per_param={"w": 0.1}), ValueError, "fast"),
        (run(per_param=5), run(per_param={"w": 0.1}), TypeError, "not iterable"),
        (run(per_param=True), {}, TypeError, "not iterable"),
        (run(per_param=["w"]), run(per_param={"w": 0.1}), TypeError, "list indices"),
        (run(per_param="w"), run(per_param={"w": 0.1}), TypeError, "string indices"),
        ({"saePrediction": [1]}, {}, AttributeError, "'list' object has no attribute 'get'"),
        ({}, {"influenceScores": "lissa"}, AttributeError, "'str' object has no attribute 'get'"),
        ({"effectiveLR": 3}, {}, AttributeError, "'int' object has no attribute 'get'"),
        ({"modelDiff": [0.5]}, {}, AttributeError, "no attribute 'get'"),
        ({"lossSharpness": ["sharp"]}, {}, AttributeError, "no attribute 'get'"),
        (run(features=7), {}, TypeError, "not iterable"),
        (run(features="abc"), {}, TypeError, "string indices"),
        ({"saePrediction": {"topFeatures": {"a": 1}}}, {}, TypeError, "string indices"),
        ({"lossHistory": [0.5, None]}, {}, TypeError, "float"),
        ({"lossHistory": {"last": 0.5}}, {}, KeyError, "-1"),
        ({"lossHistory": 5}, {}, TypeError, "not subscriptable"),
    ],
)
def test_malformed_results_raise_what_python_would(a, b, error, message):
    with pytest.raises(error, match=message):
        compare(a, b)


@pytest.mark.parametrize(
    "result",
    [
        {"datasetQuality": "bad", "meta": 3},
        {"modelDiff": {"consistencyScore": "high", "suppressionScore": None}},
        {"datasetQuality": {"nSamples": [1]}},
        {"saePrediction": None, "influenceScores": {}, "effectiveLR": {"perParam": {}}},
    ],
)
def test_values_that_are_only_copied_never_fail(result):
    out = compare(result, run(diff={"consistencyScore": 0.5, "suppressionScore": 0.5}))
    assert out["attackSurfaceDeltas"] == {}


@pytest.mark.parametrize("n_a, n_b, similar", [(10, 10, True), (10, 12, False), (10, None, True), (None, None, True)])
def test_sample_counts_enter_the_verdict_only_when_both_are_known(n_a, n_b, similar):
    out = compare({"datasetQuality": {"nSamples": n_a}}, {"datasetQuality": {"nSamples": n_b}})
    assert out["similarRuns"] is similar
