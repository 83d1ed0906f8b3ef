"""The paths the README offers beside the main job: set-up without CPython 3.13, the
trainer's installed command, the hub's offline mode, a tiny model asked for before it is built."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import fetch_models

ROOT = Path(__file__).resolve().parents[1]
NO_PYTHON_313 = ("[setup] CPython 3.13 not found: install it (python3.13 on the PATH, or 'pyenv install 3.13') "
                 "and rerun")


def _tools(folder: Path, names) -> Path:
    """A PATH folder that holds only `names`, linked to the machine's own."""
    folder.mkdir()
    for name in names:
        (folder / name).symlink_to(shutil.which(name))
    return folder


def _fake_python(path: Path) -> None:
    """An interpreter that fails at once, as a stand-in for one set-up would go on to use."""
    path.parent.mkdir(parents=True)
    path.write_text("#!/bin/sh\nexit 3\n")
    path.chmod(0o755)


@pytest.mark.parametrize(
    ("pythons", "pyenv_root_set", "chosen"),
    [
        ([], True, None),
        (["3.12.4/bin/python3.12"], True, None),
        (["3.13.2/bin/python3.13", "3.13.10/bin/python3.13"], True, "3.13.10"),
        (["3.13.1/bin/python3.13"], False, "3.13.1"),  # pyenv's default root
    ],
    ids=["no pyenv versions", "no 3.13", "newest 3.13 of PYENV_ROOT", "3.13 in ~/.pyenv"],
)
def test_setup_takes_pyenvs_newest_313_or_says_what_to_install(tmp_path, pythons, pyenv_root_set, chosen):
    """A PATH with neither python3.13 nor pyenv: set-up finds 3.13 under pyenv's root or stops with
    its one line; either way it leaves no environment of its own behind."""
    clone = tmp_path / "clone"
    (clone / "scripts").mkdir(parents=True)
    shutil.copy(ROOT / "scripts" / "setup", clone / "scripts" / "setup")
    home = tmp_path / "home"
    pyenv_root = tmp_path / "pyenv" if pyenv_root_set else home / ".pyenv"
    (pyenv_root / "versions").mkdir(parents=True)
    for python in pythons:
        _fake_python(pyenv_root / "versions" / python)
    venv = tmp_path / "venv"
    env = {"PATH": str(_tools(tmp_path / "bin", ["bash", "dirname", "sort", "tail", "rm"])), "HOME": str(home),
           "OSTRA_VENV": str(venv)}
    if pyenv_root_set:
        env["PYENV_ROOT"] = str(pyenv_root)

    result = subprocess.run(["bash", str(clone / "scripts" / "setup")], env=env, capture_output=True, text=True,
                            timeout=60)
    if chosen is None:
        assert (result.returncode, result.stdout, result.stderr) == (1, "", NO_PYTHON_313 + "\n")
    else:
        python = pyenv_root / "versions" / chosen / "bin" / "python3.13"
        assert result.returncode == 3  # the stand-in interpreter's failure
        assert result.stdout.startswith(f"[setup] creating {venv} with {python} (")
    assert not venv.exists()


def _without_pythonpath() -> dict:
    return {key: value for key, value in os.environ.items() if key != "PYTHONPATH"}


def test_the_installed_trainer_command_runs_from_the_set_up_alone(tmp_path):
    """The command imports the platform's stand-ins (atlas among them) with no PYTHONPATH."""
    command = Path(sys.executable).parent / "ostra-codebook"
    result = subprocess.run([str(command), "--help"], env=_without_pythonpath(), cwd=tmp_path, capture_output=True,
                            text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert "--layers" in result.stdout


# For each "fetch:<hub name>" the line of the models step, for each "model:<id>" what the preview's
# availability check makes of it; or the line they end with.
OFFLINE_PROBE = """
import sys
import fetch_models
from ostra.compute import hangar
for step, name in (argument.split(":", 1) for argument in sys.argv[1:]):
    try:
        print(fetch_models.fetch(name) if step == "fetch" else hangar.get_hf_name(hangar.resolve_model_id(name)))
    except fetch_models.ModelUnavailable as problem:
        print(problem)
"""


def _offline(arguments, hf_home: Path | None = None) -> list[str]:
    env = {**os.environ, "HF_HUB_OFFLINE": "1", "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}
    if hf_home is not None:
        env["HF_HOME"] = str(hf_home)
    result = subprocess.run([sys.executable, "-c", OFFLINE_PROBE, *arguments], env=env, capture_output=True,
                            text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    return result.stdout.splitlines()


def _no_file_line(name: str, reason: str, hf_home: Path) -> str:
    return (f"{name} is not available: {reason} and offline mode is on. Fill the hub cache ({hf_home / 'hub'}) with "
            "it where the hub serves it and set HF_HUB_OFFLINE=1, or name a local folder that holds the model instead.")


def test_offline_a_filled_cache_serves_every_model_the_tests_load():
    """What scripts/test fetches, judged from the user's hub cache with the hub's offline mode on."""
    lines = _offline([f"fetch:{name}" for name in fetch_models.TEST_MODELS] + ["model:smollm2-135m"])
    assert [line.split(": in the hub cache (")[0] for line in lines[:-1]] == list(fetch_models.TEST_MODELS)
    assert lines[-1] == "HuggingFaceTB/SmolLM2-135M-Instruct"


@pytest.fixture
def partial_cache(tmp_path) -> Path:
    """A hub home whose cache holds pythia-14m's config but not its weights, as an interrupted fill leaves it."""
    from huggingface_hub import try_to_load_from_cache

    config = Path(try_to_load_from_cache("EleutherAI/pythia-14m", "config.json"))
    repo = config.parents[2]
    copy = tmp_path / "hf" / "hub" / repo.name
    (copy / "refs").mkdir(parents=True)
    shutil.copy(repo / "refs" / "main", copy / "refs" / "main")
    (copy / "snapshots" / config.parent.name).mkdir(parents=True)
    shutil.copy(config, copy / "snapshots" / config.parent.name / "config.json")
    return tmp_path / "hf"


def test_offline_a_file_missing_from_the_cache_is_the_line(tmp_path, partial_cache):
    empty = tmp_path / "empty-hf"
    assert _offline(["fetch:EleutherAI/pythia-14m", "model:pythia-14m"], empty) == 2 * [
        _no_file_line("EleutherAI/pythia-14m", "it is not in the hub cache", empty)]
    assert _offline(["fetch:EleutherAI/pythia-14m"], partial_cache) == [
        _no_file_line("EleutherAI/pythia-14m", "its model.safetensors is not in the hub cache", partial_cache)]


def test_offline_a_model_folder_is_not_looked_for_in_the_cache(tmp_path):
    import tiny_models

    folder = tmp_path / "my-model"
    shutil.copytree(tiny_models.folder(tiny_models.GPT2), folder)
    assert _offline([f"model:{folder}"], tmp_path / "empty-hf") == [str(folder)]


def test_a_tiny_model_before_its_build_says_what_to_run(tmp_path):
    """The main job on a tiny model whose folder is not built yet: one line with the build command."""
    env = {**os.environ, "OSTRA_TINY_MODELS": str(tmp_path / "not-built")}
    result = subprocess.run([sys.executable, str(ROOT / "demo" / "preview.py"), "--model", "tiny-gpt2"], env=env,
                            capture_output=True, text=True, timeout=300)
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr.splitlines() == [
        "tiny-gpt2 is not available: the tests' tiny models are not built yet. Build them (in seconds, nothing "
        "downloaded) with `.venv/bin/python platform/tiny_models.py`, as scripts/test does, and rerun."]
