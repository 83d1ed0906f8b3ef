"""Start the platform host (host.py) on a free 127.0.0.1 port: as a child process, or in a
thread of this process."""

from __future__ import annotations

import contextlib
import dataclasses
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

HOST_SCRIPT = Path(__file__).resolve().parent / "host.py"


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def _wait_until_listening(proc: subprocess.Popen, port: int, timeout: float) -> None:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"host exited early with code {proc.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.1)
    raise RuntimeError(f"host did not listen on port {port} within {timeout:.0f}s")


@dataclasses.dataclass(frozen=True)
class HostProcess:
    url: str  # "http://127.0.0.1:<port>"
    process: subprocess.Popen
    temporary_directory: Path  # the child's TMPDIR


@contextlib.contextmanager
def running_host(log_path: Path, timeout: float = 120.0):
    """Yields the base URL ("http://127.0.0.1:<port>") of a host that writes its console to
    `log_path`; the child gets this process's sys.path and environment, and a temporary
    directory of its own that is removed once it has stopped, with whatever it left there.
    Start-up failures raise with the log attached; the host stops on exit."""
    with host_process(log_path, timeout) as host:
        yield host.url


@contextlib.contextmanager
def host_process(log_path: Path, timeout: float = 120.0, script: Path = HOST_SCRIPT):
    """running_host, yielding the child as a HostProcess, for callers that stop it themselves;
    `script` is run in place of host.py, with the same command line."""
    with tempfile.TemporaryDirectory(prefix="ostra-host-") as private_tmp:
        env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p), "PYTHONUNBUFFERED": "1",
               "TMPDIR": private_tmp}
        with _host_process(log_path, env, timeout, script) as (url, proc):
            yield HostProcess(url, proc, Path(private_tmp))


@contextlib.contextmanager
def _host_process(log_path: Path, env: dict[str, str], timeout: float, script: Path):
    port = free_port()
    with open(log_path, "wb") as log:
        proc = subprocess.Popen(
            [sys.executable, str(script), "--port", str(port)],
            env=env,
            stdout=log,
            stderr=subprocess.STDOUT,
            stdin=subprocess.DEVNULL,
        )
    try:
        try:
            _wait_until_listening(proc, port, timeout)
        except RuntimeError as exc:
            raise RuntimeError(f"{exc}\n--- {log_path} ---\n{log_path.read_text(errors='replace')}") from None
        yield f"http://127.0.0.1:{port}", proc
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


@contextlib.contextmanager
def serving_in_thread(app, timeout: float = 60.0):
    """Yields the base URL of `app` served by uvicorn in a daemon thread of this process, for
    tests that read the state of the process the requests ran in; the server stops on exit."""
    import uvicorn

    server = uvicorn.Server(uvicorn.Config(app, host="127.0.0.1", port=free_port(), log_level="warning"))
    thread = threading.Thread(target=server.run, daemon=True)
    thread.start()
    deadline = time.monotonic() + timeout
    while not server.started:
        if not thread.is_alive() or time.monotonic() > deadline:
            raise RuntimeError("in-process host did not start")
        time.sleep(0.05)
    try:
        yield f"http://127.0.0.1:{server.config.port}"
    finally:
        server.should_exit = True
        thread.join(timeout=30)
