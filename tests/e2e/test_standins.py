"""The stand-in cloud and broker do what the agent-facing tests rely on, checked with plain Python
clients that trust only the test CA (as the agent does)."""

import asyncio
import http.client
import json
import ssl
import time

import aiohttp
import pytest
import yarl

from standins.cloud import AUTHENTICATE, PROGRAMS, Reply


@pytest.fixture
def client_context(pki) -> ssl.SSLContext:
    return ssl.create_default_context(cafile=str(pki.trusted.cert_path))


def https(sandbox, context, timeout: float = 5.0, port: int = 443) -> http.client.HTTPSConnection:
    return http.client.HTTPSConnection(sandbox.api.host, port, context=context, timeout=timeout)


def send(connection, method: str, target: str, body: bytes | None = None, headers=()) -> http.client.HTTPResponse:
    connection.putrequest(method, target, skip_accept_encoding=True)
    for name, value in headers:
        connection.putheader(name, value)
    if body is not None:
        connection.putheader("Content-Length", str(len(body)))
    connection.endheaders(body)
    return connection.getresponse()


def test_cloud_records_requests_as_sent(cloud, sandbox, client_context):
    connection = https(sandbox, client_context)
    headers = [("content-TYPE", "application/json"), ("Accept", "application/json"), ("X-Second", "2")]
    response = send(connection, "POST", "/agent/some/path?b=%2B1&a=x%2Fy", b'{"k":1}', headers)
    assert response.status == 404
    [record] = cloud.requests()
    assert (record.method, record.target, record.path) == ("POST", "/agent/some/path?b=%2B1&a=x%2Fy", "/agent/some/path")
    assert record.query == [("b", "+1"), ("a", "x/y")]
    names = record.header_names()
    assert names[names.index("content-TYPE"):] == ["content-TYPE", "Accept", "X-Second", "Content-Length"]
    assert record.header("content-type") == "application/json"
    assert record.body == b'{"k":1}'
    assert cloud.tls_server_names == [sandbox.api.host]


def test_cloud_defaults_and_scripted_replies(cloud, sandbox, client_context):
    connection = https(sandbox, client_context)
    first = json.loads(send(connection, "POST", AUTHENTICATE, b"{}").read())
    second = json.loads(send(connection, "POST", AUTHENTICATE, b"{}").read())
    assert first["commandAndControlChannel"]["token"] != second["commandAndControlChannel"]["token"]
    assert set(first) == {"commandAndControlChannel", "ulvantoTunnel"}
    assert json.loads(send(connection, "GET", PROGRAMS).read()) == {"programs": []}

    cloud.set_reply("GET", PROGRAMS, Reply(status=503, body="down", headers=[("X-Why", "test")]))
    cloud.queue("GET", PROGRAMS, Reply.json({"programs": [1]}, status=201), Reply(status=418))
    answers = []
    for _ in range(3):
        response = send(connection, "GET", PROGRAMS)
        answers.append((response.status, response.read(), response.getheader("X-Why")))
    assert answers == [(201, b'{"programs": [1]}', None), (418, b"", None), (503, b"down", "test")]
    assert [r.reply_body for r in cloud.requests("GET", PROGRAMS)][-3:] == [b'{"programs": [1]}', b"", b"down"]

    cloud.set_reply("POST", AUTHENTICATE, Reply.redirect("https://elsewhere.example/x"))
    response = send(connection, "POST", AUTHENTICATE, b"{}")
    assert (response.status, response.getheader("Location")) == (307, "https://elsewhere.example/x")


def test_cloud_delay_stall_and_hang_up(cloud, sandbox, client_context):
    cloud.set_reply("GET", "/slow", Reply(status=200, body="late", delay=1.0))
    started = time.monotonic()
    assert send(https(sandbox, client_context), "GET", "/slow").read() == b"late"
    assert time.monotonic() - started >= 1.0

    cloud.set_reply("GET", "/stall", Reply.stalled())
    with pytest.raises(TimeoutError):
        send(https(sandbox, client_context, timeout=1.5), "GET", "/stall")
    assert len(cloud.wait_for_requests("GET", "/stall")) == 1

    cloud.set_reply("GET", "/hang-up", Reply.hung_up())
    with pytest.raises((http.client.RemoteDisconnected, ConnectionError, ssl.SSLError)):
        send(https(sandbox, client_context), "GET", "/hang-up")


@pytest.mark.parametrize("which", ["untrusted", "mismatched"])
def test_cloud_certificate_swap_is_refused_by_a_verifying_client(cloud, pki, sandbox, client_context, which):
    cloud.use_certificate(
        pki.untrusted_server_cert(sandbox.api.host) if which == "untrusted" else pki.mismatched_server_cert()
    )
    with pytest.raises(ssl.SSLCertVerificationError):
        send(https(sandbox, client_context), "GET", PROGRAMS)
    assert cloud.requests() == []
    assert cloud.tls_server_names == [sandbox.api.host]


def test_other_origins(start_cloud, sandbox, client_context):
    plain = start_cloud(port=80, tls=False, routes=False)
    other_port = start_cloud(port=8443)
    connection = http.client.HTTPConnection(sandbox.api.host, 80, timeout=5)
    assert send(connection, "GET", PROGRAMS).status == 404
    assert send(https(sandbox, client_context, port=8443), "GET", PROGRAMS).status == 200
    assert len(plain.requests()) == 1 and len(other_port.requests()) == 1


# --- broker ---


async def ws_session(sandbox, pki, path: str, actions):
    context = ssl.create_default_context(cafile=str(pki.trusted.cert_path))
    async with aiohttp.ClientSession(timeout=aiohttp.ClientTimeout(total=15, sock_read=2)) as session:
        async with session.ws_connect(
            yarl.URL(f"wss://{sandbox.broker.host}{path}", encoded=True), ssl=context, autoping=False, autoclose=False, timeout=5
        ) as ws:
            return await actions(ws)


def test_broker_records_target_and_frames(broker, sandbox, pki, service_loop):
    path = "/ws/v2/consumer/persistent/t/n/topic/Sub0123456?subscriptionType=Key_Shared&receiverQueueSize=50&token=a%2Bb%2Fc"

    async def actions(ws):
        await ws.send_str('{"ack":true,"messageId":"m-1"}')
        await ws.ping(b"")
        pong = await ws.receive(timeout=5)
        return pong

    pong = service_loop.run(ws_session(sandbox, pki, path, actions))
    assert pong.type == aiohttp.WSMsgType.PONG
    [connection] = broker.connections
    assert connection.target == path
    assert connection.path == "/ws/v2/consumer/persistent/t/n/topic/Sub0123456"
    assert connection.subscription == "Sub0123456"
    assert connection.raw_query == "subscriptionType=Key_Shared&receiverQueueSize=50&token=a%2Bb%2Fc"
    assert connection.query == [("subscriptionType", "Key_Shared"), ("receiverQueueSize", "50"), ("token", "a+b/c")]
    assert connection.wait_for_texts(1) == ['{"ack":true,"messageId":"m-1"}']
    assert len(connection.wait_for_pings(1)) == 1 and connection.ping_payloads == [b""]
    connection.wait_closed()


def test_broker_pushes_frames_and_controls_pongs(broker, sandbox, pki, service_loop):
    broker.answer_pings({2})

    async def actions(ws):
        deadline = time.monotonic() + 10
        while not broker.opened():
            assert time.monotonic() < deadline
            await asyncio.sleep(0.01)
        received = []
        for _ in range(3):
            await ws.ping(b"")
        # Wait and push from another thread, as a test does.
        connection = broker.opened()[0]
        await asyncio.get_running_loop().run_in_executor(None, connection.wait_for_pings, 3)
        await asyncio.get_running_loop().run_in_executor(None, connection.send_text, "pushed")
        while True:
            message = await ws.receive(timeout=2)
            received.append((message.type, message.data))
            if message.type == aiohttp.WSMsgType.TEXT:
                break
        return received

    received = service_loop.run(ws_session(sandbox, pki, "/any/path", actions))
    assert [kind for kind, _ in received] == [aiohttp.WSMsgType.PONG, aiohttp.WSMsgType.TEXT]
    assert received[-1][1] == "pushed"
    assert broker.connections[0].pongs_sent == 1


def test_broker_refuses_stalls_closes_and_drops(broker, sandbox, pki, service_loop):
    broker.refuse_upgrades(403, count=1)
    with pytest.raises(aiohttp.WSServerHandshakeError) as refused:
        service_loop.run(ws_session(sandbox, pki, "/refused", lambda ws: asyncio.sleep(0)))
    assert refused.value.status == 403
    assert broker.connections[0].refused_with == 403

    async def wait_for_end(ws):
        return await ws.receive(timeout=10)

    def open_then(act) -> aiohttp.WSMessage:
        future = asyncio.run_coroutine_threadsafe(ws_session(sandbox, pki, "/ends", wait_for_end), service_loop.loop)
        connection = broker.wait_for_opened(len(broker.opened()) + 1)
        act(connection)
        return future.result(15)

    closed = open_then(lambda connection: connection.close(4000))
    assert closed.type == aiohttp.WSMsgType.CLOSE and closed.data == 4000
    dropped = open_then(lambda connection: connection.drop())
    assert dropped.type in (aiohttp.WSMsgType.CLOSED, aiohttp.WSMsgType.ERROR)
    broker.opened()[-1].wait_closed()

    broker.stall_upgrades()
    with pytest.raises((asyncio.TimeoutError, aiohttp.ServerTimeoutError)):
        service_loop.run(ws_session(sandbox, pki, "/stalled", lambda ws: asyncio.sleep(0)))
    assert broker.connections[-1].path == "/stalled" and broker.connections[-1].opened_at is None


def test_broker_records_client_close(broker, sandbox, pki, service_loop):
    async def actions(ws):
        await ws.close(code=4001)

    service_loop.run(ws_session(sandbox, pki, "/bye", actions))
    connection = broker.connections[0]
    connection.wait_closed()
    assert connection.close_code == 4001
