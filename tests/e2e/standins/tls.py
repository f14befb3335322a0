"""The server side shared by the stand-ins that serve HTTP, HTTPS or WSS with aiohttp."""

from __future__ import annotations

import asyncio
import ssl
import threading

from aiohttp import web

from harness.pki import ServerCert


class TlsStandIn:
    """An aiohttp server on `addr`:`port` that hands every request to `_handle`, over TLS with a
    certificate a test may swap between connections (plain HTTP when given none). Records the
    server name each handshake asked for, and each handshake's TLS object (whether it resumed a
    session is known once it has finished).

    `_changed` guards the recordings of the stand-in and its subclass and wakes their waiters;
    `_stopping` is set when the server stops, for handlers that hold a request until then.
    Subclasses set `methods` (the methods routed to `_handle`) and `client_max_size` as needed.
    Start and stop run on the service loop."""

    methods = "*"
    client_max_size = 1024 * 1024

    def __init__(self, addr: str, port: int, cert: ServerCert | None):
        self.addr = addr
        self.port = port
        self._cert = cert
        self._changed = threading.Condition()
        self._server_names: list[str | None] = []
        self._handshakes: list[ssl.SSLObject] = []
        self._stopping = asyncio.Event()
        self._runner: web.AppRunner | None = None
        self._loop: asyncio.AbstractEventLoop | None = None

    # --- certificates (any thread) ---

    def use_certificate(self, cert: ServerCert) -> None:
        """New TLS connections are offered `cert` from now on."""
        with self._changed:
            self._cert = cert

    @property
    def tls_server_names(self) -> list[str | None]:
        """The SNI name of every TLS handshake the server started (None: the client sent none)."""
        with self._changed:
            return list(self._server_names)

    def handshakes(self) -> tuple[int, int]:
        """Full and resumed TLS handshakes that have finished so far (each is recorded when it
        begins, before the server answers it)."""
        with self._changed:
            finished = [o for o in self._handshakes if o.version() is not None]
        resumed = sum(1 for o in finished if o.session_reused)
        return len(finished) - resumed, resumed

    # --- life (on the service loop) ---

    async def start(self) -> None:
        self._loop = asyncio.get_running_loop()
        app = web.Application(client_max_size=self.client_max_size)
        app.router.add_route(self.methods, "/{tail:.*}", self._handle)
        self._runner = web.AppRunner(app, access_log=None, handle_signals=False)
        await self._runner.setup()
        site = web.TCPSite(
            self._runner, self.addr, self.port, ssl_context=self._tls_context(), shutdown_timeout=0.5, reuse_address=True
        )
        await site.start()

    async def stop(self) -> None:
        self._stopping.set()
        if self._runner is not None:
            await self._runner.cleanup()
            self._runner = None

    # --- inside ---

    async def _handle(self, request: web.BaseRequest) -> web.StreamResponse:
        raise NotImplementedError

    def _tls_context(self) -> ssl.SSLContext | None:
        if self._cert is None:
            return None
        base = self._cert.server_context()

        def choose(ssl_object: ssl.SSLObject, server_name: str | None, _: ssl.SSLContext) -> None:
            with self._changed:
                self._server_names.append(server_name)
                self._handshakes.append(ssl_object)
                chosen = self._cert
                self._changed.notify_all()
            if chosen is not None:
                ssl_object.context = chosen.server_context()

        base.sni_callback = choose
        return base
