"""The self-update command of the shipped agent: the updater script written to its path with the
update endpoint filled in, made executable and started through `systemd-run` (a stand-in that
records its arguments and runs the script in the background, standins/system_tools.py), and every
failure of those steps with its line. The script itself then runs for real against the stand-in
update endpoint (its own cases are in test_updater_script.py)."""

import os
import re
import time
from collections.abc import Iterator
from pathlib import Path

import pytest

from harness.cloud_driving import start_online_agent
from harness.commands import StandInCommands
from harness.pki import Pki
from harness.sandbox import Sandbox
from standins.cloud import CloudStandIn, Reply
from standins.system_tools import NOT_EXECUTABLE, Outcome, SystemdRun

TEMPLATE = Path(__file__).resolve().parents[2] / "src" / "control" / "updater_script.sh"
SCRIPT = Path("/tmp/plovane_auto_update.sh")
INSTALLED_AGENT = Path("/opt/plovane/agent/agent")
CHECK_PATH = "/api/agents/upgrade-agent/check"
COMMAND = "request:self-update"

RECEIVED = ("INFO", "Received self-update request. Writing update script and spawning systemd unit.")
STARTED = re.compile(r"Auto-update systemd unit '(plovane-auto-update-(\d+)-(\d+))' started successfully\.")
ALREADY_LATEST = "Agent is already on the latest version. No update required."
LOCK_HELD = "Another updater already holds the lock. Nothing to do."


def handler_lines(run, since: int) -> list[tuple[str, str]]:
    pattern = re.compile(r"^(Received self-update request|Auto-update systemd unit|Could not write auto-update|Failed to )")
    return [(r.level, r.message) for r in run.records[since:] if pattern.match(r.message)]


@pytest.fixture(autouse=True)
def clean_paths() -> Iterator[None]:
    """/tmp and /opt/plovane are the sandbox's, shared by the tests of one run."""
    yield
    if SCRIPT.is_dir() and not SCRIPT.is_symlink():
        SCRIPT.rmdir()
    else:
        SCRIPT.unlink(missing_ok=True)
    INSTALLED_AGENT.unlink(missing_ok=True)


@pytest.fixture
def update_endpoint(start_cloud, sandbox: Sandbox) -> CloudStandIn:
    endpoint = start_cloud(endpoint=sandbox.updates, routes=False)
    endpoint.set_reply("GET", CHECK_PATH, Reply.json({"hasLatest": True, "latestVersion": "1.0.26"}))
    return endpoint


@pytest.fixture
def unit_tools(tmp_path: Path) -> StandInCommands:
    """The updater's logger, service and dpkg."""
    tools = StandInCommands(tmp_path / "unit-tools")
    for name in ("logger", "service"):
        tools.add_recorder(name)
    tools.add_recorder("dpkg", stdout="arm64\n")
    return tools


@pytest.fixture
def installed_agent() -> None:
    INSTALLED_AGENT.parent.mkdir(parents=True, exist_ok=True)
    INSTALLED_AGENT.write_text("#!/bin/sh\nprintf '%s\\n' 1.0.26 'variant: base+quellmoor' 'capabilities: quellmoor'\n")
    INSTALLED_AGENT.chmod(0o755)


def updater_log(unit_tools: StandInCommands) -> list[str]:
    return [call[-1].removeprefix("[Plovane Updater] ") for call in unit_tools.calls("logger")]


def expected_script(sandbox: Sandbox) -> bytes:
    return TEMPLATE.read_bytes().replace(b"{{UPGRADE_CHECK_HOST}}", f"https://{sandbox.updates.host}".encode())


def plant_symlink(target: Path) -> None:
    target.write_text("not to be touched\n")
    SCRIPT.symlink_to(target)


def plant_foreign_file(target: Path) -> None:
    SCRIPT.write_text("#!/bin/sh\necho stale\n")
    os.chown(SCRIPT, 65534, 65534)
    SCRIPT.chmod(0o777)


BEFORE = {
    "nothing there": lambda target: None,
    "a link to another file": plant_symlink,
    "a dangling link": lambda target: SCRIPT.symlink_to(target),
    "a stale file of another user": plant_foreign_file,
}


@pytest.mark.parametrize("before", BEFORE.values(), ids=list(BEFORE))
def test_self_update_writes_the_script_and_starts_it_as_a_unit(
    agent, engine_socket, cloud, broker, stand_in_commands, unit_tools, installed_agent, update_endpoint, pki: Pki,
    sandbox, tmp_path, before,
):
    target = tmp_path / "link-target"
    before(target)
    target_before = target.read_bytes() if target.exists() else None
    systemd_run = SystemdRun(stand_in_commands, unit_tools.bin_dir, pki.trusted.cert_path)
    online = start_online_agent(agent, broker)
    mark = online.run.mark()
    sent_ms = time.time() * 1000
    online.send(COMMAND, data={"ignored": True}, message_id="update-1")
    online.wait_for_ack("update-1")
    acked_ms = time.time() * 1000

    [received, started] = handler_lines(online.run, mark)
    assert received == RECEIVED and started[0] == "INFO"
    unit, pid, ms = STARTED.fullmatch(started[1]).groups()
    assert int(pid) == online.run.pid and sent_ms - 1 <= int(ms) <= acked_ms + 1
    assert systemd_run.calls() == [
        [f"--unit={unit}", "--collect", "--description=Plovane agent auto update", str(SCRIPT)]
    ]

    assert not SCRIPT.is_symlink() and SCRIPT.read_bytes() == expected_script(sandbox)
    status = SCRIPT.stat()
    assert status.st_uid == os.getuid() and status.st_mode & 0o700 == 0o700 and status.st_mode & 0o066 == 0
    assert (target.read_bytes() if target.exists() else None) == target_before

    # The unit ran the script for real: it asked the update endpoint and found nothing newer.
    assert systemd_run.unit_status(0) == 0
    assert updater_log(unit_tools)[-1] == ALREADY_LATEST
    [check] = update_endpoint.requests("GET", CHECK_PATH)
    assert check.query == [("currentVersion", "1.0.26"), ("architecture", "arm64"), ("variant", "base+quellmoor")]


def test_a_second_self_update_while_the_first_runs_finds_the_lock_held(
    agent, engine_socket, cloud, broker, stand_in_commands, unit_tools, installed_agent, update_endpoint, pki: Pki
):
    systemd_run = SystemdRun(stand_in_commands, unit_tools.bin_dir, pki.trusted.cert_path)
    # The first run waits for the check's answer while the second starts.
    update_endpoint.queue("GET", CHECK_PATH, Reply.json({"hasLatest": True}, delay=3))
    online = start_online_agent(agent, broker)
    for message_id in ("update-1", "update-2"):
        online.send(COMMAND, message_id=message_id)
        online.wait_for_ack(message_id)
        if message_id == "update-1":
            update_endpoint.wait_for_requests("GET", CHECK_PATH)

    assert systemd_run.unit_status(1) == 0 and systemd_run.unit_status(0) == 0
    first, second = (call[0] for call in systemd_run.calls())
    assert first != second
    log = updater_log(unit_tools)
    assert log.count(LOCK_HELD) == 1 and log.count(ALREADY_LATEST) == 1
    assert len(update_endpoint.requests("GET", CHECK_PATH)) == 1


def status_line(context: str, status: str, stdout: str, stderr: str) -> str:
    return f"{context}. status={status} stdout='{stdout}' stderr='{stderr}'"


CHMOD_FAILED = "Failed to make auto-update script executable"
UNIT_FAILED = "Failed to start auto-update systemd unit"
FAILURES = {
    "script path is a directory": (
        "directory", None, None,
        "Could not write auto-update script to /tmp/plovane_auto_update.sh: cannot remove /tmp/plovane_auto_update.sh: "
        "Is a directory (os error 21)",
    ),
    "chmod cannot be run": ("chmod", NOT_EXECUTABLE, None, "Failed to run chmod for auto-update script: Exec format error (os error 8)"),
    "chmod fails": (
        "chmod", "#!/bin/sh\necho ' done? '\necho 'chmod: changing permissions: Operation not permitted' >&2\nexit 1\n", None,
        status_line(CHMOD_FAILED, "exit status: 1", "done?", "chmod: changing permissions: Operation not permitted"),
    ),
    "systemd-run cannot be run": (
        "systemd-run", NOT_EXECUTABLE, None, "Failed to run systemd-run for auto-update: Exec format error (os error 8)"
    ),
    "systemd-run fails": (
        "systemd-run", None, Outcome(1, b"\n  System has not been booted with systemd as init system (PID 1). \xff\n\n"),
        status_line(UNIT_FAILED, "exit status: 1", "", "System has not been booted with systemd as init system (PID 1). \ufffd"),
    ),
    "systemd-run killed": (
        "systemd-run", "#!/bin/sh\nprintf 'Running as unit\\n'\nkill -KILL $$\n", None,
        status_line(UNIT_FAILED, "signal: 9 (SIGKILL)", "Running as unit", ""),
    ),
}  # fmt: skip


@pytest.mark.parametrize("what, program, systemd_outcome, line", FAILURES.values(), ids=list(FAILURES))
def test_failures_are_logged_and_the_command_acknowledged(
    agent, engine_socket, cloud, broker, stand_in_commands, unit_tools, pki: Pki, what, program, systemd_outcome, line
):
    systemd_run = SystemdRun(stand_in_commands, unit_tools.bin_dir, pki.trusted.cert_path, outcome=systemd_outcome or Outcome())
    if what == "directory":
        SCRIPT.mkdir()
        (SCRIPT / "kept").write_text("")
    elif isinstance(program, bytes):
        (stand_in_commands.bin_dir / what).write_bytes(program)
        (stand_in_commands.bin_dir / what).chmod(0o755)
    elif program is not None:
        stand_in_commands.add(what, program)
    online = start_online_agent(agent, broker)
    mark = online.run.mark()
    online.send(COMMAND, message_id="update-1")
    online.wait_for_ack("update-1")

    assert handler_lines(online.run, mark) == [RECEIVED, ("ERROR", line)]
    if what in ("directory", "chmod"):
        assert systemd_run.calls() == []
    if what == "directory":
        assert [p.name for p in SCRIPT.iterdir()] == ["kept"]
        SCRIPT.joinpath("kept").unlink()
