"""The TLS side shared by the stand-ins that serve HTTPS or WSS."""

from __future__ import annotations

import ssl
import threading

from harness.pki import ServerCert


class SwappableCertificate:
    """A server certificate that a test may swap between connections; records the server name
    each handshake asked for. The class using it sets `_cert`, `_changed` (a Condition) and
    `_server_names` (a list)."""

    _cert: ServerCert | None
    _changed: threading.Condition
    _server_names: list[str | None]

    def _tls_context(self) -> ssl.SSLContext | None:
        if self._cert is None:
            return None
        base = self._cert.server_context()

        def choose(ssl_object: ssl.SSLObject, server_name: str | None, _: ssl.SSLContext) -> None:
            with self._changed:
                self._server_names.append(server_name)
                chosen = self._cert
                self._changed.notify_all()
            if chosen is not None:
                ssl_object.context = chosen.server_context()

        base.sni_callback = choose
        return base
