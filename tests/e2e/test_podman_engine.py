"""The real engine and registries themselves, through a plain client: podman serves the API paths
the agent uses, containers can be put in each state it offers, the recording proxy relays and
records faithfully, and the registries tell good credentials from bad ones."""

import base64
import json

import pytest

from harness.engine_client import EngineClient
from harness.engines import PodmanUnderTest
from harness.podman import AUTH_REGISTRY, OPEN_REGISTRY, REGISTRY_IMAGE, REGISTRY_PASSWORD, REGISTRY_USER
from harness.sandbox import ENGINE_SOCKET


@pytest.fixture
def real(podman, podman_engine) -> PodmanUnderTest:
    return PodmanUnderTest(podman, podman_engine)


@pytest.fixture
def via_proxy(podman_engine) -> EngineClient:
    return EngineClient(ENGINE_SOCKET)


def auth_header(**fields: str) -> dict[str, str]:
    return {"X-Registry-Auth": base64.urlsafe_b64encode(json.dumps(fields).encode()).decode()}


@pytest.mark.parametrize("state", PodmanUnderTest.STATES[:-1])
def test_containers_in_each_state_are_listed_with_their_state_word(real, via_proxy, state):
    real.make_container("prog-1", state, labels={"plv.app.appName": "One"})
    answer = via_proxy.request("GET", "/containers/json", {"all": "true", "size": "false"})
    assert answer.status == 200
    (entry,) = answer.json()
    assert (entry["Names"], entry["State"], entry["Labels"]) == (["/prog-1"], state, {"plv.app.appName": "One"})
    assert isinstance(entry["Created"], int)
    (request,) = real.server.requests
    assert (request.endpoint, request.query, request.status) == ("/containers/json", [("all", "true"), ("size", "false")], 200)


@pytest.mark.parametrize(
    "state, action, status, after",
    [
        ("running", "start", 304, "running"),
        ("exited", "start", 204, "running"),
        ("created", "start", 204, "running"),
        ("running", "stop", 204, "exited"),
        ("exited", "stop", 304, "exited"),
    ],
)
def test_start_and_stop_through_the_proxy(real, via_proxy, state, action, status, after):
    real.make_container("prog-1", state)
    assert via_proxy.act("prog-1", action).status == status
    assert real.state_of("prog-1") == after


def test_paused_containers_refuse_start_and_stop(real, via_proxy):
    real.make_container("prog-1", "paused")
    for action in ("start", "stop"):
        answer = via_proxy.act("prog-1", action)
        assert answer.status == 500
        assert "container state improper" in answer.json()["message"]
    assert real.state_of("prog-1") == "paused"


def test_forced_remove_and_unknown_names(real, via_proxy):
    real.make_container("prog-1", "running")
    query = [("v", "false"), ("force", "true"), ("link", "false")]
    assert via_proxy.request("DELETE", "/containers/prog-1", query).status == 204
    assert real.state_of("prog-1") is None
    missing = via_proxy.request("DELETE", "/containers/prog-1", query)
    assert missing.status == 404 and "no such container" in missing.json()["message"]
    assert [r.target for r in real.server.requests] == ["/v1.53/containers/prog-1?v=false&force=true&link=false"] * 2


def pull(client: EngineClient, reference: str, **credentials: str) -> list[dict]:
    answer = client.request(
        "POST", "/images/create", {"fromImage": reference, "platform": ""}, headers=auth_header(**credentials) if credentials else None
    )
    assert answer.status == 200, answer.body
    return answer.json_lines()


def test_registries_tell_credentials_apart(podman, via_proxy):
    authenticated = f"{AUTH_REGISTRY}/{REGISTRY_IMAGE}"
    anonymous = f"{OPEN_REGISTRY}/{REGISTRY_IMAGE}"
    for reference in (authenticated, anonymous):
        podman.client.remove_image(reference)
    good = pull(via_proxy, authenticated, username=REGISTRY_USER, password=REGISTRY_PASSWORD, serveraddress=AUTH_REGISTRY)
    assert not any("error" in r for r in good), good
    assert authenticated in podman.client.image_tags()
    (bad,) = pull(via_proxy, authenticated, username=REGISTRY_USER, password="wrong", serveraddress=AUTH_REGISTRY)
    assert "unauthorized" in bad["errorDetail"]["message"]
    (none,) = pull(via_proxy, authenticated)
    assert "unauthorized" in none["errorDetail"]["message"]
    assert not any("error" in r for r in pull(via_proxy, anonymous))
    assert anonymous in podman.client.image_tags()


def test_proxy_relays_a_streamed_answer_and_records_the_raw_head(podman, podman_engine):
    reference = f"{OPEN_REGISTRY}/{REGISTRY_IMAGE}"
    podman.client.remove_image(reference)
    head = (
        b"POST /v1.53/images/create?fromImage=127.0.0.1%3A5001%2Ftest%2Fbusybox%3A1 HTTP/1.1\r\n"
        b"Host: docker\r\nUser-Agent: plovane-agent\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
    )
    raw = EngineClient(ENGINE_SOCKET).raw(head)
    answer_head, _, body = raw.partition(b"\r\n\r\n")
    assert answer_head.startswith(b"HTTP/1.1 200 OK\r\n")
    assert b"\r\nTransfer-Encoding: chunked" in answer_head
    assert body.endswith(b"0\r\n\r\n")
    (request,) = podman_engine.requests
    assert request.head == head
    assert reference in podman.client.image_tags()
