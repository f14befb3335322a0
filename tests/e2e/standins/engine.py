"""The container engine's API on a Unix socket (by default /var/run/docker.sock), served by aiohttp.

Two servers share one recording core:

- `StandInEngine`: a small stateful model of a Docker Engine. Containers (`Container`: name,
  state, creation time, labels) are listed by GET /containers/json and started, stopped and
  removed by name the way Docker answers (204, 304, 404, 409); POST /images/create answers with
  the `PullReply` scripted for the image (by default a chunked stream of progress records).
  `act_too_old()` makes it answer every versioned request with the 400 of an engine whose API
  is older than the client's. `fail(method, path, status, message)` scripts an error answer for
  one endpoint. New endpoints are one `@_route` method each.
- `EngineProxy`: forwards every request to a real engine's socket (podman) and streams the
  answer back, so that tests see the same recordings for a real engine.

Every request becomes an `EngineRequest` in `requests`, with its head exactly as received
(request line and headers, up to and including the empty line), the decoded query and the
decoded X-Registry-Auth. Paths are recorded with and without the API version prefix.

All methods may be called from any thread; `start()` and `stop()` run on the service loop.
"""

import asyncio
import base64
import binascii
import json
import re
import secrets
import struct
import threading
import time
from datetime import datetime, timezone
from collections.abc import Callable, Iterable
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any
from urllib.parse import parse_qsl, unquote

import aiohttp
from aiohttp import web
from aiohttp.web_protocol import RequestHandler
from yarl import URL

from harness.waiting import wait_until

API_VERSION = "1.53"
VERSION_PREFIX = re.compile(r"^/v(\d+)\.(\d+)(?=/)")
HOP_BY_HOP = {"connection", "keep-alive", "transfer-encoding", "content-length", "upgrade", "te", "trailer"}

# The state words of the engine's container list.
STATES = ("created", "running", "paused", "restarting", "exited", "removing", "dead")


@dataclass
class EngineRequest:
    method: str
    target: str  # path and query exactly as sent
    path: str  # decoded path, version prefix included
    endpoint: str  # decoded path without the version prefix, e.g. /containers/prog-1/start
    api_version: str | None  # "1.53" for /v1.53/...; None when unversioned
    query: list[tuple[str, str]]  # decoded pairs in order, blank values kept
    headers: list[tuple[str, str]]  # as sent: original case and order
    head: bytes  # request line and headers as received, ending in CR LF CR LF
    body: bytes
    registry_auth_text: str | None  # X-Registry-Auth decoded to text; None when absent or undecodable
    at: float  # time.monotonic() at arrival
    number: int  # 1 for the first request the server received
    status: int | None = None  # the status answered

    def header(self, name: str) -> str | None:
        """The value of the first header called `name` (case-insensitive)."""
        return next((v for k, v in self.headers if k.lower() == name.lower()), None)

    @property
    def query_dict(self) -> dict[str, str]:
        return dict(self.query)

    @property
    def registry_auth(self) -> Any:
        """The decoded X-Registry-Auth JSON (key order kept), or None when there is none."""
        return None if self.registry_auth_text is None else json.loads(self.registry_auth_text)

    def summary(self) -> str:
        return f"{self.method} {self.target} -> {self.status}"


def decode_registry_auth(value: str) -> str | None:
    """X-Registry-Auth is base64url (padded or not) of a JSON text; None when it is not that."""
    try:
        return base64.urlsafe_b64decode(value + "=" * (-len(value) % 4)).decode("utf-8")
    except (binascii.Error, ValueError):
        return None


def _raw_chunked_length(data: bytes, start: int) -> int:
    """The length in `data` from `start` of a complete chunked body (aiohttp has parsed it already)."""
    position = start
    while True:
        line_end = data.index(b"\r\n", position)
        size = int(data[position:line_end].split(b";")[0].strip(), 16)
        position = line_end + 2
        if size == 0:
            # No trailers from our clients: the empty line ends the body.
            return data.index(b"\r\n", position) + 2 - start
        position += size + 2


class _HeadRecordingProtocol(RequestHandler):
    """aiohttp's connection handler, keeping every received byte so that each request's head can
    be recorded exactly as it arrived."""

    __slots__ = ("received",)

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        self.received = bytearray()  # from the start of the request not yet handled

    def data_received(self, data: bytes) -> None:
        self.received += data
        super().data_received(data)

    def take_head(self, content_length: int | None, chunked: bool) -> bytes:
        """The head of the request being handled; its body must have been read already."""
        end = self.received.index(b"\r\n\r\n") + 4
        head = bytes(self.received[:end])
        if chunked:
            body_length = _raw_chunked_length(bytes(self.received), end)
        else:
            body_length = content_length or 0
        del self.received[: end + body_length]
        return head


class _RecordingServer(web.Server):
    def __call__(self) -> RequestHandler:
        return _HeadRecordingProtocol(self, loop=self._loop, **self._kwargs)


class _RecordingCore:
    """A Unix-socket HTTP server that records every request; subclasses answer them."""

    def __init__(self, socket_path: Path):
        self.socket_path = Path(socket_path)
        self._changed = threading.Condition()
        self._requests: list[EngineRequest] = []
        self._runner: web.ServerRunner | None = None

    # --- recordings (any thread) ---

    @property
    def requests(self) -> list[EngineRequest]:
        with self._changed:
            return list(self._requests)

    def requests_to(self, method: str | None = None, endpoint: str | None = None) -> list[EngineRequest]:
        """The requests with that method and endpoint (path without the version prefix)."""
        with self._changed:
            return [r for r in self._requests if _matches(r, method, endpoint)]

    def wait_for_requests(
        self, method: str | None = None, endpoint: str | None = None, count: int = 1, timeout: float = 10.0
    ) -> list[EngineRequest]:
        """The first `count` matching requests, once that many have been answered."""

        def answered() -> list[EngineRequest]:
            return [r for r in self.requests_to(method, endpoint) if r.status is not None]

        wait_until(
            self._changed,
            lambda: len(answered()) >= count,
            timeout,
            lambda: f"{len(answered())} of {count} {method or '*'} {endpoint or '*'} engine requests within {timeout} s; "
            f"all: {[r.summary() for r in self.requests]}",
        )
        return answered()[:count]

    def clear_requests(self) -> None:
        with self._changed:
            self._requests.clear()

    # --- life (on the service loop) ---

    async def start(self) -> None:
        self.socket_path.parent.mkdir(parents=True, exist_ok=True)
        self.socket_path.unlink(missing_ok=True)
        self._runner = web.ServerRunner(_RecordingServer(self._handle), access_log=None, handle_signals=False)
        await self._runner.setup()
        await web.UnixSite(self._runner, str(self.socket_path), shutdown_timeout=0.5).start()

    async def stop(self) -> None:
        if self._runner is not None:
            await self._runner.cleanup()
            self._runner = None
        self.socket_path.unlink(missing_ok=True)

    # --- inside ---

    async def _handle(self, request: web.BaseRequest) -> web.StreamResponse:
        body = await request.read()
        protocol = request.protocol
        assert isinstance(protocol, _HeadRecordingProtocol)
        chunked = "chunked" in request.headers.get("Transfer-Encoding", "").lower()
        head = protocol.take_head(request.content_length, chunked)
        raw_path, _, raw_query = request.raw_path.partition("?")
        path = unquote(raw_path)
        version = VERSION_PREFIX.match(raw_path)
        auth = request.headers.get("X-Registry-Auth")
        with self._changed:
            record = EngineRequest(
                method=request.method,
                target=request.raw_path,
                path=path,
                endpoint=unquote(raw_path[version.end() :]) if version else path,
                api_version=f"{version[1]}.{version[2]}" if version else None,
                query=parse_qsl(raw_query, keep_blank_values=True),
                headers=[(k.decode("latin-1"), v.decode("latin-1")) for k, v in request.raw_headers],
                head=head,
                body=body,
                registry_auth_text=None if auth is None else decode_registry_auth(auth),
                at=time.monotonic(),
                number=len(self._requests) + 1,
            )
            self._requests.append(record)
        segments = [unquote(s) for s in raw_path[version.end() if version else 0 :].split("/")[1:]]
        status = 500  # what aiohttp answers when the handler fails
        try:
            response = await self._answer(request, record, segments)
            status = response.status
            return response
        finally:
            self._note_status(record, status)

    def _note_status(self, record: EngineRequest, status: int) -> None:
        with self._changed:
            record.status = status
            self._changed.notify_all()

    async def _answer(self, request: web.BaseRequest, record: EngineRequest, segments: list[str]) -> web.StreamResponse:
        raise NotImplementedError


def _matches(record: EngineRequest, method: str | None, endpoint: str | None) -> bool:
    return (method is None or record.method == method) and (endpoint is None or record.endpoint == endpoint)


def error_body(message: str) -> bytes:
    """The body of an engine error answer as Docker writes it: compact JSON and a newline."""
    return json.dumps({"message": message}, separators=(",", ":")).encode() + b"\n"


def error_response(status: int, message: str) -> web.Response:
    return web.Response(status=status, body=error_body(message), content_type="application/json")


def json_answer(value: Any, status: int = 200) -> web.Response:
    """A JSON answer as Docker writes it: compact, ending in a newline."""
    body = json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode() + b"\n"
    return web.Response(status=status, body=body, content_type="application/json")


# --- the stand-in engine's model ---


@dataclass
class LogEntry:
    """One line of a container's log: `text` (its line break included) written at `at` (seconds
    since the Unix epoch) on `stream` (1 standard output, 2 standard error)."""

    text: str
    at: float
    stream: int = 1

    def stamp(self) -> str:
        """The engine's time stamp: RFC 3339 in UTC with nine fraction digits."""
        whole = int(self.at // 1)
        nanos = round((self.at - whole) * 1e9)
        return datetime.fromtimestamp(whole, timezone.utc).strftime("%Y-%m-%dT%H:%M:%S") + f".{nanos:09d}Z"

    def line(self) -> bytes:
        return f"{self.stamp()} {self.text}".encode()


def log_frame(stream: int, payload: bytes) -> bytes:
    """One frame of the engine's multiplexed log stream."""
    return struct.pack(">BxxxI", stream, len(payload)) + payload


@dataclass
class Container:
    name: str
    state: str = "running"
    created: int | None = field(default_factory=lambda: int(time.time()) - 3600)
    labels: dict[str, str] | None = field(default_factory=dict)  # None: listed as null
    names: list[str] | None = None  # None: ["/" + name]
    image: str = "localhost/test/busybox:1"
    id: str = field(default_factory=lambda: secrets.token_hex(32))
    exit_code: int = 0
    tty: bool = False
    logs: list[LogEntry] = field(default_factory=list)

    def __post_init__(self) -> None:
        if self.names is None:
            self.names = ["/" + self.name]

    def status_text(self) -> str:
        return {
            "created": "Created",
            "running": "Up About an hour",
            "paused": "Up About an hour (Paused)",
            "restarting": f"Restarting ({self.exit_code}) 2 seconds ago",
            "exited": f"Exited ({self.exit_code}) 5 minutes ago",
            "removing": "Removal In Progress",
            "dead": "Dead",
        }.get(self.state, "")

    def summary(self) -> dict[str, Any]:
        """The container's entry in the engine's container list."""
        entry: dict[str, Any] = {
            "Id": self.id,
            "Names": list(self.names or []),
            "Image": self.image,
            "ImageID": "sha256:" + "0" * 64,
            "Command": "sh -c 'trap \"exit 0\" TERM; while true; do sleep 1; done'",
        }
        if self.created is not None:
            entry["Created"] = self.created
        entry.update(
            {
                "Ports": [],
                "Labels": None if self.labels is None else dict(self.labels),
                "State": self.state,
                "Status": self.status_text(),
                "HostConfig": {"NetworkMode": "host"},
                "NetworkSettings": {"Networks": {"host": {}}},
                "Mounts": [],
            }
        )
        return entry


@dataclass
class PullReply:
    """The answer to one POST /images/create. `status` 2xx streams `records` as JSON lines ("\\r\\n"
    after each, one chunk each when `chunked`, each after `pause` seconds, else one body with
    Content-Length), then the in-stream error record when `error` is set. Another status answers
    {"message": `message`}."""

    status: int = 200
    records: list[dict[str, Any]] | None = None  # None: the usual progress records of a pull
    error: str | None = None
    message: str = ""
    chunked: bool = True
    pause: float = 0.0

    @staticmethod
    def progress(*records: dict[str, Any], chunked: bool = True) -> "PullReply":
        return PullReply(records=list(records), chunked=chunked)

    @staticmethod
    def in_stream_error(message: str, after: Iterable[dict[str, Any]] = ()) -> "PullReply":
        return PullReply(records=list(after), error=message)

    @staticmethod
    def failure(status: int, message: str) -> "PullReply":
        return PullReply(status=status, message=message)

    def lines(self, reference: str) -> list[bytes]:
        records = self.records if self.records is not None else progress_records(reference)
        if self.error is not None:
            records = [*records, {"errorDetail": {"message": self.error}, "error": self.error}]
        return [json.dumps(r, separators=(",", ":")).encode() + b"\r\n" for r in records]


def progress_records(reference: str) -> list[dict[str, Any]]:
    """What a successful pull of `reference` streams."""
    repository, _, tag = reference.rpartition(":") if ":" in reference.rsplit("/", 1)[-1] else (reference, "", "latest")
    return [
        {"status": f"Pulling from {repository}", "id": tag},
        {"status": "Pulling fs layer", "progressDetail": {}, "id": "9ad63333ebc9"},
        {"status": "Downloading", "progressDetail": {"current": 1024, "total": 2048}, "id": "9ad63333ebc9"},
        {"status": "Pull complete", "progressDetail": {}, "id": "9ad63333ebc9"},
        {"status": "Digest: sha256:" + "ab" * 32},
        {"status": f"Status: Downloaded newer image for {reference}"},
    ]


_ROUTES: list[tuple[str, tuple[str, ...], str]] = []


def _route(method: str, *pattern: str) -> Callable:
    """Registers a StandInEngine method for `method` and the path segments `pattern` (after the
    version prefix); a segment "{x}" matches any one segment and is passed as keyword x."""

    def register(handler: Callable) -> Callable:
        _ROUTES.append((method, pattern, handler.__name__))
        return handler

    return register


class StandInEngine(_RecordingCore):
    def __init__(self, socket_path: Path):
        super().__init__(socket_path)
        self._containers: list[Container] = []
        self._pull_replies: dict[str, PullReply] = {}
        self._default_pull = PullReply()
        self._failures: dict[tuple[str, str], tuple[int, str]] = {}
        self._max_api_version: str | None = None
        self.pulled: list[str] = []  # references pulled successfully, in order
        # Open follow streams: (container name, its queue of entries and "end" / "abort" events).
        self._followers: list[tuple[str, asyncio.Queue]] = []
        self._loop: asyncio.AbstractEventLoop | None = None
        self.split_frames = False  # write every frame of a log stream in two chunks

    # --- the model (any thread) ---

    def add_container(self, name: str, state: str = "running", **fields: Any) -> Container:
        """Adds a container at the end of the engine's list; `fields` are `Container` fields."""
        container = Container(name=name, state=state, **fields)
        with self._changed:
            self._containers.append(container)
        return container

    @property
    def containers(self) -> list[Container]:
        with self._changed:
            return list(self._containers)

    def container(self, name: str) -> Container | None:
        with self._changed:
            return self._find(name)

    def state_of(self, name: str) -> str | None:
        """The state word of the container called `name`; None when there is none."""
        found = self.container(name)
        return found.state if found else None

    def log(self, name: str, text: str, at: float | None = None, stream: int = 1) -> LogEntry:
        """Appends a line to the container's log (and to every stream following it); `text` gets a
        line break when it has none."""
        entry = LogEntry(text if text.endswith("\n") else text + "\n", time.time() if at is None else at, stream)
        with self._changed:
            container = self._find(name)
            assert container is not None, f"no container {name}"
            container.logs.append(entry)
            self._tell_followers(name, entry)
        return entry

    def set_state(self, name: str, state: str) -> None:
        """Changes the container's state as the engine would on its own (a crash, a restart);
        leaving "running" ends the streams that follow its log."""
        with self._changed:
            container = self._find(name)
            assert container is not None, f"no container {name}"
            container.state = state
            if state != "running":
                self._tell_followers(name, "end")

    def end_log_streams(self, name: str, how: str = "end") -> None:
        """Ends every stream following the container: "end" closes it cleanly, "abort" drops the
        connection in the middle of a frame."""
        with self._changed:
            self._tell_followers(name, how)

    def log_followers(self, name: str) -> int:
        with self._changed:
            return len([n for n, _ in self._followers if n == name])

    def wait_for_log_followers(self, name: str, count: int = 1, timeout: float = 10.0) -> None:
        wait_until(self._changed, lambda: self.log_followers(name) >= count, timeout,
                   lambda: f"{self.log_followers(name)} of {count} log followers of {name} within {timeout} s")

    def _tell_followers(self, name: str, event) -> None:
        for follower_name, queue in self._followers:
            if follower_name == name and self._loop is not None:
                self._loop.call_soon_threadsafe(queue.put_nowait, event)

    # --- scripting (any thread) ---

    def set_pull_reply(self, reply: PullReply, reference: str | None = None) -> None:
        """The answer to pulls of `reference` (every reference when None)."""
        with self._changed:
            if reference is None:
                self._default_pull = reply
            else:
                self._pull_replies[reference] = reply

    def fail(self, method: str, endpoint: str, status: int, message: str) -> None:
        """Answers `method` `endpoint` (path without the version prefix) with an engine error."""
        with self._changed:
            self._failures[(method, endpoint)] = (status, message)

    def act_too_old(self, max_api_version: str = "1.41") -> None:
        """From now on every versioned request above `max_api_version` gets 400, as from an engine
        that speaks at most that API version."""
        with self._changed:
            self._max_api_version = max_api_version

    # --- answers (service loop) ---

    async def _answer(self, request: web.BaseRequest, record: EngineRequest, segments: list[str]) -> web.StreamResponse:
        with self._changed:
            too_old = self._max_api_version
            failure = self._failures.get((record.method, record.endpoint))
        if too_old and record.api_version and _version_key(record.api_version) > _version_key(too_old):
            return error_response(
                400, f"client version {record.api_version} is too new. Maximum supported API version is {too_old}"
            )
        if failure:
            return error_response(*failure)
        for method, pattern, name in _ROUTES:
            params = _match_segments(pattern, segments)
            if method == record.method and params is not None:
                return await getattr(self, name)(request, record, **params)
        return error_response(404, "page not found")

    @_route("GET", "_ping")
    async def _ping(self, request: web.BaseRequest, record: EngineRequest) -> web.StreamResponse:
        return web.Response(text="OK", headers={"Api-Version": API_VERSION})

    @_route("GET", "version")
    async def _version(self, request: web.BaseRequest, record: EngineRequest) -> web.StreamResponse:
        with self._changed:
            api = self._max_api_version or API_VERSION
        return json_answer({"Version": "29.2.0", "ApiVersion": api, "MinAPIVersion": "1.24", "Os": "linux"})

    @_route("GET", "containers", "json")
    async def _list(self, request: web.BaseRequest, record: EngineRequest) -> web.StreamResponse:
        show_all = record.query_dict.get("all", "") in ("1", "true", "True")
        with self._changed:
            listed = [c.summary() for c in self._containers if show_all or c.state in ("running", "paused", "restarting")]
        return json_answer(listed)

    @_route("GET", "containers", "{name}", "json")
    async def _inspect(self, request: web.BaseRequest, record: EngineRequest, name: str) -> web.StreamResponse:
        with self._changed:
            container = self._find(name)
            if container is None:
                return _no_such_container(name)
            state = {"Status": container.state, "Running": container.state in ("running", "restarting")}
            config = {"Tty": container.tty, "Image": container.image, "Labels": dict(container.labels)}
            return json_answer({"Id": container.id, "Name": "/" + container.name, "State": state, "Config": config})

    @_route("GET", "containers", "{name}", "logs")
    async def _logs(self, request: web.BaseRequest, record: EngineRequest, name: str) -> web.StreamResponse:
        query = record.query_dict
        since = int(query.get("since", "0") or 0)
        follow = query.get("follow", "") in ("1", "true", "True")
        stamps = query.get("timestamps", "") in ("1", "true", "True")
        queue: asyncio.Queue = asyncio.Queue()
        with self._changed:
            container = self._find(name)
            if container is None:
                return _no_such_container(name)
            backlog = [e for e in container.logs if e.at >= since]
            tty = container.tty
            if follow:
                self._loop = asyncio.get_running_loop()
                self._followers.append((name, queue))
                self._changed.notify_all()
        kind = "application/vnd.docker.raw-stream" if tty else "application/vnd.docker.multiplexed-stream"
        response = web.StreamResponse(status=200, headers={"Content-Type": kind})
        response.enable_chunked_encoding()
        try:
            await response.prepare(request)
            for entry in backlog:
                await self._write_entry(response, entry, tty, stamps)
            while follow:
                try:
                    event = await asyncio.wait_for(queue.get(), 0.2)
                except asyncio.TimeoutError:
                    # aiohttp does not end the handler when the client goes away; look for it.
                    if request.transport is None or request.transport.is_closing():
                        break
                    continue
                if event == "end":
                    break
                if event == "abort":
                    await response.write(log_frame(1, b"2024-05-01T10:00:00Z cut")[:11])
                    assert request.transport is not None
                    request.transport.abort()
                    return response
                await self._write_entry(response, event, tty, stamps)
            await response.write_eof()
        except ConnectionResetError:
            pass
        finally:
            with self._changed:
                self._followers = [(n, q) for n, q in self._followers if q is not queue]
                self._changed.notify_all()
        return response

    async def _write_entry(self, response: web.StreamResponse, entry: LogEntry, tty: bool, stamps: bool) -> None:
        payload = entry.line() if stamps else entry.text.encode()
        data = payload if tty else log_frame(entry.stream, payload)
        if self.split_frames and len(data) > 4:
            await response.write(data[:4])
            await response.write(data[4:])
        else:
            await response.write(data)

    @_route("POST", "containers", "{name}", "start")
    async def _start(self, request: web.BaseRequest, record: EngineRequest, name: str) -> web.StreamResponse:
        with self._changed:
            container = self._find(name)
            if container is None:
                return _no_such_container(name)
            if container.state == "paused":
                return error_response(409, "cannot start a paused container, try unpause instead")
            if container.state in ("running", "restarting"):
                return web.Response(status=304)
            container.state = "running"
        return web.Response(status=204)

    @_route("POST", "containers", "{name}", "stop")
    async def _stop(self, request: web.BaseRequest, record: EngineRequest, name: str) -> web.StreamResponse:
        with self._changed:
            container = self._find(name)
            if container is None:
                return _no_such_container(name)
            if container.state not in ("running", "paused", "restarting"):
                return web.Response(status=304)
            container.state = "exited"
            self._tell_followers(container.name, "end")
        return web.Response(status=204)

    @_route("DELETE", "containers", "{name}")
    async def _remove(self, request: web.BaseRequest, record: EngineRequest, name: str) -> web.StreamResponse:
        force = record.query_dict.get("force", "") in ("1", "true", "True")
        with self._changed:
            container = self._find(name)
            if container is None:
                return _no_such_container(name)
            if container.state in ("running", "paused", "restarting") and not force:
                return error_response(
                    409, f"cannot remove container \"/{container.name}\": container is {container.state}: stop the container before removing or force remove"
                )
            self._containers.remove(container)
        return web.Response(status=204)

    @_route("POST", "images", "create")
    async def _pull(self, request: web.BaseRequest, record: EngineRequest) -> web.StreamResponse:
        reference = record.query_dict.get("fromImage", "")
        if "tag" in record.query_dict and record.query_dict["tag"]:
            reference = f"{reference}:{record.query_dict['tag']}"
        with self._changed:
            reply = self._pull_replies.get(reference, self._default_pull)
        if not 200 <= reply.status < 300:
            return error_response(reply.status, reply.message)
        lines = reply.lines(reference)
        # Recorded before the answer starts: the client may have all of it before this handler returns.
        if reply.error is None:
            with self._changed:
                self.pulled.append(reference)
        self._note_status(record, reply.status)
        if not reply.chunked:
            return web.Response(status=reply.status, body=b"".join(lines), content_type="application/json")
        response = web.StreamResponse(status=reply.status, headers={"Content-Type": "application/json"})
        response.enable_chunked_encoding()
        await response.prepare(request)
        for line in lines:
            if reply.pause:
                await asyncio.sleep(reply.pause)
            await response.write(line)
        await response.write_eof()
        return response

    def _find(self, name: str) -> Container | None:
        """Docker's lookup: the name (with or without its "/"), the full id, or a unique id prefix."""
        wanted = "/" + name.lstrip("/")
        for container in self._containers:
            if wanted in (container.names or []) or container.id == name:
                return container
        by_prefix = [c for c in self._containers if name and c.id.startswith(name)]
        return by_prefix[0] if len(by_prefix) == 1 else None


def _no_such_container(name: str) -> web.Response:
    return error_response(404, f"No such container: {name}")


def _version_key(version: str) -> tuple[int, ...]:
    return tuple(int(part) for part in version.split("."))


def _match_segments(pattern: tuple[str, ...], segments: list[str]) -> dict[str, str] | None:
    if len(pattern) != len(segments):
        return None
    params: dict[str, str] = {}
    for expected, actual in zip(pattern, segments):
        if expected.startswith("{"):
            if not actual:
                return None
            params[expected.strip("{}")] = actual
        elif expected != actual:
            return None
    return params


# --- a real engine behind a recording proxy ---


class EngineProxy(_RecordingCore):
    """Listens on `socket_path` and forwards each request unchanged (headers, body, target) to the
    engine on `upstream`, streaming its answer back."""

    def __init__(self, socket_path: Path, upstream: Path):
        super().__init__(socket_path)
        self.upstream = Path(upstream)
        self._session: aiohttp.ClientSession | None = None

    async def start(self) -> None:
        self._session = aiohttp.ClientSession(
            connector=aiohttp.UnixConnector(path=str(self.upstream)),
            timeout=aiohttp.ClientTimeout(total=None),
            auto_decompress=False,
            skip_auto_headers=("User-Agent", "Accept", "Accept-Encoding", "Content-Type"),
        )
        await super().start()

    async def stop(self) -> None:
        await super().stop()
        if self._session is not None:
            await self._session.close()
            self._session = None

    async def _answer(self, request: web.BaseRequest, record: EngineRequest, segments: list[str]) -> web.StreamResponse:
        assert self._session is not None
        headers = [(k, v) for k, v in record.headers if k.lower() not in HOP_BY_HOP]
        async with self._session.request(
            record.method,
            URL(f"http://engine{record.target}", encoded=True),
            headers=headers,
            data=record.body or None,
            allow_redirects=False,
        ) as upstream:
            response = web.StreamResponse(status=upstream.status, reason=upstream.reason)
            # Streamed inside the handler: the client may have the whole answer before it returns.
            self._note_status(record, upstream.status)
            for name, value in upstream.headers.items():
                if name.lower() not in HOP_BY_HOP:
                    response.headers.add(name, value)
            if upstream.status in (204, 304):
                await response.prepare(request)
                return response
            if upstream.headers.get("Transfer-Encoding", "").lower() == "chunked":
                response.enable_chunked_encoding()
            elif upstream.content_length is not None:
                response.content_length = upstream.content_length
            await response.prepare(request)
            async for data in upstream.content.iter_any():
                await response.write(data)
            await response.write_eof()
            return response
