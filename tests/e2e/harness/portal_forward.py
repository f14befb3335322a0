"""The agent's portal reached from outside the sandbox: each connection accepted on a listening
socket that was made on the host (listen_on_host.py hands it over) is joined to a fresh
connection to the portal on the sandbox's loopback, bytes copied both ways until both ends
are done."""

import asyncio
import contextlib
import os
import socket


async def _copy(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
    """Copies until the reader's end, then passes the end on."""
    try:
        while data := await reader.read(65536):
            writer.write(data)
            await writer.drain()
        if writer.can_write_eof():
            writer.write_eof()
    except OSError:
        writer.transport.abort()


class PortalForward:
    def __init__(self, listener: socket.socket, portal_port: int):
        self.listener = listener
        self.portal_port = portal_port
        self._server: asyncio.Server | None = None

    @classmethod
    def from_environment(cls, portal_port: int) -> "PortalForward | None":
        """The forward of the socket in PORTAL_LISTEN_FD; none when no socket was handed over."""
        fd = os.environ.pop("PORTAL_LISTEN_FD", None)
        if fd is None:
            return None
        return cls(socket.socket(fileno=int(fd)), portal_port)

    @property
    def address(self) -> str:
        host, port = self.listener.getsockname()
        return f"http://{host}:{port}/"

    async def start(self) -> None:
        self._server = await asyncio.start_server(self._join, sock=self.listener)

    async def stop(self) -> None:
        if self._server:
            self._server.close()
            await self._server.wait_closed()

    async def _join(self, client_reader: asyncio.StreamReader, client_writer: asyncio.StreamWriter) -> None:
        try:
            portal_reader, portal_writer = await asyncio.open_connection("127.0.0.1", self.portal_port)
        except OSError:
            client_writer.transport.abort()  # the agent is not listening (yet): the browser sees a reset
            return
        try:
            await asyncio.gather(_copy(client_reader, portal_writer), _copy(portal_reader, client_writer))
        finally:
            for writer in (portal_writer, client_writer):
                writer.close()
                with contextlib.suppress(OSError):
                    await writer.wait_closed()
