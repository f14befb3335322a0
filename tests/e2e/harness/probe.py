"""The agent's test-only driver: one component operation per run.

    agent_probe pull-image IMAGE HOST USER PASS
    agent_probe pull-reference REF [--credentials JSON]
    agent_probe raw-pull REF CREDENTIALS_JSON
    agent_probe log-positions get ID
    agent_probe log-positions set ID POSITION

Each run prints one JSON line on standard output, {"ok": true, "value": ...} or
{"ok": false, "error": "..."}, writes the agent's log lines on standard error and exits 0.
CREDENTIALS_JSON holds any of the seven registry credential fields (username, password, auth,
email, serveraddress, identitytoken, registrytoken).
"""

import json
import os
import subprocess
from collections.abc import Mapping
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from harness.agent import DROPPED_ENVIRONMENT, LOG_LINE, REPO_ROOT, LogRecord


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

    def describe(self) -> str:
        return f"agent_probe {self.argv[1:]}\nstdout: {self.stdout}\nstderr:\n{self.stderr}"


def run_probe(
    *args: str,
    env: Mapping[str, str | None] = {},
    cwd: Path | None = None,
    umask: int | None = None,
    timeout: float = 120.0,
) -> ProbeRun:
    """Runs the probe with `args` in the agent's environment (ours without the variables that
    change the agent's behaviour, plus `env`; None removes a variable), with `umask` when given."""
    binary = probe_binary()
    assert binary.is_file(), f"no agent_probe at {binary} (set AGENT_PROBE_BIN)"
    environment = {k: v for k, v in os.environ.items() if k not in DROPPED_ENVIRONMENT}
    for key, value in env.items():
        if value is None:
            environment.pop(key, None)
        else:
            environment[key] = value
    argv = [str(binary), *args]
    done = subprocess.run(
        argv,
        cwd=cwd,
        env=environment,
        capture_output=True,
        timeout=timeout,
        preexec_fn=None if umask is None else lambda: os.umask(umask),
    )
    stdout = done.stdout.decode("utf-8", errors="replace")
    stderr = done.stderr.decode("utf-8", errors="replace")
    where = f"agent_probe {args}\nstdout: {stdout}\nstderr:\n{stderr}"
    assert done.returncode == 0, f"exit status {done.returncode}\n{where}"
    lines = stdout.splitlines()
    assert len(lines) == 1, f"expected one line on standard output\n{where}"
    outcome = json.loads(lines[0])
    assert isinstance(outcome, dict) and isinstance(outcome.get("ok"), bool), where
    return ProbeRun(argv, stdout, stderr, _records(stderr), outcome)


def _records(stderr: str) -> list[LogRecord]:
    records: list[LogRecord] = []
    for line in stderr.removesuffix("\n").split("\n") if stderr else []:
        match = LOG_LINE.match(line)
        if match:
            records.append(LogRecord(match[1], match[2], match[3], [line]))
        elif records:
            records[-1].message += "\n" + line
            records[-1].raw_lines.append(line)
    return records


def credentials_json(**fields: str) -> str:
    return json.dumps(fields)
