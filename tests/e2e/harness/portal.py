"""Talking to the agent's local portal: plain HTTP/1.1 exchanges that keep every header as sent
(order and case), raw connections for the server's limits, and the web application's built tree
that the binary embeds."""

import http.client
import io
import socket
import time
from dataclasses import dataclass
from pathlib import Path

from harness.agent import AgentProcess, agent_binary, sample_config
from harness.build import deadline_after

PORTAL_PORT = 8523


def built_tree() -> Path:
    """The web application's files as the build embedded them (beside the binary)."""
    return agent_binary().parent / "web-dist"


def built_file(pattern: str) -> str:
    """The one path of the built tree matching the glob `pattern`, from the site root ("/assets/…")."""
    matches = sorted(built_tree().glob(pattern))
    assert len(matches) == 1, f"{pattern}: {matches}"
    return "/" + matches[0].relative_to(built_tree()).as_posix()


@dataclass
class Reply:
    status: int
    reason: str
    headers: list[tuple[str, str]]
    body: bytes

    def header(self, name: str) -> str | None:
        return next((v for k, v in self.headers if k.lower() == name.lower()), None)

    def header_names(self) -> list[str]:
        return [k for k, _ in self.headers]

    @property
    def text(self) -> str:
        return self.body.decode("utf-8")


def request(
    method: str,
    target: str,
    body: bytes | None = None,
    headers: dict[str, str] | None = None,
    port: int = PORTAL_PORT,
    timeout: float = 10.0,
) -> Reply:
    """One request on a fresh connection; the target is sent exactly as given."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        connection.putrequest(method, target, skip_host=True, skip_accept_encoding=True)
        connection.putheader("Host", f"127.0.0.1:{port}")
        for name, value in (headers or {}).items():
            connection.putheader(name, value)
        if body is not None and not any(k.lower() in ("content-length", "transfer-encoding") for k in headers or {}):
            connection.putheader("Content-Length", str(len(body)))
        connection.endheaders(body)
        answer = connection.getresponse()
        return Reply(answer.status, answer.reason, answer.getheaders(), answer.read())
    finally:
        connection.close()


class _KeptOpen(io.BufferedReader):
    """A connection's one read buffer; a reply that has been read does not close it."""

    def close(self) -> None:
        pass


class RawConnection:
    """A client connection for exchanges written by hand. Every reply is read through one buffer,
    so pipelined replies that arrive together are not lost between them."""

    def __init__(self, sock: socket.socket):
        self.sock = sock
        self._reader = _KeptOpen(socket.SocketIO(sock, "rb"))

    def makefile(self, mode: str) -> io.BufferedReader:  # what http.client reads a reply from
        return self._reader

    def sendall(self, data: bytes) -> None:
        self.sock.sendall(data)

    def settimeout(self, seconds: float | None) -> None:
        self.sock.settimeout(seconds)

    def recv(self, size: int) -> bytes:
        return self._reader.read1(size)

    def close(self) -> None:
        self.sock.close()

    def __enter__(self) -> "RawConnection":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def client_address(number: int) -> str:
    """A loopback address of its own for client `number` (0 to 63999), outside 127.0.0.0/24, where
    the sandbox puts the stand-ins: the server tells clients apart by their address."""
    return f"127.0.{1 + number // 250}.{1 + number % 250}"


def connect(port: int = PORTAL_PORT, timeout: float = 10.0, source: str | None = None) -> RawConnection:
    """A connection from 127.0.0.1, or from the loopback address `source`."""
    return RawConnection(
        socket.create_connection(("127.0.0.1", port), timeout=timeout, source_address=(source, 0) if source else None)
    )


def private_memory_kib(pid: int) -> int:
    """The process's anonymous resident memory (RssAnon): what it allocated, without the pages of
    its executable and libraries."""
    status = Path(f"/proc/{pid}/status").read_text()
    return int(next(line.split()[1] for line in status.splitlines() if line.startswith("RssAnon:")))


def read_reply(connection: RawConnection, method: str = "GET") -> Reply:
    """One reply (Content-Length framed, or up to the close)."""
    answer = http.client.HTTPResponse(connection, method=method)
    answer.begin()
    return Reply(answer.status, answer.reason, answer.getheaders(), answer.read())


def wait_closed(connection: RawConnection, timeout: float) -> float:
    """Reads until the server closes the connection; the seconds that took."""
    began = time.monotonic()
    connection.settimeout(timeout)
    while True:
        try:
            data = connection.recv(65536)
        except ConnectionResetError:
            return time.monotonic() - began
        if not data:
            return time.monotonic() - began


def wait_for_portal(run: AgentProcess, port: int = PORTAL_PORT, timeout: float = 15.0) -> None:
    """Waits until the portal accepts connections (the agent starts it after its version line)."""
    run.wait_for_log(r"^Agent version ", timeout=timeout)
    deadline = deadline_after(timeout)
    while True:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            assert run.returncode is None, run.log_text()
            assert time.monotonic() < deadline, f"the portal never listened on {port}\n{run.log_text()}"
            time.sleep(0.05)


def start_portal_agent(agent, env: dict[str, str | None] | None = None, **config: str) -> AgentProcess:
    run = agent(config=sample_config(http_port=PORTAL_PORT, **config), env=env or {})
    wait_for_portal(run)
    return run
