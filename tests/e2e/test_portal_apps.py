"""/apps: the app tiles from the running containers' labels (the stand-in engine's and podman's),
the device name, the entity tag with its 304, and the failures."""

import hashlib
import json
import re

import pytest

from harness.portal import request, start_portal_agent

URL, VISIBLE, NAME, ICON = "plv.app.appUrl", "plv.app.isVisible", "plv.app.appName", "plv.app.appIcon"
# The error lines of an /apps request (other tasks of an agent without a cloud log errors of their own).
APPS_FAILURE = re.compile(r"^(Failed to connect to Docker|Failed to list containers|Failed to serialize app info|Container skipped)")


def tag_of(body: bytes) -> str:
    return '"' + hashlib.sha256(body).hexdigest() + '"'


def apps_body(device_name: str, *apps: dict) -> bytes:
    text = json.dumps({"apps": {"deviceName": device_name, "list": list(apps)}}, separators=(",", ":"), ensure_ascii=False)
    return text.encode()


def app(url: str, visible: bool, name: str = "Unnamed", icon: str = "none") -> dict:
    return {"appIcon": icon, "appUrl": url, "isVisible": visible, "name": name}


@pytest.fixture
def portal(agent, engine_socket):
    return start_portal_agent(agent)


def test_no_running_container_gives_an_empty_list_with_the_default_name(portal):
    reply = request("GET", "/apps")
    assert reply.status == 200
    assert reply.body == apps_body("Plovane")
    assert reply.headers[:3] == [
        ("Content-Type", "application/json"),
        ("Cache-Control", "no-cache"),
        ("ETag", tag_of(reply.body)),
    ]


def test_labels_become_tiles_in_the_engines_order(agent, engine_socket):
    engine_socket.add_container("b-first", labels={URL: "http://b", VISIBLE: "true", NAME: "Bé 1", ICON: "iVBORw0KGgo="})
    engine_socket.add_container("a-second", labels={URL: "none", VISIBLE: "True", NAME: 'Quote " and \\'})
    engine_socket.add_container("yes-visible", labels={URL: "/x", VISIBLE: "yes"})
    engine_socket.add_container("minimal", labels={URL: "https://m", VISIBLE: "true"})
    engine_socket.add_container("no-visible", labels={URL: "http://n", NAME: "Hidden"})
    engine_socket.add_container("plain", labels={"maintainer": "someone"})
    engine_socket.add_container("null-labels", labels=None)
    engine_socket.add_container("stopped", state="exited", labels={URL: "http://s", VISIBLE: "true"})
    run = start_portal_agent(agent, device_name="Línea 4")
    mark = run.mark()
    reply = request("GET", "/apps?refresh=1")
    assert reply.status == 200
    assert reply.body == apps_body(
        "Línea 4",
        app("http://b", True, "Bé 1", "iVBORw0KGgo="),
        app("none", False, 'Quote " and \\'),
        app("/x", False),
        app("https://m", True),
    )
    assert "/v1.53/containers/json" in [r.target for r in engine_socket.requests_to("GET", "/containers/json")]
    # The reply can come before the log lines are read.
    run.wait_for_log(r"^Container skipped \(no labels\): ", since=mark)
    errors = [r.message for r in run.records[mark:] if r.level == "ERROR" and r.message.startswith("Container skipped")]
    assert errors == [
        'Container skipped due to missing required labels: {"plv.app.appName": "Hidden", "plv.app.appUrl": "http://n"}',
        'Container skipped due to missing required labels: {"maintainer": "someone"}',
        'Container skipped (no labels): ["/null-labels"]',
    ]


@pytest.mark.parametrize("method", ["POST", "DELETE", "HEAD"])
def test_any_method_is_answered_like_get(portal, method):
    get = request("GET", "/apps")
    other = request(method, "/apps")
    assert (other.status, other.headers) == (get.status, get.headers)
    assert other.body == (b"" if method == "HEAD" else get.body)


def test_an_empty_device_name_is_used_as_stored(agent, engine_socket):
    start_portal_agent(agent, device_name="")
    assert request("GET", "/apps").body == apps_body("")


@pytest.mark.parametrize(
    "if_none_match, matches",
    [
        ("{tag}", True),
        ("W/{tag}", True),
        ("W/W/{tag}", True),
        ('"other", {tag}', True),
        ('"other",{tag} ', True),
        ("*", True),
        ('"other"', False),
        ("{bare}", False),
        ("{tag}\xe9", False),
    ],
)
def test_entity_tag_and_not_modified(agent, engine_socket, if_none_match, matches):
    engine_socket.add_container("one", labels={URL: "http://one", VISIBLE: "true"})
    start_portal_agent(agent)
    first = request("GET", "/apps")
    tag = first.header("ETag")
    value = if_none_match.format(tag=tag, bare=tag.strip('"'))
    reply = request("GET", "/apps", headers={"If-None-Match": value})
    if matches:
        assert (reply.status, reply.headers, reply.body) == (304, [("Cache-Control", "no-cache"), ("ETag", tag)], b"")
    else:
        assert (reply.status, reply.body) == (200, first.body)


def test_the_tag_changes_with_labels_order_and_device_name(agent, engine_socket):
    engine_socket.add_container("one", labels={URL: "http://one", VISIBLE: "true"})
    run = start_portal_agent(agent)
    first, again = request("GET", "/apps"), request("GET", "/apps")
    assert (first.body, first.header("ETag")) == (again.body, again.header("ETag"))
    tags = {first.header("ETag")}
    engine_socket.add_container("two", labels={URL: "http://two", VISIBLE: "true"})
    tags.add(request("GET", "/apps").header("ETag"))
    (run.workdir / "config" / "default.yml").write_text(
        (run.workdir / "config" / "default.yml").read_text() + 'device_name: "Renamed"\n'
    )
    renamed = request("GET", "/apps")
    assert b'"deviceName":"Renamed"' in renamed.body
    tags.add(renamed.header("ETag"))
    assert len(tags) == 3


def test_an_unreachable_engine_answers_500(agent, engine_socket, service_loop):
    run = start_portal_agent(agent)
    service_loop.run(engine_socket.stop())
    mark = run.mark()
    reply = request("GET", "/apps")
    assert (reply.status, reply.header("Content-Type"), reply.body) == (
        500,
        "text/plain; charset=utf-8",
        b"Failed to fetch app info",
    )
    record = run.wait_for_log(r"^Failed to connect to Docker: ", since=mark)
    assert record.level == "ERROR"
    assert len([r for r in run.records[mark:] if APPS_FAILURE.match(r.message)]) == 1


def test_a_failing_listing_answers_500(agent, engine_socket):
    engine_socket.fail("GET", "/containers/json", 500, "engine is sick")
    run = start_portal_agent(agent)
    mark = run.mark()
    assert request("GET", "/apps").status == 500
    record = run.wait_for_log(r"^Failed to list containers: ", since=mark)
    assert "engine is sick" in record.message


def test_tiles_from_the_engine_under_test(agent, engine):
    engine.make_container("shown", "running", {URL: "http://shown", VISIBLE: "true", NAME: "Shown"})
    engine.make_container("halted", "exited", {URL: "http://halted", VISIBLE: "true", NAME: "Halted"})
    start_portal_agent(agent)
    reply = request("GET", "/apps")
    assert reply.status == 200
    assert json.loads(reply.body)["apps"]["list"] == [app("http://shown", True, "Shown")]
