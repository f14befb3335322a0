"""Keeps the agent online against the end-to-end stand-ins for a while, injects faults at random,
and reports what held.

Load: three program containers each writing a numbered log line every half second while running,
shipped on their log channels; a command (request:program-overview) every 3 s, 20 a minute; 10
tunnel requests a second, one in twenty to a target that never answers.

Faults, one at a time, each for a while: the cloud down, slow, answering 500 or garbage, hanging
up or never answering; the broker closing or dropping its connections, refusing or stalling
upgrades, going silent (no reads, no pongs); the log channels closing, dropping, refusing or going
silent; the container engine restarting; containers crashing; the positions directory full for a
minute. Every `SECONDS / 6` (10 minutes of an hour) the agent is killed with SIGKILL and started
again at once.

Report: log lines written against received (lost, duplicates and how far back they reach),
commands acknowledged against sent (each unacknowledged one with what ended its link), tunnel
answers, the agent's private memory (RssAnon) per sample, its CPU, and every exit that was not one
of the driver's kill -9. It goes to standard output and to REPORT_DIR/soak-report.md with the
agent's log beside it.

Run inside scripts/sandbox (tests/soak/run does both).
usage: soak.py AGENT_BINARY SECONDS REPORT_DIR
"""

import base64
import collections
import json
import os
import random
import signal
import subprocess
import sys
import threading
import time
from dataclasses import dataclass, replace
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "e2e"))

from harness.cloud_link import envelope, is_tunnel_path  # noqa: E402
from harness.log_channels import CHANNEL_ADDR, CHANNEL_PORT, POSITIONS_DIR, all_records, program_grant_replies  # noqa: E402
from harness.standalone import StandaloneStandIns  # noqa: E402
from standins.broker import BrokerConnection, BrokerStandIn  # noqa: E402
from standins.cloud import AUTHENTICATE, CHANNEL_GRANTS, PROGRAMS, REPORT_STATUS, CloudStandIn, Reply, default_routes  # noqa: E402
from test_tunnel import CONSUMER_PATH, PRODUCER_PATH, TARGET_PORT, receipt, request_frame  # noqa: E402

COMMAND_PERIOD = 3.0
TUNNEL_PERIOD = 0.1
ENDLESS_SHARE = 0.05
LOG_PERIOD = 0.5
PROGRAMS_RUNNING = ["soak-program-1", "soak-program-2", "soak-program-3"]
# A restart ships the last minute again (the position lies a minute behind the last line shipped).
RESUME_WINDOW = 60.0
# The cloud routes the agent uses all the time; the cloud faults replace their answers.
CLOUD_ROUTES = [("POST", AUTHENTICATE), ("GET", PROGRAMS), ("GET", CHANNEL_GRANTS), ("POST", REPORT_STATUS)]
POSITIONS_SIZE = "256k"
# The endless tunnel requests pile up until the forward time-out (5 minutes) gives them up.
WARM_UP = 300.0


def say(text: str) -> None:
    print(f"soak {time.strftime('%H:%M:%S')}: {text}", file=sys.stderr, flush=True)


class Agent:
    """The agent process: started, killed and restarted; its CPU and memory read from /proc."""

    def __init__(self, binary: Path, workdir: Path, env: dict[str, str], log: Path):
        self.binary, self.workdir, self.env, self.log = binary, workdir, env, log
        self.process: subprocess.Popen | None = None
        self.cpu_seconds_ended = 0.0
        self.kill_times: list[float] = []
        self.lives = 0
        self.unexpected_exits: list[str] = []
        self._lock = threading.Lock()

    def start(self) -> None:
        self.lives += 1
        with self.log.open("ab") as out:
            out.write(f"==== soak: agent start {self.lives} at {time.strftime('%H:%M:%S')}\n".encode())
            out.flush()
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
            self.kill_times.append(time.monotonic())
            self.process.send_signal(signal.SIGKILL)
            self.process.wait()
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


class PositionsDisk:
    """The positions directory on a small filesystem of its own, which `fill` makes full."""

    def __init__(self) -> None:
        POSITIONS_DIR.mkdir(parents=True, exist_ok=True)
        subprocess.run(["mount", "-n", "-t", "tmpfs", "-o", f"size={POSITIONS_SIZE}", "soak-positions", str(POSITIONS_DIR)], check=True)
        self._filler = POSITIONS_DIR / ".soak-filler"

    def fill(self) -> None:
        # Unbuffered: nothing is left to write (and fail) when the file is closed.
        descriptor = os.open(self._filler, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
        try:
            while os.write(descriptor, b"\0" * 4096) > 0:
                pass
        except OSError:  # full
            pass
        finally:
            os.close(descriptor)

    def free(self) -> None:
        self._filler.unlink(missing_ok=True)

    def unmount(self) -> None:
        subprocess.run(["umount", "-n", "-l", str(POSITIONS_DIR)], check=False)


@dataclass
class FaultEvent:
    kind: str
    began: float
    ended: float | None = None


class Faults:
    """Each fault is begun and, after a while, ended; one at a time, with quiet gaps between."""

    def __init__(self, standins: StandaloneStandIns, log_channels: BrokerStandIn, disk: PositionsDisk,
                 healthy: dict[tuple[str, str], Reply]):  # fmt: skip
        self.standins, self.log_channels, self.disk, self.healthy = standins, log_channels, disk, healthy
        loop, broker, engine = standins.loop, standins.broker, standins.engine
        self.events: list[FaultEvent] = []
        self.started = time.monotonic()
        self.silenced: set[int] = set()  # the connections that a silent fault stopped reading
        self.driver_errors: list[str] = []
        self.cloud_down = False
        # kind: (begin, end, shortest and longest duration in seconds)
        self.kinds = {
            "cloud down": (self._cloud_stop, self._cloud_start, 3, 30),
            "cloud answers 500": (lambda: self._cloud(Reply(status=500, body="internal error")), self._cloud_back, 3, 30),
            "cloud answers garbage": (lambda: self._cloud(Reply(status=200, body="<html>not json")), self._cloud_back, 3, 30),
            "cloud is slow": (self._slow_cloud, self._cloud_back, 3, 30),
            "cloud hangs up": (lambda: self._cloud(Reply.hung_up()), self._cloud_back, 3, 30),
            "cloud never answers": (lambda: self._cloud(Reply.stalled()), self._cloud_back, 3, 30),
            "broker closes": (lambda: self._each(broker, lambda c: c.close(1011)), lambda: None, 1, 1),
            "broker drops TCP": (lambda: self._each(broker, lambda c: c.drop()), lambda: None, 1, 1),
            "broker refuses": (lambda: broker.refuse_upgrades(503), lambda: broker.refuse_upgrades(None), 3, 30),
            "broker stalls upgrades": (lambda: broker.stall_upgrades(True), lambda: broker.stall_upgrades(False), 3, 30),
            "broker goes silent": (lambda: self._silent(broker), lambda: broker.answer_pings(True), 3, 30),
            "log channels close": (lambda: self._each(log_channels, lambda c: c.close(1011)), lambda: None, 1, 1),
            "log channels drop TCP": (lambda: self._each(log_channels, lambda c: c.drop()), lambda: None, 1, 1),
            "log channels refuse": (self._channels_refuse, lambda: log_channels.refuse_upgrades(None), 3, 30),
            "log channels go silent": (lambda: self._silent(log_channels), lambda: log_channels.answer_pings(True), 3, 30),
            "engine restarts": (lambda: loop.run(engine.stop()), lambda: loop.run(engine.start()), 1, 15),
            "containers crash": (self._crash, self._recover, 3, 30),
            "positions disk full": (disk.fill, disk.free, 60, 60),
        }

    def _cloud(self, reply: Reply) -> None:
        for method, path in CLOUD_ROUTES:
            self.standins.cloud.set_reply(method, path, reply)

    def _slow_cloud(self) -> None:
        for key in CLOUD_ROUTES:
            self.standins.cloud.set_reply(*key, replace(self.healthy[key], delay=8.0))

    def _cloud_back(self) -> None:
        for key in CLOUD_ROUTES:
            self.standins.cloud.set_reply(*key, self.healthy[key])

    def _cloud_stop(self) -> None:
        self.standins.loop.run(self.standins.cloud.stop())

    def _cloud_start(self) -> None:
        self.standins.loop.run(self.standins.cloud.start())

    @staticmethod
    def _each(server: BrokerStandIn, action) -> None:
        for connection in server.opened():
            if connection.is_open:
                try:
                    action(connection)
                except Exception:  # noqa: BLE001 - it may end on its own meanwhile
                    pass

    def _silent(self, server: BrokerStandIn) -> None:
        server.answer_pings(False)
        for connection in server.opened():
            if connection.is_open:
                self.silenced.add(id(connection))  # read no more: its end goes unseen too
        self._each(server, lambda c: c.stop_reading())

    def is_usable(self, connection: BrokerConnection) -> bool:
        """Open, and still read by the stand-in."""
        return connection.is_open and id(connection) not in self.silenced

    def during(self, began: float, ended: float) -> list[str]:
        """The faults active at some time from `began` to `ended`."""
        return [e.kind for e in self.events if e.began <= ended and (e.ended is None or began <= e.ended)]

    def _channels_refuse(self) -> None:
        self.log_channels.refuse_upgrades(503)
        self._each(self.log_channels, lambda c: c.drop())

    def _crash(self) -> None:
        engine = self.standins.engine
        for name in PROGRAMS_RUNNING:
            if random.random() < 0.5:
                engine.set_state(name, "exited")

    def _recover(self) -> None:
        for name in PROGRAMS_RUNNING:
            self.standins.engine.set_state(name, "running")

    def active_at(self, at: float) -> list[str]:
        return [e.kind for e in self.events if e.began <= at and (e.ended is None or at <= e.ended)]

    def run(self, until: float, stop: threading.Event) -> None:
        while not stop.is_set() and time.monotonic() < until - 70:
            if stop.wait(random.uniform(5, 20)):
                return
            kind = random.choice(sorted(self.kinds))
            begin, end, shortest, longest = self.kinds[kind]
            lasting = random.uniform(shortest, longest)
            say(f"fault: {kind} for {lasting:.0f} s")
            event = FaultEvent(kind, time.monotonic())
            self.events.append(event)
            for step in (begin, lambda: stop.wait(lasting), end):
                try:
                    step()
                except Exception as e:  # noqa: BLE001 - noted in the report; the next fault still comes
                    self.driver_errors.append(f"{kind}: {e!r}")
                    say(f"fault {kind} failed: {e!r}")
            event.ended = time.monotonic()


class LogWriters:
    """The containers write numbered lines while they run, whatever the agent and the engine do."""

    def __init__(self, standins: StandaloneStandIns):
        self.engine = standins.engine
        self.written: dict[str, list[str]] = {name: [] for name in PROGRAMS_RUNNING}

    def run(self, stop: threading.Event) -> None:
        while not stop.wait(LOG_PERIOD):
            for name in PROGRAMS_RUNNING:
                if self.engine.state_of(name) == "running":
                    body = f"{name} line {len(self.written[name]) + 1:07d}\n"
                    self.engine.log(name, body)
                    self.written[name].append(body)


@dataclass
class Sent:
    message_id: str
    at: float
    connection: BrokerConnection


class CommandDriver:
    def __init__(self, standins: StandaloneStandIns, faults: Faults):
        self.standins, self.faults = standins, faults
        self.sent: list[Sent] = []
        self.not_sent: list[float] = []  # no command link open at that moment

    def send_one(self) -> None:
        message_id = f"soak-{len(self.sent) + len(self.not_sent) + 1:06d}"
        link = self.standins.command_link()
        try:
            if link is None or not self.faults.is_usable(link):
                raise ConnectionResetError("no open command link")
            link.send_text(envelope({"type": "request:program-overview"}, message_id))
            self.sent.append(Sent(message_id, time.monotonic(), link))
        except Exception:  # noqa: BLE001 - the link closed (a fault, a kill) between the look and the send
            self.not_sent.append(time.monotonic())


class TunnelDriver:
    """Requests at 10 a second on the tunnel's newest consumer connection, a few to an endless target."""

    def __init__(self, standins: StandaloneStandIns, faults: Faults):
        self.standins, self.faults = standins, faults
        self.sent: dict[str, tuple[float, bool]] = {}  # request id: (sent at, endless)
        self.not_sent = 0
        self._base = f"http://{standins.sandbox.api.addr}:{TARGET_PORT}"

    def run(self, until: float, stop: threading.Event) -> None:
        number = 0
        while not stop.wait(TUNNEL_PERIOD) and time.monotonic() < until:
            number += 1
            consumers = [c for c in self.standins.broker.opened() if self.faults.is_usable(c) and c.path == CONSUMER_PATH]
            endless = random.random() < ENDLESS_SHARE
            request_id = f"tunnel-{number:06d}"
            try:
                if not consumers:
                    raise ConnectionResetError("no open tunnel consumer")
                consumers[-1].send_text(
                    request_frame(f"msg-{number}", request_id, self._base, path="/endless" if endless else "/echo")
                )
                self.sent[request_id] = (time.monotonic(), endless)
            except Exception:  # noqa: BLE001 - ended between the look and the send
                self.not_sent += 1

    def answers(self) -> dict[str, int]:
        """The status of the answer published for each request id, over every producer connection."""
        found: dict[str, int] = {}
        for connection in self.standins.broker.connections:
            if connection.path != PRODUCER_PATH:
                continue
            for text in connection.texts():
                try:
                    published = json.loads(text)
                    answer = json.loads(base64.b64decode(published["payload"]))
                    found[published["context"]] = int(answer["status"])
                except (ValueError, KeyError, TypeError):
                    continue
        return found


def acknowledged(broker: BrokerStandIn) -> dict[str, float]:
    """Message id: arrival time of its acknowledgement, over every command link connection."""
    found: dict[str, float] = {}
    for connection in broker.connections:
        if is_tunnel_path(connection.path):
            continue
        for frame in connection.text_frames():
            try:
                record = json.loads(frame.data)
            except ValueError:
                continue
            if isinstance(record, dict) and record.get("ack") is True and isinstance(record.get("messageId"), str):
                found.setdefault(record["messageId"], frame.at)
    return found


def unacknowledged_causes(unacked: list[Sent], kill_times: list[float], faults: Faults, end: float) -> tuple[collections.Counter, list[str]]:
    """Why each unacknowledged command got no acknowledgement, from what ended the link it was sent
    on; and a line for each that nothing explains."""
    causes: collections.Counter[str] = collections.Counter()
    unexplained: list[str] = []
    for command in unacked:
        connection = command.connection
        closed = connection.closed_at
        if id(connection) in faults.silenced:
            causes["its link went silent (the broker read no more from it) before the acknowledgement"] += 1
            continue
        if closed is None or closed > end:
            if end - command.at <= 60:
                causes["sent in the last minute"] += 1
            else:
                causes["UNEXPLAINED: its link was still open at the end"] += 1
                unexplained.append(f"{command.message_id} sent at {command.at - faults.started:.0f} s on connection "
                                   f"{connection.number}, open to the end")  # fmt: skip
            continue
        if any(command.at - 1 <= k <= closed + 1 for k in kill_times):
            causes["the agent was killed (kill -9) before it acknowledged"] += 1
            continue
        # The faults from the send to the end of the link; a silent broker reads no acknowledgement,
        # and the agent gives it up after four unanswered pings (about 8 s).
        between = faults.during(command.at - 12, closed + 1)
        if between:
            causes[f"its link ended in the fault '{between[-1]}' before the acknowledgement"] += 1
        else:
            causes["UNEXPLAINED: its link ended with no fault or kill"] += 1
            unexplained.append(f"{command.message_id} sent at {command.at - faults.started:.0f} s on connection "
                               f"{connection.number}, which closed at {closed - faults.started:.0f} s")  # fmt: skip
    return causes, unexplained


def line_accounting(writers: LogWriters, log_channels: BrokerStandIn, faults: Faults,
                    beyond: collections.Counter) -> list[str]:  # fmt: skip
    """A table row per program; `beyond` counts the repeats from further back than the resume
    window by the minute they arrived in."""
    rows = ["| program | lines written | received | lost | repeats | furthest reach back of a repeat | repeats from beyond the window |",
            "|---|---|---|---|---|---|---|"]  # fmt: skip
    for name in PROGRAMS_RUNNING:
        written = writers.written[name]
        received = all_records(log_channels, name)
        counts = collections.Counter(r.body for r in received)
        lost = [b for b in written if counts[b] == 0]
        repeats = sum(n - 1 for n in counts.values() if n > 1)
        # A repeat reaches back from the newest line received before it.
        newest, reaches = None, []
        for record in sorted(received, key=lambda r: r.at):
            if record.created_at is None:
                continue
            if newest is not None and record.created_at <= newest:
                reach = (newest - record.created_at) / 1e9
                reaches.append(reach)
                if reach > RESUME_WINDOW + 2:
                    beyond[f"minute {(record.at - faults.started) / 60:.0f}"] += 1
            newest = record.created_at if newest is None else max(newest, record.created_at)
        outside = sum(1 for r in reaches if r > RESUME_WINDOW + 2)
        rows.append(f"| {name} | {len(written)} | {len(received)} | {len(lost)}"
                    f"{' (' + ', '.join(b.strip() for b in lost[:3]) + ')' if lost else ''} | {repeats} | "
                    f"{max(reaches, default=0):.1f} s | {outside} |")  # fmt: skip
    return rows


def memory_rows(memory: list[tuple[float, int, int | None]]) -> list[str]:
    """One line per agent life: its samples in KiB, in order."""
    lives: dict[int, list[tuple[float, int | None]]] = collections.defaultdict(list)
    for at, life, kib in memory:
        lives[life].append((at, kib))
    return [f"- life {life} (from minute {samples[0][0] / 60:.1f}): "
            + " ".join(str(kib) if kib is not None else "-" for _, kib in samples)
            for life, samples in sorted(lives.items())]  # fmt: skip


def memory_summary(memory: list[tuple[float, int, int | None]], warm_up: float) -> str:
    """Per agent life, the memory once warmed up against its last sample."""
    lives: dict[int, list[tuple[float, int]]] = collections.defaultdict(list)
    started: dict[int, float] = {}
    for at, life, kib in memory:
        started.setdefault(life, at)
        if kib is not None and at - started[life] >= warm_up:
            lives[life].append((at, kib))
    parts = []
    for life, samples in sorted(lives.items()):
        if len(samples) >= 2:
            first, last = samples[0][1], samples[-1][1]
            parts.append(f"life {life}: {first} → {last} KiB ({last - first:+d}, max {max(k for _, k in samples)})")
    return "; ".join(parts) or "no life lasted past the warm-up"


def main(argv: list[str]) -> int:
    if len(argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    binary, seconds, report_dir = Path(argv[1]).resolve(), float(argv[2]), Path(argv[3]).resolve()
    report_dir.mkdir(parents=True, exist_ok=True)
    kill_every = seconds / 6  # every 10 minutes of an hour
    sample_every = max(5.0, seconds / 60)  # every minute of an hour

    standins = StandaloneStandIns("plovane-soak-")
    for name in PROGRAMS_RUNNING:
        standins.engine.add_container(name, "running")
    healthy = {key: reply for key, reply in default_routes().items() if key in CLOUD_ROUTES}
    healthy.update(program_grant_replies(*PROGRAMS_RUNNING))
    for key, reply in healthy.items():
        standins.cloud.set_reply(*key, reply)
    standins.broker.answer_texts(receipt)
    log_channels = BrokerStandIn(CHANNEL_ADDR, CHANNEL_PORT)
    # The cloud answers what a log channel delivers with a text frame, and that text is what ends a
    # program's log re-positioning after its channel went silent; without it every later restart
    # of following would re-send everything since the silence.
    log_channels.answer_texts(lambda _connection, _text: '{"result":"ok"}')
    target = CloudStandIn(standins.sandbox.api.addr, TARGET_PORT, None, routes=False)
    target.set_reply("GET", "/echo", Reply(status=200, body="echo"))
    target.set_reply("GET", "/endless", Reply.stalled())
    disk = PositionsDisk()
    standins.start(log_channels, target)

    log_path = report_dir / "soak-agent.log"
    log_path.unlink(missing_ok=True)
    # LOG_FILTER_LEVEL=debug tests/soak/run ... shows why lines were repeated.
    environment = standins.agent_environment({"LOG_FILTER_LEVEL": os.environ.get("LOG_FILTER_LEVEL")})
    agent = Agent(binary, standins.workdir, environment, log_path)
    say(f"running {seconds:.0f} s; agent log {log_path}; kill -9 every {kill_every:.0f} s")
    agent.start()

    started = time.monotonic()
    until = started + seconds
    stop = threading.Event()
    faults = Faults(standins, log_channels, disk, healthy)
    writers = LogWriters(standins)
    commands = CommandDriver(standins, faults)
    tunnel = TunnelDriver(standins, faults)
    threads = [threading.Thread(target=faults.run, args=(until, stop), daemon=True),
               threading.Thread(target=writers.run, args=(stop,), daemon=True),
               threading.Thread(target=tunnel.run, args=(until, stop), daemon=True)]  # fmt: skip
    for thread in threads:
        thread.start()

    memory: list[tuple[float, int, int | None]] = []
    next_command, next_sample, next_kill = started, started, started + kill_every
    try:
        while (now := time.monotonic()) < until:
            agent.check()
            if now >= next_command:
                next_command += COMMAND_PERIOD
                commands.send_one()
            if now >= next_sample:
                next_sample += sample_every
                memory.append((now - started, agent.lives, agent.private_kib()))
            if now >= next_kill and next_kill < until - 60:
                next_kill += kill_every
                say("kill -9 of the agent, and a new start")
                agent.kill_and_restart()
            time.sleep(0.2)
        # The last fault ended at least a minute ago; the writers stop, and the last lines and
        # acknowledgements get half a minute to arrive.
        stop.set()
        for thread in threads:
            thread.join()
        time.sleep(30)
        agent.check()
    finally:
        stop.set()
        end = time.monotonic()
        agent.stop()
        acks = acknowledged(standins.broker)
        answers = tunnel.answers()
        beyond: collections.Counter[str] = collections.Counter()
        line_rows = line_accounting(writers, log_channels, faults, beyond)
        standins.stop()
        disk.unmount()

    wall = end - started
    cpu = agent.cpu_seconds_ended
    kinds = collections.Counter(e.kind for e in faults.events)
    acked = [c for c in commands.sent if c.message_id in acks]
    unacked = [c for c in commands.sent if c.message_id not in acks]
    latencies = sorted(acks[c.message_id] - c.at for c in acked)
    causes, unexplained = unacknowledged_causes(unacked, agent.kill_times, faults, end)
    endless = {r for r, (_, e) in tunnel.sent.items() if e}
    ordinary = set(tunnel.sent) - endless
    statuses = collections.Counter(answers[r] for r in ordinary if r in answers)
    # An ordinary request without an answer: sent just before a kill, or to a consumer that was
    # going away (the broker would hand an unacknowledged message to the next consumer).
    unanswered = [r for r in ordinary if r not in answers]
    unanswered_causes: collections.Counter[str] = collections.Counter()
    for request_id in unanswered:
        at = tunnel.sent[request_id][0]
        if any(0 <= k - at <= 5 for k in agent.kill_times):
            unanswered_causes["sent within 5 s before a kill -9"] += 1
        elif end - at < 5:
            unanswered_causes["sent in the last 5 s"] += 1
        else:
            unanswered_causes[", ".join(faults.during(at - 12, at + 12)) or "UNEXPLAINED (no fault near)"] += 1
    endless_answered = collections.Counter(answers[r] for r in endless if r in answers)

    report = [
        f"# Soak report: {wall / 60:.1f} minutes",
        "",
        f"Agent {binary.name}, started {agent.lives} times: {len(agent.kill_times)} by the driver's kill -9, "
        f"{len(agent.unexpected_exits)} other restarts needed ({', '.join(agent.unexpected_exits) or 'none'}).",
        f"CPU: {cpu:.1f} s over {wall:.0f} s ({100 * cpu / wall:.2f} % of a core), on a shared machine under load.",
        f"Faults injected: {len(faults.events)} ({', '.join(f'{k}: {n}' for k, n in sorted(kinds.items()))}); "
        f"failures of the driver's own: {'; '.join(faults.driver_errors) or 'none'}.",
        "",
        "## Log lines",
        "",
        *line_rows,
        "",
        f"A repeat within the resume window reaches back at most {RESUME_WINDOW:.0f} s from the newest line received "
        "before it (following resumes a minute before the last line shipped). Repeats from further back, by the "
        f"minute they arrived in: {', '.join(f'{k}: {n}' for k, n in sorted(beyond.items())) or 'none'}.",
        "",
        "## Commands",
        "",
        f"{len(commands.sent) + len(commands.not_sent)} due (one every {COMMAND_PERIOD:.0f} s); "
        f"{len(commands.not_sent)} not sent, as no command link was open at the time (the agent killed or "
        f"reconnecting, the broker refusing); {len(commands.sent)} sent, {len(acked)} acknowledged, "
        f"{len(unacked)} not.",
        f"Acknowledgement delay: median {latencies[len(latencies) // 2] if latencies else 0:.2f} s, "
        f"max {latencies[-1] if latencies else 0:.2f} s.",
        *[f"- {n} not acknowledged: {cause}" for cause, n in causes.most_common()],
        *[f"  - {line}" for line in unexplained[:20]],
        "",
        "## Tunnel",
        "",
        f"{len(tunnel.sent)} requests sent ({len(endless)} to the endless target), {tunnel.not_sent} not sent "
        f"(no consumer connection open). Ordinary requests: {sum(statuses.values())} answered "
        f"({', '.join(f'{s}: {n}' for s, n in sorted(statuses.items()))}), {len(unanswered)} not "
        f"({'; '.join(f'{k}: {n}' for k, n in unanswered_causes.most_common()) or '-'}). Endless requests answered: "
        f"{sum(endless_answered.values())} ({', '.join(f'{s}: {n}' for s, n in sorted(endless_answered.items())) or '-'}).",
        "",
        "## Private memory",
        "",
        f"RssAnon in KiB, sampled every {sample_every:.0f} s; a kill -9 starts a new life. After a warm-up of "
        f"{WARM_UP / 60:.0f} minutes per life: {memory_summary(memory, WARM_UP)}.",
        "",
        *memory_rows(memory),
        "",
    ]
    text = "\n".join(report)
    (report_dir / "soak-report.md").write_text(text)
    print(text)
    return 0 if not agent.unexpected_exits else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
