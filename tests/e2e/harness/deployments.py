"""What the deployment tests share: the program and build they deploy, the programs directory,
the command sent and acknowledged, and what the cloud received as build log lines and statuses."""

import json
import shutil
from pathlib import Path
from typing import Any

import pytest

from harness.cloud_driving import OnlineAgent
from standins.cloud import ADD_BUILD_LOG, SET_STATUS_COMPLETED, SET_STATUS_FAILED, CloudStandIn

PROGRAM = "prog-1"
BUILD = "build-0001"
PROGRAMS_DIR = Path("/opt/plovane/programs")

RECEIVED = "Received deployment request. Agent version is 1.0.26."
STOPPING = "Stopping existing program, if required."


@pytest.fixture(autouse=True)
def programs_dir():
    """The programs directory, empty, as a device has it before its first deployment."""
    shutil.rmtree(PROGRAMS_DIR, ignore_errors=True)
    PROGRAMS_DIR.mkdir(parents=True)
    yield PROGRAMS_DIR
    shutil.rmtree(PROGRAMS_DIR, ignore_errors=True)


def deploy(online: OnlineAgent, manifest: Any, message_id: str = "dep-1", timeout: float = 40.0) -> int:
    """Sends the command and waits for its acknowledgement; returns the log mark before it."""
    mark = online.run.mark()
    online.send("deploy:advise", manifest, message_id)
    online.wait_for_ack(message_id, timeout=timeout)
    return mark


def build_lines(cloud: CloudStandIn) -> list[tuple[str, str]]:
    """(buildLogType, message) of every build log line received, with the build id checked."""
    lines = []
    for request in cloud.requests("POST", ADD_BUILD_LOG):
        body = json.loads(request.body)
        assert list(body) == ["buildId", "buildLogType", "message"] and body["buildId"] == BUILD, body
        assert body["message"].startswith("[Agent] ")
        lines.append((body["buildLogType"], body["message"].removeprefix("[Agent] ")))
    return lines


def statuses(cloud: CloudStandIn) -> list[tuple[str, bytes]]:
    return [(r.path.rsplit("/", 1)[-1], r.body) for r in cloud.requests("POST") if r.path in (SET_STATUS_FAILED, SET_STATUS_COMPLETED)]


def folder_tree(folder: Path) -> dict[str, bytes | None]:
    """Relative path to content (None for folders)."""
    return {str(p.relative_to(folder)): (None if p.is_dir() else p.read_bytes()) for p in sorted(folder.rglob("*"))}


def leftovers() -> list[str]:
    """What deployments keep beside the program folders while they run: downloads and staging folders."""
    return sorted(p.name for p in PROGRAMS_DIR.iterdir() if p.name.startswith((".bundle-", ".staging-")))


def no_locales(tmp_path: Path) -> dict[str, str | None]:
    """The environment of a device without any locale installed, in the C locale: glibc finds
    locales only under LOCPATH, here an empty folder."""
    empty = tmp_path / "no-locales"
    empty.mkdir(exist_ok=True)
    return {"LANG": "C", "LC_ALL": None, "LC_CTYPE": None, "LOCPATH": str(empty)}
