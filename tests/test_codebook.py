"""The embedding SAE trainer: chunk files, statistics, training and the command line."""

from __future__ import annotations

import contextlib
import inspect
import json
import os
import pydoc
import random
import signal
import stat
import subprocess
import sys
import textwrap
import threading
import unittest.mock
import tomllib
from pathlib import Path

import pytest
import torch

from ostra.compute import codebook
from ostra.compute.atlas import SparseAutoencoder

ROOT = Path(__file__).resolve().parents[1]
D_MODEL = 384
# An encoder of the trainer's shape (12 layers of width 384) that the hub serves here; the
# default one, thenlper/gte-small, it refuses.
ENCODER = "intfloat/e5-small-v2"
WORDS = "cat dog sun rain river tree bread music garden letter planet number house bird".split()


def corpus_texts(count: int) -> list[str]:
    rng = random.Random(count)
    return [f"{i}: " + " ".join(rng.choice(WORDS) for _ in range(3 + i % 11)) for i in range(count)]


def write_corpus(root: Path, count: int) -> Path:
    """A local corpus: a folder of text files, one text per line."""
    corpus = root / "corpus"
    corpus.mkdir(parents=True)
    (corpus / "texts.txt").write_text("".join(text + "\n" for text in corpus_texts(count)))
    return corpus


def chunk_file(layer: int, index: int) -> Path:
    return codebook.ACTS_DIR / f"chunk_gtesmall_layer{layer}_{index}.pt"


def trained_loss(sae, rows: torch.Tensor) -> float:
    with torch.no_grad():
        f, x_hat = sae(rows)
        return (torch.nn.functional.mse_loss(x_hat, rows) + codebook.L1_COEFF * f.abs().mean()).item()


def child_env(home: Path, **settings: str) -> dict[str, str]:
    """This process's environment and import path, with another home, the tests' encoder and `settings`."""
    return {**os.environ, "HOME": str(home), "PYTHONPATH": os.pathsep.join(p for p in sys.path if p),
            "OSTRA_CODEBOOK_MODEL": ENCODER, **settings}


def console_script_code() -> str:
    """What the installed `ostra-codebook` script runs, from the entry declared in pyproject.toml."""
    entry = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["scripts"]["ostra-codebook"]
    module, _, function = entry.partition(":")
    return f"import sys; from {module} import {function}; sys.argv[0] = 'ostra-codebook'; sys.exit({function}())"


@contextlib.contextmanager
def child_process(home: Path, code: str, *args: str):
    """Python running `code` with `args` in another home, its output on a pipe; killed, reaped
    and its pipe closed when the block ends."""
    with subprocess.Popen([sys.executable, "-c", code, *args], env=child_env(home), stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, text=True) as proc:
        try:
            yield proc
        finally:
            proc.kill()


def wait_for_line(proc: subprocess.Popen, line: str, failure: str) -> None:
    if not any(printed == line + "\n" for printed in proc.stdout):
        pytest.fail(failure)


@pytest.fixture(scope="session")
def encoder():
    from transformers import AutoModel, AutoTokenizer

    tokenizer = AutoTokenizer.from_pretrained(ENCODER)
    model = AutoModel.from_pretrained(ENCODER, dtype=torch.float32).eval()
    return tokenizer, model


@pytest.fixture
def trainer(home_dir, monkeypatch):
    """The module with its directories in the temporary home and small sizes."""
    base = home_dir / ".ostra" / "sae" / "gte-small"
    settings = {
        "SAE_BASE": base, "ACTS_DIR": base / "embed_acts", "SAE_DIR": base,
        "COLLECT_BATCH": 4, "CHUNK_SIZE": 10, "N_TOKENS": 30,
        "N_FEATURES": 64, "BATCH_SIZE": 32, "SAVE_EVERY": 50,
    }
    for name, value in settings.items():
        monkeypatch.setattr(codebook, name, value)
    return codebook


def pooled_rows(encoder, texts: list[str], layer: int, batch: int) -> torch.Tensor:
    """Masked means of layer `layer`'s hidden states, batch by batch (a reference computation)."""
    tokenizer, model = encoder
    rows = []
    for start in range(0, len(texts) - batch + 1, batch):
        enc = tokenizer(texts[start : start + batch], padding=True, truncation=True, max_length=64, return_tensors="pt")
        with torch.no_grad():
            hidden = model(**enc, output_hidden_states=True).hidden_states[layer + 1]
        mask = enc["attention_mask"].unsqueeze(-1).float()
        rows.append((hidden * mask).sum(1) / mask.sum(1))
    return torch.cat(rows)


def save_chunks(layer: int, *chunks: torch.Tensor) -> None:
    codebook.ACTS_DIR.mkdir(parents=True, exist_ok=True)
    for index, chunk in enumerate(chunks):
        torch.save(chunk, chunk_file(layer, index))


# --- module start and file layout ---


def test_import_computes_paths_under_home_and_creates_nothing(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    code = textwrap.dedent("""
        import json
        from ostra.compute import codebook as c
        print(json.dumps([c.DEVICE, str(c.SAE_BASE), str(c.ACTS_DIR), str(c.SAE_DIR)]))
    """)
    result = subprocess.run([sys.executable, "-c", code], env=child_env(home), capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    base = home / ".ostra" / "sae" / "gte-small"
    assert json.loads(result.stdout) == [
        "cuda" if torch.cuda.is_available() else "cpu", str(base), str(base / "embed_acts"), str(base)
    ]
    assert list(home.iterdir()) == []


# (environment settings, HF_NAME, CORPUS_ID): a setting unset or empty gives its default.
SETTINGS = {
    "model set": ({"OSTRA_CODEBOOK_MODEL": ENCODER}, ENCODER, "HuggingFaceFW/fineweb-edu"),
    "corpus set": ({"OSTRA_CODEBOOK_MODEL": "", "OSTRA_CODEBOOK_CORPUS": "/data/texts"}, "thenlper/gte-small",
                   "/data/texts"),
}


@pytest.mark.parametrize("settings, hf_name, corpus_id", SETTINGS.values(), ids=SETTINGS.keys())
def test_the_two_settings_are_read_from_the_environment_at_start(tmp_path, settings, hf_name, corpus_id):
    code = "from ostra.compute import codebook as c; print(c.HF_NAME); print(c.CORPUS_ID)"
    env = {name: value for name, value in child_env(tmp_path).items() if not name.startswith("OSTRA_CODEBOOK_")}
    result = subprocess.run([sys.executable, "-c", code], env={**env, **settings}, capture_output=True, text=True,
                            timeout=300)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [hf_name, corpus_id]


def test_the_body_binds_what_it_imports():
    import datasets
    import transformers

    bound = [codebook.torch, codebook.AutoModel, codebook.AutoTokenizer, codebook.load_dataset,
             codebook.SparseAutoencoder, codebook.argparse, codebook.gc, codebook.random, codebook.Path]
    assert bound == [torch, transformers.AutoModel, transformers.AutoTokenizer, datasets.load_dataset,
                     SparseAutoencoder, __import__("argparse"), __import__("gc"), random, Path]


def test_a_patched_load_dataset_is_the_corpus_the_collection_reads(trainer, encoder):
    rows = [{"text": text} for text in corpus_texts(8)]
    with unittest.mock.patch("ostra.compute.codebook.load_dataset", return_value=iter(rows)) as load_dataset:
        trainer.collect_activations(*encoder, 2)
    load_dataset.assert_called_once_with(trainer.CORPUS_ID, split="train", streaming=True)
    assert [tuple(torch.load(path, weights_only=True).shape) for path in trainer.chunk_paths(2)] == [(8, D_MODEL)]


def test_a_patched_sparse_autoencoder_is_the_one_trained(trainer, monkeypatch):
    monkeypatch.setattr(trainer, "BATCH_SIZE", 10**6)  # no steps: the end-of-epoch saves only
    save_chunks(4, torch.randn(20, D_MODEL))
    with unittest.mock.patch("ostra.compute.codebook.SparseAutoencoder", wraps=SparseAutoencoder) as made:
        trainer.train_layer(4)
    made.assert_called_once_with(d_model=D_MODEL, n_features=64)


class TorchWith:
    """torch, with some of its names replaced."""

    def __init__(self, **replaced):
        vars(self).update(replaced)

    def __getattr__(self, name):
        return getattr(torch, name)


def collect_layer_2(trainer, encoder, monkeypatch):
    """Eight texts: two batches of four pooled into one final chunk."""
    rows = [{"text": text} for text in corpus_texts(8)]
    monkeypatch.setattr(trainer, "load_dataset", lambda *args, **kwargs: iter(rows))
    trainer.collect_activations(*encoder, 2)


def train_layer_4(trainer, encoder, monkeypatch):
    """One chunk and no steps: the end-of-epoch saves only."""
    monkeypatch.setattr(trainer, "BATCH_SIZE", 10**6)
    save_chunks(4, torch.randn(20, D_MODEL))
    trainer.train_layer(4)


def saved_names(save):
    return [call.args[1].name for call in save.call_args_list]


# (the stage, the module-level name patched, its stand-in, what the stage must show of it)
PATCHED_NAMES = {
    "chunk_paths in collection": (
        collect_layer_2, "chunk_paths", lambda: unittest.mock.Mock(return_value=[Path("listed.pt")] * 3),
        lambda stand_in, out: out == "[layer 2] 3 chunks already exist, skipping collection\n"),
    "mean_pool in collection": (
        collect_layer_2, "mean_pool", lambda: unittest.mock.Mock(wraps=codebook.mean_pool),
        lambda stand_in, out: stand_in.call_count == 2),
    "torch in collection": (
        collect_layer_2, "torch", lambda: TorchWith(save=unittest.mock.Mock(wraps=torch.save)),
        lambda stand_in, out: saved_names(stand_in.save) == ["chunk_gtesmall_layer2_0.pt"]),
    "compute_norm in training": (
        train_layer_4, "compute_norm",
        lambda: unittest.mock.Mock(return_value=(torch.zeros(D_MODEL), torch.ones(D_MODEL))),
        lambda stand_in, out: stand_in.call_args_list == [unittest.mock.call(4)] and "mean/std" not in out),
    "sae_save_path in training": (
        train_layer_4, "sae_save_path", lambda: lambda layer: codebook.SAE_DIR / f"moved{layer}.pt",
        lambda stand_in, out: (codebook.SAE_DIR / "moved4.pt").exists() and out.endswith("moved4.pt\n")),
    "torch in training": (
        train_layer_4, "torch", lambda: TorchWith(save=unittest.mock.Mock(wraps=torch.save)),
        lambda stand_in, out: saved_names(stand_in.save) == ["norm_gtesmall_layer4.pt"]),
}


@pytest.mark.parametrize(("stage", "name", "make_stand_in", "shows"), PATCHED_NAMES.values(), ids=PATCHED_NAMES.keys())
def test_a_patched_module_name_is_the_one_the_stage_uses(trainer, encoder, monkeypatch, capsys,
                                                        stage, name, make_stand_in, shows):
    stand_in = make_stand_in()
    with unittest.mock.patch(f"ostra.compute.codebook.{name}", stand_in):
        stage(trainer, encoder, monkeypatch)
    assert shows(stand_in, capsys.readouterr().out)


# (a public function, its parameters as its `def` heads them)
SIGNATURES = {
    "chunk_paths": "(layer)", "norm_cache_path": "(layer)", "sae_save_path": "(layer)", "mean_pool": "(hidden, mask)",
    "collect_activations": "(tokenizer, model, layer)", "compute_norm": "(layer)", "train_layer": "(layer)",
    "_run_as_main": "()",
}


def python_def(name: str, signature: str):
    namespace = {}
    exec(f"def {name}{signature}: pass", namespace)
    return namespace[name]


@pytest.mark.parametrize(("name", "signature"), SIGNATURES.items(), ids=SIGNATURES.keys())
def test_each_function_has_its_signature_docstring_and_the_interpreters_wrong_call_texts(name, signature):
    ours, python = getattr(codebook, name), python_def(name, signature)
    assert str(inspect.signature(ours)) == signature
    assert ours.__doc__ and "\n" not in ours.__doc__
    count = len(inspect.signature(python).parameters)
    for arguments, keywords in [(range(count + 1), {}), (range(count), {"layers": 1})]:
        texts = []
        for function in (ours, python):
            with pytest.raises(TypeError) as raised:
                function(*arguments, **keywords)
            texts.append(str(raised.value))
        assert texts[0] == texts[1]


def test_help_shows_the_module_as_python_would():
    text = pydoc.render_doc(codebook, renderer=pydoc.plaintext)
    assert codebook.__doc__ and "pybind11" not in text and "train_layer(layer)" in text


def test_chunk_paths_lists_one_layer_in_index_order(trainer):
    assert trainer.chunk_paths(1) == []  # no directory yet
    save_chunks(1, *[torch.zeros(1, D_MODEL)] * 10)
    save_chunks(11, *[torch.zeros(1, D_MODEL)] * 3)
    torch.save({}, trainer.norm_cache_path(1))
    (trainer.ACTS_DIR / ".chunk_gtesmall_layer1_3.pt.99.tmp").write_bytes(b"half")

    assert trainer.chunk_paths(1) == [chunk_file(1, i) for i in range(10)]
    assert trainer.chunk_paths(11) == [chunk_file(11, i) for i in range(3)]
    assert trainer.chunk_paths(2) == []


def test_mean_pool_ignores_padding_and_empty_masks():
    hidden = torch.randn(3, 5, D_MODEL)
    mask = torch.tensor([[1, 1, 1, 1, 1], [1, 1, 0, 0, 0], [0, 0, 0, 0, 0]])
    pooled = codebook.mean_pool(hidden, mask)
    assert pooled.shape == (3, D_MODEL)
    torch.testing.assert_close(pooled[0], hidden[0].mean(0))
    torch.testing.assert_close(pooled[1], hidden[1, :2].mean(0))
    assert torch.equal(pooled[2], torch.zeros(D_MODEL))


# --- activation collection (batches of 4 texts, chunks of 10 rows) ---

# (texts in the corpus, N_TOKENS, row counts of the chunk files already present,
#  new chunks as row ranges of the pooled leading texts, printed lines). A resumed collection
#  passes over the texts the present chunks were pooled from: each file's rows in whole batches.
COLLECTIONS = {
    "from scratch": (
        100, 30, [], [(0, 10), (12, 22), (24, 32)],
        ["collecting 30 activations...", "12 / 30", "24 / 30", "collection done \u2014 32 activations"],
    ),
    "corpus ends first": (
        30, 1000, [], [(0, 10), (12, 22), (24, 28)],
        ["collecting 1,000 activations...", "12 / 1,000", "24 / 1,000", "collection done \u2014 28 activations"],
    ),
    "resumed after two cuts": (
        100, 30, [10, 10], [(24, 34)],
        ["collecting 30 activations...", "32 / 30", "collection done \u2014 32 activations"],
    ),
    "resumed after a short last chunk": (
        100, 30, [10, 4], [(16, 26)],
        ["collecting 30 activations...", "32 / 30", "collection done \u2014 32 activations"],
    ),
    "rerun after the corpus ended": (
        30, 1000, [10, 10, 4], [],
        ["collecting 1,000 activations...", "collection done \u2014 30 activations"],
    ),
    "complete": (100, 30, [10, 10, 10], [], ["3 chunks already exist, skipping collection"]),
}


@pytest.mark.parametrize(
    "corpus_size, n_tokens, existing, new_chunks, lines", COLLECTIONS.values(), ids=COLLECTIONS.keys()
)
def test_collection(trainer, encoder, tmp_path, capsys, monkeypatch, corpus_size, n_tokens, existing, new_chunks, lines):
    layer = 2
    monkeypatch.setattr(trainer, "N_TOKENS", n_tokens)
    corpus = write_corpus(tmp_path, corpus_size)
    # A complete layer must not open the corpus at all.
    complete = len(existing) * trainer.CHUNK_SIZE >= n_tokens
    monkeypatch.setattr(trainer, "CORPUS_ID", str(tmp_path / "missing") if complete else str(corpus))
    present = [torch.randn(rows, D_MODEL) for rows in existing]
    save_chunks(layer, *present)

    trainer.collect_activations(*encoder, layer)

    assert capsys.readouterr().out.splitlines() == [f"[layer {layer}] {line}" for line in lines]
    paths = trainer.chunk_paths(layer)
    assert paths == [chunk_file(layer, i) for i in range(len(existing) + len(new_chunks))]
    for path, chunk in zip(paths, present):
        assert torch.equal(torch.load(path, weights_only=True), chunk)
    expected = pooled_rows(encoder, corpus_texts(corpus_size), layer, batch=4)
    for path, (start, stop) in zip(paths[len(existing):], new_chunks):
        chunk = torch.load(path, weights_only=True)
        assert chunk.dtype == torch.float32 and chunk.shape == (stop - start, D_MODEL)
        torch.testing.assert_close(chunk, expected[start:stop], atol=1e-5, rtol=1e-4)


def test_collection_killed_mid_write_leaves_only_complete_chunks(trainer, encoder, home_dir, tmp_path, monkeypatch):
    """SIGKILL while the second chunk is half written; the next run finishes the layer."""
    layer = 4
    corpus = write_corpus(tmp_path, 100)
    monkeypatch.setattr(trainer, "CORPUS_ID", str(corpus))
    child = textwrap.dedent("""
        import io, sys, time, torch
        from transformers import AutoModel, AutoTokenizer
        from ostra.compute import codebook
        codebook.CORPUS_ID, codebook.COLLECT_BATCH, codebook.CHUNK_SIZE, codebook.N_TOKENS = sys.argv[1], 4, 10, 30
        real_save, saves = torch.save, []

        def save_half_then_hang(value, path):
            saves.append(path)
            if len(saves) == 1:
                return real_save(value, path)
            data = io.BytesIO()
            real_save(value, data)
            with open(path, "wb") as out:
                out.write(data.getvalue()[: len(data.getvalue()) // 2])
            print("writing", flush=True)
            time.sleep(600)

        torch.save = save_half_then_hang
        tokenizer = AutoTokenizer.from_pretrained(codebook.HF_NAME)
        model = AutoModel.from_pretrained(codebook.HF_NAME, dtype=torch.float32)
        codebook.collect_activations(tokenizer, model, int(sys.argv[2]))
    """)
    with child_process(home_dir, child, str(corpus), str(layer)) as proc:
        wait_for_line(proc, "writing", "the collection ended before its second chunk write")
        os.kill(proc.pid, signal.SIGKILL)
    assert trainer.chunk_paths(layer) == [chunk_file(layer, 0)]
    leftover = trainer.ACTS_DIR / f".chunk_gtesmall_layer{layer}_1.pt.{proc.pid}.tmp"
    assert leftover.is_dir()

    trainer.collect_activations(*encoder, layer)

    # It goes on after the 12 texts of the first chunk's three batches, none read twice.
    paths = trainer.chunk_paths(layer)
    assert paths == [chunk_file(layer, i) for i in range(3)]
    expected = pooled_rows(encoder, corpus_texts(100), layer, batch=4)
    for path, (start, stop) in zip(paths, [(0, 10), (12, 22), (24, 32)]):
        torch.testing.assert_close(torch.load(path, weights_only=True), expected[start:stop], atol=1e-5, rtol=1e-4)
    assert sorted(path.name for path in trainer.ACTS_DIR.iterdir()) == [path.name for path in paths]


# --- normalisation ---


def test_compute_norm_matches_population_statistics_and_is_cached(trainer, capsys):
    layer = 0
    chunks = [torch.randn(rows, D_MODEL) * 3 + 1 for rows in (50, 20, 7)]
    for chunk in chunks:
        chunk[:, 5] = 2.5  # a constant column
    save_chunks(layer, *chunks)

    mean, std = trainer.compute_norm(layer)

    rows = torch.cat(chunks)
    torch.testing.assert_close(mean, rows.mean(0))
    torch.testing.assert_close(std, rows.std(0, unbiased=False).clamp(min=1e-6))
    assert std[5].item() == pytest.approx(1e-6)
    saved = torch.load(trainer.norm_cache_path(layer), weights_only=True)
    assert list(saved) == ["mean", "std"] and torch.equal(saved["std"], std)
    assert capsys.readouterr().out == f"[layer {layer}] computing mean/std...\n"

    save_chunks(layer, torch.zeros(4, D_MODEL))  # later changes do not reach the cached statistics
    cached_mean, cached_std = trainer.compute_norm(layer)
    assert torch.equal(cached_mean, mean) and torch.equal(cached_std, std)
    assert capsys.readouterr().out == ""


def _truncated_chunk(path: Path) -> None:
    torch.save(torch.randn(10, D_MODEL), path)
    path.write_bytes(path.read_bytes()[:300])


CORRUPT_CHUNKS = {
    "garbage bytes": lambda path: path.write_bytes(b"not a tensor file"),
    "truncated": _truncated_chunk,
    "narrow rows": lambda path: torch.save(torch.randn(10, 1), path),
    "one dimension": lambda path: torch.save(torch.randn(D_MODEL), path),
    "float64": lambda path: torch.save(torch.randn(10, D_MODEL, dtype=torch.float64), path),
    "a dictionary": lambda path: torch.save({"rows": torch.randn(10, D_MODEL)}, path),
}


@pytest.mark.parametrize("stage", ["training", "resumed collection"])
@pytest.mark.parametrize("write_corrupt", CORRUPT_CHUNKS.values(), ids=CORRUPT_CHUNKS.keys())
def test_corrupt_chunk_stops_the_run_naming_the_file(trainer, encoder, tmp_path, monkeypatch, write_corrupt, stage):
    layer = 6
    save_chunks(layer, torch.randn(10, D_MODEL), torch.randn(10, D_MODEL))
    write_corrupt(chunk_file(layer, 1))
    monkeypatch.setattr(trainer, "CORPUS_ID", str(tmp_path / "missing"))  # refused before the corpus is opened
    run = trainer.train_layer if stage == "training" else lambda layer: trainer.collect_activations(*encoder, layer)
    with pytest.raises(RuntimeError, match="corrupt activation chunk " + str(chunk_file(layer, 1))):
        run(layer)
    assert not trainer.norm_cache_path(layer).exists()
    assert trainer.chunk_paths(layer) == [chunk_file(layer, 0), chunk_file(layer, 1)]


def test_layer_without_activations_is_refused(trainer):
    with pytest.raises(RuntimeError, match="no activation rows for layer 7"):
        trainer.train_layer(7)
    assert not trainer.SAE_DIR.exists()


# --- training ---


def structured_rows(rows: int, generator: torch.Generator) -> torch.Tensor:
    """Sparse mixtures of a few directions plus noise: something an SAE can learn."""
    directions = torch.randn(16, D_MODEL, generator=generator)
    codes = torch.rand(rows, 16, generator=generator) * (torch.rand(rows, 16, generator=generator) < 0.2)
    return codes @ directions + 0.05 * torch.randn(rows, D_MODEL, generator=generator)


def test_train_layer_lowers_the_loss_and_writes_the_checkpoint(trainer, capsys, monkeypatch):
    layer = 3
    monkeypatch.setattr(trainer, "LR", 1e-3)
    torch.manual_seed(0)
    random.seed(0)
    data = structured_rows(400, torch.Generator().manual_seed(0))
    save_chunks(layer, data[:200], data[200:])

    trainer.train_layer(layer)

    lines = capsys.readouterr().out.splitlines()
    prefix = f"[layer {layer}] "
    # 200-row chunks in batches of 32 give 6 steps each: 12 a epoch, 120 in all; step 100
    # falls in epoch 9, since the count runs on across epochs.
    assert lines[:2] == [prefix + "computing mean/std...", prefix + "training on 2 chunks"]
    step_lines = [line for line in lines if "step=" in line]
    assert len(step_lines) == 1 and step_lines[0].startswith(prefix + "step=100 epoch=9 recon=")
    assert step_lines[0].endswith("/64") and " L0=" in step_lines[0] and " dead=" in step_lines[0]
    assert [line for line in lines if line.endswith(" done")] == [prefix + f"epoch {e} done" for e in range(1, 11)]
    assert lines[-1] == prefix + "training complete -> " + str(trainer.sae_save_path(layer))

    mean, std = trainer.compute_norm(layer)
    rows = (data - mean) / std
    trained = SparseAutoencoder.load(trainer.sae_save_path(layer))
    untrained = SparseAutoencoder(D_MODEL, 64)
    with torch.no_grad():
        untrained.b_pre.copy_(rows[:200].mean(0))
    assert trained_loss(trained, rows) < 0.5 * trained_loss(untrained, rows)


def test_pre_encoder_bias_starts_at_the_first_chunk_mean(trainer, monkeypatch):
    layer = 8
    monkeypatch.setattr(trainer, "BATCH_SIZE", 10**6)  # no steps: b_pre keeps its first value
    first, second = torch.randn(6000, D_MODEL) + 2, torch.randn(100, D_MODEL) - 5
    save_chunks(layer, first, second)

    trainer.train_layer(layer)

    mean, std = trainer.compute_norm(layer)
    saved = torch.load(trainer.sae_save_path(layer), weights_only=True)["state_dict"]["b_pre"]
    torch.testing.assert_close(saved, ((first[:5000] - mean) / std).mean(0))


def write_half_then_fail(sae, path):
    Path(path).write_bytes(b"half a checkpoint")
    raise OSError("No space left on device")


def write_sidecar_then_fail(sae, path):
    Path(path).with_suffix(".json").write_text("{}")
    write_half_then_fail(sae, path)


@pytest.mark.parametrize(
    "write_half_then_fail", [write_half_then_fail, write_sidecar_then_fail], ids=["weights", "sidecar and weights"]
)
def test_failed_checkpoint_write_leaves_no_checkpoint(trainer, capsys, monkeypatch, write_half_then_fail):
    layer = 9
    save_chunks(layer, torch.randn(100, D_MODEL))

    with monkeypatch.context() as patch:
        patch.setattr(SparseAutoencoder, "save", write_half_then_fail)
        with pytest.raises(OSError, match="No space left"):
            trainer.train_layer(layer)
    assert sorted(p.name for p in trainer.SAE_DIR.iterdir()) == ["embed_acts"]

    capsys.readouterr()
    trainer.train_layer(layer)  # trains: nothing under the checkpoint's name to skip for
    assert "checkpoint exists" not in capsys.readouterr().out
    assert SparseAutoencoder.load(trainer.sae_save_path(layer)).n_features == 64


def test_save_gets_the_checkpoint_name_and_its_sidecar_lands_beside_it(trainer, monkeypatch):
    """An SAE whose `save` derives a config file from the path it is given."""
    layer = 5
    monkeypatch.setattr(trainer, "BATCH_SIZE", 10**6)  # no steps: the ten end-of-epoch saves only
    save_chunks(layer, torch.randn(20, D_MODEL))
    save_path = trainer.sae_save_path(layer)
    given, replaced = [], []
    real_save, real_replace = SparseAutoencoder.save, os.replace

    def save_with_sidecar(sae, path):
        path = Path(path)
        given.append((path, stat.S_IMODE(path.parent.stat().st_mode)))
        real_save(sae, path)
        path.with_suffix(".json").write_text(json.dumps({"weights": path.name}))

    def recording_replace(source, target):
        replaced.append(Path(target).name)
        real_replace(source, target)

    monkeypatch.setattr(SparseAutoencoder, "save", save_with_sidecar)
    monkeypatch.setattr(os, "replace", recording_replace)
    trainer.train_layer(layer)

    assert len(given) == 10
    for path, mode in given:
        # under its own name, in a private directory beside the checkpoint
        assert path.name == save_path.name and path.parent.parent == trainer.SAE_DIR and mode & 0o077 == 0
    sidecar = save_path.with_suffix(".json")
    assert sorted(p.name for p in trainer.SAE_DIR.iterdir()) == ["embed_acts", sidecar.name, save_path.name]
    assert json.loads(sidecar.read_text()) == {"weights": save_path.name}
    assert SparseAutoencoder.load(save_path).n_features == 64
    # the checkpoint last: once it exists, so does its sidecar
    assert [name for name in replaced if name != "norm_gtesmall_layer5.pt"] == [sidecar.name, save_path.name] * 10


def ended_process_id() -> int:
    process = subprocess.Popen(["true"])
    process.wait()
    return process.pid


@pytest.fixture
def live_process_id():
    process = subprocess.Popen(["sleep", "600"])
    yield process.pid
    process.kill()
    process.wait()


# (entry in the acts or the checkpoint directory, whose process id fills {pid}, removed by a run)
TEMPORARIES = {
    "chunk of an ended writer": ("acts", ".chunk_gtesmall_layer2_0.pt.{pid}.tmp", "ended", True),
    "statistics of an ended writer": ("acts", ".norm_gtesmall_layer11.pt.{pid}.tmp", "ended", True),
    "checkpoint of an ended writer": ("sae", ".embed_sae_gtesmall_layer3.pt.{pid}.tmp", "ended", True),
    "of an earlier process with this id": ("sae", ".embed_sae_gtesmall_layer3.pt.{pid}.tmp", "this", True),
    "of another user's process": ("acts", ".chunk_gtesmall_layer2_0.pt.{pid}.tmp", "another user", True),
    "of a live process": ("sae", ".embed_sae_gtesmall_layer3.pt.{pid}.tmp", "live", False),
    "no process id": ("acts", ".chunk_gtesmall_layer2_0.pt.tmp", None, False),
    "process id 0": ("acts", ".chunk_gtesmall_layer2_0.pt.0.tmp", None, False),
    "not a trainer file": ("sae", ".notes.pt.{pid}.tmp", "ended", False),
    "a chunk in the checkpoint directory": ("sae", ".chunk_gtesmall_layer2_0.pt.{pid}.tmp", "ended", True),
    "no leading dot": ("acts", "chunk_gtesmall_layer2_0.pt.{pid}.tmp", "ended", False),
    "another ending": ("sae", ".embed_sae_gtesmall_layer3.pt.{pid}.tmp.bak", "ended", False),
    "a file of the user's": ("sae", "notes.txt", None, False),
}


@pytest.mark.parametrize("as_directory", [False, True], ids=["file", "directory"])
@pytest.mark.parametrize("where, name, owner, removed", TEMPORARIES.values(), ids=TEMPORARIES.keys())
def test_a_run_removes_only_the_temporaries_of_ended_writers(
    trainer, monkeypatch, live_process_id, where, name, owner, removed, as_directory
):
    if owner == "another user" and os.geteuid() == 0:
        pytest.skip("every process is ours when running as root")
    pid = {"ended": ended_process_id, "this": os.getpid, "another user": lambda: 1, "live": lambda: live_process_id}
    layer = 7
    monkeypatch.setattr(trainer, "BATCH_SIZE", 10**6)
    save_chunks(layer, torch.randn(20, D_MODEL))
    trainer.SAE_DIR.mkdir(parents=True, exist_ok=True)
    entry = (trainer.ACTS_DIR if where == "acts" else trainer.SAE_DIR) / name.format(pid=pid[owner]() if owner else 0)
    if as_directory:
        entry.mkdir()
        (entry / "half").write_bytes(b"half")
    else:
        entry.write_bytes(b"half")

    trainer.train_layer(layer)  # writes the statistics, then the checkpoint

    assert entry.exists() != removed


def test_a_layer_skipped_for_its_checkpoint_removes_what_a_killed_rewrite_left(trainer, monkeypatch, capsys):
    layer = 7
    monkeypatch.setattr(trainer, "BATCH_SIZE", 10**6)
    save_chunks(layer, torch.randn(20, D_MODEL))
    trainer.train_layer(layer)
    checkpoint = trainer.sae_save_path(layer)
    written = checkpoint.read_bytes()
    stale = trainer.SAE_DIR / f".embed_sae_gtesmall_layer7.pt.{ended_process_id()}.tmp"
    stale.mkdir()
    (stale / checkpoint.name).write_bytes(b"half")
    capsys.readouterr()

    trainer.train_layer(layer)

    assert capsys.readouterr().out == f"[layer {layer}] checkpoint exists, skipping\n"
    assert not stale.exists()
    assert checkpoint.read_bytes() == written


def test_two_trainers_at_once_keep_each_others_temporaries(trainer, home_dir, monkeypatch):
    """A second trainer runs while the first is mid-save; the first one's leftover goes once it is killed."""
    monkeypatch.setattr(trainer, "BATCH_SIZE", 10**6)
    for layer in (0, 1, 2):
        save_chunks(layer, torch.randn(20, D_MODEL))
    child = textwrap.dedent("""
        import sys, time
        from pathlib import Path
        from ostra.compute import codebook
        from ostra.compute.atlas import SparseAutoencoder
        codebook.N_FEATURES, codebook.BATCH_SIZE = 64, 10**6

        def save_half_then_hang(sae, path):
            Path(path).write_bytes(b"half")
            print("saving", flush=True)
            time.sleep(600)

        SparseAutoencoder.save = save_half_then_hang
        codebook.train_layer(0)
    """)
    with child_process(home_dir, child) as proc:
        wait_for_line(proc, "saving", "the first trainer ended before its checkpoint write")
        first = trainer.SAE_DIR / f".embed_sae_gtesmall_layer0.pt.{proc.pid}.tmp"
        assert (first / "embed_sae_gtesmall_layer0.pt").read_bytes() == b"half"

        trainer.train_layer(1)

        assert (first / "embed_sae_gtesmall_layer0.pt").read_bytes() == b"half"
        assert trainer.sae_save_path(1).exists()

    trainer.train_layer(2)

    assert not first.exists()
    assert sorted(p.name for p in trainer.SAE_DIR.iterdir()) == [
        "embed_acts", "embed_sae_gtesmall_layer1.pt", "embed_sae_gtesmall_layer2.pt"
    ]


def test_two_trainers_in_one_process_keep_each_others_temporaries(trainer, monkeypatch):
    monkeypatch.setattr(trainer, "BATCH_SIZE", 10**6)
    for layer in (0, 1):
        save_chunks(layer, torch.randn(20, D_MODEL))
    saving, resume = threading.Event(), threading.Event()
    real_save = SparseAutoencoder.save

    def save_after_the_other_trainer(sae, path):
        if Path(path).name == "embed_sae_gtesmall_layer0.pt" and not resume.is_set():
            saving.set()
            resume.wait(60)
        real_save(sae, path)

    monkeypatch.setattr(SparseAutoencoder, "save", save_after_the_other_trainer)
    first = threading.Thread(target=trainer.train_layer, args=(0,))
    first.start()
    try:
        assert saving.wait(60)
        trainer.train_layer(1)  # while the first trainer is inside its save
    finally:
        resume.set()
        first.join(60)
    assert [SparseAutoencoder.load(trainer.sae_save_path(layer)).n_features for layer in (0, 1)] == [64, 64]


# --- command line ---


def run_command(home: Path, corpus: Path, *args: str) -> subprocess.CompletedProcess:
    """The installed command, with the tests' encoder and `corpus` as its settings."""
    return subprocess.run(
        [sys.executable, "-c", console_script_code(), *args],
        env=child_env(home, OSTRA_CODEBOOK_CORPUS=str(corpus)), capture_output=True, text=True, timeout=600,
    )


def test_command_line_collects_every_layer_before_training_any(home_dir, tmp_path):
    corpus = write_corpus(tmp_path, 200)  # three batches of 64 texts (8 left over): one 192-row chunk per layer
    result = run_command(home_dir, corpus, "--layers", "3,5")
    assert result.returncode == 0, result.stderr

    base = home_dir / ".ostra" / "sae" / "gte-small"
    collected = [
        line.format(layer)
        for layer in (3, 5)
        for line in ("[layer {}] collecting 500,000 activations...", "[layer {}] collection done \u2014 192 activations")
    ]
    trained = [
        f"[layer {layer}] {line}"
        for layer in (3, 5)
        for line in (
            "computing mean/std...",
            "training on 1 chunks",
            *(f"epoch {epoch} done" for epoch in range(1, 11)),
            f"training complete -> {base / f'embed_sae_gtesmall_layer{layer}.pt'}",
        )
    ]
    assert result.stdout.splitlines() == [
        f"[main] loading {ENCODER}...", *collected, "[main] collection done, training...", *trained, "[main] all done."
    ]
    for layer in (3, 5):
        chunk = torch.load(base / "embed_acts" / f"chunk_gtesmall_layer{layer}_0.pt", weights_only=True)
        assert chunk.shape == (192, D_MODEL)
        assert SparseAutoencoder.load(base / f"embed_sae_gtesmall_layer{layer}.pt").n_features == 4096
    assert sorted(path.name for path in base.rglob("*")) == [
        "chunk_gtesmall_layer3_0.pt", "chunk_gtesmall_layer5_0.pt", "embed_acts",
        "embed_sae_gtesmall_layer3.pt", "embed_sae_gtesmall_layer5.pt",
        "norm_gtesmall_layer3.pt", "norm_gtesmall_layer5.pt",
    ]


def test_second_run_of_a_finished_layer_skips_everything(trainer, encoder, tmp_path, capsys, monkeypatch):
    layer = 10
    monkeypatch.setattr(trainer, "CORPUS_ID", str(write_corpus(tmp_path, 100)))
    trainer.collect_activations(*encoder, layer)
    trainer.train_layer(layer)
    files = {path: path.stat().st_mtime_ns for path in trainer.SAE_BASE.rglob("*")}
    capsys.readouterr()

    trainer.collect_activations(*encoder, layer)
    trainer.train_layer(layer)

    assert capsys.readouterr().out.splitlines() == [
        f"[layer {layer}] 3 chunks already exist, skipping collection",
        f"[layer {layer}] checkpoint exists, skipping",
    ]
    assert {path: path.stat().st_mtime_ns for path in trainer.SAE_BASE.rglob("*")} == files


# Refused before the loading line; (arguments, exception, exit code, text on stderr or in the error)
BAD_COMMAND_LINES = {
    "unknown option": (["--epochs", "3"], SystemExit, 2, "unrecognized arguments: --epochs 3"),
    "empty part": (["--layers", "11,"], ValueError, None, "invalid literal for int() with base 10: ''"),
    "All is not all": (["--layers", "All"], ValueError, None, "invalid literal for int() with base 10: 'All'"),
    "layer too high": (["--layers", "3,12"], SystemExit, 2, "layer 12 is outside the valid range 0 to 11"),
    "negative layer": (["--layers", " -1"], SystemExit, 2, "layer -1 is outside the valid range 0 to 11"),
}


@pytest.mark.parametrize("args, error, code, text", BAD_COMMAND_LINES.values(), ids=BAD_COMMAND_LINES.keys())
def test_bad_command_line_ends_before_loading(home_dir, capsys, monkeypatch, args, error, code, text):
    monkeypatch.setattr(sys, "argv", ["ostra-codebook", *args])
    main_module = sys.modules["__main__"]
    with pytest.raises(error) as raised:
        codebook._run_as_main()
    captured = capsys.readouterr()
    if error is SystemExit:
        assert raised.value.code == code and text in captured.err
    else:
        assert str(raised.value) == text
    assert "[main]" not in captured.out
    assert sys.modules["__main__"] is main_module
    assert list(home_dir.iterdir()) == []


def test_help_names_the_one_option(capsys, monkeypatch):
    monkeypatch.setattr(sys, "argv", ["ostra-codebook", "--help"])
    with pytest.raises(SystemExit) as raised:
        codebook._run_as_main()
    assert raised.value.code == 0
    help_text = " ".join(capsys.readouterr().out.split())
    assert "--layers LAYERS Comma-separated layer indices (0-11), or 'all'. Default: 11 (final layer)" in help_text
