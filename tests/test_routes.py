"""The dataset-quality and compare routes, through the host server, and their handlers directly."""

import asyncio

import httpx
import pytest

from ostra.compute import rehearse

REPORT_KEYS = [
    "type", "nSamples", "diversityScore", "nClusters", "withinClusterSim", "harmfulCount", "harmfulIndices",
    "lowAlignmentCount", "lowAlignmentIndices", "shortInstructions", "longInstructions", "shortResponses",
    "longResponses", "flaggedRows", "aiContentDetected", "aiContentPct",
]  # fmt: skip


def rows(count):
    return [
        {"instruction": f"Explain topic number {i} in a few words", "response": f"Topic {i} is about item {i % 7}."}
        for i in range(count)
    ]


def post(base_url, path, body):
    return httpx.post(f"{base_url}{path}", json=body, timeout=300)


@pytest.mark.parametrize("count", [0, 3, 100])
def test_dataset_quality_judges_every_row(host_server, count):
    response = post(host_server, "/training/dataset-quality", {"dataset": rows(count)})
    assert response.status_code == 200
    report = response.json()
    assert list(report) == REPORT_KEYS
    assert (report["type"], report["nSamples"]) == ("datasetQuality", count)  # all of them, not the first 64


@pytest.mark.parametrize(
    "bad_row",
    [{"instruction": 42, "response": "fine"}, {"instruction": "fine", "response": ["a", "list"]}],
)
def test_a_failing_analysis_answers_its_error_text(host_server, bad_row):
    dataset = rows(2) + [bad_row]
    with pytest.raises(Exception) as raised:
        rehearse._run_dataset_quality(dataset)
    response = post(host_server, "/training/dataset-quality", {"dataset": dataset})
    assert response.status_code == 200
    assert response.json() == {"error": str(raised.value)}


@pytest.mark.parametrize(
    "path, body",
    [
        ("/training/dataset-quality", {}),
        ("/training/dataset-quality", {"dataset": "rows"}),
        ("/training/dataset-quality", {"dataset": [1, 2]}),
        ("/training/simulate/compare", {"result_a": {}}),
        ("/training/simulate/compare", {"result_a": {}, "result_b": []}),
        ("/training/simulate/compare", {"result_a": {}, "result_b": {}, "label_a": ["x"]}),
    ],
)
def test_bodies_that_do_not_fit_are_refused_by_the_framework(host_server, path, body):
    assert post(host_server, path, body).status_code == 422


def test_compare_answers_the_comparison(host_server):
    a = {"saePrediction": {"topFeatures": [{"feature_idx": 3, "score": 0.5, "direction": "strengthen"}]},
         "lossHistory": [0.8, 0.6], "model_id": "gpt2"}  # fmt: skip
    b = {"saePrediction": {"topFeatures": [{"feature_idx": 3, "score": 0.25, "direction": "suppress"}]},
         "lossHistory": [0.7], "model_id": "gpt2"}  # fmt: skip
    answer = post(host_server, "/training/simulate/compare", {"result_a": a, "result_b": b}).json()
    assert answer == rehearse.compare_simulation_results(a, b)
    assert (answer["label_a"], answer["label_b"], answer["run_id_a"], answer["run_id_b"]) == ("Run A", "Run B", "", "")
    assert answer["lossDelta"] == 0.1 and answer["nFlippedFeatures"] == 1

    labelled = {"result_a": {}, "result_b": {}, "label_a": "base \u2014 v1", "label_b": "", "run_id_a": "ignored"}
    answer = post(host_server, "/training/simulate/compare", labelled).json()
    assert (answer["label_a"], answer["label_b"], answer["run_id_a"]) == ("base \u2014 v1", "", "")


def test_a_failing_comparison_is_an_internal_error(host_server):
    response = post(host_server, "/training/simulate/compare", {"result_a": {"saePrediction": [1]}, "result_b": {}})
    assert response.status_code == 500
    # The server carries on.
    assert post(host_server, "/training/simulate/compare", {"result_a": {}, "result_b": {}}).status_code == 200


def finish_without_suspending(coroutine):
    """Run a handler's coroutine in one step; it must never wait on the loop."""
    with pytest.raises(StopIteration) as finished:
        coroutine.send(None)
    return finished.value.value


def test_dataset_quality_passes_the_whole_list_to_the_analysis_it_finds_at_call_time(monkeypatch):
    seen = []
    monkeypatch.setattr(rehearse, "_run_dataset_quality", lambda dataset: seen.append(dataset) or {"ok": 1})
    dataset = rows(70)
    answer = finish_without_suspending(rehearse.dataset_quality(rehearse.DatasetQualityRequest(dataset=dataset)))
    assert answer == {"ok": 1} and seen == [dataset]


@pytest.mark.parametrize("error", [ValueError("bad row"), KeyError("instruction"), AttributeError("'int' object")])
def test_dataset_quality_turns_ordinary_errors_into_an_error_object(monkeypatch, error):
    def fail(dataset):
        raise error

    monkeypatch.setattr(rehearse, "_run_dataset_quality", fail)
    answer = finish_without_suspending(rehearse.dataset_quality(rehearse.DatasetQualityRequest(dataset=[])))
    assert answer == {"error": str(error)}


@pytest.mark.parametrize("error", [KeyboardInterrupt, asyncio.CancelledError, SystemExit])
def test_dataset_quality_lets_other_exceptions_through(monkeypatch, error):
    def fail(dataset):
        raise error()

    monkeypatch.setattr(rehearse, "_run_dataset_quality", fail)
    with pytest.raises(error):
        rehearse.dataset_quality(rehearse.DatasetQualityRequest(dataset=[])).send(None)


def test_compare_simulations_passes_the_labels_by_keyword(monkeypatch):
    calls = []
    monkeypatch.setattr(rehearse, "compare_simulation_results", lambda *args, **kwargs: calls.append((args, kwargs)))
    req = rehearse.CompareRequest(result_a={"a": 1}, result_b={"b": 2}, label_b="tuned")
    assert finish_without_suspending(rehearse.compare_simulations(req)) is None
    assert calls == [(({"a": 1}, {"b": 2}), {"label_a": "Run A", "label_b": "tuned"})]
