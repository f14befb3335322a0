"""What the log shipping tests share: the program log channels as the stand-in channel server
sees them (log records decoded), the grants that point the agent at it, and an agent that ships
the logs of a program's container."""

import base64
import json
import socket
import threading
import time
from dataclasses import dataclass
from pathlib import Path

from harness.build import deadline_after
from standins.broker import BrokerConnection, BrokerStandIn
from standins.cloud import CHANNEL_GRANTS, PROGRAMS, CloudStandIn, Reply

CHANNEL_ADDR = "127.0.0.1"
CHANNEL_PORT = 8765
POSITIONS_DIR = Path("/opt/plovane/programs/log_positions")


def channel_name(program_id: str) -> str:
    return f"program-log-channel-{program_id}"


def grant(program_id: str, url: str | None = None, kind: str = "program-log-channel") -> dict:
    return {
        "url": url or f"ws://{CHANNEL_ADDR}:{CHANNEL_PORT}/{channel_name(program_id)}",
        "channelName": channel_name(program_id),
        "channelType": {"type": kind, "programId": program_id},
    }


def program_grant_replies(*program_ids: str) -> dict[tuple[str, str], Reply]:
    """The cloud's answers that assign the programs to the device and grant each its log channel."""
    return {
        ("GET", PROGRAMS): Reply.json({"programs": [{"id": p, "name": f"name of {p}"} for p in program_ids]}),
        ("GET", CHANNEL_GRANTS): Reply.json([grant(p) for p in program_ids]),
    }


def grant_programs(cloud: CloudStandIn, *program_ids: str) -> None:
    """The cloud assigns the programs to the device and grants each its log channel."""
    for (method, path), reply in program_grant_replies(*program_ids).items():
        cloud.set_reply(method, path, reply)


@dataclass
class Record:
    body: str
    created_at: int | None
    at: float  # arrival (time.monotonic())


def decode_record(text: str) -> tuple[str, int | None]:
    """The body and createdAt of a log record frame, checking its two layers' exact shape."""
    outer = json.loads(text)
    assert list(outer) == ["payload"], text
    inner_text = base64.b64decode(outer["payload"], validate=True).decode()
    inner = json.loads(inner_text, object_pairs_hook=list)
    assert [k for k, _ in inner] == ["body", "createdAt"], inner_text
    return dict(inner)["body"], dict(inner)["createdAt"]


def records(connection: BrokerConnection) -> list[Record]:
    out = []
    for frame in connection.text_frames():
        body, created = decode_record(frame.data)
        out.append(Record(body, created, frame.at))
    return out


def all_records(server: BrokerStandIn, program_id: str) -> list[Record]:
    """Every record received on the program's channel, over all its connections, in order."""
    out: list[Record] = []
    for connection in server.connections:
        if connection.path == "/" + channel_name(program_id):
            out += records(connection)
    return out


def wait_for_bodies(server: BrokerStandIn, program_id: str, count: int, timeout: float = 20.0) -> list[Record]:
    deadline = deadline_after(timeout)
    while True:
        found = all_records(server, program_id)
        if len(found) >= count:
            return found
        assert time.monotonic() < deadline, f"{len(found)} of {count} records within {timeout} s: {[r.body for r in found]}"
        time.sleep(0.05)


def nanoseconds(at: float) -> int:
    """createdAt of a line the stand-in engine stamped `at`, as the engine's stamp rounds it."""
    whole = int(at // 1)
    return whole * 1_000_000_000 + round((at - whole) * 1e9)


def stored_position(program_id: str) -> dict:
    return json.loads((POSITIONS_DIR / f"{program_id}.json").read_text())


class BadChannelEndpoint:
    """A log channel endpoint whose opening handshake never succeeds, on a port of its own: it
    answers nothing ("stalled"), the start of a 101 answer ("half-sent"), or a whole 101 answer
    with an accept key that is not the client's ("wrong-accept-key"). Connections stay open
    until `close()`; `reached` counts them."""

    ANSWERS = {
        "stalled": b"",
        "half-sent": b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConn",
        "wrong-accept-key": b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        b"Sec-WebSocket-Accept: bm90IHRoZSBrZXk=\r\n\r\n",
    }

    def __init__(self, mode: str):
        self._answer = self.ANSWERS[mode]
        self._listener = socket.create_server((CHANNEL_ADDR, 0))
        self.port = self._listener.getsockname()[1]
        self._held: list[socket.socket] = []
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    @property
    def reached(self) -> int:
        with self._lock:
            return len(self._held)

    def url(self, path: str) -> str:
        return f"ws://{CHANNEL_ADDR}:{self.port}{path}"

    def close(self) -> None:
        self._listener.close()
        with self._lock:
            for held in self._held:
                held.close()
        self._thread.join(5)

    def _serve(self) -> None:
        while True:
            try:
                connection, _ = self._listener.accept()
            except OSError:
                return
            with self._lock:
                self._held.append(connection)
            try:
                request = b""
                while b"\r\n\r\n" not in request:
                    piece = connection.recv(4096)
                    if not piece:
                        break
                    request += piece
                connection.sendall(self._answer)
            except OSError:
                pass
