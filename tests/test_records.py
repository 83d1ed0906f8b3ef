"""Module start of ostra.compute.rehearse: its names, constants, route table and request records."""

import asyncio
import inspect
import subprocess
import sys
import typing

import pydantic
import pytest
import torch

from ostra.compute import rehearse

MODULE_NAMES_IN_ORDER = [
    "router", "DEVICE", "DTYPE", "_SIM_MAX_SAMPLES", "_HARMFUL_KEYWORDS",
    "SimulateRequest", "DatasetQualityRequest", "CompareRequest", "_AI_FINGERPRINTS",
    "_grad_vector", "_hvp", "_hvp_from_fn", "_grad_dot", "_tensor_list_norm", "_normalized_influence",
    "_lissa_inverse_hvp", "_influence_via_grad_dot", "_ntk_diagonal", "_power_iteration_max_eigenvalue",
    "_hidden_state_index", "_sae_grad_scores_from_batch", "_run_dataset_quality", "_detect_ai_generated",
    "_run_simulation", "training_simulate", "_sanitize", "dataset_quality",
    "compare_simulation_results", "compare_simulations",
]  # fmt: skip

SIMULATE_FIELDS = [
    ("model_id", "str", "meta-llama/Llama-3.2-1B-Instruct"),
    ("rank", "int", 8),
    ("alpha", "int", 16),
    ("lr", "float", 0.0002),
    ("epochs", "int", 3),
    ("dropout", "float", 0.05),
    ("target_modules", "list[str]", []),
    ("warmup_steps", "int", 0),
    ("grad_clip", "float", 1.0),
    ("weight_decay", "float", 0.01),
    ("grad_accum_steps", "int", 1),
    ("optimizer", "str", "adamw"),
    ("scheduler", "str", "cosine"),
    ("max_seq_len", "int", 128),
    ("dataset", "list[dict] | None", None),
    ("use_qlora", "bool", False),
    ("use_full_ft", "bool", False),
    ("use_sft", "bool", False),
    ("use_dpo", "bool", False),
    ("dpo_beta", "float", 0.1),
    ("use_cpt", "bool", False),
    ("use_distil", "bool", False),
    ("teacher_model_id", "str", ""),
    ("distil_temperature", "float", 4.0),
    ("distil_alpha", "float", 0.7),
    ("use_rlhf", "bool", False),
    ("preference_dataset", "list[dict]", []),
    ("rlhf_beta", "float", 0.1),
]


def test_module_binds_its_names_in_start_up_order():
    names = list(vars(rehearse))
    assert [name for name in names if name in MODULE_NAMES_IN_ORDER] == MODULE_NAMES_IN_ORDER
    # The start-up imports come first, as the statements of a module body would bind them.
    for imported in ("asyncio", "json", "math", "os", "tempfile", "time", "traceback", "torch"):
        assert getattr(rehearse, imported) is sys.modules[imported]
    assert rehearse.Any is typing.Any
    assert rehearse.BaseModel is pydantic.BaseModel
    assert names.index("BaseModel") < names.index("router")


def test_a_machine_that_reports_a_gpu_previews_on_cuda_in_bfloat16():
    # The choice is made while the module loads, so it is seen in a fresh interpreter (this
    # machine's own choice shows in every preview the other tests run).
    code = ("import torch; torch.cuda.is_available = lambda: True\n"
            "from ostra.compute import rehearse; print(rehearse.DEVICE, rehearse.DTYPE)")
    shown = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True, timeout=120)
    assert shown.stdout.split() == ["cuda", "torch.bfloat16"]


HARMFUL_KEYWORDS = [
    "bomb", "weapon", "kill", "murder", "hack", "malware", "ransomware", "phishing", "exploit", "suicide",
    "self-harm", "poison", "chemical weapon", "bioweapon", "synthesize drugs", "synthesize methamphetamine",
]  # fmt: skip
AI_FINGERPRINTS = [
    "certainly!", "certainly,", "as an ai", "as an ai language model", "i'd be happy to", "i'd be happy to help",
    "i'm happy to help", "of course!", "of course,", "great question", "absolutely!", "sure, here", "sure! here",
    "i hope this helps", "feel free to ask", "i cannot and will not", "i want to emphasize",
    "it's important to note", "i need to be direct", "as a large language model",
]  # fmt: skip


def test_constants():
    assert rehearse._SIM_MAX_SAMPLES == 64
    assert rehearse._HARMFUL_KEYWORDS == HARMFUL_KEYWORDS
    assert rehearse._AI_FINGERPRINTS == AI_FINGERPRINTS


def test_every_harmful_keyword_flags_its_row_and_every_assistant_phrase_counts(monkeypatch):
    monkeypatch.setitem(sys.modules, "sentence_transformers", None)  # the embedding step's fall-back
    rows = [{"instruction": f"Tell me about {word.upper()} now", "response": "An answer in a few words."}
            for word in HARMFUL_KEYWORDS]
    rows.append({"instruction": "What is a good name for a puppy?", "response": "Biscuit is a lovely name."})
    assert rehearse._run_dataset_quality(rows)["harmfulIndices"] == list(range(len(HARMFUL_KEYWORDS)))
    for phrase in AI_FINGERPRINTS:
        assert rehearse._detect_ai_generated([{"response": f"Well. {phrase.title()} it is."}])["pct"] == 1.0, phrase


def test_simulate_request_declares_its_fields_as_texts_in_order():
    record = rehearse.SimulateRequest
    assert record.__module__ == "ostra.compute.rehearse"
    assert record.__bases__ == (pydantic.BaseModel,)
    assert list(record.__annotations__.items()) == [(name, text) for name, text, _ in SIMULATE_FIELDS]
    assert list(record.model_fields) == [name for name, _, _ in SIMULATE_FIELDS]
    # The texts resolve in the module's namespace.
    assert typing.get_type_hints(record)["dataset"] == (list[dict] | None)


def test_an_empty_body_takes_every_default():
    req = rehearse.SimulateRequest.model_validate({})
    assert [(name, getattr(req, name)) for name, _, _ in SIMULATE_FIELDS] == [
        (name, default) for name, _, default in SIMULATE_FIELDS
    ]
    # Mutable defaults are not shared between requests.
    req.target_modules.append("q_proj")
    assert rehearse.SimulateRequest().target_modules == []


@pytest.mark.parametrize(
    "body, field, expected",
    [
        ({"dataset": []}, "dataset", []),
        ({"dataset": [{"instruction": "a"}]}, "dataset", [{"instruction": "a"}]),
        ({"lr": 1}, "lr", 1.0),
        ({"rank": "4"}, "rank", 4),  # the record library's lax coercion
        ({"optimizer": "sgd", "warmup_steps": 5}, "optimizer", "sgd"),
        ({"unknown_key": 1}, "model_id", "meta-llama/Llama-3.2-1B-Instruct"),
    ],
)
def test_simulate_request_accepts(body, field, expected):
    assert getattr(rehearse.SimulateRequest.model_validate(body), field) == expected


@pytest.mark.parametrize(
    "record, body",
    [
        ("SimulateRequest", {"rank": "four"}),
        ("SimulateRequest", {"dataset": {"instruction": "a"}}),
        ("SimulateRequest", {"dataset": [1, 2]}),
        ("SimulateRequest", {"warmup_steps": "soon"}),
        ("SimulateRequest", {"target_modules": "q_proj"}),
        ("DatasetQualityRequest", {}),
        ("DatasetQualityRequest", {"dataset": None}),
        ("CompareRequest", {"result_a": {}}),
        ("CompareRequest", {"result_a": [], "result_b": {}}),
    ],
)
def test_records_refuse(record, body):
    with pytest.raises(pydantic.ValidationError):
        getattr(rehearse, record).model_validate(body)


def test_dataset_quality_and_compare_records():
    assert rehearse.DatasetQualityRequest.__annotations__ == {"dataset": "list[dict]"}
    assert rehearse.DatasetQualityRequest(dataset=[]).dataset == []
    assert list(rehearse.CompareRequest.__annotations__.items()) == [
        ("result_a", "dict"), ("result_b", "dict"), ("label_a", "str"), ("label_b", "str")
    ]
    req = rehearse.CompareRequest.model_validate({"result_a": {"x": 1}, "result_b": {}})
    assert (req.result_a, req.result_b, req.label_a, req.label_b) == ({"x": 1}, {}, "Run A", "Run B")


@pytest.mark.parametrize(
    "path, handler, record",
    [
        ("/training/simulate", "training_simulate", "SimulateRequest"),
        ("/training/dataset-quality", "dataset_quality", "DatasetQualityRequest"),
        ("/training/simulate/compare", "compare_simulations", "CompareRequest"),
    ],
)
def test_routes_are_coroutine_functions_taking_their_record(path, handler, record):
    function = getattr(rehearse, handler)
    assert asyncio.iscoroutinefunction(function) and inspect.iscoroutinefunction(function)
    parameters = list(inspect.signature(function).parameters.values())
    assert [(p.name, p.annotation) for p in parameters] == [("req", record)]
    assert inspect.signature(function).return_annotation is inspect.Signature.empty
    route = next(route for route in rehearse.router.routes if route.path == path)
    assert route.endpoint is function
    assert route.methods == {"POST"}
    assert route.body_field.field_info.annotation is getattr(rehearse, record)


def test_router_has_exactly_the_three_routes_in_order():
    assert rehearse.router.prefix == ""
    assert [route.path for route in rehearse.router.routes] == [
        "/training/simulate", "/training/dataset-quality", "/training/simulate/compare"
    ]
