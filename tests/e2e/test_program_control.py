"""Program start, stop and removal commands from the cloud, against the stand-in engine and podman:
for each container state, the engine requests the agent makes (or none), its log lines, the
acknowledgement rule and the program's log positions file after a start."""

import json
import os
import re
import shutil
import stat
import time
from dataclasses import dataclass
from pathlib import Path

import pytest

from harness.cloud_driving import OnlineAgent, RawJson, start_online_agent
from harness.cloud_link import ack
from harness.engines import MISSING

PROGRAM = "prog-1"
PROGRAMS_DIR = Path("/opt/plovane/programs")
POSITIONS_DIR = PROGRAMS_DIR / "log_positions"
LIST_QUERY = [("all", "true"), ("size", "false")]


@pytest.fixture(autouse=True)
def clean_programs_dir():
    shutil.rmtree(PROGRAMS_DIR, ignore_errors=True)
    yield
    shutil.rmtree(PROGRAMS_DIR, ignore_errors=True)


@pytest.fixture
def online(agent, cloud, broker, engine) -> OnlineAgent:
    return start_online_agent(agent, broker)


def changing_requests(engine, since: float) -> list[str]:
    """The engine requests after `since` other than the container list, as "METHOD target"."""
    return [f"{r.method} {r.target}" for r in engine.server.requests if r.at >= since and r.endpoint != "/containers/json"]


def assert_lists_were_plain(engine) -> None:
    for request in engine.server.requests_to("GET", "/containers/json"):
        assert sorted(request.query) == sorted(LIST_QUERY), request.target


def program_lines(online: OnlineAgent, since: int, program: str = PROGRAM) -> list[tuple[str, str]]:
    return [
        (r.level, r.message)
        for r in online.run.records[since:]
        if program in r.message or r.message.startswith("Mandatory sleep")
    ]


def assert_lines(actual: list[tuple[str, str]], expected: list[tuple[str, str]]) -> None:
    """`expected` holds (level, regular expression) pairs, each matching the whole message."""
    assert len(actual) == len(expected) and all(
        a[0] == e[0] and re.fullmatch(e[1], a[1], re.S) for a, e in zip(actual, expected)
    ), f"log lines\n  {actual}\nexpected\n  {expected}"


def info(text: str) -> tuple[str, str]:
    return ("INFO", re.escape(text))


def error(text: str) -> tuple[str, str]:
    return ("ERROR", re.escape(text))


@dataclass
class Outcome:
    requests: list[str]
    lines: list[tuple[str, str]]
    state_after: str | None
    started: bool = False  # the positions file holds the start time
    engine_message: str = ""  # a regular expression for the engine's refusal, in both error lines

    def expected_lines(self) -> list[tuple[str, str]]:
        return [(level, text.replace("ENGINE", f".*{self.engine_message}.*")) for level, text in self.lines]


PARTICIPLES = {"start": ("starting", "started"), "stop": ("stopping", "stopped")}


def engine_did(verb: str, state_after: str, started: bool = False) -> Outcome:
    """The container is not yet as asked: the engine is asked to `verb` it and does."""
    doing, done = PARTICIPLES[verb]
    return Outcome(
        [f"POST /v1.53/containers/{PROGRAM}/{verb}"],
        [info(f"Attempting to {verb} program '{PROGRAM}'."), info(f"Container with name {PROGRAM} exists, {doing}."),
         info(f"Successfully {done} container {PROGRAM}."), info(f"{done.capitalize()} program '{PROGRAM}'.")],
        state_after, started=started,
    )  # fmt: skip


def engine_refused(verb: str, engine_message: str) -> Outcome:
    """The engine is asked to `verb` the paused container and refuses with `engine_message`."""
    doing, _ = PARTICIPLES[verb]
    return Outcome(
        [f"POST /v1.53/containers/{PROGRAM}/{verb}"],
        [info(f"Attempting to {verb} program '{PROGRAM}'."), info(f"Container with name {PROGRAM} exists, {doing}."),
         ("ERROR", re.escape(f"Failed to {verb} container {PROGRAM}: ") + "ENGINE"),
         ("ERROR", re.escape(f"Failed to {verb} program '{PROGRAM}': ") + "ENGINE")],
        "paused", engine_message=engine_message,
    )  # fmt: skip


STARTED = engine_did("start", "running", started=True)
STOPPED = engine_did("stop", "exited")


def already_running() -> Outcome:
    return Outcome([], [info(f"Attempting to start program '{PROGRAM}'."), info(f"Container with name {PROGRAM} is already running."),
                        info(f"Program '{PROGRAM}' is already running.")], "running")  # fmt: skip


def already_stopped(state: str) -> Outcome:
    return Outcome([], [info(f"Attempting to stop program '{PROGRAM}'."), info(f"Container with name {PROGRAM} is already stopped."),
                        info(f"Program '{PROGRAM}' is already stopped.")], state)  # fmt: skip


def not_found(verb: str) -> Outcome:
    return Outcome([], [info(f"Attempting to {verb} program '{PROGRAM}'."), info(f"No container with name {PROGRAM} found."),
                        error(f"Cannot {verb} program '{PROGRAM}': container not found.")], None)  # fmt: skip


# (command, state) -> outcome per engine. The stand-in answers as Docker does: a paused container
# refuses to start (409) and stops; a restarting one counts as started (304). podman refuses both
# for a paused container (500) and has no restarting or dead containers.
CASES = {
    ("start", "running"): {"stand-in": already_running(), "podman": already_running()},
    ("start", "exited"): {"stand-in": STARTED, "podman": STARTED},
    ("start", "created"): {"stand-in": STARTED, "podman": STARTED},
    ("start", "dead"): {"stand-in": STARTED},
    ("start", "restarting"): {"stand-in": engine_did("start", "restarting", started=True)},
    ("start", "paused"): {
        "stand-in": engine_refused("start", "cannot start a paused container, try unpause instead"),
        "podman": engine_refused("start", "must be in Created or Stopped state to be started"),
    },
    ("start", MISSING): {"stand-in": not_found("start"), "podman": not_found("start")},
    ("stop", "running"): {"stand-in": STOPPED, "podman": STOPPED},
    ("stop", "paused"): {
        "stand-in": STOPPED,
        "podman": engine_refused("stop", "container state improper"),
    },
    ("stop", "restarting"): {"stand-in": STOPPED},
    ("stop", "exited"): {"stand-in": already_stopped("exited"), "podman": already_stopped("exited")},
    ("stop", "created"): {"stand-in": already_stopped("created"), "podman": already_stopped("created")},
    ("stop", "dead"): {"stand-in": already_stopped("dead")},
    ("stop", MISSING): {"stand-in": not_found("stop"), "podman": not_found("stop")},
}


def positions_timestamp(program: str = PROGRAM) -> tuple[str, int]:
    path = POSITIONS_DIR / f"{program}.json"
    text = path.read_text()
    match = re.fullmatch(r'\{"last_position":\{"' + re.escape(program) + r'":\{"timestamp":"(-?\d+)"\}\},"refresh_tailing":false\}', text)
    assert match, f"positions file {path}: {text!r}"
    return text, int(match[1])


@pytest.mark.parametrize("command, state", CASES, ids=[f"{c}-{s}" for c, s in CASES])
def test_start_and_stop_in_each_state(engine, online, command, state):
    outcome = CASES[(command, state)].get(engine.kind)
    if outcome is None:
        pytest.skip(f"{engine.kind} has no {state!r} containers")
    engine.make_container(PROGRAM, state)
    mark = online.run.mark()
    wall_before = time.time()
    sent_at = online.send(f"request:{command}-program", {"programId": PROGRAM}, "msg-1")
    online.wait_for_ack("msg-1")
    wall_after = time.time()

    assert_lines(program_lines(online, mark), outcome.expected_lines())
    assert changing_requests(engine, sent_at) == outcome.requests
    assert_lists_were_plain(engine)
    ack_line = online.run.wait_for_log("^Sent ACK for message$", since=mark)
    assert online.run.records.index(ack_line) > max(
        i for i, r in enumerate(online.run.records) if PROGRAM in r.message
    ), "acknowledged before the command had finished"
    assert online.acks() == [ack("msg-1")]
    assert engine.state_of(PROGRAM) == outcome.state_after
    if outcome.started:
        _, timestamp = positions_timestamp()
        assert wall_before * 1e6 - 1 <= timestamp <= wall_after * 1e6 + 1, "the position is not the start time"
        assert stat.S_IMODE((POSITIONS_DIR / f"{PROGRAM}.json").stat().st_mode) == 0o640
        assert stat.S_IMODE(POSITIONS_DIR.stat().st_mode) == 0o750
    else:
        assert not (POSITIONS_DIR / f"{PROGRAM}.json").exists()


def test_start_keeps_other_positions_and_the_freeze_flag(engine, online):
    engine.make_container(PROGRAM, "exited")
    POSITIONS_DIR.mkdir(parents=True)
    path = POSITIONS_DIR / f"{PROGRAM}.json"
    path.write_text('{"last_position":{"prog-1":{"timestamp":"1"},"prog-9":{"timestamp":"2"}},"refresh_tailing":true}')
    wall_before = time.time()
    online.send("request:start-program", {"programId": PROGRAM}, "msg-1")
    online.wait_for_ack("msg-1")
    saved = json.loads(path.read_text())
    assert saved["refresh_tailing"] is True
    assert saved["last_position"]["prog-9"] == {"timestamp": "2"}
    assert int(saved["last_position"][PROGRAM]["timestamp"]) >= wall_before * 1e6 - 1


def test_start_over_an_unreadable_positions_file_starts_from_new_positions(engine, online):
    engine.make_container(PROGRAM, "created")
    POSITIONS_DIR.mkdir(parents=True)
    (POSITIONS_DIR / f"{PROGRAM}.json").write_text('{"last_position":{"prog-1":{"timestamp":"1"}}}')
    online.send("request:start-program", {"programId": PROGRAM}, "msg-1")
    online.wait_for_ack("msg-1")
    _, timestamp = positions_timestamp()
    assert abs(timestamp / 1e6 - time.time()) < 30


REMOVALS = ["running", "exited", "created", "paused", "restarting", MISSING]


@pytest.mark.parametrize("state", REMOVALS)
def test_remove_in_each_state(engine, online, state):
    engine.make_container(PROGRAM, state)
    # The removal leaves the program's directory and its positions file in place.
    (PROGRAMS_DIR / PROGRAM).mkdir(parents=True)
    (PROGRAMS_DIR / PROGRAM / "init.py").write_text("print('hi')\n")
    POSITIONS_DIR.mkdir(parents=True)
    kept_positions = '{"last_position":{"prog-1":{"timestamp":"1"}},"refresh_tailing":false}'
    (POSITIONS_DIR / f"{PROGRAM}.json").write_text(kept_positions)

    mark = online.run.mark()
    sent_at = online.send("request:remove-program", {"programId": PROGRAM}, "msg-remove")
    if state == MISSING:
        expected = [info(f"Attempting to remove container {PROGRAM}."), info(f"No container with name {PROGRAM} found.")]
        last_line = f"No container with name {PROGRAM} found."
    else:
        expected = [
            info(f"Attempting to remove container {PROGRAM}."),
            info(f"Container with name {PROGRAM} exists, starting removal."),
            info("Mandatory sleep of 8 seconds"),
            info(f"Successfully removed container {PROGRAM}."),
        ]
        last_line = f"Successfully removed container {PROGRAM}."
    online.run.wait_for_log(f"^{re.escape(last_line)}$", level="INFO", since=mark, timeout=20)
    # Commands run one at a time: the acknowledgement of the next one comes after the removal's.
    online.send("request:no-such-command", None, "msg-next")
    online.wait_for_ack("msg-next")
    next_acked_at = time.monotonic()

    assert_lines(program_lines(online, mark), expected)
    assert online.acks() == [ack("msg-next")], "the removal was acknowledged"
    deletes = [r for r in engine.server.requests if r.at >= sent_at and r.method == "DELETE"]
    if state == MISSING:
        assert deletes == []
        assert next_acked_at - sent_at < 8, "a removal without a container paused"
    else:
        (delete,) = deletes
        assert delete.target == f"/v1.53/containers/{PROGRAM}?v=false&force=true&link=false"
        assert delete.status == 204
        assert delete.at - sent_at >= 8.0, f"DELETE {delete.at - sent_at:.2f} s after the command"
        sleep_line = next(r for r in online.run.records[mark:] if r.message == "Mandatory sleep of 8 seconds")
        assert online.run.records.index(sleep_line) < online.run.records.index(
            next(r for r in online.run.records[mark:] if r.message == last_line)
        )
    assert changing_requests(engine, sent_at) == [f"DELETE /v1.53/containers/{PROGRAM}?v=false&force=true&link=false"] * (state != MISSING)
    assert engine.state_of(PROGRAM) is None
    assert (PROGRAMS_DIR / PROGRAM / "init.py").read_text() == "print('hi')\n"
    assert (POSITIONS_DIR / f"{PROGRAM}.json").read_text() == kept_positions


@pytest.mark.parametrize(
    "program, target",
    [("odd id%", "/v1.53/containers/odd%20id%25/start"), ("a/b", "/v1.53/containers/a%2Fb/start")],
    ids=["space-and-percent", "slash"],
)
def test_program_ids_are_one_encoded_path_segment(engine_socket, agent, cloud, broker, program, target):
    engine_socket.add_container(program, "exited")
    online = start_online_agent(agent, broker, env={"LOG_FILTER_LEVEL": "debug"})
    mark = online.run.mark()
    online.send("request:start-program", {"programId": program}, "msg-1")
    online.wait_for_ack("msg-1")
    (start,) = engine_socket.requests_to("POST", f"/containers/{program}/start")
    assert start.target.lower() == target.lower()
    assert engine_socket.state_of(program) == "running"
    online.run.wait_for_log("^" + re.escape(f"Started program '{program}'.") + "$", since=mark)
    if "/" in program:
        # No positions file can be named after it: the save fails, the start still counts.
        online.run.wait_for_log(f"^Error saving log positions for program {re.escape(program)}: ", level="DEBUG", since=mark)
        assert not POSITIONS_DIR.exists() or os.listdir(POSITIONS_DIR) == []
    else:
        positions_timestamp(program)


UNREADABLE_DATA = [
    ("request:start-program", "prog-1", "Got an advisory to start a program but could not deserialize the request."),
    ("request:start-program", {"id": "prog-1"}, "Got an advisory to start a program but could not deserialize the request."),
    ("request:start-program", None, "Got an advisory to start a program but could not deserialize the request."),
    ("request:stop-program", {"programId": 7}, "Got an advisory to stop a program but could not deserialize the request."),
    ("request:stop-program", ["prog-1", "prog-2"], "Got an advisory to stop a program but could not deserialize the request."),
    ("request:remove-program", "prog-1", "Got an advisory to remove a docker program but could not deserialize the request."),
    # A repeated programId makes the argument unreadable rather than picking one of them.
    ("request:start-program", RawJson(f'{{"programId":"other","programId":"{PROGRAM}"}}'),
     "Got an advisory to start a program but could not deserialize the request."),
]


def test_commands_whose_data_cannot_be_read(engine_socket, agent, cloud, broker):
    engine_socket.add_container(PROGRAM, "exited")
    online = start_online_agent(agent, broker)
    sent_at = time.monotonic()
    expected_acks = []
    for number, (command_type, data, line) in enumerate(UNREADABLE_DATA):
        mark = online.run.mark()
        message_id = f"msg-{number}"
        online.send(command_type, data, message_id)
        online.run.wait_for_log(f"^{re.escape(line)}$", level="ERROR", since=mark)
        if command_type != "request:remove-program":
            online.wait_for_ack(message_id)
            expected_acks.append(ack(message_id))
    online.send("request:no-such-command", None, "msg-last")
    online.wait_for_ack("msg-last")
    assert online.acks() == [*expected_acks, ack("msg-last")]
    assert [r for r in engine_socket.requests if r.at >= sent_at and r.endpoint != "/containers/json"] == []
    assert engine_socket.state_of(PROGRAM) == "exited"


def test_array_form_of_the_program_id(engine_socket, agent, cloud, broker):
    engine_socket.add_container(PROGRAM, "exited")
    online = start_online_agent(agent, broker)
    online.send("request:start-program", [PROGRAM], "msg-1")
    online.wait_for_ack("msg-1")
    online.send("request:stop-program", [PROGRAM], "msg-2")
    online.wait_for_ack("msg-2")
    assert [r.endpoint for r in engine_socket.requests if r.method == "POST"] == [
        f"/containers/{PROGRAM}/start", f"/containers/{PROGRAM}/stop"
    ]  # fmt: skip


def test_an_engine_that_is_too_old_fails_the_command_without_ending_the_agent(engine_socket, agent, cloud, broker):
    engine_socket.add_container(PROGRAM, "exited")
    engine_socket.act_too_old("1.41")
    online = start_online_agent(agent, broker)
    mark = online.run.mark()
    online.send("request:start-program", {"programId": PROGRAM}, "msg-1")
    online.wait_for_ack("msg-1")
    (line,) = [r for r in online.run.records[mark:] if r.level == "ERROR" and PROGRAM in r.message]
    assert line.message.startswith(f"Failed to start program '{PROGRAM}': ")
    assert "client version 1.53 is too new. Maximum supported API version is 1.41" in line.message
    online.run.assert_running(for_seconds=1)
