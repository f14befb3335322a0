"""Tunnel benchmark, run through bench/tunnel/run inside the sandbox with the end-to-end suite's
fixtures; the markdown report goes to the file named by BENCH_REPORT.

1. Round trips: a request sent on the tunnel's consumer connection until its answer is published
   on the producer connection, beside a direct HTTP request (a fresh connection each, as the
   agent's forward makes) from this process to the same stand-in target, the two alternating.
2. Peak memory (VmHWM) while the tunnel forwards one answer: an ordinary size, the largest body
   that fits the envelope, and targets whose body never ends; a fresh agent per case, so each
   high-water mark is its own.
"""

import base64
import http.client
import json
import os
import statistics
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
ROUND_TRIPS = int(os.environ.get("TUNNEL_ROUND_TRIPS", "40"))
ROUND_TRIP_RESULTS: list[tuple[str, float, float, float]] = []
MEMORY_RESULTS: list[tuple[str, float, float, float]] = []


def peak_mib(agent: AgentProcess) -> float:
    for line in Path(f"/proc/{agent.pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) / 1024
    raise AssertionError("no VmHWM")


def load_average() -> float:
    return float(Path("/proc/loadavg").read_text().split()[0])


def direct_get(addr: str, path: str) -> bytes:
    connection = http.client.HTTPConnection(addr, TARGET_PORT, timeout=30)
    try:
        connection.request("GET", path)
        return connection.getresponse().read()
    finally:
        connection.close()


SIZES = [("1 KiB", 1024), ("1 MiB", MIB)]


@pytest.mark.parametrize("name, size", SIZES, ids=[s[0].replace(" ", "") for s in SIZES])
def test_round_trips(agent, engine_socket, cloud, tunnel_broker, target, sandbox, name, size):
    path = f"/body-{size}"
    target.set_reply("GET", path, Reply(body=b"r" * size))
    base = f"http://{sandbox.api.addr}:{TARGET_PORT}"
    _, consumer, producer = start_tunnel(agent, tunnel_broker)
    tunnelled, direct = [], []
    for n in range(ROUND_TRIPS + 1):  # the first pair warms both paths up and is not counted
        sent = len(producer.texts())
        started = time.perf_counter()
        consumer.send_text(request_frame(f"m-{n}", f"req-{n}", base, path=path))
        producer.wait_for_texts(sent + 1, timeout=30)
        took = time.perf_counter() - started
        _, answer = answer_of(producer, f"req-{n}")
        assert answer["status"] == 200 and len(base64.b64decode(answer["body"])) == size
        started = time.perf_counter()
        assert len(direct_get(sandbox.api.addr, path)) == size
        if n:
            tunnelled.append(took)
            direct.append(time.perf_counter() - started)
    ROUND_TRIP_RESULTS.append((name, statistics.median(tunnelled) * 1e3, statistics.median(direct) * 1e3,
                               statistics.median(t / d for t, d in zip(tunnelled, direct))))  # fmt: skip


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
    MEMORY_RESULTS.append((name, before, peak_mib(run), elapsed))


def test_report():
    lines = [
        "## Tunnel round trips beside direct requests\n",
        f"Median of {ROUND_TRIPS} requests each, tunnelled and direct alternating, to the same stand-in target on "
        f"loopback; a tunnelled trip runs from the request frame sent by the stand-in broker to the answer published "
        f"back to it. Shared machine: load average {load_average():.1f} on {os.cpu_count()} processors at the end.\n",
        "| answer body | tunnelled (ms) | direct (ms) | tunnelled / direct |",
        "|---|---:|---:|---:|",
        *(f"| {name} | {t:.2f} | {d:.2f} | {ratio:.1f} |" for name, t, d, ratio in ROUND_TRIP_RESULTS),
        "\n## Tunnel peak memory (VmHWM) while forwarding one answer\n",
        "A fresh agent per case. An answer body is read only up to the longest body that still fits the envelope; "
        "a longer one is answered with 502.\n",
        "| case | VmHWM before (MiB) | VmHWM after (MiB) | after / baseline after | answer in (s) |",
        "|---|---:|---:|---:|---:|",
    ]
    baseline = MEMORY_RESULTS[0][2] if MEMORY_RESULTS else 1
    lines += [f"| {name} | {before:.1f} | {after:.1f} | {after / baseline:.2f} | {elapsed:.2f} |"
              for name, before, after, elapsed in MEMORY_RESULTS]  # fmt: skip
    Path(os.environ["BENCH_REPORT"]).write_text("\n".join(lines) + "\n")
