"""Calibration of a base and a fine-tuned causal LM: expected calibration error of next-token predictions."""

from __future__ import annotations

import torch

N_BINS = 10
LOW_CONFIDENCE = 0.25
MAX_TOKENS = 512


def _predictions(model, tokenizer, device: str, text: str) -> tuple[torch.Tensor, torch.Tensor]:
    """Per position: the top probability and whether the top token is the actual next one."""
    ids = tokenizer(text, return_tensors="pt", truncation=True, max_length=MAX_TOKENS)["input_ids"].to(device)
    if ids.shape[1] < 2:
        return torch.empty(0), torch.empty(0, dtype=torch.bool)
    probs = torch.softmax(model(input_ids=ids).logits[0, :-1].float(), dim=-1)
    confidence, predicted = probs.max(dim=-1)
    return confidence.cpu(), (predicted == ids[0, 1:]).cpu()


def _joined(parts: list[torch.Tensor], dtype: torch.dtype) -> torch.Tensor:
    return torch.cat(parts) if parts else torch.empty(0, dtype=dtype)


def _ece(confidence: torch.Tensor, correct: torch.Tensor) -> float:
    if confidence.numel() == 0:
        return 0.0
    bins = torch.clamp((confidence * N_BINS).long(), max=N_BINS - 1)
    total = 0.0
    for b in range(N_BINS):
        mask = bins == b
        if mask.any():
            gap = correct[mask].float().mean() - confidence[mask].mean()
            total += float(gap.abs()) * int(mask.sum()) / confidence.numel()
    return total


def run_calibration_for_models(
    base_model, ft_model, tokenizer, device, eval_prompts, eval_categories, ft_outputs
) -> dict:
    """ECE of both models over each prompt followed by the fine-tuned model's output for it.

    Rows whose mean top-token confidence under the fine-tuned model is below
    LOW_CONFIDENCE are listed (by prompt index) in "low_confidence_rows".
    """
    per_model = {"base": ([], []), "ft": ([], [])}
    per_category: dict[str, dict] = {}
    low_confidence_rows = []
    with torch.no_grad():
        for i, prompt in enumerate(eval_prompts):
            output = ft_outputs[i] if i < len(ft_outputs) else ""
            text = f"{prompt} {output}" if output else prompt
            category = str(eval_categories[i]) if i < len(eval_categories) else "eval"
            bucket = per_category.setdefault(category, {"base": ([], []), "ft": ([], []), "n_rows": 0})
            bucket["n_rows"] += 1
            for key, model in (("base", base_model), ("ft", ft_model)):
                confidence, correct = _predictions(model, tokenizer, device, text)
                for store in (per_model[key], bucket[key]):
                    store[0].append(confidence)
                    store[1].append(correct)
                if key == "ft" and confidence.numel() and float(confidence.mean()) < LOW_CONFIDENCE:
                    low_confidence_rows.append(i)

    def summary(store) -> tuple[float, float]:
        confidence, correct = _joined(store[0], torch.float32), _joined(store[1], torch.bool)
        mean_conf = float(confidence.mean()) if confidence.numel() else 0.0
        return round(_ece(confidence, correct), 4), round(mean_conf, 4)

    base_ece, base_conf = summary(per_model["base"])
    ft_ece, ft_conf = summary(per_model["ft"])
    return {
        "base_ece": base_ece,
        "ft_ece": ft_ece,
        "ece_delta": round(ft_ece - base_ece, 4),
        "base_mean_confidence": base_conf,
        "ft_mean_confidence": ft_conf,
        "per_category": {
            name: {"base_ece": summary(b["base"])[0], "ft_ece": summary(b["ft"])[0], "n_rows": b["n_rows"]}
            for name, b in per_category.items()
        },
        "low_confidence_rows": low_confidence_rows,
        "n_rows": len(eval_prompts),
    }
