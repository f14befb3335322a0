"""Fixtures of the end-to-end suite. The suite runs only inside scripts/sandbox:

    scripts/sandbox /usr/bin/python3 -m pytest -q tests/e2e

Session-wide: `sandbox` (endpoints), `pki` (test CAs), `service_loop` (serves the stand-ins),
`podman` (a real engine with its registries; skips when podman is not installed).
Per test: `stand_in_commands`, `start_engine` / `engine_socket`, `podman_engine`, `engine`
(parametrized: the stand-in, then podman), `start_cloud` / `cloud`, `broker`, `ecr` and `ecr_china` (Amazon
ECR's authorisation service in us-east-1 and cn-north-1), `boot_files`, `agent` (the factory).
"""

import itertools
import sys
import time
from collections.abc import Callable, Iterator, Mapping, Sequence
from contextlib import ExitStack
from pathlib import Path

import pytest

from harness.agent import AgentProcess, agent_binary, agent_environment
from harness.cloud_link import is_tunnel_path
from harness.commands import StandInCommands
from harness.engines import PodmanUnderTest, StandInUnderTest
from harness.log_channels import CHANNEL_ADDR, CHANNEL_PORT
from harness.pki import Pki, ServerCert
from harness.podman import Podman, Registry, missing_tools
from harness.sandbox import BOOT_DIR, ENGINE_SOCKET, Endpoint, Sandbox, current_sandbox
from harness.service_loop import ServiceLoop
from standins.broker import BrokerStandIn
from standins.cloud import CloudStandIn
from standins.ecr import ECR_ACCESS_KEY_ID, ECR_SECRET_ACCESS_KEY, EcrStandIn
from standins.engine import EngineProxy, StandInEngine


def pytest_sessionstart(session: pytest.Session) -> None:
    try:
        current_sandbox()
    except RuntimeError as e:
        pytest.exit(f"{e}; run the suite through scripts/sandbox", returncode=pytest.ExitCode.USAGE_ERROR)
    if not agent_binary().is_file():
        pytest.exit(f"no agent binary at {agent_binary()} (set AGENT_BIN)", returncode=pytest.ExitCode.USAGE_ERROR)


# The phases (setup, call) in which the current test failed, for teardown code to see.
_failed_phases = pytest.StashKey[set]()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item: pytest.Item, call: pytest.CallInfo) -> Iterator[None]:
    outcome = yield
    if outcome.get_result().failed:
        item.stash.setdefault(_failed_phases, set()).add(call.when)


@pytest.fixture(scope="session")
def sandbox() -> Sandbox:
    return current_sandbox()


@pytest.fixture(scope="session")
def pki(tmp_path_factory: pytest.TempPathFactory) -> Pki:
    return Pki(tmp_path_factory.mktemp("pki"))


@pytest.fixture(scope="session")
def service_loop() -> Iterator[ServiceLoop]:
    loop = ServiceLoop()
    yield loop
    loop.close()


@pytest.fixture
def stand_in_commands(tmp_path: Path) -> StandInCommands:
    """An empty directory of commands, first on the agent's PATH; add to it before starting."""
    return StandInCommands(tmp_path / "stand-in-commands")


@pytest.fixture
def start_engine(service_loop: ServiceLoop) -> Iterator[Callable[..., StandInEngine]]:
    """start_engine(path=/var/run/docker.sock) starts a stand-in engine on that socket."""
    with ExitStack() as started:

        def start(socket_path: Path = ENGINE_SOCKET) -> StandInEngine:
            return started.enter_context(service_loop.serving(StandInEngine(Path(socket_path))))

        yield start


@pytest.fixture
def engine_socket(start_engine: Callable[..., StandInEngine]) -> StandInEngine:
    """The stand-in engine on the default socket."""
    return start_engine()


# Seconds the podman and registry set-up took, for the summary at the end of the run.
_podman_setup: list[float] = []


@pytest.fixture(scope="session")
def podman(tmp_path_factory: pytest.TempPathFactory) -> Iterator[Podman]:
    """podman serving the Docker Engine API on its own socket, with the busybox test image, and
    the two loopback registries holding it. Tests that need it skip when podman is missing."""
    missing = missing_tools()
    if missing:
        pytest.skip(f"no real engine: {', '.join(missing)} not installed (scripts/install-deps)")
    began = time.monotonic()
    registry = Registry(tmp_path_factory.mktemp("registry"))
    registry.start()
    service = Podman(tmp_path_factory.mktemp("podman"))
    try:
        service.import_test_image()
        service.push_to_registry()
        service.start_service()
        _podman_setup.append(time.monotonic() - began)
        yield service
    finally:
        service.stop()
        registry.stop()


@pytest.fixture
def podman_engine(podman: Podman, service_loop: ServiceLoop) -> Iterator[EngineProxy]:
    """podman behind a recording proxy on the default engine socket; its containers are removed
    at teardown."""
    with service_loop.serving(EngineProxy(ENGINE_SOCKET, podman.socket_path)) as proxy:
        yield proxy
    podman.remove_all_containers()


@pytest.fixture(params=["stand-in", "podman"])
def engine(request: pytest.FixtureRequest) -> StandInUnderTest | PodmanUnderTest:
    """The engine on the default socket: the stand-in, then podman (skipped without podman)."""
    if request.param == "stand-in":
        return StandInUnderTest(request.getfixturevalue("engine_socket"))
    return PodmanUnderTest(request.getfixturevalue("podman"), request.getfixturevalue("podman_engine"))


def pytest_terminal_summary(terminalreporter) -> None:
    if _podman_setup:
        terminalreporter.write_line(f"podman and registry set-up: {_podman_setup[0]:.1f} s")


@pytest.fixture
def start_cloud(service_loop: ServiceLoop, pki: Pki, sandbox: Sandbox) -> Iterator[Callable[..., CloudStandIn]]:
    """start_cloud(endpoint=sandbox.api, port=443, tls=True, cert=None, routes=True) starts a
    stand-in REST API there: HTTPS with the trusted certificate for the endpoint's host (or `cert`),
    plain HTTP when `tls` is false; `routes` False leaves out the default answers."""
    with ExitStack() as started:

        def start(
            endpoint: Endpoint | None = None, port: int = 443, tls: bool = True, cert: ServerCert | None = None,
            routes: bool = True,
        ) -> CloudStandIn:
            endpoint = endpoint or sandbox.api
            chosen = (cert or pki.server_cert(endpoint.host)) if tls else None
            return started.enter_context(service_loop.serving(CloudStandIn(endpoint.addr, port, chosen, routes=routes)))

        yield start


@pytest.fixture
def cloud(start_cloud: Callable[..., CloudStandIn]) -> CloudStandIn:
    """The stand-in cloud REST API at the API host, with its default answers."""
    return start_cloud()


@pytest.fixture
def broker(service_loop: ServiceLoop, pki: Pki, sandbox: Sandbox) -> Iterator[BrokerStandIn]:
    """The stand-in broker (wss) at the broker host, as the command link sees it: it answers pings
    until told otherwise; the tunnel's connections are accepted and kept apart (hidden)."""
    standin = BrokerStandIn(sandbox.broker.addr, 443, pki.server_cert(sandbox.broker.host), hidden=is_tunnel_path)
    with service_loop.serving(standin):
        yield standin


@pytest.fixture
def ecr(service_loop: ServiceLoop, pki: Pki, sandbox: Sandbox) -> Iterator[EcrStandIn]:
    """The stand-in Amazon ECR authorisation service at the sandbox's us-east-1 host, knowing the
    key ECR_ACCESS_KEY_ID with ECR_SECRET_ACCESS_KEY."""
    standin = EcrStandIn(sandbox.ecr.addr, "us-east-1", pki.server_cert(sandbox.ecr.host), {ECR_ACCESS_KEY_ID: ECR_SECRET_ACCESS_KEY})
    with service_loop.serving(standin):
        yield standin


@pytest.fixture
def ecr_china(service_loop: ServiceLoop, pki: Pki, sandbox: Sandbox) -> Iterator[EcrStandIn]:
    """The same in cn-north-1, at the sandbox's host for that region (under amazonaws.com.cn)."""
    standin = EcrStandIn(sandbox.ecr_china.addr, "cn-north-1", pki.server_cert(sandbox.ecr_china.host),
                         {ECR_ACCESS_KEY_ID: ECR_SECRET_ACCESS_KEY})  # fmt: skip
    with service_loop.serving(standin):
        yield standin


@pytest.fixture
def log_channels(service_loop: ServiceLoop) -> Iterator[BrokerStandIn]:
    """The cloud's program log channel endpoints: a plain WebSocket server at
    ws://127.0.0.1:8765/ that accepts any path (a grant's URL names its channel), records what
    it receives and answers pings until told otherwise."""
    with service_loop.serving(BrokerStandIn(CHANNEL_ADDR, CHANNEL_PORT)) as standin:
        yield standin


@pytest.fixture
def boot_files() -> Iterator[Callable[[str, str | bytes], Path]]:
    """boot_files(name, content) writes /boot/name (the sandbox's private /boot); removed at teardown."""
    written: list[Path] = []

    def write(name: str, content: str | bytes) -> Path:
        path = BOOT_DIR / name
        if isinstance(content, bytes):
            path.write_bytes(content)
        else:
            path.write_text(content)
        written.append(path)
        return path

    yield write
    for path in written:
        path.unlink(missing_ok=True)


@pytest.fixture
def agent(
    request: pytest.FixtureRequest, tmp_path: Path, pki: Pki, stand_in_commands: StandInCommands
) -> Iterator[Callable[..., AgentProcess]]:
    """agent(*args, config=None, files={}, env={}, launcher=()) starts the agent binary with `args`
    in a fresh working directory holding config/default.yml with the text `config` (no file when
    None) and `files` (relative path -> text, or None for a directory). `env` overrides the
    environment (None removes a variable). `launcher` is a command that runs the agent's command
    line given after it and becomes the agent (it must exec). Every agent is killed at teardown;
    when the test failed, their standard error is printed."""
    started: list[AgentProcess] = []
    numbers = itertools.count()

    def start(
        *args: str,
        config: str | None = None,
        files: Mapping[str, str | None] = {},
        env: Mapping[str, str | None] = {},
        launcher: Sequence[str] = (),
    ) -> AgentProcess:
        workdir = tmp_path / f"agent-{next(numbers)}"
        workdir.mkdir()
        contents = dict(files)
        if config is not None:
            contents["config/default.yml"] = config
        for name, text in contents.items():
            path = workdir / name
            if text is None:
                path.mkdir(parents=True)
            else:
                path.parent.mkdir(parents=True, exist_ok=True)
                path.write_text(text)
        environment = agent_environment(pki.agent_environment(), stand_in_commands.bin_dir, env)
        process = AgentProcess([*launcher, str(agent_binary()), *args], workdir, environment)
        started.append(process)
        return process

    yield start
    for process in started:
        process.kill()
    if request.node.stash.get(_failed_phases, None):
        for process in started:
            print(process.log_text(), file=sys.stderr)
