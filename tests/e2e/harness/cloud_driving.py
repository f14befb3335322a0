"""Driving the agent from the cloud's side, for the tests of program commands and the state
report: an agent online with its command link open, commands sent as broker envelopes, their
acknowledgements, and the scripted device programs.

Uses the `cloud` stand-in (set_reply(method, path, Reply), requests(method, path) with `body`,
`at`, `header(name)`) and the `broker` stand-in (wait_for_opened() giving a connection with
send_text(text), texts(), wait_for_text(text)). The stand-in modules are imported where they are
used, so that this module loads without them.
"""

import base64
import json
import time
from collections.abc import Callable, Mapping
from dataclasses import dataclass, field
from typing import Any

from harness.agent import AgentProcess, sample_config

LINK_OPEN_LINE = "Websocket connection created successfully"
ONLINE_LINE = "Transitioning from autonomous mode to online mode."
AUTONOMOUS_LINE = "Transitioning from online mode to autonomous mode."


def compact(value: Any) -> str:
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def envelope(command: dict[str, Any], message_id: str) -> str:
    payload = base64.b64encode(json.dumps(command).encode()).decode("ascii")
    return json.dumps({"payload": payload, "messageId": message_id})


def ack(message_id: str) -> str:
    return compact({"ack": True, "messageId": message_id})


@dataclass
class OnlineAgent:
    run: AgentProcess
    connection: Any  # the broker's side of the command link
    _sent_marks: dict[str, int] = field(default_factory=dict)

    def send(self, command_type: str, data: Any = None, message_id: str = "msg-1") -> float:
        """Sends a command; returns time.monotonic() just before it went out."""
        command: dict[str, Any] = {"type": command_type}
        if data is not None:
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
    agent: Callable[..., AgentProcess], broker: Any, env: Mapping[str, str | None] = {}, timeout: float = 20.0
) -> OnlineAgent:
    """Starts the agent and waits until it is online with its command link open."""
    run = agent(config=sample_config(), env=env)
    connection = broker.wait_for_opened(1, timeout=timeout)
    run.wait_for_log(f"^{LINK_OPEN_LINE}$", level="INFO", timeout=timeout)
    return OnlineAgent(run, connection)


def set_device_programs(cloud: Any, programs: list[dict[str, Any]]) -> None:
    from standins.cloud import PROGRAMS, Reply

    cloud.set_reply("GET", PROGRAMS, Reply.json({"programs": programs}))


def set_report_reply(cloud: Any, status: int, body: str) -> None:
    from standins.cloud import REPORT_STATUS, Reply

    cloud.set_reply("POST", REPORT_STATUS, Reply(status=status, body=body))


def set_programs_failure(cloud: Any, status: int) -> None:
    from standins.cloud import PROGRAMS, Reply

    cloud.set_reply("GET", PROGRAMS, Reply(status=status, body="unavailable"))


def refuse_authentication(cloud: Any) -> None:
    from standins.cloud import AUTHENTICATE, Reply

    cloud.set_reply("POST", AUTHENTICATE, Reply.json({"message": "Unknown agent."}, status=401))


def reports(cloud: Any) -> list[Any]:
    """The program status reports received so far, oldest first."""
    from standins.cloud import REPORT_STATUS

    return cloud.requests("POST", REPORT_STATUS)


def wait_for_reports(cloud: Any, count: int, timeout: float) -> list[Any]:
    from standins.cloud import REPORT_STATUS

    return cloud.wait_for_requests("POST", REPORT_STATUS, count=count, timeout=timeout)


def accept_authentication(cloud: Any) -> None:
    from standins.cloud import AUTHENTICATE, authenticated

    cloud.set_reply("POST", AUTHENTICATE, authenticated())
