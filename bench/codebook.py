"""The SAE trainer against the same loops written directly in Python, and compute_norm's memory.

Run with the module importable, e.g.
    PYTHONPATH=build/dev-codebook/python .venv/bin/python bench/codebook.py [--threads N]
It prints
  - activation collection (the offline 12-layer encoder, a local corpus): rows per second
    of collect_activations and of the plain-Python loop, and their ratio (goal: >= 1.0);
  - SAE training: optimiser steps per second of train_layer and of the plain-Python loop,
    and their ratio (goal: >= 1.0);
  - compute_norm over ten chunks: its peak resident memory above the baseline, in chunk
    sizes (goal: <= 2), measured in a child process.
Both sides write their files the same way (temporary name, fsync, rename). Figures are
medians of several repeats; torch runs on --threads threads (default 1) so that a busy
machine does not swamp the comparison with thread contention.
"""

import argparse
import contextlib
import io
import json
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

BENCH_DIR = Path(__file__).resolve().parent
sys.path.append(str(BENCH_DIR.parent / "platform"))

import offline  # noqa: E402

offline.use_offline_hub()

import torch  # noqa: E402
import torch.nn.functional as F  # noqa: E402
from datasets import load_dataset  # noqa: E402
from transformers import AutoModel, AutoTokenizer  # noqa: E402

from ostra.compute import codebook  # noqa: E402
from ostra.compute.atlas import SparseAutoencoder  # noqa: E402

LAYER = 11
COLLECT = {"N_TOKENS": 1024, "CHUNK_SIZE": 512, "COLLECT_BATCH": 64, "SEQ_LEN": 64}
TRAIN = {"N_FEATURES": 512, "BATCH_SIZE": 256, "SAVE_EVERY": 500}
TRAIN_CHUNKS, TRAIN_CHUNK_ROWS = 4, 2048  # 7 steps a chunk, 280 in ten epochs
NORM_CHUNKS, NORM_CHUNK_ROWS = 10, 20000


# --- the plain-Python loops ---

def save_complete(value, path, save=torch.save):
    temporary = path.with_name(f".{path.name}.{os.getpid()}.tmp")
    save(value, temporary)
    descriptor = os.open(temporary, os.O_RDONLY)
    try:
        os.fsync(descriptor)
    finally:
        os.close(descriptor)
    os.replace(temporary, path)


def plain_mean_pool(hidden, mask):
    mask_exp = mask.unsqueeze(-1).to(torch.float32)
    return (hidden * mask_exp).sum(1) / mask_exp.sum(1).clamp(min=1e-9)


def plain_collect(tokenizer, model, layer, acts_dir, corpus, n_tokens, chunk_size, collect_batch, seq_len):
    existing = sorted(acts_dir.glob(f"chunk_gtesmall_layer{layer}_*.pt"))
    total = len(existing) * chunk_size
    if total >= n_tokens:
        return
    print(f"[layer {layer}] collecting {n_tokens:,} activations...", flush=True)
    acts_dir.mkdir(parents=True, exist_ok=True)
    stream = load_dataset(corpus, split="train", streaming=True)
    chunk, chunk_rows, chunk_idx, text_buf = [], 0, len(existing), []
    model.eval()
    with torch.no_grad():
        for row in stream:
            if total >= n_tokens:
                break
            text_buf.append(row["text"][:512])
            if len(text_buf) < collect_batch:
                continue
            batch = tokenizer(text_buf, padding=True, truncation=True, max_length=seq_len, return_tensors="pt")
            batch = batch.to(codebook.DEVICE)
            text_buf = []
            hidden = model(**batch, output_hidden_states=True).hidden_states[layer + 1]
            pooled = plain_mean_pool(hidden.float(), batch["attention_mask"]).cpu()
            chunk.append(pooled)
            chunk_rows += pooled.shape[0]
            total += pooled.shape[0]
            if chunk_rows >= chunk_size:
                save_complete(torch.cat(chunk)[:chunk_size].clone(), acts_dir / f"chunk_gtesmall_layer{layer}_{chunk_idx}.pt")
                chunk, chunk_rows, chunk_idx = [], 0, chunk_idx + 1
                print(f"[layer {layer}] {total:,} / {n_tokens:,}", flush=True)
    if chunk:
        save_complete(torch.cat(chunk), acts_dir / f"chunk_gtesmall_layer{layer}_{chunk_idx}.pt")
    print(f"[layer {layer}] collection done \u2014 {total:,} activations", flush=True)


def plain_train(layer, acts_dir, save_path, n_features, batch_size, save_every):
    norm = torch.load(acts_dir / f"norm_gtesmall_layer{layer}.pt", map_location="cpu", weights_only=True)
    mean, std = norm["mean"], norm["std"]
    sae = SparseAutoencoder(d_model=codebook.D_MODEL, n_features=n_features).to(codebook.DEVICE)
    opt = torch.optim.Adam(sae.parameters(), lr=codebook.LR)
    chunks = sorted(acts_dir.glob(f"chunk_gtesmall_layer{layer}_*.pt"))
    with torch.no_grad():
        first = torch.load(chunks[0], map_location="cpu", weights_only=True)
        sae.b_pre.copy_(((first[:5000] - mean) / std).to(codebook.DEVICE).mean(0))
        del first
    step = 0
    for epoch in range(1, 11):
        random.shuffle(chunks)
        for path in chunks:
            acts = (torch.load(path, map_location="cpu", weights_only=True) - mean) / std
            acts = acts[torch.randperm(acts.shape[0])]
            for start in range(0, acts.shape[0] - batch_size, batch_size):
                batch = acts[start : start + batch_size].to(codebook.DEVICE)
                f, x_hat = sae(batch)
                mse = F.mse_loss(x_hat, batch)
                loss = mse + codebook.L1_COEFF * f.abs().mean()
                opt.zero_grad()
                loss.backward()
                opt.step()
                sae._normalise_decoder()
                step += 1
                if step % 100 == 0:
                    codes = f.detach()
                    dead = int((codes.amax(0) == 0).sum().item())
                    l0 = (codes > 0).float().sum(1).mean().item()
                    print(f"[layer {layer}] step={step} epoch={epoch} recon={mse.item():.4f} L0={l0:.1f} "
                          f"dead={dead}/{n_features}", flush=True)
                if step % save_every == 0:
                    save_complete(sae, save_path, save=lambda s, p: s.save(p))
            del acts
        save_complete(sae, save_path, save=lambda s, p: s.save(p))
        print(f"[layer {layer}] epoch {epoch} done", flush=True)
    return step


# --- measurements ---

def median_seconds(function, prepare, repeat):
    times = []
    for _ in range(repeat):
        prepare()
        with contextlib.redirect_stdout(io.StringIO()):
            start = time.perf_counter()
            function()
            times.append(time.perf_counter() - start)
    return statistics.median(times)


def write_corpus(root, count):
    rng = random.Random(0)
    words = "cat dog sun rain river tree bread music garden letter planet number house bird".split()
    corpus = root / "corpus"
    corpus.mkdir()
    with open(corpus / "train.jsonl", "w") as out:
        for i in range(count):
            out.write(json.dumps({"text": " ".join(rng.choice(words) for _ in range(8 + i % 40))}) + "\n")
    return corpus


def bench_collection(work, repeat):
    tokenizer = AutoTokenizer.from_pretrained(codebook.HF_NAME)
    model = AutoModel.from_pretrained(codebook.HF_NAME, dtype=torch.float32).to(codebook.DEVICE).eval()
    corpus = write_corpus(work, COLLECT["N_TOKENS"] + 256)
    for name, value in COLLECT.items():
        setattr(codebook, name, value)
    codebook.CORPUS_ID = str(corpus)
    acts_dir = codebook.ACTS_DIR
    settings = {k.lower(): v for k, v in COLLECT.items()}

    def fresh():
        shutil.rmtree(acts_dir, ignore_errors=True)

    ours = median_seconds(lambda: codebook.collect_activations(tokenizer, model, LAYER), fresh, repeat)
    plain = median_seconds(lambda: plain_collect(tokenizer, model, LAYER, acts_dir, str(corpus), **settings), fresh, repeat)
    rows = COLLECT["N_TOKENS"]
    print(f"collection of {rows} rows ({COLLECT['COLLECT_BATCH']} texts a pass): ours {rows / ours:8.1f} rows/s, "
          f"plain Python {rows / plain:8.1f} rows/s, ratio ours/plain {plain / ours:.3f} (goal: >= 1.0)")


def bench_training(repeat):
    for name, value in TRAIN.items():
        setattr(codebook, name, value)
    shutil.rmtree(codebook.ACTS_DIR, ignore_errors=True)
    codebook.ACTS_DIR.mkdir(parents=True)
    for index in range(TRAIN_CHUNKS):
        torch.save(torch.randn(TRAIN_CHUNK_ROWS, codebook.D_MODEL), codebook.ACTS_DIR / f"chunk_gtesmall_layer{LAYER}_{index}.pt")
    with contextlib.redirect_stdout(io.StringIO()):
        codebook.compute_norm(LAYER)  # cached for both sides
    save_path = codebook.sae_save_path(LAYER)
    steps = 10 * TRAIN_CHUNKS * -(-(TRAIN_CHUNK_ROWS - TRAIN["BATCH_SIZE"]) // TRAIN["BATCH_SIZE"])

    def fresh():
        save_path.unlink(missing_ok=True)

    ours = median_seconds(lambda: codebook.train_layer(LAYER), fresh, repeat)
    plain = median_seconds(
        lambda: plain_train(LAYER, codebook.ACTS_DIR, save_path, TRAIN["N_FEATURES"], TRAIN["BATCH_SIZE"], TRAIN["SAVE_EVERY"]),
        fresh, repeat,
    )
    print(f"training, {steps} steps of {TRAIN['BATCH_SIZE']} rows into {TRAIN['N_FEATURES']} features: "
          f"ours {steps / ours:7.2f} steps/s, plain Python {steps / plain:7.2f} steps/s, "
          f"ratio ours/plain {plain / ours:.3f} (goal: >= 1.0)")


def memory_kib(field):
    """VmRSS (now) or VmHWM (the peak since the last reset) of this process, in KiB (Linux)."""
    return int(re.search(field + r":\s+(\d+)", Path("/proc/self/status").read_text()).group(1))


def norm_memory_child(acts_dir):
    """In a fresh process, with the peak reset just before the call, so it belongs to compute_norm."""
    codebook.ACTS_DIR = Path(acts_dir)
    Path("/proc/self/clear_refs").write_text("5")  # VmHWM := VmRSS
    baseline = memory_kib("VmRSS")
    codebook.compute_norm(LAYER)
    print(json.dumps({"baseline": baseline * 1024, "peak": memory_kib("VmHWM") * 1024}))


def bench_norm_memory(work, threads):
    acts_dir = work / "norm_acts"
    acts_dir.mkdir()
    for index in range(NORM_CHUNKS):
        torch.save(torch.randn(NORM_CHUNK_ROWS, codebook.D_MODEL), acts_dir / f"chunk_gtesmall_layer{LAYER}_{index}.pt")
    chunk_bytes = NORM_CHUNK_ROWS * codebook.D_MODEL * 4
    result = subprocess.run(
        [sys.executable, __file__, "--threads", str(threads), "--norm-memory-child", str(acts_dir)],
        capture_output=True, text=True, check=True,
    )
    figures = json.loads(result.stdout.splitlines()[-1])
    above = (figures["peak"] - figures["baseline"]) / chunk_bytes
    print(f"compute_norm over {NORM_CHUNKS} chunks of {chunk_bytes / 2**20:.1f} MiB: peak RSS "
          f"{(figures['peak'] - figures['baseline']) / 2**20:.1f} MiB above the baseline = {above:.2f} chunks (goal: <= 2)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--norm-memory-child", metavar="ACTS_DIR")
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    if args.norm_memory_child:
        norm_memory_child(args.norm_memory_child)
        return

    with tempfile.TemporaryDirectory(prefix="codebook-bench-") as scratch:
        work = Path(scratch)
        codebook.SAE_BASE = codebook.SAE_DIR = work / "sae"
        codebook.ACTS_DIR = work / "sae" / "embed_acts"
        print(f"torch threads {torch.get_num_threads()}, device {codebook.DEVICE}")
        bench_collection(work, args.repeat)
        bench_training(args.repeat)
        bench_norm_memory(work, args.threads)


if __name__ == "__main__":
    main()
