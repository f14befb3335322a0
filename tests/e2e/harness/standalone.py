"""The agent's surroundings outside pytest, for a person watching it (run_agent.py) or a long run
under faults (tests/soak): a fresh scratch directory holding the agent's working directory with a
sample configuration, the test CA and the stand-in commands; the stand-in engine on the default
socket, the cloud REST API and the broker, all served by one service loop.

Script the stand-ins (containers, replies, broker policies) between construction and `start()`."""

import tempfile
from collections.abc import Callable, Mapping
from pathlib import Path

from harness.agent import agent_environment, sample_config
from harness.cloud_link import is_tunnel_path
from harness.commands import StandInCommands
from harness.pki import Pki
from harness.sandbox import ENGINE_SOCKET, current_sandbox
from harness.service_loop import ServiceLoop
from standins.broker import BrokerConnection, BrokerStandIn
from standins.cloud import CloudStandIn
from standins.engine import StandInEngine


class StandaloneStandIns:
    def __init__(self, scratch_prefix: str, broker_hidden: Callable[[str], bool] | None = None):
        self.sandbox = current_sandbox()
        self.scratch = Path(tempfile.mkdtemp(prefix=scratch_prefix))
        self.workdir = self.scratch / "agent"
        (self.workdir / "config").mkdir(parents=True)
        (self.workdir / "config" / "default.yml").write_text(sample_config())
        self.pki = Pki(self.scratch / "pki")
        self.commands = StandInCommands(self.scratch / "stand-in-commands")
        self.loop = ServiceLoop()
        self.engine = StandInEngine(ENGINE_SOCKET)
        self.cloud = CloudStandIn(self.sandbox.api.addr, 443, self.pki.server_cert(self.sandbox.api.host))
        self.broker = BrokerStandIn(
            self.sandbox.broker.addr, 443, self.pki.server_cert(self.sandbox.broker.host), hidden=broker_hidden
        )
        self._started: list = []

    def start(self, *more) -> None:
        """Starts the engine, cloud and broker, then `more` stand-ins on the same loop."""
        for standin in (self.engine, self.cloud, self.broker, *more):
            self.loop.run(standin.start())
            self._started.append(standin)

    def stop(self) -> None:
        for standin in reversed(self._started):
            self.loop.run(standin.stop())
        self._started.clear()
        self.loop.close()

    def agent_environment(self, overrides: Mapping[str, str | None] = {}) -> dict[str, str]:
        """The agent's environment: trusting the test CA, the stand-in commands first on PATH."""
        return agent_environment(self.pki.agent_environment(), self.commands.bin_dir, overrides)

    def command_link(self) -> BrokerConnection | None:
        """The newest open broker connection that is not one of the tunnel's."""
        opened = [c for c in self.broker.opened() if c.is_open and not is_tunnel_path(c.path)]
        return opened[-1] if opened else None
