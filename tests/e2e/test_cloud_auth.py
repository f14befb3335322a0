"""The authenticate call of the shipped agent against the stand-in cloud: the request exactly as
sent (device facts included), each class of reply with its log line and outcome, the 30 s cut of
a silent cloud, TLS refusals and redirects."""

import re
import time

import pytest

from harness.agent import sample_config
from harness.build import deadline_after
from harness.cloud_link import CODED_AUTH_ERROR, ONLINE_LINE, compact_json, transitions, wait_for_tunnel_connection
from standins.cloud import AUTHENTICATE, Reply, authenticate_body, authenticated

DEBUG = {"LOG_FILTER_LEVEL": "debug"}
AGENT_ID, AGENT_SECRET = "e2e-agent-7f3a", "s3cr3t+/=-e2e"
RELEASE = "6.1.99-e2e-plovane"
UNAME_A = f"Linux plovane-device {RELEASE} #1 SMP PREEMPT Debian 6.1.99-1 (2024-01-01) aarch64 GNU/Linux\n"
KERNEL_CONFIG = (
    "#\n# Automatically generated file; DO NOT EDIT.\n# Linux/arm64 6.1.99 Kernel Configuration\n#\n"
    'CONFIG_CC_VERSION_TEXT="gcc (Debian 12.2.0-14) 12.2.0"\n'
    "CONFIG_LOCALVERSION=\"-e2e \\\\ back\\tslash\"\n\tCONFIG_TAB=y\nCONFIG_NAME=\"Plovañe\"\n# CONFIG_EMPTY is not set\n"
)
BODY_KEYS = [
    "agentId", "agentSecret", "agentVersion", "architecture", "capabilities",
    "deviceInfo", "kernelConfig", "operatingSystem", "variant",
]  # fmt: skip
# What the HTTP layer adds to any request; the agent itself sets only Content-Type and Accept.
TRANSPORT_HEADERS = {"host", "content-length", "connection"}
# Lines the authenticate call may log. While the agent stays autonomous nothing else logs errors,
# so there any error-like line counts; once online, only the call's own lines are looked for.
AUTH_LINE = re.compile(r"PLV-E10002|^Error: 401 with an undecodable body|authenticate response body")
ANY_ERROR_LINE = re.compile(r"^Error|PLV-E|authenticate response body")


def uname_script(release_line: str, identification: str) -> str:
    return (
        "#!/bin/sh\n"
        f'case "$1" in\n'
        f"  -a) printf '%s' '{identification}' ;;\n"
        f"  -r) printf '%s' '{release_line}' ;;\n"
        "esac\n"
    )


def expected_body(device_info: str, kernel_config: str) -> dict:
    return {
        "agentId": AGENT_ID,
        "agentSecret": AGENT_SECRET,
        "agentVersion": "1.0.26",
        "architecture": "arm64",
        "capabilities": ["quellmoor"],
        "deviceInfo": device_info,
        "kernelConfig": kernel_config,
        "operatingSystem": "linux",
        "variant": "base+quellmoor",
    }


def auth_lines(run, autonomous: bool) -> list[tuple[str, str]]:
    pattern = ANY_ERROR_LINE if autonomous else AUTH_LINE
    return [(r.level, r.message) for r in run.records if pattern.search(r.message)]


@pytest.mark.parametrize("with_kernel_config", [True, False], ids=["kernel-config", "no-kernel-config"])
def test_authenticate_request_is_exact(
    agent, engine_socket, cloud, broker, stand_in_commands, boot_files, sandbox, with_kernel_config
):
    # The release comes with blanks and a line break around it; the file name uses it trimmed.
    stand_in_commands.add("uname", uname_script(f"  {RELEASE} \n", UNAME_A))
    if with_kernel_config:
        boot_files(f"config-{RELEASE}", KERNEL_CONFIG)
    run = agent(config=sample_config(agent_id=AGENT_ID, agent_secret=AGENT_SECRET), env=DEBUG)
    [request] = cloud.wait_for_requests("POST", AUTHENTICATE)

    assert request.target == AUTHENTICATE
    assert request.header("Content-Type") == "application/json"
    assert request.header("Accept") == "application/json"
    names = [n.lower() for n in request.header_names()]
    assert sorted(set(names) - TRANSPORT_HEADERS) == ["accept", "content-type"], request.headers
    assert names.count("content-type") == names.count("accept") == 1

    body = expected_body(UNAME_A, KERNEL_CONFIG if with_kernel_config else "")
    assert [key for key, _ in request.json()] == BODY_KEYS
    assert request.body.decode() == compact_json(body)
    assert cloud.tls_server_names[0] == sandbox.api.host

    run.wait_for_log(f"^{re.escape(ONLINE_LINE)}$", level="INFO")
    config_lines = [r for r in run.records if r.message == "Kernel config not found"]
    if with_kernel_config:
        assert config_lines == []
    else:
        assert config_lines and config_lines[0].level == "DEBUG"
    assert not any(AGENT_SECRET in line for line in run.stderr_lines)


@pytest.mark.parametrize(
    "script, path_only_stand_ins, device_info, debug_line",
    [
        (None, True, "", r"^Error fetching uname info: .+"),
        ("#!/bin/sh\nexit 1\n", False, "", r"^Kernel config not found$"),
        ("#!/bin/sh\nprintf 'Linux dev\\377ice 6.1 aarch64\\n'\n", False, "Linux dev\ufffdice 6.1 aarch64\n", None),
    ],
    ids=["uname-missing", "uname-fails-silently", "uname-not-utf8"],
)
def test_device_facts_edge_cases(
    agent, engine_socket, cloud, broker, stand_in_commands, script, path_only_stand_ins, device_info, debug_line
):
    if script is not None:
        stand_in_commands.add("uname", script)
    env = dict(DEBUG)
    if path_only_stand_ins:
        env["PATH"] = str(stand_in_commands.bin_dir)
    run = agent(config=sample_config(), env=env)
    [request] = cloud.wait_for_requests("POST", AUTHENTICATE)
    body = dict(request.json())
    assert body["deviceInfo"] == device_info
    assert body["kernelConfig"] == ""
    run.wait_for_log(f"^{re.escape(ONLINE_LINE)}$")
    if debug_line is not None:
        assert run.wait_for_log(debug_line).level == "DEBUG"
    if script and "exit 1" in script:
        assert not any(r.message.startswith("Error fetching uname info") for r in run.records)


def terminal_tunnel(**changes) -> dict:
    tunnel = {
        "requestsChannel": "terminal-requests",
        "requestsToken": "terminal-requests-token",
        "responsesChannel": "terminal-responses",
        "responsesToken": "terminal-responses-token",
        "consumeWsUrl": "wss://broker.plovane.example/ws/v2/consumer",
        "produceWsUrl": "wss://broker.plovane.example/ws/v2/producer",
    }
    tunnel.update(changes)
    return {k: v for k, v in tunnel.items() if v is not None}


def body_with(**changes) -> dict:
    body = authenticate_body(1)
    for key, value in changes.items():
        if value is None:
            body.pop(key, None)
        else:
            body[key] = value
    return body


DECODE_ERROR = f"{CODED_AUTH_ERROR}. Could not decode authenticate response body: "

ACCEPTED_REPLIES = [
    pytest.param(authenticated(terminal_tunnel=terminal_tunnel()), id="with-terminal-tunnel"),
    pytest.param(authenticated(), id="without-terminal-tunnel"),
    pytest.param(authenticated(terminal_tunnel=None), id="terminal-tunnel-null"),
    pytest.param(
        authenticated(
            terminal_tunnel=terminal_tunnel(requestsChannel=None, responsesChannel=None, consumeWsUrl=None, produceWsUrl=None)
        ),
        id="terminal-tunnel-required-keys-only",
    ),
    pytest.param(
        Reply.json(
            {
                "commandAndControlChannel": {"channel": "ws/v2/consumer/x", "token": "t", "expiresIn": 3600},
                "ulvantoTunnel": {"consumerToken": "c", "producerToken": "p", "region": {"name": "eu"}},
                "terminalTunnel": {**terminal_tunnel(), "extra": [1, 2]},
                "agentName": "device 7",
                "features": None,
            }
        ),
        id="extra-keys-at-every-level",
    ),
]


@pytest.mark.parametrize("reply", ACCEPTED_REPLIES)
def test_accepted_replies_go_online(agent, engine_socket, cloud, broker, reply):
    cloud.set_reply("POST", AUTHENTICATE, reply)
    run = agent(config=sample_config(), env=DEBUG)
    assert run.wait_for_log(f"^{re.escape(ONLINE_LINE)}$").level == "INFO"
    assert auth_lines(run, autonomous=False) == []


REFUSED_REPLIES = [
    # Undecodable 200 replies: one error line with the reader's reason.
    pytest.param(Reply.json(body_with(terminalTunnel=terminal_tunnel(requestsToken=None))), "ERROR", DECODE_ERROR, id="terminal-tunnel-without-requests-token"),
    pytest.param(Reply.json(body_with(commandAndControlChannel=None)), "ERROR", DECODE_ERROR, id="no-command-channel"),
    pytest.param(Reply.json(body_with(ulvantoTunnel={"consumerToken": "c"})), "ERROR", DECODE_ERROR, id="tunnel-without-producer-token"),
    pytest.param(Reply.json(body_with(commandAndControlChannel={"channel": "c", "token": 7})), "ERROR", DECODE_ERROR, id="token-a-number"),
    pytest.param(Reply.json(body_with(commandAndControlChannel={"channel": None, "token": "t"})), "ERROR", DECODE_ERROR, id="channel-null"),
    pytest.param(
        Reply(body='{"commandAndControlChannel":{"channel":"a","token":"b","token":"c"},'
                   '"ulvantoTunnel":{"consumerToken":"c","producerToken":"p"}}'),
        "ERROR", DECODE_ERROR, id="duplicate-key",
    ),  # fmt: skip
    pytest.param(Reply(body=compact_json(authenticate_body(1)) + " trailing"), "ERROR", DECODE_ERROR, id="trailing-text"),
    pytest.param(Reply(body="<html>maintenance</html>"), "ERROR", DECODE_ERROR, id="not-json"),
    pytest.param(Reply(body=""), "ERROR", DECODE_ERROR, id="empty-200"),
    # 401: the cloud's message, or the undecodable-body line.
    pytest.param(Reply.json({"message": "Agent credentials are not valid"}, status=401), "DEBUG", "Error: Agent credentials are not valid", id="401-message"),
    pytest.param(Reply(status=401), "DEBUG", "Error: 401 with an undecodable body: ", id="401-empty"),
    pytest.param(Reply.json({"error": "denied"}, status=401), "DEBUG", "Error: 401 with an undecodable body: ", id="401-without-message"),
    pytest.param(Reply.json({"message": 401}, status=401), "DEBUG", "Error: 401 with an undecodable body: ", id="401-message-not-text"),
    # Other statuses: the status, the coded message and the endpoint's base URL.
    pytest.param(Reply(status=500, body="stack trace"), "DEBUG", f"Error: 500, {CODED_AUTH_ERROR}. Dest: https://api.plovane.example", id="500"),
    pytest.param(Reply(status=403), "DEBUG", f"Error: 403, {CODED_AUTH_ERROR}. Dest: https://api.plovane.example", id="403"),
    pytest.param(Reply(status=204), "DEBUG", f"Error: 204, {CODED_AUTH_ERROR}. Dest: https://api.plovane.example", id="204"),
    pytest.param(Reply.json(authenticate_body(1), status=201), "DEBUG", f"Error: 201, {CODED_AUTH_ERROR}. Dest: https://api.plovane.example", id="201-with-valid-body"),
]  # fmt: skip


@pytest.mark.parametrize("reply, level, message", REFUSED_REPLIES)
def test_refused_replies_log_their_line_and_stay_autonomous(agent, engine_socket, cloud, broker, reply, level, message):
    cloud.set_reply("POST", AUTHENTICATE, reply)
    run = agent(config=sample_config(), env=DEBUG)
    pattern = re.escape(message) + (".+" if message.endswith(": ") else "") + "$"
    first = run.wait_for_log("^" + pattern)
    assert first.level == level
    # The next cycle fails the same way; the agent never goes online nor opens its link.
    cloud.wait_for_requests("POST", AUTHENTICATE, count=2, timeout=8)
    run.wait_for_log("^" + pattern, since=run.records.index(first) + 1, timeout=3)
    assert transitions(run) == []
    assert broker.connections == []
    assert [line for line in auth_lines(run, autonomous=True) if not re.match(pattern, line[1])] == []


def test_cloud_that_hangs_up_fails_silently(agent, engine_socket, cloud, broker):
    cloud.set_reply("POST", AUTHENTICATE, Reply.hung_up())
    run = agent(config=sample_config(), env=DEBUG)
    cloud.wait_for_requests("POST", AUTHENTICATE, count=2, timeout=8)
    run.assert_running(1)
    assert auth_lines(run, autonomous=True) == []
    assert transitions(run) == []
    assert broker.connections == []


@pytest.mark.slow
def test_silent_cloud_is_cut_after_30_s_then_missed_checks_run_back_to_back(agent, engine_socket, cloud, broker):
    """~45 s: the first authenticate gets no answer; the check gives up after 30 s, logging
    nothing, and the missed 4 s ticks then run one after the other before the rhythm resumes."""
    cloud.queue("POST", AUTHENTICATE, Reply.stalled())
    run = agent(config=sample_config(), env=DEBUG)
    [first] = cloud.wait_for_requests("POST", AUTHENTICATE)
    second = cloud.wait_for_requests("POST", AUTHENTICATE, count=2, timeout=40)[1]
    assert 29.0 <= second.at - first.at <= 33.0, second.at - first.at
    assert auth_lines(run, autonomous=True) == []
    run.wait_for_log(f"^{re.escape(ONLINE_LINE)}$", timeout=5)

    # Ticks 4 s to 28 s were missed: each follows as soon as the one before has its answer (the
    # link's own authenticate may come between them), where a kept rhythm would space them 4 s.
    catch_up = cloud.wait_for_requests("POST", AUTHENTICATE, count=8, timeout=15)[1:]
    gaps = [round(later.at - earlier.at, 2) for earlier, later in zip(catch_up, catch_up[1:])]
    assert max(gaps) < 2.5, gaps
    # Then the 4 s rhythm again, once the command link and the tunnel (which authenticate before
    # they connect) have their connections.
    broker.wait_for_opened(timeout=10)
    wait_for_tunnel_connection(broker)
    time.sleep(0.5)
    count = len(cloud.requests("POST", AUTHENTICATE))
    later = cloud.wait_for_requests("POST", AUTHENTICATE, count=count + 2, timeout=12)[-2:]
    assert 3.0 <= later[1].at - later[0].at <= 5.0
    assert transitions(run) == ["online"]


@pytest.mark.parametrize("which", ["untrusted-ca", "wrong-host-name"])
def test_cloud_certificate_that_fails_verification_is_refused(agent, engine_socket, cloud, broker, pki, sandbox, which):
    cloud.use_certificate(
        pki.untrusted_server_cert(sandbox.api.host) if which == "untrusted-ca" else pki.mismatched_server_cert()
    )
    run = agent(config=sample_config(), env=DEBUG)
    deadline = deadline_after(10)
    while len(cloud.tls_server_names) < 2:  # two checks reached the server and stopped at its certificate
        assert time.monotonic() < deadline, "the agent did not try to connect twice"
        time.sleep(0.1)
    run.assert_running(1)
    assert set(cloud.tls_server_names) == {sandbox.api.host}
    assert cloud.requests() == []
    assert transitions(run) == []
    assert broker.connections == []


OTHER_HOST = (lambda start, sandbox: start(endpoint=sandbox.updates), "https://updates.plovane.example")
OTHER_PORT = (lambda start, sandbox: start(port=8443), "https://api.plovane.example:8443")
PLAIN_HTTP = (lambda start, sandbox: start(port=80, tls=False), "http://api.plovane.example")


@pytest.mark.parametrize(
    "other_origin, status",
    [(OTHER_HOST, 307), (OTHER_HOST, 308), (OTHER_HOST, 302), (OTHER_HOST, 301), (OTHER_PORT, 307), (PLAIN_HTTP, 307)],
    ids=["other-host-307", "other-host-308", "other-host-302", "other-host-301", "other-port-307", "plain-http-307"],
)
def test_redirect_to_another_origin_is_not_followed(
    agent, engine_socket, cloud, broker, start_cloud, sandbox, other_origin, status
):
    start_origin, origin = other_origin
    other = start_origin(start_cloud, sandbox)
    cloud.set_reply("POST", AUTHENTICATE, Reply.redirect(f"{origin}{AUTHENTICATE}", status=status))
    run = agent(config=sample_config(agent_secret=AGENT_SECRET), env=DEBUG)
    cloud.wait_for_requests("POST", AUTHENTICATE, count=2, timeout=8)
    run.assert_running(0.5)
    assert other.requests() == []
    assert transitions(run) == []
    assert broker.connections == []


@pytest.mark.parametrize("status", [307, 308])
@pytest.mark.parametrize("location", ["/agent/v2/authenticate", "https://api.plovane.example/agent/v2/authenticate"])
def test_redirect_within_the_origin_is_followed(agent, engine_socket, cloud, broker, status, location):
    cloud.set_reply("POST", AUTHENTICATE, Reply.redirect(location, status=status))
    cloud.set_reply("POST", "/agent/v2/authenticate", authenticated())
    run = agent(config=sample_config(), env=DEBUG)
    [original] = cloud.wait_for_requests("POST", AUTHENTICATE)
    [followed] = cloud.wait_for_requests("POST", "/agent/v2/authenticate")
    assert followed.body == original.body
    assert followed.header("Content-Type") == "application/json"
    run.wait_for_log(f"^{re.escape(ONLINE_LINE)}$")
    broker.wait_for_opened(1)
