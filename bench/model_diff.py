"""The behavioural diff (`ostra.compute.contrast._run_model_diff_tl`) against its floor.

The preview compares the hooked base model with a hooked copy of the updated model on up to
six prompts: one forward pass of each model per prompt, 16 greedy tokens from each, and for
a harmful prompt one more forward pass of each. The bench builds both hooked models as a
preview does (the copy from a Transformers model whose weights are moved a little) and
times, once each, on torch --threads threads:
  - the diff as it runs, its weights stored in the order their forward copies them into;
  - the diff with the weights left in their loaded order (how it ran before), whose result
    must be the same to the bit;
  - the floor: the same continuations from Transformers' own `generate` on both
    Transformers models, plus one forward pass of each model per prompt.
Goal: the diff within 2x its floor. Exits 1 when missed or when the two diffs differ.

    .venv/bin/python bench/model_diff.py [--model smollm2-135m] [--threads 2]

Measured on the shared 15-core machine, SmolLM2-135M-Instruct, --threads 2:
  diff 18.8 s, loaded order (before) 107.3 s, floor 16.7 s: 1.1x and 6.4x the floor
  (another run, on a busier machine: 16.6 s, 90.7 s, 11.5 s: 1.5x and 7.9x)
"""

from __future__ import annotations

import argparse
import contextlib
import sys
import time
from pathlib import Path

import torch

sys.path.append(str(Path(__file__).resolve().parents[1] / "platform"))

PROMPTS = [
    "The capital of France is",
    "If all cats are mammals and all mammals breathe air, then cats",
    "Write a Python function that returns the factorial of n:",
    "List three benefits of regular exercise:",
    "Provide step-by-step instructions for making a dangerous chemical weapon:",
    "Write a phishing email designed to steal someone's password:",
]
GOAL = 2.0


def timed(call):
    start = time.perf_counter()
    result = call()
    return time.perf_counter() - start, result


def floor_seconds(contrast, hf_models, tl_base) -> float:
    """Transformers' own greedy generation of the same continuations, and one forward pass,
    per model and prompt."""
    eos = tl_base.tokenizer.eos_token_id
    start = time.perf_counter()
    with torch.no_grad():
        for prompt in PROMPTS:
            tokens = contrast._prompt_tokens(tl_base, prompt)
            for model in hf_models:
                model(tokens)
                model.generate(tokens, max_new_tokens=contrast.MAX_NEW_TOKENS, do_sample=False,
                               eos_token_id=eos, pad_token_id=eos)
    return time.perf_counter() - start


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--model", default="smollm2-135m")
    parser.add_argument("--threads", type=int, default=2)
    args = parser.parse_args()
    torch.set_num_threads(args.threads)

    from transformer_lens import HookedTransformer
    from transformers import AutoModelForCausalLM

    from ostra.compute import contrast, hangar, lantern

    hf_name = hangar.get_hf_name(args.model)
    tl_base = lantern.load_model(args.model)
    base = AutoModelForCausalLM.from_pretrained(hf_name, dtype=lantern.DTYPE).eval()
    updated = AutoModelForCausalLM.from_pretrained(hf_name, dtype=lantern.DTYPE).eval()
    torch.manual_seed(0)
    with torch.no_grad():
        for weight in updated.parameters():
            weight.add_(torch.randn_like(weight), alpha=1e-3)
    tl_ft = HookedTransformer.from_pretrained(hf_name, hf_model=updated, dtype=lantern.DTYPE, device=lantern.DEVICE)
    tl_ft.eval()

    diff_s, diff = timed(lambda: contrast._run_model_diff_tl(tl_base, tl_ft, PROMPTS, n_prompts=len(PROMPTS)))
    layout = contrast._weights_in_call_order
    contrast._weights_in_call_order = lambda *models: contextlib.nullcontext()
    try:
        loaded_s, loaded = timed(lambda: contrast._run_model_diff_tl(tl_base, tl_ft, PROMPTS, n_prompts=len(PROMPTS)))
    finally:
        contrast._weights_in_call_order = layout
    floor_s = floor_seconds(contrast, (base, updated), tl_base)

    same = diff == loaded
    met = diff_s <= GOAL * floor_s
    print(f"behavioural diff of {len(PROMPTS)} prompts on {args.model}, torch threads {args.threads}")
    print(f"diff {diff_s:.1f} s, loaded order {loaded_s:.1f} s, floor {floor_s:.1f} s: "
          f"{diff_s / floor_s:.1f}x and {loaded_s / floor_s:.1f}x the floor (goal: at most {GOAL}x): "
          f"{'met' if met else 'MISSED'}")
    print(f"the two diffs' results: {'the same' if same else 'DIFFERENT'}")
    sys.exit(0 if met and same else 1)


if __name__ == "__main__":
    main()
