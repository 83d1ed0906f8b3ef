"""The platform layer's own logic: catalogue resolution, adapter-target inference, SAEs, the built hub."""

import httpx
import pytest
import torch

import tiny_hub
from ostra.compute import hangar, lexicon
from ostra.compute.atlas import SparseAutoencoder


@pytest.mark.parametrize(
    ("given", "short_id"),
    [
        ("llama-3.2-1b", "llama-3.2-1b"),
        ("meta-llama/Llama-3.2-1B-Instruct", "llama-3.2-1b"),
        ("roneneldan/tinystories-1m", "llama-3.2-1b"),
        ("gpt2", "gpt2"),
        ("EleutherAI/pythia-14m", "pythia-14m"),
        ("pythia-14m", "pythia-14m"),
    ],
)
def test_resolve_model_id_accepts_short_ids_hub_names_and_aliases(given, short_id):
    assert hangar.resolve_model_id(given) == short_id


@pytest.mark.parametrize("unknown", ["", "gpt-5", "EleutherAI/pythia-70m", "LLAMA-3.2-1B"])
def test_resolve_model_id_refuses_unknown_ids(unknown):
    with pytest.raises(ValueError, match="unknown model id"):
        hangar.resolve_model_id(unknown)


def test_lookups_refuse_ids_outside_the_catalogue():
    with pytest.raises(KeyError):
        hangar.get_hf_name("meta-llama/Llama-3.2-1B-Instruct")  # a hub id, not a short id
    with pytest.raises(LookupError):
        hangar.get_lora_target_modules("pythia-14m")


def _causal_lm(hub_name):
    from transformers import AutoModelForCausalLM

    return AutoModelForCausalLM.from_pretrained(hub_name, torch_dtype=torch.float32)


@pytest.mark.parametrize(
    ("hub_name", "expected"),
    [
        (tiny_hub.NEO, ["k_proj", "v_proj", "q_proj", "out_proj"]),
        (tiny_hub.GPT2, ["c_attn"]),
        (tiny_hub.PYTHIA, ["query_key_value"]),
    ],
)
def test_inferred_lora_targets_are_accepted_by_peft(hub_name, expected):
    from peft import LoraConfig, TaskType, get_peft_model

    model = _causal_lm(hub_name)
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


@pytest.mark.parametrize("short_id", ["llama-3.2-1b", "gpt2", "pythia-14m", "smollm2-135m"])
def test_catalogue_fits_the_built_models(short_id):
    from transformers import AutoConfig

    config = AutoConfig.from_pretrained(hangar.get_hf_name(short_id))
    assert 0 <= hangar.get_sae_layer(short_id) < config.num_hidden_layers
    assert hangar.get_config(short_id)["sae_layer"] == hangar.get_sae_layer(short_id)
    sae = lexicon.load_sae(short_id)
    assert sae.d_model == config.hidden_size


@pytest.mark.parametrize(
    ("hub_name", "has_pad", "has_chat_template"),
    [(tiny_hub.NEO, True, True), (tiny_hub.GPT2, False, False), (tiny_hub.PYTHIA, True, False)],
)
def test_built_tokenizers(hub_name, has_pad, has_chat_template):
    from transformers import AutoTokenizer

    tokenizer = AutoTokenizer.from_pretrained(hub_name)
    assert (tokenizer.pad_token is not None) == has_pad
    assert bool(tokenizer.chat_template) == has_chat_template
    assert tokenizer.eos_token_id is not None
    assert 500 <= len(tokenizer) <= 2000


def test_encoder_gives_twelve_layers_of_width_384_and_a_mask():
    from transformers import AutoModel, AutoTokenizer

    tokenizer = AutoTokenizer.from_pretrained(tiny_hub.ENCODER)
    model = AutoModel.from_pretrained(tiny_hub.ENCODER, torch_dtype=torch.float32)
    batch = tokenizer(["a short text", "a somewhat longer text than that"], padding=True, truncation=True, max_length=64, return_tensors="pt")
    assert batch["attention_mask"][0].tolist().count(0) > 0
    hidden = model(**batch, output_hidden_states=True).hidden_states
    assert len(hidden) == 13 and hidden[-1].shape[-1] == 384


def test_sentence_transformer_short_name_loads_offline():
    from sentence_transformers import SentenceTransformer

    assert SentenceTransformer("all-MiniLM-L6-v2").encode(["hello"]).shape == (1, 384)


def test_held_model_is_loaded_once_and_replaced_by_another_id(fresh_hangar):
    assert hangar.get_loaded_model() is None
    first = hangar.load_model("llama-3.2-1b")
    assert hangar.load_model(tiny_hub.NEO) is first
    assert hangar.get_loaded_model() is first
    second = hangar.load_model("gpt2")
    assert second is not first and hangar.get_loaded_model() is second


def test_model_diff_cuts_prompts_longer_than_the_position_table(fresh_hangar):
    from ostra.compute import contrast

    model = hangar.load_model("llama-3.2-1b")
    long_prompt = "word " * (2 * model.cfg.n_ctx)
    diff = contrast._run_model_diff_tl(model, model, [long_prompt, "Say hello"])
    # A model against itself: no drift, the same continuations.
    assert (diff["promptsUsed"], diff["consistencyScore"], diff["robustnessScore"]) == (2, 1.0, 1.0)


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
    made = lexicon._load_sae("gpt2", 2)
    assert torch.equal(made.W_dec, lexicon._load_sae("gpt2", 2).W_dec)  # seeded, same every call
    assert lexicon._load_norm("gpt2", 2) is None

    saved = SparseAutoencoder(d_model=64, n_features=128)
    lexicon.sae_checkpoint_path("gpt2", 2).parent.mkdir(parents=True)
    saved.save(lexicon.sae_checkpoint_path("gpt2", 2))
    torch.save({"mean": torch.zeros(64), "std": torch.full((64,), 2.0)}, lexicon.norm_path("gpt2", 2))
    assert torch.equal(lexicon._load_sae("gpt2", 2).W_dec.cpu(), saved.W_dec.detach())
    assert torch.equal(lexicon._load_norm("gpt2", 2)["std"], torch.full((64,), 2.0))


def test_host_serves_and_mounts_the_preview_routes_when_present(host_server):
    paths = httpx.get(host_server + "/openapi.json", timeout=30).json()["paths"]
    try:
        import ostra.compute.rehearse  # noqa: F401
    except ModuleNotFoundError:
        assert "/training/simulate" not in paths
    else:
        assert {"/training/simulate", "/training/dataset-quality", "/training/simulate/compare"} <= set(paths)
