"""Builds the test-only probe module from src/support/ with the project's CMake and pybind11."""

from __future__ import annotations

import importlib.util
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
SRC = HERE.parents[1] / "src"


def build_probe(build_dir: Path):
    """Configures, builds and imports `support_probe` in `build_dir`."""
    import pybind11

    subprocess.run(
        ["cmake", "-S", str(HERE), "-B", str(build_dir), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
         f"-DPython_EXECUTABLE={sys.executable}", f"-Dpybind11_DIR={pybind11.get_cmake_dir()}",
         f"-DSUPPORT_ROOT={SRC}"],
        check=True, capture_output=True, text=True,
    )
    subprocess.run(["cmake", "--build", str(build_dir)], check=True, capture_output=True, text=True)
    library = next(build_dir.glob("support_probe*.so"))
    spec = importlib.util.spec_from_file_location("support_probe", library)
    module = importlib.util.module_from_spec(spec)
    sys.modules["support_probe"] = module
    spec.loader.exec_module(module)
    return module
