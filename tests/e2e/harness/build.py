"""The build under test: where its binaries are, and how much longer its flavour may take.

A sanitizer build of the agent does the same work several times slower, so its answers come
later while the cycles it keeps on its own clock (heartbeats, back-offs) do not change. Every
bound on a condition wait goes through `allowed()`: for a plain build it is the bound the test
states, for a sanitizer build that bound stretched by the flavour's factor. Waits on conditions
end as soon as the condition holds, so the stretch costs a passing test nothing."""

import functools
import os
import subprocess
import time
from pathlib import Path

REPO_ROOT = Path(__file__).resolve().parents[3]

# A symbol of each sanitizer's runtime that its builds hold among their dynamic symbols (g++
# imports it from the shared runtime, clang links the runtime in and exports it), and how much
# longer the agent may take under each.
SANITIZER_FACTORS = {"__tsan_init": 5.0, "__asan_init": 3.0, "__ubsan_handle_": 1.5}


def agent_binary() -> Path:
    """AGENT_BIN, or the Debug build in the repository."""
    return Path(os.environ.get("AGENT_BIN") or REPO_ROOT / "build" / "src" / "agent").resolve()


@functools.cache
def time_factor() -> float:
    """The factor of the agent binary's flavour: the largest of its sanitizers', 1 for none."""
    binary = agent_binary()
    if not binary.is_file():
        return 1.0
    symbols = subprocess.run(["readelf", "--dyn-syms", "--wide", str(binary)], capture_output=True, text=True, check=True)
    names = [line.split()[-1] for line in symbols.stdout.splitlines() if line.strip()]
    return max([1.0] + [factor for prefix, factor in SANITIZER_FACTORS.items() if any(n.startswith(prefix) for n in names)])


def allowed(seconds: float) -> float:
    """The bound `seconds` as the agent under test may take it."""
    return seconds * time_factor()


def deadline_after(seconds: float) -> float:
    """The time.monotonic() value at which a wait bounded by `seconds` gives up."""
    return time.monotonic() + allowed(seconds)
