"""Shared test set-up: the platform layer on sys.path, the tests' own tiny models, a live host.

Most tests run on tiny models of our own (platform/tiny_models.py), built once into a
folder of their own and loaded by path; the few that need real weights load them from the
Hugging Face hub, which scripts/test fetches into the hub cache first.
"""

from __future__ import annotations

import os
import sys
from pathlib import Path

import pytest
from huggingface_hub import constants as hub_constants

ROOT = Path(__file__).resolve().parents[1]
PLATFORM_DIR = ROOT / "platform"

# `ostra.compute.<sibling>` in platform/ merges with the built modules (namespace packages).
if str(PLATFORM_DIR) not in sys.path:
    sys.path.append(str(PLATFORM_DIR))

import hosting  # noqa: E402
import tiny_models  # noqa: E402

# Tiny models gain nothing from many threads, and the test process and the host it
# starts would otherwise contend for every core.
os.environ.setdefault("OMP_NUM_THREADS", "1")
os.environ.setdefault("TOKENIZERS_PARALLELISM", "false")
# Tests that move HOME keep the user's hub cache, here and in the processes they start (offline,
# another cache would hold nothing).
os.environ.setdefault("HF_HOME", hub_constants.HF_HOME)

tiny_models.ensure_built()


@pytest.fixture
def home_dir(tmp_path, monkeypatch) -> Path:
    """A fresh, empty home directory for the test (HOME points at it)."""
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    return home


@pytest.fixture
def hub_download(monkeypatch):
    """Puts a stand-in in place of the hub client's file download for the test.

    A library first imported while the stand-in is in place binds it under its own name
    (`from huggingface_hub import hf_hub_download`); afterwards it gets the real one back, so
    later tests reach the hub.
    """
    import huggingface_hub

    real = huggingface_hub.hf_hub_download
    stand_ins = []

    def replace(stand_in):
        stand_ins.append(stand_in)
        monkeypatch.setattr(huggingface_hub, "hf_hub_download", stand_in)

    yield replace
    for module in list(sys.modules.values()):
        namespace = getattr(module, "__dict__", {})
        if any(namespace.get("hf_hub_download") is stand_in for stand_in in stand_ins):
            namespace["hf_hub_download"] = real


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
    """A hooked transformer of the tiny GPT-Neo (4 layers), loaded once for the session.

    Loaded directly, not through hangar, so it does not count as the package's held model.
    """
    from ostra.compute.lantern import load_hooked_model

    return load_hooked_model(str(tiny_models.folder(tiny_models.GPT_NEO)))


@pytest.fixture(scope="session")
def host_server(tmp_path_factory):
    """Base URL ("http://127.0.0.1:<port>") of the host app running in a child process.

    The child gets this process's sys.path and environment and writes its output to
    host.log in a session temp dir, shown if start-up fails.
    """
    with hosting.running_host(tmp_path_factory.mktemp("host") / "host.log") as url:
        yield url
