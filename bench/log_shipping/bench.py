"""Log shipping throughput of the agent against the end-to-end suite's stand-ins (engine, cloud,
broker, log channels), run inside scripts/sandbox by bench/log_shipping/run.

N programs, each with a backlog of LINES lines, shipped from the engine's streams to the channel
server: lines per second per program beside the ceiling the batching sets (100 lines, then a
500 ms pause: 200 lines/s per program), and the agent's CPU per shipped line (positions file work
included), each the median of RUNS runs, with the spread of the runs. The idle cost is
bench/idle's.

The channel server counts the records as it receives them and marks the first and the last; the
benchmark itself sleeps meanwhile, so the stand-ins, which share its interpreter, are not slowed
by it (a stand-in that answers late would hold the agent back through the channel's
back-pressure). The records are decoded and checked only after the agent has gone.
"""

import os
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "lib"))

from agent_rig import CpuWindow, Rig, load_average, median, program_ids  # noqa: E402
from harness.log_channels import all_records  # noqa: E402

LINES = int(os.environ.get("BENCH_LINES", "2000"))
RUNS = int(os.environ.get("BENCH_RUNS", "3"))
CEILING = 100 / 0.5  # lines per second per program
BOUND = 600  # seconds for one run's shipping


class Arrivals:
    """The texts the channel server has received, counted on its loop as each one arrives."""

    def __init__(self, total: int):
        self.total = total
        self.count = 0
        self.first_at = self.last_at = 0.0
        self.first = threading.Event()
        self.all = threading.Event()

    def __call__(self, _connection, _text: str) -> None:
        self.count += 1
        if self.count == 1:
            self.first_at = time.monotonic()
            self.first.set()
        if self.count == self.total:
            self.last_at = time.monotonic()
            self.all.set()


def throughput(rig: Rig, programs: int) -> dict:
    total = programs * LINES
    arrivals = Arrivals(total)
    online = rig.start(programs, LINES, channel_texts=arrivals)
    try:
        assert arrivals.first.wait(BOUND), "no line shipped"
        cpu = CpuWindow(online.agent.pid)
        assert arrivals.all.wait(BOUND), f"{arrivals.count} of {total} lines shipped"
        cpu_seconds = cpu.end().cpu_seconds
    finally:
        rig.stop(online)
    ids = program_ids(programs)
    expected = {p: {f"{p} line {n:05d} of the benchmark's log\n" for n in range(LINES)} for p in ids}
    for p in ids:
        shipped = {r.body for r in all_records(online.channels, p)}
        assert shipped == expected[p], f"{p}: {len(expected[p] - shipped)} lines missing, {len(shipped - expected[p])} unknown"
    took = arrivals.last_at - arrivals.first_at
    per_program = total / took / programs
    return {"seconds": took, "per_program": per_program, "of_ceiling": per_program / CEILING,
            "cpu_us_per_line": cpu_seconds / total * 1e6}  # fmt: skip


def main() -> None:
    loads = [load_average()]
    counts = (1, 10, 50)
    runs: dict[int, list[dict]] = {n: [] for n in counts}
    with tempfile.TemporaryDirectory() as work:
        rig = Rig(Path(work))
        for run in range(RUNS):
            for programs in counts:
                print(f"bench/log_shipping: run {run + 1}, {programs} programs", file=sys.stderr)
                runs[programs].append(throughput(rig, programs))
                loads.append(load_average())
        rig.loop.close()
    print("## Log shipping against its ceiling\n")
    print(f"{LINES} backlog lines per program, from the stand-in engine's log streams to the stand-in channel "
          f"server, which counts them as it receives them; the ceiling is what the batching allows ({CEILING:.0f} "
          f"lines/s per program: 100 lines, then 500 ms). Medians of {RUNS} runs; the spread is the largest "
          "minus the smallest share of the ceiling over the median. Shared machine: load average "
          f"{min(loads):.1f} to {max(loads):.1f} on {os.cpu_count()} processors. CPU per line is the agent's "
          "threads' run time over the shipping, positions files included.\n")  # fmt: skip
    print("| programs | lines | seconds | lines/s per program | of the ceiling | runs | spread | agent CPU µs per line |")
    print("|---:|---:|---:|---:|---:|---:|---:|---:|")
    for programs in counts:
        rows = runs[programs]
        shares = [r["of_ceiling"] for r in rows]
        spread = (max(shares) - min(shares)) / median(shares)
        print(f"| {programs} | {programs * LINES} | {median(r['seconds'] for r in rows):.2f} "
              f"| {median(r['per_program'] for r in rows):.1f} | {median(shares):.2f} "
              f"| {', '.join(f'{s:.2f}' for s in shares)} | {spread * 100:.1f} % "
              f"| {median(r['cpu_us_per_line'] for r in rows):.1f} |")  # fmt: skip


if __name__ == "__main__":
    main()
