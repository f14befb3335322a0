"""The TLS side shared by the stand-ins that serve HTTPS or WSS."""

from __future__ import annotations

import ssl
import threading

from harness.pki import ServerCert


class SwappableCertificate:
    """A server certificate that a test may swap between connections; records the server name
    each handshake asked for, and each handshake's TLS object (whether it resumed a session is
    known once it has finished). The class using it sets `_cert`, `_changed` (a Condition),
    `_server_names` and `_handshakes` (lists)."""

    _cert: ServerCert | None
    _changed: threading.Condition
    _server_names: list[str | None]
    _handshakes: list[ssl.SSLObject]

    def handshakes(self) -> tuple[int, int]:
        """Full and resumed TLS handshakes that have finished so far (each is recorded when it
        begins, before the server answers it)."""
        with self._changed:
            finished = [o for o in self._handshakes if o.version() is not None]
        resumed = sum(1 for o in finished if o.session_reused)
        return len(finished) - resumed, resumed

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
