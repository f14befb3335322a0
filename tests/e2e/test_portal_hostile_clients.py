"""What one client on the device's network can hold of the portal, which listens on every
interface without a login: connection slots, memory through readers of the header logo, memory
and disk through uploads, and time through uploads that crawl. Each test has a hostile client and
a bystander whose requests must still be served."""

import http.client
import re
import selectors
import socket
import time

import pytest

from harness import images
from harness.build import allowed, deadline_after, time_factor
from harness.portal import (
    PORTAL_PORT,
    RawConnection,
    Reply,
    client_address,
    connect,
    private_memory_kib,
    read_reply,
    request,
    start_portal_agent,
)

LOGO = "/device-assets/header-logo"
LIMIT = 10 * 1024 * 1024
PER_CLIENT = 32
UPLOADS_AT_ONCE = 32
MIB = 1024

# A sanitizer build keeps freed memory aside on purpose: its figures say nothing about the agent's.
memory_figures = pytest.mark.skipif(time_factor() > 1, reason="memory of a sanitizer build")


@pytest.fixture
def assets(tmp_path):
    return tmp_path / "assets"


@pytest.fixture
def portal(agent, engine_socket, assets):
    return start_portal_agent(agent, env={"PLOVANE_ASSETS_DIR": str(assets)})


def upload_head(length: int) -> bytes:
    return f"POST {LOGO} HTTP/1.1\r\nHost: d\r\nContent-Length: {length}\r\n\r\n".encode()


def assert_bystander_served(source: str = "127.0.0.1") -> None:
    """A GET of the page on a fresh connection from `source` is answered within a second."""
    began = time.monotonic()
    with connect(source=source, timeout=allowed(1.0)) as sock:
        sock.sendall(b"GET / HTTP/1.1\r\nHost: d\r\n\r\n")
        assert read_reply(sock).status == 200
    assert time.monotonic() - began < allowed(1.0)


def reply_unless_closed(connection: RawConnection, send: bytes = b"") -> Reply | None:
    """The reply to what was sent; none when the server closed the connection without one."""
    try:
        connection.sendall(send)
        return read_reply(connection)
    except (http.client.RemoteDisconnected, ConnectionResetError, BrokenPipeError):
        return None


def answered(connections: list[RawConnection], count: int, timeout: float = 10.0) -> list[RawConnection]:
    """Waits until `count` of the connections have something to read (or were closed), then makes
    sure no further one follows for a moment; those connections."""
    selector = selectors.DefaultSelector()
    for connection in connections:
        selector.register(connection.sock, selectors.EVENT_READ, connection)
    ready: list[RawConnection] = []
    try:
        deadline = deadline_after(timeout)
        while len(ready) < count:
            assert time.monotonic() < deadline, f"{len(ready)} of {count} answered"
            for key, _ in selector.select(timeout=0.1):
                ready.append(key.data)
                selector.unregister(key.fileobj)
        assert selector.select(timeout=allowed(0.3)) == [], "more were answered"
    finally:
        selector.close()
    return ready


def wait_for_memory(pid: int, at_most_kib: int, timeout: float = 10.0) -> int:
    deadline = deadline_after(timeout)
    while (held := private_memory_kib(pid)) > at_most_kib:
        assert time.monotonic() < deadline, f"{held} KiB held, {at_most_kib} KiB expected at most"
        time.sleep(0.1)
    return held


def test_one_client_holding_many_connections_leaves_room_for_others(portal):
    hostile = client_address(0)
    mark = portal.mark()
    held = [connect(source=hostile) for _ in range(512)]
    try:
        assert_bystander_served()
        # The first 32 are served; the server closed the others at once, answering nothing.
        for connection in held:
            try:
                connection.sendall(b"GET /state HTTP/1.1\r\nHost: d\r\n\r\n")
            except (ConnectionResetError, BrokenPipeError):
                pass
        replies = [reply_unless_closed(connection) for connection in held]
        assert [r.status for r in replies if r] == [200] * PER_CLIENT
        warnings = [r for r in portal.records[mark:] if r.message.startswith("Closing further connections")]
        assert [(r.level, r.message) for r in warnings] == [
            ("WARN", f"Closing further connections from {hostile}: it holds {PER_CLIENT} already, the most one client may")
        ]
    finally:
        for connection in held:
            connection.close()
    # Its places are given back as its connections end.
    deadline = deadline_after(10)
    while True:
        with connect(source=hostile) as again:
            if reply_unless_closed(again, b"GET /state HTTP/1.1\r\nHost: d\r\n\r\n"):
                break
        assert time.monotonic() < deadline, "the client's places were not given back"
        time.sleep(0.1)


def test_uploads_beyond_32_at_once_are_refused_at_once_and_the_rest_still_served(portal, assets):
    data = images.png(2, 2, size=64 * 1024)
    # Eight clients with five uploads each, every one stalled after its first bytes.
    stalled = []
    for number in range(UPLOADS_AT_ONCE + 8):
        connection = connect(source=client_address(number // 5), timeout=10)
        connection.sendall(upload_head(len(data)) + data[:1000])
        stalled.append(connection)
    try:
        refused = answered(stalled, 8)
        for connection in refused:
            reply = read_reply(connection)
            assert (reply.status, reply.text) == (503, "Too many uploads in progress; try again shortly")
        assert_bystander_served()
        began = time.monotonic()
        assert request("POST", LOGO, body=data).status == 503
        assert time.monotonic() - began < allowed(1.0)
        # One that ends gives its place back.
        next(c for c in stalled if c not in refused).close()
        deadline = deadline_after(10)
        while (status := request("POST", LOGO, body=data).status) == 503:
            assert time.monotonic() < deadline
            time.sleep(0.05)
        assert status == 200
    finally:
        for connection in stalled:
            connection.close()


@memory_figures
def test_logo_readers_that_read_nothing_hold_no_copy_of_the_logo(portal, assets):
    assert request("POST", LOGO, body=images.png(10, 10, size=LIMIT)).status == 200
    assert request("GET", LOGO).body[:8] == b"\x89PNG\r\n\x1a\n"
    at_rest = private_memory_kib(portal.pid)
    readers: list[RawConnection] = []

    def add_readers(count: int) -> int:
        """More readers, four client addresses among them; the agent's memory once every reader
        has its first bytes, so the server is sending to each."""
        for _ in range(count):
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            sock.bind((client_address(len(readers) % 4), 0))
            sock.connect(("127.0.0.1", PORTAL_PORT))
            sock.sendall(f"GET {LOGO} HTTP/1.1\r\nHost: d\r\n\r\n".encode())
            readers.append(RawConnection(sock))
        answered(readers, len(readers))
        return private_memory_kib(portal.pid) - at_rest

    try:
        with_20 = add_readers(20)
        with_80 = add_readers(60)
        # A copy of the logo per reader would be 200 and 800 MiB.
        assert with_20 < 16 * MIB and with_80 < 24 * MIB, (with_20, with_80)
    finally:
        for reader in readers:
            reader.close()
    assert_bystander_served()
    wait_for_memory(portal.pid, at_rest + 4 * MIB)


@memory_figures
def test_stalled_uploads_hold_bounded_memory_and_give_it_back(portal, assets):
    """500 uploads from 20 clients stall below the prefix the type is decided on: 32 are read,
    the others refused; what the 32 hold is returned when they end."""
    at_rest = private_memory_kib(portal.pid)
    data = images.png(2, 2, size=LIMIT)
    stalled = []
    try:
        for number in range(500):
            connection = connect(source=client_address(number // 25), timeout=10)
            connection.sendall(upload_head(len(data)) + data[: 200 * 1024])
            stalled.append(connection)
        refused = answered(stalled, 500 - UPLOADS_AT_ONCE, timeout=30)
        assert all(read_reply(c).status == 503 for c in refused)
        assert_bystander_served()
        held = private_memory_kib(portal.pid) - at_rest
        assert held < 32 * MIB, held
        assert not any(p.name.startswith(".upload.") for p in assets.iterdir())
    finally:
        for connection in stalled:
            connection.close()
    wait_for_memory(portal.pid, at_rest + 4 * MIB)


@pytest.mark.slow
def test_an_upload_that_crawls_is_cut_within_120_s_and_its_temp_file_removed(portal, assets):
    data = images.png(2, 2, size=1024 * 1024)
    sent = 300 * 1024  # past the prefix: the rest goes to a temp file
    with connect(timeout=150) as connection:
        connection.sendall(upload_head(len(data)) + data[:sent])
        began = time.monotonic()
        deadline = deadline_after(10)
        while not any(p.name.startswith(".upload.") for p in assets.iterdir()):
            assert time.monotonic() < deadline, "no temp file appeared"
            time.sleep(0.05)
        # One byte every 20 s: each piece well within the wait for the next one.
        selector = selectors.DefaultSelector()
        selector.register(connection.sock, selectors.EVENT_READ)
        while not selector.select(timeout=20):
            assert time.monotonic() - began < 130, "the upload was never cut"
            connection.sendall(data[sent : sent + 1])
            sent += 1
        selector.close()
        reply = read_reply(connection)
    elapsed = time.monotonic() - began
    assert (reply.status, reply.text) == (408, "Upload timed out")
    assert 80 <= elapsed <= 120, elapsed
    assert not any(p.name.startswith(".upload.") for p in assets.iterdir())
    record = portal.wait_for_log(r"^Header logo upload rejected: ", level="WARN")
    assert re.fullmatch(r"Header logo upload rejected: Stalled", record.message)
