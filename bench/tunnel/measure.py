"""Tunnel benchmark, run through bench/tunnel/run inside the sandbox with the end-to-end suite's
fixtures; the markdown report goes to the file named by BENCH_REPORT.

1. Round trips: a request sent on the tunnel's consumer connection until its answer is published
   on the producer connection, beside the same through the minimal forwarder (forwarder.cpp: the
   same format work written the plain way, on connections of its own to the same stand-in
   broker) and a direct HTTP request (a fresh connection each) from this process to the same
   stand-in target, the three in turn.
2. Peak memory (VmHWM) while the tunnel forwards one answer: an ordinary size, the largest body
   that fits the envelope, and targets whose body never ends; a fresh agent per case, so each
   high-water mark is its own.

Environment: AGENT_BIN, FORWARDER_BIN (the built minimal forwarder), TUNNEL_ROUND_TRIPS.
"""

import base64
import http.client
import json
import os
import statistics
import subprocess
import time
from collections.abc import Iterator
from dataclasses import dataclass
from pathlib import Path

import pytest

from conftest import *  # noqa: F403  (the end-to-end suite's fixtures)
from harness.agent import AgentProcess
from standins.broker import BrokerConnection
from standins.cloud import Reply
from test_tunnel import (  # noqa: F401  (fixtures)
    TARGET_PORT,
    answer_of,
    endless_target,
    receipt,
    request_frame,
    start_tunnel,
    target,
    tunnel_broker,
    wait_for_tunnel,
)

MIB = 1024 * 1024
ROUND_TRIPS = int(os.environ.get("TUNNEL_ROUND_TRIPS", "40"))
FORWARDER_CONSUMER = "/forwarder-requests/bench"
FORWARDER_PRODUCER = "/forwarder-upstream"


@dataclass
class RoundTrips:
    """Seconds: medians of the round trips; the agent's and the forwarder's mean CPU per trip."""

    body: str
    tunnelled: float
    forwarded: float
    direct: float
    by_forwarder: float  # median of the per-turn ratios
    by_direct: float
    agent_cpu: float
    forwarder_cpu: float


ROUND_TRIP_RESULTS: list[RoundTrips] = []
MEMORY_RESULTS: list[tuple[str, float, float, float | None, float]] = []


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


@dataclass
class Forwarding:
    """A process that forwards the requests of one consumer connection to its producer connection."""

    pid: int
    consumer: BrokerConnection
    producer: BrokerConnection


def process_cpu_seconds(pid: int) -> float:
    """Run time so far of every thread of the process."""
    return sum(int(Path(task, "schedstat").read_text().split()[0]) for task in Path(f"/proc/{pid}/task").iterdir()) / 1e9


@pytest.fixture
def forwarder(tunnel_broker, pki, sandbox) -> Iterator[Forwarding]:
    """The minimal forwarder, connected to the tunnel's stand-in broker, whose producer endpoint
    answers it with receipts as it answers the agent."""

    def receipts(connection, text):
        if connection.path == FORWARDER_PRODUCER:
            return json.dumps({"result": "ok", "messageId": "CAAQAA==", "context": json.loads(text).get("context")})
        return receipt(connection, text)

    tunnel_broker.answer_texts(receipts)
    broker = f"wss://{sandbox.broker.host}"
    process = subprocess.Popen([os.environ["FORWARDER_BIN"], broker + FORWARDER_CONSUMER, broker + FORWARDER_PRODUCER],
                               env={**os.environ, **pki.agent_environment()}, stdin=subprocess.DEVNULL)  # fmt: skip
    try:
        yield Forwarding(process.pid, wait_for_tunnel(tunnel_broker, FORWARDER_CONSUMER),
                         wait_for_tunnel(tunnel_broker, FORWARDER_PRODUCER))  # fmt: skip
        assert process.poll() is None, "the minimal forwarder ended"
    finally:
        process.kill()
        process.wait()


def round_trip(through: Forwarding, number: int, base: str, path: str, size: int) -> tuple[float, float]:
    """Seconds from the request frame sent to its answer published, and the forwarding process's
    CPU seconds meanwhile."""
    sent = len(through.producer.texts())
    cpu = process_cpu_seconds(through.pid)
    started = time.perf_counter()
    through.consumer.send_text(request_frame(f"m-{number}", f"req-{number}", base, path=path))
    through.producer.wait_for_texts(sent + 1, timeout=30)
    took = time.perf_counter() - started
    cpu = process_cpu_seconds(through.pid) - cpu
    _, answer = answer_of(through.producer, f"req-{number}")
    assert answer["status"] == 200 and len(base64.b64decode(answer["body"])) == size
    return took, cpu


SIZES = [("1 KiB", 1024), ("1 MiB", MIB)]


@pytest.mark.parametrize("name, size", SIZES, ids=[s[0].replace(" ", "") for s in SIZES])
def test_round_trips(agent, engine_socket, cloud, tunnel_broker, forwarder, target, sandbox, name, size):
    path = f"/body-{size}"
    target.set_reply("GET", path, Reply(body=b"r" * size))
    base = f"http://{sandbox.api.addr}:{TARGET_PORT}"
    run, consumer, producer = start_tunnel(agent, tunnel_broker)
    tunnel = Forwarding(run.pid, consumer, producer)
    tunnelled, forwarded, direct = [], [], []
    for n in range(ROUND_TRIPS + 1):  # the first turn warms every path up and is not counted
        trip = round_trip(tunnel, n, base, path, size)
        forwarded_trip = round_trip(forwarder, n, base, path, size)
        started = time.perf_counter()
        assert len(direct_get(sandbox.api.addr, path)) == size
        if n:
            tunnelled.append(trip)
            forwarded.append(forwarded_trip)
            direct.append(time.perf_counter() - started)
    ROUND_TRIP_RESULTS.append(RoundTrips(
        name, statistics.median(t for t, _ in tunnelled), statistics.median(f for f, _ in forwarded),
        statistics.median(direct), statistics.median(t / f for (t, _), (f, _) in zip(tunnelled, forwarded)),
        statistics.median(t / d for (t, _), d in zip(tunnelled, direct)),
        statistics.mean(c for _, c in tunnelled), statistics.mean(c for _, c in forwarded)))  # fmt: skip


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
    MEMORY_RESULTS.append((name, before, peak_mib(run), len(reply().body) / MIB if reply else None, elapsed))


def test_report():
    lines = [
        "## Tunnel round trips beside a minimal forwarder and direct requests\n",
        f"Median of {ROUND_TRIPS} requests each, through the agent's tunnel, through the minimal forwarder "
        f"(bench/tunnel/forwarder.cpp: the same format work on the same libraries, written the plain way) and direct, "
        f"in turn, to the same stand-in target on loopback; a tunnelled trip runs from the request frame sent by the "
        f"stand-in broker to the answer published back to it. Shared machine: load average {load_average():.1f} on "
        f"{os.cpu_count()} processors at the end.\n",
        "| answer body | tunnelled (ms) | minimal forwarder (ms) | direct (ms) | tunnelled / forwarder "
        "| tunnelled / direct | agent CPU per trip (ms) | forwarder CPU per trip (ms) |",
        "|---|---:|---:|---:|---:|---:|---:|---:|",
        *(f"| {r.body} | {r.tunnelled * 1e3:.2f} | {r.forwarded * 1e3:.2f} | {r.direct * 1e3:.2f} | {r.by_forwarder:.2f} "
          f"| {r.by_direct:.1f} | {r.agent_cpu * 1e3:.2f} | {r.forwarder_cpu * 1e3:.2f} |" for r in ROUND_TRIP_RESULTS),
        "\nThe ratios are medians of each turn's own ratio; CPU is the whole process's run time (schedstat) during "
        "the trip, the agent's idle cycles included.",  # fmt: skip
        "\n## Tunnel peak memory (VmHWM) while forwarding one answer\n",
        "A fresh agent per case; its high-water mark before the request is the idle agent's, and growth / body is the "
        "rise of that mark over the size of the answer body. An answer body is read only up to the longest body that "
        "still fits the envelope; a longer one is answered with 502.\n",
        "| case | VmHWM before (MiB) | VmHWM after (MiB) | growth / body | answer in (s) |",
        "|---|---:|---:|---:|---:|",
    ]
    lines += [f"| {name} | {before:.1f} | {after:.1f} | {'' if body is None else f'{(after - before) / body:.2f}'} "
              f"| {elapsed:.2f} |" for name, before, after, body, elapsed in MEMORY_RESULTS]  # fmt: skip
    Path(os.environ["BENCH_REPORT"]).write_text("\n".join(lines) + "\n")
