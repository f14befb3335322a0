"""The command link of the shipped agent against the stand-in broker: the consumer URL, the
reconnects with a fresh authentication and subscription each time, the ping rule, TLS
refusals, and the link frozen in autonomous mode."""

import json
import re
import time

import pytest

from harness.agent import sample_config
from harness.cloud_link import (
    AUTONOMOUS_LINE, LINK_CREATED_LINE, ONLINE_LINE, ack, envelope, start_linked_agent, token_request, transitions,
    wait_for_messages,
)  # fmt: skip
from standins.cloud import AUTHENTICATE, COMMAND_CHANNEL, Reply, authenticated

SUBSCRIPTION = re.compile(r"^[A-Za-z0-9]{10}$")
BROKER_BASE = "wss://broker.plovane.example"
MAX_PINGS_LINE = "Maximum pings of 3 lost"
UNSUPPORTED = "A message with an unsupported type arrived."


def token_of(connection) -> str:
    return dict(connection.query)["token"]


def index_of(run, message: str, since: int = 0) -> int:
    return next(i for i, r in enumerate(run.records) if i >= since and r.message == message)


@pytest.mark.parametrize(
    "channel, token, encoded_token",
    [
        (COMMAND_CHANNEL, "eyJhbGciOiJIUzI1NiJ9.e30.sig-_x", "eyJhbGciOiJIUzI1NiJ9.e30.sig-_x"),
        (COMMAND_CHANNEL, "tok+en/with/slashes=", "tok%2Ben%2Fwith%2Fslashes%3D"),
        ("persistent/plovane-tenant/devices/cc.agent_0001-x", "tok en~*", "tok+en%7E*"),
    ],
    ids=["plain-token", "plus-slash-token", "other-channel"],
)
def test_first_connection_url_and_log_lines(agent, engine_socket, cloud, broker, channel, token, encoded_token):
    cloud.set_reply("POST", AUTHENTICATE, authenticated(channel=channel, token=token))
    linked = start_linked_agent(agent, broker)
    run, connection = linked.run, linked.connection

    prefix = f"/{channel}/"
    assert connection.raw_path.startswith(prefix), connection.target
    assert SUBSCRIPTION.match(connection.raw_path[len(prefix):]), connection.target
    assert connection.raw_query == f"subscriptionType=Key_Shared&receiverQueueSize=50&token={encoded_token}"
    assert broker.tls_server_names[0] == "broker.plovane.example"

    online = index_of(run, ONLINE_LINE)
    reconnecting = index_of(run, "Reconnecting", since=online)
    connecting = index_of(run, f"Connecting to command and control channel {channel} at {BROKER_BASE}", since=reconnecting)
    created = index_of(run, LINK_CREATED_LINE, since=connecting)
    assert all(run.records[i].level == "INFO" for i in (reconnecting, connecting, created))
    assert not any(r.message == "Reconnecting" for r in run.records[:online])
    assert not any(token in line or encoded_token in line for line in run.stderr_lines)


def test_every_attempt_authenticates_anew_and_draws_a_new_subscription(agent, engine_socket, cloud, broker):
    broker.refuse_upgrades(403, count=3)
    run = agent(config=sample_config())
    fourth = broker.wait_for_opened(1, timeout=20)
    attempts = broker.connections
    assert [c.refused_with for c in attempts] == [403, 403, 403, None] and attempts[-1] is fourth

    subscriptions = [c.subscription for c in attempts]
    assert all(SUBSCRIPTION.match(s) for s in subscriptions), subscriptions
    assert len(set(subscriptions)) == 4
    tokens = [token_of(c) for c in attempts]
    assert len(set(tokens)) == 4, "each attempt must use the token of its own authentication"
    for earlier, later in zip(attempts, attempts[1:]):
        assert token_request(cloud, token_of(later)).at > earlier.requested_at
        assert later.requested_at - earlier.requested_at >= 1.5
    failures = [r for r in run.records if r.message.startswith("Could not create web socket connection: ")]
    assert len(failures) == 3 and all(r.level == "ERROR" for r in failures)
    assert not any(t in line for t in tokens for line in run.stderr_lines)
    assert [r.message for r in run.records].count("Reconnecting") == 4


def test_fourth_unanswered_ping_drops_the_connection_and_a_new_one_follows(agent, engine_socket, cloud, broker):
    broker.answer_pings(False)
    linked = start_linked_agent(agent, broker)
    first = linked.connection
    closed_at = first.wait_closed(timeout=15)
    pings = first.ping_times()
    assert len(pings) == 4
    assert all(payload == b"" for payload in first.ping_payloads)
    assert all(1.5 <= b - a <= 2.5 for a, b in zip(pings, pings[1:])), pings
    assert 0 <= closed_at - pings[-1] <= 1.5
    assert first.close_code is None, "dropped without a close handshake"
    dropped = linked.run.wait_for_log(f"^{MAX_PINGS_LINE}$", level="INFO")

    second = broker.wait_for_opened(2, timeout=8)
    assert second.requested_at > closed_at
    assert second.subscription != first.subscription
    assert token_request(cloud, token_of(second)).at > pings[-1]
    linked.run.wait_for_log("^Reconnecting$", since=linked.run.records.index(dropped) + 1)
    assert [r.message for r in linked.run.records].count(MAX_PINGS_LINE) == 1
    assert transitions(linked.run) == ["online"]
    # Commands are read on the new connection.
    second.send_text(envelope({"type": "test:after-drop"}, "m-after-drop"))
    assert second.wait_for_texts(1, timeout=5) == [ack("m-after-drop")]


def test_pong_after_the_third_ping_resets_the_count(agent, engine_socket, cloud, broker):
    broker.answer_pings({3})
    linked = start_linked_agent(agent, broker)
    first = linked.connection
    closed_at = first.wait_closed(timeout=25)
    pings = first.ping_times()
    # 1, 2, 3 unanswered but the third answered: back to 0; then 4, 5, 6 keep it; the 7th drops it.
    assert len(pings) == 7, pings
    assert 0 <= closed_at - pings[-1] <= 1.5
    assert first.pongs_sent == 1
    broker.wait_for_opened(2, timeout=8)


def test_ping_from_the_broker_is_answered(agent, engine_socket, cloud, broker):
    linked = start_linked_agent(agent, broker)
    linked.connection.send_ping(b"are you there")
    [pong] = linked.connection.wait_for_frames("pong", 1, timeout=3)
    assert pong.data == b"are you there"
    assert linked.connection.texts() == []


@pytest.mark.parametrize("how", ["close", "drop"])
def test_connection_ended_by_the_broker_is_replaced(agent, engine_socket, cloud, broker, how):
    linked = start_linked_agent(agent, broker)
    mark = linked.run.mark()
    getattr(linked.connection, how)()
    second = broker.wait_for_opened(2, timeout=12)
    assert second.subscription != linked.connection.subscription
    noticed = linked.run.wait_for_log(f"^(Could not send a ping: .+|{MAX_PINGS_LINE})$", level="INFO", since=mark)
    if how == "close":
        assert noticed.message.startswith("Could not send a ping: ")
    second.send_text(envelope({"type": "test:after-reconnect"}, "m-after"))
    assert second.wait_for_texts(1) == [ack("m-after")]


def test_a_new_link_resumes_the_tls_session_of_the_last(agent, engine_socket, cloud, broker):
    linked = start_linked_agent(agent, broker)
    linked.connection.close()
    assert broker.wait_for_opened(2, timeout=12).tls_resumed


@pytest.mark.parametrize("which", ["untrusted-ca", "wrong-host-name"])
def test_broker_certificate_that_fails_verification_is_refused(agent, engine_socket, cloud, broker, pki, sandbox, which):
    broker.use_certificate(
        pki.untrusted_server_cert(sandbox.broker.host) if which == "untrusted-ca" else pki.mismatched_server_cert()
    )
    run = agent(config=sample_config())
    run.wait_for_log(f"^{re.escape(ONLINE_LINE)}$")
    first = run.wait_for_log("^Could not create web socket connection: .+", level="ERROR")
    run.wait_for_log("^Could not create web socket connection: .+", level="ERROR", since=run.records.index(first) + 1)
    assert broker.connections == []
    assert len(broker.tls_server_names) >= 2
    assert not any("cc-token-" in line for line in run.stderr_lines)

    broker.use_certificate(pki.server_cert(sandbox.broker.host))
    broker.wait_for_opened(1, timeout=8)


@pytest.mark.slow
def test_upgrade_without_answer_is_cut_after_30_s(agent, engine_socket, cloud, broker):
    """~35 s: the first upgrade request gets no answer; the attempt gives up after 30 s and the
    next cycle connects."""
    broker.stall_upgrades()
    run = agent(config=sample_config())
    stalled = broker.wait_for_connection(1)
    broker.stall_upgrades(False)
    failure = run.wait_for_log("^Could not create web socket connection: .+", level="ERROR", timeout=40)
    cut_after = time.monotonic() - stalled.requested_at
    assert 29.0 <= cut_after <= 35.0, cut_after
    opened = broker.wait_for_opened(1, timeout=8)
    assert opened.number == 2
    assert "cc-token-" not in failure.message


def test_link_is_frozen_while_autonomous_and_resumes_in_order(agent, engine_socket, cloud, broker):
    linked = start_linked_agent(agent, broker)
    run, connection = linked.run, linked.connection
    connection.wait_for_pings(1, timeout=5)

    cloud.set_reply("POST", AUTHENTICATE, Reply(status=500))
    mark = run.mark()
    run.wait_for_log(f"^{re.escape(AUTONOMOUS_LINE)}$", since=mark)
    autonomous_at = time.monotonic()
    # A read or ping cycle that saw the flag just before it changed may still finish.
    time.sleep(0.5)
    ids = ["q-1", "q-2", "q-3"]
    for n, message_id in enumerate(ids, 1):
        connection.send_text(envelope({"type": f"test:queued-{n}"}, message_id))
    time.sleep(5)  # two ping cycles, a failed check, many read cycles
    assert connection.texts() == []
    assert [t for t in connection.ping_times() if t > autonomous_at + 0.5] == []
    assert connection.is_open and len(broker.connections) == 1
    assert not any(r.message in ("Reconnecting", UNSUPPORTED) for r in run.records[mark:])

    cloud.set_reply("POST", AUTHENTICATE, authenticated())
    back = run.mark()
    run.wait_for_log(f"^{re.escape(ONLINE_LINE)}$", since=back, timeout=8)
    assert connection.wait_for_texts(3) == [ack(i) for i in ids]
    wait_for_messages(run, "Sent ACK for message", 3, since=back)
    handled = [r.message for r in run.records[back:] if r.message in (UNSUPPORTED, "Sent ACK for message")]
    assert handled == [UNSUPPORTED, "Sent ACK for message"] * 3
    connection.wait_for_pings(len(connection.ping_times()) + 1, timeout=5)
    assert len(broker.connections) == 1


def test_dead_link_is_not_remade_while_autonomous(agent, engine_socket, cloud, broker):
    linked = start_linked_agent(agent, broker)
    run, first = linked.run, linked.connection
    cloud.set_reply("POST", AUTHENTICATE, Reply(status=500))
    mark = run.mark()
    run.wait_for_log(f"^{re.escape(AUTONOMOUS_LINE)}$", since=mark)
    first.drop()
    time.sleep(6)
    assert len(broker.connections) == 1
    assert not any(r.message == "Reconnecting" for r in run.records[mark:])

    cloud.set_reply("POST", AUTHENTICATE, authenticated())
    second = broker.wait_for_opened(2, timeout=16)
    assert token_request(cloud, token_of(second)).at > first.closed_at


def test_a_ping_flood_neither_delays_commands_nor_drops_the_link(agent, engine_socket, cloud, broker):
    linked = start_linked_agent(agent, broker)
    connection = linked.connection
    # Each ping is answered as it is read, and the pong of the agent's own ping comes after the
    # flood: the flood must be read within the agent's three ping cycles (6 s) also when a loaded
    # machine slows an instrumented build some ten times (ASan reads about 2000 pings a second).
    flood = 1000
    connection.flood_pings(flood)
    connection.send_text(envelope({"type": "test:after-flood"}, "m-flood"))
    # A read of one frame per 100 ms cycle would hold the command back behind the queued pings for
    # 100 s, so a minute's bound tells the two apart on a loaded machine too.
    assert connection.wait_for_texts(1, timeout=60) == [ack("m-flood")]
    connection.wait_for_frames("pong", flood, timeout=120)
    assert connection.is_open
    assert MAX_PINGS_LINE not in [r.message for r in linked.run.records]


def test_each_command_is_read_as_soon_as_it_arrives(agent, engine_socket, cloud, broker):
    """A chain of commands, each sent by the broker the moment the acknowledgement of the one
    before arrives: a read cycle's 100 ms pause before every read would stretch the chain to at
    least that much per command, so its length tells a read on arrival from a read on a cycle,
    also on a loaded machine."""
    chain = 30
    pause_of_a_cycle = 0.1
    linked = start_linked_agent(agent, broker)
    connection = linked.connection

    def next_command(_connection, text: str) -> str | None:
        number = int(json.loads(text)["messageId"].removeprefix("m-"))
        return envelope({"type": "test:chained"}, f"m-{number + 1}") if number < chain else None

    broker.answer_texts(next_command)
    connection.send_text(envelope({"type": "test:chained"}, "m-1"))
    acks = connection.wait_for_frames("text", chain, timeout=30)
    assert [a.data for a in acks] == [ack(f"m-{n}") for n in range(1, chain + 1)]
    took = acks[-1].at - acks[0].at
    assert took < (chain - 1) * pause_of_a_cycle, f"{chain} chained commands took {took:.2f} s"
    wait_for_messages(linked.run, "Sent ACK for message", chain)
