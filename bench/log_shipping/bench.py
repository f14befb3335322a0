"""Log shipping throughput and idle cost of the agent, against the end-to-end suite's stand-ins
(engine, cloud, broker, log channels). Run inside scripts/sandbox; bench/log_shipping/run does.

Throughput: N programs, each with a backlog of LINES lines, shipped from the engine's streams to
the channel server; lines per second per program beside the ceiling the batching sets (100 lines
then a 500 ms pause: about 200 lines/s per program), and the agent's CPU per shipped line
(positions file work included). Idle: the agent online with N programs and channels and no
lines, CPU share of one core and private memory (RssAnon) over IDLE_SECONDS.
"""

import os
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "e2e"))

from harness.agent import AgentProcess, agent_binary, agent_environment, sample_config  # noqa: E402
from harness.log_channels import CHANNEL_ADDR, CHANNEL_PORT, all_records, grant_programs  # noqa: E402
from harness.pki import Pki  # noqa: E402
from harness.sandbox import ENGINE_SOCKET, current_sandbox  # noqa: E402
from harness.service_loop import ServiceLoop  # noqa: E402
from standins.broker import BrokerStandIn  # noqa: E402
from standins.cloud import CloudStandIn  # noqa: E402
from standins.engine import StandInEngine  # noqa: E402

LINES = int(os.environ.get("BENCH_LINES", "2000"))
IDLE_SECONDS = float(os.environ.get("BENCH_IDLE_SECONDS", "30"))
TICKS = os.sysconf("SC_CLK_TCK")
CEILING = 100 / 0.5  # lines per second per program


def cpu_seconds(pid: int) -> float:
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def rss_anon_kib(pid: int) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("RssAnon:"):
            return int(line.split()[1])
    return 0


class Rig:
    def __init__(self, work: Path):
        self.sandbox = current_sandbox()
        self.loop = ServiceLoop()
        self.pki = Pki(work / "pki")
        self.work = work

    def run(self, programs: int, lines: int) -> tuple[AgentProcess, StandInEngine, BrokerStandIn, list]:
        engine = StandInEngine(ENGINE_SOCKET)
        cloud = CloudStandIn(self.sandbox.api.addr, 443, self.pki.server_cert(self.sandbox.api.host))
        broker = BrokerStandIn(self.sandbox.broker.addr, 443, self.pki.server_cert(self.sandbox.broker.host))
        channels = BrokerStandIn(CHANNEL_ADDR, CHANNEL_PORT)
        servers = [engine, cloud, broker, channels]
        for server in servers:
            self.loop.run(server.start())
        now = time.time()
        ids = [f"P{i:02d}" for i in range(programs)]
        for program in ids:
            engine.add_container(program, "running")
            for n in range(lines):
                engine.log(program, f"{program} line {n:05d} of the benchmark's log", at=now - 60 + n / 1000)
        grant_programs(cloud, *ids)
        workdir = Path(tempfile.mkdtemp(dir=self.work))
        (workdir / "config").mkdir()
        (workdir / "config" / "default.yml").write_text(sample_config())
        agent = AgentProcess([str(agent_binary())], workdir, agent_environment(self.pki.agent_environment()))
        return agent, engine, channels, servers

    def stop(self, agent: AgentProcess, servers: list) -> None:
        agent.kill()
        for server in servers:
            self.loop.run(server.stop())
        os.system("rm -rf /opt/plovane/programs/log_positions")


def throughput(rig: Rig, programs: int) -> dict:
    agent, engine, channels, servers = rig.run(programs, LINES)
    total = programs * LINES
    ids = [f"P{i:02d}" for i in range(programs)]
    try:
        deadline = time.monotonic() + 600
        first_at = cpu_at_first = None
        while True:
            received = sum(len(all_records(channels, p)) for p in ids)
            if received and first_at is None:
                first_at, cpu_at_first = time.monotonic(), cpu_seconds(agent.pid)
            if received >= total:
                break
            assert time.monotonic() < deadline, f"{received} of {total} lines shipped"
            time.sleep(0.01)
        took = time.monotonic() - first_at
        cpu = cpu_seconds(agent.pid) - cpu_at_first
        per_program = total / took / programs
        return {"programs": programs, "lines": total, "seconds": took, "per_program": per_program,
                "of_ceiling": per_program / CEILING, "cpu_us_per_line": cpu / total * 1e6}  # fmt: skip
    finally:
        rig.stop(agent, servers)


def idle(rig: Rig, programs: int) -> dict:
    agent, engine, channels, servers = rig.run(programs, 0)
    try:
        deadline = time.monotonic() + 60
        while len(channels.opened()) < programs or engine.log_followers("P00" if programs else "") < (1 if programs else 0):
            assert time.monotonic() < deadline, "the agent did not open its channels and followers"
            time.sleep(0.05)
        time.sleep(5)  # start-up work done
        began, cpu_began = time.monotonic(), cpu_seconds(agent.pid)
        time.sleep(IDLE_SECONDS)
        share = (cpu_seconds(agent.pid) - cpu_began) / (time.monotonic() - began)
        threads = len(os.listdir(f"/proc/{agent.pid}/task"))
        return {"programs": programs, "cpu_percent": share * 100, "rss_anon_kib": rss_anon_kib(agent.pid), "threads": threads}
    finally:
        rig.stop(agent, servers)


def main() -> None:
    with tempfile.TemporaryDirectory() as work:
        rig = Rig(Path(work))
        print(f"throughput, {LINES} backlog lines per program (ceiling {CEILING:.0f} lines/s per program)")
        print(f"{'programs':>8} {'lines':>7} {'seconds':>8} {'lines/s/program':>16} {'of ceiling':>10} {'CPU us/line':>12}")
        for programs in (1, 10, 50):
            r = throughput(rig, programs)
            print(f"{r['programs']:>8} {r['lines']:>7} {r['seconds']:>8.2f} {r['per_program']:>16.1f} "
                  f"{r['of_ceiling']:>10.2f} {r['cpu_us_per_line']:>12.1f}", flush=True)  # fmt: skip
        print(f"\nidle online, {IDLE_SECONDS:.0f} s")
        print(f"{'programs':>8} {'CPU % of a core':>16} {'RssAnon KiB':>12} {'threads':>8}")
        for programs in (0, 10, 50):
            r = idle(rig, programs)
            print(f"{r['programs']:>8} {r['cpu_percent']:>16.3f} {r['rss_anon_kib']:>12} {r['threads']:>8}", flush=True)
        rig.loop.close()


if __name__ == "__main__":
    main()
