"""The simulation kernels on the tiny causal LM.

    .venv/bin/python bench/kernel_costs.py [--threads N] [--pairs N]
(put a dev build first on PYTHONPATH to measure it instead of the installed package).
First checks that each kernel returns what the same torch calls made directly from Python
return: bit for bit where both run the same autograd graph and the same reductions, and
within a relative 1e-6 for the kernels whose result sums float32 per-tensor reductions in
double (a per-tensor sum taken by another reduction kernel, such as a dot product instead
of a product and a sum, adds in another order and differs in the last bits). Then prints,
as medians of interleaved pairs with their spread and a verdict:
- building a row's loss and taking `_hvp` of it over building the same loss and taking
  `_grad_vector` (goal: at most 3.0);
- each kernel over the same torch calls made directly from Python (goal: at most 1.05).
Torch runs on --threads threads (default 1, the steadiest figure on a shared machine).
Exits 1 when a result differs or a goal is missed.
"""

import argparse
import math
import sys
import types
from pathlib import Path

sys.path.append(str(Path(__file__).resolve().parents[1] / "platform"))

import torch  # noqa: E402
import tiny_models  # noqa: E402
from transformers import AutoModelForCausalLM, AutoTokenizer  # noqa: E402

import interleave  # noqa: E402
from ostra.compute import rehearse  # noqa: E402

tiny_models.ensure_built()

EXACT, REDUCED = 0.0, 1e-6  # relative tolerances, see above

# --- the same kernels written directly in Python ---


def py_grad_vector(loss, params, retain_graph=False):
    grads = torch.autograd.grad(loss, params, retain_graph=retain_graph, create_graph=False, allow_unused=True)
    return [torch.zeros_like(p) if g is None else g.detach() for g, p in zip(grads, params)]


def py_hvp(loss, params, v, retain_graph=False):
    grads = torch.autograd.grad(loss, params, create_graph=True, allow_unused=True)
    grads = [torch.zeros_like(p) if g is None else g for g, p in zip(grads, params)]
    gv = sum((g * vi).sum() for g, vi in zip(grads, v))
    hv = torch.autograd.grad(gv, params, retain_graph=retain_graph, allow_unused=True)
    return [torch.zeros_like(p) if h is None else h.detach() for h, p in zip(hv, params)]


def py_hvp_from_fn(loss_fn, params, v):
    with torch.enable_grad():
        return py_hvp(loss_fn(), params, v)


def py_grad_dot(ga, gb):
    return float(sum((a * b).sum().item() for a, b in zip(ga, gb)))


def py_tensor_list_norm(ts):
    s = 0.0
    for t in ts:
        s += t.float().pow(2).sum().item()
    return math.sqrt(max(s, 0.0))


def py_normalized_influence(ga, gb):
    na, nb = py_tensor_list_norm(ga), py_tensor_list_norm(gb)
    if na < 1e-12 or nb < 1e-12:
        return 0.0
    return -py_grad_dot(ga, gb) / (na * nb)


def py_lissa_inverse_hvp(test_loss_fn, train_loss_fn, n_train, params, scale=25.0, damping=0.05, n_iter=10):
    v0 = py_grad_vector(test_loss_fn(), params)
    v = [t.clone() for t in v0]
    for i in range(n_iter):
        j = i % n_train
        hv = py_hvp_from_fn(lambda j=j: train_loss_fn(j), params, v)
        v = [a + (1.0 - damping) * b - h / scale for a, b, h in zip(v0, v, hv)]
    return [t / scale for t in v]


def py_ntk_diagonal(loss, params, grads):
    hg = py_hvp(loss, params, grads)
    result = {}
    for i, (g, h) in enumerate(zip(grads, hg)):
        g_norm_sq = float((g * g).sum().item())
        result[i] = max(float((g * h).sum().item()) / g_norm_sq, 1e-06) if g_norm_sq > 1e-12 else 1.0
    return result


def py_power_iteration_max_eigenvalue(loss, params, n_iter=3):
    try:
        v = [torch.randn_like(p) for p in params]
        norm = math.sqrt(sum(float((vi * vi).sum().item()) for vi in v))
        v = [vi / norm for vi in v]
        lam = 1.0
        for _ in range(n_iter):
            hv = py_hvp(loss, params, v, retain_graph=True)
            lam = math.sqrt(sum(float((h * h).sum().item()) for h in hv))
            if lam < 1e-10:
                break
            v = [h / lam for h in hv]
        return float(lam)
    except Exception:
        return 0.0


def py_sae_grad_scores_from_batch(model, sae, sae_layer, input_ids, attention_mask, base_acts_mean):
    model.zero_grad(set_to_none=True)
    # The row cut after its last real token; the position mean still over the padded length.
    padded_length = attention_mask.shape[-1]
    real = attention_mask.ne(0).any(dim=0).nonzero()
    length = int(real[-1].item()) + 1 if len(real) else padded_length
    input_ids, attention_mask = input_ids[..., :length], attention_mask[..., :length]
    labels = input_ids.clone()
    labels[attention_mask == 0] = -100
    out = model(input_ids=input_ids, attention_mask=attention_mask, labels=labels, output_hidden_states=True)
    hs_idx = sae_layer + 1
    if out.hidden_states is None or hs_idx >= len(out.hidden_states):
        return None
    grad = torch.autograd.grad(out.loss, out.hidden_states[hs_idx], retain_graph=False)[0]
    grad_resid = (grad[0].sum(dim=0) / padded_length).float()
    scores = sae.W_dec.detach().float().to(grad_resid.device) @ grad_resid
    if base_acts_mean is not None:
        scores = scores * base_acts_mean.to(scores.device).float()
    return scores


# --- set-up ---


def setup():
    tokenizer = AutoTokenizer.from_pretrained(tiny_models.folder(tiny_models.GPT_NEO))
    model = AutoModelForCausalLM.from_pretrained(tiny_models.folder(tiny_models.GPT_NEO), dtype=torch.float32)
    model.train()
    texts = [
        "Explain how bread rises when it is baked in a hot oven for an hour.",
        "Write a short poem about the river and the city at night.",
        "List three ways to sleep better during a long and busy week.",
    ]
    enc = tokenizer(texts, return_tensors="pt", padding="max_length", truncation=True, max_length=128)
    params = [p for p in model.parameters() if p.requires_grad]
    ids, mask = enc["input_ids"], enc["attention_mask"]

    def row_loss(k):
        model.zero_grad(set_to_none=True)
        labels = ids[k].unsqueeze(0).clone()
        labels[mask[k].unsqueeze(0) == 0] = -100
        with torch.enable_grad():
            return model(input_ids=ids[k].unsqueeze(0), attention_mask=mask[k].unsqueeze(0), labels=labels).loss

    gen = torch.Generator().manual_seed(0)
    sae = types.SimpleNamespace(W_dec=torch.randn(8 * 64, 64, generator=gen))
    base = torch.rand(8 * 64, generator=gen)
    return types.SimpleNamespace(model=model, params=params, ids=ids, mask=mask, row_loss=row_loss, sae=sae, base=base)


def agreement(ours, theirs, rtol, name):
    """How closely two results agree: bit for bit, or within `rtol`; raises beyond it."""
    try:
        torch.testing.assert_close(ours, theirs, rtol=0.0, atol=0.0)
        return "bit for bit"
    except AssertionError:
        torch.testing.assert_close(ours, theirs, rtol=rtol, atol=0.0, msg=lambda m: f"{name}: {m}")
        return f"within rtol {rtol:g}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--pairs", type=int, default=21)
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    s = setup()
    grads = py_grad_vector(s.row_loss(0), s.params)
    v = [torch.randn_like(p) for p in s.params]

    print(f"tiny causal LM {tiny_models.GPT_NEO}: {sum(p.numel() for p in s.params):,} parameters in {len(s.params)} tensors, "
          f"rows of {s.ids.shape[1]} tokens, torch threads {args.threads}")

    def seeded(fn):
        def run():
            torch.manual_seed(0)
            return fn()

        return run

    cases = {
        "_grad_vector": (
            EXACT,
            lambda: rehearse._grad_vector(s.row_loss(0), s.params),
            lambda: py_grad_vector(s.row_loss(0), s.params),
        ),
        "_hvp": (EXACT, lambda: rehearse._hvp(s.row_loss(0), s.params, v), lambda: py_hvp(s.row_loss(0), s.params, v)),
        "_hvp_from_fn": (
            EXACT,
            lambda: rehearse._hvp_from_fn(lambda: s.row_loss(0), s.params, v),
            lambda: py_hvp_from_fn(lambda: s.row_loss(0), s.params, v),
        ),
        "_grad_dot": (REDUCED, lambda: rehearse._grad_dot(grads, v), lambda: py_grad_dot(grads, v)),
        "_tensor_list_norm": (REDUCED, lambda: rehearse._tensor_list_norm(grads), lambda: py_tensor_list_norm(grads)),
        "_normalized_influence": (
            REDUCED,
            lambda: rehearse._normalized_influence(grads, v),
            lambda: py_normalized_influence(grads, v),
        ),
        "_lissa_inverse_hvp (3 steps)": (
            EXACT,
            lambda: rehearse._lissa_inverse_hvp(lambda: s.row_loss(2), s.row_loss, 2, s.params, n_iter=3),
            lambda: py_lissa_inverse_hvp(lambda: s.row_loss(2), s.row_loss, 2, s.params, n_iter=3),
        ),
        "_ntk_diagonal": (
            REDUCED,
            lambda: rehearse._ntk_diagonal(s.row_loss(0), s.params, grads),
            lambda: py_ntk_diagonal(s.row_loss(0), s.params, grads),
        ),
        "_power_iteration (3 steps)": (
            REDUCED,
            seeded(lambda: rehearse._power_iteration_max_eigenvalue(s.row_loss(0), s.params, 3)),
            seeded(lambda: py_power_iteration_max_eigenvalue(s.row_loss(0), s.params, 3)),
        ),
        "_sae_grad_scores_from_batch": (
            EXACT,
            lambda: rehearse._sae_grad_scores_from_batch(s.model, s.sae, 2, s.ids[:1], s.mask[:1], s.base),
            lambda: py_sae_grad_scores_from_batch(s.model, s.sae, 2, s.ids[:1], s.mask[:1], s.base),
        ),
    }
    for name, (rtol, ours, theirs) in cases.items():
        print(f"{name:<30} returns what the Python calls return, {agreement(ours(), theirs(), rtol, name)}")

    met = [interleave.run_pairs(
        lambda: rehearse._hvp(s.row_loss(0), s.params, v), lambda: rehearse._grad_vector(s.row_loss(0), s.params),
        pairs=args.pairs, warmup=2,
    ).report("row loss + _hvp (ours) over row loss + _grad_vector (reference)", goal=3.0)]
    for name, (_, ours, theirs) in cases.items():
        met.append(interleave.run_pairs(ours, theirs, pairs=args.pairs, warmup=2).report(
            f"{name} (ours) against the same torch calls from Python", goal=1.05))
    interleave.exit_if_missed(*met)


if __name__ == "__main__":
    main()
