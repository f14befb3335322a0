"""A real container engine and a real registry inside the sandbox: podman serving the Docker
Engine API on a Unix socket, and Debian's docker-registry on loopback.

Podman runs as root with its own storage (vfs), run and temporary directories, cgroupfs, the file
events logger and the runc runtime (crun refuses a hybrid cgroup layout). The sandbox lacks
CAP_SYS_RESOURCE, so the default ulimits are pinned to what the process already has, or every
start fails. The test image is made from busybox-static: a root file system holding bin/busybox
and the links the test programs use.

Two registries share one storage directory: `AUTH_REGISTRY` asks for basic authentication
(`REGISTRY_USER`, `REGISTRY_PASSWORD`), `OPEN_REGISTRY` serves anonymously. Both are plain HTTP,
marked insecure for podman.
"""

import http.client
import json
import os
import resource
import shutil
import subprocess
import time
from pathlib import Path

from harness.build import deadline_after
from harness.engine_client import EngineClient

BUSYBOX = Path("/bin/busybox")
TEST_IMAGE = "localhost/test/busybox:1"
AUTH_REGISTRY = "127.0.0.1:5000"
OPEN_REGISTRY = "127.0.0.1:5001"
REGISTRY_USER = "e2e-user"
REGISTRY_PASSWORD = "e2e-pass-7Qx"
REGISTRY_IMAGE = "test/busybox:1"  # the test image's path and tag in both registries
# The test image with a command of its own: the program's run.sh from its bundle folder when
# that is mounted, else a program that runs until stopped. In both registries, like REGISTRY_IMAGE.
APP_IMAGE = "test/busybox-app:1"
APP_COMMAND = 'if [ -f /usr/src/app/run.sh ]; then exec sh /usr/src/app/run.sh; fi; trap "exit 0" TERM; while true; do sleep 1 & wait $!; done'


# A program that runs until stopped and ends at once on SIGTERM.
LONG_RUNNING = ["sh", "-c", "trap 'exit 0' TERM; while true; do sleep 1 & wait $!; done"]

REQUIRED_COMMANDS = ("podman", "runc", "docker-registry", "htpasswd")


def missing_tools() -> list[str]:
    """What the real engine and registry need and this machine lacks."""
    missing = [c for c in REQUIRED_COMMANDS if shutil.which(c) is None]
    if not BUSYBOX.is_file():
        missing.append(str(BUSYBOX))
    return missing


def _wait_until(ready, what: str, process: subprocess.Popen, log: Path, timeout: float = 30.0) -> None:
    deadline = deadline_after(timeout)
    while not ready():
        if process.poll() is not None:
            raise RuntimeError(f"{what} ended with status {process.returncode}:\n{log.read_text()}")
        if time.monotonic() > deadline:
            raise RuntimeError(f"{what} not ready within {timeout} s:\n{log.read_text()}")
        time.sleep(0.05)


def _run(argv: list[str], env: dict[str, str] | None = None) -> str:
    done = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=120)
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)} failed ({done.returncode}):\n{done.stdout}{done.stderr}")
    return done.stdout


class Registry:
    def __init__(self, directory: Path):
        self.directory = directory
        self.storage = directory / "storage"
        self._processes: list[subprocess.Popen] = []

    def start(self) -> None:
        self.storage.mkdir(parents=True)
        htpasswd = self.directory / "htpasswd"
        htpasswd.write_text(_run(["htpasswd", "-Bbn", REGISTRY_USER, REGISTRY_PASSWORD]))
        self._serve("auth", AUTH_REGISTRY, f"auth: {{htpasswd: {{realm: e2e, path: {htpasswd}}}}}\n")
        self._serve("open", OPEN_REGISTRY, "")

    def _serve(self, name: str, address: str, extra: str) -> None:
        config = self.directory / f"{name}.yml"
        config.write_text(
            "version: 0.1\n"
            "log: {level: warn}\n"
            f"storage: {{filesystem: {{rootdirectory: {self.storage}}}}}\n"
            f"http: {{addr: {address}}}\n" + extra
        )
        log = self.directory / f"{name}.log"
        process = subprocess.Popen(
            ["docker-registry", "serve", str(config)],
            stdin=subprocess.DEVNULL,
            stdout=log.open("w"),
            stderr=subprocess.STDOUT,
            start_new_session=True,
        )
        self._processes.append(process)
        _wait_until(lambda: _answers_http(address), f"registry {name}", process, log)

    def stop(self) -> None:
        for process in self._processes:
            process.terminate()
        for process in self._processes:
            process.wait(timeout=10)


def _answers_http(address: str) -> bool:
    host, port = address.split(":")
    connection = http.client.HTTPConnection(host, int(port), timeout=2)
    try:
        connection.request("GET", "/v2/")
        connection.getresponse().read()
        return True
    except OSError:
        return False
    finally:
        connection.close()


class Podman:
    """The podman service of a session. `socket_path` serves the Docker Engine API."""

    def __init__(self, directory: Path):
        self.directory = directory
        self.socket_path = directory / "podman.sock"
        self.client = EngineClient(self.socket_path)
        self._service: subprocess.Popen | None = None
        hard_files = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        (directory / "containers.conf").write_text(
            "[containers]\n"
            f'default_ulimits = ["nofile={hard_files}:{hard_files}", "nproc=32768:32768"]\n'
            "[engine]\n"
            'cgroup_manager = "cgroupfs"\n'
            'events_logger = "file"\n'
            'runtime = "runc"\n'
        )
        (directory / "registries.conf").write_text(
            "unqualified-search-registries = []\n"
            + "".join(f'[[registry]]\nlocation = "{r}"\ninsecure = true\n' for r in (AUTH_REGISTRY, OPEN_REGISTRY))
        )
        self.env = {
            **os.environ,
            "CONTAINERS_CONF": str(directory / "containers.conf"),
            "CONTAINERS_REGISTRIES_CONF": str(directory / "registries.conf"),
        }
        self._base = [
            "podman",
            "--root", str(directory / "root"),
            "--runroot", str(directory / "run"),
            "--tmpdir", str(directory / "tmp"),
            "--storage-driver", "vfs",
        ]  # fmt: skip

    def cli(self, *args: str) -> str:
        return _run([*self._base, *args], env=self.env)

    def import_test_image(self) -> None:
        rootfs = self.directory / "rootfs"
        (rootfs / "bin").mkdir(parents=True)
        shutil.copy2(BUSYBOX, rootfs / "bin" / "busybox")
        for applet in ("sh", "echo", "sleep", "cat"):
            (rootfs / "bin" / applet).symlink_to("busybox")
        tarball = self.directory / "rootfs.tar"
        _run(["tar", "-C", str(rootfs), "-cf", str(tarball), "."])
        self.cli("import", "--quiet", str(tarball), TEST_IMAGE)
        self.cli("import", "--quiet", "--change", f"CMD {json.dumps(['sh', '-c', APP_COMMAND])}", str(tarball),
                 f"localhost/{APP_IMAGE}")

    def push_to_registry(self) -> None:
        """The test images as REGISTRY_IMAGE and APP_IMAGE in the registries (one storage serves both)."""
        for local, path in ((TEST_IMAGE, REGISTRY_IMAGE), (f"localhost/{APP_IMAGE}", APP_IMAGE)):
            remote = f"{AUTH_REGISTRY}/{path}"
            self.cli("tag", local, remote)
            self.cli("push", "--quiet", "--tls-verify=false", "--creds", f"{REGISTRY_USER}:{REGISTRY_PASSWORD}", remote)
            self.cli("rmi", remote)

    def start_service(self) -> None:
        log = self.directory / "service.log"
        self._service = subprocess.Popen(
            [*self._base, "system", "service", "--time=0", f"unix://{self.socket_path}"],
            env=self.env,
            stdin=subprocess.DEVNULL,
            stdout=log.open("w"),
            stderr=subprocess.STDOUT,
            start_new_session=True,
        )
        _wait_until(self._answers_ping, "podman system service", self._service, log)

    def _answers_ping(self) -> bool:
        try:
            return self.socket_path.exists() and EngineClient(self.socket_path, version=None).request("GET", "/_ping").status == 200
        except OSError:
            return False

    def stop(self) -> None:
        if self._service is not None:
            self._service.terminate()
            self._service.wait(timeout=30)
            self._service = None

    def remove_all_containers(self) -> None:
        for entry in self.client.list_containers():
            self.client.remove_container(entry["Id"])
