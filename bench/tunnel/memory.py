"""Peak memory (VmHWM) of the agent while the tunnel forwards one answer: an answer of ordinary
size, the largest body that fits the envelope, and targets whose body never ends. Run through
bench/tunnel/run; each case starts a fresh agent, so each high-water mark is its own."""

import base64
import time
from pathlib import Path

import pytest

from conftest import *  # noqa: F403  (the end-to-end suite's fixtures)
from harness.agent import AgentProcess
from standins.cloud import Reply
from test_tunnel import (  # noqa: F401  (fixtures)
    TARGET_PORT,
    answer_of,
    endless_target,
    request_frame,
    start_tunnel,
    target,
    tunnel_broker,
)

MIB = 1024 * 1024
RESULTS: list[tuple[str, float, float, float]] = []


def peak_mib(agent: AgentProcess) -> float:
    for line in Path(f"/proc/{agent.pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) / 1024
    raise AssertionError("no VmHWM")


CASES = [
    ("1 MiB answer (baseline)", "/normal", lambda: Reply(body=b"n" * MIB)),
    ("17 MB answer, just under the body limit", "/largest", lambda: Reply(body=b"l" * 17_000_000)),
    ("endless chunked body", "/chunked", None),
    ("endless body, Content-Length 1 GB", "/announced", None),
]


@pytest.mark.parametrize("name, path, reply", CASES, ids=[c[1].strip("/") for c in CASES])
def test_peak_memory(agent, engine_socket, cloud, tunnel_broker, target, endless_target, sandbox, name, path, reply):
    base = endless_target
    if reply is not None:
        target.set_reply("GET", path, reply())
        base = f"http://{sandbox.api.addr}:{TARGET_PORT}"
    run, consumer, producer = start_tunnel(agent, tunnel_broker)
    before = peak_mib(run)
    started = time.monotonic()
    consumer.send_text(request_frame("m-1", "req-1", base, path=path))
    _, answer = answer_of(producer, "req-1", timeout=60)
    elapsed = time.monotonic() - started
    assert answer["status"] == (200 if reply is not None else 502)
    if reply is not None:
        assert len(base64.b64decode(answer["body"])) == len(reply().body)
    RESULTS.append((name, before, peak_mib(run), elapsed))


def test_report():
    print()
    print(f"{'case':45} {'VmHWM before':>13} {'VmHWM after':>12} {'answer in':>10}")
    for name, before, after, elapsed in RESULTS:
        print(f"{name:45} {before:10.1f} MiB {after:8.1f} MiB {elapsed:8.2f} s")
