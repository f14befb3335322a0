"""The engine a test runs against, behind one interface: the stand-in, or podman behind a recording
proxy. Both serve the agent on /var/run/docker.sock and record its requests in `server`."""

import pytest

from harness.engine_client import EngineClient
from harness.podman import LONG_RUNNING, TEST_IMAGE, Podman
from standins.engine import EngineProxy, StandInEngine

# Container states a test can ask for, and the pseudo-state of a program without a container.
MISSING = "missing"


class StandInUnderTest:
    kind = "stand-in"

    def __init__(self, engine: StandInEngine):
        self.server = engine
        self.stand_in = engine

    def make_container(self, name: str, state: str, labels: dict[str, str] | None = None) -> None:
        if state != MISSING:
            self.stand_in.add_container(name, state, labels=labels or {})

    def state_of(self, name: str) -> str | None:
        return self.stand_in.state_of(name)

    def list_entry(self, name: str) -> dict | None:
        container = self.stand_in.container(name)
        return container.summary() if container else None


class PodmanUnderTest:
    """podman's own states: no "restarting" (podman has no such list state), no "dead"."""

    kind = "podman"
    STATES = ("created", "running", "paused", "exited", MISSING)

    def __init__(self, podman: Podman, proxy: EngineProxy):
        self.server = proxy
        self.podman = podman
        self.client: EngineClient = podman.client

    def make_container(self, name: str, state: str, labels: dict[str, str] | None = None) -> None:
        if state not in self.STATES:
            pytest.skip(f"podman has no {state!r} containers")
        if state == MISSING:
            return
        self.client.create_container(name, TEST_IMAGE, LONG_RUNNING, labels)
        if state in ("running", "paused", "exited"):
            self._act(name, "start")
        if state == "paused":
            self._act(name, "pause")
        if state == "exited":
            self._act(name, "stop")
        self.client.wait_for_state(name, state)

    def _act(self, name: str, action: str) -> None:
        answer = self.client.act(name, action)
        assert answer.status in (204, 304), f"podman {action} {name}: {answer.status} {answer.body!r}"

    def state_of(self, name: str) -> str | None:
        return self.client.state_of(name)

    def list_entry(self, name: str) -> dict | None:
        return self.client.container_entry(name)
