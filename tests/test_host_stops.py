"""Stopping the host at any moment: it ends soon, and what its runs were writing goes with it."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import httpx
import pytest

import hosting
import tiny_models

ROOT = Path(__file__).resolve().parents[1]
BODY = {
    "model_id": tiny_models.GPT_NEO,
    "dataset": [
        {"instruction": "What colour is the sky?", "response": "The sky is blue on a clear day."},
        {"instruction": "Name a fruit.", "response": "An apple is a fruit."},
    ],
}
SAVING = "[test] weights file half written"

# host.py, with a preview's weights save that writes half its file, says so, and hangs: a stop
# that comes now catches the save in the act.
SLOW_SAVING_HOST = textwrap.dedent(f"""
    import io, os, time
    import torch
    import host

    real_save = torch.save

    def half_then_hang(obj, f, *args, **kwargs):
        if not os.path.basename(str(f)).startswith("sim_ft_"):
            return real_save(obj, f, *args, **kwargs)
        data = io.BytesIO()
        real_save(obj, data)
        with open(f, "wb") as out:
            out.write(data.getvalue()[: len(data.getvalue()) // 2])
        print({SAVING!r}, flush=True)
        time.sleep(600)

    torch.save = half_then_hang
    host.main()
""")


def wait_for_text(path: Path, text: str, timeout: float = 240) -> None:
    deadline = time.monotonic() + timeout
    while text not in path.read_text(errors="replace"):
        assert time.monotonic() < deadline, f"no {text!r} in {path}:\n{path.read_text(errors='replace')}"
        time.sleep(0.2)


@pytest.fixture
def slow_saving_host(tmp_path):
    script = tmp_path / "slow_saving_host.py"
    script.write_text(SLOW_SAVING_HOST)
    with hosting.host_process(tmp_path / "host.log", script=script) as host:
        yield host


# (stop signal, whether the client still holds the stream open when it comes)
STOPS = {
    "SIGTERM, client gone": (signal.SIGTERM, False),
    "SIGINT, client gone": (signal.SIGINT, False),
    "SIGTERM, client connected": (signal.SIGTERM, True),
    "SIGINT, client connected": (signal.SIGINT, True),
}


@pytest.mark.parametrize("signum, client_connected", STOPS.values(), ids=STOPS.keys())
def test_a_stop_during_a_weights_save_ends_the_host_and_leaves_nothing(slow_saving_host, tmp_path, signum,
                                                                      client_connected):
    host = slow_saving_host
    with httpx.Client(base_url=host.url, timeout=120) as client:
        with client.stream("POST", "/training/simulate", json=BODY) as response:
            frames = response.iter_bytes()
            assert next(frames).startswith(b"data: ")
            if not client_connected:
                response.close()
            wait_for_text(tmp_path / "host.log", SAVING)

            os.kill(host.process.pid, signum)

            # Ended by the signal, after at most the grace: the run, hung in its save, is not waited for.
            assert host.process.wait(timeout=60) == -signum
            if client_connected:  # its stream was cut off when the grace ran out
                with pytest.raises(httpx.RemoteProtocolError):
                    for _ in frames:
                        pass
    assert list(host.temporary_directory.iterdir()) == []


def test_a_stop_while_the_host_starts_ends_it_once_started_and_leaves_nothing(tmp_path):
    temporary = tmp_path / "tmp"
    temporary.mkdir()
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p), "TMPDIR": str(temporary)}
    with subprocess.Popen([sys.executable, str(hosting.HOST_SCRIPT), "--port", str(hosting.free_port())], env=env,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) as host:
        try:
            deadline = time.monotonic() + 60
            while not list(temporary.iterdir()):  # its directory is made first, before the imports
                assert time.monotonic() < deadline and host.poll() is None
                time.sleep(0.05)
            host.send_signal(signal.SIGTERM)
            assert host.wait(timeout=120) == -signal.SIGTERM
        finally:
            host.kill()
    assert list(temporary.iterdir()) == []


def test_ctrl_c_during_the_main_job_is_one_line_and_stops_everything(tmp_path):
    temporary = tmp_path / "tmp"
    temporary.mkdir()
    env = {**os.environ, "TMPDIR": str(temporary)}
    # A session of its own: Ctrl-C reaches the whole foreground group, the job and its host,
    # which take SIGINT as a terminal's foreground job does, whatever this process inherited.
    with subprocess.Popen([sys.executable, str(ROOT / "demo" / "preview.py"), "--model", tiny_models.GPT_NEO],
                          env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          start_new_session=True, preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL)) as job:
        try:
            for line in job.stdout:
                if line.startswith("[Pass 0]"):
                    break
            else:
                pytest.fail("the job ended before its preview streamed")
            os.killpg(job.pid, signal.SIGINT)
            _, errors = job.communicate(timeout=60)
        finally:
            job.kill()
    assert job.returncode == 130
    assert errors.splitlines() == ["Interrupted; everything has stopped."]
    assert list(temporary.iterdir()) == []
