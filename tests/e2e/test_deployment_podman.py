"""Deployments against the real engine (podman, behind the recording proxy) and the real registry
with basic authentication: the user-defined flow with a bundle whose script the container runs from
its mounted folder, and the external flow with custom-registry credentials."""

import time

import pytest

from harness.build import deadline_after
from harness.cloud_driving import OnlineAgent, start_online_agent
from harness.deployments import BUILD, PROGRAM, PROGRAMS_DIR, build_lines, deploy, programs_dir, statuses  # noqa: F401
from harness.podman import APP_IMAGE, AUTH_REGISTRY, REGISTRY_PASSWORD, REGISTRY_USER
from harness.zipfiles import ZSTANDARD, ZipEntry, build_zip
from standins.cloud import Reply

RUN_SH = b'echo "$GREETING" > /usr/src/app/ran.txt\ntrap "exit 0" TERM\nwhile true; do sleep 1 & wait $!; done\n'


@pytest.fixture
def online(agent, cloud, broker, podman, podman_engine) -> OnlineAgent:
    for image in (f"{AUTH_REGISTRY}/{APP_IMAGE}",):
        podman.client.remove_image(image)
    return start_online_agent(agent, broker)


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
