"""Module-level functions behave as those of a Python module.

A module-level function of rehearse that calls another finds it in the module's namespace at
the moment of the call, so rebinding the name changes what the caller does; a module that a
function imports while it works is taken from sys.modules at every call, so a module replaced
there between two calls is the one the second call uses; an error leaving one of our functions
carries that function's traceback entry, also when our own code raised it.
"""

from __future__ import annotations

import inspect
import pydoc
import re
import sys
import traceback
import types
import typing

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


# --- what a caller sees of each function: its def ---

# Each public callable and its parameters as its `def` spells them.
DEFS = [
    (rehearse, "_grad_vector", "(loss, params, retain_graph=False)"),
    (rehearse, "_hvp", "(loss, params, v)"),
    (rehearse, "_hvp_from_fn", "(loss_fn, params, v)"),
    (rehearse, "_grad_dot", "(ga, gb)"),
    (rehearse, "_tensor_list_norm", "(ts)"),
    (rehearse, "_normalized_influence", "(ga, gb)"),
    (rehearse, "_lissa_inverse_hvp",
     "(test_loss_fn, train_loss_fn, n_train, params, scale=25.0, damping=0.05, n_iter=10)"),
    (rehearse, "_influence_via_grad_dot", "(test_loss_fn, train_indices, rows, params, train_loss_fn)"),
    (rehearse, "_ntk_diagonal", "(loss, params, grads)"),
    (rehearse, "_power_iteration_max_eigenvalue", "(loss, params, n_iter=3)"),
    (rehearse, "_hidden_state_index", "(model, sae_layer)"),
    (rehearse, "_sae_grad_scores_from_batch", "(model, sae, sae_layer, input_ids, attention_mask, base_acts_mean)"),
    (rehearse, "_run_dataset_quality", "(rows)"),
    (rehearse, "_detect_ai_generated", "(rows)"),
    (rehearse, "_run_simulation", "(req, queue, loop)"),
    (rehearse, "training_simulate", "(req: 'SimulateRequest')"),
    (rehearse, "_sanitize", "(obj: Any) -> Any"),
    (rehearse, "dataset_quality", "(req: 'DatasetQualityRequest')"),
    (rehearse, "compare_simulation_results",
     "(result_a, result_b, label_a='Run A', label_b='Run B', *, run_id_a='', run_id_b='')"),
    (rehearse, "compare_simulations", "(req: 'CompareRequest')"),
    (headscan, "run_headscan", "(model, prompt, *, top_k=5, model_id='')"),
    (headscan, "_score_head", "(pattern, token_ids)"),
    (headscan, "_count_induction_pairs", "(token_ids)"),
    (pipelines, "run_full_inspection", "(prompt, model_id, ctx)"),
    (condense, "downsample_umap_points", "(points, max_points=8192)"),
    (condense, "slim_tool_result_for_sync", "(tool_name, result, card=None)"),
]  # fmt: skip

DEF_IDS = [f"{module.__name__.rsplit('.', 1)[1]}.{name}" for module, name, _ in DEFS]


def python_def(module, name, parameters):
    """The same `def` written in Python (async for a coroutine function)."""
    keyword = "async def" if inspect.iscoroutinefunction(getattr(module, name)) else "def"
    namespace = {"Any": typing.Any}
    # Compiled without this file's `from __future__ import annotations`: a text annotation stays as it is.
    exec(compile(f"{keyword} {name}{parameters}: pass", "<def>", "exec", dont_inherit=True), namespace)
    return namespace[name]


@pytest.mark.parametrize(("module", "name", "parameters"), DEFS, ids=DEF_IDS)
def test_a_function_shows_its_signature_and_a_one_line_docstring(module, name, parameters):
    function = getattr(module, name)
    assert str(inspect.signature(function)) == parameters
    assert (function.__module__, function.__qualname__) == (module.__name__, name)
    assert function.__doc__ and "\n" not in function.__doc__
    python = python_def(module, name, parameters)
    python.__doc__ = function.__doc__
    assert pydoc.plaintext.document(function) == pydoc.plaintext.document(python)
    assert re.fullmatch(f"<function {name} at 0x[0-9a-f]+>", repr(function))


# Wrong calls, each with a secret value that no error text may quote.
SECRET = "sk-secret-value"
WRONG_CALLS = {
    "nothing": ((), {}),
    "one too many": (None, {}),  # as many positional arguments as parameters, plus one
    "unknown keyword": ((SECRET,), {"secret": SECRET}),
    "one given twice": ((SECRET,), {"__first__": SECRET}),
}


@pytest.mark.parametrize("wrong", WRONG_CALLS)
@pytest.mark.parametrize(("module", "name", "parameters"), DEFS, ids=DEF_IDS)
def test_a_wrong_call_raises_what_the_def_raises(module, name, parameters, wrong):
    python = python_def(module, name, parameters)
    arguments, keywords = WRONG_CALLS[wrong]
    if arguments is None:
        arguments = (SECRET,) * (len(inspect.signature(python).parameters) + 1)
    if "__first__" in keywords:
        keywords = {next(iter(inspect.signature(python).parameters)): SECRET}

    def said(function):
        with pytest.raises(TypeError) as raised:
            function(*arguments, **keywords)
        return str(raised.value)

    text = said(getattr(module, name))
    assert text == said(python) and SECRET not in text


@pytest.mark.parametrize("module", [rehearse, headscan, pipelines, condense], ids=lambda module: module.__name__)
def test_a_module_has_a_one_line_docstring(module):
    assert module.__doc__ and "\n" not in module.__doc__


# --- names a module body binds, read when the work runs ---


def test_headscan_runs_the_torch_its_namespace_holds(monkeypatch):
    assert (headscan.torch, headscan.HookedTransformer) == (torch, sys.modules["transformer_lens"].HookedTransformer)
    entered = []

    class NoGrad:
        def __enter__(self):
            entered.append(torch.is_grad_enabled())

        def __exit__(self, *exc_info):
            return False

    class Model:
        cfg = types.SimpleNamespace(n_layers=1, n_heads=1)

        def to_tokens(self, prompt):
            return torch.tensor([[1, 2, 1]])

        def run_with_cache(self, tokens, names_filter):
            return None, {"blocks.0.attn.hook_pattern": torch.full((1, 1, 3, 3), 0.25)}

    monkeypatch.setattr(headscan, "torch", types.SimpleNamespace(no_grad=NoGrad, float32=torch.float32,
                                                                 float64=torch.float64))
    result = headscan.run_headscan(Model(), "a b a")
    assert entered == [True]  # the stand-in's block, not torch's own no-gradient mode
    assert result["heads"] == [{"layer": 0, "head": 0, "sink_score": 0.25, "induction_score": 0.25}]
