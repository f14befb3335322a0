"""The program-state report: the body the cloud receives for a mix of deployed and undeployed
programs, its 5 s cadence while online, its silence while autonomous, the report on request, and
its failures. Against the stand-in engine and podman."""

import re
import time

import pytest

from harness.agent import sample_config
from harness.cloud_driving import (
    accept_authentication,
    refuse_authentication,
    reports,
    set_device_programs,
    start_online_agent,
    wait_for_reports,
)
from harness.cloud_link import AUTONOMOUS_LINE, ONLINE_LINE, ack, compact_json
from standins.cloud import PROGRAMS, REPORT_STATUS, Reply

# The cloud's order, which the report keeps: not sorted, with an undeployed program in between.
DEVICE_PROGRAMS = [
    {"id": "prog-b", "name": "Beta"},
    {"id": "prog-a", "name": "Alpha", "hardRealtime": True},
    {"id": "prog-c", "name": 'Gamma "quoted" \u00e9'},
    {"id": "prog-d", "name": "Delta", "extra": "ignored"},
]
CONTAINERS = {"prog-a": "running", "prog-b": "exited", "prog-d": "created", "prog-x": "running"}


def expected_report(engine, programs=DEVICE_PROGRAMS) -> bytes:
    """The body for `programs` given the engine's current containers, byte for byte."""
    overview = []
    for program in programs:
        entry = engine.list_entry(program["id"])
        state, created = (entry["State"], entry.get("Created")) if entry else ("not-deployed", None)
        overview.append({"id": program["id"], "name": program["name"], "state": state, "createdAt": created})
    return compact_json({"programs": overview}).encode()


def deploy(engine) -> None:
    for name, state in CONTAINERS.items():
        engine.make_container(name, state)


def test_report_body_headers_and_cadence(engine, agent, cloud, broker):
    deploy(engine)
    set_device_programs(cloud, DEVICE_PROGRAMS)
    start_online_agent(agent, broker)
    first, second, third = wait_for_reports(cloud, 3, timeout=25)
    body = expected_report(engine)
    assert b'"prog-c","name":"Gamma \\"quoted\\" \xc3\xa9","state":"not-deployed","createdAt":null' in body
    assert b"prog-x" not in body
    for report in (first, second, third):
        assert report.body == body
        assert report.header("Content-Type") == "application/json"
        assert report.header("Accept") == "application/json"
        assert report.header("Agent-Id") == "e2e-agent-0001"
        assert report.header("Agent-Secret") == "e2e-secret-0001"
    for earlier, later in ((first, second), (second, third)):
        assert 4.0 <= later.at - earlier.at <= 6.5, f"reports {later.at - earlier.at:.2f} s apart"


def test_engine_list_details_reach_the_report(engine_socket, agent, cloud, broker):
    # The first of two containers with the same name wins; a container without a creation time
    # is reported with null.
    engine_socket.add_container("prog-a", "exited", names=["//prog-a"], created=1714000100)
    engine_socket.add_container("prog-a", "running", created=1714000200)
    engine_socket.add_container("prog-b", "restarting", created=None)
    engine_socket.add_container("prog-c", "dead", created=1714000300)
    set_device_programs(cloud, [{"id": "prog-a", "name": "A"}, {"id": "prog-b", "name": "B"}, {"id": "prog-c", "name": "C"}])
    start_online_agent(agent, broker)
    (report,) = wait_for_reports(cloud, 1, timeout=10)
    assert report.body == (
        b'{"programs":[{"id":"prog-a","name":"A","state":"exited","createdAt":1714000100},'
        b'{"id":"prog-b","name":"B","state":"restarting","createdAt":null},'
        b'{"id":"prog-c","name":"C","state":"dead","createdAt":1714000300}]}'
    )


def test_empty_program_list(engine_socket, agent, cloud, broker):
    engine_socket.add_container("prog-a", "running")
    set_device_programs(cloud, [])
    start_online_agent(agent, broker)
    (report,) = wait_for_reports(cloud, 1, timeout=10)
    assert report.body == b'{"programs":[]}'


def test_report_at_once_on_request(engine, agent, cloud, broker):
    deploy(engine)
    set_device_programs(cloud, DEVICE_PROGRAMS)
    online = start_online_agent(agent, broker)
    (periodic,) = wait_for_reports(cloud, 1, timeout=10)
    # A change the next report must show, read afresh.
    engine.make_container("prog-c", "created")
    time.sleep(0.5)
    sent_at = online.send("request:program-overview", None, "msg-overview")
    online.wait_for_ack("msg-overview")
    on_request = [r for r in reports(cloud) if r.at >= sent_at]
    assert on_request, "no report followed the request"
    assert on_request[0].at - sent_at < 1.5, "the report waited for the timer"
    assert on_request[0].at - periodic.at < 4.0
    assert on_request[0].body == expected_report(engine)
    assert b'"prog-c","name":"Gamma \\"quoted\\" \xc3\xa9","state":"created"' in on_request[0].body
    assert online.acks() == [ack("msg-overview")]


def test_reports_only_while_online(engine_socket, agent, cloud, broker):
    engine_socket.add_container("prog-a", "running")
    set_device_programs(cloud, [{"id": "prog-a", "name": "A"}])
    refuse_authentication(cloud)
    run = agent(config=sample_config())
    run.assert_running(for_seconds=11)
    assert reports(cloud) == [], "reported while autonomous from the start"

    accept_authentication(cloud)
    run.wait_for_log(f"^{ONLINE_LINE}$", timeout=10)
    wait_for_reports(cloud, 2, timeout=15)

    refuse_authentication(cloud)
    run.wait_for_log(f"^{AUTONOMOUS_LINE}$", timeout=10)
    went_autonomous = time.monotonic()
    run.assert_running(for_seconds=11)
    late = [r for r in reports(cloud) if r.at > went_autonomous + 0.5]
    assert late == [], f"{len(late)} reports while autonomous"


def test_a_refused_report_is_logged_and_the_next_one_still_sent(engine_socket, agent, cloud, broker):
    engine_socket.add_container("prog-a", "running")
    set_device_programs(cloud, [{"id": "prog-a", "name": "A"}])
    cloud.set_reply("POST", REPORT_STATUS, Reply(status=500, body="boom"))
    online = start_online_agent(agent, broker)
    wait_for_reports(cloud, 2, timeout=15)
    line = "PLV-E10011 - Cannot notify the server of the local system state.. boom"
    online.run.wait_for_log(f"^{re.escape(line)}$", level="ERROR")


def test_no_report_when_the_device_programs_are_unavailable(engine_socket, agent, cloud, broker):
    engine_socket.add_container("prog-a", "running")
    cloud.set_reply("GET", PROGRAMS, Reply(status=500, body="unavailable"))
    online = start_online_agent(agent, broker)
    online.run.wait_for_log("^Could not get remote state, so didn't check local program state[.]$", level="ERROR", timeout=10)
    online.run.assert_running(for_seconds=6)
    assert reports(cloud) == []


@pytest.mark.parametrize("failure", ["error-status", "too-old-engine"])
def test_no_report_when_the_engine_cannot_list(engine_socket, agent, cloud, broker, failure):
    engine_socket.add_container("prog-a", "running")
    if failure == "too-old-engine":
        engine_socket.act_too_old("1.41")
    else:
        engine_socket.fail("GET", "/containers/json", 500, "Error response from daemon: sqlite: database is locked")
    set_device_programs(cloud, [{"id": "prog-a", "name": "A"}])
    online = start_online_agent(agent, broker)
    online.run.assert_running(for_seconds=11)
    assert engine_socket.requests_to("GET", "/containers/json"), "the report never asked the engine"
    assert reports(cloud) == []
