"""Network-client benchmark, run inside scripts/sandbox by bench/net/run.

1. TLS handshakes at the stand-in cloud while the agent sits idle online for WINDOW seconds:
   full and resumed handshakes beside the number of REST calls (an agent without connection reuse
   makes one full handshake per call), and the agent's CPU beside the idle floor (bench/idle's,
   for no programs) measured in the same window; for this build and, when BASELINE_AGENT names
   another build, for that one in the same run.
2. The resident memory (VmRSS) of the agent while the broker floods its command link with
   pings for WINDOW seconds, beside the same window without the flood.
"""

import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "lib"))

from agent_rig import CpuWindow, Rig, agent_binary, load_average  # noqa: E402
from harness.cloud_link import LINK_CREATED_LINE  # noqa: E402

WINDOW = float(os.environ.get("WINDOW", "60"))
FLOOR = os.environ["FLOOR_BIN"]
FLOOD_BATCH = 200  # pings per batch, a batch every 20 ms: 10,000 pings a second


def vm_rss_kib(pid: int) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def handshakes(rig: Rig, binary: Path) -> dict:
    """Full and resumed handshakes and REST calls over the window once online, with the CPU of the
    agent and of the floor over the same window."""
    online = rig.start(0, binary=binary)
    floor = subprocess.Popen([FLOOR, "0"], stdin=subprocess.DEVNULL)
    try:
        online.agent.wait_for_log(f"^{LINK_CREATED_LINE}$", timeout=30)
        full, resumed = online.cloud.handshakes()
        calls = len(online.cloud.requests())
        agent_cpu, floor_cpu = CpuWindow(online.agent.pid), CpuWindow(floor.pid)
        time.sleep(WINDOW)  # the measured window itself: an idle agent
        agent, base = agent_cpu.end(), floor_cpu.end()
        full_after, resumed_after = online.cloud.handshakes()
        return {"full": full_after - full, "resumed": resumed_after - resumed,
                "calls": len(online.cloud.requests()) - calls, "cpu": agent.cpu_share, "floor": base.cpu_share}  # fmt: skip
    finally:
        floor.kill()
        floor.wait()
        rig.stop(online)


def link_rss(rig: Rig, flood: bool) -> tuple[int, int]:
    """VmRSS in KiB at the start and at the end of the window, with or without a ping flood."""
    online = rig.start(0)
    try:
        connection = online.broker.wait_for_opened(1, timeout=30)
        online.agent.wait_for_log(f"^{LINK_CREATED_LINE}$", timeout=30)
        before = vm_rss_kib(online.agent.pid)
        end = time.monotonic() + WINDOW
        while time.monotonic() < end:
            if flood:
                connection.flood_pings(FLOOD_BATCH)
            time.sleep(0.02)
        return before, vm_rss_kib(online.agent.pid)
    finally:
        rig.stop(online)


def main() -> None:
    loads = [load_average()]
    baseline = os.environ.get("BASELINE_AGENT")
    with tempfile.TemporaryDirectory() as work:
        rig = Rig(Path(work))
        print("bench/net: handshakes", file=sys.stderr)
        rows = [("this build", handshakes(rig, agent_binary()))]
        if baseline:
            rows.insert(0, ("baseline " + baseline, handshakes(rig, Path(baseline))))
        loads.append(load_average())
        print("bench/net: ping flood", file=sys.stderr)
        quiet = link_rss(rig, flood=False)
        flooded = link_rss(rig, flood=True)
        loads.append(load_average())
        rig.loop.close()

    print(f"## TLS handshakes at the cloud and idle CPU, {WINDOW:.0f} s idle online\n")
    print(f"Shared machine: load average {min(loads):.1f} to {max(loads):.1f} on {os.cpu_count()} processors. "
          "Without connection reuse every REST call is a full handshake; the floor is bench/idle's for no "
          "programs, run in the same window.\n")  # fmt: skip
    print("| agent | full handshakes | resumed handshakes | REST calls | full handshakes / REST calls "
          "| agent CPU % | floor CPU % | agent / floor |")  # fmt: skip
    print("|---|---:|---:|---:|---:|---:|---:|---:|")
    for name, r in rows:
        print(f"| {name} | {r['full']} | {r['resumed']} | {r['calls']} | {r['full'] / max(r['calls'], 1):.2f} "
              f"| {r['cpu'] * 100:.2f} | {r['floor'] * 100:.2f} | {r['cpu'] / r['floor']:.1f} |")  # fmt: skip
    print(f"\n## Command link VmRSS over {WINDOW:.0f} s\n")
    print("| case | at start (KiB) | at end (KiB) | growth (KiB) |")
    print("|---|---:|---:|---:|")
    for name, (before, after) in (("no flood (baseline)", quiet), (f"{FLOOD_BATCH * 50} pings/s", flooded)):
        print(f"| {name} | {before} | {after} | {after - before} |")


if __name__ == "__main__":
    main()
