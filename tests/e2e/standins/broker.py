"""The cloud's message broker in the Pulsar WebSocket consumer form: an aiohttp WebSocket server
(wss by default) that accepts any path, so the topic and subscription come verbatim from the
client's URL.

Each upgrade request becomes a `BrokerConnection` in `connections` (refused ones too), with its
request target, the received frames and pings with their times (`time.monotonic()`), and ways to
push text frames, flood it with pings, stop reading it, close or drop it. The broker answers pings with pongs unless `answer_pings`
says otherwise; `refuse_upgrades(status)` and `stall_upgrades()` make later upgrades fail;
`answer_texts(policy)` answers received texts (a producer endpoint's receipts).

All methods may be called from any thread; those that act on a connection run on the loop the
broker serves on and wait for it.
"""

import asyncio
import socket
import time
from collections.abc import Callable
from dataclasses import dataclass
from urllib.parse import parse_qsl, unquote

from aiohttp import WSMsgType, web

from harness.pki import ServerCert
from harness.waiting import wait_until
from standins.tls import TlsStandIn


@dataclass
class Frame:
    kind: str  # "text", "binary", "pong", "close"
    data: str | bytes
    at: float


class BrokerConnection:
    def __init__(self, broker: "BrokerStandIn", request: web.BaseRequest, number: int):
        self._broker = broker
        self.number = number  # 1 for the broker's first upgrade request
        self.target = request.raw_path  # path and query as sent
        self.raw_path, _, self.raw_query = self.target.partition("?")
        self.path = unquote(self.raw_path)
        self.query = parse_qsl(self.raw_query, keep_blank_values=True)  # decoded pairs in order
        self.headers = [(k.decode("latin-1"), v.decode("latin-1")) for k, v in request.raw_headers]
        self.requested_at = time.monotonic()
        ssl_object = request.transport.get_extra_info("ssl_object") if request.transport else None
        self.tls_resumed = ssl_object is not None and ssl_object.session_reused  # the handshake is done by now
        self.refused_with: int | None = None  # the status of a refused upgrade
        self.opened_at: float | None = None
        self.closed_at: float | None = None
        self.close_code: int | None = None  # set when the client sent a close frame
        self.frames: list[Frame] = []  # received, in order (pings are in `pings`)
        self.pings: list[float] = []
        self.ping_payloads: list[bytes] = []
        self.pongs_sent = 0
        self._request = request
        self._ws: web.WebSocketResponse | None = None
        self._closed_by_us = asyncio.Event()
        self._prepared = asyncio.Event()  # the upgrade answer has gone out
        self._reading = asyncio.Event()
        self._reading.set()

    @property
    def subscription(self) -> str:
        """The last segment of the path: the subscription name in the consumer form."""
        return self.path.rsplit("/", 1)[-1]

    @property
    def is_open(self) -> bool:
        return self.opened_at is not None and self.closed_at is None

    def texts(self) -> list[str]:
        with self._broker._changed:
            return [f.data for f in self.frames if f.kind == "text"]

    def text_frames(self) -> list[Frame]:
        with self._broker._changed:
            return [f for f in self.frames if f.kind == "text"]

    def ping_times(self) -> list[float]:
        with self._broker._changed:
            return list(self.pings)

    # --- waiting ---

    def wait_for_texts(self, count: int, timeout: float = 10.0) -> list[str]:
        self._broker._wait(lambda: len(self.texts()) >= count, timeout, f"{count} text frames on connection {self.number}")
        return self.texts()[:count]

    def wait_for_text(self, text: str, timeout: float = 10.0) -> list[str]:
        """Every text received up to and including the first one equal to `text`."""
        self._broker._wait(lambda: text in self.texts(), timeout, f"the text {text!r} on connection {self.number}")
        texts = self.texts()
        return texts[: texts.index(text) + 1]

    def wait_for_pings(self, count: int, timeout: float = 10.0) -> list[float]:
        self._broker._wait(lambda: len(self.pings) >= count, timeout, f"{count} pings on connection {self.number}")
        return self.ping_times()[:count]

    def wait_for_frames(self, kind: str, count: int, timeout: float = 10.0) -> list[Frame]:
        def enough() -> bool:
            return len([f for f in self.frames if f.kind == kind]) >= count

        self._broker._wait(enough, timeout, f"{count} {kind} frames on connection {self.number}")
        with self._broker._changed:
            return [f for f in self.frames if f.kind == kind][:count]

    def wait_closed(self, timeout: float = 10.0) -> float:
        self._broker._wait(lambda: self.closed_at is not None, timeout, f"the end of connection {self.number}")
        assert self.closed_at is not None
        return self.closed_at

    # --- acting ---

    def send_text(self, text: str) -> None:
        self._broker._call(self._ws_call(lambda ws: ws.send_str(text)))

    def send_binary(self, data: bytes) -> None:
        self._broker._call(self._ws_call(lambda ws: ws.send_bytes(data)))

    def send_ping(self, payload: bytes = b"") -> None:
        """A ping to the client; its pong shows up in `frames`."""
        self._broker._call(self._ws_call(lambda ws: ws.ping(payload)))

    def flood_pings(self, count: int) -> None:
        """`count` pings back to back, as fast as the connection takes them."""

        async def flood(ws: web.WebSocketResponse) -> None:
            for _ in range(count):
                await ws.ping(b"flood")

        self._broker._call(self._ws_call(flood))

    def stop_reading(self) -> None:
        """Reads nothing more from the client: once the socket buffers are full, its writes stall."""
        self._broker._call(self._stop_reading())

    def close(self, code: int = 1000) -> None:
        """Closes with a close handshake."""
        self._broker._call(self._close(code))

    def drop(self) -> None:
        """Ends the TCP connection without a close frame."""
        self._broker._call(self._drop())

    async def _ws_call(self, action) -> None:
        assert self._ws is not None, f"connection {self.number} was never opened"
        await self._prepared.wait()
        await action(self._ws)

    async def _stop_reading(self) -> None:
        self._reading.clear()
        transport = self._request.transport
        if transport is None:
            return
        # The server's own frame parser stops taking bytes too, and the receive buffer is pinned
        # small: while a parser still reads, the kernel grows that buffer to tens of MiB.
        sock = transport.get_extra_info("socket")
        if sock is not None:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
        transport.pause_reading()

    async def _close(self, code: int) -> None:
        assert self._ws is not None
        await self._prepared.wait()
        try:
            await self._ws.close(code=code)
        finally:
            self._closed_by_us.set()

    async def _drop(self) -> None:
        assert self._request.transport is not None
        self._request.transport.abort()


class BrokerStandIn(TlsStandIn):
    methods = "GET"

    def __init__(
        self, addr: str, port: int = 443, cert: ServerCert | None = None, hidden: Callable[[str], bool] | None = None
    ):
        """`hidden` picks, by decoded path, upgrade requests that are always accepted and served
        but kept out of `connections` and the waits; they are in `hidden_connections`."""
        super().__init__(addr, port, cert)
        self._connections: list[BrokerConnection] = []
        self._hidden = hidden
        self._hidden_connections: list[BrokerConnection] = []
        self._answer: Callable[[BrokerConnection, int], bool] = lambda _connection, _number: True
        self._refusal: int | None = None
        self._refusals_left: int | None = None
        self._refused_paths: Callable[[str], bool] | None = None
        self._text_answer: Callable[[BrokerConnection, str], str | None] | None = None
        self._stall = False
        self.on_text: Callable[[BrokerConnection, str], None] | None = None  # called for every text received

    # --- scripting ---

    def answer_pings(self, policy: bool | set[int] | Callable[[BrokerConnection, int], bool]) -> None:
        """True: answer every ping; False: none; a set: only the pings with these numbers on each
        connection (1 for its first ping); a callable(connection, number) decides per ping."""
        if callable(policy):
            decide = policy
        elif isinstance(policy, bool):
            decide = lambda _connection, _number: policy  # noqa: E731
        else:
            numbers = set(policy)
            decide = lambda _connection, number: number in numbers  # noqa: E731
        with self._changed:
            self._answer = decide

    def refuse_upgrades(
        self, status: int | None = 403, count: int | None = None, paths: Callable[[str], bool] | None = None
    ) -> None:
        """Answers later upgrade requests with `status` instead of 101 (the next `count` only,
        or all when None); `paths` limits this to the requests whose decoded path it accepts.
        None accepts again."""
        with self._changed:
            self._refusal = status
            self._refusals_left = count
            self._refused_paths = paths

    def answer_texts(self, policy: Callable[[BrokerConnection, str], str | None] | None) -> None:
        """Answers every text frame received with the text policy(connection, text) returns, if
        any, as a producer endpoint answers each published message with its receipt."""
        with self._changed:
            self._text_answer = policy

    def stall_upgrades(self, stall: bool = True) -> None:
        """Later upgrade requests get no answer at all."""
        with self._changed:
            self._stall = stall

    # --- recordings ---

    @property
    def connections(self) -> list[BrokerConnection]:
        """Every upgrade request so far, in order, refused ones included."""
        with self._changed:
            return list(self._connections)

    @property
    def hidden_connections(self) -> list[BrokerConnection]:
        """The upgrade requests that `hidden` picked, in order."""
        with self._changed:
            return list(self._hidden_connections)

    def opened(self) -> list[BrokerConnection]:
        """The connections that were upgraded."""
        with self._changed:
            return [c for c in self._connections if c.opened_at is not None]

    def wait_for_connection(self, number: int = 1, timeout: float = 10.0) -> BrokerConnection:
        """The `number`-th upgrade request (1 for the first), refused or not; for an accepted one,
        returns once it is open."""

        def arrived() -> bool:
            if len(self._connections) < number:
                return False
            c = self._connections[number - 1]
            return c.opened_at is not None or c.refused_with is not None or c.closed_at is not None or self._stall

        self._wait(arrived, timeout, f"upgrade request {number}")
        return self.connections[number - 1]

    def wait_for_opened(self, count: int = 1, timeout: float = 10.0) -> BrokerConnection:
        """The `count`-th connection that was upgraded."""
        self._wait(lambda: len(self.opened()) >= count, timeout, f"{count} open connections")
        return self.opened()[count - 1]

    # --- inside ---

    def _wait(self, condition: Callable[[], bool], timeout: float, what: str) -> None:
        def failure() -> str:
            summary = [(c.number, c.target, c.refused_with, c.opened_at is not None, c.closed_at is not None)
                       for c in self.connections]  # fmt: skip
            return f"no {what} within {timeout} s; connections: {summary}"

        wait_until(self._changed, condition, timeout, failure)

    def _call(self, coroutine) -> None:
        assert self._loop is not None
        asyncio.run_coroutine_threadsafe(coroutine, self._loop).result(10)

    def _note(self, change: Callable[[], None]) -> None:
        with self._changed:
            change()
            self._changed.notify_all()

    async def _handle(self, request: web.BaseRequest) -> web.StreamResponse:
        if self._hidden is not None and self._hidden(unquote(request.path)):
            with self._changed:
                connection = BrokerConnection(self, request, len(self._hidden_connections) + 1)
                self._hidden_connections.append(connection)
            return await self._serve(request, connection)
        with self._changed:
            connection = BrokerConnection(self, request, len(self._connections) + 1)
            self._connections.append(connection)
            refusal, stall = self._refusal, self._stall
            if self._refused_paths is not None and not self._refused_paths(connection.path):
                refusal = None
            if refusal is not None and self._refusals_left is not None:
                self._refusals_left -= 1
                if self._refusals_left <= 0:
                    self._refusal, self._refusals_left, self._refused_paths = None, None, None
            if refusal is not None:
                connection.refused_with = refusal
            self._changed.notify_all()
        if stall:
            await self._stopping.wait()
            return web.Response(status=503)
        if refusal is not None:
            return web.Response(status=refusal, text="upgrade refused by the stand-in broker")
        return await self._serve(request, connection)

    async def _serve(self, request: web.BaseRequest, connection: BrokerConnection) -> web.StreamResponse:
        ws = web.WebSocketResponse(autoping=False, heartbeat=None, max_msg_size=0)
        connection._ws = ws
        # Recorded before the 101 goes out, so the client never sees an upgrade that is not recorded yet.
        self._note(lambda: setattr(connection, "opened_at", time.monotonic()))
        await ws.prepare(request)
        connection._prepared.set()
        try:
            while True:
                await connection._reading.wait()
                message = await ws.receive()
                now = time.monotonic()
                if message.type == WSMsgType.PING:
                    with self._changed:
                        connection.pings.append(now)
                        connection.ping_payloads.append(message.data)
                        answer = self._answer(connection, len(connection.pings))
                        self._changed.notify_all()
                    if answer:
                        self._note(lambda: setattr(connection, "pongs_sent", connection.pongs_sent + 1))
                        await ws.pong(message.data)
                elif message.type in (WSMsgType.TEXT, WSMsgType.BINARY, WSMsgType.PONG):
                    kind = {WSMsgType.TEXT: "text", WSMsgType.BINARY: "binary", WSMsgType.PONG: "pong"}[message.type]
                    self._note(lambda: connection.frames.append(Frame(kind, message.data, now)))
                    if kind == "text" and self.on_text is not None:
                        self.on_text(connection, message.data)
                    with self._changed:
                        answer_text = self._text_answer
                    reply = answer_text(connection, message.data) if kind == "text" and answer_text else None
                    if reply is not None:
                        await ws.send_str(reply)
                elif message.type == WSMsgType.CLOSE:
                    self._note(lambda: connection.frames.append(Frame("close", message.data, now)))
                    self._note(lambda: setattr(connection, "close_code", message.data))
                    await ws.close()
                    break
                elif message.type == WSMsgType.CLOSING:  # our own close(): let it finish its handshake
                    await connection._closed_by_us.wait()
                    break
                else:  # CLOSED, ERROR: the connection is gone
                    break
        finally:
            self._note(lambda: setattr(connection, "closed_at", time.monotonic()))
        return ws
