"""What the tests of the agent's cloud link share: the message envelope and acknowledgement forms,
the mode transition lines, and an agent started against the stand-in cloud and broker that has
gone online and opened its command link."""

import base64
import json
import time
from collections.abc import Callable, Mapping
from dataclasses import dataclass
from typing import Any

from harness.agent import AgentProcess, LogRecord, sample_config
from harness.build import deadline_after
from standins.broker import BrokerConnection, BrokerStandIn
from standins.cloud import AUTHENTICATE, CloudStandIn, RecordedRequest

ONLINE_LINE = "Transitioning from autonomous mode to online mode."
AUTONOMOUS_LINE = "Transitioning from online mode to autonomous mode."
LINK_CREATED_LINE = "Websocket connection created successfully"
CODED_AUTH_ERROR = "PLV-E10002 - Unhandled/unknown authentication error."


def compact_json(value: Any) -> str:
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def payload_of(command: str | bytes | dict | list) -> str:
    """The standard base64 of a command: text as UTF-8, bytes as they are, objects as JSON."""
    if isinstance(command, (dict, list)):
        command = json.dumps(command)
    raw = command.encode() if isinstance(command, str) else command
    return base64.b64encode(raw).decode("ascii")


def envelope(command: str | bytes | dict | list, message_id: str, form: str = "object") -> str:
    """A broker frame carrying `command`: the object form {"payload", "messageId"} or the array form."""
    payload = payload_of(command)
    if form == "array":
        return json.dumps([payload, message_id])
    return json.dumps({"payload": payload, "messageId": message_id})


def ack(message_id: str) -> str:
    """The acknowledgement frame the agent sends for `message_id`, byte for byte."""
    return '{"ack":true,"messageId":' + json.dumps(message_id, ensure_ascii=False) + "}"


def transitions(run: AgentProcess) -> list[str]:
    """The mode transitions logged so far, as "online" and "autonomous"."""
    names = {ONLINE_LINE: "online", AUTONOMOUS_LINE: "autonomous"}
    return [names[r.message] for r in run.records if r.message in names]


def messages(records: list[LogRecord], *levels: str) -> list[tuple[str, str]]:
    return [(r.level, r.message) for r in records if not levels or r.level in levels]


def wait_for_messages(run: AgentProcess, message: str, count: int, since: int = 0, timeout: float = 10.0) -> list[LogRecord]:
    """The first `count` records from index `since` on whose message is exactly `message`."""
    deadline = deadline_after(timeout)
    while True:
        found = [r for r in run.records[since:] if r.message == message]
        if len(found) >= count:
            return found[:count]
        if time.monotonic() > deadline or run.returncode is not None:
            raise AssertionError(f"{len(found)} of {count} {message!r} lines within {timeout} s\n{run.log_text()}")
        time.sleep(0.05)


def token_request(cloud: CloudStandIn, token: str) -> RecordedRequest:
    """The authenticate request whose reply handed out `token`."""
    for request in cloud.requests("POST", AUTHENTICATE):
        if request.reply_body and request.reply_json()["commandAndControlChannel"]["token"] == token:
            return request
    raise AssertionError(f"the cloud never handed out the token {token!r}")


TUNNEL_PATH_PREFIX = "/ulvanto-"


def is_tunnel_path(path: str) -> bool:
    """The broker paths of the agent's tunnel (its consumer and producer), not of the command link."""
    return path.startswith(TUNNEL_PATH_PREFIX)


def tunnel_requests(cloud: CloudStandIn, broker: BrokerStandIn) -> list[RecordedRequest]:
    """The authenticate requests the tunnel made: those whose tunnel token a tunnel connection used."""
    used = {dict(c.query).get("token") for c in broker.hidden_connections}

    def handed_out(request: RecordedRequest) -> str | None:
        try:
            return request.reply_json()["ulvantoTunnel"]["consumerToken"]
        except (ValueError, KeyError, TypeError):
            return None

    return [r for r in cloud.requests("POST", AUTHENTICATE) if r.reply_body and handed_out(r) in used]


def wait_for_tunnel_connection(broker: BrokerStandIn, timeout: float = 12.0) -> None:
    """Waits until the tunnel holds its connections, after which it authenticates no more."""
    deadline = deadline_after(timeout)
    while len([c for c in broker.hidden_connections if c.opened_at is not None]) < 2:
        assert time.monotonic() < deadline, "the tunnel never connected"
        time.sleep(0.05)


@dataclass
class LinkedAgent:
    run: AgentProcess
    connection: BrokerConnection


def start_linked_agent(
    agent: Callable[..., AgentProcess],
    broker: BrokerStandIn,
    env: Mapping[str, str | None] = {},
    config: str | None = None,
    timeout: float = 15.0,
) -> LinkedAgent:
    """Starts the agent and waits until it is online with its command link open."""
    run = agent(config=config or sample_config(), env=env)
    connection = broker.wait_for_opened(1, timeout=timeout)
    run.wait_for_log(f"^{LINK_CREATED_LINE}$", level="INFO", timeout=timeout)
    return LinkedAgent(run, connection)
