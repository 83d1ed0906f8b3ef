"""The full inspection: guarded sibling calls, trace rows, colour map and the result object."""

from __future__ import annotations

import pytest

import tiny_models
from ostra.compute import hangar, lantern, lexicon, pipelines

RESULT_KEYS = ["prompt", "response", "model_id", "top_features", "prompt_tokens", "response_tokens",
               "attribution", "sae_layer", "logit_lens", "trace_results", "trace_target", "color_map"]
TRACE_KEYS = ["layer", "drop", "attn_drop", "mlp_drop", "baseline_prob"]


class Siblings:
    """Recording stand-ins for the six sibling operations, with settable results."""

    def __init__(self, monkeypatch):
        self.calls: list[tuple] = []
        self.loaded_model = None
        self.feat_result: dict = {"response_tokens": [" Paris"]}
        self.logit_lens: list = [{"layer": 0, "top_tokens": [{"prob": 0.5}]}]
        self.failures: dict[str, BaseException] = {}
        for module, name in [(hangar, "resolve_model_id"), (hangar, "get_loaded_model"), (hangar, "load_model"),
                             (lantern, "run_chat"), (lexicon, "run_feature_analysis_unlabeled"),
                             (lantern, "run_logit_lens")]:
            monkeypatch.setattr(module, name, self._recorder(name))

    def _recorder(self, name):
        def call(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            if name in self.failures:
                raise self.failures[name]
            return self._result(name, args)
        return call

    def _result(self, name, args):
        return {
            "resolve_model_id": lambda: "short-" + args[0],
            "get_loaded_model": lambda: self.loaded_model,
            "load_model": lambda: "model-of-" + args[0],
            "run_chat": lambda: "The answer.",
            "run_feature_analysis_unlabeled": lambda: self.feat_result,
            "run_logit_lens": lambda: self.logit_lens,
        }[name]()

    def names(self):
        return [name for name, _, _ in self.calls]


@pytest.fixture
def siblings(monkeypatch):
    return Siblings(monkeypatch)


def inspect(prompt="Where is Paris?", model_id="tiny", ctx=None):
    return pipelines.run_full_inspection(prompt, model_id, ctx)


class TestOnTinyModel:
    def test_inspects_a_real_prompt(self, fresh_hangar, capsys):
        # Named by its folder, as a user names a saved model.
        result = inspect("What is the capital of France?", str(tiny_models.folder(tiny_models.GPT_NEO)))
        assert list(result) == RESULT_KEYS
        assert result["model_id"] == tiny_models.GPT_NEO
        assert isinstance(result["response"], str)
        assert result["sae_layer"] == hangar.get_sae_layer(tiny_models.GPT_NEO)
        n_layers = fresh_hangar.load_model(tiny_models.GPT_NEO).cfg.n_layers
        assert len(result["logit_lens"]) == len(result["trace_results"]) == n_layers
        assert all(list(row) == TRACE_KEYS for row in result["trace_results"])
        assert len({row["baseline_prob"] for row in result["trace_results"]}) == 1
        driven = [(e["response_ti"], f) for e in result["attribution"] for f in e["driven_by_features"]]
        if driven:
            assert set(result["color_map"]["response"]) == {ti for ti, _ in driven}
            assert set(result["color_map"]["response"].values()) <= set(range(10))
        else:
            assert result["color_map"] is None
        assert "[pipelines]" not in capsys.readouterr().out


class TestCalls:
    def test_calls_in_order_with_the_resolved_id(self, siblings):
        result = inspect("p", "given-id", ctx={"anything": 1})
        assert siblings.calls == [
            ("resolve_model_id", ("given-id",), {}),
            ("get_loaded_model", (), {}),
            ("load_model", ("short-given-id",), {}),
            ("run_chat", ("p",), {"model_id": "short-given-id", "max_new_tokens": 200, "temperature": 0.7}),
            ("run_feature_analysis_unlabeled", ("p", "The answer.", "model-of-short-given-id"),
             {"model_id": "short-given-id"}),
            ("run_logit_lens", ("p",), {"model_id": "short-given-id", "top_k": 5}),
        ]
        assert result["model_id"] == "short-given-id" and result["response"] == "The answer."

    def test_a_loaded_model_is_used_as_it_is(self, siblings):
        siblings.loaded_model = held = object()
        inspect()
        assert "load_model" not in siblings.names()
        [(_, args, _)] = [c for c in siblings.calls if c[0] == "run_feature_analysis_unlabeled"]
        assert args[2] is held

    def test_sibling_values_pass_through_and_defaults_fill_missing_keys(self, siblings):
        tokens, attribution = ["a", "b"], []
        siblings.feat_result = {"prompt_tokens": tokens, "attribution": attribution, "sae_layer": None}
        result = inspect()
        assert result["prompt_tokens"] is tokens and result["attribution"] is attribution
        assert result["logit_lens"] is siblings.logit_lens
        assert result["sae_layer"] is None
        assert result["top_features"] == result["response_tokens"] == []
        siblings.feat_result = {}
        assert inspect()["sae_layer"] == 8


class TestFailures:
    @pytest.mark.parametrize(
        "failing, message, called",
        [
            ("resolve_model_id", "Unknown model 'tiny': no such id", ["resolve_model_id"]),
            ("load_model", "Could not load model: no such id",
             ["resolve_model_id", "get_loaded_model", "load_model"]),
            ("run_chat", "Generation failed: no such id",
             ["resolve_model_id", "get_loaded_model", "load_model", "run_chat"]),
            ("run_feature_analysis_unlabeled", "Feature analysis failed: no such id",
             ["resolve_model_id", "get_loaded_model", "load_model", "run_chat", "run_feature_analysis_unlabeled"]),
        ],
    )
    def test_guarded_call_returns_an_error_object_and_stops(self, siblings, failing, message, called):
        siblings.failures[failing] = RuntimeError("no such id")
        assert inspect() == {"error": message}
        assert siblings.names() == called

    def test_unknown_model_id_with_the_real_catalogue(self):
        result = inspect(model_id="no-such-model")
        assert list(result) == ["error"]
        assert result["error"].startswith("Unknown model 'no-such-model': ")

    def test_failing_logit_lens_is_logged_and_skipped(self, siblings, capsys):
        siblings.failures["run_logit_lens"] = ValueError("lens broke")
        result = inspect()
        assert capsys.readouterr().out == "[pipelines] logit-lens failed: lens broke\n"
        assert list(result) == RESULT_KEYS
        assert result["logit_lens"] == result["trace_results"] == []

    def test_error_without_text(self, siblings):
        siblings.failures["run_chat"] = RuntimeError()
        assert inspect() == {"error": "Generation failed: "}

    @pytest.mark.parametrize("failing", ["run_chat", "run_logit_lens"])
    def test_interrupts_are_not_caught(self, siblings, failing):
        siblings.failures[failing] = KeyboardInterrupt()
        with pytest.raises(KeyboardInterrupt):
            inspect()

    def test_unguarded_calls_raise(self, siblings):
        siblings.failures["get_loaded_model"] = RuntimeError("held model broke")
        with pytest.raises(RuntimeError, match="held model broke"):
            inspect()

    def test_malformed_sibling_result_raises(self, siblings):
        siblings.logit_lens = [{"top_tokens": [{"prob": 0.5}]}]  # no "layer"
        with pytest.raises(KeyError):
            inspect()


def lens(*probs):
    """Logit-lens rows with the given top probabilities (None: a row without top tokens)."""
    return [{"layer": i, "top_tokens": [] if p is None else [{"token": "t", "prob": p}, {"prob": 0.0}]}
            for i, p in enumerate(probs)]


class TestTraceRows:
    @pytest.mark.parametrize(
        "probs, drops, attn, mlp, baseline",
        [
            ((0.2, 0.5, 0.45), [0.3, 0.0, 0.0], [0.18, 0.0, 0.0], [0.12, 0.0, 0.0], 0.45),
            ((0.5, 0.50013), [0.0001, 0.0], [0.0001, 0.0], [0.0001, 0.0], 0.5001),
            ((0.7,), [0.0], [0.0], [0.0], 0.7),
            ((0.2, None, 0.9), [0.0, 0.9, 0.0], [0.0, 0.54, 0.0], [0.0, 0.36, 0.0], 0.9),
            ((0.2, 0.9, None), [0.7, 0.0, 0.0], [0.42, 0.0, 0.0], [0.28, 0.0, 0.0], 0.0),
            ((0.3, float("nan")), [0.0, 0.0], [0.0, 0.0], [0.0, 0.0], None),
        ],
    )
    def test_rise_to_the_next_layer(self, siblings, probs, drops, attn, mlp, baseline):
        siblings.logit_lens = lens(*probs)
        rows = inspect()["trace_results"]
        assert [list(r) for r in rows] == [TRACE_KEYS] * len(probs)
        assert [r["layer"] for r in rows] == list(range(len(probs)))
        assert [r["drop"] for r in rows] == drops
        assert [r["attn_drop"] for r in rows] == attn
        assert [r["mlp_drop"] for r in rows] == mlp
        if baseline is not None:
            assert {r["baseline_prob"] for r in rows} == {baseline}

    def test_row_without_top_tokens(self, siblings):
        siblings.logit_lens = [{"layer": "a", "top_tokens": [{"prob": 0.4}]}, {"layer": "b"}]
        rows = inspect()["trace_results"]
        assert [(r["layer"], r["drop"], r["baseline_prob"]) for r in rows] == [("a", 0.0, 0.0), ("b", 0.0, 0.0)]


def attribution(*entries):
    """Entries from (response index, [(feature, [prompt positions]), ...])."""
    return [{"response_ti": ti, "driven_by_features": [
        {"feature_idx": f, "also_in_prompt_positions": positions} for f, positions in drivers]}
        for ti, drivers in entries]


class TestColorMap:
    @pytest.mark.parametrize(
        "entries, expected",
        [
            pytest.param([], None, id="empty attribution"),
            pytest.param([{"response_ti": 0}, {"response_ti": 1, "driven_by_features": []}], None,
                         id="no driving features"),
            pytest.param(attribution((0, [(42, [])])), {"prompt": {}, "response": {0: 0}},
                         id="response only"),
            pytest.param(attribution((0, [(7, [1, 2])]), (1, [(9, [2]), (7, [3])])),
                         {"prompt": {1: 0, 2: 1, 3: 0}, "response": {0: 0, 1: 0}},
                         id="repeat keeps its slot, later writes win"),
            pytest.param(attribution(*[(i, [(100 + i, [i])]) for i in range(11)]),
                         {"prompt": {i: i % 10 for i in range(11)}, "response": {i: i % 10 for i in range(11)}},
                         id="eleventh feature wraps to slot 0"),
        ],
    )
    def test_slots_in_walk_order(self, siblings, entries, expected):
        siblings.feat_result = {"attribution": entries,
                                "top_response_features": [{"feature_idx": 555}]}
        color_map = inspect()["color_map"]
        assert color_map == expected
        if expected is not None:
            assert list(color_map) == ["prompt", "response"]
            assert list(color_map["prompt"]) == list(expected["prompt"])

    def test_first_assignment_fixes_the_key_order(self, siblings):
        siblings.feat_result = {"attribution": attribution((5, [(1, [])]), (2, [(2, [])]), (5, [(3, [])]))}
        response = inspect()["color_map"]["response"]
        assert list(response.items()) == [(5, 2), (2, 1)]


class TestTraceTarget:
    @pytest.mark.parametrize(
        "response_tokens, target",
        [([" Paris ", "x"], "Paris"), (["\tend\n"], "end"), ([], ""), (None, "")],
    )
    def test_first_response_token_stripped(self, siblings, response_tokens, target):
        siblings.feat_result = {"response_tokens": response_tokens}
        assert inspect()["trace_target"] == target
