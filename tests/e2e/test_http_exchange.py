"""The HTTP client as the binary uses it: answers to HEAD and interim 1xx answers through the
tunnel, connections to the cloud kept alive and resumed instead of a full TLS handshake per call,
and what goes once more when a kept connection turns out closed."""

import base64

from harness.agent import sample_config
from harness.cloud_link import LINK_CREATED_LINE
from standins.cloud import AUTHENTICATE, Reply
from test_tunnel import TARGET_PORT, answer_of, request_frame, start_tunnel, target, tunnel_broker  # noqa: F401


def test_head_answer_has_no_body_whatever_its_length_says(agent, engine_socket, cloud, tunnel_broker, target, sandbox):
    target.set_reply("HEAD", "/file", Reply(status=200, body=b"x" * 4096))
    _, consumer, producer = start_tunnel(agent, tunnel_broker)
    consumer.send_text(request_frame("msg-1", "req-1", f"http://{sandbox.api.addr}:{TARGET_PORT}", method="HEAD", path="/file"))
    # Waiting for the 4096 announced bytes would hold the answer for the forward's 5 minutes.
    _, answer = answer_of(producer, "req-1", timeout=10)
    assert (answer["status"], answer["body"]) == (200, None)
    assert ["content-length", "4096"] in answer["header_pairs"]


def test_interim_100_continue_is_read_past(agent, engine_socket, cloud, tunnel_broker, target, sandbox):
    target.set_reply("POST", "/items", Reply(status=201, body=b"made"))
    _, consumer, producer = start_tunnel(agent, tunnel_broker)
    body = base64.b64encode(b"{}").decode()
    consumer.send_text(request_frame("msg-1", "req-1", f"http://{sandbox.api.addr}:{TARGET_PORT}", method="POST",
                                     path="/items", headers={"Expect": "100-continue"}, body=body))  # fmt: skip
    _, answer = answer_of(producer, "req-1", timeout=10)
    assert (answer["status"], answer["body"]) == (201, base64.b64encode(b"made").decode())
    [seen] = target.requests("POST", "/items")
    assert seen.body == b"{}"


def test_idle_online_agent_reuses_its_cloud_connections(agent, engine_socket, cloud, broker):
    run = agent(config=sample_config())
    run.wait_for_log(f"^{LINK_CREATED_LINE}$", level="INFO", timeout=20)
    full, resumed = cloud.handshakes()
    calls = len(cloud.requests())
    cloud.wait_for_requests("POST", AUTHENTICATE, count=len(cloud.requests("POST", AUTHENTICATE)) + 3, timeout=15)
    full_after, resumed_after = cloud.handshakes()
    assert len(cloud.requests()) - calls >= 3
    # Heartbeats and reports go out side by side at times: at most two connections are kept.
    assert (full_after - full) + (resumed_after - resumed) <= 2, (full, resumed, full_after, resumed_after)


def test_fresh_connections_resume_the_tls_session(agent, engine_socket, cloud, broker):
    cloud.close_connections()
    run = agent(config=sample_config())
    run.wait_for_log(f"^{LINK_CREATED_LINE}$", level="INFO", timeout=20)
    heartbeats = len(cloud.requests("POST", AUTHENTICATE))
    full, _ = cloud.handshakes()
    cloud.wait_for_requests("POST", AUTHENTICATE, count=heartbeats + 3, timeout=15)
    full_after, resumed_after = cloud.handshakes()
    assert full_after == full, "a fresh connection made a full handshake"
    assert resumed_after >= 3


def test_a_kept_connection_closed_unanswered_resends_only_what_the_target_cannot_have_acted_on(
    agent, engine_socket, cloud, tunnel_broker, target, sandbox
):
    target.set_reply("GET", "/warm", Reply(status=200, body=b"warm"))
    target.set_reply("POST", "/items", Reply.hung_up())
    target.queue("GET", "/items", Reply.hung_up())
    target.set_reply("GET", "/items", Reply(status=200, body=b"listed"))
    _, consumer, producer = start_tunnel(agent, tunnel_broker)
    base = f"http://{sandbox.api.addr}:{TARGET_PORT}"

    def forward(n: int, **fields) -> dict:
        consumer.send_text(request_frame(f"msg-{n}", f"req-{n}", base, **fields))
        return answer_of(producer, f"req-{n}", timeout=10)[1]

    assert forward(1, path="/warm")["status"] == 200
    # Read on the kept connection, then the connection closed without a word: sent once.
    body = base64.b64encode(b'{"n":1}').decode()
    assert forward(2, method="POST", path="/items", body=body)["status"] == 502
    assert forward(3, path="/warm")["status"] == 200
    # The same for a GET, which goes once more on a fresh connection and is answered there.
    listed = forward(4, path="/items")
    assert (listed["status"], base64.b64decode(listed["body"])) == (200, b"listed")

    requests = [(r.method, r.path, r.connection) for r in target.requests()]
    warm, post, rewarm, get_first, get_again = requests
    assert [r[:2] for r in requests] == [("GET", "/warm"), ("POST", "/items"), ("GET", "/warm"), ("GET", "/items"), ("GET", "/items")]
    assert post[2] == warm[2], "the POST went on the kept connection"
    assert get_first[2] == rewarm[2] != post[2], "the GET went on a kept connection"
    assert get_again[2] not in (warm[2], rewarm[2]), "the GET went again on a fresh connection"
