"""Stand-in commands: a directory put first on the agent's PATH, so that commands the agent runs
(sudo, wg-quick, sysctl, systemd-run, ...) can be replaced by scripts of the test's choosing."""

import json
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
        and exits with `exit_status`."""
        log = self.calls_dir / f"{name}.jsonl"
        record = (
            "/usr/bin/python3 -c 'import json, sys; print(json.dumps(sys.argv[2:]), file=open(sys.argv[1], \"a\"))'"
        )
        return self.add(
            name,
            "#!/bin/sh\n"
            f'{record} {shlex.quote(str(log))} "$@"\n'
            f"printf %s {shlex.quote(stdout)}\n"
            f"exit {exit_status}\n",
        )

    def calls(self, name: str) -> list[list[str]]:
        """The argument lists a recorder named `name` received, oldest first."""
        log = self.calls_dir / f"{name}.jsonl"
        if not log.exists():
            return []
        return [json.loads(line) for line in log.read_text().splitlines()]
