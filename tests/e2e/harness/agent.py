"""The agent binary as a child process: its log lines parsed as they arrive, waits on lines and on
the exit status, and a hard kill when the test is done."""

import os
import re
import signal
import subprocess
import threading
import time
from collections.abc import Iterable, Mapping, Sequence
from dataclasses import dataclass, field
from pathlib import Path

from harness.build import REPO_ROOT, agent_binary  # noqa: F401  (callers import them from here)
from harness.build import allowed, deadline_after

LOG_LINE = re.compile(r"^(\S+) \[Plovane Agent\] (ERROR|WARN|INFO|DEBUG|TRACE): (.*)$")

# Inherited variables that would change what the agent under test does; tests set them explicitly.
# The CA bundles of other tools are dropped so that every TLS client trusts only the test CA.
DROPPED_ENVIRONMENT = (
    "LOG_FILTER_LEVEL",
    "DOCKER_HOST",
    "PLOVANE_ASSETS_DIR",
    "SSL_CERT_FILE",
    "SSL_CERT_DIR",
    "CURL_CA_BUNDLE",
    "REQUESTS_CA_BUNDLE",
)


def sample_config(
    agent_id: str = "e2e-agent-0001", agent_secret: str = "e2e-secret-0001", http_port: int = 8523, **extra: str
) -> str:
    """A valid config/default.yml text; `extra` adds further top-level keys (for example device_name)."""
    lines = [f'agent_id: "{agent_id}"', f'agent_secret: "{agent_secret}"', f"http_port: {http_port}"]
    lines += [f'{key}: "{value}"' for key, value in extra.items()]
    return "\n".join(lines) + "\n"


def agent_environment(
    trust: Mapping[str, str] = {}, commands_dir: Path | None = None, overrides: Mapping[str, str | None] = {}
) -> dict[str, str]:
    """The agent's environment: ours without DROPPED_ENVIRONMENT, with `trust` (the test CA),
    `commands_dir` (when given) first on PATH, and `overrides` (a value of None removes the
    variable)."""
    env = {k: v for k, v in os.environ.items() if k not in DROPPED_ENVIRONMENT}
    env.update(trust)
    if commands_dir is not None:
        env["PATH"] = f"{commands_dir}{os.pathsep}{env.get('PATH', os.defpath)}"
    for key, value in overrides.items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = value
    return env


@dataclass
class LogRecord:
    timestamp: str
    level: str
    message: str
    raw_lines: list[str] = field(default_factory=list)


def add_log_line(records: list[LogRecord], line: str) -> None:
    """Adds one standard-error line to `records`: a new record, or the continuation of the last."""
    match = LOG_LINE.match(line)
    if match:
        records.append(LogRecord(match[1], match[2], match[3], [line]))
    elif records:
        records[-1].message += "\n" + line
        records[-1].raw_lines.append(line)


def parse_log(text: str) -> list[LogRecord]:
    """The log records of a complete standard-error text."""
    records: list[LogRecord] = []
    for line in text.removesuffix("\n").split("\n") if text else []:
        add_log_line(records, line)
    return records


class AgentProcess:
    """A started agent. Its standard error is read on a background thread into `stderr_lines`
    (every line as written) and `records` (parsed log records; a line that does not start a
    record continues the message of the record before it)."""

    def __init__(self, argv: Sequence[str], workdir: Path, env: Mapping[str, str]):
        self.argv = list(argv)
        self.workdir = workdir
        self._changed = threading.Condition()
        self._stderr_lines: list[str] = []
        self._records: list[LogRecord] = []
        self._stdout: list[str] = []
        self._stderr_done = False
        # Its own session, so that the kill at the end also reaches the commands the agent starts.
        self._process = subprocess.Popen(
            self.argv,
            cwd=workdir,
            env=dict(env),
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            start_new_session=True,
        )
        self._readers = [
            threading.Thread(target=self._read_stderr, daemon=True),
            threading.Thread(target=self._read_stdout, daemon=True),
        ]
        for reader in self._readers:
            reader.start()

    @property
    def pid(self) -> int:
        return self._process.pid

    @property
    def returncode(self) -> int | None:
        return self._process.poll()

    @property
    def stderr_lines(self) -> list[str]:
        with self._changed:
            return list(self._stderr_lines)

    @property
    def records(self) -> list[LogRecord]:
        with self._changed:
            return list(self._records)

    @property
    def stdout(self) -> str:
        with self._changed:
            return "".join(self._stdout)

    def mark(self) -> int:
        """The number of records so far: pass it as `since` to wait only for later records."""
        with self._changed:
            return len(self._records)

    def wait_for_log(
        self, pattern: str, level: str | None = None, timeout: float = 10.0, since: int = 0
    ) -> LogRecord:
        """The first record from index `since` on whose message matches `pattern` (re.search) and
        whose level is `level` (when given). Fails when the agent exits or `timeout` passes first
        (as allowed for the build under test)."""
        regex = re.compile(pattern)
        deadline = deadline_after(timeout)
        with self._changed:
            while True:
                for record in self._records[since:]:
                    if (level is None or record.level == level) and regex.search(record.message):
                        return record
                if self._stderr_done:
                    raise AssertionError(
                        f"agent ended (status {self._process.poll()}) without logging {pattern!r}\n{self._dump()}"
                    )
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise AssertionError(f"agent logged no {pattern!r} within {timeout} s\n{self._dump()}")
                self._changed.wait(remaining)

    def wait_exit(self, timeout: float = 10.0) -> int:
        """The exit status (negative: the signal that ended it), once its output is fully read."""
        try:
            status = self._process.wait(allowed(timeout))
        except subprocess.TimeoutExpired:
            raise AssertionError(f"agent still running after {timeout} s\n{self.log_text()}") from None
        for reader in self._readers:
            reader.join(timeout=5)
        return status

    def assert_running(self, for_seconds: float) -> None:
        """Fails when the agent exits within `for_seconds`."""
        try:
            status = self._process.wait(for_seconds)
        except subprocess.TimeoutExpired:
            return
        raise AssertionError(f"agent exited with status {status}\n{self.log_text()}")

    def kill(self) -> None:
        """Ends the agent and everything it started, at once."""
        try:
            os.killpg(self._process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self._process.wait()
        for reader in self._readers:
            reader.join(timeout=5)

    def log_text(self) -> str:
        with self._changed:
            return self._dump()

    def _dump(self) -> str:
        lines = "\n".join(f"  {line}" for line in self._stderr_lines) or "  (nothing)"
        return f"agent {self.argv[1:]} in {self.workdir}, standard error:\n{lines}"

    def _lines(self, stream) -> Iterable[str]:
        for raw in stream:
            yield raw.decode("utf-8", errors="replace").removesuffix("\n")

    def _read_stderr(self) -> None:
        try:
            for line in self._lines(self._process.stderr):
                with self._changed:
                    self._stderr_lines.append(line)
                    add_log_line(self._records, line)
                    self._changed.notify_all()
        finally:
            with self._changed:
                self._stderr_done = True
                self._changed.notify_all()

    def _read_stdout(self) -> None:
        for line in self._process.stdout:
            with self._changed:
                self._stdout.append(line.decode("utf-8", errors="replace"))
