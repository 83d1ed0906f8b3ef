"""run_steer_stream against the same two sampling loops written directly in Python.

    .venv/bin/python bench/steer.py [--threads N] [--tokens N] [--pairs N] [--rounds N]
(put a dev build first on PYTHONPATH to measure it instead of the installed package).
Both stream a baseline and a steered run of --tokens tokens each (the end-of-sequence id is
switched off so every run has the same length) from the default model through the platform
siblings, from the same random seed, so both sample the same tokens (checked) and do the
same torch work. It prints, with spread and a verdict:
- the speed-up in tokens per second over whole streams, as medians of --pairs interleaved
  pairs (goal: the stream is no slower, >= 1);
- side by side, the time per token outside the model's forward passes, where the two differ
  (goal: ours no more, <= 1). A token's share there is a tenth of its time, and load on a
  shared machine drifts over a whole stream, so the two are paired token by token: --rounds
  times, both streams run side by side, one event each in turn (who goes first alternates),
  each with its own random state swapped in outside the timing. Every token event but each
  stream's first (which holds the set-up) is one pair.
Torch runs on --threads threads (default 1). Exits 1 when a goal is missed.
"""

import argparse
import gc
import sys
import time
from pathlib import Path

BENCH_DIR = Path(__file__).resolve().parent
sys.path.append(str(BENCH_DIR.parent / "platform"))

import torch  # noqa: E402

import interleave  # noqa: E402
import tiny_models  # noqa: E402
from ostra.compute import hangar, steer  # noqa: E402

tiny_models.ensure_built()
MODEL = tiny_models.GPT_NEO

PROMPT = "Once upon a time there was a little girl who lived in a small house near the woods."
FEATURE = 5


def plain_python_stream(prompt, feature_idx, strength=20.0, model_id="llama-3.2-1b", max_new_tokens=200,
                        temperature=0.7):
    """The stream as a Python generator, step for step."""
    from ostra.compute.hangar import get_config, load_model, resolve_model_id
    from ostra.compute.lantern import _format_prompt
    from ostra.compute.lexicon import _load_norm, _load_sae

    model_id = resolve_model_id(model_id)
    m = load_model(model_id)
    layer = get_config(model_id).get("sae_layer", 8)
    sae = _load_sae(model_id, layer)
    norm = _load_norm(model_id, layer)
    feat_dir = sae.W_dec[feature_idx].to(steer.DEVICE)
    steer_vec = feat_dir * norm["std"] if norm is not None else feat_dir
    hook_name = f"blocks.{layer}.hook_resid_post"
    input_ids = m.tokenizer(_format_prompt(m, prompt), return_tensors="pt").input_ids.to(steer.DEVICE)

    def steer_hook(value, hook):
        value = value.clone()
        value[:, -1, :] = value[:, -1, :] + strength * steer_vec
        return value

    for kind, done, hooks in (("baseline", "baseline_done", None), ("steered", "done", [(hook_name, steer_hook)])):
        with torch.no_grad():
            cur = input_ids
            eos = m.tokenizer.eos_token_id
            for _ in range(max_new_tokens):
                logits = m(cur) if hooks is None else m.run_with_hooks(cur, fwd_hooks=hooks)
                probs = torch.softmax(logits[0, -1] / max(temperature, 1e-06), dim=-1)
                next_id = torch.multinomial(probs, 1).item()
                if next_id == eos:
                    break
                yield {"type": kind, "token": m.tokenizer.decode([next_id], skip_special_tokens=True)}
                cur = torch.cat([cur, torch.tensor([[next_id]], device=steer.DEVICE)], dim=1)
        yield {"type": done}


class NoEos:
    """The model's tokenizer without an end-of-sequence id, so every run uses its whole budget."""

    eos_token_id = None

    def __init__(self, tokenizer):
        self._tokenizer = tokenizer

    def __call__(self, *args, **kwargs):
        return self._tokenizer(*args, **kwargs)

    def __getattr__(self, name):
        return getattr(self._tokenizer, name)


class ForwardClock:
    """Adds up the wall time of the model's forward passes."""

    def __init__(self, model):
        self.seconds = 0.0
        forward = model.forward

        def timed_forward(*args, **kwargs):
            start = time.perf_counter()
            try:
                return forward(*args, **kwargs)
            finally:
                self.seconds += time.perf_counter() - start

        model.forward = timed_forward


def seeded_events(make_stream, max_new_tokens):
    torch.manual_seed(0)
    return list(make_stream(PROMPT, FEATURE, model_id=MODEL, max_new_tokens=max_new_tokens))


def paired_tokens(clock, rounds, max_new_tokens):
    """Per-token time outside the forward passes, ours and the reference stepped in turn."""
    torch.manual_seed(0)
    seeded = torch.get_rng_state()
    outside = interleave.Pairs()
    for round_index in range(rounds):
        streams = [steer.run_steer_stream(PROMPT, FEATURE, model_id=MODEL, max_new_tokens=max_new_tokens),
                   plain_python_stream(PROMPT, FEATURE, model_id=MODEL, max_new_tokens=max_new_tokens)]
        states = [seeded.clone(), seeded.clone()]
        gc.collect()
        step = 0
        while True:
            events, costs = [None, None], [0.0, 0.0]
            for side in (0, 1) if (round_index + step) % 2 == 0 else (1, 0):
                torch.set_rng_state(states[side])
                clock.seconds = 0.0
                start = time.perf_counter()
                events[side] = next(streams[side], None)
                costs[side] = time.perf_counter() - start - clock.seconds
                states[side] = torch.get_rng_state()
            assert events[0] == events[1], "the two streams differ"
            if events[0] is None:
                break
            if "token" in events[0] and step > 0:
                outside.ours.append(costs[0])
                outside.reference.append(costs[1])
            step += 1
    return outside


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--tokens", type=int, default=64)
    parser.add_argument("--pairs", type=int, default=21)
    parser.add_argument("--rounds", type=int, default=6)
    args = parser.parse_args()
    torch.set_num_threads(args.threads)

    model = hangar.load_model(MODEL)
    model.tokenizer = NoEos(model.tokenizer)
    clock = ForwardClock(model)
    tokens = 2 * args.tokens
    print(f"model {MODEL} ({model.cfg.n_layers} layers, width {model.cfg.d_model}); "
          f"{args.tokens} tokens per run, 2 runs; torch threads {torch.get_num_threads()}")
    ours_events = seeded_events(steer.run_steer_stream, args.tokens)
    assert ours_events == seeded_events(plain_python_stream, args.tokens), "the two streams differ"
    assert sum(1 for e in ours_events if "token" in e) == tokens

    def timed(make_stream):
        def run():
            start = time.perf_counter()
            seeded_events(make_stream, args.tokens)
            return (time.perf_counter() - start) / tokens

        return run

    per_token = interleave.run_pairs(timed(steer.run_steer_stream), timed(plain_python_stream),
                                     pairs=args.pairs, warmup=1, self_timed=True)
    faster = per_token.report("time per token: run_steer_stream (ours), plain Python (reference)",
                              goal=1.0, speedup=True)
    leaner = paired_tokens(clock, args.rounds, args.tokens).report(
        "time per token outside the forward passes, paired token by token: ours, plain Python (reference)",
        goal=1.0, unit="us")
    interleave.exit_if_missed(faster, leaner)


if __name__ == "__main__":
    main()
