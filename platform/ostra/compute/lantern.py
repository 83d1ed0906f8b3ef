"""Hooked models as the package loads them (`hangar` owns the loading), prompt formatting, chat
generation and the logit lens."""

from __future__ import annotations

import torch

from ostra.compute.hangar import DEVICE, DTYPE, load_hooked_model, load_model

__all__ = ["DEVICE", "DTYPE", "load_model", "load_hooked_model", "_format_prompt", "run_chat", "run_logit_lens"]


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
