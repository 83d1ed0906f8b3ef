"""Shared test set-up: the platform layer on sys.path, the offline tiny-model hub, a live host.

Runs before any test module imports transformers: the hub environment must be in
place first, since the Hugging Face libraries read it at import.
"""

from __future__ import annotations

import os
import sys
from dataclasses import dataclass
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
PLATFORM_DIR = ROOT / "platform"

# `ostra.compute.<sibling>` in platform/ merges with the built modules (namespace packages).
if str(PLATFORM_DIR) not in sys.path:
    sys.path.append(str(PLATFORM_DIR))

import hosting  # noqa: E402
import offline  # noqa: E402
import tiny_hub  # noqa: E402

# Tiny models gain nothing from many threads, and the test process and the host it
# starts would otherwise contend for every core.
os.environ.setdefault("OMP_NUM_THREADS", "1")

HUB_DIR = offline.use_offline_hub()
# Child processes (the host fixture, subprocess tests) resolve the same cache.
os.environ["OSTRA_TEST_HUB"] = str(HUB_DIR)


@dataclass(frozen=True)
class TinyHub:
    """Names of the offline models; see platform/README.md for their properties."""

    cache_dir: Path
    neo: str = tiny_hub.NEO  # hub name of short id "llama-3.2-1b"
    gpt2: str = tiny_hub.GPT2  # hub name of short id "gpt2"
    pythia: str = tiny_hub.PYTHIA  # hub name of short id "pythia-14m"
    encoder: str = tiny_hub.ENCODER
    minilm: str = tiny_hub.MINILM
    default_short_id: str = "llama-3.2-1b"
    short_ids: tuple = ("llama-3.2-1b", "gpt2", "pythia-14m")


@pytest.fixture(scope="session")
def offline_hub() -> TinyHub:
    return TinyHub(cache_dir=HUB_DIR)


@pytest.fixture
def home_dir(tmp_path, monkeypatch) -> Path:
    """A fresh, empty home directory for the test (HOME points at it)."""
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    return home


@pytest.fixture
def fresh_hangar():
    """Start and end the test with no hooked model held by ostra.compute.hangar."""
    from ostra.compute import hangar

    hangar.unload_model()
    yield hangar
    hangar.unload_model()


@pytest.fixture
def fresh_forge():
    """Empty record of fine-tuned weights; the file recorded during the test is removed afterwards."""
    from ostra.compute import forge

    forge._FT_CKPT_PATH = None
    forge._FT_MODEL_ID = None
    yield forge
    if forge._FT_CKPT_PATH:
        Path(forge._FT_CKPT_PATH).unlink(missing_ok=True)
    forge._FT_CKPT_PATH = None
    forge._FT_MODEL_ID = None


@pytest.fixture(scope="session")
def tiny_hooked_model():
    """A hooked transformer of the default tiny model (4 layers), loaded once for the session.

    Loaded directly, not through hangar, so it does not count as the package's held model.
    """
    from ostra.compute.lantern import load_hooked_model

    return load_hooked_model(tiny_hub.NEO)


@pytest.fixture(scope="session")
def host_server(tmp_path_factory):
    """Base URL ("http://127.0.0.1:<port>") of the host app running in a child process.

    The child gets this process's sys.path and environment (offline hub included) and
    writes its output to host.log in a session temp dir, shown if start-up fails.
    """
    with hosting.running_host(tmp_path_factory.mktemp("host") / "host.log") as url:
        yield url
