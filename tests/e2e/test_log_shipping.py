"""Program log shipping end to end: the channel grants, one log channel WebSocket per grant, the
keep-alive, and the logs of the device programs' containers followed through the stand-in engine
(and podman) and shipped as log records, resuming from the positions files."""

import shutil
import time
from pathlib import Path

import pytest

from harness.agent import sample_config
from harness.build import deadline_after
from harness.podman import TEST_IMAGE
from harness.log_channels import (
    POSITIONS_DIR,
    BadChannelEndpoint,
    all_records,
    channel_name,
    grant,
    grant_programs,
    nanoseconds,
    stored_position,
    wait_for_bodies,
)
from standins.cloud import AUTHENTICATE, CHANNEL_GRANTS, Reply, authenticated

DEBUG = {"LOG_FILTER_LEVEL": "debug"}


@pytest.fixture(autouse=True)
def no_positions():
    """Every test starts without positions files (the sandbox's /opt/plovane outlives a test)."""
    shutil.rmtree(POSITIONS_DIR, ignore_errors=True)
    yield
    shutil.rmtree(POSITIONS_DIR, ignore_errors=True)


def micros(at: float) -> int:
    """The microseconds of the stand-in engine's stamp of `at`, cut as the agent cuts them."""
    return nanoseconds(at) // 1000


def wait_for(condition, what: str, timeout: float = 20.0) -> None:
    deadline = deadline_after(timeout)
    while not condition():
        assert time.monotonic() < deadline, f"no {what} within {timeout} s"
        time.sleep(0.05)


def position_of(program_id: str) -> int | None:
    try:
        return int(stored_position(program_id)["last_position"][program_id]["timestamp"])
    except (FileNotFoundError, KeyError, ValueError):
        return None


def test_grants_are_asked_with_the_identity_and_each_opens_a_channel(agent, engine_socket, cloud, broker, log_channels):
    cloud.set_reply("GET", CHANNEL_GRANTS, Reply.json([grant("P1"), grant("P2"), {**grant("P3"), "extra": 1}]))
    run = agent(config=sample_config(agent_id="id-1", agent_secret="secret-1"))
    run.wait_for_log("^Channel manager initialized successfully.$", level="INFO")
    first = cloud.wait_for_requests("GET", CHANNEL_GRANTS)[0]
    assert first.header("Agent-ID") == "id-1" and "Agent-ID" in first.header_names()
    assert first.header("Agent-Secret") == "secret-1"
    assert first.header("Accept") == "application/json"
    wait_for(lambda: len(log_channels.opened()) >= 3, "three channels")
    assert sorted(c.path for c in log_channels.opened()) == [f"/{channel_name(p)}" for p in ("P1", "P2", "P3")]
    # The re-sync asks again every 5 s and opens nothing more.
    cloud.wait_for_requests("GET", CHANNEL_GRANTS, count=3, timeout=15)
    assert len(log_channels.connections) == 3


def test_an_offline_start_picks_the_grants_up_when_the_cloud_answers(agent, engine_socket, cloud, broker, log_channels):
    cloud.queue("GET", CHANNEL_GRANTS, Reply(status=503, body="later"))
    cloud.set_reply("GET", CHANNEL_GRANTS, Reply.json([grant("P1")]))
    run = agent(config=sample_config(), env=DEBUG)
    run.wait_for_log(
        "^Get channel grants API call failed with status 503 Service Unavailable: Response body: later$", level="ERROR"
    )
    run.wait_for_log(
        r'^Failed to initialize channel manager: NoGrants\("Failed to retrieve channel grants during initialisation. '
        r'The API returned no data."\)$',
        level="ERROR",
    )
    run.wait_for_log("^New channel with name program-log-channel-P1 discovered. Adding to managed list.$", level="INFO")
    log_channels.wait_for_opened(1)


def test_the_backlog_ships_whole_and_a_restart_resumes_from_the_window(agent, engine_socket, cloud, broker, log_channels):
    now = time.time()
    engine_socket.add_container("P", "running")
    engine_socket.add_container("not-a-program", "running")
    times = [now - 300, now - 200, now - 100, now - 10]
    for i, at in enumerate(times):
        engine_socket.log("P", f"line {i}", at=at, stream=1 + i % 2)
    grant_programs(cloud, "P", "no-container")
    run = agent(config=sample_config(), env=DEBUG)

    shipped = wait_for_bodies(log_channels, "P", 4)
    assert [(r.body, r.created_at) for r in shipped] == [(f"line {i}\n", nanoseconds(at)) for i, at in enumerate(times)]
    request = engine_socket.requests_to("GET", "/containers/P/logs")[0]
    assert request.query_dict == {
        "follow": "true", "stdout": "true", "stderr": "true", "since": "0", "until": "0", "timestamps": "true", "tail": "all"
    }  # fmt: skip
    # Written once the batch was delivered: a minute before its last line.
    wait_for(lambda: position_of("P") == micros(times[-1]) - 60_000_000, "the position of the last line")
    assert engine_socket.requests_to("GET", "/containers/not-a-program/logs") == []

    live = engine_socket.log("P", "live", at=now)
    wait_for_bodies(log_channels, "P", 5)
    wait_for(lambda: position_of("P") == micros(live.at) - 60_000_000, "the position of the live line")
    run.kill()

    engine_socket.log("P", "while down", at=now + 1)
    again = agent(config=sample_config(), env=DEBUG)
    seconds = (micros(live.at) - 60_000_000) // 1_000_000
    again.wait_for_log(f"^Backtracking logs for program_id: P with the position timestamp: {seconds}$", level="DEBUG")
    after = wait_for_bodies(log_channels, "P", 8)[5:]
    # The lines of the resume window again, then every newer line exactly once.
    assert [r.body for r in after] == ["line 3\n", "live\n", "while down\n"]
    resumed = engine_socket.requests_to("GET", "/containers/P/logs")[-1]
    assert resumed.query_dict["since"] == str(seconds - 60)
    time.sleep(1.5)
    assert len(all_records(log_channels, "P")) == 8


def test_a_burst_goes_out_in_batches_of_at_most_100(agent, engine_socket, cloud, broker, log_channels):
    now = time.time()
    engine_socket.add_container("P", "running")
    engine_socket.split_frames = True  # frames cut across chunks too
    for i in range(250):
        engine_socket.log("P", f"burst {i:03d}", at=now - 30 + i / 100)
    grant_programs(cloud, "P")
    run = agent(config=sample_config(), env=DEBUG)
    shipped = wait_for_bodies(log_channels, "P", 250)
    assert [r.body for r in shipped] == [f"burst {i:03d}\n" for i in range(250)]
    # The channel logs each batch it sends, once the batch went out.
    run.wait_for_log(r"^Sent 50 logs for batching\.$")
    sends = [r.message for r in run.records if r.message.endswith(" logs for batching.")]
    assert sends == [f"Sent {n} logs for batching." for n in (100, 100, 50)]


def test_a_line_longer_than_the_frame_limit_is_skipped_and_the_stream_goes_on(
    agent, engine_socket, cloud, broker, log_channels
):
    now = time.time()
    engine_socket.add_container("P", "running")
    for i in range(3):
        engine_socket.log("P", f"before {i}", at=now - 20 + i)
    engine_socket.log("P", "y" * (1024 * 1024 + 100), at=now - 15)
    for i in range(3):
        engine_socket.log("P", f"after {i}", at=now - 10 + i)
    grant_programs(cloud, "P")
    run = agent(config=sample_config())
    run.wait_for_log(
        r"^Skipped a log line of \d+ bytes from program_id P: longer than 1048576 bytes$", level="WARN", timeout=20
    )
    engine_socket.log("P", "live")
    wanted = [f"before {i}\n" for i in range(3)] + [f"after {i}\n" for i in range(3)] + ["live\n"]
    assert [r.body for r in wait_for_bodies(log_channels, "P", len(wanted))] == wanted
    # Followed on from the same stream: never reopened, the line warned about once.
    assert len(engine_socket.requests_to("GET", "/containers/P/logs")) == 1
    assert len([r for r in run.records if r.message.startswith("Skipped a log line")]) == 1


@pytest.mark.parametrize("bad", ["stalled", "half-sent", "wrong-accept-key"])
def test_a_channel_that_cannot_be_opened_holds_up_none_granted_after_it(
    bad, agent, engine_socket, cloud, broker, log_channels
):
    engine_socket.add_container("P1", "running")
    engine_socket.add_container("P2", "running")
    engine_socket.log("P1", "from P1")
    engine_socket.log("P2", "from P2")
    grant_programs(cloud, "P1", "P2")
    endpoint = BadChannelEndpoint(bad)
    try:
        cloud.set_reply("GET", CHANNEL_GRANTS, Reply.json([grant("P1", endpoint.url("/" + channel_name("P1"))), grant("P2")]))
        run = agent(config=sample_config())
        # The channel manager's failure is P1's; P2's channel was opened beside it.
        run.wait_for_log(r'^Failed to initialize channel manager: WebSocketConnErr\(".+"\)$', level="ERROR", timeout=20)
        assert [r.body for r in wait_for_bodies(log_channels, "P2", 1, timeout=10)] == ["from P2\n"]
        # The re-sync tries P1 again, and P2 stays as it is.
        run.wait_for_log("^New channel with name program-log-channel-P1 discovered. Adding to managed list.$", timeout=20)
        assert endpoint.reached >= 2
        assert [c.path for c in log_channels.opened()] == ["/" + channel_name("P2")]
        assert all_records(log_channels, "P1") == []
    finally:
        endpoint.close()


def status_kib(pid: int, field: str) -> int:
    """A size line of /proc/PID/status, in KiB."""
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise AssertionError(f"no {field} in the status of {pid}")


LARGEST_MESSAGE = 16 * 1024 * 1024  # what the agent's WebSocket client takes at most


def test_a_channel_peer_flooding_large_frames_holds_little_of_the_agents_memory(
    agent, engine_socket, cloud, broker, log_channels
):
    # The inbound task takes at most one frame of a channel per 5 ms, so the flood outruns it; idle
    # channels beside the flooding one, as on a device.
    idle = [f"idle-{i}" for i in range(10)]
    grant_programs(cloud, "P", *idle)
    run = agent(config=sample_config())
    log_channels.wait_for_opened(1 + len(idle), timeout=20)
    flooding = next(c for c in log_channels.opened() if c.path == "/" + channel_name("P"))
    Path(f"/proc/{run.pid}/clear_refs").write_text("5")  # the peak starts again from here
    before = status_kib(run.pid, "VmRSS")
    for i in range(24):
        if i % 2:
            flooding.send_binary(b"x" * LARGEST_MESSAGE)
        else:
            flooding.send_text("x" * LARGEST_MESSAGE)
    flooding.send_ping(b"after the flood")  # answered once the agent has read every frame before it
    flooding.wait_for_frames("pong", 1, timeout=60)
    peak = status_kib(run.pid, "VmHWM")
    assert (peak - before) * 1024 < 3 * LARGEST_MESSAGE, f"{before} KiB before the flood, {peak} KiB at its peak"
    assert flooding.is_open
    run.assert_running(0)


def test_lines_written_while_the_channel_is_down_all_arrive_once_it_is_back(
    agent, engine_socket, cloud, broker, log_channels
):
    t0 = time.time() - 5
    engine_socket.add_container("P", "running")
    engine_socket.log("P", "before", at=t0)
    grant_programs(cloud, "P")
    run = agent(config=sample_config(), env=DEBUG)
    wait_for_bodies(log_channels, "P", 1)

    log_channels.refuse_upgrades(503)
    log_channels.opened()[0].drop()
    # Two minutes of lines (by their stamps) while the channel is gone: more than the minute the
    # position keeps in hand.
    outage = [engine_socket.log("P", f"down {i}", at=t0 + 10 * (i + 1)) for i in range(12)]
    wait_for(lambda: any(c.refused_with for c in log_channels.connections), "a refused reconnection")
    log_channels.refuse_upgrades(None)

    def arrived() -> bool:
        bodies = [r.body for r in all_records(log_channels, "P")]
        return all(entry.text in bodies for entry in outage)

    wait_for(arrived, "every line of the outage", timeout=40)
    bodies = [r.body for r in all_records(log_channels, "P")]
    assert [b for b in bodies if b.startswith("down")][-12:] == [entry.text for entry in outage]
    run.assert_running(0)


def test_a_restarted_container_is_followed_again(agent, engine_socket, cloud, broker, log_channels):
    engine_socket.add_container("P", "running")
    engine_socket.log("P", "first life")
    grant_programs(cloud, "P")
    agent(config=sample_config(), env=DEBUG)
    wait_for_bodies(log_channels, "P", 1)
    engine_socket.set_state("P", "exited")  # a crash: the stream ends
    time.sleep(1.5)
    engine_socket.set_state("P", "running")  # the restart policy brings it back
    engine_socket.log("P", "second life")
    wait_for(lambda: "second life\n" in [r.body for r in all_records(log_channels, "P")], "the new life's line", 30)
    bodies = [r.body for r in all_records(log_channels, "P")]
    assert bodies.count("second life\n") == 1 and bodies[-1] == "second life\n"


def test_a_silent_channel_freezes_the_position_and_a_text_frame_releases_it(
    agent, engine_socket, cloud, broker, log_channels
):
    engine_socket.add_container("P", "running")
    grant_programs(cloud, "P")
    log_channels.answer_pings(False)
    run = agent(config=sample_config(), env=DEBUG)
    first = log_channels.wait_for_opened(1)
    removed = run.wait_for_log(
        r"^Channel 'program-log-channel-P' failed to respond after 3 pings. Removing it.$", level="DEBUG", timeout=25
    )
    assert [r.message for r in run.records].count("Instructed to re-position the logs for program_id P") == 2
    pings = first.ping_times()
    assert len(pings) == 3
    assert all(2.9 <= b - a <= 5.5 for a, b in zip(pings, pings[1:])), pings
    assert stored_position("P")["refresh_tailing"] is True
    assert removed

    log_channels.answer_pings(True)
    second = log_channels.wait_for_opened(2, timeout=15)  # the re-sync brings it back
    second.send_text("ok")
    wait_for(lambda: stored_position("P")["refresh_tailing"] is False, "the released position")


def test_going_autonomous_stops_following_and_coming_back_restarts_it(agent, engine_socket, cloud, broker, log_channels):
    engine_socket.add_container("P", "running")
    grant_programs(cloud, "P")
    run = agent(config=sample_config(), env=DEBUG)
    engine_socket.wait_for_log_followers("P", 1, timeout=20)
    cloud.set_reply("POST", AUTHENTICATE, Reply(status=500))
    run.wait_for_log("^Transitioning from online mode to autonomous mode.$")
    run.wait_for_log("^Sent shutdown signal to program logs task.$", level="DEBUG")
    run.wait_for_log("^Cancellation signal received for program logs.$", level="DEBUG")
    run.wait_for_log("^Program logs task stopped gracefully.$", level="DEBUG")
    wait_for(lambda: engine_socket.log_followers("P") == 0, "the end of following")
    mark = run.mark()
    cloud.set_reply("POST", AUTHENTICATE, authenticated())
    run.wait_for_log("^Starting fetching and sending program logs for any active program channels.$", since=mark)
    engine_socket.wait_for_log_followers("P", 1, timeout=20)


def test_a_real_container_is_followed_end_to_end(agent, podman, podman_engine, cloud, broker, log_channels):
    script = "echo line 1; echo line 2; echo oops >&2; echo line 3; trap 'exit 0' TERM; while true; do sleep 1 & wait $!; done"
    podman.client.create_container("P", TEST_IMAGE, ["sh", "-c", script])
    assert podman.client.act("P", "start").status == 204
    podman.client.wait_for_state("P", "running")
    grant_programs(cloud, "P")
    run = agent(config=sample_config())
    shipped = wait_for_bodies(log_channels, "P", 4, timeout=30)
    # Standard output and standard error in the engine's order, with nothing telling them apart.
    assert sorted(r.body for r in shipped) == ["line 1\n", "line 2\n", "line 3\n", "oops\n"]
    assert [r.body for r in shipped if r.body.startswith("line")] == ["line 1\n", "line 2\n", "line 3\n"]
    assert all(isinstance(r.created_at, int) and abs(r.created_at / 1e9 - time.time()) < 120 for r in shipped)
    logs_request = podman_engine.requests_to("GET", "/containers/P/logs")[0]
    assert logs_request.query_dict["follow"] == "true"
    wait_for(lambda: position_of("P") is not None, "a stored position")
    run.assert_running(0)
