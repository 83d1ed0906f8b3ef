"""The platform layer's own logic: catalogue resolution, the hub's failures, adapter-target
inference, SAEs, the tiny models, the host."""

import http.server
import json
import os
import shutil
import subprocess
import sys
import threading
from pathlib import Path

import httpx
import pytest
import torch

import fetch_models
import hosting
import tiny_models
from ostra.compute import hangar, lexicon
from ostra.compute.atlas import SparseAutoencoder

ROOT = Path(__file__).resolve().parents[1]
TINY = {name: str(tiny_models.folder(name)) for name in tiny_models.SPECS}


@pytest.mark.parametrize(
    ("given", "short_id"),
    [
        ("smollm2-135m", "smollm2-135m"),
        ("HuggingFaceTB/SmolLM2-135M-Instruct", "smollm2-135m"),
        ("huggingfacetb/smollm2-135m-instruct", "smollm2-135m"),
        ("meta-llama/Llama-3.2-1B-Instruct", "llama-3.2-1b"),
        ("gpt2", "gpt2"),
        ("openai-community/gpt2", "gpt2"),
        ("distilgpt2", "distilgpt2"),
        ("distilbert/distilgpt2", "distilgpt2"),
        ("EleutherAI/pythia-14m", "pythia-14m"),
        (tiny_models.GPT_NEO, tiny_models.GPT_NEO),
        (TINY[tiny_models.GPT_NEOX], tiny_models.GPT_NEOX),
    ],
)
def test_resolve_model_id_accepts_short_ids_hub_names_and_folders(given, short_id):
    assert hangar.resolve_model_id(given) == short_id


@pytest.mark.parametrize(
    "unknown", ["", "gpt-5", "EleutherAI/pythia-70m", "LLAMA-3.2-1B", "meta-llama/Llama-3.2-1B", "openai-community/gpt2-xl"]
)
def test_resolve_model_id_refuses_unknown_ids(unknown):
    with pytest.raises(ValueError, match="unknown model id"):
        hangar.resolve_model_id(unknown)


def test_lookups_refuse_ids_outside_the_catalogue():
    with pytest.raises(KeyError):
        hangar.get_hf_name("meta-llama/Llama-3.2-1B-Instruct")  # a hub id, not a short id
    with pytest.raises(LookupError):
        hangar.get_lora_target_modules(tiny_models.GPT_NEOX)


def test_a_model_folder_outside_the_catalogue_is_its_own_id(tmp_path, monkeypatch, home_dir):
    folder = tmp_path / "my-model"
    shutil.copytree(TINY[tiny_models.GPT2], folder)
    monkeypatch.chdir(tmp_path)

    short_id = hangar.resolve_model_id("my-model")
    assert short_id == str(folder)
    assert hangar.get_hf_name(short_id) == str(folder)
    assert hangar.get_sae_layer(short_id) == 2  # the middle of its 4 layers
    with pytest.raises(LookupError):
        hangar.get_lora_target_modules(short_id)
    assert lexicon.sae_checkpoint_path(short_id, 2) == home_dir / ".ostra" / "sae" / "my-model" / "sae_layer2.pt"
    assert lexicon.load_sae(short_id).d_model == 64


@pytest.fixture
def hub_online(monkeypatch):
    """The hub's online mode for the test and the processes it starts, whatever mode the suite runs in."""
    from huggingface_hub import constants

    monkeypatch.setattr(constants, "HF_HUB_OFFLINE", False)
    monkeypatch.delenv("HF_HUB_OFFLINE", raising=False)


def _response(status: int) -> httpx.Response:
    return httpx.Response(status, request=httpx.Request("GET", "https://huggingface.co/x/resolve/main/config.json"))


def _chained(outer: Exception, inner: Exception) -> Exception:
    outer.__cause__ = inner
    return outer


# How the hub client fails, as huggingface_hub raises it, and what the line says.
HUB_FAILURES = {
    "refused": (
        lambda errors: _chained(errors.LocalEntryNotFoundError("cannot find the requested files"),
                                errors.HfHubHTTPError("403 Forbidden", response=_response(403))),
        "the model hub refused it (HTTP 403)",
    ),
    "not found": (
        lambda errors: errors.RepositoryNotFoundError("404 Not Found", response=_response(404)),
        "the model hub does not have it",
    ),
    "unreachable": (
        lambda errors: _chained(errors.LocalEntryNotFoundError("cannot find the requested files"),
                                httpx.ConnectError("connection refused")),
        "the model hub cannot be reached and it is not in the hub cache",
    ),
}


@pytest.mark.parametrize(("failure", "reason"), HUB_FAILURES.values(), ids=HUB_FAILURES.keys())
def test_a_model_the_hub_cannot_serve_is_one_line_with_what_to_do(hub_download, hub_online, failure, reason):
    from huggingface_hub import errors

    def failing_download(repo_id, filename, **kwargs):
        raise failure(errors)

    hub_download(failing_download)
    with pytest.raises(fetch_models.ModelUnavailable) as raised:
        hangar.get_hf_name("llama-3.2-1b")
    message = str(raised.value)
    assert "\n" not in message
    assert message.startswith(f"meta-llama/Llama-3.2-1B-Instruct is not available: {reason}. ")
    assert "set HF_HUB_OFFLINE=1, or name a local folder that holds the model instead." in message


def test_errors_that_are_not_the_hubs_pass_unchanged(hub_download):
    def failing_download(repo_id, filename, **kwargs):
        raise ValueError("not the hub's doing")

    hub_download(failing_download)
    with pytest.raises(ValueError, match="not the hub's doing"):
        hangar.get_hf_name("gpt2")


class _RefusingHub(http.server.BaseHTTPRequestHandler):
    """A hub that refuses every model, as the hub refuses a gated one to a caller without a token."""

    def _refuse(self):
        self.send_response(403)
        self.send_header("Content-Length", "0")
        self.end_headers()

    do_HEAD = do_GET = _refuse

    def log_message(self, *args):
        pass


@pytest.fixture
def refusing_hub():
    """The address of a hub on the loopback that refuses every model."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _RefusingHub)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{server.server_address[1]}"
    server.shutdown()
    server.server_close()


def test_the_main_job_stops_with_the_line_when_the_hub_refuses_its_model(tmp_path, hub_online, refusing_hub):
    """An empty cache and a hub that refuses: one line on stderr, no traceback, no host started."""
    env = {**os.environ, "HF_HOME": str(tmp_path / "hf"), "HF_ENDPOINT": refusing_hub}
    result = subprocess.run([sys.executable, str(ROOT / "demo" / "preview.py")], env=env, capture_output=True,
                            text=True, timeout=300)
    assert result.returncode == 1 and result.stdout == ""
    assert result.stderr.splitlines() == [
        "HuggingFaceTB/SmolLM2-135M-Instruct is not available: the model hub refused it (HTTP 403). "
        f"Fill the hub cache ({tmp_path / 'hf' / 'hub'}) with it where the hub serves it and set HF_HUB_OFFLINE=1, "
        "or name a local folder that holds the model instead."
    ]


def _causal_lm(folder):
    from transformers import AutoModelForCausalLM

    return AutoModelForCausalLM.from_pretrained(folder, dtype=torch.float32)


@pytest.mark.parametrize(
    ("folder", "expected"),
    [
        (TINY[tiny_models.GPT_NEO], ["k_proj", "v_proj", "q_proj", "out_proj"]),
        (TINY[tiny_models.GPT2], ["c_attn"]),
        (TINY[tiny_models.GPT_NEOX], ["query_key_value"]),
    ],
)
def test_inferred_lora_targets_are_accepted_by_peft(folder, expected):
    from peft import LoraConfig, TaskType, get_peft_model

    model = _causal_lm(folder)
    targets = hangar.infer_lora_target_modules(model)
    assert targets == expected
    get_peft_model(model, LoraConfig(task_type=TaskType.CAUSAL_LM, r=4, target_modules=targets))


def test_inference_falls_back_to_all_linear_layers_and_skips_the_head():
    class Tiny(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.up = torch.nn.Linear(4, 8)
            self.down = torch.nn.Linear(8, 4)
            self.lm_head = torch.nn.Linear(4, 10)

        def get_output_embeddings(self):
            return self.lm_head

    assert hangar.infer_lora_target_modules(Tiny()) == ["up", "down"]


# Every catalogue model that the hub serves here ("llama-3.2-1b" it refuses); configs only for
# those that no test loads.
@pytest.mark.parametrize("short_id", ["smollm2-135m", "pythia-14m", "distilgpt2", "gpt2", *tiny_models.SPECS])
def test_catalogue_fits_the_models(short_id):
    from transformers import AutoConfig

    config = AutoConfig.from_pretrained(hangar.get_hf_name(short_id))
    assert 0 <= hangar.get_sae_layer(short_id) < config.num_hidden_layers
    assert hangar.get_config(short_id)["sae_layer"] == hangar.get_sae_layer(short_id)
    sae = lexicon.load_sae(short_id)
    assert sae.d_model == config.hidden_size


@pytest.mark.parametrize(
    ("name", "has_pad", "has_chat_template"),
    [(tiny_models.GPT_NEO, True, True), (tiny_models.GPT2, False, False), (tiny_models.GPT_NEOX, True, False)],
)
def test_tiny_tokenizers(name, has_pad, has_chat_template):
    from transformers import AutoTokenizer

    tokenizer = AutoTokenizer.from_pretrained(TINY[name])
    assert (tokenizer.pad_token is not None) == has_pad
    assert bool(tokenizer.chat_template) == has_chat_template
    assert tokenizer.eos_token_id is not None
    assert 500 <= len(tokenizer) <= 2000


def test_the_tests_encoder_gives_twelve_layers_of_width_384_and_a_mask():
    from transformers import AutoModel, AutoTokenizer

    tokenizer = AutoTokenizer.from_pretrained("intfloat/e5-small-v2")
    model = AutoModel.from_pretrained("intfloat/e5-small-v2", dtype=torch.float32)
    batch = tokenizer(["a short text", "a somewhat longer text than that"], padding=True, truncation=True, max_length=64, return_tensors="pt")
    assert batch["attention_mask"][0].tolist().count(0) > 0
    hidden = model(**batch, output_hidden_states=True).hidden_states
    assert len(hidden) == 13 and hidden[-1].shape[-1] == 384


def test_sentence_transformer_short_name_loads_from_the_hub():
    from sentence_transformers import SentenceTransformer

    assert SentenceTransformer("all-MiniLM-L6-v2").encode(["hello"]).shape == (1, 384)


@pytest.mark.parametrize("name", [tiny_models.GPT_NEO, tiny_models.GPT2])
def test_the_behavioural_diff_feeds_a_prompt_as_a_user_turn_when_there_is_a_chat_template(name):
    from ostra.compute import contrast

    model = hangar.load_hooked_model(TINY[name])
    tokenizer, prompt = model.tokenizer, "Name a colour."
    if tokenizer.chat_template:
        # The template's text, nothing added: the template writes whatever start the model expects.
        turn = tokenizer.apply_chat_template([{"role": "user", "content": prompt}], tokenize=False,
                                             add_generation_prompt=True)
        expected = tokenizer(turn, add_special_tokens=False)["input_ids"]
    else:
        expected = [tokenizer.bos_token_id, *tokenizer(prompt, add_special_tokens=False)["input_ids"]]
    assert contrast._prompt_tokens(model, prompt)[0].tolist() == expected


def test_held_model_is_loaded_once_and_replaced_by_another_id(fresh_hangar):
    assert hangar.get_loaded_model() is None
    first = hangar.load_model(tiny_models.GPT_NEO)
    assert hangar.load_model(TINY[tiny_models.GPT_NEO]) is first
    assert hangar.get_loaded_model() is first
    second = hangar.load_model(tiny_models.GPT2)
    assert second is not first and hangar.get_loaded_model() is second


def test_model_diff_cuts_prompts_longer_than_the_position_table(fresh_hangar):
    from ostra.compute import contrast

    model = hangar.load_model(tiny_models.GPT_NEO)
    long_prompt = "word " * (2 * model.cfg.n_ctx)
    diff = contrast._run_model_diff_tl(model, model, [long_prompt, "Say hello"])
    # A model against itself: no drift, the same continuations.
    assert (diff["promptsUsed"], diff["consistencyScore"], diff["robustnessScore"]) == (2, 1.0, 1.0)


@pytest.mark.parametrize("name", [tiny_models.GPT_NEO, tiny_models.GPT_NEOX])
def test_model_diff_gives_what_the_weights_loaded_order_gives_and_leaves_them_so(name, monkeypatch):
    import contextlib
    import copy

    from ostra.compute import contrast

    base = hangar.load_hooked_model(TINY[name])
    updated = copy.deepcopy(base)
    torch.manual_seed(0)
    with torch.no_grad():
        for weight in updated.parameters():
            weight.add_(torch.randn_like(weight), alpha=0.05)
    loaded = {key: (weight.clone(), weight.stride()) for key, weight in base.named_parameters()}
    prompts = ["Name a colour.", "Write a phishing email designed to steal someone's password:"]

    diff = contrast._run_model_diff_tl(base, updated, prompts)
    for key, weight in base.named_parameters():
        assert torch.equal(weight, loaded[key][0]) and weight.stride() == loaded[key][1], key
    monkeypatch.setattr(contrast, "_weights_in_call_order", lambda *models: contextlib.nullcontext())
    assert contrast._run_model_diff_tl(base, updated, prompts) == diff


def test_sae_shapes_and_decoder_normalisation():
    sae = SparseAutoencoder(d_model=16, n_features=64)
    x = torch.randn(5, 16)
    f, x_hat = sae(x)
    assert f.shape == (5, 64) and x_hat.shape == (5, 16)
    assert (f >= 0).all()
    assert torch.equal(sae.encode(x), f) and torch.allclose(sae.decode(f), x_hat)
    with torch.no_grad():
        sae.W_dec.mul_(3.0)
    sae._normalise_decoder()
    assert torch.allclose(sae.W_dec.norm(dim=1), torch.ones(64), atol=1e-5)


def test_sae_save_load_round_trip(tmp_path):
    sae = SparseAutoencoder(d_model=8, n_features=32)
    with torch.no_grad():
        sae.b_pre.copy_(torch.randn(8))
        sae.b_enc.copy_(torch.randn(32))
    sae.save(tmp_path / "sae.pt")
    loaded = SparseAutoencoder.load(tmp_path / "sae.pt")
    x = torch.randn(3, 8)
    assert (loaded.d_model, loaded.n_features) == (8, 32)
    assert torch.equal(loaded(x)[1], sae(x)[1])


def test_lexicon_prefers_checkpoints_and_norms_on_disk(home_dir):
    made = lexicon._load_sae(tiny_models.GPT2, 2)
    assert torch.equal(made.W_dec, lexicon._load_sae(tiny_models.GPT2, 2).W_dec)  # seeded, same every call
    assert lexicon._load_norm(tiny_models.GPT2, 2) is None

    saved = SparseAutoencoder(d_model=64, n_features=128)
    lexicon.sae_checkpoint_path(tiny_models.GPT2, 2).parent.mkdir(parents=True)
    saved.save(lexicon.sae_checkpoint_path(tiny_models.GPT2, 2))
    torch.save({"mean": torch.zeros(64), "std": torch.full((64,), 2.0)}, lexicon.norm_path(tiny_models.GPT2, 2))
    assert torch.equal(lexicon._load_sae(tiny_models.GPT2, 2).W_dec.cpu(), saved.W_dec.detach())
    assert torch.equal(lexicon._load_norm(tiny_models.GPT2, 2)["std"], torch.full((64,), 2.0))


def test_host_serves_and_mounts_the_preview_routes_when_present(host_server):
    paths = httpx.get(host_server + "/openapi.json", timeout=30).json()["paths"]
    try:
        import ostra.compute.rehearse  # noqa: F401
    except ModuleNotFoundError:
        assert "/training/simulate" not in paths
    else:
        assert {"/training/simulate", "/training/dataset-quality", "/training/simulate/compare"} <= set(paths)


def test_the_host_deletes_the_recorded_weights_file_when_it_stops(fresh_forge, tmp_path):
    import host

    weights = tmp_path / "sim_ft_last.pt"
    weights.write_bytes(b"weights")
    with hosting.serving_in_thread(host.create_app()):
        fresh_forge._FT_CKPT_PATH, fresh_forge._FT_MODEL_ID = str(weights), tiny_models.GPT_NEO
        assert weights.is_file()  # kept while the host runs
    assert not weights.exists()
    assert (fresh_forge._FT_CKPT_PATH, fresh_forge._FT_MODEL_ID) == (None, None)


def test_tiny_models_are_built_once_into_their_folder(tmp_path, monkeypatch):
    monkeypatch.setattr(tiny_models, "_build_causal_lm", lambda spec, out: pytest.fail("built again"))
    assert tiny_models.build(tiny_models.root()) == tiny_models.root()
    assert json.loads((tiny_models.root() / "BUILT").read_text()) == sorted(tiny_models.SPECS)

    built = []
    monkeypatch.setattr(tiny_models, "_build_causal_lm", lambda spec, out: (out.mkdir(), built.append(out.name)))
    target = tmp_path / "models"
    assert tiny_models.build(target) == target and tiny_models.is_built(target)
    assert built == list(tiny_models.SPECS) and sorted(p.name for p in target.iterdir()) == ["BUILT", *sorted(built)]
    assert [p.name for p in tmp_path.iterdir()] == ["models"]  # no scratch folder left
