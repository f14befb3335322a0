"""Idle cost of the agent online, run inside scripts/sandbox by bench/idle/run: CPU and private
memory with 0, 10 and 50 programs (running containers on the stand-in engine, each with its log
channel granted and followed, no lines), each beside the floor for the same number of programs
(bench/idle/floor.cpp: the agent's fast idle cycles alone on one Asio thread) measured in the
same window, so both see the same load. Rounds cycle through the program counts in turn, in a
shifted order each round; the table gives the medians.

Environment: IDLE_SECONDS (window per measurement, default 20), IDLE_ROUNDS (default 3),
FLOOR_BIN (the built floor program), AGENT_BIN.
"""

import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "lib"))

from agent_rig import CpuWindow, Rig, load_average, median, private_kib  # noqa: E402

WINDOW = float(os.environ.get("IDLE_SECONDS", "20"))
ROUNDS = int(os.environ.get("IDLE_ROUNDS", "3"))
FLOOR = os.environ["FLOOR_BIN"]
PROGRAMS = (0, 10, 50)
SETTLE = 5  # seconds after the last follower started: the start-up work is done


def measure(rig: Rig, programs: int) -> dict:
    online = rig.start(programs)
    floor = subprocess.Popen([FLOOR, str(programs)], stdin=subprocess.DEVNULL)
    try:
        rig.wait_online(online, programs)
        time.sleep(SETTLE)
        agent_window, floor_window = CpuWindow(online.agent.pid), CpuWindow(floor.pid)
        time.sleep(WINDOW)
        agent, base = agent_window.end(), floor_window.end()
        agent_kib, agent_dirty_kib = private_kib(online.agent.pid)
        return {"agent_cpu": agent.cpu_share, "floor_cpu": base.cpu_share,
                "agent_kib": agent_kib, "agent_dirty_kib": agent_dirty_kib, "floor_kib": private_kib(floor.pid)[0],
                "threads": agent.threads, "ran": agent.threads_that_ran}  # fmt: skip
    finally:
        floor.kill()
        floor.wait()
        rig.stop(online)


def main() -> None:
    loads = [load_average()]
    runs: dict[int, list[dict]] = {n: [] for n in PROGRAMS}
    with tempfile.TemporaryDirectory() as work:
        rig = Rig(Path(work))
        for round_number in range(ROUNDS):
            shift = round_number % len(PROGRAMS)
            for programs in PROGRAMS[shift:] + PROGRAMS[:shift]:
                print(f"bench/idle: round {round_number + 1}, {programs} programs", file=sys.stderr)
                runs[programs].append(measure(rig, programs))
                loads.append(load_average())
        rig.loop.close()

    print(f"## Idle online: CPU and private memory beside the floor\n")
    print(f"Median of {ROUNDS} rounds of {WINDOW:.0f} s; the floor ran in the same window as the agent. "
          f"Shared machine: load average {min(loads):.1f} to {max(loads):.1f} on {os.cpu_count()} processors "
          "during the run. The floor is the agent's fast idle cycles for the same number of programs "
          "(log supervisor tick every 5 ms; channel inbound: 5 ms, then 20 ms on each silent channel; "
          "command-link read: 100 ms, then 50 ms) on one Asio thread, nothing else. CPU is the threads' "
          "run time (schedstat) as a share of one core; private memory is Private_Dirty + Private_Clean "
          "from /proc/PID/smaps_rollup (the agent's clean part is mostly the pages of its own executable), "
          "Private_Dirty alone in parentheses. Threads: all of the agent's, and how many of them ran at all "
          "in the window.\n")  # fmt: skip
    print("| programs | agent CPU % | floor CPU % | agent / floor | agent private KiB | floor private KiB "
          "| agent / floor | agent threads (ran) |")  # fmt: skip
    print("|---:|---:|---:|---:|---:|---:|---:|---:|")
    medians = {}
    for programs in PROGRAMS:
        rows = runs[programs]
        agent_cpu, floor_cpu = median(r["agent_cpu"] for r in rows), median(r["floor_cpu"] for r in rows)
        agent_kib, floor_kib = median(r["agent_kib"] for r in rows), median(r["floor_kib"] for r in rows)
        dirty_kib = median(r["agent_dirty_kib"] for r in rows)
        cpu_ratio = median(r["agent_cpu"] / r["floor_cpu"] for r in rows)
        kib_ratio = median(r["agent_kib"] / r["floor_kib"] for r in rows)
        threads, ran = median(r["threads"] for r in rows), median(r["ran"] for r in rows)
        print(f"| {programs} | {agent_cpu * 100:.2f} | {floor_cpu * 100:.2f} | {cpu_ratio:.1f} "
              f"| {agent_kib:.0f} ({dirty_kib:.0f}) | {floor_kib:.0f} | {kib_ratio:.1f} | {threads:.0f} ({ran:.0f}) |")  # fmt: skip
        medians[programs] = (agent_cpu, agent_kib, dirty_kib)
    (cpu_none, kib_none, dirty_none), (cpu_most, kib_most, dirty_most) = medians[PROGRAMS[0]], medians[PROGRAMS[-1]]
    most = PROGRAMS[-1]
    print(f"\nEach program, {most} against none: {(kib_most - kib_none) / most:.0f} KiB private "
          f"({(dirty_most - dirty_none) / most:.0f} KiB dirty) and {(cpu_most - cpu_none) * 100 / most:+.3f} % of a core.")


if __name__ == "__main__":
    main()
