"""Name lookups against a resolver that never answers: a lookup that hangs holds back no other
lookup, so the agent's heartbeat (whose names come from the hosts file) goes on meanwhile."""

import socket
import threading
from collections.abc import Iterator
from pathlib import Path

import pytest

from harness.agent import sample_config
from harness.build import allowed
from standins.cloud import AUTHENTICATE
from test_tunnel import AGENT_ID, CONSUMER_PATH, TARGET_PORT, request_frame, tunnel_broker, wait_for_tunnel  # noqa: F401

SINK_ADDR = "127.0.0.9"


class SilentResolver:
    """A DNS server on UDP port 53 that records the name of every query and answers none."""

    def __init__(self, addr: str):
        self._socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._socket.bind((addr, 53))
        self._changed = threading.Condition()
        self._names: list[str] = []
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def names(self) -> list[str]:
        with self._changed:
            return list(self._names)

    def wait_for_names(self, names: set[str], timeout: float) -> None:
        with self._changed:
            assert self._changed.wait_for(lambda: names <= set(self._names), allowed(timeout)), (
                f"queries for {sorted(names)} within {timeout} s; got {self._names}"
            )

    def close(self) -> None:
        self._socket.close()

    def _serve(self) -> None:
        while True:
            try:
                packet = self._socket.recv(2048)
            except OSError:
                return
            name = query_name(packet)
            with self._changed:
                self._names.append(name)
                self._changed.notify_all()


def query_name(packet: bytes) -> str:
    """The question's name of a DNS query."""
    labels, offset = [], 12
    while offset < len(packet) and packet[offset]:
        length = packet[offset]
        labels.append(packet[offset + 1 : offset + 1 + length].decode("ascii", "replace"))
        offset += 1 + length
    return ".".join(labels)


@pytest.fixture
def silent_resolver(tmp_path: Path) -> Iterator[tuple[SilentResolver, list[str]]]:
    """The sink and the launcher that runs the agent with it as its only name server (the hosts
    file still answers for the cloud's names). Each lookup of another name waits 150 s."""
    resolver = SilentResolver(SINK_ADDR)
    conf = tmp_path / "resolv.conf"
    conf.write_text(f"nameserver {SINK_ADDR}\noptions timeout:30 attempts:5\n")
    launcher = ["unshare", "--mount", "sh", "-c", 'mount --bind "$0" /etc/resolv.conf && exec "$@"', str(conf)]
    yield resolver, launcher
    resolver.close()


def test_a_hanging_lookup_holds_back_no_other(agent, engine_socket, cloud, tunnel_broker, silent_resolver):
    resolver, launcher = silent_resolver
    run = agent(config=sample_config(agent_id=AGENT_ID), launcher=launcher)
    consumer = wait_for_tunnel(tunnel_broker, CONSUMER_PATH)
    run.wait_for_log("^Ulvanto tunnel connected$", level="INFO")
    for number in (1, 2):
        consumer.send_text(request_frame(f"msg-{number}", f"req-{number}", f"http://silent-{number}.example:{TARGET_PORT}"))
    consumer.wait_for_texts(2)
    # Both lookups are under way at once: neither waits for the other to give up.
    resolver.wait_for_names({"silent-1.example", "silent-2.example"}, timeout=5)
    heartbeats = len(cloud.requests("POST", AUTHENTICATE))
    # The heartbeat (every 4 s) still reaches the cloud while both lookups hang.
    cloud.wait_for_requests("POST", AUTHENTICATE, count=heartbeats + 2, timeout=12)
    assert run.returncode is None
