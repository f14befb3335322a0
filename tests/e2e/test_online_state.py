"""The online-state check of the shipped agent: one authenticate every 4 s, online mode while the
last one succeeded, the two transition lines, and what a refusing or unreachable cloud does."""

import re

import pytest

from harness.agent import sample_config
from harness.cloud_link import (
    AUTONOMOUS_LINE,
    ONLINE_LINE,
    start_linked_agent,
    token_request,
    transitions,
    tunnel_requests,
    wait_for_tunnel_connection,
)
from standins.cloud import AUTHENTICATE, Reply, authenticated

RECONNECT_PARAMETER_LINE = "Parameter 'c2c_reconnect_time' set to 4 seconds"


def wait_for_line(run, line: str, since: int = 0, timeout: float = 10.0):
    return run.wait_for_log(f"^{re.escape(line)}$", level="INFO", since=since, timeout=timeout)


def test_reachable_cloud_goes_online_once_and_checks_every_4_s(agent, engine_socket, cloud, broker):
    linked = start_linked_agent(agent, broker)
    run = linked.run
    link_request = token_request(cloud, dict(linked.connection.query)["token"])
    wait_for_tunnel_connection(broker)
    others = [link_request, *tunnel_requests(cloud, broker)]
    checks = [r for r in cloud.wait_for_requests("POST", AUTHENTICATE, count=6, timeout=24) if r not in others]
    assert len(checks) >= 4
    gaps = [later.at - earlier.at for earlier, later in zip(checks, checks[1:])]
    assert all(3.0 <= gap <= 5.0 for gap in gaps), gaps

    assert transitions(run) == ["online"]
    parameter = [i for i, r in enumerate(run.records) if r.message == RECONNECT_PARAMETER_LINE]
    online = [i for i, r in enumerate(run.records) if r.message == ONLINE_LINE]
    assert len(parameter) == 1 and run.records[parameter[0]].level == "INFO"
    assert parameter[0] < online[0]
    assert run.records[online[0]].level == "INFO"


# A check the cloud read and left unanswered is not sent again: it may have been acted on.
FAILURES = [
    pytest.param(Reply(status=500), id="500"),
    pytest.param(Reply.json({"message": "revoked"}, status=401), id="401"),
    pytest.param(Reply.hung_up(), id="no-answer"),
    pytest.param(Reply(body="not json"), id="undecodable-200"),
]


@pytest.mark.parametrize("failure", FAILURES)
def test_one_failed_check_between_successes_logs_both_transitions(agent, engine_socket, cloud, broker, failure):
    run = start_linked_agent(agent, broker).run
    before = len(cloud.requests("POST", AUTHENTICATE))
    mark = run.mark()
    cloud.queue("POST", AUTHENTICATE, failure)
    wait_for_line(run, AUTONOMOUS_LINE, since=mark)
    wait_for_line(run, ONLINE_LINE, since=mark, timeout=8)
    assert transitions(run) == ["online", "autonomous", "online"]
    # The failure was taken by the check that failed, and the very next request brought the agent
    # back.
    requests = cloud.requests("POST", AUTHENTICATE)[before:]
    assert requests[0].reply is failure
    assert len(requests) > 1 and requests[1].reply is not failure
    # The open link was kept: no second connection.
    assert len(broker.connections) == 1


def test_flapping_cloud_logs_each_transition_once_in_order(agent, engine_socket, cloud, broker):
    run = start_linked_agent(agent, broker).run
    phases = [
        (Reply(status=503), AUTONOMOUS_LINE),
        (authenticated(), ONLINE_LINE),
        (Reply.json({"message": "gone"}, status=401), AUTONOMOUS_LINE),
        (authenticated(), ONLINE_LINE),
    ]
    for reply, line in phases:
        mark = run.mark()
        cloud.set_reply("POST", AUTHENTICATE, reply)
        wait_for_line(run, line, since=mark, timeout=8)
        # One more check with the same outcome logs nothing.
        seen = len(cloud.requests("POST", AUTHENTICATE))
        cloud.wait_for_requests("POST", AUTHENTICATE, count=seen + 1, timeout=8)
    assert transitions(run) == ["online", "autonomous", "online", "autonomous", "online"]


def test_refusing_cloud_never_goes_online_and_never_opens_the_link(agent, engine_socket, cloud, broker):
    cloud.set_reply("POST", AUTHENTICATE, Reply.json({"message": "Unknown agent"}, status=401))
    run = agent(config=sample_config())  # default threshold: refusals are quiet
    cloud.wait_for_requests("POST", AUTHENTICATE, count=3, timeout=12)
    run.assert_running(1)
    assert transitions(run) == []
    assert broker.connections == []
    assert not any(r.message == "Reconnecting" for r in run.records)
    assert not any(re.search(r"^Error|PLV-E|Unknown agent", r.message) for r in run.records), run.log_text()
    assert any(r.message == "Agent version 1.0.26" for r in run.records)


def test_unreachable_cloud_keeps_the_agent_autonomous_until_it_answers(agent, engine_socket, broker, start_cloud):
    run = agent(config=sample_config(), env={"LOG_FILTER_LEVEL": "debug"})
    run.wait_for_log("^Agent version 1.0.26$", timeout=15)
    run.assert_running(5)
    assert transitions(run) == []
    assert not any(r.message == "Reconnecting" for r in run.records)
    assert not any(re.search(r"^Error|PLV-E", r.message) for r in run.records), run.log_text()
    assert broker.connections == []

    cloud = start_cloud()
    wait_for_line(run, ONLINE_LINE, timeout=8)
    cloud.wait_for_requests("POST", AUTHENTICATE)
    broker.wait_for_opened(1)
    assert transitions(run) == ["online"]
