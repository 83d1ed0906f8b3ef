"""The SAE trainer against the same loops written directly in Python, and compute_norm's memory.

    .venv/bin/python bench/codebook.py [--threads N] [--pairs N] [--memory-pairs N]
(put a dev build first on PYTHONPATH to measure it instead of the installed package).
Each comparison runs as interleaved pairs and prints the median ratio with its spread
and a verdict:
  - activation collection (a 12-layer encoder of width 384 from the hub, intfloat/e5-small-v2
    unless OSTRA_CODEBOOK_MODEL names another; a local corpus): collect_activations
    against the plain-Python loop, whose chunk files are checked equal first (goal: ours no
    slower, speed-up >= 1);
  - SAE training: train_layer against the plain-Python loop from the same seeds, whose
    checkpoints are checked equal first (goal: speed-up >= 1);
  - compute_norm over ten chunks against the plain-Python two passes: peak resident memory
    above the baseline, each in a child process of its own with glibc's mmap threshold
    fixed, so that every chunk-sized block is mapped on allocation and unmapped on release
    and the peak is what the code holds, not what the allocator kept from earlier blocks
    (goals: at most 2 chunks, and within 5% of the reference, which holds the same chunks).
Both sides write their files the same way (temporary name, fsync, rename). Torch runs on
--threads threads (default 1) so that a busy machine does not swamp the comparison with
thread contention. Exits 1 when a goal is missed.
"""

import argparse
import contextlib
import io
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

BENCH_DIR = Path(__file__).resolve().parent
sys.path.append(str(BENCH_DIR.parent / "platform"))

# The trainer's default encoder, thenlper/gte-small, is one the hub may refuse; this one has its shape.
os.environ.setdefault("OSTRA_CODEBOOK_MODEL", "intfloat/e5-small-v2")

import torch  # noqa: E402
import torch.nn.functional as F  # noqa: E402
from datasets import load_dataset  # noqa: E402
from transformers import AutoModel, AutoTokenizer  # noqa: E402

import interleave  # noqa: E402
from ostra.compute import codebook  # noqa: E402
from ostra.compute.atlas import SparseAutoencoder  # noqa: E402

LAYER = 11
COLLECT = {"N_TOKENS": 256, "CHUNK_SIZE": 128, "COLLECT_BATCH": 32, "SEQ_LEN": 64}
TRAIN = {"N_FEATURES": 512, "BATCH_SIZE": 256, "SAVE_EVERY": 500}
TRAIN_CHUNKS, TRAIN_CHUNK_ROWS = 4, 2048  # 7 steps a chunk, 280 in ten epochs
NORM_CHUNKS, NORM_CHUNK_ROWS = 10, 20000
# Fixed, so glibc stops raising its threshold after each large free (which would serve later
# chunks from a heap that keeps freed memory resident); both sides run under it alike.
FIXED_MALLOC = {"MALLOC_MMAP_THRESHOLD_": str(1 << 20), "MALLOC_TRIM_THRESHOLD_": str(1 << 20)}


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


def plain_compute_norm(layer, acts_dir):
    def chunks():
        return sorted(acts_dir.glob(f"chunk_gtesmall_layer{layer}_*.pt"),
                      key=lambda p: int(p.stem.rsplit("_", 1)[1]))

    print(f"[layer {layer}] computing mean/std...", flush=True)
    running_mean, n_total = torch.zeros(codebook.D_MODEL), 0
    for path in chunks():
        chunk = torch.load(path, map_location="cpu", weights_only=True)
        running_mean += chunk.sum(0)
        n_total += chunk.shape[0]
        del chunk
    mean = running_mean / n_total
    running_var = torch.zeros(codebook.D_MODEL)
    for path in chunks():
        chunk = torch.load(path, map_location="cpu", weights_only=True)
        running_var += chunk.sub_(mean).pow_(2).sum(0)
        del chunk
    std = (running_var / n_total).sqrt().clamp(min=1e-6)
    save_complete({"mean": mean, "std": std}, acts_dir / f"norm_gtesmall_layer{layer}.pt")
    return mean, std


# --- measurements ---

def quietly(function, prepare):
    """A self-timed call: `prepare` untimed, then `function` with its lines swallowed."""
    def run():
        prepare()
        with contextlib.redirect_stdout(io.StringIO()):
            start = time.perf_counter()
            function()
            return time.perf_counter() - start

    return run


def files_of(directory):
    return {path.name: torch.load(path, map_location="cpu", weights_only=True) for path in sorted(directory.iterdir())}


def seeded(function):
    def run():
        random.seed(0)
        torch.manual_seed(0)
        return function()

    return run


def write_corpus(root, count):
    rng = random.Random(0)
    words = "cat dog sun rain river tree bread music garden letter planet number house bird".split()
    corpus = root / "corpus"
    corpus.mkdir()
    with open(corpus / "train.jsonl", "w") as out:
        for i in range(count):
            out.write(json.dumps({"text": " ".join(rng.choice(words) for _ in range(8 + i % 40))}) + "\n")
    return corpus


def bench_collection(work, pairs):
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

    ours = quietly(lambda: codebook.collect_activations(tokenizer, model, LAYER), fresh)
    plain = quietly(lambda: plain_collect(tokenizer, model, LAYER, acts_dir, str(corpus), **settings), fresh)
    ours()
    written = files_of(acts_dir)
    plain()
    torch.testing.assert_close(written, files_of(acts_dir), rtol=0.0, atol=0.0, msg="the chunk files differ")
    rows = COLLECT["N_TOKENS"]
    return interleave.run_pairs(ours, plain, pairs=pairs, warmup=0, self_timed=True).report(
        f"collection of {rows} rows ({COLLECT['COLLECT_BATCH']} texts a pass): collect_activations (ours), "
        "plain Python (reference)", goal=1.0, speedup=True, unit="s")


def bench_training(pairs):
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

    ours = quietly(seeded(lambda: codebook.train_layer(LAYER)), fresh)
    plain = quietly(seeded(lambda: plain_train(LAYER, codebook.ACTS_DIR, save_path, TRAIN["N_FEATURES"],
                                               TRAIN["BATCH_SIZE"], TRAIN["SAVE_EVERY"])), fresh)
    ours()
    trained = torch.load(save_path, weights_only=True)
    plain()
    torch.testing.assert_close(trained, torch.load(save_path, weights_only=True), rtol=0.0, atol=0.0,
                               msg="the checkpoints differ")
    return interleave.run_pairs(ours, plain, pairs=pairs, warmup=0, self_timed=True).report(
        f"training, {steps} steps of {TRAIN['BATCH_SIZE']} rows into {TRAIN['N_FEATURES']} features: "
        "train_layer (ours), plain Python (reference)", goal=1.0, speedup=True, unit="s")


def memory_kib(field):
    """VmRSS (now) or VmHWM (the peak since the last reset) of this process, in KiB (Linux)."""
    return int(re.search(field + r":\s+(\d+)", Path("/proc/self/status").read_text()).group(1))


def norm_memory_child(acts_dir, side):
    """In a fresh process, with the peak reset just before the call, so it belongs to the call."""
    acts_dir = Path(acts_dir)
    (acts_dir / f"norm_gtesmall_layer{LAYER}.pt").unlink(missing_ok=True)
    codebook.ACTS_DIR = acts_dir
    compute_norm = codebook.compute_norm if side == "ours" else lambda layer: plain_compute_norm(layer, acts_dir)
    with contextlib.redirect_stdout(io.StringIO()):
        Path("/proc/self/clear_refs").write_text("5")  # VmHWM := VmRSS
        baseline = memory_kib("VmRSS")
        mean, std = compute_norm(LAYER)
        peak = memory_kib("VmHWM")
    torch.save({"mean": mean, "std": std}, acts_dir / f"result_{side}.pt")
    print(json.dumps({"above_baseline": (peak - baseline) * 1024}))


def bench_norm_memory(work, threads, pairs):
    acts_dir = work / "norm_acts"
    acts_dir.mkdir()
    for index in range(NORM_CHUNKS):
        torch.save(torch.randn(NORM_CHUNK_ROWS, codebook.D_MODEL), acts_dir / f"chunk_gtesmall_layer{LAYER}_{index}.pt")
    chunk_bytes = NORM_CHUNK_ROWS * codebook.D_MODEL * 4

    def child(side):
        def run():
            result = subprocess.run(
                [sys.executable, __file__, "--threads", str(threads), "--norm-memory-child", str(acts_dir), side],
                capture_output=True, text=True, check=True, env={**os.environ, **FIXED_MALLOC},
            )
            return json.loads(result.stdout.splitlines()[-1])["above_baseline"]

        return run

    memory = interleave.run_pairs(child("ours"), child("plain"), pairs=pairs, warmup=0, self_timed=True)
    load = lambda side: torch.load(acts_dir / f"result_{side}.pt", weights_only=True)  # noqa: E731
    torch.testing.assert_close(load("ours"), load("plain"), rtol=0.0, atol=0.0, msg="the statistics differ")
    leaner = memory.report(f"compute_norm over {NORM_CHUNKS} chunks of {chunk_bytes / 2**20:.1f} MiB, peak RSS above "
                           "the baseline: ours, plain Python (reference)", goal=1.05, unit="MiB")
    held = interleave.judge("compute_norm's peak RSS above the baseline, in chunks held",
                            [above / chunk_bytes for above in memory.ours], goal=2.0, higher_is_better=False)
    return leaner, held


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--pairs", type=int, default=11)
    parser.add_argument("--memory-pairs", type=int, default=5)
    parser.add_argument("--norm-memory-child", nargs=2, metavar=("ACTS_DIR", "SIDE"))
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    if args.norm_memory_child:
        norm_memory_child(*args.norm_memory_child)
        return

    with tempfile.TemporaryDirectory(prefix="codebook-bench-") as scratch:
        work = Path(scratch)
        codebook.SAE_BASE = codebook.SAE_DIR = work / "sae"
        codebook.ACTS_DIR = work / "sae" / "embed_acts"
        print(f"torch threads {torch.get_num_threads()}, device {codebook.DEVICE}")
        met = [bench_collection(work, args.pairs), bench_training(args.pairs)]
        met += bench_norm_memory(work, args.threads, args.memory_pairs)
    interleave.exit_if_missed(*met)


if __name__ == "__main__":
    main()
