"""run_headscan: what scoring adds to the forward pass, and _score_head against the best
plain NumPy/torch scoring.

    .venv/bin/python bench/headscan.py [--threads N] [--pairs N]
(put a dev build first on PYTHONPATH to measure it instead of the installed package).
On the 4-layer tiny GPT-Neo and a prompt of about 300 tokens with repeats it prints, each
as the median of interleaved pairs with its spread and a verdict:
  - what run_headscan does after the forward pass (scoring, ranking, the result; timed on
    the replayed pattern cache) over the forward pass with the pattern-only cache
    (goal: at most 0.10);
  - the scores of every head by _score_head against `numpy_scores`, the definitions as a
    competent NumPy/torch version writes them (equal ids grouped once, the pattern entries
    of all heads gathered with one fancy index), checked bit for bit equal first
    (goal: ours no slower, speed-up >= 1). Ours pays for finding the repeat pairs once
    per head, the reference once per prompt.
Torch runs on --threads threads (default 1), so that a busy machine does not swamp the
forward pass with thread contention. Exits 1 when a goal is missed.
"""

import argparse
import sys
from pathlib import Path

BENCH_DIR = Path(__file__).resolve().parent
sys.path.append(str(BENCH_DIR.parent / "platform"))

import numpy as np  # noqa: E402
import torch  # noqa: E402

import interleave  # noqa: E402
import tiny_models  # noqa: E402
from ostra.compute import hangar, headscan  # noqa: E402

tiny_models.ensure_built()

PROMPT = " ".join(
    ["The capital of France is Paris.", "The quick brown fox jumps over the lazy dog.",
     "Once upon a time there was a little girl who lived in a small house near the woods."] * 8
)


class Replayed:
    """The model with its tokens and its pattern cache already computed: run_headscan on it
    does only what follows the forward pass (the scoring, the rankings, the result)."""

    def __init__(self, model, tokens, cache):
        self.cfg = model.cfg
        self._tokens = tokens
        self._cache = cache

    def to_tokens(self, prompt):
        return self._tokens

    def run_with_cache(self, tokens, names_filter):
        return None, self._cache


def repeat_pairs(token_ids):
    """The query and key-after-copy positions (q, j + 1) of every pair j < q of equal ids,
    ordered by q, then j (the order of the definition's double loop), found with NumPy."""
    ids = np.asarray(token_ids)
    order = np.argsort(ids, kind="stable")  # positions grouped by id, ascending within a group
    grouped = ids[order]
    starts = np.flatnonzero(np.r_[True, grouped[1:] != grouped[:-1]])
    group_start = np.repeat(starts, np.diff(np.r_[starts, len(ids)]))
    copies = np.arange(len(ids)) - group_start  # earlier copies of each grouped position
    queries = np.repeat(order, copies)
    nth_copy = np.arange(copies.sum()) - np.repeat(np.cumsum(copies) - copies, copies)
    keys = order[np.repeat(group_start, copies) + nth_copy]
    by_query = np.argsort(queries, kind="stable")
    return queries[by_query], keys[by_query] + 1


def numpy_scores(heads, token_ids):
    """(sink, induction) of each [query, key] pattern in `heads`, as _score_head defines them.

    The entries of all heads are gathered with one flat index; the sums run in float64 in
    the definition's order (cumsum accumulates in order), so the scores are bit for bit
    the definition's. The sink is torch's float32 mean, as the definition reads."""
    sinks = [p[1:, 0].mean().item() if p.shape[0] > 1 else p[0, 0].item() for p in heads]
    queries, keys = repeat_pairs(token_ids)
    if len(queries) == 0:
        return [(sink, 0.0) for sink in sinks]
    flat = queries * heads[0].shape[1] + keys
    entries = np.stack([p.numpy().reshape(-1).take(flat) for p in heads])
    sums = np.cumsum(entries, axis=1, dtype=np.float64)[:, -1]
    return [(sink, total / len(queries)) for sink, total in zip(sinks, sums.tolist())]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--pairs", type=int, default=41)
    args = parser.parse_args()
    torch.set_num_threads(args.threads)

    model = hangar.load_hooked_model(str(tiny_models.folder(tiny_models.GPT_NEO)))
    model.eval()
    tokens = model.to_tokens(PROMPT)
    token_ids = tokens[0].tolist()
    print(f"model {tiny_models.GPT_NEO}: {model.cfg.n_layers} layers x {model.cfg.n_heads} heads; "
          f"prompt {len(token_ids)} tokens, {headscan._count_induction_pairs(token_ids)} induction pairs; "
          f"torch threads {torch.get_num_threads()}")

    def forward():
        with torch.no_grad():
            return model.run_with_cache(tokens, names_filter=lambda name: name.endswith("attn.hook_pattern"))[1]

    cache = forward()
    replayed = Replayed(model, tokens, cache)
    share = interleave.run_pairs(lambda: headscan.run_headscan(replayed, PROMPT, top_k=5), forward,
                                 pairs=args.pairs, warmup=3)
    after_forward = share.report("run_headscan after the forward (ours) over the forward pass (reference)", goal=0.10)

    heads = [cache[f"blocks.{layer}.attn.hook_pattern"][0].float()[h]
             for layer in range(model.cfg.n_layers) for h in range(model.cfg.n_heads)]
    ours = [headscan._score_head(p, token_ids) for p in heads]
    assert ours == numpy_scores(heads, token_ids), "the scores differ from the reference's"
    scoring = interleave.run_pairs(lambda: [headscan._score_head(p, token_ids) for p in heads],
                                   lambda: numpy_scores(heads, token_ids), pairs=args.pairs, warmup=3)
    faster = scoring.report(f"scoring {len(heads)} heads: _score_head (ours), numpy_scores (reference)",
                            goal=1.0, speedup=True, unit="us")
    interleave.exit_if_missed(after_forward, faster)


if __name__ == "__main__":
    main()
