"""The cloud's REST API: an aiohttp server (HTTPS by default) whose answers the test scripts per
method and path, and which records every request it receives.

Scripting: `set_reply(method, path, reply)` sets the default answer of a route, `queue(method,
path, *replies)` puts answers in front of it (used once each, in order). A route without either
answers 404. Every route starts with the defaults of `DEFAULT_ROUTES`.

Recordings: `requests(method, path)` and `wait_for_requests(...)` return `RecordedRequest`s in
order of arrival, with the raw headers (original case and order), the body bytes, the arrival
time (`time.monotonic()`), the connection it came on and the reply that was chosen.

Certificates: `use_certificate(cert)` changes the certificate presented to new connections; the
server name each TLS client asked for (SNI) is kept in `tls_server_names`.
"""

import asyncio
import json
import time
import weakref
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import Any
from urllib.parse import parse_qsl

from aiohttp import web

from harness.pki import ServerCert
from harness.waiting import wait_until
from standins.tls import TlsStandIn

AUTHENTICATE = "/agent/authenticate"
PROGRAMS = "/agent/authenticated/programs"
ADD_BUILD_LOG = "/agent/authenticated/builds/add-log"
SET_STATUS_FAILED = "/agent/authenticated/builds/set-status/failed"
SET_STATUS_COMPLETED = "/agent/authenticated/builds/set-status/completed"
CHANNEL_GRANTS = "/agent/authenticated/web-socket-channels"
REPORT_STATUS = "/agent/authenticated/programs/report-status"
LOCAL_STATE = "/agent/authenticated/local-state"
WIREGUARD_CONFIG = "/agent/authenticated/quell-moor/config"
RELAY_CHANGES_COMPLETED = "/agent/authenticated/relays/notify-associated-relay-changes-are-completed"

COMMAND_CHANNEL = "ws/v2/consumer/persistent/plovane/command-and-control/e2e-agent-0001"


@dataclass
class RecordedRequest:
    method: str
    target: str  # path and query as sent
    path: str  # decoded path
    query: list[tuple[str, str]]  # decoded pairs in order
    headers: list[tuple[str, str]]  # as sent: original case and order
    body: bytes
    at: float  # time.monotonic() at arrival
    number: int  # 1 for the first request of the stand-in
    connection: int = 0  # 1 for the first connection of the stand-in
    reply: "Reply | None" = None
    reply_body: bytes = b""

    def header(self, name: str) -> str | None:
        """The value of the first header called `name` (case-insensitive)."""
        return next((v for k, v in self.headers if k.lower() == name.lower()), None)

    def header_names(self) -> list[str]:
        return [k for k, _ in self.headers]

    def json(self) -> Any:
        """The body as JSON, objects as lists of (key, value) pairs so key order and duplicates show."""
        return json.loads(self.body, object_pairs_hook=list)

    def reply_json(self) -> Any:
        return json.loads(self.reply_body)


Body = bytes | str | dict | list | None | Callable[[RecordedRequest], "bytes | str | dict | list | None"]


@dataclass
class Reply:
    """One answer. `body`: bytes and str are sent as they are, dict and list as JSON (with the
    Content-Type application/json unless `headers` name one), a callable is called with the
    request and its result sent the same way. `delay` waits before answering. `stall` accepts the
    request and never answers (until the client gives up or the stand-in stops). `hang_up` closes
    the connection without answering. `chunked` sends the body in chunked framing, without a
    Content-Length, `repeat` times over (streamed: a long answer is never held whole)."""

    status: int = 200
    body: Body = None
    headers: Sequence[tuple[str, str]] = ()
    delay: float = 0.0
    stall: bool = False
    hang_up: bool = False
    chunked: bool = False
    repeat: int = 1

    @staticmethod
    def json(value: Any, status: int = 200, **kwargs: Any) -> "Reply":
        return Reply(status=status, body=json.dumps(value), headers=[("Content-Type", "application/json")], **kwargs)

    @staticmethod
    def redirect(location: str, status: int = 307) -> "Reply":
        return Reply(status=status, headers=[("Location", location)])

    @staticmethod
    def stalled() -> "Reply":
        return Reply(stall=True)

    @staticmethod
    def hung_up() -> "Reply":
        return Reply(hang_up=True)


def authenticate_body(
    number: int,
    channel: str = COMMAND_CHANNEL,
    token: str | None = None,
    terminal_tunnel: dict | None | str = "absent",
) -> dict:
    """A valid authenticate reply; tokens carry `number`, so each reply's tokens are its own.
    `terminal_tunnel`: "absent" leaves the key out, None sends null, a dict sends it."""
    body: dict[str, Any] = {
        "commandAndControlChannel": {"channel": channel, "token": token or f"cc-token-{number:04d}"},
        "ulvantoTunnel": {"consumerToken": f"tunnel-consumer-{number:04d}", "producerToken": f"tunnel-producer-{number:04d}"},
    }
    if terminal_tunnel != "absent":
        body["terminalTunnel"] = terminal_tunnel
    return body


def authenticated(**kwargs: Any) -> Reply:
    """The answer to a valid identity: 200 with fresh tokens for each request (see authenticate_body)."""
    return Reply(body=lambda request: authenticate_body(request.number, **kwargs), headers=[("Content-Type", "application/json")])


def default_routes() -> dict[tuple[str, str], Reply]:
    ok = Reply(status=200)
    return {
        ("POST", AUTHENTICATE): authenticated(),
        ("GET", PROGRAMS): Reply.json({"programs": []}),
        ("POST", ADD_BUILD_LOG): ok,
        ("POST", SET_STATUS_FAILED): ok,
        ("POST", SET_STATUS_COMPLETED): ok,
        ("GET", CHANNEL_GRANTS): Reply.json([]),
        ("POST", REPORT_STATUS): ok,
        ("POST", LOCAL_STATE): ok,
        ("POST", RELAY_CHANGES_COMPLETED): ok,
    }


class CloudStandIn(TlsStandIn):
    client_max_size = 64 * 1024 * 1024

    def __init__(self, addr: str, port: int = 443, cert: ServerCert | None = None, routes: bool = True):
        """Serves on `addr`:`port`, over TLS with `cert` (plain HTTP when None). `routes` False
        starts without the default routes (every request answers 404)."""
        super().__init__(addr, port, cert)
        self._defaults: dict[tuple[str, str], Reply] = default_routes() if routes else {}
        self._queues: dict[tuple[str, str], list[Reply]] = {}
        self._requests: list[RecordedRequest] = []
        self._close_connections = False
        self._connections: weakref.WeakKeyDictionary[asyncio.BaseTransport, int] = weakref.WeakKeyDictionary()
        self._connections_seen = 0

    # --- scripting (any thread) ---

    def set_reply(self, method: str, path: str, reply: Reply) -> None:
        with self._changed:
            self._defaults[(method, path)] = reply

    def queue(self, method: str, path: str, *replies: Reply) -> None:
        with self._changed:
            self._queues.setdefault((method, path), []).extend(replies)

    def close_connections(self, close: bool = True) -> None:
        """Ends every connection after its answer ("Connection: close") instead of keeping it."""
        with self._changed:
            self._close_connections = close

    # --- recordings (any thread) ---

    def requests(self, method: str | None = None, path: str | None = None) -> list[RecordedRequest]:
        with self._changed:
            return [r for r in self._requests if _matches(r, method, path)]

    def wait_for_requests(
        self, method: str | None = None, path: str | None = None, count: int = 1, timeout: float = 10.0
    ) -> list[RecordedRequest]:
        """The first `count` matching requests, once that many have arrived (answered or not)."""
        wait_until(
            self._changed,
            lambda: len(self.requests(method, path)) >= count,
            timeout,
            lambda: f"{len(self.requests(method, path))} of {count} {method or '*'} {path or '*'} requests within "
            f"{timeout} s; all requests: {[(r.method, r.target) for r in self.requests()]}",
        )
        return self.requests(method, path)[:count]

    # --- inside ---

    async def _handle(self, request: web.BaseRequest) -> web.StreamResponse:
        body = await request.read()
        assert request.transport is not None
        with self._changed:
            connection = self._connections.get(request.transport)
            if connection is None:
                self._connections_seen += 1
                connection = self._connections[request.transport] = self._connections_seen
            record = RecordedRequest(
                method=request.method,
                target=request.raw_path,
                path=request.path,
                query=parse_qsl(request.rel_url.raw_query_string, keep_blank_values=True),
                headers=[(k.decode("latin-1"), v.decode("latin-1")) for k, v in request.raw_headers],
                body=body,
                at=time.monotonic(),
                number=len(self._requests) + 1,
                connection=connection,
            )
            key = (request.method, request.path)
            queued = self._queues.get(key)
            reply = queued.pop(0) if queued else self._defaults.get(key, Reply(status=404))
            record.reply = reply
            self._requests.append(record)
            self._changed.notify_all()

        if reply.stall:
            await self._stopping.wait()
            reply = Reply(hang_up=True)
        if reply.delay:
            await asyncio.sleep(reply.delay)
        if reply.hang_up:
            assert request.transport is not None
            request.transport.abort()
            # The handler must still return something; nothing reaches the closed connection.
            return web.Response(status=204)

        payload = reply.body(record) if callable(reply.body) else reply.body
        headers = list(reply.headers)
        if isinstance(payload, (dict, list)):
            payload = json.dumps(payload)
            if not any(k.lower() == "content-type" for k, _ in headers):
                headers.append(("Content-Type", "application/json"))
        data = payload.encode() if isinstance(payload, str) else (payload or b"")
        with self._changed:
            record.reply_body = data
        response = web.StreamResponse(status=reply.status) if reply.chunked else web.Response(status=reply.status, body=data)
        for name, value in headers:
            response.headers.add(name, value)
        with self._changed:
            if self._close_connections:
                response.force_close()
        if reply.chunked:
            assert isinstance(response, web.StreamResponse)
            response.enable_chunked_encoding()
            await response.prepare(request)
            try:
                for _ in range(reply.repeat):
                    await response.write(data)
                await response.write_eof()
            except ConnectionError:
                pass  # the client stopped reading
        return response


def _matches(record: RecordedRequest, method: str | None, path: str | None) -> bool:
    return (method is None or record.method == method) and (path is None or record.path == path)
