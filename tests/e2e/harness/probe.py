"""The agent's test-only driver: one component operation per run, with config/default.yml of the
working directory.

    agent_probe pull-image IMAGE HOST USER PASS
    agent_probe pull-reference REF [--credentials JSON]
    agent_probe raw-pull REF CREDENTIALS_JSON
    agent_probe log-positions get ID
    agent_probe log-positions set ID POSITION
    agent_probe device-programs
    agent_probe build-log BUILD_ID MESSAGE [--error]
    agent_probe local-state

Each run prints one JSON line on standard output, {"ok": true, "value": ...} or
{"ok": false, "error": "..."}, writes the agent's log lines on standard error and exits 0.
CREDENTIALS_JSON holds any of the seven registry credential fields (username, password, auth,
email, serveraddress, identitytoken, registrytoken).
"""

import json
import os
import subprocess
import time
from collections.abc import Mapping
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from harness.agent import REPO_ROOT, LogRecord, agent_environment, parse_log
from harness.build import allowed


def probe_binary() -> Path:
    """AGENT_PROBE_BIN, or the Debug build in the repository."""
    return Path(os.environ.get("AGENT_PROBE_BIN") or REPO_ROOT / "build" / "tests" / "probe" / "agent_probe").resolve()


@dataclass
class ProbeRun:
    argv: list[str]
    stdout: str
    stderr: str
    records: list[LogRecord]
    outcome: dict[str, Any]
    elapsed: float  # seconds the run took

    @property
    def ok(self) -> bool:
        return self.outcome["ok"] is True

    @property
    def value(self) -> Any:
        assert self.ok, f"probe failed: {self.outcome.get('error')!r}\n{self.stderr}"
        return self.outcome.get("value")

    @property
    def error(self) -> str:
        assert not self.ok, f"probe succeeded with {self.outcome.get('value')!r}\n{self.stderr}"
        return self.outcome["error"]

    def messages(self, level: str | None = None) -> list[str]:
        return [r.message for r in self.records if level is None or r.level == level]

    def lines(self) -> list[tuple[str, str]]:
        return [(r.level, r.message) for r in self.records]

    def describe(self) -> str:
        return f"agent_probe {self.argv[1:]}\nstdout: {self.stdout}\nstderr:\n{self.stderr}"


def run_probe(
    *args: str,
    env: Mapping[str, str | None] = {},
    trust: Mapping[str, str] = {},
    commands_dir: Path | None = None,
    cwd: Path | None = None,
    umask: int | None = None,
    timeout: float = 120.0,
) -> ProbeRun:
    """Runs the probe with `args` in the agent's environment (see agent_environment: `trust`,
    `commands_dir` first on PATH, `env` on top), in `cwd`, with `umask` when given."""
    binary = probe_binary()
    assert binary.is_file(), f"no agent_probe at {binary} (set AGENT_PROBE_BIN)"
    argv = [str(binary), *args]
    started = time.monotonic()
    done = subprocess.run(
        argv,
        cwd=cwd,
        env=agent_environment(trust, commands_dir, env),
        capture_output=True,
        timeout=allowed(timeout),
        preexec_fn=None if umask is None else lambda: os.umask(umask),
    )
    elapsed = time.monotonic() - started
    stdout = done.stdout.decode("utf-8", errors="replace")
    stderr = done.stderr.decode("utf-8", errors="replace")
    where = f"agent_probe {args}\nstdout: {stdout}\nstderr:\n{stderr}"
    assert done.returncode == 0, f"exit status {done.returncode}\n{where}"
    lines = stdout.splitlines()
    assert len(lines) == 1, f"expected one line on standard output\n{where}"
    outcome = json.loads(lines[0])
    assert isinstance(outcome, dict) and isinstance(outcome.get("ok"), bool), where
    if not outcome["ok"]:
        assert isinstance(outcome.get("error"), str) and outcome["error"], where
    return ProbeRun(argv, stdout, stderr, parse_log(stderr), outcome, elapsed)
