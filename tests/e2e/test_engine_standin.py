"""The stand-in engine itself, through a plain client: what it answers and what it records, so
that the tests of the agent can trust both."""

import base64
import json

import pytest

from harness.engine_client import EngineClient
from standins.engine import PullReply, error_body


@pytest.fixture
def client(engine_socket) -> EngineClient:
    return EngineClient(engine_socket.socket_path)


def chunks_of(raw: bytes) -> tuple[bytes, list[bytes]]:
    """The head of a raw chunked answer and its chunks' data, the closing empty chunk left out."""
    head, _, body = raw.partition(b"\r\n\r\n")
    chunks = []
    while True:
        size_line, _, body = body.partition(b"\r\n")
        size = int(size_line, 16)
        if size == 0:
            return head, chunks
        chunks.append(body[:size])
        assert body[size : size + 2] == b"\r\n"
        body = body[size + 2 :]


def test_list_names_states_created_and_recorded_query(engine_socket, client):
    engine_socket.add_container("prog-1", "running", created=1714000000, labels={"plv.app.appName": "One"})
    engine_socket.add_container("prog-2", "exited", names=["/prog-2", "/alias"], created=None)
    answer = client.request("GET", "/containers/json", {"all": "true", "size": "false"})
    assert answer.status == 200
    assert answer.body.endswith(b"\n")
    first, second = answer.json()
    assert (first["Names"], first["State"], first["Created"], first["Labels"]) == (
        ["/prog-1"], "running", 1714000000, {"plv.app.appName": "One"}
    )
    assert (second["Names"], second["State"]) == (["/prog-2", "/alias"], "exited")
    assert "Created" not in second
    (request,) = engine_socket.requests
    assert (request.method, request.endpoint, request.api_version) == ("GET", "/containers/json", "1.53")
    assert request.query == [("all", "true"), ("size", "false")]
    # Without all=true only running containers are listed, as the engine does.
    assert [c["Names"][0] for c in client.request("GET", "/containers/json").json()] == ["/prog-1"]


# (action, state before) -> (status, state after); None: the container is gone.
LIFECYCLE = [
    ("start", "created", 204, "running"),
    ("start", "exited", 204, "running"),
    ("start", "dead", 204, "running"),
    ("start", "running", 304, "running"),
    ("start", "restarting", 304, "restarting"),
    ("start", "paused", 409, "paused"),
    ("stop", "running", 204, "exited"),
    ("stop", "paused", 204, "exited"),
    ("stop", "restarting", 204, "exited"),
    ("stop", "created", 304, "created"),
    ("stop", "exited", 304, "exited"),
    ("stop", "dead", 304, "dead"),
]


@pytest.mark.parametrize("action, before, status, after", LIFECYCLE, ids=[f"{a}-{b}" for a, b, *_ in LIFECYCLE])
def test_start_and_stop_answer_like_the_engine(engine_socket, client, action, before, status, after):
    engine_socket.add_container("prog-1", before)
    answer = client.act("prog-1", action)
    assert answer.status == status, answer.body
    assert engine_socket.state_of("prog-1") == after
    if status == 409:
        assert answer.json() == {"message": "cannot start a paused container, try unpause instead"}
    else:
        assert answer.body == b""


@pytest.mark.parametrize("state", ["running", "paused", "exited", "created"])
def test_forced_remove_of_any_state_and_recorded_query(engine_socket, client, state):
    engine_socket.add_container("prog-1", state)
    answer = client.request("DELETE", "/containers/prog-1", [("v", "false"), ("force", "true"), ("link", "false")])
    assert answer.status == 204
    assert engine_socket.containers == []
    (request,) = engine_socket.requests
    assert (request.method, request.endpoint) == ("DELETE", "/containers/prog-1")
    assert request.target == "/v1.53/containers/prog-1?v=false&force=true&link=false"
    assert request.query == [("v", "false"), ("force", "true"), ("link", "false")]


def test_remove_without_force_refuses_a_running_container(engine_socket, client):
    engine_socket.add_container("prog-1", "running")
    assert client.request("DELETE", "/containers/prog-1").status == 409
    assert engine_socket.state_of("prog-1") == "running"


@pytest.mark.parametrize("method, path", [("POST", "/containers/nope/start"), ("POST", "/containers/nope/stop"), ("DELETE", "/containers/nope")])
def test_unknown_container_is_404_with_the_engine_message(engine_socket, client, method, path):
    engine_socket.add_container("prog-1", "running")
    answer = client.request(method, path)
    assert (answer.status, answer.body) == (404, error_body("No such container: nope"))


def test_names_are_one_percent_decoded_path_segment(engine_socket, client):
    engine_socket.add_container("odd id%/x", "exited")
    answer = client.request("POST", "/containers/odd%20id%25%2Fx/start")
    assert answer.status == 204
    (request,) = engine_socket.requests
    assert request.target == "/v1.53/containers/odd%20id%25%2Fx/start"
    assert request.endpoint == "/containers/odd id%/x/start"
    assert engine_socket.state_of("odd id%/x") == "running"


def test_lookup_by_name_only_with_its_slash_or_by_id(engine_socket, client):
    # Names that are not hexadecimal, so that they can never be a prefix of the random id.
    container = engine_socket.add_container("prog-1", "exited")
    assert client.act("prog", "start").status == 404
    assert client.act(container.id[:12], "start").status == 204


def test_unknown_route_is_404_page_not_found(client):
    answer = client.request("GET", "/containers/prog-1/nothing")
    assert (answer.status, answer.body) == (404, error_body("page not found"))


def test_raw_head_is_recorded_byte_for_byte_on_a_kept_alive_connection(engine_socket, client):
    first = (
        b"POST /v1.53/images/create?fromImage=busybox%3Alatest&platform= HTTP/1.1\r\n"
        b"Host: docker\r\nuser-agent:  odd-spacing \r\nContent-Length: 5\r\n\r\nhello"
    )
    second = b"GET /v1.53/containers/json?all=true HTTP/1.1\r\nHost: docker\r\nConnection: close\r\n\r\n"
    raw = client.raw(first + second)
    assert raw.startswith(b"HTTP/1.1 200 OK\r\n")
    pull, listing = engine_socket.requests
    assert pull.head == first[: first.index(b"\r\n\r\n") + 4]
    assert pull.body == b"hello"
    assert [name for name, _ in pull.headers] == ["Host", "user-agent", "Content-Length"]
    assert pull.query == [("fromImage", "busybox:latest"), ("platform", "")]
    assert listing.head == second
    assert listing.status == 200


def test_raw_head_after_a_chunked_request_body(engine_socket, client):
    first = b"POST /v1.53/containers/x/start HTTP/1.1\r\nHost: d\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
    second = b"GET /_ping HTTP/1.1\r\nHost: d\r\nConnection: close\r\n\r\n"
    client.raw(first + second)
    start, ping = engine_socket.requests
    assert start.body == b"abc"
    assert ping.head == second
    assert (ping.api_version, ping.endpoint, ping.status) == (None, "/_ping", 200)


@pytest.mark.parametrize("padded", [True, False], ids=["padded", "unpadded"])
def test_registry_auth_is_decoded_from_base64url(engine_socket, client, padded):
    text = '{"password":"p?>>~","serveraddress":"r.example/","username":"ü"}'
    value = base64.urlsafe_b64encode(text.encode()).decode()
    assert "-" in value or "_" in value
    client.request("POST", "/images/create", {"fromImage": "x"}, headers={"X-Registry-Auth": value if padded else value.rstrip("=")})
    client.request("POST", "/images/create", {"fromImage": "x"})
    with_auth, without = engine_socket.requests
    assert with_auth.registry_auth_text == text
    assert list(with_auth.registry_auth) == ["password", "serveraddress", "username"]
    assert without.registry_auth_text is None and without.registry_auth is None


def test_pull_streams_progress_lines_one_chunk_each(engine_socket, client):
    raw = client.raw(
        b"POST /v1.53/images/create?fromImage=reg.example%2Fteam%2Fapp%3A1&platform= HTTP/1.1\r\nHost: docker\r\n"
        b"Content-Length: 0\r\nConnection: close\r\n\r\n"
    )
    head, chunks = chunks_of(raw)
    assert head.startswith(b"HTTP/1.1 200 OK\r\n")
    assert b"\r\nTransfer-Encoding: chunked\r\n" in head + b"\r\n"
    assert len(chunks) > 2 and all(c.endswith(b"\r\n") and c.count(b"\n") == 1 for c in chunks)
    records = [json.loads(c) for c in chunks]
    assert records[-1] == {"status": "Status: Downloaded newer image for reg.example/team/app:1"}
    assert not any("error" in r or "errorDetail" in r for r in records)
    assert engine_socket.pulled == ["reg.example/team/app:1"]


def test_pull_in_stream_error_after_200(engine_socket, client):
    engine_socket.set_pull_reply(PullReply.in_stream_error("manifest unknown", after=[{"status": "Pulling"}]), "a:1")
    answer = client.request("POST", "/images/create", {"fromImage": "a:1"})
    assert answer.status == 200
    assert answer.json_lines() == [{"status": "Pulling"}, {"errorDetail": {"message": "manifest unknown"}, "error": "manifest unknown"}]
    assert engine_socket.pulled == []
    # Other references still get the default answer.
    assert client.request("POST", "/images/create", {"fromImage": "b:1"}).json_lines()[-1]["status"].startswith("Status:")


def test_pull_error_status_and_unchunked_stream(engine_socket, client):
    engine_socket.set_pull_reply(PullReply.failure(404, "pull access denied for a"), "a:1")
    engine_socket.set_pull_reply(PullReply.progress({"status": "one"}, chunked=False), "b:1")
    failed = client.request("POST", "/images/create", {"fromImage": "a:1"})
    assert (failed.status, failed.body) == (404, error_body("pull access denied for a"))
    plain = client.raw(b"POST /v1.53/images/create?fromImage=b%3A1 HTTP/1.1\r\nHost: d\r\nConnection: close\r\n\r\n")
    head, _, body = plain.partition(b"\r\n\r\n")
    assert b"Content-Length: " in head and b"chunked" not in head.lower()
    assert body == b'{"status":"one"}\r\n'


def test_too_old_engine_answers_400_to_versioned_requests(engine_socket, client):
    engine_socket.add_container("prog-1", "exited")
    engine_socket.act_too_old()
    for method, path in [("GET", "/containers/json"), ("POST", "/containers/prog-1/start"), ("POST", "/images/create")]:
        answer = client.request(method, path)
        assert (answer.status, answer.json()) == (
            400, {"message": "client version 1.53 is too new. Maximum supported API version is 1.41"}
        )
    assert engine_socket.state_of("prog-1") == "exited"
    assert EngineClient(engine_socket.socket_path, version="1.41").request("GET", "/containers/json").status == 200
    assert EngineClient(engine_socket.socket_path, version=None).request("GET", "/_ping").status == 200


def test_scripted_failure_of_one_endpoint(engine_socket, client):
    engine_socket.add_container("prog-1", "running")
    engine_socket.fail("POST", "/containers/prog-1/stop", 500, "cannot stop container: permission denied")
    answer = client.act("prog-1", "stop")
    assert (answer.status, answer.body) == (500, error_body("cannot stop container: permission denied"))
    assert engine_socket.state_of("prog-1") == "running"
    assert client.request("GET", "/containers/json").status == 200


def test_any_socket_path(start_engine, tmp_path):
    other = start_engine(tmp_path / "engine" / "other.sock")
    other.add_container("prog-1", "created")
    assert EngineClient(other.socket_path).list_containers()[0]["State"] == "created"
    assert other.requests[0].endpoint == "/containers/json"
