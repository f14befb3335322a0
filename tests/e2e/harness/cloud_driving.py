"""Driving the agent from the cloud's side, for the tests of program commands and the state
report: an agent online with its command link open, commands sent as broker envelopes, their
acknowledgements, the scripted device programs and the status reports received."""

import json
import time
from collections.abc import Callable, Mapping
from dataclasses import dataclass, field
from typing import Any

from harness.agent import AgentProcess
from harness.cloud_link import LinkedAgent, ack, envelope, start_linked_agent
from standins.broker import BrokerStandIn
from standins.cloud import AUTHENTICATE, PROGRAMS, REPORT_STATUS, CloudStandIn, RecordedRequest, Reply, authenticated


@dataclass(frozen=True)
class RawJson:
    """A JSON text sent exactly as written."""

    text: str


@dataclass
class OnlineAgent(LinkedAgent):
    _sent_marks: dict[str, int] = field(default_factory=dict)

    def send(self, command_type: str, data: Any = None, message_id: str = "msg-1") -> float:
        """Sends a command; returns time.monotonic() just before it went out. A RawJson `data` goes
        out as written (for texts a dict can't hold, such as a repeated key)."""
        command: dict[str, Any] | str = {"type": command_type}
        if isinstance(data, RawJson):
            command = '{"type":' + json.dumps(command_type) + ',"data":' + data.text + "}"
        elif data is not None:
            command["data"] = data
        self._sent_marks[message_id] = self.run.mark()
        sent_at = time.monotonic()
        self.connection.send_text(envelope(command, message_id))
        return sent_at

    def wait_for_ack(self, message_id: str, timeout: float = 15.0) -> None:
        """Waits for the acknowledgement frame and for the log line that follows it, so that every
        line the command logged has been read."""
        self.connection.wait_for_text(ack(message_id), timeout=timeout)
        self.run.wait_for_log("^Sent ACK for message$", level="INFO", since=self._sent_marks[message_id])

    def acks(self) -> list[str]:
        return [t for t in self.connection.texts() if t.startswith('{"ack":')]


def start_online_agent(
    agent: Callable[..., AgentProcess], broker: BrokerStandIn, env: Mapping[str, str | None] = {}, timeout: float = 20.0
) -> OnlineAgent:
    """Starts the agent and waits until it is online with its command link open."""
    linked = start_linked_agent(agent, broker, env=env, timeout=timeout)
    return OnlineAgent(linked.run, linked.connection)


def set_device_programs(cloud: CloudStandIn, programs: list[dict[str, Any]]) -> None:
    cloud.set_reply("GET", PROGRAMS, Reply.json({"programs": programs}))


def refuse_authentication(cloud: CloudStandIn) -> None:
    cloud.set_reply("POST", AUTHENTICATE, Reply.json({"message": "Unknown agent."}, status=401))


def accept_authentication(cloud: CloudStandIn) -> None:
    cloud.set_reply("POST", AUTHENTICATE, authenticated())


def reports(cloud: CloudStandIn) -> list[RecordedRequest]:
    """The program status reports received so far, oldest first."""
    return cloud.requests("POST", REPORT_STATUS)


def wait_for_reports(cloud: CloudStandIn, count: int, timeout: float) -> list[RecordedRequest]:
    return cloud.wait_for_requests("POST", REPORT_STATUS, count=count, timeout=timeout)
