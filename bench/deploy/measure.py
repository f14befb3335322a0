"""Deployment benchmark, run through bench/deploy/run inside the sandbox with the end-to-end
suite's fixtures; the markdown report goes to the file named by BENCH_REPORT.

A fresh agent per case, online against the stand-ins, each measured from the moment it is online
for as long as its case takes (the idle agent for as long as the slowest case): its peak memory
(VmHWM) and its CPU time (user and system, all threads). The cases: nothing to do (the baseline);
refusing a bundle of 94 MB whose central directory lists 2,000,000 records; deploying an
ordinary bundle of 1,000 files.
"""

import os
import time
from pathlib import Path

import pytest

from conftest import *  # noqa: F403  (the end-to-end suite's fixtures)
from harness.agent import AgentProcess
from harness.deployments import build_lines, deploy, programs_dir  # noqa: F401  (programs_dir: autouse)
from harness.zipfiles import ZipEntry, build_zip, repeated_records
from standins.cloud import Reply
from test_deployment import BUNDLE_PATH, bundle_url, online, user_defined  # noqa: F401  (online: a fixture)

RECORDS = 2_000_000
RESULTS: list[tuple[str, float, float, float, str]] = []
IDLE_SECONDS = 15.0  # longer than the slowest case


def peak_mib(agent: AgentProcess) -> float:
    for line in Path(f"/proc/{agent.pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) / 1024
    raise AssertionError("no VmHWM")


def cpu_seconds(agent: AgentProcess) -> float:
    fields = Path(f"/proc/{agent.pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def ordinary_bundle() -> bytes:
    return build_zip([ZipEntry(f"app/module_{i:04d}.py", f"VALUE = {i}\n".encode() * 80) for i in range(1000)])


CASES = [
    ("idle online (baseline)", None, None),
    (f"refusing a bundle of {RECORDS:,} directory records", lambda: repeated_records(RECORDS), "error"),
    ("deploying a bundle of 1,000 files", ordinary_bundle, "info"),
]


@pytest.mark.parametrize("name, bundle, outcome", CASES, ids=["idle", "directory-records", "ordinary"])
def test_deployment_memory(online, cloud, engine_socket, sandbox, name, bundle, outcome):
    body = bundle() if bundle else None
    if body is not None:
        cloud.set_reply("GET", BUNDLE_PATH, Reply(body=body))
    cpu_before = cpu_seconds(online.run)
    started = time.monotonic()
    if body is None:
        time.sleep(IDLE_SECONDS)
        size = "-"
    else:
        deploy(online, user_defined(bundle_url(sandbox)), timeout=120)
        assert build_lines(cloud)[-1][0] == outcome, build_lines(cloud)
        size = f"{len(body) / 1e6:.1f} MB"
    elapsed = time.monotonic() - started
    RESULTS.append((name, peak_mib(online.run), cpu_seconds(online.run) - cpu_before, elapsed, size))


def test_report():
    baseline = RESULTS[0][1] if RESULTS else 0.0
    lines = [
        "## Deployment peak memory (VmHWM) and CPU beside an idle agent\n",
        "A fresh agent per case, from the moment it is online; the idle agent for "
        f"{IDLE_SECONDS:.0f} s. A bundle is refused from its end records when they declare more entries than the "
        f"bound (100,000) or a directory larger than its entries could need. Target: refusing the "
        f"{RECORDS:,}-record bundle within 20 MiB of the idle agent's VmHWM. Shared machine: load average "
        f"{float(Path('/proc/loadavg').read_text().split()[0]):.1f} on {os.cpu_count()} processors at the end.\n",
        "| case | bundle | VmHWM (MiB) | over the idle agent's (MiB) | agent CPU (s) | deployment took (s) |",
        "|---|---:|---:|---:|---:|---:|",
    ]
    lines += [f"| {name} | {size} | {peak:.1f} | {peak - baseline:+.1f} | {cpu:.2f} | {elapsed:.1f} |"
              for name, peak, cpu, elapsed, size in RESULTS]  # fmt: skip
    Path(os.environ["BENCH_REPORT"]).write_text("\n".join(lines) + "\n")
