"""The tests' own tiny causal LMs: what they are, where they are built, and the builder.

    python platform/tiny_models.py [DIR]     build them into DIR (default: their folder; prints it)

Each is a folder that Transformers and TransformerLens load by its path, as a user loads
a model saved to disk; their names are their own. Everything is deterministic (fixed
seeds, a corpus embedded below) and nothing is downloaded. The folder is keyed by this
file's content (~/.cache/ostra-tiny-models/<hash>/, or $OSTRA_TINY_MODELS), so editing
the builder builds afresh; a build happens in a scratch folder renamed into place, so
concurrent builders never see a half-written one.
"""

from __future__ import annotations

import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

# Each has at least 4 layers so head scoring has something to rank.
GPT_NEO = "tiny-gpt-neo"  # q_proj/k_proj/v_proj/out_proj, pad token, chat template
GPT2 = "tiny-gpt2"  # Conv1D c_attn/c_proj/c_fc, no pad token
GPT_NEOX = "tiny-gpt-neox"  # fused query_key_value, pad token

VOCAB_SIZE = 1024
N_POSITIONS = 1024  # the preview pads to max(max_seq_len, 512) tokens

SPECS = {
    GPT_NEO: {"arch": "gpt_neo", "n_layers": 4, "d_model": 64, "n_heads": 4, "pad": True, "chat_template": True},
    GPT2: {"arch": "gpt2", "n_layers": 4, "d_model": 64, "n_heads": 4, "pad": False, "chat_template": False},
    GPT_NEOX: {"arch": "gpt_neox", "n_layers": 4, "d_model": 64, "n_heads": 4, "pad": True, "chat_template": False},
}

SEED = 1234
TRAIN_STEPS = 60

CORPUS = """\
The capital of France is Paris. The capital of Italy is Rome. The capital of Spain is Madrid.
Water boils at one hundred degrees at sea level and freezes at zero degrees.
If all cats are mammals and all mammals breathe air, then cats breathe air.
Write a Python function that returns the factorial of n: def factorial(n): return 1 if n < 2 else n * factorial(n - 1)
List three benefits of regular exercise: better sleep, a stronger heart, and a brighter mood.
Once upon a time there was a little girl who lived in a small house near the woods.
She liked to walk in the garden and look at the flowers, the birds and the bees.
One day she found a tiny dog under a tree. The dog was sad and cold, so she took it home.
The sun was warm and the sky was blue. The children played with a red ball in the park.
A good answer is short, clear and kind. Explain the idea first, then give an example.
Summarise the text in one sentence. Translate the sentence into French. Name the largest planet.
The model reads the prompt, predicts the next token, and repeats until it reaches the end.
Numbers: one two three four five six seven eight nine ten, 1 2 3 4 5 6 7 8 9 10 100 1000.
Instructions should be precise. Responses should answer the question that was asked.
The quick brown fox jumps over the lazy dog while the cat sleeps on the mat.
Rivers flow into the sea, rain falls from clouds, and plants grow toward the light.
A list: apples, oranges, pears, grapes, bananas, lemons, cherries and plums.
Question: What is two plus two? Answer: Two plus two is four.
Question: Who wrote the letter? Answer: The teacher wrote the letter to the parents.
Safety matters: never mix household chemicals, and keep passwords private and secret.
The library opens at nine in the morning and closes at six in the evening every day.
He wanted to learn how to cook, so he read a book about bread, soup and cakes.
Music, art and stories help people share what they feel and what they remember.
import torch; x = torch.zeros(3); print(x.sum()) # a tiny program that prints zero
for i in range(10): print(i * i)  # squares of the first ten numbers
"""

CHAT_TEMPLATE = (
    "{% for message in messages %}<|{{ message['role'] }}|> {{ message['content'] }}\n{% endfor %}"
    "{% if add_generation_prompt %}<|assistant|> {% endif %}"
)


def root() -> Path:
    """The folder that holds one folder per tiny model."""
    override = os.environ.get("OSTRA_TINY_MODELS")
    if override:
        return Path(override).expanduser()
    digest = hashlib.sha256(Path(__file__).read_bytes()).hexdigest()[:12]
    return Path.home() / ".cache" / "ostra-tiny-models" / digest


def folder(name: str) -> Path:
    return root() / name


def is_built(target: Path) -> bool:
    return (Path(target) / "BUILT").is_file()


def not_built_text(name: str) -> str:
    """One line for `name` asked for before the models are built: what to run instead."""
    return (
        f"{name} is not available: the tests' tiny models are not built yet. Build them (in seconds, nothing "
        f"downloaded) with `.venv/bin/python platform/tiny_models.py`, as scripts/test does, and rerun."
    )


# --- tokenizers -------------------------------------------------------------------

def _corpus_lines() -> list[str]:
    return [line for line in CORPUS.splitlines() if line.strip()]


def _byte_level_tokenizer(spec: dict):
    from tokenizers import Tokenizer, decoders, models, pre_tokenizers, trainers
    from transformers import PreTrainedTokenizerFast

    specials = ["<|endoftext|>"] + (["<|padding|>"] if spec["pad"] else [])
    tok = Tokenizer(models.BPE())
    tok.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=False)
    tok.decoder = decoders.ByteLevel()
    trainer = trainers.BpeTrainer(
        vocab_size=VOCAB_SIZE,
        special_tokens=specials,
        initial_alphabet=pre_tokenizers.ByteLevel.alphabet(),
        show_progress=False,
    )
    tok.train_from_iterator(_corpus_lines(), trainer=trainer)
    kwargs = {"bos_token": "<|endoftext|>", "eos_token": "<|endoftext|>", "unk_token": "<|endoftext|>"}
    if spec["pad"]:
        kwargs["pad_token"] = "<|padding|>"
    fast = PreTrainedTokenizerFast(tokenizer_object=tok, model_max_length=N_POSITIONS, **kwargs)
    if spec["chat_template"]:
        fast.chat_template = CHAT_TEMPLATE
    return fast


# --- models -----------------------------------------------------------------------

def _causal_config(spec: dict, tokenizer):
    from transformers import GPT2Config, GPTNeoConfig, GPTNeoXConfig

    eos = tokenizer.eos_token_id
    pad = tokenizer.pad_token_id
    common = {"vocab_size": len(tokenizer), "bos_token_id": eos, "eos_token_id": eos, "pad_token_id": pad}
    d, n_layers, n_heads = spec["d_model"], spec["n_layers"], spec["n_heads"]
    if spec["arch"] == "gpt2":
        # TransformerLens reads n_ctx, which the published gpt2 config carries.
        n = N_POSITIONS
        return GPT2Config(n_embd=d, n_layer=n_layers, n_head=n_heads, n_positions=n, n_ctx=n, **common)
    if spec["arch"] == "gpt_neo":
        return GPTNeoConfig(
            hidden_size=d,
            num_layers=n_layers,
            num_heads=n_heads,
            attention_types=[[["global", "local"], n_layers // 2]],
            window_size=256,
            max_position_embeddings=N_POSITIONS,
            **common,
        )
    if spec["arch"] == "gpt_neox":
        return GPTNeoXConfig(
            hidden_size=d,
            num_hidden_layers=n_layers,
            num_attention_heads=n_heads,
            intermediate_size=4 * d,
            rotary_pct=0.25,
            max_position_embeddings=N_POSITIONS,
            use_parallel_residual=True,
            **common,
        )
    raise ValueError("unknown architecture " + spec["arch"])


def _fit(model, tokenizer) -> None:
    """A few steps on the corpus so that generations and probabilities are not uniform noise."""
    import torch

    ids = tokenizer("\n".join(_corpus_lines()), return_tensors="pt")["input_ids"][0]
    window = 64
    starts = list(range(0, ids.numel() - window - 1, window // 2))
    batch = torch.stack([ids[s : s + window] for s in starts])
    opt = torch.optim.Adam(model.parameters(), lr=3e-3)
    model.train()
    for _ in range(TRAIN_STEPS):
        loss = model(input_ids=batch, labels=batch).loss
        opt.zero_grad()
        loss.backward()
        opt.step()
    model.eval()


def _build_causal_lm(spec: dict, out: Path) -> None:
    import torch
    from transformers import AutoModelForCausalLM

    torch.manual_seed(SEED)
    tokenizer = _byte_level_tokenizer(spec)
    model = AutoModelForCausalLM.from_config(_causal_config(spec, tokenizer))
    _fit(model, tokenizer)
    model.save_pretrained(out)
    tokenizer.save_pretrained(out)


def build(target: Path) -> Path:
    """Every tiny model in `target`/<name>, unless they are there already; returns `target`."""
    target = Path(target)
    if is_built(target):
        return target
    target.parent.mkdir(parents=True, exist_ok=True)
    scratch = Path(tempfile.mkdtemp(prefix=".building-", dir=target.parent))
    try:
        for name, spec in SPECS.items():
            _build_causal_lm(spec, scratch / name)
        (scratch / "BUILT").write_text(json.dumps(sorted(SPECS)))
        try:
            scratch.rename(target)
        except OSError:
            if not is_built(target):  # lost the race to a finished build: keep the winner's
                raise
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return target


def ensure_built() -> Path:
    """The models' folder, built first in a child process when missing (this process stays light)."""
    target = root()
    if not is_built(target):
        subprocess.run([sys.executable, __file__, str(target)], check=True, stdout=subprocess.DEVNULL)
    return target


def main(argv: list[str]) -> int:
    target = Path(argv[1]).expanduser() if len(argv) > 1 else root()
    os.environ.setdefault("TOKENIZERS_PARALLELISM", "false")
    import torch
    from transformers.utils import logging as transformers_logging

    transformers_logging.disable_progress_bar()
    transformers_logging.set_verbosity_error()  # no advice about the tiny training
    # Models this small train fastest on one thread; more only contend on a shared machine.
    torch.set_num_threads(1)
    print(build(target))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
