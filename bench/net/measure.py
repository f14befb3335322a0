"""Network-client benchmark, run inside scripts/sandbox by bench/net/run.

1. TLS handshakes at the stand-in cloud while the agent sits idle online for WINDOW seconds:
   full and resumed handshakes beside the number of REST calls, for this build and, when
   BASELINE_AGENT names another build, for that one in the same run.
2. The resident memory (VmRSS) of the agent while the broker floods its command link with
   pings for WINDOW seconds, beside the same window without the flood.
"""

import os
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "e2e"))

from harness.agent import AgentProcess, agent_binary, agent_environment, sample_config  # noqa: E402
from harness.cloud_link import LINK_CREATED_LINE, is_tunnel_path  # noqa: E402
from harness.pki import Pki  # noqa: E402
from harness.sandbox import ENGINE_SOCKET, current_sandbox  # noqa: E402
from harness.service_loop import ServiceLoop  # noqa: E402
from standins.broker import BrokerStandIn  # noqa: E402
from standins.cloud import CloudStandIn  # noqa: E402
from standins.engine import StandInEngine  # noqa: E402

WINDOW = float(os.environ.get("WINDOW", "60"))
FLOOD_BATCH = 200  # pings per batch, a batch every 20 ms: 10,000 pings a second


def vm_rss_kib(pid: int) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise RuntimeError("no VmRSS")


class Bench:
    def __init__(self, scratch: Path):
        self.scratch = scratch
        self.sandbox = current_sandbox()
        self.pki = Pki(scratch / "pki")
        self.loop = ServiceLoop()
        self.engine = StandInEngine(ENGINE_SOCKET)
        self.loop.run(self.engine.start())
        self.runs = 0

    def start_agent(self, binary: Path) -> AgentProcess:
        self.runs += 1
        workdir = self.scratch / f"agent-{self.runs}"
        (workdir / "config").mkdir(parents=True)
        (workdir / "config" / "default.yml").write_text(sample_config())
        env = agent_environment(self.pki.agent_environment())
        return AgentProcess([str(binary)], workdir, env)

    def servers(self) -> tuple[CloudStandIn, BrokerStandIn]:
        cloud = CloudStandIn(self.sandbox.api.addr, 443, self.pki.server_cert(self.sandbox.api.host))
        broker = BrokerStandIn(self.sandbox.broker.addr, 443, self.pki.server_cert(self.sandbox.broker.host),
                               hidden=is_tunnel_path)  # fmt: skip
        self.loop.run(cloud.start())
        self.loop.run(broker.start())
        return cloud, broker

    def stop(self, *servers) -> None:
        for server in servers:
            self.loop.run(server.stop())

    def handshakes(self, binary: Path) -> tuple[int, int, int]:
        """Full handshakes, resumed handshakes and REST calls over the window, once online."""
        cloud, broker = self.servers()
        run = self.start_agent(binary)
        try:
            run.wait_for_log(f"^{LINK_CREATED_LINE}$", timeout=30)
            full, resumed = cloud.handshakes()
            calls = len(cloud.requests())
            time.sleep(WINDOW)  # the measured window itself: an idle agent
            full_after, resumed_after = cloud.handshakes()
            return full_after - full, resumed_after - resumed, len(cloud.requests()) - calls
        finally:
            run.kill()
            self.stop(cloud, broker)

    def link_rss(self, flood: bool) -> tuple[int, int]:
        """VmRSS in KiB at the start and at the end of the window, with or without a ping flood."""
        cloud, broker = self.servers()
        run = self.start_agent(agent_binary())
        try:
            connection = broker.wait_for_opened(1, timeout=30)
            run.wait_for_log(f"^{LINK_CREATED_LINE}$", timeout=30)
            before = vm_rss_kib(run.pid)
            end = time.monotonic() + WINDOW
            while time.monotonic() < end:
                if flood:
                    connection.flood_pings(FLOOD_BATCH)
                time.sleep(0.02)
            return before, vm_rss_kib(run.pid)
        finally:
            run.kill()
            self.stop(cloud, broker)


def main() -> None:
    with tempfile.TemporaryDirectory() as scratch:
        bench = Bench(Path(scratch))
        rows = [("this build", *bench.handshakes(agent_binary()))]
        baseline = os.environ.get("BASELINE_AGENT")
        if baseline:
            rows.insert(0, ("baseline " + baseline, *bench.handshakes(Path(baseline))))
        quiet = bench.link_rss(flood=False)
        flooded = bench.link_rss(flood=True)

    print(f"## TLS handshakes at the cloud, {WINDOW:.0f} s idle online\n")
    print("| agent | full handshakes | resumed handshakes | REST calls |")
    print("|---|---|---|---|")
    for name, full, resumed, calls in rows:
        print(f"| {name} | {full} | {resumed} | {calls} |")
    if not baseline:
        print("\n(without BASELINE_AGENT: an agent without connection reuse makes one full handshake per REST call)")
    print(f"\n## Command link VmRSS over {WINDOW:.0f} s\n")
    print("| case | at start (KiB) | at end (KiB) | growth (KiB) |")
    print("|---|---|---|---|")
    for name, (before, after) in (("no flood (baseline)", quiet), (f"{FLOOD_BATCH * 50} pings/s", flooded)):
        print(f"| {name} | {before} | {after} | {after - before} |")


if __name__ == "__main__":
    main()
