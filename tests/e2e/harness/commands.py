"""Stand-in commands: a directory put first on the agent's PATH, so that commands the agent runs
(sudo, wg-quick, sysctl, systemd-run, ...) can be replaced by scripts of the test's choosing."""

import os
import shlex
from pathlib import Path


class StandInCommands:
    def __init__(self, directory: Path):
        self.bin_dir = directory / "bin"
        self.calls_dir = directory / "calls"
        self.bin_dir.mkdir(parents=True)
        self.calls_dir.mkdir()

    def add(self, name: str, script: str) -> Path:
        """Installs an executable `name` with the given script text (start it with a #! line)."""
        path = self.bin_dir / name
        path.write_text(script)
        path.chmod(0o755)
        return path

    def add_recorder(self, name: str, exit_status: int = 0, stdout: str = "") -> Path:
        """Installs `name` as a command that records its arguments (see `calls`), prints `stdout`
        and exits with `exit_status`. A shell script, so that a command called many times per
        test (logger) costs no interpreter start each time."""
        return self.add(
            name,
            f"#!/bin/sh\n{self.record_call(name)}\nprintf %s {shlex.quote(stdout)}\nexit {exit_status}\n",
        )

    def record_call(self, name: str) -> str:
        """The shell line with which a stand-in script records its arguments under `name` (see
        `calls`); a stand-in runs it before it does anything else."""
        # Each call appends its argument count and then its arguments, each ended by a NUL, the one
        # byte no argument can hold.
        return f"printf '%s\\0' \"$#\" \"$@\" >> {shlex.quote(str(self._calls_file(name)))}"

    def calls(self, name: str) -> list[list[str]]:
        """The argument lists a recorder named `name` received, oldest first."""
        log = self._calls_file(name)
        if not log.exists():
            return []
        fields = [os.fsdecode(field) for field in log.read_bytes().split(b"\0")[:-1]]
        calls = []
        while fields:
            count = int(fields[0])
            calls.append(fields[1 : 1 + count])
            fields = fields[1 + count :]
        return calls

    def _calls_file(self, name: str) -> Path:
        return self.calls_dir / f"{name}.args"
