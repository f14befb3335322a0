"""Runs the agent in the foreground with the stand-ins the end-to-end suite uses, for a person to
watch: a sample configuration in a fresh working directory, the test CA, the stand-in engine
socket with a couple of sample containers. Ctrl-C ends it. Run inside scripts/sandbox
(scripts/run does both).

usage: run_agent.py AGENT_BINARY [AGENT_ARG...]
"""

import os
import signal
import subprocess
import sys
import tempfile
from pathlib import Path

from harness.agent import agent_environment, sample_config
from harness.commands import StandInCommands
from harness.pki import Pki
from harness.sandbox import ENGINE_SOCKET, current_sandbox
from harness.service_loop import ServiceLoop
from standins.engine import StandInEngine


def main(argv: list[str]) -> int:
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    binary, agent_args = Path(argv[1]).resolve(), argv[2:]
    sandbox = current_sandbox()
    scratch = Path(tempfile.mkdtemp(prefix="plovane-run-"))
    workdir = scratch / "agent"
    (workdir / "config").mkdir(parents=True)
    (workdir / "config" / "default.yml").write_text(sample_config())
    pki = Pki(scratch / "pki")
    commands = StandInCommands(scratch / "stand-in-commands")

    loop = ServiceLoop()
    engine = StandInEngine(ENGINE_SOCKET)
    loop.run(engine.start())
    # A couple of programs to start, stop and watch in the state report.
    engine.add_container("sample-program-1", "running")
    engine.add_container("sample-program-2", "exited")
    print(
        f"run_agent: working directory {workdir}\n"
        f"run_agent: engine stand-in on {ENGINE_SOCKET}\n"
        f"run_agent: {sandbox.api.host} = {sandbox.api.addr}, {sandbox.broker.host} = {sandbox.broker.addr}, "
        f"{sandbox.updates.host} = {sandbox.updates.addr}\n"
        "run_agent: starting the agent; Ctrl-C ends it",
        file=sys.stderr,
        flush=True,
    )
    # The caller's LOG_FILTER_LEVEL reaches the agent, so `LOG_FILTER_LEVEL=debug scripts/run` works.
    env = agent_environment(
        pki.agent_environment(), commands.bin_dir, {"LOG_FILTER_LEVEL": os.environ.get("LOG_FILTER_LEVEL")}
    )
    # Same process group as this one: Ctrl-C reaches the agent directly.
    process = subprocess.Popen([str(binary), *agent_args], cwd=workdir, env=env)
    try:
        status = process.wait()
    except KeyboardInterrupt:
        process.send_signal(signal.SIGINT)
        status = process.wait()
    finally:
        loop.run(engine.stop())
        loop.close()
    print(f"run_agent: the agent ended with status {status}", file=sys.stderr)
    return 128 - status if status < 0 else status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
