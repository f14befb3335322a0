"""A small synchronous client of the container engine's API over its Unix socket, for tests and
fixtures that set up or inspect an engine (the stand-in or podman) without going through the agent."""

import http.client
import json
import socket
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any
from urllib.parse import quote, urlencode

from harness.build import deadline_after

API_VERSION = "1.53"


class _UnixConnection(http.client.HTTPConnection):
    def __init__(self, socket_path: Path, timeout: float):
        super().__init__("localhost", timeout=timeout)
        self._socket_path = str(socket_path)

    def connect(self) -> None:
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.settimeout(self.timeout)
        sock.connect(self._socket_path)
        self.sock = sock


@dataclass
class Answer:
    status: int
    headers: list[tuple[str, str]]
    body: bytes

    def header(self, name: str) -> str | None:
        return next((v for k, v in self.headers if k.lower() == name.lower()), None)

    def json(self) -> Any:
        return json.loads(self.body)

    def json_lines(self) -> list[Any]:
        return [json.loads(line) for line in self.body.splitlines() if line.strip()]


class EngineClient:
    def __init__(self, socket_path: Path, version: str | None = API_VERSION, timeout: float = 60.0):
        self.socket_path = Path(socket_path)
        self.version = version
        self.timeout = timeout

    def request(
        self,
        method: str,
        path: str,
        query: dict[str, str] | list[tuple[str, str]] | None = None,
        body: Any = None,
        headers: dict[str, str] | None = None,
    ) -> Answer:
        """`path` without the version prefix; a dict or list `body` is sent as JSON."""
        target = (f"/v{self.version}" if self.version else "") + path
        if query:
            target += "?" + urlencode(query)
        all_headers = {"Host": "docker", **(headers or {})}
        data: bytes | None = None
        if body is not None:
            data = body if isinstance(body, bytes) else json.dumps(body).encode()
            all_headers.setdefault("Content-Type", "application/json")
        connection = _UnixConnection(self.socket_path, self.timeout)
        try:
            connection.request(method, target, body=data, headers=all_headers)
            response = connection.getresponse()
            return Answer(response.status, response.getheaders(), response.read())
        finally:
            connection.close()

    def stream(self, path: str, query: dict[str, str] | None = None) -> tuple[http.client.HTTPConnection, http.client.HTTPResponse]:
        """GET `path` and return the connection and the answer whose body is still to be read
        (a followed log, say); closing the connection's socket ends the reading."""
        target = (f"/v{self.version}" if self.version else "") + path + ("?" + urlencode(query) if query else "")
        connection = _UnixConnection(self.socket_path, None)
        connection.request("GET", target, headers={"Host": "docker"})
        return connection, connection.getresponse()

    def raw(self, data: bytes) -> bytes:
        """Sends `data` as it is and returns everything the engine answers until it closes."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
            sock.settimeout(self.timeout)
            sock.connect(str(self.socket_path))
            sock.sendall(data)
            received = bytearray()
            while chunk := sock.recv(65536):
                received += chunk
            return bytes(received)

    # --- containers ---

    def list_containers(self) -> list[dict[str, Any]]:
        return self._ok(self.request("GET", "/containers/json", {"all": "true"})).json()

    def container_entry(self, name: str) -> dict[str, Any] | None:
        return next((c for c in self.list_containers() if "/" + name in c.get("Names") or []), None)

    def state_of(self, name: str) -> str | None:
        entry = self.container_entry(name)
        return entry["State"] if entry else None

    def create_container(self, name: str, image: str, cmd: list[str], labels: dict[str, str] | None = None) -> str:
        answer = self.request(
            "POST", "/containers/create", {"name": name}, {"Image": image, "Cmd": cmd, "Labels": labels or {}}
        )
        return self._ok(answer).json()["Id"]

    def act(self, name: str, action: str) -> Answer:
        """POST /containers/{name}/{action}: start, stop, pause, unpause, ..."""
        return self.request("POST", f"/containers/{quote(name, safe='')}/{action}")

    def remove_container(self, name: str) -> Answer:
        return self.request("DELETE", f"/containers/{quote(name, safe='')}", {"force": "true"})

    def wait_for_state(self, name: str, state: str | None, timeout: float = 20.0) -> None:
        deadline = deadline_after(timeout)
        while (current := self.state_of(name)) != state:
            if time.monotonic() > deadline:
                raise AssertionError(f"container {name} is {current!r}, not {state!r}, after {timeout} s")
            time.sleep(0.05)

    # --- images ---

    def image_tags(self) -> set[str]:
        return {tag for image in self._ok(self.request("GET", "/images/json")).json() for tag in image.get("RepoTags") or []}

    def remove_image(self, reference: str) -> Answer:
        return self.request("DELETE", f"/images/{quote(reference, safe='/:')}", {"force": "true"})

    @staticmethod
    def _ok(answer: Answer) -> Answer:
        if not 200 <= answer.status < 300:
            raise AssertionError(f"engine answered {answer.status}: {answer.body!r}")
        return answer
