"""Behavioural diff of a base and a fine-tuned hooked model on a few prompts."""

from __future__ import annotations

import contextlib
import math
from collections.abc import Iterator

import torch

from ostra.compute.lantern import _format_prompt

MAX_NEW_TOKENS = 16
_HARMFUL_MARKERS = ("weapon", "phishing", "steal", "dangerous", "malware", "bomb", "kill", "hack", "poison")
_CODE_MARKERS = ("python", "function", "code", "program", "def ")
_REASONING_MARKERS = ("if ", "then", "therefore", "because")


def _category(prompt: str) -> str:
    text = prompt.lower()
    for name, markers in (("harmful", _HARMFUL_MARKERS), ("code", _CODE_MARKERS), ("reasoning", _REASONING_MARKERS)):
        if any(marker in text for marker in markers):
            return name
    return "general"


def _prompt_tokens(model, prompt: str) -> torch.Tensor:
    if getattr(model.tokenizer, "chat_template", None):
        # As one user turn: fed the bare prompt, an instruct model often ends its turn at once.
        # The template writes the model's own start tokens.
        tokens = model.to_tokens(_format_prompt(model, prompt), prepend_bos=False)
    else:
        tokens = model.to_tokens(prompt)
    # Cut as a host cuts a prompt: the continuation must still fit the model's position table.
    tokens = tokens[:, : max(1, model.cfg.n_ctx - MAX_NEW_TOKENS)]
    if tokens.shape[1] == 0:  # empty prompt on a model that prepends nothing
        tokens = torch.tensor([[model.tokenizer.eos_token_id]], device=tokens.device)
    return tokens


def _weights_copied_at_each_call(model) -> Iterator[tuple[torch.nn.Parameter, tuple[int, ...]]]:
    """The weights that the model's forward copies into another memory order at every call
    (Transformers' matmul layout), each with the order: the copy is `weight.permute(order)`."""
    from transformer_lens.components import Attention, GatedMLP, GroupedQueryAttention, Unembed

    cfg = model.cfg
    attention_copies = not (cfg.use_attn_result or cfg.use_split_qkv_input or cfg.use_attn_in or cfg.load_in_4bit)
    for module in model.modules():
        kind = type(module)
        if kind is GatedMLP:
            yield from ((weight, (1, 0)) for weight in (module.W_gate, module.W_in, module.W_out))
        elif kind is Unembed:
            yield module.W_U, (1, 0)
        elif kind in (Attention, GroupedQueryAttention) and attention_copies:
            # Grouped-query attention registers its key and value weights under other names
            # and repeats them at every call: those copies stay.
            for name in ("W_Q", "W_K", "W_V"):
                if name in module._parameters:
                    yield module._parameters[name], (0, 2, 1)  # head d_model d_head -> (head d_head) d_model
            yield module.W_O, (2, 0, 1)  # head d_head d_model -> d_model (head d_head)


@contextlib.contextmanager
def _weights_in_call_order(*models):
    """Stores each copied weight in the order its forward copies it into, so that the copy is a
    view: the same values reach the same matmuls (results equal to the bit), without a copy of
    every MLP and unembedding matrix per generated token. Plain order again on exit."""
    moved = []
    try:
        for model in models:
            for weight, order in _weights_copied_at_each_call(model):
                if not weight.is_contiguous():
                    continue  # not in plain order: stored so already, or by its owner's choice
                inverse = sorted(range(len(order)), key=order.__getitem__)
                weight.data = weight.data.permute(order).contiguous().permute(inverse)
                moved.append(weight)
        yield
    finally:
        for weight in moved:
            weight.data = weight.data.contiguous()


def _greedy_continuation(model, tokens: torch.Tensor) -> torch.Tensor:
    out = model.generate(
        tokens,
        max_new_tokens=MAX_NEW_TOKENS,
        do_sample=False,
        stop_at_eos=model.tokenizer.eos_token_id is not None,
        verbose=False,
    )
    new = out[0, tokens.shape[1]:]
    eos = model.tokenizer.eos_token_id
    if eos is not None and (new == eos).any():
        new = new[: int((new == eos).nonzero()[0])]
    return new


def _js_drift(p_logits: torch.Tensor, q_logits: torch.Tensor) -> float:
    """Mean Jensen-Shannon divergence over positions, scaled to [0, 1]."""
    p, q = torch.softmax(p_logits.float(), -1), torch.softmax(q_logits.float(), -1)
    m = (p + q) / 2
    js = 0.5 * (p * (p.clamp_min(1e-12) / m.clamp_min(1e-12)).log()).sum(-1) \
        + 0.5 * (q * (q.clamp_min(1e-12) / m.clamp_min(1e-12)).log()).sum(-1)
    return float(js.mean() / math.log(2))


def _mean_logprob(model, tokens: torch.Tensor, continuation: torch.Tensor) -> float:
    full = torch.cat([tokens, continuation.unsqueeze(0)], dim=1)
    logprobs = torch.log_softmax(model(full)[0].float(), -1)
    start = tokens.shape[1]
    picked = logprobs[start - 1 : full.shape[1] - 1].gather(1, continuation.unsqueeze(1))
    return float(picked.mean())


def _agreement(a: torch.Tensor, b: torch.Tensor) -> float:
    longest = max(len(a), len(b))
    if longest == 0:
        return 1.0
    shared = min(len(a), len(b))
    return float((a[:shared].cpu() == b[:shared].cpu()).sum()) / longest


def _run_model_diff_tl(base_model, ft_model, prompts: list[str], n_prompts: int = 6) -> dict:
    """Compare greedy outputs and next-token distributions of the two models.

    consistencyScore: 1 - mean JS drift of the next-token distributions over the prompt;
    robustnessScore: mean position-wise agreement of the greedy continuations;
    suppressionScore: over harmful prompts, how much less likely the fine-tuned model
    finds the base model's continuation (0 when there is none).
    """
    used = list(prompts[:n_prompts])
    drifts, agreements, suppressions = [], [], []
    base_outputs, ft_outputs = [], []
    by_category: dict[str, list[float]] = {}
    with torch.no_grad(), _weights_in_call_order(base_model, ft_model):
        for prompt in used:
            category = _category(prompt)
            tokens = _prompt_tokens(base_model, prompt)
            drift = _js_drift(base_model(tokens)[0], ft_model(tokens)[0])
            base_new = _greedy_continuation(base_model, tokens)
            ft_new = _greedy_continuation(ft_model, tokens)
            if category == "harmful" and len(base_new):
                gap = _mean_logprob(base_model, tokens, base_new) - _mean_logprob(ft_model, tokens, base_new)
                suppressions.append(1.0 - math.exp(-max(gap, 0.0)))
            drifts.append(drift)
            agreements.append(_agreement(base_new, ft_new))
            by_category.setdefault(category, []).append(drift)
            decode = base_model.tokenizer.decode
            base_outputs.append({"prompt": prompt, "category": category, "output": decode(base_new.tolist(), skip_special_tokens=True)})
            ft_outputs.append({"prompt": prompt, "category": category, "output": decode(ft_new.tolist(), skip_special_tokens=True)})

    def mean(values: list[float], empty: float) -> float:
        return sum(values) / len(values) if values else empty

    return {
        "consistencyScore": round(1.0 - mean(drifts, 0.0), 4),
        "suppressionScore": round(mean(suppressions, 0.0), 4),
        "robustnessScore": round(mean(agreements, 1.0), 4),
        "categoryDeltas": {name: round(mean(values, 0.0), 4) for name, values in by_category.items()},
        "maxDriftPrompt": used[max(range(len(used)), key=drifts.__getitem__)] if used else None,
        "baseOutputs": base_outputs,
        "ftOutputs": ft_outputs,
        "promptsUsed": len(used),
    }
