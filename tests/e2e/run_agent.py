"""Runs the agent in the foreground with the stand-ins the end-to-end suite uses, for a person to
watch: a sample configuration in a fresh working directory, the test CA, the stand-in engine
socket with a couple of sample containers, the cloud REST API and broker, so the agent goes
online and opens its command link.

Each line typed on standard input is sent to the agent as a command over its command link (the
newest open connection that is not one of the tunnel's), wrapped in an envelope with a fresh message id; for example
{"type":"request:program-overview"}. Acknowledgements are printed as they arrive; the tunnel's
producer connection gets a receipt for each answer. Ctrl-C ends it.
Run inside scripts/sandbox (scripts/run does both).

usage: run_agent.py AGENT_BINARY [AGENT_ARG...]
"""

import itertools
import json
import os
import signal
import subprocess
import sys
import threading
from pathlib import Path

from harness.cloud_link import envelope, is_tunnel_path
from harness.sandbox import ENGINE_SOCKET
from harness.standalone import StandaloneStandIns
from standins.broker import BrokerConnection


def say(text: str) -> None:
    print(f"run_agent: {text}", file=sys.stderr, flush=True)


def receipt(connection: BrokerConnection, text: str) -> str | None:
    """The producer endpoint's receipt for each answer the tunnel publishes."""
    if connection.path != "/ulvanto-upstream":
        return None
    return json.dumps({"result": "ok", "messageId": f"run-receipt-{len(connection.texts())}"})


def send_typed_commands(standins: StandaloneStandIns) -> None:
    """Sends each line of standard input as a command to the agent's open command link."""
    for number in itertools.count(1):
        line = sys.stdin.readline()
        if not line:
            return
        if not line.strip():
            continue
        link = standins.command_link()
        if link is None:
            say("no open command link yet; command dropped")
            continue
        message_id = f"run-{number:04d}"
        link.send_text(envelope(line.strip(), message_id))
        say(f"sent {line.strip()} as message {message_id}")


def main(argv: list[str]) -> int:
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    binary, agent_args = Path(argv[1]).resolve(), argv[2:]
    standins = StandaloneStandIns("plovane-run-")
    sandbox, workdir, engine, broker = standins.sandbox, standins.workdir, standins.engine, standins.broker
    # A couple of programs to start, stop and watch in the state report.
    engine.add_container("sample-program-1", "running")
    engine.add_container("sample-program-2", "exited")
    broker.on_text = lambda connection, text: say(
        f"{'tunnel' if is_tunnel_path(connection.path) else 'command link'} connection {connection.number} received {text[:200]}"
    )
    broker.answer_texts(receipt)
    standins.start()
    say(f"working directory {workdir}")
    say(f"engine stand-in on {ENGINE_SOCKET} with sample-program-1 (running), sample-program-2 (exited)")
    say(f"cloud stand-in on https://{sandbox.api.host} ({sandbox.api.addr}), broker on wss://{sandbox.broker.host} ({sandbox.broker.addr})")
    say(f"{sandbox.updates.host} = {sandbox.updates.addr} (nothing serves it)")
    say("starting the agent; type a command (JSON) and Enter to send it; Ctrl-C ends it")
    # The caller's LOG_FILTER_LEVEL reaches the agent, so `LOG_FILTER_LEVEL=debug scripts/run` works.
    env = standins.agent_environment({"LOG_FILTER_LEVEL": os.environ.get("LOG_FILTER_LEVEL")})
    # Same process group as this one: Ctrl-C reaches the agent directly.
    process = subprocess.Popen([str(binary), *agent_args], cwd=workdir, env=env, stdin=subprocess.DEVNULL)
    threading.Thread(target=send_typed_commands, args=(standins,), daemon=True).start()
    try:
        status = process.wait()
    except KeyboardInterrupt:
        process.send_signal(signal.SIGINT)
        status = process.wait()
    finally:
        standins.stop()
    say(f"the agent ended with status {status}")
    return 128 - status if status < 0 else status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
