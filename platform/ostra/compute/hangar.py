"""Model catalogue: id resolution, hub names, adapter targets, SAE layers, and the held hooked model."""

from __future__ import annotations

import threading

import tiny_hub

# Short id -> what the package knows about the model. "llama-3.2-1b" is the steering
# default and answers to the preview's default hub id, but is served by a tiny model;
# "smollm2-135m" is the one real pretrained model (the main job's default).
_CATALOGUE: dict[str, dict] = {
    "smollm2-135m": {
        "hf_name": tiny_hub.SMOLLM2,
        "aliases": (),
        "sae_layer": 15,  # the middle of its 30 layers
        "lora_target_modules": ["q_proj", "v_proj"],
    },
    "llama-3.2-1b": {
        "hf_name": tiny_hub.NEO,
        "aliases": ("meta-llama/Llama-3.2-1B-Instruct", "meta-llama/Llama-3.2-1B"),
        "sae_layer": 2,
        "lora_target_modules": ["q_proj", "v_proj"],
    },
    "gpt2": {
        "hf_name": tiny_hub.GPT2,
        "aliases": (),
        "sae_layer": 2,
        "lora_target_modules": ["c_attn"],
    },
    # No known adapter targets: callers fall back to their own defaults, which do not fit.
    "pythia-14m": {
        "hf_name": tiny_hub.PYTHIA,
        "aliases": (),
        "sae_layer": 1,
        "lora_target_modules": None,
    },
}

# Module-name endings of attention projections, preferred as adapter targets.
_ATTENTION_PROJECTIONS = (
    "q_proj", "k_proj", "v_proj", "o_proj", "out_proj",
    "c_attn", "query_key_value", "Wqkv", "query", "key", "value",
)

_held_lock = threading.Lock()
_held: dict = {"model_id": None, "model": None}


def _entry(short_id: str) -> dict:
    try:
        return _CATALOGUE[short_id]
    except KeyError:
        raise KeyError(f"unknown short model id {short_id!r}") from None


def resolve_model_id(model_id: str) -> str:
    """The short id for a short id, a hub name or an alias; unknown ids raise ValueError."""
    if model_id in _CATALOGUE:
        return model_id
    wanted = str(model_id).lower()
    for short_id, entry in _CATALOGUE.items():
        names = (entry["hf_name"], *entry["aliases"])
        if wanted in (name.lower() for name in names):
            return short_id
    raise ValueError(f"unknown model id {model_id!r} (known: {', '.join(sorted(_CATALOGUE))})")


def get_hf_name(short_id: str) -> str:
    return _entry(short_id)["hf_name"]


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
    import torch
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


def load_model(model_id: str):
    """The hooked transformer of `model_id`, loaded once and then held by the package.

    Holding one model at a time: loading another id replaces the held one.
    """
    short_id = resolve_model_id(model_id)
    with _held_lock:
        if _held["model_id"] == short_id:
            return _held["model"]
        from ostra.compute.lantern import load_hooked_model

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
