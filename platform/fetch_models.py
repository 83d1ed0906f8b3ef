"""Models from the Hugging Face hub, into the user's hub cache; one clear line when the hub cannot serve one.

    python platform/fetch_models.py [NAME ...]     fetch the named models (default: those the tests use)

Everything goes through `huggingface_hub` and its cache (`HF_HOME`, default
~/.cache/huggingface), so the standard clients (`from_pretrained(name)`,
`SentenceTransformer(name)`) find the files afterwards. A model the hub refuses, does
not have, or cannot be asked for raises `ModelUnavailable`, whose text is one line that
names the model and what to do. In the hub's offline mode (HF_HUB_OFFLINE=1) the cache
alone is judged, and the line comes only when it lacks a file the loaders read.
"""

from __future__ import annotations

import contextlib
import json
import os
import sys
import time
from fnmatch import fnmatch
from pathlib import Path

# What the dataset analysis's SentenceTransformer("all-MiniLM-L6-v2") loads.
SENTENCE_EMBEDDER = "sentence-transformers/all-MiniLM-L6-v2"

# What the loaders read: configs, safetensors weights, tokenizer files and templates. Other
# copies of the weights (PyTorch pickles, ONNX, TensorFlow) stay on the hub.
LOADED_FILES = ["*.json", "*.safetensors", "*.txt", "*.jinja", "*.model"]

# The hub models the test suite loads (its tiny models are built locally, see tiny_models.py).
TEST_MODELS = (
    "HuggingFaceTB/SmolLM2-135M-Instruct",  # the end-to-end preview on a real instruct model
    "EleutherAI/pythia-14m",  # a whole preview on GPT-NeoX's fused projections
    SENTENCE_EMBEDDER,  # the dataset analysis
    "intfloat/e5-small-v2",  # the embedding SAE trainer: 12 layers of width 384
)


class ModelUnavailable(OSError):
    """The hub cannot serve a model (refused, not found, unreachable); the text says what to do."""


def _causes(error: BaseException):
    while error is not None:
        yield error
        error = error.__cause__ or error.__context__


def _why_not(error: BaseException) -> str | None:
    """What kept the hub from serving, read off `error` and its causes; None when it is no hub failure."""
    from huggingface_hub import constants
    from huggingface_hub.errors import LocalEntryNotFoundError, OfflineModeIsEnabled, RepositoryNotFoundError

    causes = list(_causes(error))
    for cause in causes:
        status = getattr(getattr(cause, "response", None), "status_code", None)
        if status in (401, 403):
            return f"the model hub refused it (HTTP {status})"
        if status == 404 or isinstance(cause, RepositoryNotFoundError):
            return "the model hub does not have it"
    if any(isinstance(cause, OfflineModeIsEnabled) for cause in causes) or (
        constants.HF_HUB_OFFLINE and isinstance(error, LocalEntryNotFoundError)
    ):
        return "it is not in the hub cache and offline mode is on"
    import httpx

    if any(isinstance(cause, (httpx.TransportError, ConnectionError)) for cause in causes) or isinstance(
        error, LocalEntryNotFoundError
    ):
        return "the model hub cannot be reached and it is not in the hub cache"
    return None


def _unavailable_because(name: str, reason: str) -> ModelUnavailable:
    from huggingface_hub import constants

    return ModelUnavailable(
        f"{name} is not available: {reason}. Fill the hub cache ({constants.HF_HUB_CACHE}) with it where the hub "
        f"serves it and set HF_HUB_OFFLINE=1, or name a local folder that holds the model instead."
    )


def unavailable(name: str, error: BaseException) -> ModelUnavailable | None:
    """The `ModelUnavailable` that stands for `error`, or None when `error` is not the hub's failure."""
    reason = _why_not(error)
    return None if reason is None else _unavailable_because(name, reason)


def _is_loaded(file: str) -> bool:
    return any(fnmatch(file, pattern) for pattern in LOADED_FILES)


def _missing_weights(snapshot: Path, files: set[str]) -> list[str]:
    """The weights files that `files` of `snapshot` lack: every shard its index names, else one file."""
    index = snapshot / "model.safetensors.index.json"
    if index.is_file():
        return sorted(set(json.loads(index.read_text())["weight_map"].values()) - files)
    return [] if any(file.endswith(".safetensors") for file in files) else ["model.safetensors"]


def _cached_files(name: str) -> list[Path]:
    """Offline: the files the loaders read of `name`, judged from the cached snapshot alone.

    Without the hub there is no listing to compare with: the snapshot must hold the config
    and the weights (all shards of a sharded model), as every loader reads them.
    """
    from huggingface_hub import try_to_load_from_cache

    config = try_to_load_from_cache(name, "config.json")
    if not isinstance(config, str):
        raise _unavailable_because(name, "it is not in the hub cache and offline mode is on")
    snapshot = Path(config).parent
    # A link whose blob is gone is no file.
    paths = {path.relative_to(snapshot).as_posix(): path for path in snapshot.rglob("*") if path.is_file()}
    loaded = {file: path for file, path in paths.items() if _is_loaded(file)}
    if missing := _missing_weights(snapshot, set(loaded)):
        verb = "is" if len(missing) == 1 else "are"
        raise _unavailable_because(name, f"its {', '.join(missing)} {verb} not in the hub cache and offline mode is on")
    return list(loaded.values())


def check(name: str) -> None:
    """Whether the hub (or, offline, the cache) serves `name`: its config is fetched, nothing more."""
    from huggingface_hub import hf_hub_download

    try:
        hf_hub_download(name, "config.json")
    except Exception as error:
        problem = unavailable(name, error)
        if problem is None:
            raise
        raise problem from error


@contextlib.contextmanager
def _quiet_hub():
    """The hub's progress bars off for the block, as they were after it."""
    from huggingface_hub.utils import are_progress_bars_disabled, disable_progress_bars, enable_progress_bars

    were_off = are_progress_bars_disabled()
    disable_progress_bars()
    try:
        yield
    finally:
        if not were_off:
            enable_progress_bars()


def _loaded_files(name: str) -> tuple[str, list[str]]:
    """The revision the hub serves of `name` and those of its files that the loaders read.

    Read off the model's listing: the hub's tree listing (what `snapshot_download` asks
    for) is not served by every hub mirror.
    """
    from huggingface_hub import HfApi

    info = HfApi().model_info(name)
    return info.sha, [sibling.rfilename for sibling in info.siblings if _is_loaded(sibling.rfilename)]


def fetch(name: str) -> str:
    """Fetches what the loaders read of `name` into the hub cache; returns one line saying what it took.

    The hub's own progress bars show while files download, and only then: a model the cache
    holds already shows none. Offline, the cache alone is judged (see `_cached_files`).
    """
    from huggingface_hub import constants, hf_hub_download, try_to_load_from_cache

    if constants.HF_HUB_OFFLINE:
        return f"{name}: in the hub cache ({_megabytes(_cached_files(name))})"
    try:
        with _quiet_hub():
            revision, files = _loaded_files(name)
        cached = {file: try_to_load_from_cache(name, file, revision=revision) for file in files}
        missing = [file for file, path in cached.items() if not isinstance(path, str)]
        start = time.monotonic()
        paths = [path for path in cached.values() if isinstance(path, str)]
        fetched = [hf_hub_download(name, file, revision=revision) for file in missing]
    except Exception as error:
        problem = unavailable(name, error)
        if problem is None:
            raise
        raise problem from error
    if not missing:
        return f"{name}: in the hub cache ({_megabytes(paths)})"
    return f"{name}: downloaded {_megabytes(fetched)} in {time.monotonic() - start:.1f} s"


def _megabytes(paths) -> str:
    return f"{sum(os.path.getsize(path) for path in paths) / 1e6:.0f} MB"


def main(argv: list[str]) -> int:
    from huggingface_hub.utils import disable_progress_bars

    disable_progress_bars()  # one line per model
    for name in argv[1:] or TEST_MODELS:
        try:
            print("[models] " + fetch(name), flush=True)
        except ModelUnavailable as problem:
            print(f"[models] {problem}", flush=True)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
