"""Point the Hugging Face libraries at the private tiny-model hub and forbid the network.

Call `use_offline_hub()` before anything imports transformers, huggingface_hub,
datasets or sentence-transformers: they read these variables once, at import. This
module imports none of them; a missing cache is built in a child process.
"""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

_HERE = Path(__file__).resolve().parent


def hub_environment(cache_dir: Path) -> dict[str, str]:
    """The variables that make every hub lookup resolve inside `cache_dir`, offline."""
    cache_dir = Path(cache_dir)
    return {
        "HF_HOME": str(cache_dir),
        "HF_HUB_CACHE": str(cache_dir / "hub"),
        "HF_HUB_OFFLINE": "1",
        "TRANSFORMERS_OFFLINE": "1",
        "HF_DATASETS_OFFLINE": "1",
        "HF_HUB_DISABLE_TELEMETRY": "1",
        "HF_HUB_DISABLE_PROGRESS_BARS": "1",  # loading from a local cache is no download to watch
        "TOKENIZERS_PARALLELISM": "false",
    }


def use_offline_hub(cache_dir: str | os.PathLike | None = None) -> Path:
    """Set the offline environment for `cache_dir` (default: the per-build cache), building it if missing."""
    if str(_HERE) not in sys.path:
        sys.path.insert(0, str(_HERE))
    import build_models  # light: heavy libraries are imported only while building

    target = Path(cache_dir).expanduser() if cache_dir else build_models.default_cache_dir()
    env = hub_environment(target)
    os.environ.update(env)
    if not build_models.is_built(target):
        subprocess.run(
            [sys.executable, str(_HERE / "build_models.py"), str(target)],
            check=True,
            env={**os.environ, **env},
            stdout=subprocess.DEVNULL,
        )
    return target
