"""The portal's HTTP server and router, black-box: the route table with status, Content-Type and
body per case, exact lookups in the embedded tree, /state, the bind failure, and the limits the
server sets on what a client can hold."""

import json
import socket
import time

import pytest

from harness.agent import sample_config
from harness.cloud_link import ONLINE_LINE
from harness.portal import (
    PORTAL_PORT,
    built_file,
    built_tree,
    client_address,
    connect,
    read_reply,
    request,
    start_portal_agent,
    wait_closed,
    wait_for_portal,
)

NOT_FOUND = (404, None, b"Not Found")


@pytest.fixture
def portal(agent, engine_socket):
    return start_portal_agent(agent)


def index_html() -> bytes:
    return (built_tree() / "index.html").read_bytes()


def file_bytes(path: str) -> bytes:
    return (built_tree() / path.lstrip("/")).read_bytes()


def route_cases():
    script, style = built_file("assets/*.js"), built_file("assets/*.css")
    return [
        ("GET", "/", 200, None, index_html),
        ("HEAD", "/", 200, None, lambda: b""),
        ("POST", "/", 200, None, index_html),
        ("GET", "/?x=1", 200, None, index_html),
        ("GET", "http://device.local", 200, None, index_html),
        ("GET", "/index.html", 200, "text/html", index_html),
        ("GET", script, 200, "application/javascript", lambda: file_bytes(script)),
        ("GET", style, 200, "text/css", lambda: file_bytes(style)),
        ("GET", "/cloud-icon.png", 200, "image/png", lambda: file_bytes("cloud-icon.png")),
        ("GET", "/favicon.ico", 200, "application/octet-stream", lambda: file_bytes("favicon.ico")),
        ("GET", "/logo.svg", 200, "application/octet-stream", lambda: file_bytes("logo.svg")),
        ("GET", "/state", 200, None, lambda: b'{"state":"offline"}'),
        ("POST", "/state", 200, None, lambda: b'{"state":"offline"}'),
        ("GET", "/state?verbose=1", 200, None, lambda: b'{"state":"offline"}'),
        ("GET", "http://device.local/state", 200, None, lambda: b'{"state":"offline"}'),
        ("GET", "/assets", 404, None, lambda: b"Not Found"),
        ("GET", "/assets/", 404, None, lambda: b"Not Found"),
        ("GET", "/APPS", 404, None, lambda: b"Not Found"),
        ("GET", "/Index.html", 404, None, lambda: b"Not Found"),
        ("GET", "/nothing-here.js", 404, None, lambda: b"Not Found"),
    ]


@pytest.mark.parametrize("case", range(len(route_cases())), ids=lambda i: " ".join(route_cases()[i][:2]))
def test_route_table(portal, case):
    method, target, status, content_type, body = route_cases()[case]
    reply = request(method, target)
    assert reply.status == status
    assert reply.header("Content-Type") == content_type
    assert reply.body == body()


def test_head_reports_the_length_of_the_get(portal):
    for target in ("/", "/index.html", "/state", "/favicon.ico", "/missing"):
        get, head = request("GET", target), request("HEAD", target)
        assert head.status == get.status
        assert head.body == b""
        assert head.header("Content-Length") == str(len(get.body)), target


@pytest.mark.parametrize(
    "target",
    [
        "/../index.html",
        "/assets/../index.html",
        "/./index.html",
        "//index.html",
        "/%2e%2e/index.html",
        "/%69ndex.html",
        "/..%2findex.html",
        "/index.html/",
        "/index.html%00",
        "/assets/..%2f..%2fetc%2fpasswd",
        "/../../../../etc/passwd",
        "/etc/passwd",
        "/device-assets/header-logo/",
    ],
)
def test_paths_that_are_not_exact_entries_answer_not_found(portal, target):
    mark = portal.mark()
    reply = request("GET", target)
    assert (reply.status, reply.header("Content-Type"), reply.body) == NOT_FOUND
    record = portal.wait_for_log(r"^File not found: ", since=mark)
    assert (record.level, record.message) == ("ERROR", f"File not found: {target}")


def test_state_follows_the_connection_mode(agent, engine_socket, cloud, broker):
    run = agent(config=sample_config(http_port=PORTAL_PORT))
    run.wait_for_log(f"^{ONLINE_LINE}$", timeout=15)
    wait_for_portal(run)
    reply = request("GET", "/state")
    assert (reply.status, reply.header("Content-Type"), reply.body) == (200, None, b'{"state":"online"}')


def test_a_taken_port_ends_only_the_portal(agent, engine_socket):
    holder = socket.socket()
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    holder.bind(("0.0.0.0", PORTAL_PORT))
    holder.listen()
    try:
        run = agent(config=sample_config(http_port=PORTAL_PORT))
        record = run.wait_for_log(r"^Could not bind the web server", timeout=15)
        assert record.level == "ERROR"
        assert record.message == f"Could not bind the web server to 0.0.0.0:{PORTAL_PORT}: Address already in use"
        run.assert_running(for_seconds=2)
        assert not any("Web server error" in r.message for r in run.records)
    finally:
        holder.close()


def test_requests_on_one_connection_are_answered_in_turn(portal):
    with connect() as sock:
        sock.sendall(b"GET /state HTTP/1.1\r\nHost: d\r\n\r\nPOST /state HTTP/1.1\r\nHost: d\r\nContent-Length: 5\r\n\r\nhello")
        first, second = read_reply(sock), read_reply(sock)
        sock.sendall(b"GET /index.html HTTP/1.1\r\nHost: d\r\n\r\n")
        third = read_reply(sock)
    assert [first.status, second.status, third.status] == [200, 200, 200]
    assert second.body == b'{"state":"offline"}' and second.header("Connection") is None
    assert third.body == index_html()


def test_a_body_no_route_reads_is_discarded_then_the_connection_goes_on(portal):
    body = b"x" * 60_000
    with connect() as sock:
        sock.sendall(b"POST /apps-not HTTP/1.1\r\nHost: d\r\nTransfer-Encoding: chunked\r\n\r\n")
        sock.sendall(b"%x\r\n%s\r\n0\r\n\r\n" % (len(body), body))
        assert read_reply(sock).status == 404
        sock.sendall(b"GET /state HTTP/1.1\r\nHost: d\r\n\r\n")
        assert read_reply(sock).body == b'{"state":"offline"}'


@pytest.mark.parametrize("framing", ["declared", "chunked"])
def test_a_large_body_for_a_route_that_reads_none_is_answered_then_the_connection_closes(portal, framing):
    size = 1024 * 1024
    with connect() as sock:
        if framing == "declared":
            sock.sendall(b"POST /state HTTP/1.1\r\nHost: d\r\nContent-Length: %d\r\n\r\n" % size)
        else:
            sock.sendall(b"POST /state HTTP/1.1\r\nHost: d\r\nTransfer-Encoding: chunked\r\n\r\n")
            sock.sendall(b"%x\r\n" % size + b"y" * 200_000)
        reply = read_reply(sock)
        assert (reply.status, reply.body) == (200, b'{"state":"offline"}')
        assert reply.header("Connection") == "close"
        # What the client still sends is dropped, never read as a request.
        try:
            sock.sendall(b"GET /state HTTP/1.1\r\nHost: d\r\n\r\n")
        except OSError:
            pass
        assert wait_closed(sock, timeout=10) < 10


def test_an_oversized_header_is_refused_and_the_connection_closed(portal):
    with connect() as sock:
        sock.sendall(b"GET /state HTTP/1.1\r\nHost: d\r\nX-Filler: " + b"a" * 17_000 + b"\r\n\r\n")
        reply = read_reply(sock)
        assert reply.status == 431
        assert wait_closed(sock, timeout=10) < 10
    # A header just under the cap is served.
    assert request("GET", "/state", headers={"X-Filler": "a" * 15_000}).status == 200


def test_a_malformed_request_is_refused_and_the_connection_closed(portal):
    with connect() as sock:
        sock.sendall(b"GET /state HTTP/1.1\r\nHost d\r\n\r\n")
        assert read_reply(sock).status == 400
        assert wait_closed(sock, timeout=10) < 10


def test_connections_beyond_the_cap_wait_for_a_free_one(portal):
    # Sixteen clients at their own cap of 32 fill the server's 512.
    held = [connect(source=client_address(i % 16)) for i in range(512)]
    try:
        # Every held connection is being served: a request on the last one is answered.
        held[-1].sendall(b"GET /state HTTP/1.1\r\nHost: d\r\n\r\n")
        assert read_reply(held[-1]).status == 200
        waiting = connect()
        waiting.sendall(b"GET /state HTTP/1.1\r\nHost: d\r\n\r\n")
        waiting.settimeout(1.0)
        with pytest.raises(TimeoutError):
            waiting.sock.recv(1)
        held.pop(0).close()
        waiting.settimeout(10)
        assert read_reply(waiting).status == 200
        waiting.close()
    finally:
        for sock in held:
            sock.close()


@pytest.mark.slow
def test_a_trickled_header_is_cut_after_30_s_and_an_idle_connection_after_60_s(portal):
    idle = connect(timeout=90)
    idle.sendall(b"GET /state HTTP/1.1\r\nHost: d\r\n\r\n")
    assert read_reply(idle).status == 200
    idle_since = time.monotonic()
    trickle = connect(timeout=90)
    trickle.sendall(b"GET /state HTTP/1.1\r\n")
    trickle_since = time.monotonic()
    while True:
        trickle.sendall(b"X: y\r\n")
        trickle.settimeout(2)
        try:
            if trickle.sock.recv(1) == b"":
                break
        except TimeoutError:
            continue
        except ConnectionResetError:
            break
    assert 29 <= time.monotonic() - trickle_since <= 40
    wait_closed(idle, timeout=90)
    assert 59 <= time.monotonic() - idle_since <= 70
