"""Runs the agent in the foreground with the stand-ins the end-to-end suite uses, for a person to
watch: a sample configuration in a fresh working directory, the test CA, the stand-in engine
socket with a few sample containers labelled as apps, the cloud REST API and broker, so the agent
goes online and opens its command link. When a listening socket of the host is handed over in
PORTAL_LISTEN_FD (scripts/run does it through listen_on_host.py), the agent's portal is forwarded
to it, so a browser on this machine opens the portal at the address printed at the start.

Each line typed on standard input is sent to the agent as a command over its command link (the
newest open connection that is not one of the tunnel's), wrapped in an envelope with a fresh message id; for example
{"type":"request:program-overview"}. Acknowledgements are printed as they arrive; the tunnel's
producer connection gets a receipt for each answer. Ctrl-C ends it.
Run inside scripts/sandbox (scripts/run does both).

usage: run_agent.py AGENT_BINARY [AGENT_ARG...]
"""

import base64
import itertools
import json
import os
import signal
import subprocess
import sys
import threading
from pathlib import Path

from harness.agent import sample_config
from harness.cloud_link import envelope, is_tunnel_path
from harness.portal import PORTAL_PORT
from harness.portal_forward import PortalForward
from harness.sandbox import ENGINE_SOCKET
from harness.standalone import StandaloneStandIns
from standins.broker import BrokerConnection

DEVICE_NAME = "Sample device"
ICON = base64.b64encode((Path(__file__).parents[2] / "web" / "public" / "favicon-48x48.png").read_bytes()).decode()
# Programs on the stand-in engine, labelled as the portal's tiles: (container, state, title,
# address, icon). A tile shows while its container runs: start sample-program-2 by command and
# its tile appears.
SAMPLE_APPS = [
    ("sample-program-1", "running", "Agent state", "/state", ICON),
    ("sample-program-2", "exited", "Started by command", "/state", "none"),
    ("sample-app-list", "running", "App list", "/apps", "none"),
    ("sample-website", "running", "Example website", "newtab=1;https://example.com/", "none"),
]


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
    (workdir / "config" / "default.yml").write_text(sample_config(http_port=PORTAL_PORT, device_name=DEVICE_NAME))
    # Programs to start, stop and watch in the state report, shown as tiles while they run.
    for container, state, title, address, icon in SAMPLE_APPS:
        labels = {"plv.app.isVisible": "true", "plv.app.appUrl": address, "plv.app.appIcon": icon, "plv.app.appName": title}
        engine.add_container(container, state, labels=labels)
    forward = PortalForward.from_environment(PORTAL_PORT)
    broker.on_text = lambda connection, text: say(
        f"{'tunnel' if is_tunnel_path(connection.path) else 'command link'} connection {connection.number} received {text[:200]}"
    )
    broker.answer_texts(receipt)
    standins.start(*([forward] if forward else []))
    say(f"working directory {workdir}")
    containers = ", ".join(f"{container} ({state})" for container, state, *_ in SAMPLE_APPS)
    say(f"engine stand-in on {ENGINE_SOCKET} with {containers}")
    say(f"cloud stand-in on https://{sandbox.api.host} ({sandbox.api.addr}), broker on wss://{sandbox.broker.host} ({sandbox.broker.addr})")
    say(f"{sandbox.updates.host} = {sandbox.updates.addr} (nothing serves it)")
    if forward:
        say(f"portal: open {forward.address} in a browser on this machine")
    else:
        say(f"portal on 127.0.0.1:{PORTAL_PORT} inside the sandbox only (scripts/run forwards it to the host)")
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
