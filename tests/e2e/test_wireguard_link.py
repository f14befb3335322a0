"""The WireGuard refresh with the real tools: sudo, Debian's wg-quick falling back to wireguard-go
(the kernel has no WireGuard module), ip and sysctl. The peer lives in a network namespace of its
own, joined to the sandbox's by a veth pair, with an HTTP server on its tunnel address. The agent
applies the configuration the stand-in cloud hands out, the interface comes up, and requests cross
the tunnel to the peer; a second refresh takes the live interface down and up again.

wireguard-go keeps its control sockets in /run/wireguard, which the two namespaces share here, so
the peer's interface has a name of its own. Addresses come from the benchmarking range and exist
only inside the two namespaces."""

import base64
import json
import re
import shutil
import subprocess
import sys
import urllib.request
from collections.abc import Iterator
from dataclasses import dataclass
from pathlib import Path

import pytest

from harness.build import allowed
from harness.cloud_driving import start_online_agent
from standins.cloud import LOCAL_STATE, RELAY_CHANGES_COMPLETED, WIREGUARD_CONFIG, Reply

PEER_NAMESPACE = "plv-peer"
PEER_INTERFACE = "plvpeer0"
INTERFACE = "plovane0"
CONFIG_FILE = Path("/etc/wireguard/plovane0.conf")
AGENT_UNDERLAY, PEER_UNDERLAY = "198.18.1.1", "198.18.1.2"
AGENT_TUNNEL, PEER_TUNNEL = "198.19.0.1", "198.19.0.2"
PEER_PORT = 51821
GREETING = "hello through the tunnel"

INITIATING = ("INFO", "Initiating request to get latest Wireguard config.")
SEQUENCE_AFTER_DOWN = [
    ("INFO", "Wireguard interface configuration file updated successfully"),
    ("INFO", "Bringing up interface plovane0"),
    ("INFO", "Ensuring packet forwarding is enabled"),
    ("INFO", "Kernel packet forwarding enabled"),
    ("INFO", "Wireguard interface restarted successfully"),
    ("INFO", "Informed cloud that the latest relay configuration requests have been met."),
]
FIRST_REFRESH = [
    INITIATING,
    ("INFO", "Informed cloud of local system state."),
    ("INFO", "Bringing down interface plovane0"),
    ("INFO", "Could not find interface plovane0 to bring down."),
    *SEQUENCE_AFTER_DOWN,
]
SECOND_REFRESH = [
    ("INFO", "Responding to request to get latest Wireguard config."),
    *FIRST_REFRESH[:3],
    *SEQUENCE_AFTER_DOWN,
]
REFRESH_LINE = re.compile(r"^(Responding to request|Initiating request|Informed cloud|Bringing |Could not|Wireguard |Ensuring |Kernel |PLV-E)")

# Answers every GET with GREETING; says "ready" once it listens.
SERVER = f"""
import http.server, sys
class Greeting(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = {GREETING!r}.encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(({PEER_TUNNEL!r}, 8080), Greeting)
print("ready", flush=True)
server.serve_forever()
"""


def run(*args: str, **kwargs) -> subprocess.CompletedProcess:
    return subprocess.run(args, check=True, capture_output=True, text=True, **kwargs)


def in_peer(*args: str) -> subprocess.CompletedProcess:
    return run("ip", "netns", "exec", PEER_NAMESPACE, *args)


def key_pair() -> tuple[str, str]:
    private = run("wg", "genkey").stdout.strip()
    return private, run("wg", "pubkey", input=private + "\n").stdout.strip()


@dataclass
class Peer:
    agent_config: bytes  # the configuration file the cloud hands the agent
    agent_public_key: str
    peer_public_key: str
    routes_before: list  # the sandbox's route table before the link, as the cloud should receive it


@pytest.fixture
def real_wireguard() -> Iterator[None]:
    """The real tools; the agent's interface and file are gone afterwards."""
    missing = [tool for tool in ("wg", "wg-quick", "wireguard-go", "sudo") if shutil.which(tool) is None]
    if missing:
        pytest.skip(f"no real WireGuard: {', '.join(missing)} not installed (scripts/install-deps)")
    yield
    subprocess.run(["wg-quick", "down", INTERFACE], capture_output=True, check=False)
    CONFIG_FILE.unlink(missing_ok=True)


@pytest.fixture
def peer(tmp_path: Path, real_wireguard) -> Iterator[Peer]:
    agent_private, agent_public = key_pair()
    peer_private, peer_public = key_pair()
    peer_config = tmp_path / f"{PEER_INTERFACE}.conf"
    peer_config.write_text(
        f"[Interface]\nPrivateKey = {peer_private}\nAddress = {PEER_TUNNEL}/24\nListenPort = {PEER_PORT}\n\n"
        f"[Peer]\nPublicKey = {agent_public}\nAllowedIPs = {AGENT_TUNNEL}/32\n"
    )
    peer_config.chmod(0o600)
    agent_config = (
        f"[Interface]\nPrivateKey = {agent_private}\nAddress = {AGENT_TUNNEL}/24\n\n"
        f"[Peer]\nPublicKey = {peer_public}\nEndpoint = {PEER_UNDERLAY}:{PEER_PORT}\nAllowedIPs = {PEER_TUNNEL}/32\n"
    ).encode()

    run("ip", "netns", "add", PEER_NAMESPACE)
    server = None
    try:
        run("ip", "link", "add", "plv-wan0", "type", "veth", "peer", "name", "plv-wan1", "netns", PEER_NAMESPACE)
        run("ip", "addr", "add", f"{AGENT_UNDERLAY}/24", "dev", "plv-wan0")
        run("ip", "link", "set", "plv-wan0", "up")
        in_peer("ip", "addr", "add", f"{PEER_UNDERLAY}/24", "dev", "plv-wan1")
        in_peer("ip", "link", "set", "plv-wan1", "up")
        in_peer("wg-quick", "up", str(peer_config))
        server = subprocess.Popen(
            ["ip", "netns", "exec", PEER_NAMESPACE, sys.executable, "-c", SERVER], stdout=subprocess.PIPE, text=True
        )
        assert server.stdout is not None and server.stdout.readline() == "ready\n"
        listed = json.loads(run("ip", "--json", "route", "list").stdout)
        routes = [[("destination", r["dst"]), ("gateway", r.get("gateway")), ("device", r["dev"])] for r in listed]
        yield Peer(agent_config, agent_public, peer_public, [("localRouteTable", routes)])
    finally:
        if server is not None:
            server.kill()
            server.wait()
        subprocess.run(["wg-quick", "down", INTERFACE], capture_output=True, check=False)
        subprocess.run(["ip", "netns", "exec", PEER_NAMESPACE, "wg-quick", "down", str(peer_config)], capture_output=True, check=False)
        subprocess.run(["ip", "netns", "del", PEER_NAMESPACE], check=False)
        subprocess.run(["ip", "link", "del", "plv-wan0"], capture_output=True, check=False)
        subprocess.run(["sysctl", "-q", "net.ipv4.ip_forward=0"], check=False)


def through_the_tunnel() -> str:
    with urllib.request.urlopen(f"http://{PEER_TUNNEL}:8080/", timeout=10) as response:
        return response.read().decode()


def refresh_lines(records) -> list[tuple[str, str]]:
    return [(r.level, r.message) for r in records if REFRESH_LINE.match(r.message)]


def test_the_agent_brings_the_link_up_and_requests_cross_it(agent, engine_socket, cloud, broker, peer: Peer):
    config_text = base64.b64encode(peer.agent_config).decode()
    cloud.set_reply("GET", WIREGUARD_CONFIG, Reply.json({"wireguardConfigFile": config_text}))

    online = start_online_agent(agent, broker)
    run_ = online.run
    run_.wait_for_log("^Informed cloud that the latest relay", level="INFO", timeout=30)
    assert refresh_lines(run_.records) == FIRST_REFRESH, run_.log_text()
    [state] = cloud.requests("POST", LOCAL_STATE)
    assert state.json() == peer.routes_before

    assert CONFIG_FILE.read_bytes() == peer.agent_config and CONFIG_FILE.stat().st_mode & 0o777 == 0o600
    assert run("wg", "show", INTERFACE, "peers").stdout.split() == [peer.peer_public_key]
    assert run("sysctl", "-n", "net.ipv4.ip_forward").stdout.strip() == "1"
    assert through_the_tunnel() == GREETING
    agent_key, handshake_at = in_peer("wg", "show", PEER_INTERFACE, "latest-handshakes").stdout.split()
    assert agent_key == peer.agent_public_key and int(handshake_at) > 0

    # On command: the live interface goes down for real and comes up with the configuration again.
    mark = run_.mark()
    online.send("wireguard:let-latest-config", message_id="wg-2")
    online.wait_for_ack("wg-2")
    run_.wait_for_log("^Informed cloud that the latest relay", level="INFO", since=mark, timeout=30)
    assert refresh_lines(run_.records[mark:]) == SECOND_REFRESH, run_.log_text()
    assert len(cloud.requests("POST", RELAY_CHANGES_COMPLETED)) == 2
    assert through_the_tunnel() == GREETING
    assert config_text not in run_.log_text()


def link_config(private_key: str, extra: str = "") -> bytes:
    """A configuration of the agent's interface alone, without peers."""
    return f"[Interface]\nPrivateKey = {private_key}\nAddress = {AGENT_TUNNEL}/24\n{extra}".encode()


def hand_out(cloud, config: bytes) -> str:
    text = base64.b64encode(config).decode()
    cloud.set_reply("GET", WIREGUARD_CONFIG, Reply.json({"wireguardConfigFile": text}))
    return text


def test_a_key_that_wg_quick_refuses_is_not_quoted_in_the_log(agent, engine_socket, cloud, broker, real_wireguard):
    private, _ = key_pair()
    # A stray character after the key: wg quotes the whole token when it refuses it.
    config_text = hand_out(cloud, link_config(private + "x"))

    run_ = start_online_agent(agent, broker).run
    run_.wait_for_log("^Could not restart the local Wireguard interface$", level="ERROR", timeout=30)

    [failure] = [r for r in run_.records if r.message.startswith("PLV-E10013 ")]
    assert failure.level == "ERROR"
    assert failure.message.startswith("PLV-E10013 - Could not bring up the Wireguard interface.. ")
    assert "Key is not the correct length or format: `[key redacted]x'" in failure.message, failure.message
    log = run_.log_text()
    assert private not in log and private[:-1] not in log and config_text not in log
    assert cloud.requests("POST", RELAY_CHANGES_COMPLETED) == []


def test_a_daemon_that_post_up_starts_does_not_hold_up_the_bring_up(
    agent, engine_socket, cloud, broker, real_wireguard, tmp_path: Path
):
    private, _ = key_pair()
    daemon_pid_file = tmp_path / "daemon.pid"
    # The daemon keeps wg-quick's standard output and error open for as long as it runs.
    hand_out(cloud, link_config(private, f"PostUp = sleep 600 & echo $! > {daemon_pid_file}\n"))

    run_ = start_online_agent(agent, broker).run
    try:
        run_.wait_for_log("^Informed cloud that the latest relay", level="INFO", timeout=30)
        daemon = int(daemon_pid_file.read_text())
        assert Path(f"/proc/{daemon}").exists(), "the daemon was stopped"
    finally:
        if daemon_pid_file.exists():
            subprocess.run(["kill", daemon_pid_file.read_text().strip()], check=False)

    assert refresh_lines(run_.records) == FIRST_REFRESH, run_.log_text()
    [fetched] = cloud.requests("GET", WIREGUARD_CONFIG)
    [notified] = cloud.requests("POST", RELAY_CHANGES_COMPLETED)
    # The 5 s pause after the bring-down, then wg-quick's own work.
    assert notified.at - fetched.at < 5 + allowed(10)
    assert run("wg", "show", INTERFACE, "private-key").stdout.strip() == private
