"""Hooked-model loading settings, prompt formatting, chat generation and the logit lens."""

from __future__ import annotations

import torch

import tiny_hub
from ostra.compute.hangar import load_model

__all__ = ["DEVICE", "DTYPE", "load_model", "load_hooked_model", "_format_prompt", "run_chat", "run_logit_lens"]

DEVICE = "cuda" if torch.cuda.is_available() else "cpu"
DTYPE = torch.float32


# Hub models that TransformerLens does not list but can wrap: Llama-architecture
# checkpoints, whose config it reads from the hub as it does for listed models of that kind.
_UNLISTED_LLAMA_MODELS = (tiny_hub.SMOLLM2,)


def _list_with_transformer_lens(hf_name: str) -> None:
    """Add `hf_name` to TransformerLens' official names when it is one of ours it lacks.

    `HookedTransformer.from_pretrained` refuses names off that list. The name stays
    listed for the process: the preview's own later `from_pretrained` of its updated
    model relies on that.
    """
    from transformer_lens import supported_models

    if hf_name in _UNLISTED_LLAMA_MODELS and hf_name not in supported_models.OFFICIAL_MODEL_NAMES:
        supported_models.OFFICIAL_MODEL_NAMES.append(hf_name)


def load_hooked_model(hf_name: str):
    """A TransformerLens HookedTransformer of the hub model `hf_name` on DEVICE, in eval mode."""
    from transformer_lens import HookedTransformer

    _list_with_transformer_lens(hf_name)
    model = HookedTransformer.from_pretrained(hf_name, dtype=DTYPE, device=DEVICE)
    model.eval()
    return model


def _device_of(model) -> torch.device:
    return next(model.parameters()).device


def _format_prompt(model, prompt: str) -> str:
    """The prompt as one user turn: the tokenizer's chat template when it has one."""
    tokenizer = model.tokenizer
    if getattr(tokenizer, "chat_template", None):
        return tokenizer.apply_chat_template(
            [{"role": "user", "content": prompt}], tokenize=False, add_generation_prompt=True
        )
    return f"User: {prompt}\nAssistant:"


def run_chat(prompt: str, model_id: str, max_new_tokens: int = 200, temperature: float = 0.7) -> str:
    """The model's reply to `prompt` (sampled; greedy when temperature <= 0), without the prompt."""
    model = load_model(model_id)
    tokenizer = model.tokenizer
    ids = tokenizer(_format_prompt(model, prompt), return_tensors="pt")["input_ids"].to(_device_of(model))
    room = model.cfg.n_ctx - ids.shape[1]
    if max_new_tokens <= 0 or room <= 0:
        return ""
    with torch.no_grad():
        out = model.generate(
            ids,
            max_new_tokens=min(max_new_tokens, room),
            do_sample=temperature > 0,
            temperature=max(temperature, 1e-6),
            stop_at_eos=tokenizer.eos_token_id is not None,
            verbose=False,
        )
    return tokenizer.decode(out[0, ids.shape[1]:].tolist(), skip_special_tokens=True)


def run_logit_lens(prompt: str, model_id: str, top_k: int = 5) -> list[dict]:
    """Per layer, the top next-token predictions read from the residual stream at the last position.

    Rows: {"layer", "top_tokens": [{"token", "token_id", "prob"}, ...]}, most probable first.
    """
    model = load_model(model_id)
    tokens = model.to_tokens(prompt)
    names = [f"blocks.{layer}.hook_resid_post" for layer in range(model.cfg.n_layers)]
    with torch.no_grad():
        _, cache = model.run_with_cache(tokens, names_filter=names, return_type=None)
        rows = []
        for layer, name in enumerate(names):
            resid = cache[name][:, -1:, :]
            probs = torch.softmax(model.unembed(model.ln_final(resid))[0, -1].float(), dim=-1)
            top = torch.topk(probs, k=min(top_k, probs.numel()))
            rows.append({
                "layer": layer,
                "top_tokens": [
                    {"token": model.tokenizer.decode([idx]), "token_id": idx, "prob": float(p)}
                    for p, idx in zip(top.values.tolist(), top.indices.tolist())
                ],
            })
    return rows
