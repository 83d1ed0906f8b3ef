"""run_headscan: what scoring adds to the forward pass, and _score_head against a plain-Python loop.

Run with the module importable, e.g.
    PYTHONPATH=build/dev-inspection/python .venv/bin/python bench/headscan.py [--threads N]
On the 4-layer tiny GPT-Neo and a prompt of about 300 tokens with repeats it prints
  - the forward pass with the pattern-only cache, and what run_headscan does after it
    (scoring, ranking, the result; timed on the replayed cache) as a share of that forward
    pass (goal: under 10%), and the whole call;
  - the scoring of every head by _score_head against the plain-Python definition of the
    scores (the ratio is the speed-up).
Each figure is the median of several repeats; torch runs on --threads threads (default 1)
so that a busy machine does not swamp the forward pass with thread contention.
"""

import argparse
import statistics
import sys
import time
from pathlib import Path

BENCH_DIR = Path(__file__).resolve().parent
sys.path.append(str(BENCH_DIR.parent / "platform"))

import offline  # noqa: E402

offline.use_offline_hub()

import torch  # noqa: E402
from transformer_lens import HookedTransformer  # noqa: E402

import tiny_hub  # noqa: E402
from ostra.compute import headscan  # noqa: E402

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


def plain_score_head(pattern, token_ids):
    """The two scores written directly in Python, as the definitions read."""
    seq_len = pattern.shape[0]
    sink = pattern[1:, 0].mean().item() if seq_len > 1 else pattern[0, 0].item()
    total, count = 0.0, 0
    for q in range(seq_len):
        for j in range(q):
            if token_ids[j] == token_ids[q]:
                total += pattern[q, j + 1].item()
                count += 1
    return sink, total / max(count, 1)


def median_seconds(function, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        function()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", type=int, default=1)
    args = parser.parse_args()
    torch.set_num_threads(args.threads)

    model = HookedTransformer.from_pretrained(tiny_hub.NEO, dtype=torch.float32, device="cpu")
    model.eval()
    tokens = model.to_tokens(PROMPT)
    token_ids = tokens[0].tolist()
    print(f"model {tiny_hub.NEO}: {model.cfg.n_layers} layers x {model.cfg.n_heads} heads; "
          f"prompt {len(token_ids)} tokens, {headscan._count_induction_pairs(token_ids)} induction pairs; "
          f"torch threads {torch.get_num_threads()}")

    def forward():
        with torch.no_grad():
            return model.run_with_cache(tokens, names_filter=lambda name: name.endswith("attn.hook_pattern"))[1]

    cache = forward()
    replayed = Replayed(model, tokens, cache)
    forward_s = median_seconds(forward, 41)
    scoring_s = median_seconds(lambda: headscan.run_headscan(replayed, PROMPT, top_k=5), 201)
    whole_s = median_seconds(lambda: headscan.run_headscan(model, PROMPT, top_k=5), 41)
    print(f"forward with pattern cache {forward_s * 1e3:8.3f} ms; after it (scoring, ranking) "
          f"{scoring_s * 1e3:7.3f} ms = {scoring_s / forward_s:6.1%} of the forward (goal < 10%); "
          f"whole run_headscan {whole_s * 1e3:8.3f} ms")

    heads = [cache[f"blocks.{layer}.attn.hook_pattern"][0].float()[h]
             for layer in range(model.cfg.n_layers) for h in range(model.cfg.n_heads)]
    assert [headscan._score_head(p, token_ids) for p in heads] == [plain_score_head(p, token_ids) for p in heads]
    ours_s = median_seconds(lambda: [headscan._score_head(p, token_ids) for p in heads], 21)
    plain_s = median_seconds(lambda: [plain_score_head(p, token_ids) for p in heads], 5)
    print(f"scoring {len(heads)} heads: plain Python {plain_s * 1e3:9.3f} ms, _score_head {ours_s * 1e3:7.3f} ms, "
          f"ratio {plain_s / ours_s:7.1f}x")


if __name__ == "__main__":
    main()
