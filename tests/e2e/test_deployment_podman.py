"""Deployments against the real engine (podman, behind the recording proxy) and the real registry
with basic authentication: the user-defined flow with a bundle whose script the container runs from
its mounted folder, names in several scripts as the container sees them, the running program's
folder through failed and successful redeployments, and the external flow with custom-registry
credentials. The agent runs in the C locale with no locale installed."""

import http.client
import os
import socket
import threading
import time
from pathlib import Path
from typing import Any

import pytest

from harness.build import deadline_after
from harness.cloud_driving import OnlineAgent, start_online_agent
from harness.deployments import (  # programs_dir: an autouse fixture
    BUILD, PROGRAM, PROGRAMS_DIR, build_lines, deploy, folder_tree, leftovers, no_locales, programs_dir, statuses)  # noqa: F401
from harness.podman import APP_IMAGE, AUTH_REGISTRY, REGISTRY_PASSWORD, REGISTRY_USER, Podman
from harness.zipfiles import DEFLATE, ZSTANDARD, ZipEntry, build_zip
from standins.cloud import Reply

RUN_SH = b'echo "$GREETING" > /usr/src/app/ran.txt\ntrap "exit 0" TERM\nwhile true; do sleep 1 & wait $!; done\n'


@pytest.fixture
def online(agent, cloud, broker, podman, podman_engine, tmp_path) -> OnlineAgent:
    for image in (f"{AUTH_REGISTRY}/{APP_IMAGE}",):
        podman.client.remove_image(image)
    return start_online_agent(agent, broker, env=no_locales(tmp_path))


def wait_for(condition, what: str, timeout: float = 20.0) -> None:
    deadline = deadline_after(timeout)
    while not condition():
        assert time.monotonic() < deadline, f"{what} within {timeout} s"
        time.sleep(0.1)


def test_user_defined_program_runs_its_bundle_on_podman(online, cloud, podman, podman_engine, sandbox):
    cloud.set_reply("GET", "/bundles/app.zip", Reply(body=build_zip([ZipEntry("run.sh", RUN_SH, ZSTANDARD)])))
    manifest = {
        "deviceName": "Line 4", "buildId": BUILD,
        "registry": {"host": AUTH_REGISTRY, "username": REGISTRY_USER, "password": REGISTRY_PASSWORD},
        "program": {"id": PROGRAM, "name": "App", "bundleUrl": f"https://{sandbox.api.host}/bundles/app.zip",
                    "imageName": APP_IMAGE, "environmentVariables": {"GREETING": "hello from the bundle"}},
        "accessibility": {"isVisibleOnDeviceAppScreen": True},
    }  # fmt: skip
    deploy(online, manifest, timeout=90.0)
    assert build_lines(cloud)[-1] == ("info", "Done."), build_lines(cloud)
    assert statuses(cloud) == [("completed", b'{"buildId":"build-0001"}')]
    ran = PROGRAMS_DIR / PROGRAM / "ran.txt"
    wait_for(lambda: ran.exists() and ran.read_text() == "hello from the bundle\n", "the bundle's script ran in the container")
    assert podman.client.state_of(PROGRAM) == "running"
    entry = podman.client.container_entry(PROGRAM)
    assert entry["Labels"]["plv.app.appName"] == "App" and entry["Labels"]["plv.app.isVisible"] == "true"


def test_external_image_with_custom_registry_credentials_runs_on_podman(online, cloud, podman, podman_engine):
    reference = f"{AUTH_REGISTRY}/{APP_IMAGE}"
    manifest = {
        "deploymentType": "external-container-image", "deviceName": "Line 4", "buildId": BUILD,
        "program": {"id": PROGRAM, "name": "Vendor", "imageName": "unused"},
        "imageSource": {"provider": "custom", "registryHost": AUTH_REGISTRY, "repositoryPath": "test/busybox-app",
                        "imageTag": "1", "imageReference": reference,
                        "credentials": {"username": REGISTRY_USER, "accessToken": REGISTRY_PASSWORD}},
        "accessibility": {"isVisibleOnDeviceAppScreen": False},
    }  # fmt: skip
    deploy(online, manifest, timeout=90.0)
    assert build_lines(cloud)[-1] == ("info", "Done."), build_lines(cloud)
    (pull,) = podman_engine.requests_to("POST", "/images/create")
    assert pull.header("Connection") == "close" and pull.registry_auth["username"] == REGISTRY_USER
    assert reference in podman.client.image_tags()
    wait_for(lambda: podman.client.state_of(PROGRAM) == "running", "the container running")


def user_defined(bundle: str, password: str = REGISTRY_PASSWORD) -> dict[str, Any]:
    return {
        "deviceName": "Line 4", "buildId": BUILD,
        "registry": {"host": AUTH_REGISTRY, "username": REGISTRY_USER, "password": password},
        "program": {"id": PROGRAM, "name": "App", "bundleUrl": bundle, "imageName": APP_IMAGE},
        "accessibility": {"isVisibleOnDeviceAppScreen": True},
    }  # fmt: skip


def serve(cloud, sandbox, name: str, entries: list[ZipEntry]) -> str:
    cloud.set_reply("GET", f"/bundles/{name}", Reply(body=build_zip(entries)))
    return f"https://{sandbox.api.host}/bundles/{name}"


# Lists what the container finds in its folder, every byte of every name, and stays up.
LIST_SH = (b'cd /usr/src/app\nfor f in * */*; do echo "$f"; done > seen.txt\n'
           b'trap "exit 0" TERM\nwhile true; do sleep 1 & wait $!; done\n')  # fmt: skip
NAMES = [
    ZipEntry("caf\u00e9.txt", b"composed"), ZipEntry("cafe\u0301.txt", b"decomposed"),
    ZipEntry("donn\u00e9es/ok.txt", b"in a folder"), ZipEntry("\u65e5\u672c.txt", b"japanese"),
    ZipEntry(b"caf\x82.txt", b"code page 437", utf8=False), ZipEntry(b"\x93\xfa\x96{.txt", b"shift jis", utf8=False),
]  # fmt: skip


def test_the_container_sees_every_name_byte_for_byte(online, cloud, podman, podman_engine, sandbox):
    deploy(online, user_defined(serve(cloud, sandbox, "names.zip", [ZipEntry("run.sh", LIST_SH), *NAMES])), timeout=90.0)
    assert build_lines(cloud)[-1] == ("info", "Done."), build_lines(cloud)
    seen = PROGRAMS_DIR / PROGRAM / "seen.txt"
    wait_for(lambda: seen.exists() and seen.read_bytes().endswith(b"\n"), "the container listed its folder")
    names = {line for line in seen.read_bytes().splitlines()} - {b"run.sh", b"seen.txt"}
    expected = {n.name.encode() if isinstance(n.name, str) else n.name for n in NAMES} | {"donn\u00e9es".encode()}
    assert names == expected
    on_disk = {os.fsencode(name) for name in folder_tree(PROGRAMS_DIR / PROGRAM)} - {b"run.sh", b"seen.txt"}
    assert on_disk == expected


class OutputFollower:
    """What a container writes to its standard output, line by line, followed from podman from
    now until `stop`."""

    def __init__(self, podman: Podman, name: str):
        self.lines: list[bytes] = []
        self._lock = threading.Lock()
        self._connection, self._answer = podman.client.stream(f"/containers/{name}/logs",
                                                              {"follow": "true", "stdout": "true", "tail": "0"})
        assert self._answer.status == 200
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self) -> None:
        try:
            while len(head := self._answer.read(8)) == 8:  # the engine's frame: stream, size, payload
                payload = self._answer.read(int.from_bytes(head[4:], "big"))
                with self._lock:
                    self.lines.extend(payload.splitlines())
        except (OSError, ValueError, AttributeError, http.client.HTTPException):
            pass  # stopped

    def seen(self) -> list[bytes]:
        with self._lock:
            return list(self.lines)

    def stop(self) -> list[bytes]:
        self._connection.sock.shutdown(socket.SHUT_RDWR)
        self._thread.join(timeout=10)
        return self.seen()


# Prints the version of the files it runs on, five times a second.
VERSION_SH = b'trap "exit 0" TERM\nwhile true; do cat /usr/src/app/version.txt; sleep 0.2 & wait $!; done\n'


def version(number: int, *extra: ZipEntry) -> list[ZipEntry]:
    return [ZipEntry("run.sh", VERSION_SH, ZSTANDARD), ZipEntry("version.txt", f"v{number}\n".encode()), *extra]


def test_the_running_program_keeps_its_files_until_its_container_is_replaced(online, cloud, podman, podman_engine,
                                                                             sandbox):
    deploy(online, user_defined(serve(cloud, sandbox, "v1.zip", version(1))), timeout=90.0)
    assert build_lines(cloud)[-1] == ("info", "Done."), build_lines(cloud)
    wait_for(lambda: podman.client.state_of(PROGRAM) == "running", "version 1 running")
    first = podman.client.container_entry(PROGRAM)["Id"]
    folder = PROGRAMS_DIR / PROGRAM
    before = folder_tree(folder)
    output = OutputFollower(podman, PROGRAM)
    wait_for(lambda: output.seen(), "version 1's output")

    # A wrong registry password, then a bundle with a damaged entry: each fails, and the program
    # goes on running on its files as they were.
    failures = [
        (user_defined(serve(cloud, sandbox, "v2.zip", version(2)), password="wrong"),
         "Deployment failed. Could not perform image pull step successfully."),
        (user_defined(serve(cloud, sandbox, "v2-damaged.zip", version(2, ZipEntry("lib.py", b"x = 2\n" * 40, DEFLATE, crc=1)))),
         "Deployment failed. Could not perform un-bundle step successfully."),
    ]  # fmt: skip
    for number, (manifest, line) in enumerate(failures, start=2):
        deploy(online, manifest, message_id=f"dep-{number}", timeout=90.0)
        assert build_lines(cloud)[-1] == ("error", line)
        assert folder_tree(folder) == before
        assert leftovers() == []
        entry = podman.client.container_entry(PROGRAM)
        assert (entry["Id"], entry["State"]) == (first, "running")
    assert set(output.seen()) == {b"v1"}

    # A good one: the old container goes before the new files come, the new one runs on them.
    deploy(online, user_defined(serve(cloud, sandbox, "v2.zip", version(2))), message_id="dep-4", timeout=90.0)
    assert build_lines(cloud)[-1] == ("info", "Done."), build_lines(cloud)
    assert statuses(cloud)[-1] == ("completed", b'{"buildId":"build-0001"}')
    seen_by_the_old_one = output.stop()
    assert set(seen_by_the_old_one) == {b"v1"}
    assert (folder / "version.txt").read_bytes() == b"v2\n"
    wait_for(lambda: podman.client.state_of(PROGRAM) == "running", "version 2 running")
    assert podman.client.container_entry(PROGRAM)["Id"] != first
    new_output = OutputFollower(podman, PROGRAM)
    wait_for(lambda: new_output.seen(), "version 2's output")
    assert set(new_output.stop()) == {b"v2"}
