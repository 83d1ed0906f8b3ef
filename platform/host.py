"""Stand-in host application: a FastAPI app that mounts the preview routes.

    python platform/host.py [--port N]      (default: $OSTRA_HOST_PORT, else 8000)

Serves on 127.0.0.1 only. Models come from the Hugging Face hub through the user's hub
cache, or from local folders; loading them prints no progress bars into the host's log.
The routes of `ostra.compute.rehearse` are mounted when that module can be imported, after
the libraries they use; without it the app still starts, with no routes of its own. When
the app stops it deletes the last preview's weights file, which the preview keeps while the
process lives.
"""

from __future__ import annotations

import argparse
import contextlib
import importlib
import os
import sys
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


def main(argv: list[str] | None = None) -> None:
    port = _port_setting(argv)
    # Before the app imports transformers, which reads this setting once, at import.
    from huggingface_hub.utils import disable_progress_bars

    disable_progress_bars()

    import uvicorn

    uvicorn.run(create_app(), host="127.0.0.1", port=port, log_level="info")


if __name__ == "__main__":
    main()
