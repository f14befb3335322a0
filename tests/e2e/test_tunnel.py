"""The broker tunnel: its consumer and producer connections, acknowledgements and receipts,
requests forwarded to a stand-in HTTP target and answered through the producer, the answer size
limit, reconnects with back-off, and what autonomous mode changes."""

import asyncio
import base64
import json
import re
import time
from collections.abc import Callable, Iterator

import pytest

from harness.agent import sample_config
from harness.build import deadline_after
from harness.cloud_link import AUTONOMOUS_LINE, ONLINE_LINE
from standins.broker import BrokerConnection, BrokerStandIn
from standins.cloud import AUTHENTICATE, CloudStandIn, Reply, authenticated

AGENT_ID = "e2e-agent-0001"
TOPIC = f"ulvanto-requests-{AGENT_ID}"
CONSUMER_PATH = f"/{TOPIC}/agent-{AGENT_ID}"
PRODUCER_PATH = "/ulvanto-upstream"
TARGET_PORT = 8081
DEBUG = {"LOG_FILTER_LEVEL": "debug"}
LIMIT = 31_457_280


def tunnel_connections(broker: BrokerStandIn, path: str) -> list[BrokerConnection]:
    return [c for c in broker.connections if c.path == path]


def wait_for_tunnel(broker: BrokerStandIn, path: str, count: int = 1, timeout: float = 20.0) -> BrokerConnection:
    """The `count`-th upgraded connection on `path`."""
    deadline = deadline_after(timeout)
    while True:
        opened = [c for c in tunnel_connections(broker, path) if c.opened_at is not None]
        if len(opened) >= count:
            return opened[count - 1]
        assert time.monotonic() < deadline, f"no {count} connections on {path}: {broker.connections}"
        time.sleep(0.05)


def receipt(connection: BrokerConnection, text: str) -> str | None:
    """The broker's receipt for a message published on the producer connection."""
    if connection.path != PRODUCER_PATH:
        return None
    return json.dumps({"result": "ok", "messageId": "CAAQAA==", "context": json.loads(text).get("context")})


@pytest.fixture
def tunnel_broker(service_loop, pki, sandbox) -> Iterator[BrokerStandIn]:
    """The stand-in broker with every connection in view, tunnel and command link alike; the
    producer endpoint answers each published message with a receipt."""
    standin = BrokerStandIn(sandbox.broker.addr, 443, pki.server_cert(sandbox.broker.host))
    standin.answer_texts(receipt)
    with service_loop.serving(standin):
        yield standin


@pytest.fixture
def target(start_cloud: Callable[..., CloudStandIn]) -> CloudStandIn:
    """A plain HTTP endpoint the tunnelled requests name, with no routes until a test sets them."""
    return start_cloud(port=TARGET_PORT, tls=False, routes=False)


def request_frame(message_id: str, request_id: str, target_base: str, **fields) -> str:
    message = {"type": "request", "request_id": request_id, "guid": f"guid-{request_id}", "forward_url": target_base,
               "method": "GET", "path": "/", "headers": {}}  # fmt: skip
    message.update(fields)
    payload = base64.b64encode(json.dumps(message).encode()).decode()
    return json.dumps({"payload": payload, "messageId": message_id, "publishTime": "2026-01-01T00:00:00Z"})


def tunnel_ack(message_id: str) -> str:
    return json.dumps({"messageId": message_id}, separators=(",", ":"))


def answer_of(producer: BrokerConnection, request_id: str, timeout: float = 15.0) -> tuple[str, dict]:
    """The decoded payload text and object of the answer published for `request_id`; checks the envelope form."""
    deadline = deadline_after(timeout)
    while True:
        for text in producer.texts():
            envelope = json.loads(text)
            if envelope.get("context") == request_id:
                assert list(envelope) == ["payload", "context"]
                assert text == '{"payload":"' + envelope["payload"] + '","context":' + json.dumps(request_id) + "}"
                payload = base64.b64decode(envelope["payload"], validate=True).decode()
                return payload, json.loads(payload)
        assert time.monotonic() < deadline, f"no answer for {request_id}"
        time.sleep(0.05)


def start_tunnel(agent, broker: BrokerStandIn, env: dict | None = None, config: str | None = None):
    run = agent(config=config or sample_config(agent_id=AGENT_ID), env=env or {})
    consumer = wait_for_tunnel(broker, CONSUMER_PATH)
    producer = wait_for_tunnel(broker, PRODUCER_PATH)
    run.wait_for_log("^Ulvanto tunnel connected$", level="INFO")
    return run, consumer, producer


def test_connections_carry_the_tokens_of_the_tunnels_own_authentication(agent, engine_socket, cloud, tunnel_broker):
    run, consumer, producer = start_tunnel(agent, tunnel_broker)
    number = re.fullmatch(r"token=tunnel-consumer-(\d{4})&subscriptionType=Failover", consumer.raw_query)
    assert number, consumer.target
    assert producer.raw_query == f"token=tunnel-producer-{number.group(1)}"
    assert producer.requested_at > consumer.opened_at
    assert tunnel_broker.tls_server_names.count("broker.plovane.example") >= 2

    messages = [r.message for r in run.records]
    starting = messages.index(f"Ulvanto tunnel starting for agent_id={AGENT_ID}")
    assert messages.index("Agent version 1.0.26") < starting
    connecting = messages.index(f"Ulvanto tunnel connecting consumer={TOPIC} producer=ulvanto-upstream", starting)
    assert messages.index("Ulvanto tunnel connected", connecting)
    assert messages.index(ONLINE_LINE) < connecting
    assert not any("tunnel-consumer-" in line or "tunnel-producer-" in line for line in run.stderr_lines)


FORWARDED = [
    pytest.param(
        dict(method="get", path="/status?probe=1&x=%20y", headers={"X-Custom": "Kept As-Is", "Host": "evil.example",
             "connection": "keep-alive", "Keep-Alive": "timeout=5", "transfer-encoding": "chunked"}),  # fmt: skip
        Reply(status=200, body=b"\x00\xffbinary\r\n", headers=[("Set-Cookie", "a=1"), ("X-Odd", "x\ty"), ("Set-Cookie", "b=2")]),
        "GET", "/status?probe=1&x=%20y", b"",
        id="get-with-headers",
    ),
    pytest.param(
        dict(method="post", path="/upload", headers={"Content-Type": "application/octet-stream"},
             body=base64.b64encode(bytes(range(256)) * 64).decode()),  # fmt: skip
        Reply(status=201, body=b"created"),
        "POST", "/upload", bytes(range(256)) * 64,
        id="post-with-body",
    ),
    pytest.param(dict(method="purge", path="/cache", body=""), Reply(status=204), "PURGE", "/cache", b"", id="extension-method-no-content"),
    pytest.param(dict(method="GET", path="/old"), Reply.redirect("/new", 307), "GET", "/old", b"", id="redirect-passed-back"),
    pytest.param(dict(method="DELETE", path="/gone"), Reply(status=503, body="down"), "DELETE", "/gone", b"", id="error-status"),
]


@pytest.mark.parametrize("fields, reply, sent_method, sent_target, sent_body", FORWARDED)
def test_forwarded_request_is_answered_byte_for_byte(
    agent, engine_socket, cloud, tunnel_broker, target, sandbox, fields, reply, sent_method, sent_target, sent_body
):
    path = fields["path"].split("?")[0]
    target.set_reply(sent_method, path, reply)
    run, consumer, producer = start_tunnel(agent, tunnel_broker, env=DEBUG)
    base = f"http://{sandbox.api.addr}:{TARGET_PORT}//"
    consumer.send_text(request_frame("msg-1", "req-1", base, **fields))
    assert consumer.wait_for_texts(1) == [tunnel_ack("msg-1")]

    _, answer = answer_of(producer, "req-1")
    [seen] = target.requests()
    assert (seen.method, seen.target, seen.body) == (sent_method, sent_target, sent_body)
    sent_names = [name.lower() for name, _ in seen.headers]
    assert sent_names.count("host") == 1 and ("Host", f"{sandbox.api.addr}:{TARGET_PORT}") in seen.headers
    for name, value in fields.get("headers", {}).items():
        if name.lower() not in ("host", "connection", "keep-alive", "transfer-encoding"):
            assert (name, value) in seen.headers
    assert not any(v in ("keep-alive", "timeout=5", "chunked", "evil.example") for _, v in seen.headers)

    assert list(answer) == ["type", "request_id", "status", "headers", "header_pairs", "body"]
    assert (answer["type"], answer["request_id"], answer["status"]) == ("response", "req-1", reply.status)
    body = reply.body.encode() if isinstance(reply.body, str) else (reply.body or b"")
    assert answer["body"] == (base64.b64encode(body).decode() if body else None)
    # Names in the order of their first appearance, each name's values in arrival order.
    names = list(dict.fromkeys(name.lower() for name, _ in reply.headers))
    expected_pairs = [[n, value] for n in names for name, value in reply.headers if name.lower() == n]
    assert [p for p in answer["header_pairs"] if p[0] in names] == expected_pairs
    assert all(name == name.lower() for name, _ in answer["header_pairs"])
    assert answer["headers"] == {name: value for name, value in answer["header_pairs"]}

    run.wait_for_log(r"^Ulvanto tunnel: response sent for req-1 \(\d+ bytes\)$", level="INFO")
    run.wait_for_log(r'^Ulvanto tunnel: producer ack receipt: \{"result": "ok", "messageId": "CAAQAA==", "context": "req-1"\}$',
                     level="DEBUG")  # fmt: skip


AGENT_REPLIES = [
    pytest.param(dict(method="", path="/x"), 400, None, id="empty-method"),
    pytest.param(dict(method="GET", path="/x", body="not base64!"), 400,
                 r"^Ulvanto tunnel: bad body encoding for req-2: .+", id="bad-body"),  # fmt: skip
    pytest.param(dict(method="GET", path="/x", headers={"X-Bad": "a\r\nInjected: 1"}), 502,
                 r"^Ulvanto tunnel: forward failed for req-2: .+", id="header-injection"),  # fmt: skip
    pytest.param(dict(method="GET", path="/x", forward_url="http://127.0.0.1:9"), 502,
                 r"^Ulvanto tunnel: forward failed for req-2: .+", id="connection-refused"),  # fmt: skip
]


@pytest.mark.parametrize("fields, status, line", AGENT_REPLIES)
def test_requests_the_agent_answers_itself(agent, engine_socket, cloud, tunnel_broker, target, sandbox, fields, status, line):
    run, consumer, producer = start_tunnel(agent, tunnel_broker)
    consumer.send_text(request_frame("msg-2", "req-2", f"http://{sandbox.api.addr}:{TARGET_PORT}", **fields))
    assert consumer.wait_for_texts(1) == [tunnel_ack("msg-2")]
    payload, _ = answer_of(producer, "req-2")
    assert payload == f'{{"type":"response","request_id":"req-2","status":{status},"headers":{{}},"body":null}}'
    assert target.requests() == []
    if line:
        record = run.wait_for_log(line)
        assert record.level == ("WARN" if status == 400 else "ERROR")


@pytest.fixture
def truncating_target(service_loop, sandbox) -> Iterator[str]:
    """A target that sends a good head, then less body than it announced, then hangs up."""

    async def answer(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        await reader.readuntil(b"\r\n\r\n")
        writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort")
        await writer.drain()
        writer.close()

    async def start() -> asyncio.Server:
        return await asyncio.start_server(answer, sandbox.api.addr, TARGET_PORT + 1)

    server = service_loop.run(start())
    yield f"http://{sandbox.api.addr}:{TARGET_PORT + 1}"

    async def stop() -> None:
        server.close()

    service_loop.run(stop())


def test_body_cut_short_after_the_head_gives_502(agent, engine_socket, cloud, tunnel_broker, truncating_target):
    run, consumer, producer = start_tunnel(agent, tunnel_broker)
    consumer.send_text(request_frame("m-cut", "req-cut", truncating_target, path="/cut"))
    payload, _ = answer_of(producer, "req-cut")
    assert payload == '{"type":"response","request_id":"req-cut","status":502,"headers":{},"body":null}'
    record = run.wait_for_log(r"^Ulvanto tunnel: failed to read response body for req-cut: .+")
    assert record.level == "ERROR"
    assert not any(r.message.startswith("Ulvanto tunnel: forward failed") for r in run.records)


def test_answer_above_the_size_limit_is_replaced_by_502(agent, engine_socket, cloud, tunnel_broker, target, sandbox):
    big, too_big = b"a" * 17_000_000, b"b" * 18_000_000
    target.set_reply("GET", "/big", Reply(body=big))
    target.set_reply("GET", "/too-big", Reply(body=too_big))
    run, consumer, producer = start_tunnel(agent, tunnel_broker)
    base = f"http://{sandbox.api.addr}:{TARGET_PORT}"
    consumer.send_text(request_frame("m-big", "big", base, path="/big"))
    # A bound for slow machines only: the Debug build encodes the 17 MB body twice.
    _, answer = answer_of(producer, "big", timeout=120)
    assert base64.b64decode(answer["body"]) == big
    written = run.wait_for_log(r"^Ulvanto tunnel: writing large message to producer sink \((\d+) bytes, (\d+\.\d)MB\)$")
    size = int(written.message.split("(")[1].split(" ")[0])
    assert size <= LIMIT and written.message.endswith(f"{size / 1048576:.1f}MB)")

    consumer.send_text(request_frame("m-too-big", "too-big", base, path="/too-big"))
    payload, _ = answer_of(producer, "too-big", timeout=120)
    assert payload == '{"type":"response","request_id":"too-big","status":502,"headers":{},"body":null}'
    refused = run.wait_for_log(r"^Ulvanto tunnel: response too large \((\d+) bytes, limit 31457280\) for too-big, sending 502$")
    assert refused.level == "ERROR" and int(refused.message.split("(")[1].split(" ")[0]) > LIMIT
    assert consumer.texts() == [tunnel_ack("m-big"), tunnel_ack("m-too-big")]


@pytest.fixture
def endless_target(service_loop, sandbox) -> Iterator[str]:
    """A target whose answer body never ends: chunked on /chunked, with a Content-Length of 1 GB
    on /announced. It writes until the client hangs up."""

    async def answer(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        head = await reader.readuntil(b"\r\n\r\n")
        piece = b"e" * 65536
        try:
            if head.startswith(b"GET /chunked "):
                writer.write(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
                piece = b"%x\r\n%s\r\n" % (len(piece), piece)
            else:
                writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: 1000000000\r\n\r\n")
            while True:
                writer.write(piece)
                await writer.drain()
        except (ConnectionError, OSError):
            pass
        finally:
            writer.close()

    async def start() -> asyncio.Server:
        return await asyncio.start_server(answer, sandbox.api.addr, TARGET_PORT + 2)

    server = service_loop.run(start())
    yield f"http://{sandbox.api.addr}:{TARGET_PORT + 2}"

    async def stop() -> None:
        server.close()

    service_loop.run(stop())


@pytest.mark.parametrize("path", ["/chunked", "/announced"])
def test_endless_answer_stops_at_the_body_limit_and_gives_502(agent, engine_socket, cloud, tunnel_broker, endless_target, path):
    run, consumer, producer = start_tunnel(agent, tunnel_broker)
    consumer.send_text(request_frame("m-endless", "endless", endless_target, path=path))
    payload, _ = answer_of(producer, "endless", timeout=30)
    assert payload == '{"type":"response","request_id":"endless","status":502,"headers":{},"body":null}'
    refused = run.wait_for_log(r"^Ulvanto tunnel: response too large \((\d+) bytes, limit 31457280\) for endless, sending 502$")
    assert refused.level == "ERROR" and int(refused.message.split("(")[1].split(" ")[0]) > LIMIT
    assert not any(r.message.startswith(("Ulvanto tunnel: failed to read response body", "Ulvanto tunnel: forward failed"))
                   for r in run.records)  # fmt: skip
    assert not any(r.message.startswith("Ulvanto tunnel: sending response for endless") for r in run.records)


def test_frames_that_are_not_requests_are_not_forwarded(agent, engine_socket, cloud, tunnel_broker, target, sandbox):
    run, consumer, producer = start_tunnel(agent, tunnel_broker)
    response = {"type": "response", "request_id": "r", "status": 200, "headers": {}}
    consumer.send_text(json.dumps({"payload": "eyJ9", "messageId": "no-type"}))  # decodes to "{}"
    consumer.send_text("not an envelope")
    consumer.send_binary(request_frame("binary", "req-b", "http://127.0.0.1:9").encode())
    consumer.send_text(json.dumps({"payload": base64.b64encode(json.dumps(response).encode()).decode(), "messageId": "resp"}))
    assert consumer.wait_for_texts(1) == [tunnel_ack("resp")]
    # The acknowledgement can overtake the warning lines on their way through standard error.
    first = run.wait_for_log("^Ulvanto tunnel: failed to unwrap message: ")
    run.wait_for_log("^Ulvanto tunnel: failed to unwrap message: ", since=run.records.index(first) + 1)
    warnings = [r for r in run.records if r.message.startswith("Ulvanto tunnel: failed to unwrap message: ")]
    assert len(warnings) == 2 and all(r.level == "WARN" for r in warnings)

    target.set_reply("GET", "/after", Reply(body="still serving"))
    consumer.send_text(request_frame("after", "req-after", f"http://{sandbox.api.addr}:{TARGET_PORT}", path="/after"))
    _, answer = answer_of(producer, "req-after")
    assert answer["status"] == 200
    assert [c.number for c in tunnel_connections(tunnel_broker, CONSUMER_PATH)] == [consumer.number]
    assert [f.kind for f in producer.frames] == ["text"] and len(target.requests()) == 1


@pytest.mark.parametrize(
    "end, line",
    [
        ("producer-close", "Ulvanto tunnel: producer connection lost, reconnecting"),
        ("consumer-close", "Ulvanto tunnel: consumer closed"),
        ("consumer-drop", r"Ulvanto tunnel: (consumer stream ended|consumer error: .+)"),
    ],
)
def test_ended_connection_is_remade_after_one_second(agent, engine_socket, cloud, tunnel_broker, end, line):
    run, consumer, producer = start_tunnel(agent, tunnel_broker)
    mark = run.mark()
    which, how = end.split("-")
    getattr(consumer if which == "consumer" else producer, how)()
    ended = time.monotonic()
    run.wait_for_log(f"^{line}$", since=mark)
    run.wait_for_log(r"^Ulvanto tunnel disconnected, reconnecting in 1s\.\.\.$", level="INFO", since=mark)
    second = wait_for_tunnel(tunnel_broker, CONSUMER_PATH, 2)
    wait_for_tunnel(tunnel_broker, PRODUCER_PATH, 2)
    assert 0.9 <= second.requested_at - ended <= 3.0
    assert second.raw_query != consumer.raw_query, "a new authentication gives new tokens"
    for old in (consumer, producer):
        old.wait_closed(timeout=5)
    if end == "producer-close":
        run.wait_for_log(r"^Ulvanto tunnel: producer received Close frame: .+", level="WARN", since=mark)
        assert consumer.close_code is None, "the consumer is dropped without a close handshake"


def test_failed_connects_back_off_doubling(agent, engine_socket, cloud, tunnel_broker):
    tunnel_broker.refuse_upgrades(503, count=3, paths=lambda path: path == CONSUMER_PATH)
    run = agent(config=sample_config(agent_id=AGENT_ID))
    fourth = wait_for_tunnel(tunnel_broker, CONSUMER_PATH, timeout=30)
    attempts = tunnel_connections(tunnel_broker, CONSUMER_PATH)
    assert [c.refused_with for c in attempts] == [503, 503, 503, None] and attempts[-1] is fourth
    gaps = [b.requested_at - a.requested_at for a, b in zip(attempts, attempts[1:])]
    for gap, pause in zip(gaps, [1, 2, 4]):
        assert pause <= gap <= pause + 1.5, gaps
    assert len({c.raw_query for c in attempts}) == 4, "every attempt authenticates anew"
    failures = [r for r in run.records if r.message.startswith("Ulvanto tunnel: consumer connect failed: ")]
    assert len(failures) == 3 and all(r.level == "ERROR" and "tunnel-consumer-" not in r.message for r in failures)
    # Neither the URL nor the agent id in its path: the cause alone.
    assert all("broker.plovane.example" not in r.message and AGENT_ID not in r.message for r in failures), failures
    wait_for_tunnel(tunnel_broker, PRODUCER_PATH)


def test_autonomous_mode_keeps_a_live_tunnel_and_holds_back_new_ones(agent, engine_socket, cloud, tunnel_broker, target, sandbox):
    run, consumer, producer = start_tunnel(agent, tunnel_broker, env=DEBUG)
    cloud.set_reply("POST", AUTHENTICATE, Reply(status=500))
    run.wait_for_log(f"^{re.escape(AUTONOMOUS_LINE)}$")

    target.set_reply("GET", "/while-autonomous", Reply(body="served"))
    consumer.send_text(request_frame("m-a", "req-a", f"http://{sandbox.api.addr}:{TARGET_PORT}", path="/while-autonomous"))
    _, answer = answer_of(producer, "req-a")
    assert base64.b64decode(answer["body"]) == b"served"

    mark = run.mark()
    consumer.close()
    waiting = run.wait_for_log(r"^Ulvanto tunnel: autonomous mode, waiting\.\.\.$", level="DEBUG", since=mark, timeout=5)
    run.wait_for_log(r"^Ulvanto tunnel: autonomous mode, waiting\.\.\.$", since=run.records.index(waiting) + 1, timeout=7)
    assert len(tunnel_connections(tunnel_broker, CONSUMER_PATH)) == 1
    assert not any(r.message.startswith("Ulvanto tunnel: auth failed") for r in run.records[mark:])

    cloud.set_reply("POST", AUTHENTICATE, authenticated())
    wait_for_tunnel(tunnel_broker, CONSUMER_PATH, 2, timeout=20)


def test_empty_agent_id_never_starts_the_tunnel(agent, engine_socket, cloud, tunnel_broker):
    run = agent(config=sample_config(agent_id=""))
    record = run.wait_for_log("^Ulvanto tunnel: no agent_id configured, not starting$", timeout=15)
    assert record.level == "ERROR"
    run.wait_for_log(f"^{re.escape(ONLINE_LINE)}$")
    time.sleep(6)
    assert tunnel_connections(tunnel_broker, PRODUCER_PATH) == []
    assert not any(c.path.startswith("/ulvanto-requests-") for c in tunnel_broker.connections)
    assert not any(r.message.startswith("Ulvanto tunnel starting") for r in run.records)


def test_producer_that_stops_reading_is_replaced(agent, engine_socket, cloud, tunnel_broker, target, sandbox):
    target.set_reply("GET", "/big", Reply(status=200, body=b"z" * 8_000_000))
    run, consumer, producer = start_tunnel(agent, tunnel_broker)
    producer.stop_reading()
    base = f"http://{sandbox.api.addr}:{TARGET_PORT}"
    for number in range(1, 4):  # more than the socket buffers between the two take
        consumer.send_text(request_frame(f"msg-{number}", f"req-{number}", base, path="/big"))
    # Every write is bounded: the stalled one ends the producer and the tunnel is made anew.
    run.wait_for_log("^Ulvanto tunnel: producer sink write failed: WebSocket write timed out$", level="ERROR", timeout=60)
    run.wait_for_log("^Ulvanto tunnel: producer connection lost, reconnecting$", level="ERROR", timeout=5)
    wait_for_tunnel(tunnel_broker, CONSUMER_PATH, count=2, timeout=15)
    wait_for_tunnel(tunnel_broker, PRODUCER_PATH, count=2, timeout=15)
