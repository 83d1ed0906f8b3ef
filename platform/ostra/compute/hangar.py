"""Model catalogue and model loading: id resolution, hub names, adapter targets, SAE layers,
hooked-model loading and the hooked model the package holds.

Models come from the Hugging Face hub by their own names, through its standard clients and
cache, or from a local folder: a folder that holds a saved model (its config.json) is an id
of its own, and the catalogue's tiny test models are such folders.
"""

from __future__ import annotations

import threading
from pathlib import Path

import torch

import fetch_models
import tiny_models

DEVICE = "cuda" if torch.cuda.is_available() else "cpu"
DTYPE = torch.float32

# Short id -> what the package knows about the model. "smollm2-135m" is the main job's
# default, "llama-3.2-1b" the preview's and the steering stream's.
_CATALOGUE: dict[str, dict] = {
    "smollm2-135m": {
        "hf_name": "HuggingFaceTB/SmolLM2-135M-Instruct",
        "aliases": (),
        "sae_layer": 15,  # the middle of its 30 layers
        "lora_target_modules": ["q_proj", "v_proj"],
    },
    "llama-3.2-1b": {
        "hf_name": "meta-llama/Llama-3.2-1B-Instruct",
        "aliases": (),
        "sae_layer": 8,  # of 16
        "lora_target_modules": ["q_proj", "v_proj"],
    },
    "pythia-14m": {
        "hf_name": "EleutherAI/pythia-14m",
        "aliases": (),
        "sae_layer": 3,  # of 6
        "lora_target_modules": ["query_key_value"],
    },
    # TransformerLens lists these two by their legacy names, which the hub still serves.
    "distilgpt2": {
        "hf_name": "distilgpt2",
        "aliases": ("distilbert/distilgpt2",),
        "sae_layer": 3,  # of 6
        "lora_target_modules": ["c_attn"],
    },
    "gpt2": {
        "hf_name": "gpt2",
        "aliases": ("openai-community/gpt2",),
        "sae_layer": 6,  # of 12
        "lora_target_modules": ["c_attn"],
    },
    # The tests' own tiny models (tiny_models.py), each loaded from its folder.
    tiny_models.GPT_NEO: {
        "hf_name": str(tiny_models.folder(tiny_models.GPT_NEO)),
        "aliases": (),
        "sae_layer": 2,
        "lora_target_modules": ["q_proj", "v_proj"],
    },
    tiny_models.GPT2: {
        "hf_name": str(tiny_models.folder(tiny_models.GPT2)),
        "aliases": (),
        "sae_layer": 2,
        "lora_target_modules": ["c_attn"],
    },
    # No known adapter targets: callers fall back to their own defaults, which do not fit.
    tiny_models.GPT_NEOX: {
        "hf_name": str(tiny_models.folder(tiny_models.GPT_NEOX)),
        "aliases": (),
        "sae_layer": 1,
        "lora_target_modules": None,
    },
}

# Hub models that TransformerLens does not list but can wrap: Llama-architecture
# checkpoints, whose config it reads from the hub as it does for listed models of that kind.
_UNLISTED_LLAMA_MODELS = ("HuggingFaceTB/SmolLM2-135M-Instruct",)

# Module-name endings of attention projections, preferred as adapter targets.
_ATTENTION_PROJECTIONS = (
    "q_proj", "k_proj", "v_proj", "o_proj", "out_proj",
    "c_attn", "query_key_value", "Wqkv", "query", "key", "value",
)

_held_lock = threading.Lock()
_held: dict = {"model_id": None, "model": None}


def _is_model_folder(name: str) -> bool:
    return (Path(name) / "config.json").is_file()


def _folder_entry(folder: str) -> dict:
    """What a saved model's folder tells: its SAE layer is the middle one; no adapter targets are known."""
    from transformers import AutoConfig

    return {
        "hf_name": folder,
        "aliases": (),
        "sae_layer": AutoConfig.from_pretrained(folder).num_hidden_layers // 2,
        "lora_target_modules": None,
    }


def _entry(short_id: str) -> dict:
    if short_id in _CATALOGUE:
        return _CATALOGUE[short_id]
    if Path(short_id).is_absolute() and _is_model_folder(short_id):
        return _folder_entry(short_id)
    raise KeyError(f"unknown short model id {short_id!r}")


def resolve_model_id(model_id: str) -> str:
    """The short id for a short id, a hub name or an alias, or for a model's folder its absolute
    path; unknown ids raise ValueError."""
    if model_id in _CATALOGUE:
        return model_id
    wanted = str(model_id).lower()
    for short_id, entry in _CATALOGUE.items():
        names = (entry["hf_name"], *entry["aliases"])
        if wanted in (name.lower() for name in names):
            return short_id
    if model_id and _is_model_folder(model_id):
        return str(Path(model_id).resolve())
    raise ValueError(f"unknown model id {model_id!r} (known: {', '.join(sorted(_CATALOGUE))}, or a model's folder)")


def get_hf_name(short_id: str) -> str:
    """The name to load the model by: a hub name, once the hub (or the cache) serves it, or a folder.

    A hub that cannot serve the model, or a tiny model not built yet, raises
    `fetch_models.ModelUnavailable`, one line naming the model and what to do.
    """
    name = _entry(short_id)["hf_name"]
    if short_id in tiny_models.SPECS:
        if not tiny_models.is_built(Path(name).parent):
            raise fetch_models.ModelUnavailable(tiny_models.not_built_text(short_id))
    elif not _is_model_folder(name):
        fetch_models.check(name)
    return name


def get_sae_layer(short_id: str) -> int:
    return _entry(short_id)["sae_layer"]


def get_config(short_id: str) -> dict:
    entry = _entry(short_id)
    return {
        "model_id": short_id,
        "hf_name": entry["hf_name"],
        "sae_layer": entry["sae_layer"],
        "lora_target_modules": list(entry["lora_target_modules"] or []),
    }


def get_lora_target_modules(short_id: str) -> list[str]:
    targets = _entry(short_id)["lora_target_modules"]
    if not targets:
        raise LookupError(f"no LoRA target modules known for {short_id!r}")
    return list(targets)


def infer_lora_target_modules(model) -> list[str]:
    """Adapter targets read off a loaded model: its attention projections, else every linear layer.

    Linear means `torch.nn.Linear` or the Conv1D of GPT-2-style models; the output
    head is never a target.
    """
    from transformers.pytorch_utils import Conv1D

    head = model.get_output_embeddings() if hasattr(model, "get_output_embeddings") else None
    names: list[str] = []
    for full_name, module in model.named_modules():
        if module is head or not isinstance(module, (torch.nn.Linear, Conv1D)):
            continue
        leaf = full_name.rsplit(".", 1)[-1]
        if leaf not in names:
            names.append(leaf)
    attention = [name for name in names if name in _ATTENTION_PROJECTIONS]
    if attention:
        return attention
    if not names:
        raise ValueError(f"no linear layers to adapt in {type(model).__name__}")
    return names


def _list_with_transformer_lens(name: str) -> None:
    """Add `name` to TransformerLens' official names when it is a model folder or a real hub
    name that TransformerLens lacks but can wrap.

    `HookedTransformer.from_pretrained` refuses names off that list; for a folder it reads
    the config and weights from the folder. The name stays listed for the process: the
    preview's own later `from_pretrained` of its updated model relies on that.
    """
    from transformer_lens import supported_models

    wrappable = name in _UNLISTED_LLAMA_MODELS or _is_model_folder(name)
    if wrappable and name not in supported_models.OFFICIAL_MODEL_NAMES:
        supported_models.OFFICIAL_MODEL_NAMES.append(name)


def load_hooked_model(hf_name: str):
    """A TransformerLens HookedTransformer of `hf_name` (a hub name or a folder) on DEVICE, in eval mode."""
    from transformer_lens import HookedTransformer

    _list_with_transformer_lens(hf_name)
    model = HookedTransformer.from_pretrained(hf_name, dtype=DTYPE, device=DEVICE)
    model.eval()
    return model


def load_model(model_id: str):
    """The hooked transformer of `model_id`, loaded once and then held by the package.

    Holding one model at a time: loading another id replaces the held one.
    """
    short_id = resolve_model_id(model_id)
    with _held_lock:
        if _held["model_id"] == short_id:
            return _held["model"]
        model = load_hooked_model(get_hf_name(short_id))
        _held.update(model_id=short_id, model=model)
        return model


def get_loaded_model():
    """The model the package holds, or None."""
    return _held["model"]


def get_loaded_model_id():
    """The short id of the held model, or None."""
    return _held["model_id"]


def unload_model() -> None:
    """Drop the held model (tests use it to start from a package that holds nothing)."""
    with _held_lock:
        _held.update(model_id=None, model=None)
