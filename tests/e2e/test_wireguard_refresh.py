"""The WireGuard link refresh of the shipped agent, against the stand-in cloud and the stand-in
`sudo`, `wg-quick` and `sysctl` (standins/system_tools.py) with the real `ip`: the route table
reported, the configuration fetched, the interface sequence with its 5 s pause, the file written,
forwarding, the relay notification; each failure with its line; the daily pause; refreshes one
at a time without holding up the rest of the agent.

A refresh ends with a line of its own (the relay notification's, the interface's failure line, a
failed request's), except when the relay notification gets no answer; there a second refresh,
which waits for the first, shows that the first has ended."""

import base64
import json
import os
import re
import subprocess
import time
from collections.abc import Iterator
from dataclasses import dataclass, field
from pathlib import Path

import pytest

from harness.agent import sample_config
from harness.build import allowed
from harness.cloud_driving import start_online_agent
from harness.cloud_link import ONLINE_LINE, wait_for_tunnel_connection
from harness.sandbox import Sandbox
from standins.cloud import (
    AUTHENTICATE,
    LOCAL_STATE,
    RELAY_CHANGES_COMPLETED,
    REPORT_STATUS,
    WIREGUARD_CONFIG,
    Reply,
)
from standins.system_tools import Outcome, Snapshot, WireguardTools, make_interface, remove_interface

INTERFACE = "plovane0"
CONFIG_FILE = Path("/etc/wireguard/plovane0.conf")
# What the cloud hands out: bytes a text conversion would change (CR LF, non-ASCII, no final line end).
CONFIG = (
    b"[Interface]\r\nPrivateKey = eMG3wH1k7Sdk8tKbcoRBuAeM9bOhC7Y4JgRt3Xq0V2s=\r\nAddress = 198.18.7.2/32\r\n"
    b"# r\xc3\xa9seau\r\n\r\n[Peer]\r\nPublicKey = pJ0bC8gSKKi3cQhC1vUzf0W3+Z4Ql8y6D8mMQ5rZ8hE=\r\nAllowedIPs = 198.18.7.0/24"
)
PRIVATE_KEY = "eMG3wH1k7Sdk8tKbcoRBuAeM9bOhC7Y4JgRt3Xq0V2s="
CONFIG_TEXT = base64.b64encode(CONFIG).decode()
OLD_CONFIG = b"[Interface]\nPrivateKey = old\n"

COMMAND = "wireguard:let-latest-config"
RESPONDING = ("INFO", "Responding to request to get latest Wireguard config.")
INITIATING = ("INFO", "Initiating request to get latest Wireguard config.")
STATE_SENT = ("INFO", "Informed cloud of local system state.")
DOWN = ("INFO", "Bringing down interface plovane0")
NO_INTERFACE = ("INFO", "Could not find interface plovane0 to bring down.")
FILE_WRITTEN = ("INFO", "Wireguard interface configuration file updated successfully")
FILE_NOT_WRITTEN = ("ERROR", "Could not update local Wireguard interface configuration file")
UP = ("INFO", "Bringing up interface plovane0")
FORWARDING = ("INFO", "Ensuring packet forwarding is enabled")
FORWARDING_ON = ("INFO", "Kernel packet forwarding enabled")
FORWARDING_FAILED = ("ERROR", "Could not enable kernel packet forwarding (second layer)")
RESTARTED = ("INFO", "Wireguard interface restarted successfully")
NOT_RESTARTED = ("ERROR", "Could not restart the local Wireguard interface")
NOTIFIED = ("INFO", "Informed cloud that the latest relay configuration requests have been met.")
DOWN_FAILED = "PLV-E10012 - Could not bring down the Wireguard interface.. "
UP_FAILED = "PLV-E10013 - Could not bring up the Wireguard interface.. "
CHECK_FAILED = "PLV-E10014 - Could not check if the interface in question existed.. Checked for interface plovane0"
STATE_FAILED = "PLV-E10011 - Cannot notify the server of the local system state."
CONFIG_FAILED = "PLV-E10015 - Could not make successful API request to get latest Wireguard config.."
NOT_JSON = "PLV-E10016 - Could not decode response as valid JSON. "
RELAY_REFUSED = ("ERROR", "PLV-E10002 - Unhandled/unknown authentication error.")
EXEC_FORMAT = "Exec format error (os error 8)"

ONLINE_PATTERN = f"^{re.escape(ONLINE_LINE)}$"
SUCCESS_AFTER_DOWN = [FILE_WRITTEN, UP, FORWARDING, FORWARDING_ON, RESTARTED]
REFRESH_PATHS = (LOCAL_STATE, WIREGUARD_CONFIG, RELAY_CHANGES_COMPLETED)
STEPS = ["wg-quick down plovane0", "wg-quick up plovane0", "sysctl net.ipv4.ip_forward=1"]

# The lines of the refresh, of its command, and of the route table's collection.
REFRESH_LINE = re.compile(
    r"^(Responding to request to get latest Wireguard config\.|Initiating request to get latest Wireguard config\."
    r"|Informed cloud .*|Bringing (down|up) interface .*|Could not find interface .*|Wireguard interface .*"
    r"|Could not update local Wireguard .*|Ensuring packet forwarding is enabled|Kernel packet forwarding enabled"
    r"|Could not enable kernel packet forwarding .*|Could not restart the local Wireguard interface"
    r"|Could not collect the local route table.*|PLV-E1001[0-6] .*|PLV-E10002 .*)$",
    re.DOTALL,
)


def refresh_lines(run, since: int = 0) -> list[tuple[str, str]]:
    return [(r.level, r.message) for r in run.records[since:] if REFRESH_LINE.match(r.message)]


def line_pattern(line: tuple[str, str]) -> str:
    return f"^{re.escape(line[1])}$"


def config_reply(text: str = CONFIG_TEXT) -> Reply:
    return Reply.json({"wireguardConfigFile": text, "relays": [{"id": "r-1"}]})


def refresh_requests(cloud) -> list:
    return [r for r in cloud.requests() if r.path in REFRESH_PATHS]


def assert_nothing_secret_logged(run) -> None:
    text = run.log_text()
    assert CONFIG_TEXT not in text and PRIVATE_KEY not in text and "r\u00e9seau" not in text


@pytest.fixture(autouse=True)
def clean_link() -> Iterator[None]:
    """The sandbox's network namespace and /etc/wireguard outlive a test: leave them as found."""
    yield
    remove_interface(INTERFACE)
    for path in CONFIG_FILE.parent.iterdir():
        path.unlink()


@pytest.fixture
def routes() -> Iterator[list]:
    """Routes in the sandbox's namespace for the route table: a link with an address and a default
    route through a gateway on it. No packet is sent to them. Yields the table as the cloud should
    receive it (objects as key/value lists)."""
    ip = ["ip", "link"]
    subprocess.run([*ip, "add", "plv-route0", "type", "veth", "peer", "name", "plv-route1"], check=True)
    try:
        for name in ("plv-route0", "plv-route1"):
            subprocess.run([*ip, "set", name, "up"], check=True)
        subprocess.run(["ip", "addr", "add", "198.18.0.1/24", "dev", "plv-route0"], check=True)
        subprocess.run(["ip", "route", "add", "default", "via", "198.18.0.254", "dev", "plv-route0"], check=True)
        listed = json.loads(subprocess.run(["ip", "--json", "route", "list"], check=True, capture_output=True).stdout)
        assert {r["dst"] for r in listed} == {"default", "198.18.0.0/24"}, listed
        table = [[("destination", r["dst"]), ("gateway", r.get("gateway")), ("device", r["dev"])] for r in listed]
        yield [("localRouteTable", table)]
    finally:
        subprocess.run([*ip, "del", "plv-route0"], check=True)


@pytest.fixture
def uplinks_and_dead_ends() -> Iterator[None]:
    """A default route over two uplinks (a multipath route: no device of its own, one per next hop)
    and routes that leave through no device at all."""
    links = [("plv-up0", "plv-up0p", "198.18.2"), ("plv-up1", "plv-up1p", "198.18.3")]
    dead_ends = [("blackhole", "198.18.9.0/24"), ("unreachable", "198.18.10.0/24"), ("prohibit", "198.18.11.0/24")]
    try:
        for name, peer, net in links:
            subprocess.run(["ip", "link", "add", name, "type", "veth", "peer", "name", peer], check=True)
            for end in (name, peer):
                subprocess.run(["ip", "link", "set", end, "up"], check=True)
            subprocess.run(["ip", "addr", "add", f"{net}.1/24", "dev", name], check=True)
        subprocess.run(["ip", "route", "add", "default", "nexthop", "via", "198.18.2.254", "dev", "plv-up0",
                        "nexthop", "via", "198.18.3.254", "dev", "plv-up1"], check=True)  # fmt: skip
        for kind, prefix in dead_ends:
            subprocess.run(["ip", "route", "add", kind, prefix], check=True)
        listed = json.loads(subprocess.run(["ip", "--json", "route", "list"], check=True, capture_output=True).stdout)
        assert [r["dst"] for r in listed if "dev" not in r] == ["default", "198.18.9.0/24", "198.18.10.0/24", "198.18.11.0/24"], listed
        yield
    finally:
        for kind, prefix in dead_ends:
            subprocess.run(["ip", "route", "del", kind, prefix], stderr=subprocess.DEVNULL, check=False)
        for name, _, _ in links:
            subprocess.run(["ip", "link", "del", name], stderr=subprocess.DEVNULL, check=False)


def test_multipath_and_deviceless_routes_are_reported_as_the_table_can_hold_them(
    agent, engine_socket, cloud, broker, stand_in_commands, uplinks_and_dead_ends
):
    WireguardTools(stand_in_commands)
    cloud.set_reply("GET", WIREGUARD_CONFIG, config_reply())
    run = agent(config=sample_config())
    run.wait_for_log(line_pattern(NOTIFIED), level="INFO", timeout=20)

    [state] = cloud.requests("POST", LOCAL_STATE)
    entry = lambda destination, gateway, device: [("destination", destination), ("gateway", gateway), ("device", device)]  # noqa: E731
    assert state.json() == [("localRouteTable", [
        entry("default", "198.18.2.254", "plv-up0"),
        entry("default", "198.18.3.254", "plv-up1"),
        entry("198.18.2.0/24", None, "plv-up0"),
        entry("198.18.3.0/24", None, "plv-up1"),
    ])]  # fmt: skip
    assert refresh_lines(run) == [INITIATING, STATE_SENT, DOWN, NO_INTERFACE, *SUCCESS_AFTER_DOWN, NOTIFIED]


def old_config_file(mode: int = 0o644) -> None:
    CONFIG_FILE.write_bytes(OLD_CONFIG)
    CONFIG_FILE.chmod(mode)


def file_mode(path: Path) -> int:
    return path.lstat().st_mode & 0o7777


def test_going_online_reports_routes_fetches_applies_and_notifies_in_order(
    agent, engine_socket, cloud, broker, stand_in_commands, routes
):
    tools = WireguardTools(stand_in_commands)
    make_interface(INTERFACE)
    old_config_file(mode=0o644)
    cloud.set_reply("GET", WIREGUARD_CONFIG, config_reply())

    run = agent(config=sample_config(agent_id="wg-agent", agent_secret="wg-secret"))
    run.wait_for_log(line_pattern(NOTIFIED), level="INFO", timeout=20)

    requests = refresh_requests(cloud)
    assert [(r.method, r.path) for r in requests] == [
        ("POST", LOCAL_STATE), ("GET", WIREGUARD_CONFIG), ("POST", RELAY_CHANGES_COMPLETED)
    ]  # fmt: skip
    for request in requests:
        assert request.target == request.path
        assert [(k.lower(), v) for k, v in request.headers if k.lower() not in ("host", "content-length")] == [
            ("content-type", "application/json"), ("accept", "application/json"),
            ("agent-id", "wg-agent"), ("agent-secret", "wg-secret"),
        ]  # fmt: skip
    assert requests[0].json() == routes
    assert requests[2].body == b"" and requests[2].header("Content-Length") == "0"

    assert tools.sudo_calls() == STEPS
    assert CONFIG_FILE.read_bytes() == CONFIG and file_mode(CONFIG_FILE) == 0o600
    # The file was rewritten at least 5 s after the bring-down, and before the bring-up.
    assert tools.snapshots() == [Snapshot(CONFIG, 0o600)]
    down_at, up_at = tools.wg_quick_times()
    written_at = CONFIG_FILE.stat().st_mtime
    assert 5.0 <= written_at - down_at < 8.0 and written_at <= up_at
    assert requests[2].at > requests[1].at

    assert refresh_lines(run) == [INITIATING, STATE_SENT, DOWN, *SUCCESS_AFTER_DOWN, NOTIFIED]
    assert_nothing_secret_logged(run)


@dataclass
class InterfaceCase:
    lines_after_down: list[tuple[str, str]]
    steps: list[str]
    notified: bool
    up: Outcome = Outcome()
    down: Outcome = Outcome()
    forwarding: Outcome = Outcome()
    interface: bool = True
    config_text: str = CONFIG_TEXT
    cannot_run: list[str] = field(default_factory=list)
    ip_runs_once: bool = False
    symlink: bool = False
    # The file afterwards: the new configuration (0600), or the old one as it was (0644).
    written: bool = True


WG_QUICK_ERROR = b"[#] ip link add plovane0 type wireguard\nRTNETLINK answers: Operation not supported\n\xff"
WG_QUICK_ERROR_LOGGED = WG_QUICK_ERROR.decode(errors="replace")

INTERFACE_CASES = {
    "first configuration: no interface yet": InterfaceCase(
        [NO_INTERFACE, *SUCCESS_AFTER_DOWN], STEPS[1:], notified=True, interface=False
    ),
    "bring-down and forwarding fail: the result stands": InterfaceCase(
        [("ERROR", DOWN_FAILED + "wg-quick: `plovane0' is not a WireGuard interface\n"), FILE_WRITTEN, UP, FORWARDING,
         FORWARDING_FAILED, RESTARTED],
        STEPS, notified=True,
        down=Outcome(1, b"wg-quick: `plovane0' is not a WireGuard interface\n"), forwarding=Outcome(255, b"sysctl: permission denied"),
    ),
    "bring-up fails with its own words": InterfaceCase(
        [FILE_WRITTEN, UP, ("ERROR", UP_FAILED + WG_QUICK_ERROR_LOGGED), FORWARDING, FORWARDING_ON, NOT_RESTARTED],
        STEPS, notified=False, up=Outcome(1, WG_QUICK_ERROR),
    ),
    "configuration not base64: old file kept, interface still brought up": InterfaceCase(
        [FILE_NOT_WRITTEN, UP, FORWARDING, FORWARDING_ON, NOT_RESTARTED],
        STEPS, notified=False, config_text=CONFIG_TEXT[:-2] + "!=", written=False,
    ),
    "a link planted at the file's path gives way to the file, and its target is untouched": InterfaceCase(
        SUCCESS_AFTER_DOWN, STEPS, notified=True, symlink=True,
    ),
    "the interface check cannot be run": InterfaceCase(
        [("ERROR", CHECK_FAILED), *SUCCESS_AFTER_DOWN], STEPS[1:], notified=True, ip_runs_once=True,
    ),
    "sudo cannot be run": InterfaceCase(
        [("ERROR", DOWN_FAILED + EXEC_FORMAT), FILE_WRITTEN, UP, ("ERROR", UP_FAILED + EXEC_FORMAT), FORWARDING,
         FORWARDING_FAILED, NOT_RESTARTED],
        [], notified=False, cannot_run=["sudo"],
    ),
}  # fmt: skip


@pytest.mark.parametrize("case", INTERFACE_CASES.values(), ids=list(INTERFACE_CASES))
def test_interface_steps_and_their_failures(agent, engine_socket, cloud, broker, stand_in_commands, case: InterfaceCase):
    tools = WireguardTools(stand_in_commands, up=case.up, down=case.down, forwarding=case.forwarding)
    for name in case.cannot_run:
        tools.cannot_run(name)
    if case.ip_runs_once:
        tools.ip_runs_once()
    if case.interface:
        make_interface(INTERFACE)
    planted = CONFIG_FILE.parent / "planted"
    if case.symlink:
        planted.write_bytes(OLD_CONFIG)
        planted.chmod(0o644)
        CONFIG_FILE.symlink_to(planted)
    else:
        old_config_file()
    cloud.set_reply("GET", WIREGUARD_CONFIG, config_reply(case.config_text))

    run = agent(config=sample_config())
    last = NOTIFIED if case.notified else NOT_RESTARTED
    run.wait_for_log(line_pattern(last), level=last[0], timeout=20)

    assert refresh_lines(run) == [INITIATING, STATE_SENT, DOWN, *case.lines_after_down] + ([NOTIFIED] if case.notified else [])
    assert tools.sudo_calls() == case.steps
    if case.notified:
        cloud.wait_for_requests("POST", RELAY_CHANGES_COMPLETED)
    else:
        assert cloud.requests("POST", RELAY_CHANGES_COMPLETED) == []
    if case.symlink:
        assert not CONFIG_FILE.is_symlink() and planted.read_bytes() == OLD_CONFIG and file_mode(planted) == 0o644
    if case.written:
        assert CONFIG_FILE.read_bytes() == CONFIG and file_mode(CONFIG_FILE) == 0o600
    else:
        assert CONFIG_FILE.read_bytes() == OLD_CONFIG and file_mode(CONFIG_FILE) == 0o644
    assert sorted(p.name for p in CONFIG_FILE.parent.iterdir()) == sorted(["plovane0.conf"] + (["planted"] if case.symlink else []))
    assert_nothing_secret_logged(run)


@pytest.fixture
def small_config_disk() -> Iterator[None]:
    """/etc/wireguard on a tmpfs of its own of 64 KiB, over the sandbox's."""
    subprocess.run(["mount", "-n", "-t", "tmpfs", "-o", "size=64k,mode=0755", "plv-wireguard", str(CONFIG_FILE.parent)], check=True)
    try:
        yield
    finally:
        subprocess.run(["umount", "-n", str(CONFIG_FILE.parent)], check=True)


def test_a_full_disk_leaves_the_old_configuration_whole(agent, engine_socket, cloud, broker, stand_in_commands, small_config_disk):
    tools = WireguardTools(stand_in_commands)
    make_interface(INTERFACE)
    page = 4096
    old = (OLD_CONFIG + b"".join(b"[Peer]\nPublicKey = old-peer-%02d\nAllowedIPs = 198.18.9.%d/32\n" % (n, n) for n in range(200)))[: 2 * page]
    CONFIG_FILE.write_bytes(old)
    CONFIG_FILE.chmod(0o600)
    # 12 KiB left for the new file, which needs 22 KiB.
    free = os.statvfs(CONFIG_FILE.parent).f_bavail * page
    (CONFIG_FILE.parent / "filler").write_bytes(b"\0" * (free - 3 * page))
    assert os.statvfs(CONFIG_FILE.parent).f_bavail == 3
    new = CONFIG + b"\n" + b"".join(b"[Peer]\nPublicKey = new-peer-%03d\nAllowedIPs = 198.18.8.%d/32\n" % (n, n % 250) for n in range(500))
    new = new[: 22 * 1024]
    cloud.set_reply("GET", WIREGUARD_CONFIG, config_reply(base64.b64encode(new).decode()))

    run = agent(config=sample_config(), env={"LOG_FILTER_LEVEL": "debug"})
    run.wait_for_log(line_pattern(NOT_RESTARTED), level="ERROR", timeout=20)

    assert refresh_lines(run) == [INITIATING, STATE_SENT, DOWN, FILE_NOT_WRITTEN, UP, FORWARDING, FORWARDING_ON, NOT_RESTARTED]
    why = run.wait_for_log("^Why the WireGuard configuration file was not updated: ", level="DEBUG")
    assert "No space left on device" in why.message, why.message
    # The old file, whole, is what the bring-up read and what every later one will.
    assert tools.snapshots() == [Snapshot(old, 0o600)]
    assert CONFIG_FILE.read_bytes() == old and file_mode(CONFIG_FILE) == 0o600
    assert sorted(p.name for p in CONFIG_FILE.parent.iterdir()) == ["filler", "plovane0.conf"]
    assert cloud.requests("POST", RELAY_CHANGES_COMPLETED) == []


# Failures of the requests: (local-state reply, configuration reply, lines after the first, what comes after).
REQUEST_CASES = {
    "configuration answered 404": (None, Reply(status=404, body=CONFIG_TEXT), [STATE_SENT, ("ERROR", f"{CONFIG_FAILED} Status code of 404.")]),
    "configuration not answered": (None, Reply.hung_up(), [STATE_SENT, ("ERROR", re.compile(re.escape(CONFIG_FAILED) + r" Error: .+"))]),
    "configuration not the reply": (
        None, Reply.json({"wireguardConfig": CONFIG_TEXT}),
        [STATE_SENT, ("ERROR", NOT_JSON + "missing field `wireguardConfigFile`")],
    ),
    "configuration with its key twice": (
        None, Reply(body='{"wireguardConfigFile":"%s","wireguardConfigFile":"%s"}' % (CONFIG_TEXT, CONFIG_TEXT)),
        [STATE_SENT, ("ERROR", NOT_JSON + "duplicate field `wireguardConfigFile`")],
    ),
    "local state refused: the configuration is still fetched": (
        Reply(status=500), Reply(status=404),
        [("ERROR", f"{STATE_FAILED} Status code of 500."), ("ERROR", f"{CONFIG_FAILED} Status code of 404.")],
    ),
    "local state not answered: the configuration is still fetched": (
        Reply.hung_up(), Reply(status=404),
        [("ERROR", re.compile(re.escape(STATE_FAILED) + r"\. Error: .+")), ("ERROR", f"{CONFIG_FAILED} Status code of 404.")],
    ),
}  # fmt: skip


def assert_sent_as_the_cloud_can_take_it(cloud, steps: list[tuple[str, str]]) -> None:
    """The refresh's requests, in order: each sent once, except that a GET the cloud read on a kept
    connection and closed without a word goes once more on a fresh connection. A POST it may have
    acted on is never sent again."""
    seen = cloud.requests()
    expected, sent = [], []
    for method, path in steps:
        requests = cloud.requests(method, path)
        first = requests[0]
        kept = any(r.connection == first.connection for r in seen if r.number < first.number)
        resent = method == "GET" and first.reply.hang_up and kept
        expected += [(method, path)] * (2 if resent else 1)
        sent += [(r.method, r.path) for r in requests]
        if resent:
            assert not any(r.connection == requests[1].connection for r in seen if r.number < requests[1].number)
    assert sent == expected, [(r.method, r.path, r.connection) for r in seen]


def matches(expected: list, actual: list[tuple[str, str]]) -> bool:
    return len(expected) == len(actual) and all(
        level == got_level and (text.fullmatch(got) if isinstance(text, re.Pattern) else text == got)
        for (level, text), (got_level, got) in zip(expected, actual)
    )


@pytest.mark.parametrize("state_reply, config, lines", REQUEST_CASES.values(), ids=list(REQUEST_CASES))
def test_failed_requests_end_the_refresh_before_the_interface(
    agent, engine_socket, cloud, broker, stand_in_commands, state_reply, config, lines
):
    tools = WireguardTools(stand_in_commands)
    old_config_file()
    if state_reply is not None:
        cloud.set_reply("POST", LOCAL_STATE, state_reply)
    cloud.set_reply("GET", WIREGUARD_CONFIG, config)

    run = agent(config=sample_config())
    cloud.wait_for_requests("GET", WIREGUARD_CONFIG)
    level, last = lines[-1]
    run.wait_for_log(last.pattern if isinstance(last, re.Pattern) else f"^{re.escape(last)}$", level=level)

    assert matches([INITIATING, *lines], refresh_lines(run)), refresh_lines(run)
    assert_sent_as_the_cloud_can_take_it(cloud, [("POST", LOCAL_STATE), ("GET", WIREGUARD_CONFIG)])
    assert tools.sudo_calls() == [] and stand_in_commands.calls("wg-quick") == []
    assert CONFIG_FILE.read_bytes() == OLD_CONFIG
    assert_nothing_secret_logged(run)


def test_uncollectable_route_table_ends_the_refresh_before_any_request(agent, engine_socket, cloud, broker, stand_in_commands):
    tools = WireguardTools(stand_in_commands)
    tools.cannot_run("ip")
    cloud.set_reply("GET", WIREGUARD_CONFIG, config_reply())
    run = agent(config=sample_config())
    failure = run.wait_for_log("^Could not collect the local route table", level="ERROR")
    assert EXEC_FORMAT in failure.message
    # The next program-state report comes after the refresh has had all the time it needs.
    count = len(cloud.requests("POST", REPORT_STATUS))
    cloud.wait_for_requests("POST", REPORT_STATUS, count=count + 1)
    assert refresh_lines(run) == [INITIATING, ("ERROR", failure.message)]
    assert refresh_requests(cloud) == [] and tools.sudo_calls() == []


@pytest.mark.parametrize("answer", ["refused", "no answer"])
def test_relay_notification_failures(agent, engine_socket, cloud, broker, stand_in_commands, answer):
    WireguardTools(stand_in_commands)
    cloud.set_reply("GET", WIREGUARD_CONFIG, config_reply())
    if answer == "refused":
        cloud.queue("POST", RELAY_CHANGES_COMPLETED, Reply(status=500))
    else:  # the cloud may have acted on it: never sent again, whatever connection it came on
        cloud.set_reply("POST", RELAY_CHANGES_COMPLETED, Reply.hung_up())

    online = start_online_agent(agent, broker)
    run = online.run
    cloud.wait_for_requests("POST", RELAY_CHANGES_COMPLETED, timeout=20)
    if answer == "refused":
        run.wait_for_log(line_pattern(RELAY_REFUSED), level="ERROR")
        expected_end = [RELAY_REFUSED]
    else:
        expected_end = []
    # A second refresh, asked for while the first may still run, waits for the first: the
    # command's lines follow the first refresh's last line, wherever the mark fell among them.
    mark = run.mark()
    online.send(COMMAND, message_id="wg-2")
    run.wait_for_log(line_pattern(INITIATING), since=mark)
    first = [INITIATING, STATE_SENT, DOWN, NO_INTERFACE, *SUCCESS_AFTER_DOWN, *expected_end]
    assert refresh_lines(run)[: len(first) + 2] == [*first, RESPONDING, INITIATING]
    # The second refresh is at least 5 s from its own notification.
    assert len(cloud.requests("POST", RELAY_CHANGES_COMPLETED)) == 1


def test_configuration_redirects_are_followed_within_the_cloud_only(
    agent, engine_socket, cloud, broker, stand_in_commands, start_cloud, sandbox: Sandbox
):
    tools = WireguardTools(stand_in_commands)
    elsewhere = start_cloud(endpoint=sandbox.updates, routes=False)
    elsewhere.set_reply("GET", WIREGUARD_CONFIG, config_reply())
    moved = "/agent/authenticated/quell-moor/config-v2"
    cloud.queue(
        "GET", WIREGUARD_CONFIG,
        Reply.redirect(moved, 302),
        Reply.redirect(f"https://{sandbox.updates.host}{WIREGUARD_CONFIG}", 307),
    )  # fmt: skip
    cloud.set_reply("GET", moved, config_reply())

    online = start_online_agent(agent, broker)
    run = online.run
    run.wait_for_log(line_pattern(NOTIFIED), timeout=20)
    [followed] = cloud.requests("GET", moved)
    assert followed.header("Agent-Secret") == "e2e-secret-0001"

    mark = run.mark()
    online.send(COMMAND, message_id="wg-2")
    refused = run.wait_for_log(re.escape(CONFIG_FAILED) + " Error: ", level="ERROR", since=mark)
    assert "refused" in refused.message and sandbox.updates.host in refused.message
    assert elsewhere.requests() == []
    assert tools.sudo_calls() == STEPS[1:]


@pytest.mark.slow
def test_an_unanswered_configuration_request_gives_up_after_30_s(agent, engine_socket, cloud, broker, stand_in_commands):
    tools = WireguardTools(stand_in_commands)
    cloud.set_reply("GET", WIREGUARD_CONFIG, Reply.stalled())
    run = agent(config=sample_config())
    [asked] = cloud.wait_for_requests("GET", WIREGUARD_CONFIG)
    failure = run.wait_for_log(re.escape(CONFIG_FAILED) + " Error: ", level="ERROR", timeout=40)
    assert 29.0 <= time.monotonic() - asked.at <= 35.0, failure
    assert tools.sudo_calls() == []


def tz_for_local_time(hour: int, minute: int, second: int) -> str:
    """A POSIX TZ value under which the local time is now hour:minute:second."""
    now = time.time()
    utc_seconds = int(now) % 86400
    offset = (hour * 3600 + minute * 60 + second - utc_seconds) % 86400
    if offset > 43200:
        offset -= 86400
    # POSIX offsets count west of Greenwich: local = UTC - offset.
    west = -offset
    sign = "-" if west < 0 else "+"
    west = abs(west)
    return f"LOC{sign}{west // 3600:02d}:{west // 60 % 60:02d}:{west % 60:02d}"


@pytest.mark.parametrize("local_time, runs", [((5, 1, 30), False), ((5, 3, 30), True), ((4, 59, 0), True)], ids=["05:01", "05:03", "04:59"])
def test_daily_pause_in_local_time(agent, engine_socket, cloud, broker, stand_in_commands, local_time, runs):
    WireguardTools(stand_in_commands)
    cloud.set_reply("GET", WIREGUARD_CONFIG, Reply(status=404))
    online = start_online_agent(agent, broker, env={"TZ": tz_for_local_time(*local_time)})
    run = online.run
    online.send(COMMAND, message_id="wg-1")
    online.wait_for_ack("wg-1")
    if runs:
        cloud.wait_for_requests("GET", WIREGUARD_CONFIG, count=2)
    else:
        # Both refreshes would have posted the route table first thing; by the next program-state
        # report, a refresh that ran would have done so.
        count = len(cloud.requests("POST", REPORT_STATUS))
        cloud.wait_for_requests("POST", REPORT_STATUS, count=count + 1)
        assert refresh_requests(cloud) == []
        assert refresh_lines(run) == [RESPONDING]


JOINED = ("DEBUG", "A Wireguard config refresh is already waiting for its turn; this request joins it.")


def test_refreshes_run_one_after_the_other_while_the_agent_goes_on(agent, engine_socket, cloud, broker, stand_in_commands):
    # A bring-up that takes 8 s makes each refresh last over 13 s.
    tools = WireguardTools(stand_in_commands, up=Outcome(seconds=8))
    cloud.set_reply("GET", WIREGUARD_CONFIG, config_reply())
    online = start_online_agent(agent, broker, env={"LOG_FILTER_LEVEL": "debug"})
    run = online.run
    first_online = run.wait_for_log(ONLINE_PATTERN)
    # From here on only the online-state check authenticates, so the failure is its own.
    wait_for_tunnel_connection(broker)
    cloud.wait_for_requests("GET", WIREGUARD_CONFIG)

    # A second switch to online while the first refresh runs, whose refresh waits; then a command
    # that joins the waiting one.
    cloud.queue("POST", AUTHENTICATE, Reply(status=503))
    second_online = run.wait_for_log(ONLINE_PATTERN, since=run.records.index(first_online) + 1)
    switched_at = time.monotonic()
    sent_at = online.send(COMMAND, message_id="wg-3")
    online.wait_for_ack("wg-3")
    acked_at = time.monotonic()
    run.wait_for_log(line_pattern(JOINED), level="DEBUG")

    notifications = cloud.wait_for_requests("POST", RELAY_CHANGES_COMPLETED, count=2, timeout=60)
    # Never two at once: each refresh's requests and steps come after the previous one's end.
    paths = [r.path for r in refresh_requests(cloud)]
    assert paths == [LOCAL_STATE, WIREGUARD_CONFIG, RELAY_CHANGES_COMPLETED] * 2
    assert tools.sudo_calls() == STEPS[1:] + STEPS
    times = tools.wg_quick_times()
    assert len(times) == 3 and all(later > earlier for earlier, later in zip(times, times[1:]))

    assert switched_at < notifications[0].at, "the second switch came after the first refresh"
    assert refresh_lines(run).index(INITIATING, 1) > refresh_lines(run).index(NOTIFIED)
    assert second_online.level == "INFO"
    # The command was acknowledged at once, and the heartbeat kept its 4 s rhythm all along.
    assert acked_at - sent_at < 2.0 and acked_at < notifications[0].at
    checks = [r.at for r in cloud.requests("POST", AUTHENTICATE) if r.at < notifications[-1].at]
    assert all(later - earlier < 5.5 for earlier, later in zip(checks, checks[1:])), checks
    # Nothing was waiting behind the second refresh: the next state report finds none started.
    count = len(cloud.requests("POST", REPORT_STATUS))
    cloud.wait_for_requests("POST", REPORT_STATUS, count=count + 1)
    assert refresh_lines(run).count(INITIATING) == 2
    assert_nothing_secret_logged(run)


def test_a_burst_of_commands_makes_at_most_two_refreshes(agent, engine_socket, cloud, broker, stand_in_commands):
    tools = WireguardTools(stand_in_commands)
    cloud.set_reply("GET", WIREGUARD_CONFIG, config_reply())
    online = start_online_agent(agent, broker, env={"LOG_FILTER_LEVEL": "debug"})
    run = online.run
    # The refresh of going online first, so that the burst meets no refresh running.
    run.wait_for_log(line_pattern(NOTIFIED))
    mark = run.mark()

    sent = [online.send(COMMAND, message_id=f"wg-{n}") for n in range(5)]
    for n in range(5):
        online.wait_for_ack(f"wg-{n}")
    assert sent[-1] - sent[0] < 0.5
    first_command_at = sent[0]

    notifications = cloud.wait_for_requests("POST", RELAY_CHANGES_COMPLETED, count=3, timeout=40)
    first_done = run.wait_for_log(line_pattern(NOTIFIED), since=mark)
    run.wait_for_log(line_pattern(NOTIFIED), since=run.records.index(first_done) + 1)
    # The first command's refresh, and the one the second command queued, which the other three joined.
    assert [line for line in refresh_lines(run, mark) if line != RESPONDING] == [
        INITIATING, STATE_SENT, DOWN, *SUCCESS_AFTER_DOWN, NOTIFIED
    ] * 2  # fmt: skip
    assert [(r.level, r.message) for r in run.records[mark:]].count(JOINED) == 3
    count = len(cloud.requests("POST", REPORT_STATUS))
    cloud.wait_for_requests("POST", REPORT_STATUS, count=count + 1)
    assert len(cloud.requests("POST", RELAY_CHANGES_COMPLETED)) == 3
    assert tools.sudo_calls() == STEPS[1:] + STEPS * 2
    # Two refreshes of a little over 5 s each, one after the other.
    assert notifications[2].at - first_command_at < 10 + allowed(5)
