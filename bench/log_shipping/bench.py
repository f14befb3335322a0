"""Log shipping throughput of the agent against the end-to-end suite's stand-ins (engine, cloud,
broker, log channels), run inside scripts/sandbox by bench/log_shipping/run.

N programs, each with a backlog of LINES lines, shipped from the engine's streams to the channel
server: lines per second per program beside the ceiling the batching sets (100 lines, then a
500 ms pause: 200 lines/s per program), and the agent's CPU per shipped line (positions file work
included). The idle cost is bench/idle's.
"""

import os
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "lib"))

from agent_rig import CpuWindow, Rig, load_average, program_ids  # noqa: E402
from harness.log_channels import all_records  # noqa: E402

LINES = int(os.environ.get("BENCH_LINES", "2000"))
CEILING = 100 / 0.5  # lines per second per program


def throughput(rig: Rig, programs: int) -> dict:
    online = rig.start(programs, LINES)
    total = programs * LINES
    ids = program_ids(programs)
    try:
        deadline = time.monotonic() + 600
        first_at = cpu = None
        while True:
            received = sum(len(all_records(online.channels, p)) for p in ids)
            if received and first_at is None:
                first_at, cpu = time.monotonic(), CpuWindow(online.agent.pid)
            if received >= total:
                break
            assert time.monotonic() < deadline, f"{received} of {total} lines shipped"
            time.sleep(0.01)
        took = time.monotonic() - first_at
        cpu_seconds = cpu.end().cpu_share * took
        per_program = total / took / programs
        return {"programs": programs, "lines": total, "seconds": took, "per_program": per_program,
                "of_ceiling": per_program / CEILING, "cpu_us_per_line": cpu_seconds / total * 1e6}  # fmt: skip
    finally:
        rig.stop(online)


def main() -> None:
    loads = [load_average()]
    rows = []
    with tempfile.TemporaryDirectory() as work:
        rig = Rig(Path(work))
        for programs in (1, 10, 50):
            print(f"bench/log_shipping: {programs} programs", file=sys.stderr)
            rows.append(throughput(rig, programs))
            loads.append(load_average())
        rig.loop.close()
    print("## Log shipping against its ceiling\n")
    print(f"{LINES} backlog lines per program, from the stand-in engine's log streams to the stand-in channel "
          f"server; the ceiling is what the batching allows ({CEILING:.0f} lines/s per program: 100 lines, then "
          f"500 ms). Shared machine: load average {min(loads):.1f} to {max(loads):.1f} on {os.cpu_count()} "
          "processors. CPU per line is the agent's threads' run time over the shipping, positions files "
          "included.\n")  # fmt: skip
    print("| programs | lines | seconds | lines/s per program | of the ceiling | agent CPU µs per line |")
    print("|---:|---:|---:|---:|---:|---:|")
    for r in rows:
        print(f"| {r['programs']} | {r['lines']} | {r['seconds']:.2f} | {r['per_program']:.1f} "
              f"| {r['of_ceiling']:.2f} | {r['cpu_us_per_line']:.1f} |")  # fmt: skip


if __name__ == "__main__":
    main()
