"""What the benchmarks that run the agent against the end-to-end suite's stand-ins share (inside
scripts/sandbox): the stand-ins with N programs assigned and their log channels granted, and the
per-process figures read from /proc.

CPU time is the sum of the threads' run time in /proc/PID/task/TID/schedstat (nanoseconds; the
tick-based utime and stime are too coarse for an idle process over a short window). Private
memory is Private_Dirty + Private_Clean of /proc/PID/smaps_rollup: the pages no other process
maps, so a shared library counts only where this process alone maps it.
"""

import os
import statistics
import sys
import tempfile
import time
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "e2e"))

from harness.agent import AgentProcess, agent_binary, agent_environment, sample_config  # noqa: E402
from harness.cloud_link import LINK_CREATED_LINE, is_tunnel_path  # noqa: E402
from harness.log_channels import CHANNEL_ADDR, CHANNEL_PORT, POSITIONS_DIR, grant_programs  # noqa: E402
from harness.pki import Pki  # noqa: E402
from harness.sandbox import ENGINE_SOCKET, current_sandbox  # noqa: E402
from harness.service_loop import ServiceLoop  # noqa: E402
from standins.broker import BrokerConnection, BrokerStandIn  # noqa: E402
from standins.cloud import CloudStandIn  # noqa: E402
from standins.engine import StandInEngine  # noqa: E402


def thread_run_ns(pid: int) -> dict[int, int]:
    """Run time so far of each live thread of the process, in nanoseconds."""
    times = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            times[int(tid)] = int(Path(f"/proc/{pid}/task/{tid}/schedstat").read_text().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass  # the thread ended meanwhile
    return times


@dataclass
class Window:
    """What a process did between two readings: CPU as a share of one core and in seconds, the
    threads alive at the end and how many of them ran at all."""

    cpu_share: float
    cpu_seconds: float
    threads: int
    threads_that_ran: int


class CpuWindow:
    def __init__(self, pid: int):
        self.pid = pid
        self.began = time.monotonic()
        self.start = thread_run_ns(pid)

    def end(self) -> Window:
        finish = thread_run_ns(self.pid)
        took = time.monotonic() - self.began
        ran = {tid: ns - self.start.get(tid, 0) for tid, ns in finish.items()}
        seconds = sum(ran.values()) / 1e9
        return Window(seconds / took, seconds, len(finish), sum(1 for ns in ran.values() if ns > 0))


def private_kib(pid: int) -> tuple[int, int]:
    """Private memory in KiB: Private_Dirty + Private_Clean, and Private_Dirty alone (the clean
    part is mostly the pages of the process's own executable it has touched)."""
    fields = {}
    for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines()[1:]:
        name, value, *_ = line.split()
        fields[name.rstrip(":")] = int(value)
    return fields["Private_Dirty"] + fields["Private_Clean"], fields["Private_Dirty"]


def load_average() -> float:
    return float(Path("/proc/loadavg").read_text().split()[0])


def median(values) -> float:
    return statistics.median(values)


def program_ids(count: int) -> list[str]:
    return [f"P{i:02d}" for i in range(count)]


@dataclass
class Online:
    agent: AgentProcess
    engine: StandInEngine
    cloud: CloudStandIn
    broker: BrokerStandIn
    channels: BrokerStandIn
    servers: list


class Rig:
    """Starts the stand-ins and an agent with `programs` running containers, each with a log
    channel granted and `lines` lines of backlog a millisecond apart from a minute ago on;
    `channel_texts(connection, text)` is called for every text the channel server receives, from
    before the agent starts."""

    def __init__(self, work: Path):
        self.sandbox = current_sandbox()
        self.loop = ServiceLoop()
        self.pki = Pki(work / "pki")
        self.work = work

    def start(
        self, programs: int, lines: int = 0, binary: Path | None = None,
        channel_texts: Callable[[BrokerConnection, str], None] | None = None,
    ) -> Online:  # fmt: skip
        engine = StandInEngine(ENGINE_SOCKET)
        cloud = CloudStandIn(self.sandbox.api.addr, 443, self.pki.server_cert(self.sandbox.api.host))
        broker = BrokerStandIn(self.sandbox.broker.addr, 443, self.pki.server_cert(self.sandbox.broker.host),
                               hidden=is_tunnel_path)  # fmt: skip
        channels = BrokerStandIn(CHANNEL_ADDR, CHANNEL_PORT)
        channels.on_text = channel_texts
        servers = [engine, cloud, broker, channels]
        for server in servers:
            self.loop.run(server.start())
        now = time.time()
        ids = program_ids(programs)
        for program in ids:
            engine.add_container(program, "running")
            for n in range(lines):
                engine.log(program, f"{program} line {n:05d} of the benchmark's log", at=now - 60 + n / 1000)
        grant_programs(cloud, *ids)
        workdir = Path(tempfile.mkdtemp(dir=self.work))
        (workdir / "config").mkdir()
        (workdir / "config" / "default.yml").write_text(sample_config())
        agent = AgentProcess([str(binary or agent_binary())], workdir, agent_environment(self.pki.agent_environment()))
        return Online(agent, engine, cloud, broker, channels, servers)

    def wait_online(self, online: Online, programs: int, timeout: float = 60) -> None:
        """Until the command link is up and every program has its channel and its log follower."""
        online.agent.wait_for_log(f"^{LINK_CREATED_LINE}$", timeout=timeout)
        deadline = time.monotonic() + timeout
        ids = program_ids(programs)
        while len(online.channels.opened()) < programs or any(online.engine.log_followers(p) < 1 for p in ids):
            assert time.monotonic() < deadline, "the agent did not open its channels and followers"
            time.sleep(0.05)

    def stop(self, online: Online) -> None:
        online.agent.kill()
        for server in online.servers:
            self.loop.run(server.stop())
        os.system(f"rm -rf {POSITIONS_DIR}")
