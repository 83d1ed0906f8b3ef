"""Stand-in host application: a FastAPI app that mounts the preview routes.

    python platform/host.py [--port N]      (default: $OSTRA_HOST_PORT, else 8000)

Serves on 127.0.0.1 only. Models come from the Hugging Face hub through the user's hub
cache, or from local folders; loading them prints no progress bars into the host's log.
The routes of `ostra.compute.rehearse` are mounted when that module can be imported, after
the libraries they use; without it the app still starts, with no routes of its own. When
the app stops it deletes the last preview's weights file, which the preview keeps while the
process lives.

The process keeps its temporary files (the previews' weights files among them) in a directory
of its own, removed with everything in it when the host ends. SIGINT or SIGTERM stops it at
any moment: streams still open get a short grace, then the host ends without waiting for the
runs behind them, and leaves nothing behind. Only SIGKILL leaves the directory.
"""

from __future__ import annotations

import argparse
import contextlib
import importlib
import os
import shutil
import signal
import sys
import tempfile
from pathlib import Path

_HERE = Path(__file__).resolve().parent
if str(_HERE) not in sys.path:
    sys.path.append(str(_HERE))

DEFAULT_PORT = 8000

# What the routes import when a step runs: imported here once, so that no request pays for it,
# least of all the dataset-quality route, which runs on the event loop.
ROUTE_LIBRARIES = (
    "torch", "transformers", "peft", "transformer_lens",
    "sentence_transformers", "sklearn.cluster", "sklearn.metrics.pairwise",
)


# After a stop signal, what streams in flight get to end before they are cut off.
STOP_GRACE_SECONDS = 3
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM)


def _delete_recorded_weights() -> None:
    """Delete the weights file recorded in forge, and the record with it."""
    from ostra.compute import forge

    if forge._FT_CKPT_PATH:
        Path(forge._FT_CKPT_PATH).unlink(missing_ok=True)
    forge._FT_CKPT_PATH = None
    forge._FT_MODEL_ID = None


@contextlib.asynccontextmanager
async def _lifespan(app):
    yield
    _delete_recorded_weights()


def create_app():
    from fastapi import FastAPI

    app = FastAPI(title="ostra test host", lifespan=_lifespan)
    try:
        rehearse = importlib.import_module("ostra.compute.rehearse")
    except ModuleNotFoundError as exc:
        if exc.name not in ("ostra.compute.rehearse", "ostra.compute", "ostra"):
            raise
        print("[host] ostra.compute.rehearse not importable; serving without its routes", flush=True)
    else:
        for library in ROUTE_LIBRARIES:
            importlib.import_module(library)
        app.include_router(rehearse.router)
    return app


def _port_setting(argv: list[str] | None) -> int:
    parser = argparse.ArgumentParser(description="Stand-in host for the ostra.compute modules.")
    parser.add_argument("--port", type=int, default=None, help="TCP port on 127.0.0.1 (default: $OSTRA_HOST_PORT or 8000)")
    args = parser.parse_args(argv)
    if args.port is not None:
        return args.port
    return int(os.environ.get("OSTRA_HOST_PORT") or DEFAULT_PORT)


class _Stopped(SystemExit):
    """A stop signal reached the host. An exit, which asyncio and the libraries let through as
    they do sys.exit(), with the status a shell reports for the signal; main() then ends the
    process by the signal itself."""

    def __init__(self, signum: int):
        super().__init__(128 + signum)
        self.signum = signum


class _StopSignals:
    """SIGINT and SIGTERM: noted while the host starts, since an exception raised inside a
    library's import can leave that library half imported; raised as _Stopped once it serves."""

    def __init__(self):
        self._noted: int | None = None
        for signum in STOP_SIGNALS:
            signal.signal(signum, self._note)

    def _note(self, signum, frame) -> None:
        self._noted = self._noted or signum

    def raise_from_now_on(self) -> None:
        for signum in STOP_SIGNALS:
            signal.signal(signum, self._raise)
        if self._noted:
            raise _Stopped(self._noted)

    @staticmethod
    def _raise(signum, frame) -> None:
        # One stop is enough: a second signal must not cut short the clean-up of the first.
        for other in STOP_SIGNALS:
            signal.signal(other, signal.SIG_IGN)
        raise _Stopped(signum)


@contextlib.contextmanager
def _private_temporary_directory():
    """Points this process's temporary files, and its children's, into a new directory,
    removed with everything in it when the block ends."""
    path = tempfile.mkdtemp(prefix="ostra-host-")
    tempfile.tempdir = path
    os.environ["TMPDIR"] = path
    try:
        yield
    finally:
        # Runs may still be writing there, on threads the host does not wait for. Renamed
        # first, the directory takes no new file under the name they use, so nothing appears
        # in it once the removal has listed it; and the setting stays on the missing name, so
        # that nothing goes to the system's directory instead.
        removed = path + ".removed"
        os.rename(path, removed)
        shutil.rmtree(removed, ignore_errors=True)


def _end_by(signum: int) -> None:
    """Ends the process as the signal's default action does, at once: an interpreter that exits
    waits for every run's thread to finish its run."""
    sys.stdout.flush()
    sys.stderr.flush()
    signal.signal(signum, signal.SIG_DFL)
    signal.raise_signal(signum)


def main(argv: list[str] | None = None) -> None:
    port = _port_setting(argv)
    stops = _StopSignals()
    try:
        with _private_temporary_directory():
            # Before the app imports transformers, which reads this setting once, at import.
            from huggingface_hub.utils import disable_progress_bars

            disable_progress_bars()

            import uvicorn

            app = create_app()
            stops.raise_from_now_on()
            # While it serves, uvicorn takes the stop signals over; once shut down it raises
            # the one it got again.
            uvicorn.run(app, host="127.0.0.1", port=port, log_level="info", timeout_graceful_shutdown=STOP_GRACE_SECONDS)
    except _Stopped as stop:
        _end_by(stop.signum)


if __name__ == "__main__":
    main()
