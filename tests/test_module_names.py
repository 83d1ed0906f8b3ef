"""Module-level functions behave as those of a Python module.

A module-level function of rehearse that calls another finds it in the module's namespace at
the moment of the call, so rebinding the name changes what the caller does; a module that a
function imports while it works is taken from sys.modules at every call, so a module replaced
there between two calls is the one the second call uses; an error leaving one of our functions
carries that function's traceback entry, also when our own code raised it.
"""

from __future__ import annotations

import sys
import traceback
import types

import pytest
import torch

from ostra.compute import codebook, condense, headscan, pipelines, rehearse, steer

F64 = torch.float64


class StandIns:
    """Replaces module-level names of rehearse with stand-ins that record their calls."""

    def __init__(self, monkeypatch):
        self.monkeypatch = monkeypatch
        self.calls: dict[str, list[tuple]] = {}

    def replace(self, name, result):
        """`name` answers `result(*args)` from now on."""
        calls = self.calls.setdefault(name, [])

        def stand_in(*args):
            calls.append(args)
            return result(*args)

        self.monkeypatch.setattr(rehearse, name, stand_in)


@pytest.fixture
def stand_ins(monkeypatch):
    return StandIns(monkeypatch)


@pytest.fixture
def linear():
    """A parameter w = (1, 2) and loss closures of w·(3, 4)."""
    w = torch.nn.Parameter(torch.tensor([1.0, 2.0], dtype=F64))
    return types.SimpleNamespace(w=w, params=[w], loss_fn=lambda: w @ torch.tensor([3.0, 4.0], dtype=F64))


class HiddenStateModel:
    """Hands back one hidden state h = 1 and the loss sum(2h): its gradient is 2 everywhere."""

    def zero_grad(self, set_to_none):
        pass

    def __call__(self, **kwargs):
        hidden = torch.ones(1, 2, 3, requires_grad=True)
        return types.SimpleNamespace(hidden_states=(hidden,), loss=(2 * hidden).sum())


def hvp_from_fn(stand_ins, linear):
    stand_ins.replace("_hvp", lambda loss, params, v: ["from _hvp"])
    result = rehearse._hvp_from_fn(linear.loss_fn, linear.params, [torch.ones(2, dtype=F64)])
    (loss, params, _), = stand_ins.calls["_hvp"]
    assert loss.requires_grad and params is linear.params
    return result, ["from _hvp"]


def normalized_influence(stand_ins, linear):
    stand_ins.replace("_tensor_list_norm", lambda ts: 2.0)
    stand_ins.replace("_grad_dot", lambda ga, gb: 1.0)
    return rehearse._normalized_influence([torch.ones(1)], [torch.ones(1)]), -0.25


def lissa_inverse_hvp(stand_ins, linear):
    stand_ins.replace("_grad_vector", lambda loss, params: [torch.tensor([2.0], dtype=F64)])
    stand_ins.replace("_hvp_from_fn", lambda loss_fn, params, v: [torch.tensor([0.5], dtype=F64)])
    result = rehearse._lissa_inverse_hvp(linear.loss_fn, lambda j: f"loss of slot {j}", 1, linear.params, n_iter=1)
    (loss_fn, _, _), = stand_ins.calls["_hvp_from_fn"]
    assert loss_fn() == "loss of slot 0"
    # (v0 + (1 - damping) v - hv / scale) / scale with v = v0 = 2 and hv = 0.5
    return [t.item() for t in result], [(2.0 + 0.95 * 2.0 - 0.5 / 25.0) / 25.0]


def influence_via_grad_dot(stand_ins, linear):
    stand_ins.replace("_grad_vector", lambda loss, params: [torch.zeros(1)])
    stand_ins.replace("_normalized_influence", lambda ga, gb: -0.5)
    result = rehearse._influence_via_grad_dot(linear.loss_fn, [3], [{"instruction": "row"}], linear.params,
                                              lambda bi: linear.loss_fn())
    return result, [{"idx": 3, "instruction": "row", "influence": -0.5, "direction": "helpful"}]


def ntk_diagonal(stand_ins, linear):
    stand_ins.replace("_hvp", lambda loss, params, grads: [2 * g for g in grads])
    return rehearse._ntk_diagonal(linear.loss_fn(), linear.params, [torch.ones(2, dtype=F64)]), {0: 2.0}


def sae_grad_scores_from_batch(stand_ins, linear):
    # The true index (layer + 1 = 1) lies past the one hidden state; the stand-in points at it.
    stand_ins.replace("_hidden_state_index", lambda model, sae_layer: 0)
    sae = types.SimpleNamespace(W_dec=torch.eye(3))
    ids = torch.zeros(1, 2, dtype=torch.long)
    scores = rehearse._sae_grad_scores_from_batch(HiddenStateModel(), sae, 0, ids, torch.ones_like(ids), None)
    return scores.tolist(), [2.0, 2.0, 2.0]


def run_dataset_quality(stand_ins, linear):
    stand_ins.monkeypatch.setitem(sys.modules, "sentence_transformers", None)
    stand_ins.replace("_detect_ai_generated", lambda rows: {"detected": "stand-in", "pct": 0.123})
    rows = [{"instruction": "Certainly! a question", "response": "Certainly! an answer"}]
    report = rehearse._run_dataset_quality(rows)
    assert [call[0] is rows for call in stand_ins.calls["_detect_ai_generated"]] == [True]  # once, with the rows
    return (report["aiContentDetected"], report["aiContentPct"]), ("stand-in", 0.123)


@pytest.mark.parametrize(
    "case",
    [hvp_from_fn, normalized_influence, lissa_inverse_hvp, influence_via_grad_dot, ntk_diagonal,
     sae_grad_scores_from_batch, run_dataset_quality],
    ids=lambda case: case.__name__,
)
def test_a_kernel_calls_the_names_bound_when_it_runs(stand_ins, linear, case):
    result, expected = case(stand_ins, linear)
    assert result == expected


def test_a_deleted_name_is_a_name_error():
    namespace = vars(rehearse)
    bound = dict(namespace)
    del namespace["_tensor_list_norm"]
    try:
        with pytest.raises(NameError, match="name '_tensor_list_norm' is not defined"):
            rehearse._normalized_influence([torch.ones(1)], [torch.ones(1)])
    finally:
        # Put the name back in its place: the module's binding order is checked elsewhere.
        namespace.clear()
        namespace.update(bound)


# --- sibling modules replaced in sys.modules ---


def stand_in_hangar():
    hangar = types.ModuleType("ostra.compute.hangar")

    def resolve_model_id(model_id):
        raise ValueError(f"the stand-in knows no {model_id}")

    hangar.resolve_model_id = resolve_model_id
    hangar.get_loaded_model = hangar.load_model = hangar.get_config = lambda *args: pytest.fail("not reached")
    return hangar


def inspection_error(model_id):
    return pipelines.run_full_inspection("Hello", model_id, None)["error"]


def steering_error(model_id):
    with pytest.raises(ValueError) as raised:
        next(steer.run_steer_stream("Hello", 0, model_id=model_id))
    return str(raised.value)


@pytest.mark.parametrize("first_error", [inspection_error, steering_error], ids=["pipelines", "steer"])
def test_a_sibling_replaced_between_two_calls_is_the_one_used(monkeypatch, first_error):
    assert "unknown model id 'no-such-model'" in first_error("no-such-model")
    monkeypatch.setitem(sys.modules, "ostra.compute.hangar", stand_in_hangar())
    assert "the stand-in knows no no-such-model" in first_error("no-such-model")


# --- traceback entries of our functions ---


@pytest.mark.parametrize(
    ("call", "module", "function"),
    [
        pytest.param(lambda: rehearse._grad_dot([1], [2]), "rehearse", "_grad_dot", id="rehearse"),
        pytest.param(lambda: condense.downsample_umap_points(5), "condense", "downsample_umap_points", id="condense"),
        pytest.param(lambda: headscan._count_induction_pairs(5), "headscan", "_count_induction_pairs", id="headscan"),
        pytest.param(lambda: codebook.mean_pool(1, 2), "codebook", "mean_pool", id="codebook"),
    ],
)
def test_an_error_raised_by_our_code_carries_the_entry_of_our_function(call, module, function):
    with pytest.raises(Exception) as raised:
        call()
    *_, innermost = traceback.extract_tb(raised.value.__traceback__)
    assert (innermost.filename, innermost.name) == (f"<ostra.compute.{module}>", function)
