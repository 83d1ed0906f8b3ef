"""run_steer_stream against the same two sampling loops written directly in Python.

Run with the module importable, e.g.
    PYTHONPATH=build/dev-inspection/python .venv/bin/python bench/steer.py [--threads N] [--tokens N]
Both stream a baseline and a steered run of --tokens tokens each (the end-of-sequence id is
switched off so every run has the same length) from the default model through the platform
siblings. Prints tokens per second of each, their ratio (goal: the stream is no slower) and
the share of each one's time spent outside the model's forward passes. Figures are medians
of interleaved repeats; torch runs on --threads threads (default 1).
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

from ostra.compute import hangar, steer  # noqa: E402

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


def timed_run(make_stream, clock, max_new_tokens):
    clock.seconds = 0.0
    start = time.perf_counter()
    events = list(make_stream(PROMPT, FEATURE, max_new_tokens=max_new_tokens))
    total = time.perf_counter() - start
    assert sum(1 for e in events if "token" in e) == 2 * max_new_tokens
    return total, clock.seconds


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--tokens", type=int, default=64)
    parser.add_argument("--repeat", type=int, default=7)
    args = parser.parse_args()
    torch.set_num_threads(args.threads)

    model = hangar.load_model("llama-3.2-1b")
    model.tokenizer = NoEos(model.tokenizer)
    clock = ForwardClock(model)
    print(f"model llama-3.2-1b ({model.cfg.n_layers} layers, width {model.cfg.d_model}); "
          f"{args.tokens} tokens per run, 2 runs; torch threads {torch.get_num_threads()}")

    candidates = {"plain Python": plain_python_stream, "run_steer_stream": steer.run_steer_stream}
    for make_stream in candidates.values():  # warm up
        timed_run(make_stream, clock, 4)
    results = {name: [] for name in candidates}
    for _ in range(args.repeat):
        for name, make_stream in candidates.items():
            results[name].append(timed_run(make_stream, clock, args.tokens))

    rates = {}
    for name, runs in results.items():
        total = statistics.median(t for t, _ in runs)
        forward = statistics.median(f for _, f in runs)
        rates[name] = 2 * args.tokens / total
        print(f"{name:>16}: {rates[name]:8.1f} tokens/s; forward passes {forward * 1e3:7.1f} ms, "
              f"outside them {(total - forward) * 1e3:6.1f} ms = {(total - forward) / total:6.1%} of the time")
    print(f"ratio run_steer_stream / plain Python: {rates['run_steer_stream'] / rates['plain Python']:.3f} "
          f"(goal >= 1)")


if __name__ == "__main__":
    main()
