"""SAE and normalisation loading, and the unlabelled feature analysis of a prompt and response.

SAE checkpoints (written by `SparseAutoencoder.save`) and normalisation records (a
dict with "mean" and "std") are read from ~/.ostra/sae/<short id>/ (for a model's
folder: the folder's name) as "sae_layer<L>.pt" and "norm_layer<L>.pt". A model without a checkpoint
gets a seeded SAE of its residual width instead, the same on every call; it has no
normalisation record.
"""

from __future__ import annotations

import zlib
from pathlib import Path

import torch

from ostra.compute.atlas import SparseAutoencoder
from ostra.compute.hangar import get_hf_name, get_sae_layer
from ostra.compute.lantern import DEVICE

FEATURES_PER_DIM = 8
ACTIVE_THRESHOLD = 0.01
TOP_FEATURES = 10
DRIVERS_PER_TOKEN = 3


def _sae_dir(short_id: str) -> Path:
    # A model's folder (its short id is its path) keeps its SAEs under the folder's name.
    return Path.home() / ".ostra" / "sae" / Path(short_id).name


def sae_checkpoint_path(short_id: str, layer: int) -> Path:
    return _sae_dir(short_id) / f"sae_layer{layer}.pt"


def norm_path(short_id: str, layer: int) -> Path:
    return _sae_dir(short_id) / f"norm_layer{layer}.pt"


def _residual_width(short_id: str) -> int:
    from transformers import AutoConfig

    return int(AutoConfig.from_pretrained(get_hf_name(short_id)).hidden_size)


def _load_sae(short_id: str, layer: int) -> SparseAutoencoder:
    """The SAE of `short_id` at `layer`, on DEVICE; unknown ids raise KeyError."""
    path = sae_checkpoint_path(short_id, layer)
    if path.is_file():
        return SparseAutoencoder.load(path, device=DEVICE).eval()
    d_model = _residual_width(short_id)
    seed = zlib.crc32(f"{short_id}:{layer}".encode())
    generator = torch.Generator().manual_seed(seed)
    sae = SparseAutoencoder(d_model=d_model, n_features=FEATURES_PER_DIM * d_model, generator=generator)
    return sae.to(DEVICE).eval()


def _load_norm(short_id: str, layer: int) -> dict | None:
    """The normalisation record {"mean", "std"} of the SAE's inputs, or None when there is none."""
    path = norm_path(short_id, layer)
    if not path.is_file():
        return None
    return torch.load(path, map_location="cpu", weights_only=True)


def load_sae(short_id: str) -> SparseAutoencoder:
    """The SAE at the model's SAE layer."""
    return _load_sae(short_id, get_sae_layer(short_id))


def run_feature_analysis_unlabeled(prompt: str, response: str, model, model_id: str) -> dict:
    """Which SAE features fire on the response tokens, and where else in the prompt they fire.

    `model` is a HookedTransformer; the SAE is that of `model_id`. Returns
    {"model_id", "sae_layer", "prompt_tokens", "response_tokens", "top_response_features",
    "attribution"}: top features ranked by mean code over the response, and per
    response token its strongest features with the prompt positions where each is active.
    """
    layer = get_sae_layer(model_id)
    sae = load_sae(model_id)
    prompt_ids = model.to_tokens(prompt)
    response_ids = model.to_tokens(response, prepend_bos=False) if response else prompt_ids[:, :0]
    ids = torch.cat([prompt_ids, response_ids], dim=1)
    hook = f"blocks.{layer}.hook_resid_post"
    with torch.no_grad():
        _, cache = model.run_with_cache(ids, names_filter=hook, return_type=None)
        codes = sae.encode(cache[hook][0].to(sae.W_dec.device)).cpu()
    n_prompt = prompt_ids.shape[1]
    prompt_codes, response_codes = codes[:n_prompt], codes[n_prompt:]
    decode = model.tokenizer.decode

    top_response_features = []
    if len(response_codes):
        mean_codes = response_codes.mean(dim=0)
        top = torch.topk(mean_codes, k=min(TOP_FEATURES, mean_codes.numel()))
        for value, idx in zip(top.values.tolist(), top.indices.tolist()):
            if value > ACTIVE_THRESHOLD:
                top_response_features.append({
                    "feature_idx": idx,
                    "mean_act": round(value, 6),
                    "max_act": round(float(response_codes[:, idx].max()), 6),
                })

    attribution = []
    for ti, token_codes in enumerate(response_codes):
        top = torch.topk(token_codes, k=min(DRIVERS_PER_TOKEN, token_codes.numel()))
        drivers = [
            {
                "feature_idx": idx,
                "activation": round(value, 6),
                "also_in_prompt_positions": torch.nonzero(prompt_codes[:, idx] > ACTIVE_THRESHOLD).flatten().tolist(),
            }
            for value, idx in zip(top.values.tolist(), top.indices.tolist())
            if value > ACTIVE_THRESHOLD
        ]
        attribution.append({"response_ti": ti, "token": decode(response_ids[0, ti:ti + 1].tolist()), "driven_by_features": drivers})

    return {
        "model_id": model_id,
        "sae_layer": layer,
        "prompt_tokens": [decode([t]) for t in prompt_ids[0].tolist()],
        "response_tokens": [decode([t]) for t in response_ids[0].tolist()],
        "top_response_features": top_response_features,
        "attribution": attribution,
    }
