"""What scripts/sandbox provides, as seen from inside it."""

import os
import socket
from dataclasses import dataclass
from pathlib import Path

ENGINE_SOCKET = Path("/var/run/docker.sock")
BOOT_DIR = Path("/boot")

# Paths the agent uses on a device; inside the sandbox each is a private tmpfs.
PRIVATE_MOUNTS = (Path("/run"), Path("/tmp"), BOOT_DIR, Path("/opt/plovane"), Path("/etc/wireguard"))


@dataclass(frozen=True)
class Endpoint:
    """A cloud host name and the loopback address the sandbox's /etc/hosts gives it."""

    host: str
    addr: str


@dataclass(frozen=True)
class Sandbox:
    api: Endpoint
    broker: Endpoint
    updates: Endpoint
    ecr: Endpoint  # Amazon ECR's authorisation service in us-east-1
    ecr_china: Endpoint  # and in cn-north-1


def _endpoint(name: str) -> Endpoint:
    return Endpoint(os.environ[f"E2E_{name}_HOST"], os.environ[f"E2E_{name}_ADDR"])


def current_sandbox() -> Sandbox:
    """The sandbox this process runs in; raises RuntimeError when it runs on the bare host,
    where the suite would touch the host's /run, /opt and /etc."""
    if os.environ.get("E2E_SANDBOX") != "1":
        raise RuntimeError("not inside scripts/sandbox (E2E_SANDBOX is not set)")
    not_private = [str(p) for p in PRIVATE_MOUNTS if not os.path.ismount(p)]
    if not_private:
        raise RuntimeError(f"not inside scripts/sandbox: {', '.join(not_private)} not mounted privately")
    sandbox = Sandbox(api=_endpoint("API"), broker=_endpoint("BROKER"), updates=_endpoint("UPDATES"), ecr=_endpoint("ECR"),
                      ecr_china=_endpoint("ECR_CHINA"))
    for endpoint in (sandbox.api, sandbox.broker, sandbox.updates, sandbox.ecr, sandbox.ecr_china):
        resolved = socket.gethostbyname(endpoint.host)
        if resolved != endpoint.addr:
            raise RuntimeError(f"{endpoint.host} resolves to {resolved}, expected {endpoint.addr}")
    return sandbox
