"""Where a process spends its CPU: perf's native samples, each charged to the code that owns it.

    with native_share.Recording(pid) as recording:   # samples from here...
        ...                                          # ...to here
    shares = recording.shares()                      # {category: share of the samples}
    native_share.validate()                          # the method against known shares

perf samples every thread of the process once per period of the CPU time it uses (cpu-clock;
2 ms unless told), holding the GIL or not, and unwinds its native call chain from DWARF
call-frame data. A sample belongs to the innermost frame on that chain with an owner:
  - "ours": a shared object under an `ostra/compute/` directory (the eight modules);
  - "torch": one under torch's directory (libtorch_cpu, libtorch_python, libc10, libgomp);
  - "Python code": the interpreter's bytecode loop, running the Python of the libraries,
    the platform's sibling modules and the host;
  - "other libraries": any other shared object in site-packages (tokenizers, NumPy, ...).
Frames without an owner (libpython's C API, libc, libstdc++, the kernel) work for their
caller: a dict our C++ builds through the C API is ours, the same call from Python code is
Python code's. A chain with no owner at all (a truncated stack) is "unattributed".

validate() checks the method on workloads with a known share of "ours": a stand-in shared
object built under an `ostra/compute/` path runs injected work holding the GIL (C-API calls
and a busy loop, with a callback into torch that is not its own), with the GIL released, or
both, beside torch work, Python code and a second Python thread; the work's true CPU time
is read from the thread CPU clock inside the injected functions.

Needs Linux `perf` (linux-tools) allowed to attach to the process (root, or
kernel.perf_event_paranoid <= 1) and a C compiler for the stand-in.
"""

from __future__ import annotations

import argparse
import collections
import ctypes
import json
import math
import os
import random
import shutil
import signal
import subprocess
import sys
import sysconfig
import tempfile
import threading
import time
from pathlib import Path

CATEGORIES = ("ours", "torch", "Python code", "other libraries", "unattributed")
# One sample per this much CPU time of each thread. A fixed period, not a frequency: in
# frequency mode the kernel tunes each thread's period on its own, so a thread that runs in
# short bursts gets samples of another weight than a busy one and counts stop being shares.
PERIOD_NS = 2_000_003  # ~2 ms; prime, so the sampling does not lock onto periodic work
STACK_BYTES = 16384  # of each sampled thread's stack, copied for the unwinding


def owner(symbol: str, dso: str) -> str | None:
    if "/ostra/compute/" in dso and ".so" in dso:
        return "ours"
    if "/site-packages/torch/" in dso or "/site-packages/torch.libs/" in dso:
        return "torch"
    if symbol.startswith("_PyEval_EvalFrameDefault"):
        return "Python code"
    if "/site-packages/" in dso:
        return "other libraries"
    return None


class Recording:
    """perf record attached to `pid` for the body of a with statement; on leaving it, the
    samples are read into `counts`.

    perf learns the process's mappings when it attaches (and then follows new ones while
    it samples), so a recording starts after the code to be measured is loaded."""

    def __init__(self, pid: int, period_ns: int = PERIOD_NS):
        self.pid, self.period_ns = pid, period_ns
        self.counts: collections.Counter = collections.Counter()  # by (category, symbol of the owning frame)

    def __enter__(self) -> "Recording":
        if shutil.which("perf") is None:
            raise RuntimeError("perf is not installed (linux-tools); it measures the share of our code")
        self._dir = Path(tempfile.mkdtemp(prefix="native-share-"))
        control, ack = self._dir / "control", self._dir / "ack"
        os.mkfifo(control)
        os.mkfifo(ack)
        with open(self._dir / "perf.log", "wb") as log:
            self._perf = subprocess.Popen(
                ["perf", "record", "-e", "cpu-clock", "-c", str(self.period_ns),
                 "--call-graph", f"dwarf,{STACK_BYTES}", "-D", "-1", "--control", f"fifo:{control},{ack}",
                 "-p", str(self.pid), "-o", str(self._dir / "perf.data")],
                stdout=subprocess.DEVNULL, stderr=log,
            )
        self._control = open(control, "w")
        self._ack = open(ack)
        self._command("enable")  # perf attaches with its events off; acknowledged once it samples
        return self

    def _command(self, command: str) -> None:
        self._control.write(command + "\n")
        self._control.flush()
        if self._ack.readline().strip("\0\n") != "ack":  # perf's acks end in a NUL
            raise RuntimeError(f"perf did not acknowledge {command!r}: {(self._dir / 'perf.log').read_text()}")

    def __exit__(self, *exc) -> None:
        try:
            self._command("disable")
            self._control.close()
            self._ack.close()
            self._perf.send_signal(signal.SIGINT)
            if self._perf.wait(timeout=120) not in (0, -signal.SIGINT):  # perf re-raises the signal it stopped on
                raise RuntimeError(f"perf record failed: {(self._dir / 'perf.log').read_text()}")
            self._read_samples()
        finally:
            shutil.rmtree(self._dir, ignore_errors=True)

    def _read_samples(self) -> None:
        script = subprocess.run(
            ["perf", "script", "--no-inline", "-F", "tid,ip,sym,dso", "-i", str(self._dir / "perf.data")],
            capture_output=True, text=True, check=True,
        ).stdout
        for sample in script.split("\n\n"):
            frames = sample.strip().splitlines()[1:]  # the first line is the thread id
            if not frames:
                continue
            found = ("unattributed", "")
            for frame in frames:  # innermost first: "address symbol (shared object)"
                _, _, rest = frame.strip().partition(" ")
                symbol, _, dso = rest.rpartition(" (")
                category = owner(symbol, dso.rstrip(")"))
                if category is not None:
                    found = (category, symbol)
                    break
            self.counts[found] += 1

    def shares(self) -> dict[str, float]:
        """The share of the samples in each category, and the number of samples."""
        by_category: collections.Counter = collections.Counter()
        for (category, _), n in self.counts.items():
            by_category[category] += n
        total = sum(by_category.values())
        return {"samples": total, **{c: by_category[c] / total if total else math.nan for c in CATEGORIES}}


def describe(shares: dict[str, float]) -> str:
    return ", ".join(f"{c} {shares[c]:.1%}" for c in CATEGORIES) + f" of {shares['samples']} samples"


# --- the validation workload ---

INJECTED_C = r"""
#include <Python.h>
#include <time.h>

static double thread_cpu(void) {
    struct timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

static volatile unsigned long sink;

static void spin(double seconds) {
    double end = thread_cpu() + seconds;
    unsigned long x = sink;
    while (thread_cpu() < end)
        for (int i = 0; i < 2000; ++i) x = x * 6364136223846793005UL + 1442695040888963407UL;
    sink = x;
}

/* Called with the GIL held: C-API work, a busy loop, and a callback that is not ours.
   Returns its own CPU seconds, the callback's left out. */
double held_work(double seconds, PyObject *callback) {
    double start = thread_cpu();
    while (thread_cpu() < start + seconds / 2) {
        PyObject *d = PyDict_New();
        for (long i = 0; i < 64; ++i) {
            PyObject *k = PyLong_FromLong(i);
            PyDict_SetItem(d, k, k);
            Py_DECREF(k);
        }
        Py_DECREF(d);
    }
    spin(seconds / 2);
    double own = thread_cpu() - start;
    Py_XDECREF(PyObject_CallNoArgs(callback));
    return own;
}

/* Called with the GIL released. */
double free_work(double seconds) {
    double start = thread_cpu();
    spin(seconds);
    return thread_cpu() - start;
}
"""


def build_injected(directory: Path) -> Path:
    """The stand-in for our modules: a shared object under an `ostra/compute/` path."""
    target = directory / "ostra" / "compute" / "_injected.so"
    target.parent.mkdir(parents=True)
    source = directory / "injected.c"
    source.write_text(INJECTED_C)
    compiler = os.environ.get("CC") or sysconfig.get_config_var("CC").split()[0]
    subprocess.run([compiler, "-O2", "-shared", "-fPIC", f"-I{sysconfig.get_paths()['include']}",
                    "-o", str(target), str(source)], check=True)
    return target


def run_workload(library: Path, held_fraction: float, free_fraction: float, seconds: float) -> None:
    """The child's side: waits for "go" on stdin, works for `seconds` with about these
    shares of injected work, then prints the injected work's true share of its CPU time."""
    import torch

    torch.set_num_threads(1)
    held = ctypes.PyDLL(str(library)).held_work
    held.argtypes, held.restype = [ctypes.c_double, ctypes.py_object], ctypes.c_double
    free = ctypes.CDLL(str(library)).free_work
    free.argtypes, free.restype = [ctypes.c_double], ctypes.c_double
    a = torch.randn(192, 192)

    def python_code(n):
        return sum(i * i for i in range(n))

    def callback():
        (a @ a).sum()

    def base_step():
        for _ in range(4):
            a @ a
        python_code(3000)

    for _ in range(5):  # warm-up
        base_step()
    start = time.thread_time()
    for _ in range(20):
        base_step()
    base = (time.thread_time() - start) / 20
    held_step, free_step = (base * f / (1.0 - held_fraction - free_fraction) for f in (held_fraction, free_fraction))
    rng = random.Random(0)  # random lengths, so the periodic sampling cannot lock onto the loop
    print("ready", flush=True)
    sys.stdin.readline()

    done = threading.Event()

    def other_thread():  # a second Python thread, as the event loop beside the worker
        while not done.is_set():
            python_code(500)
            time.sleep(0.002)

    injected = 0.0
    cpu_start = time.process_time()
    helper = threading.Thread(target=other_thread)
    helper.start()
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        base_step()
        # Mean lengths of the steps: uniform from 0 to twice the step.
        if held_step:
            injected += held(rng.uniform(0.0, 2.0 * held_step), callback)
        if free_step:
            injected += free(rng.uniform(0.0, 2.0 * free_step))
    done.set()
    helper.join()
    cpu = time.process_time() - cpu_start
    print(json.dumps(injected / cpu), flush=True)


def measure_workload(library: Path, held_fraction: float, free_fraction: float, seconds: float) -> tuple[float, dict]:
    """The injected work's true share of the workload's CPU time, and the shares measured."""
    child = subprocess.Popen(
        [sys.executable, __file__, "--workload", str(library), str(held_fraction), str(free_fraction), str(seconds)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
    )
    try:
        assert child.stdout.readline().strip() == "ready"
        with Recording(child.pid) as recording:
            child.stdin.write("go\n")
            child.stdin.flush()
            truth = json.loads(child.stdout.readline())
    finally:
        child.wait(timeout=60)
    return truth, recording.shares()


# (label, share of GIL-holding work, share of GIL-free work) injected
WORKLOADS = (("GIL held", 0.08, 0.0), ("GIL released", 0.0, 0.08), ("both", 0.25, 0.25))


def validate(seconds: float = 6.0) -> bool:
    """Runs the workloads and prints the true share of the injected work against the share
    measured as ours; each passes within three standard errors of sampling plus half a point."""
    print("validating the native-sample share on workloads with known injected shares:")
    ok = True
    with tempfile.TemporaryDirectory(prefix="injected-") as scratch:
        library = build_injected(Path(scratch))
        for label, held_fraction, free_fraction in WORKLOADS:
            truth, measured = measure_workload(library, held_fraction, free_fraction, seconds)
            n = measured["samples"]
            tolerance = 3.0 * math.sqrt(truth * (1.0 - truth) / n) + 0.005
            right = abs(measured["ours"] - truth) <= tolerance
            ok &= right
            print(f"  injected, {label:<13} true {truth:6.2%}, measured {measured['ours']:6.2%} "
                  f"(+-{tolerance:.2%}): {'right' if right else 'WRONG'}")
            print(f"    {describe(measured)}")
    return ok


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description="the validation workload's child process")
    parser.add_argument("--workload", nargs=4, metavar=("LIBRARY", "HELD", "FREE", "SECONDS"), required=True)
    args = parser.parse_args()
    library, *figures = args.workload
    run_workload(Path(library), *map(float, figures))
