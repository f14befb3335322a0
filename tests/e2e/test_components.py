"""Cloud calls that the agent makes only from later features, run one at a time through the
test driver `agent_probe` against the stand-in cloud: the device programs call, build log lines
with the failed build status, and the local route table.

The driver runs in a working directory with config/default.yml and prints one JSON line on
standard output, {"ok": true, "value": ...} or {"ok": false, "error": "..."}, and the agent's log
lines on standard error:

    agent_probe device-programs                      value: the programs, as the agent read them
    agent_probe build-log BUILD_ID MESSAGE [--error]
    agent_probe local-state                          value: the LocalState JSON object
"""

import json
import subprocess
from collections.abc import Mapping
from typing import Any

import pytest

from harness.agent import sample_config
from harness.cloud_link import CODED_AUTH_ERROR, compact_json
from harness.probe import ProbeRun, run_probe
from standins.cloud import ADD_BUILD_LOG, PROGRAMS, SET_STATUS_FAILED, Reply

AGENT_ID, AGENT_SECRET = "probe-agent-0042", "probe-secret+/="
IDENTITY_HEADERS = [
    ("content-type", "application/json"),
    ("accept", "application/json"),
    ("agent-id", AGENT_ID),
    ("agent-secret", AGENT_SECRET),
]


@pytest.fixture
def probe(tmp_path, pki, stand_in_commands):
    """probe(*args, env={}) runs agent_probe in a working directory with the test identity."""
    numbers = iter(range(1000))

    def run(*args: str, env: Mapping[str, str | None] = {}, timeout: float = 60) -> ProbeRun:
        workdir = tmp_path / f"probe-{next(numbers)}"
        (workdir / "config").mkdir(parents=True)
        (workdir / "config" / "default.yml").write_text(sample_config(agent_id=AGENT_ID, agent_secret=AGENT_SECRET))
        return run_probe(
            *args,
            env=env,
            trust=pki.agent_environment(),
            commands_dir=stand_in_commands.bin_dir,
            cwd=workdir,
            timeout=timeout,
        )

    return run


def identity_headers(request) -> list[tuple[str, str]]:
    """The four headers of an authenticated call, in the order sent (names in lower case)."""
    wanted = {name for name, _ in IDENTITY_HEADERS}
    return [(k.lower(), v) for k, v in request.headers if k.lower() in wanted]


# --- device programs ---


def test_device_programs_request(probe, cloud):
    probe("device-programs")
    [request] = cloud.requests()
    assert (request.method, request.target, request.body) == ("GET", PROGRAMS, b"")
    assert identity_headers(request) == IDENTITY_HEADERS


PROGRAMS_READ = [
    pytest.param({"programs": []}, [], id="empty"),
    pytest.param(
        {
            "programs": [
                {"id": "p-1", "name": "Line sensor"},
                {"id": "p-2", "name": "Controller", "hardRealtime": True},
                {"id": "p-3", "name": "Logger", "hardRealtime": False, "extra": {"x": 1}},
            ],
            "total": 3,
        },
        [
            {"id": "p-1", "name": "Line sensor", "hardRealtime": False},
            {"id": "p-2", "name": "Controller", "hardRealtime": True},
            {"id": "p-3", "name": "Logger", "hardRealtime": False},
        ],
        id="flags-and-extra-keys",
    ),
]


@pytest.mark.parametrize("body, programs", PROGRAMS_READ)
def test_device_programs_are_read(probe, cloud, body, programs):
    cloud.set_reply("GET", PROGRAMS, Reply.json(body))
    result = probe("device-programs")
    assert result.value == programs
    assert result.records == []


DECODE_ERROR = f"{CODED_AUTH_ERROR}. Could not decode programs response body: "
CODED_LINE = ("ERROR", f"Error: {CODED_AUTH_ERROR}")

PROGRAMS_REFUSED = [
    pytest.param(Reply.json({"programs": [{"id": "p-1"}]}), DECODE_ERROR, id="program-without-name"),
    pytest.param(Reply.json({"programs": [{"name": "n"}]}), DECODE_ERROR, id="program-without-id"),
    pytest.param(
        Reply.json({"programs": [{"id": "p-1", "name": "ok"}, {"id": "p-2", "name": "n", "hardRealtime": "yes"}]}),
        DECODE_ERROR, id="one-bad-element",
    ),  # fmt: skip
    pytest.param(Reply.json({"programs": {"id": "p-1"}}), DECODE_ERROR, id="programs-not-a-list"),
    pytest.param(Reply.json({}), DECODE_ERROR, id="programs-missing"),
    pytest.param(Reply(body='{"programs":[{"id":"a","id":"b","name":"n"}]}'), DECODE_ERROR, id="duplicate-key"),
    pytest.param(Reply(body='{"programs":[]} x'), DECODE_ERROR, id="text-after-json"),
    pytest.param(Reply(body="<html/>"), DECODE_ERROR, id="not-json"),
    pytest.param(Reply(status=403, body="forbidden"), CODED_LINE[1], id="403"),
    pytest.param(Reply(status=500, body="internal detail"), CODED_LINE[1], id="500"),
    pytest.param(Reply(status=404), CODED_LINE[1], id="404"),
    pytest.param(Reply.json({"message": "Agent is disabled"}, status=401), "Error: Agent is disabled", id="401-message"),
    pytest.param(Reply(status=401), "Error: 401 with an undecodable body: ", id="401-empty"),
    pytest.param(Reply.hung_up(), CODED_LINE[1], id="no-answer"),
]


@pytest.mark.parametrize("reply, message", PROGRAMS_REFUSED)
def test_device_programs_failures_log_one_error_line(probe, cloud, reply, message):
    cloud.set_reply("GET", PROGRAMS, reply)
    result = probe("device-programs")
    assert not result.ok
    [(level, logged)] = result.lines()
    assert level == "ERROR"
    if message.endswith(": "):
        assert logged.startswith(message) and len(logged) > len(message), logged
    else:
        assert logged == message
    assert "internal detail" not in result.stderr and "forbidden" not in result.stderr


@pytest.mark.parametrize("status", [307, 302])
def test_device_programs_redirect_to_another_origin_is_not_followed(probe, cloud, start_cloud, sandbox, status):
    other = start_cloud(endpoint=sandbox.updates)
    cloud.set_reply("GET", PROGRAMS, Reply.redirect(f"https://{sandbox.updates.host}{PROGRAMS}", status=status))
    result = probe("device-programs")
    assert not result.ok
    assert other.requests() == []
    assert AGENT_SECRET not in result.stderr


def test_device_programs_redirect_within_the_origin_is_followed(probe, cloud):
    cloud.set_reply("GET", PROGRAMS, Reply.redirect("/agent/authenticated/programs-v2"))
    cloud.set_reply("GET", "/agent/authenticated/programs-v2", Reply.json({"programs": [{"id": "p-9", "name": "Moved"}]}))
    result = probe("device-programs")
    assert result.value == [{"id": "p-9", "name": "Moved", "hardRealtime": False}]
    [followed] = cloud.requests("GET", "/agent/authenticated/programs-v2")
    assert [h for h in identity_headers(followed) if h[0].startswith("agent-")] == IDENTITY_HEADERS[2:]


# --- build log lines and the failed status ---


def build_log_body(build_id: str, kind: str, message: str) -> str:
    return compact_json({"buildId": build_id, "buildLogType": kind, "message": f"[Agent] {message}"})


@pytest.mark.parametrize(
    "message",
    ["Done.", 'Step "pull" said:\nline two\ttabbed \\ backslash é'],
    ids=["plain", "quotes-and-line-breaks"],
)
def test_build_log_line_is_sent_and_logged(probe, cloud, message):
    result = probe("build-log", "b-0001", message)
    assert result.ok
    [request] = cloud.requests()
    assert (request.method, request.target) == ("POST", ADD_BUILD_LOG)
    assert request.body.decode() == build_log_body("b-0001", "info", message)
    assert identity_headers(request) == IDENTITY_HEADERS
    assert result.lines() == [("INFO", f"Informed cloud of build log message: {message}")]


def test_failure_line_marks_the_build_failed_once(probe, cloud):
    result = probe("build-log", "b-0002", "Image pull failed", "--error")
    assert result.ok
    line, status = cloud.requests()
    assert line.path == ADD_BUILD_LOG
    assert line.body.decode() == build_log_body("b-0002", "error", "Image pull failed")
    assert (status.method, status.target) == ("POST", SET_STATUS_FAILED)
    assert status.body.decode() == '{"buildId":"b-0002"}'
    assert identity_headers(status) == IDENTITY_HEADERS
    assert result.lines() == [
        ("INFO", "Informed cloud of build log message: Image pull failed"),
        ("INFO", "Informed cloud of build deployment failure."),
    ]


@pytest.mark.parametrize(
    "reply, flag, logged",
    [
        (Reply(status=500, body="boom"), ["--error"], "Could not inform cloud of build log message; 500, boom: Step failed"),
        (Reply(status=404), [], "Could not inform cloud of build log message; 404, : Step failed"),
        (Reply(status=201, body="created"), [], "Could not inform cloud of build log message; 201, created: Step failed"),
    ],
    ids=["500-failure-line", "404-empty-body", "201"],
)
def test_refused_build_log_line_is_logged_without_status_call(probe, cloud, reply, flag, logged):
    cloud.set_reply("POST", ADD_BUILD_LOG, reply)
    result = probe("build-log", "b-0003", "Step failed", *flag)
    assert result.ok
    assert [r.path for r in cloud.requests()] == [ADD_BUILD_LOG]
    assert result.lines() == [("ERROR", logged)]


def test_refused_failed_status_is_logged(probe, cloud):
    cloud.set_reply("POST", SET_STATUS_FAILED, Reply(status=500, body="nope"))
    result = probe("build-log", "b-0004", "Broken", "--error")
    assert result.ok
    assert result.lines() == [
        ("INFO", "Informed cloud of build log message: Broken"),
        ("ERROR", "Could not inform cloud of build deployment failure; 500, nope."),
    ]


def test_failed_status_without_answer_is_dropped_silently(probe, cloud):
    cloud.set_reply("POST", SET_STATUS_FAILED, Reply.hung_up())
    result = probe("build-log", "b-0005", "Broken", "--error")
    assert result.ok
    assert result.lines() == [("INFO", "Informed cloud of build log message: Broken")]


def test_build_log_line_without_answer_fails_silently(probe, cloud):
    cloud.set_reply("POST", ADD_BUILD_LOG, Reply.hung_up())
    result = probe("build-log", "b-0006", "Broken", "--error")
    assert not result.ok
    assert [r.path for r in cloud.requests()] == [ADD_BUILD_LOG]
    assert result.records == []


def test_build_log_redirect_to_another_origin_is_not_followed(probe, cloud, start_cloud, sandbox):
    other = start_cloud(endpoint=sandbox.updates)
    cloud.set_reply("POST", ADD_BUILD_LOG, Reply.redirect(f"https://{sandbox.updates.host}{ADD_BUILD_LOG}"))
    probe("build-log", "b-0007", "Done.")
    assert other.requests() == []
    assert [r.path for r in cloud.requests()] == [ADD_BUILD_LOG]


@pytest.mark.slow
@pytest.mark.parametrize(
    "args, path, method, lines",
    [
        (["device-programs"], PROGRAMS, "GET", [CODED_LINE]),
        (["build-log", "b-0008", "Done."], ADD_BUILD_LOG, "POST", []),
    ],
    ids=["device-programs", "build-log"],
)
def test_call_to_a_silent_cloud_is_cut_after_30_s(probe, cloud, args, path, method, lines):
    """~30 s each: the cloud accepts the request and never answers."""
    cloud.set_reply(method, path, Reply.stalled())
    result = probe(*args)
    assert not result.ok
    assert 29.0 <= result.elapsed <= 40.0, result.elapsed
    assert result.lines() == lines


# --- local route table ---


@pytest.fixture
def routes():
    """A veth pair in the sandbox's network namespace: eth0 with 192.0.2.10/24 and a default route
    through 192.0.2.1. Removed at teardown."""

    def ip(*args: str) -> None:
        subprocess.run(["ip", *args], check=True, capture_output=True)

    ip("link", "add", "eth0", "type", "veth", "peer", "name", "e2e-peer")
    try:
        ip("link", "set", "e2e-peer", "up")
        ip("link", "set", "eth0", "up")
        ip("addr", "add", "192.0.2.10/24", "dev", "eth0")
        ip("route", "add", "default", "via", "192.0.2.1", "dev", "eth0")
        yield
    finally:
        ip("link", "del", "eth0")


def ordered(value: Any) -> Any:
    """`value` re-read with objects as lists of pairs, so that key order can be compared."""
    return json.loads(json.dumps(value), object_pairs_hook=list)


def test_local_state_reads_the_main_route_table(probe, routes):
    result = probe("local-state")
    # Other tests of the session may leave routes of their own (a container engine's bridge).
    [(key, table)] = ordered(result.value)
    assert key == "localRouteTable"
    assert [entry for entry in table if ("device", "eth0") in entry] == [
        [("destination", "default"), ("gateway", "192.0.2.1"), ("device", "eth0")],
        [("destination", "192.0.2.0/24"), ("gateway", None), ("device", "eth0")],
    ]  # fmt: skip


def test_local_state_of_an_empty_route_table(probe, stand_in_commands):
    stand_in_commands.add_recorder("ip", stdout="[]\n")
    assert probe("local-state").value == {"localRouteTable": []}


def test_local_state_leaves_out_routes_without_a_device(probe, stand_in_commands):
    listed = '[{"dst":"default","gateway":"192.0.2.1"},{"type":"blackhole","dst":"192.0.2.0/24","flags":[]}]'
    stand_in_commands.add_recorder("ip", stdout=listed)
    assert probe("local-state").value == {"localRouteTable": []}


def test_local_state_runs_ip_with_its_arguments(probe, stand_in_commands):
    stand_in_commands.add_recorder("ip", stdout='[{"dst":"10.0.0.0/8","dev":"wg0","scope":"link","flags":["onlink"]}]')
    result = probe("local-state")
    assert stand_in_commands.calls("ip") == [["--json", "route", "list"]]
    assert result.value == {"localRouteTable": [{"destination": "10.0.0.0/8", "gateway": None, "device": "wg0"}]}


@pytest.mark.parametrize(
    "script",
    [
        "#!/bin/sh\necho '[]'\nexit 1\n",
        "#!/bin/sh\necho '[{\"dst\":\"default\",\"nexthops\":{\"dev\":\"eth0\"}}]'\n",
        "#!/bin/sh\necho '[{\"gateway\":\"192.0.2.1\",\"dev\":\"eth0\"}]'\n",
        "#!/bin/sh\necho '[{\"dst\":\"default\",\"dev\":7}]'\n",
        "#!/bin/sh\necho '[{\"dst\":\"default\",\"dst\":\"x\",\"dev\":\"eth0\"}]'\n",
        "#!/bin/sh\necho '{\"dst\":\"default\",\"dev\":\"eth0\"}'\n",
        "#!/bin/sh\nprintf '[{\"dst\":\"default\",\"dev\":\"eth\\377\"}]'\n",
        "#!/bin/sh\necho 'Object \"route\" is unknown'\n",
        None,
    ],
    ids=[
        "exit-1", "next-hops-not-a-list", "element-without-dst", "dev-a-number", "duplicate-key",
        "not-a-list", "not-utf8", "not-json", "ip-missing",
    ],
)  # fmt: skip
def test_local_state_failures(probe, stand_in_commands, script):
    env = {}
    if script is None:
        env["PATH"] = str(stand_in_commands.bin_dir)
    else:
        stand_in_commands.add("ip", script)
    assert not probe("local-state", env=env).ok
