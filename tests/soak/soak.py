"""Keeps the agent online against the end-to-end stand-ins for a while, injects faults at random,
and reports what held: commands acknowledged against commands sent, the agent's private memory
(RssAnon) per sample, its CPU, and every exit that was not one of the driver's kill -9.

Faults: the cloud answering 500, answering garbage, answering slowly or hanging up; the broker
closing or dropping its connections, refusing or stalling upgrades, going silent (no reads, no
pongs); the container engine restarting; containers crashing. Every `kill_every` seconds the
agent is killed with SIGKILL and started again. A command (request:program-overview) goes out
every 3 seconds, 20 a minute.

Run inside scripts/sandbox (tests/soak/run does both).
usage: soak.py AGENT_BINARY SECONDS
"""

import collections
import dataclasses
import json
import os
import random
import signal
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "e2e"))

from harness.agent import agent_environment, sample_config  # noqa: E402
from harness.cloud_link import envelope  # noqa: E402
from harness.commands import StandInCommands  # noqa: E402
from harness.pki import Pki  # noqa: E402
from harness.sandbox import ENGINE_SOCKET, current_sandbox  # noqa: E402
from harness.service_loop import ServiceLoop  # noqa: E402
from standins.broker import BrokerStandIn  # noqa: E402
from standins.cloud import AUTHENTICATE, PROGRAMS, CloudStandIn, Reply, default_routes  # noqa: E402
from standins.engine import StandInEngine  # noqa: E402

COMMAND_PERIOD = 3.0
TUNNEL_PATH_PREFIX = "/ulvanto-"
PROGRAMS_RUNNING = ["soak-program-1", "soak-program-2", "soak-program-3"]


def say(text: str) -> None:
    print(f"soak {time.strftime('%H:%M:%S')}: {text}", file=sys.stderr, flush=True)


class Agent:
    """The agent process: started, killed and restarted; its CPU and memory read from /proc."""

    def __init__(self, binary: Path, workdir: Path, env: dict[str, str], log: Path):
        self.binary, self.workdir, self.env, self.log = binary, workdir, env, log
        self.process: subprocess.Popen | None = None
        self.cpu_seconds_ended = 0.0
        self.kills = 0
        self.unexpected_exits: list[str] = []
        self._lock = threading.Lock()

    def start(self) -> None:
        with self.log.open("ab") as out:
            self.process = subprocess.Popen(
                [str(self.binary)], cwd=self.workdir, env=self.env, stdin=subprocess.DEVNULL, stdout=out, stderr=out
            )

    def cpu_seconds(self) -> float:
        """utime + stime of the running process."""
        try:
            fields = Path(f"/proc/{self.process.pid}/stat").read_text().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        except (OSError, IndexError, AttributeError):
            return 0.0

    def private_kib(self) -> int | None:
        try:
            for line in Path(f"/proc/{self.process.pid}/status").read_text().splitlines():
                if line.startswith("RssAnon:"):
                    return int(line.split()[1])
        except (OSError, AttributeError):
            pass
        return None

    def kill_and_restart(self) -> None:
        with self._lock:
            self.cpu_seconds_ended += self.cpu_seconds()
            self.process.send_signal(signal.SIGKILL)
            self.process.wait()
            self.kills += 1
            self.start()

    def check(self) -> None:
        """Restarts an agent that ended on its own, and notes it."""
        with self._lock:
            status = self.process.poll()
            if status is None:
                return
            self.unexpected_exits.append(f"{time.strftime('%H:%M:%S')} status {status}")
            say(f"the agent ended on its own with status {status}; starting it again")
            self.start()

    def stop(self) -> None:
        with self._lock:
            self.cpu_seconds_ended += self.cpu_seconds()
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.unexpected_exits.append("did not end within 15 s of SIGTERM")
                self.process.kill()
                self.process.wait()


class Faults:
    """Each fault is begun and, after a while, ended; one at a time."""

    def __init__(self, loop: ServiceLoop, cloud: CloudStandIn, broker: BrokerStandIn, engine: StandInEngine):
        self.loop, self.cloud, self.broker, self.engine = loop, cloud, broker, engine
        self.counts: collections.Counter[str] = collections.Counter()
        routes = default_routes()
        self._cloud_defaults = {path: routes[(method, path)] for method, path in (("POST", AUTHENTICATE), ("GET", PROGRAMS))}
        self.kinds = {
            "cloud answers 500": (lambda: self._cloud(Reply(status=500, body="internal error")), self._cloud_back),
            "cloud answers garbage": (lambda: self._cloud(Reply(status=200, body="<html>not json")), self._cloud_back),
            "cloud is slow": (self._slow_cloud, self._cloud_back),
            "cloud hangs up": (lambda: self._cloud(Reply.hung_up()), self._cloud_back),
            "cloud never answers": (lambda: self._cloud(Reply.stalled()), self._cloud_back),
            "broker closes": (lambda: self._each_connection(lambda c: c.close(1011)), lambda: None),
            "broker drops TCP": (lambda: self._each_connection(lambda c: c.drop()), lambda: None),
            "broker refuses": (lambda: broker.refuse_upgrades(503), lambda: broker.refuse_upgrades(None)),
            "broker stalls upgrades": (lambda: broker.stall_upgrades(True), lambda: broker.stall_upgrades(False)),
            "broker goes silent": (self._silent, lambda: broker.answer_pings(True)),
            "engine restarts": (lambda: loop.run(engine.stop()), lambda: loop.run(engine.start())),
            "containers crash": (self._crash, self._recover),
        }

    def _cloud(self, reply: Reply) -> None:
        for method, path in (("POST", AUTHENTICATE), ("GET", PROGRAMS)):
            self.cloud.set_reply(method, path, reply)

    def _slow_cloud(self) -> None:
        for method, path in (("POST", AUTHENTICATE), ("GET", PROGRAMS)):
            self.cloud.set_reply(method, path, dataclasses.replace(self._cloud_defaults[path], delay=8.0))

    def _cloud_back(self) -> None:
        for method, path in (("POST", AUTHENTICATE), ("GET", PROGRAMS)):
            self.cloud.set_reply(method, path, self._cloud_defaults[path])

    def _each_connection(self, action) -> None:
        for connection in self.broker.opened():
            if connection.is_open:
                action(connection)

    def _silent(self) -> None:
        self.broker.answer_pings(False)
        self._each_connection(lambda c: c.stop_reading())

    def _crash(self) -> None:
        for name in PROGRAMS_RUNNING:
            if random.random() < 0.5:
                self.engine.container(name).state = "exited"

    def _recover(self) -> None:
        for name in PROGRAMS_RUNNING:
            self.engine.container(name).state = "running"

    def run(self, until: float, stop: threading.Event) -> None:
        while not stop.is_set() and time.monotonic() < until:
            if stop.wait(random.uniform(5, 20)):
                return
            kind = random.choice(sorted(self.kinds))
            begin, end = self.kinds[kind]
            self.counts[kind] += 1
            lasting = random.uniform(3, 30)
            say(f"fault: {kind} for {lasting:.0f} s")
            begin()
            stop.wait(lasting)
            end()


def acknowledged_ids(broker: BrokerStandIn) -> set[str]:
    ids = set()
    for connection in broker.connections:
        if connection.path.startswith(TUNNEL_PATH_PREFIX):
            continue
        for text in connection.texts():
            try:
                record = json.loads(text)
            except ValueError:
                continue
            if isinstance(record, dict) and record.get("ack") is True and isinstance(record.get("messageId"), str):
                ids.add(record["messageId"])
    return ids


def main(argv: list[str]) -> int:
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    binary, seconds = Path(argv[1]).resolve(), float(argv[2])
    kill_every = seconds / 6  # every 10 minutes of an hour
    sample_every = max(5.0, seconds / 60)  # every minute of an hour
    sandbox = current_sandbox()
    scratch = Path(tempfile.mkdtemp(prefix="plovane-soak-"))
    workdir = scratch / "agent"
    (workdir / "config").mkdir(parents=True)
    (workdir / "config" / "default.yml").write_text(sample_config())
    pki = Pki(scratch / "pki")
    commands = StandInCommands(scratch / "stand-in-commands")

    loop = ServiceLoop()
    engine = StandInEngine(ENGINE_SOCKET)
    for name in PROGRAMS_RUNNING:
        engine.add_container(name, "running")
    cloud = CloudStandIn(sandbox.api.addr, 443, pki.server_cert(sandbox.api.host))
    broker = BrokerStandIn(sandbox.broker.addr, 443, pki.server_cert(sandbox.broker.host))
    for standin in (engine, cloud, broker):
        loop.run(standin.start())
    agent = Agent(binary, workdir, agent_environment(pki.agent_environment(), commands.bin_dir), scratch / "agent.log")
    say(f"running {seconds:.0f} s; agent log {agent.log}; kill -9 every {kill_every:.0f} s")
    agent.start()

    started = time.monotonic()
    until = started + seconds
    stop = threading.Event()
    faults = Faults(loop, cloud, broker, engine)
    fault_thread = threading.Thread(target=faults.run, args=(until, stop), daemon=True)
    fault_thread.start()

    sent: list[str] = []
    no_link = 0
    memory: list[tuple[float, int | None]] = []
    next_command, next_sample, next_kill = started, started, started + kill_every
    try:
        while (now := time.monotonic()) < until:
            agent.check()
            if now >= next_command:
                next_command += COMMAND_PERIOD
                links = [c for c in broker.opened() if c.is_open and not c.path.startswith(TUNNEL_PATH_PREFIX)]
                message_id = f"soak-{len(sent) + no_link + 1:06d}"
                try:
                    if not links:
                        raise ConnectionResetError("no open command link")
                    links[-1].send_text(envelope({"type": "request:program-overview"}, message_id))
                    sent.append(message_id)
                except (ConnectionResetError, AssertionError):
                    # The link closed (a fault, a kill) between the look and the send.
                    no_link += 1
            if now >= next_sample:
                next_sample += sample_every
                memory.append((now - started, agent.private_kib()))
            if now >= next_kill:
                next_kill += kill_every
                say("kill -9 of the agent, and a new start")
                agent.kill_and_restart()
            time.sleep(0.2)
    finally:
        stop.set()
        fault_thread.join()
        agent.stop()
        # Whatever was acknowledged after the end counts too: give the last commands a moment.
        time.sleep(2)
        acked = acknowledged_ids(broker) & set(sent)
        for standin in (broker, cloud, engine):
            loop.run(standin.stop())
        loop.close()

    wall = time.monotonic() - started
    cpu = agent.cpu_seconds_ended
    print(f"== soak report: {wall:.0f} s ==")
    print(f"faults injected: {sum(faults.counts.values())} ({', '.join(f'{k}: {n}' for k, n in sorted(faults.counts.items()))})")
    print(f"commands: {len(sent)} sent, {len(acked)} acknowledged, {len(sent) - len(acked)} not acknowledged; "
          f"{no_link} not sent (no command link open at the time)")
    print(f"CPU: {cpu:.2f} s over {wall:.0f} s ({100 * cpu / wall:.2f} % of a core)")
    print(f"restarts: {agent.kills} by kill -9 (the driver's), {len(agent.unexpected_exits)} other: {agent.unexpected_exits or 'none'}")
    print("private memory (RssAnon, KiB) per sample; a kill -9 starts a fresh process:")
    for at, kib in memory:
        print(f"  {at:7.0f} s  {kib if kib is not None else '-'}")
    print("not covered: log lines (container log shipping through the channels), tunnel requests, "
          "disk full on the positions directory")
    return 0 if not agent.unexpected_exits else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
