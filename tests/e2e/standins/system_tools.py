"""Stand-ins for the system tools the agent runs for its WireGuard link, `sudo`, `wg-quick` and
`sysctl` (and, for the failure cases, an `ip` or a `sudo` that cannot be run at all), and for its
self-update, `systemd-run` (see `SystemdRun`). They go into
a `StandInCommands` directory, first on the agent's PATH, and each records its call there before it
does anything else, so a test that sees a call knows it was made.

`sudo` records and runs the rest of its command line (found on PATH, so the stand-in `wg-quick`
and `sysctl` answer). `wg-quick up NAME` records what the configuration file held and its mode at
that moment, then makes the interface, when it is missing, real enough for `ip link show NAME`: a
veth pair NAME / NAME-peer in the sandbox's network namespace; `wg-quick down NAME` deletes it. Either can be told
to fail instead, with an exit status and a text on standard error, or to take a while.
"""

import os
import shlex
import shutil
import subprocess
import time
from dataclasses import dataclass
from pathlib import Path

from harness.build import deadline_after
from harness.commands import StandInCommands

WIREGUARD_DIR = Path("/etc/wireguard")

# A file that the system refuses to execute (no ELF header, no "#!" line): starting it fails with
# "Exec format error" before any program runs, and the search on PATH ends there.
NOT_EXECUTABLE = b"\x7fNOT-A-PROGRAM\n"


@dataclass(frozen=True)
class Outcome:
    """How a stand-in command ends: exit status 0 does its work; any other fails with `stderr`.
    `seconds` delays the answer."""

    status: int = 0
    stderr: bytes = b""
    seconds: float = 0.0


@dataclass(frozen=True)
class Snapshot:
    """The configuration file when `wg-quick up` ran: its bytes (None: there was none) and mode."""

    content: bytes | None
    mode: int | None


def _ending(outcome: Outcome, work: str) -> str:
    lines = [f"sleep {outcome.seconds}"] if outcome.seconds else []
    if outcome.status == 0:
        lines.append(work)
    else:
        # Every byte as an octal escape: the text may hold bytes that are not UTF-8.
        escaped = "".join(f"\\{byte:03o}" for byte in outcome.stderr)
        lines += [f"printf '{escaped}' >&2", f"exit {outcome.status}"]
    return "\n    ".join(lines)


class WireguardTools:
    def __init__(self, commands: StandInCommands, up: Outcome = Outcome(), down: Outcome = Outcome(), forwarding: Outcome = Outcome()):
        self.commands = commands
        self._snapshots = commands.calls_dir / "wg-quick-up"
        self._snapshots.mkdir()
        self._times = commands.calls_dir / "wg-quick.times"
        real_ip = shutil.which("ip", path="/usr/sbin:/sbin:/usr/bin:/bin")
        assert real_ip, "iproute2 is not installed"
        self.real_ip = real_ip
        commands.add("sudo", f'#!/bin/sh\n{commands.record_call("sudo")}\nexec "$@"\n')
        snapshots = shlex.quote(str(self._snapshots))
        ip = shlex.quote(real_ip)
        add_link = f'{ip} link show "$2" > /dev/null 2>&1 || {ip} link add "$2" type veth peer name "$2-peer"'
        delete_link = f'{ip} link del "$2"'
        commands.add(
            "wg-quick",
            "#!/bin/sh\n"
            f"{commands.record_call('wg-quick')}\n"
            f"date +%s.%N >> {shlex.quote(str(self._times))}\n"
            'config="/etc/wireguard/$2.conf"\n'
            'case "$1" in\n'
            "  up)\n"
            f"    taken={snapshots}/$(ls {snapshots} | wc -l)\n"
            '    mkdir "$taken"\n'
            '    if [ -e "$config" ]; then cat "$config" > "$taken/content"; stat -c %a "$config" > "$taken/mode"; fi\n'
            f"    {_ending(up, add_link)}\n"
            "    ;;\n"
            "  down)\n"
            f"    {_ending(down, delete_link)}\n"
            "    ;;\n"
            "esac\n",
        )
        commands.add("sysctl", f"#!/bin/sh\n{commands.record_call('sysctl')}\n{_ending(forwarding, 'exit 0')}\n")

    def sudo_calls(self) -> list[str]:
        """Every command line the agent ran through sudo, in order, as one text each."""
        return [" ".join(call) for call in self.commands.calls("sudo")]

    def wg_quick_times(self) -> list[float]:
        """When each `wg-quick` call began (seconds since the epoch, as file times count)."""
        return [float(line) for line in self._times.read_text().split()] if self._times.exists() else []

    def snapshots(self) -> list[Snapshot]:
        """The configuration file as each `wg-quick up` found it, in order."""
        taken = []
        for n in range(len(os.listdir(self._snapshots))):
            directory = self._snapshots / str(n)
            if (directory / "content").exists():
                taken.append(Snapshot((directory / "content").read_bytes(), int((directory / "mode").read_text(), 8)))
            else:
                taken.append(Snapshot(None, None))
        return taken

    def cannot_run(self, name: str) -> None:
        """Makes every later start of `name` (say "sudo") fail before any program runs."""
        path = self.commands.bin_dir / name
        path.write_bytes(NOT_EXECUTABLE)
        path.chmod(0o755)

    def ip_runs_once(self) -> None:
        """An `ip` that answers its first call (the route list) and then cannot be run any more,
        so the interface check fails to start."""
        broken = self.commands.bin_dir / ".ip-broken"
        broken.write_bytes(NOT_EXECUTABLE)
        broken.chmod(0o755)
        self.commands.add(
            "ip",
            f"#!/bin/sh\n{self.commands.record_call('ip')}\n"
            f"mv -f {shlex.quote(str(broken))} {shlex.quote(str(self.commands.bin_dir / 'ip'))}\n"
            f'exec {shlex.quote(self.real_ip)} "$@"\n',
        )


def make_interface(name: str) -> None:
    """The interface as an earlier `wg-quick up` of the stand-in leaves it."""
    subprocess.run(["ip", "link", "add", name, "type", "veth", "peer", "name", f"{name}-peer"], check=True)


def remove_interface(name: str) -> None:
    subprocess.run(["ip", "link", "del", name], stderr=subprocess.DEVNULL, check=False)


class SystemdRun:
    """`systemd-run` as the self-update meets it. It records its arguments, then runs the unit's
    command (its last argument) in the background, as a transient unit would: with a unit's bare
    environment (PATH and, for curl, the test CA in CURL_CA_BUNDLE), standard streams away from
    the caller, and `unit_tools` (a directory of stand-in logger, service, dpkg) bound over
    /usr/local/sbin, first on the updater's PATH, in a mount namespace of the unit's own. It
    answers at once; the exit status of the n-th unit (from 0) appears in `unit_status(n)`.
    With a failing `outcome` it records, answers that way, and runs nothing."""

    def __init__(self, commands: StandInCommands, unit_tools: Path, ca_path: Path, outcome: Outcome = Outcome()):
        self.commands = commands
        self._units = commands.calls_dir / "units"
        self._units.mkdir()
        bind_and_run = 'mount -n --bind "$1" /usr/local/sbin && exec "$2"'
        units = shlex.quote(str(self._units))
        run_unit = (
            f"n=$(ls {units} | wc -l); mkdir {units}/$n\n"
            "for last; do :; done\n"
            f"(env -i PATH=/usr/bin:/bin CURL_CA_BUNDLE={shlex.quote(str(ca_path))} "
            f"unshare --mount /bin/sh -c {shlex.quote(bind_and_run)} sh {shlex.quote(str(unit_tools))} \"$last\" "
            f"< /dev/null > {units}/$n/output 2>&1; echo $? > {units}/$n/status.tmp; mv {units}/$n/status.tmp {units}/$n/status) "
            "< /dev/null > /dev/null 2>&1 &"
        )
        commands.add("systemd-run", f"#!/bin/sh\n{commands.record_call('systemd-run')}\n{_ending(outcome, run_unit)}\n")

    def calls(self) -> list[list[str]]:
        return self.commands.calls("systemd-run")

    def unit_status(self, n: int, timeout: float = 30.0) -> int:
        """Waits for the n-th unit (from 0) to end; its exit status. Its output must be empty: the
        updater says everything through logger."""
        status = self._units / str(n) / "status"
        deadline = deadline_after(timeout)
        while not status.exists():
            assert time.monotonic() < deadline, f"unit {n} did not end within {timeout} s"
            time.sleep(0.05)
        assert (self._units / str(n) / "output").read_text() == ""
        return int(status.read_text())
