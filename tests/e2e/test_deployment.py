"""Deployments from the cloud's "deploy:advise" command, against the stand-in cloud (REST API and
bundle downloads over TLS) and the stand-in engine: the build log lines and build status the cloud
receives, the engine requests, the program folder, the configuration file, and what a failure
leaves untouched."""

import base64
import json
import time
from typing import Any

import pytest
import yaml

from harness.cloud_driving import OnlineAgent, set_device_programs, start_online_agent
from harness.deployments import (  # programs_dir: an autouse fixture
    BUILD, PROGRAM, PROGRAMS_DIR, RECEIVED, STOPPING, build_lines, deploy, folder_tree, programs_dir, statuses)  # noqa: F401
from harness.sandbox import Sandbox
from harness.zipfiles import BZIP2, DEFLATE, STORED, ZSTANDARD, ZipEntry, build_zip
from standins.cloud import ADD_BUILD_LOG, CHANNEL_GRANTS, PROGRAMS, SET_STATUS_COMPLETED, CloudStandIn, Reply
from standins.engine import PullReply

BUNDLE_PATH = "/bundles/prog-1.zip"
REGISTRY = "registry.example:5000"
IMAGE_NAME = "team/app:1"

PULLING = "Pulling down image from Plovane's servers. This may take some time depending on their size."
UNBUNDLE_FAILED = "Deployment failed. Could not perform un-bundle step successfully."
PULL_FAILED = "Deployment failed. Could not perform image pull step successfully."

BUNDLE_ENTRIES = [
    ZipEntry("stored.txt", b"stored entry\n", STORED),
    ZipEntry("app/deflate.txt", b"deflate entry\n" * 20, DEFLATE),
    ZipEntry("app/lib/bzip2.txt", b"bzip2 entry\n" * 20, BZIP2),
    ZipEntry("zstd.txt", b"zstandard entry\n" * 20, ZSTANDARD),
]
HOST_CONFIG = {"NetworkMode": "host", "Privileged": True, "RestartPolicy": {"Name": "always", "MaximumRetryCount": 0}}


@pytest.fixture
def online(agent, cloud, broker, engine_socket) -> OnlineAgent:
    return start_online_agent(agent, broker)


def bundle_url(sandbox: Sandbox, path: str = BUNDLE_PATH, query: str = "") -> str:
    return f"https://{sandbox.api.host}{path}{query}"


def serve_bundle(cloud: CloudStandIn, entries: list[ZipEntry] = BUNDLE_ENTRIES, path: str = BUNDLE_PATH) -> None:
    cloud.set_reply("GET", path, Reply(body=build_zip(entries), headers=[("Content-Type", "application/zip")]))


def user_defined(url: str, **program: Any) -> dict[str, Any]:
    """A user-defined manifest; `program` members replace the program's, None removes one."""
    manifest = {
        "deviceName": "Line 4",
        "buildId": BUILD,
        "registry": {"host": REGISTRY, "username": "robot", "password": "registry-pass-1"},
        "program": {"id": PROGRAM, "name": "Counter", "bundleUrl": url, "imageName": IMAGE_NAME,
                    "environmentVariables": {"MODE": "fast", "EMPTY": ""}, **program},
        "accessibility": {"isVisibleOnDeviceAppScreen": True, "deviceScreenAppUrl": "http://localhost:8080"},
    }  # fmt: skip
    manifest["program"] = {k: v for k, v in manifest["program"].items() if v is not None}
    return manifest


def failed_with(line: str, after_pulling: bool = True) -> tuple[list[tuple[str, str]], list[tuple[str, bytes]]]:
    """The build log lines and statuses of a user-defined deployment that failed with `line`."""
    lines = [("info", RECEIVED), *([("info", PULLING)] if after_pulling else []), ("error", line)]
    return lines, [("failed", b'{"buildId":"build-0001"}')]


def test_user_defined_deployment(online, cloud, engine_socket, sandbox):
    old = engine_socket.add_container(PROGRAM, "running")
    serve_bundle(cloud)
    (PROGRAMS_DIR / PROGRAM).mkdir()
    (PROGRAMS_DIR / PROGRAM / "left-over.txt").write_text("from the previous bundle")
    url = bundle_url(sandbox, query="?X-Amz-Signature=bundle-signature-1")
    deploy(online, user_defined(url))

    assert build_lines(cloud) == [
        ("info", RECEIVED), ("info", PULLING), ("info", STOPPING),
        ("info", f"Starting container {engine_socket.container(PROGRAM).id} on device."), ("info", "Done."),
    ]  # fmt: skip
    assert statuses(cloud) == [("completed", b'{"buildId":"build-0001"}')]

    # The device name is stored, the other keys kept.
    config = yaml.safe_load((online.run.workdir / "config" / "default.yml").read_text())
    assert config == {"agent_id": "e2e-agent-0001", "agent_secret": "e2e-secret-0001", "http_port": 8523, "device_name": "Line 4"}

    # The bundle replaced the folder's content; every compression method was read.
    assert folder_tree(PROGRAMS_DIR / PROGRAM) == {
        "app": None, "app/deflate.txt": b"deflate entry\n" * 20, "app/lib": None,
        "app/lib/bzip2.txt": b"bzip2 entry\n" * 20, "stored.txt": b"stored entry\n", "zstd.txt": b"zstandard entry\n" * 20,
    }  # fmt: skip
    assert not any(p.name.startswith(".bundle-") for p in PROGRAMS_DIR.iterdir())

    # The image is pulled with the registry's credentials.
    (pull,) = engine_socket.requests_to("POST", "/images/create")
    assert pull.query == [("fromImage", f"{REGISTRY}/{IMAGE_NAME}"), ("platform", "")]
    assert pull.registry_auth == {"password": "registry-pass-1", "serveraddress": f"{REGISTRY}/", "username": "robot"}

    # The old container is removed after the 8 s pause that follows the line before the removal.
    (removal,) = engine_socket.requests_to("DELETE", f"/containers/{PROGRAM}")
    assert removal.query == [("v", "false"), ("force", "true"), ("link", "false")]
    stopping = cloud.requests("POST", ADD_BUILD_LOG)[2]
    assert removal.at - stopping.at >= 8.0
    assert engine_socket.container(PROGRAM).id != old.id

    (create,) = engine_socket.requests_to("POST", "/containers/create")
    assert create.query == [("name", PROGRAM), ("platform", "")]
    assert create.header("Content-Type") == "application/json"
    assert json.loads(create.body, object_pairs_hook=list) == [
        ("Env", ["MODE=fast", "EMPTY="]),
        ("Image", f"{REGISTRY}/{IMAGE_NAME}"),
        ("Labels", [("plv.app.appIcon", "none"), ("plv.app.appName", "Counter"),
                    ("plv.app.appUrl", "http://localhost:8080"), ("plv.app.isVisible", "true")]),
        ("HostConfig", [("Binds", [f"/opt/plovane/programs/{PROGRAM}:/usr/src/app:rw"]), ("NetworkMode", "host"),
                        ("Privileged", True), ("RestartPolicy", [("Name", "always"), ("MaximumRetryCount", 0)])]),
    ]  # fmt: skip
    (start,) = engine_socket.requests_to("POST", f"/containers/{PROGRAM}/start")
    assert start.target == f"/v1.53/containers/{PROGRAM}/start" and start.at > create.at
    assert engine_socket.state_of(PROGRAM) == "running"

    # The acknowledgement follows "Done." and the completed status.
    done = cloud.requests("POST", ADD_BUILD_LOG)[-1]
    (completed,) = cloud.requests("POST", SET_STATUS_COMPLETED)
    ack_frame = online.connection.text_frames()[-1]
    assert ack_frame.at > completed.at > done.at

    # The signed query of the bundle URL is in no log line.
    assert "bundle-signature-1" not in online.run.log_text()
    assert f"Setting bind path to /opt/plovane/programs/{PROGRAM}:/usr/src/app:rw" in [r.message for r in online.run.records]


def test_hard_realtime_program_gets_the_real_time_start_command(online, cloud, engine_socket, sandbox):
    set_device_programs(cloud, [{"id": PROGRAM, "name": "Counter", "hardRealtime": True}])
    serve_bundle(cloud)
    mark = deploy(online, user_defined(bundle_url(sandbox), environmentVariables=None))
    (create,) = engine_socket.requests_to("POST", "/containers/create")
    body = json.loads(create.body)
    assert list(body) == ["Cmd", "Image", "Labels", "HostConfig"]
    assert body["Cmd"] == ["chrt", "-r", "99", "python", "-u", "./init.py"]
    messages = [r.message for r in online.run.records[mark:]]
    assert "Hard realtime enabled." in messages
    assert f"Applying 0 runtime environment variable(s) for program {PROGRAM}." in messages
    assert build_lines(cloud)[-1] == ("info", "Done.")


def test_a_program_that_is_not_listed_runs_the_images_own_command(online, cloud, engine_socket, sandbox):
    set_device_programs(cloud, [{"id": "other", "name": "Other", "hardRealtime": True}])
    serve_bundle(cloud)
    mark = deploy(online, user_defined(bundle_url(sandbox)))
    (create,) = engine_socket.requests_to("POST", "/containers/create")
    assert "Cmd" not in json.loads(create.body)
    assert "Hard realtime enabled." not in [r.message for r in online.run.records[mark:]]


def manifest_without(member: str, sandbox: Sandbox) -> dict[str, Any]:
    manifest = user_defined(bundle_url(sandbox))
    for name in member.split(","):
        if name == "bundleUrl":
            del manifest["program"]["bundleUrl"]
        else:
            del manifest[name]
    return manifest


@pytest.mark.parametrize(
    "missing, line",
    [
        ("registry", "Deployment failed. Legacy deployment manifest did not include registry details."),
        ("bundleUrl", "Deployment failed. Legacy deployment manifest did not include a bundle URL."),
        ("registry,bundleUrl", "Deployment failed. Legacy deployment manifest did not include registry details."),
    ],
)
def test_a_manifest_without_registry_or_bundle_url_fails(online, cloud, engine_socket, sandbox, missing, line):
    engine_socket.add_container(PROGRAM, "running")
    deploy(online, manifest_without(missing, sandbox))
    assert (build_lines(cloud), statuses(cloud)) == failed_with(line, after_pulling=False)
    # Only the program-state report's container lists, no deployment step.
    assert [r.endpoint for r in engine_socket.requests if r.endpoint != "/containers/json"] == []
    assert engine_socket.state_of(PROGRAM) == "running"


def test_bundle_failure_wins_over_a_pull_failure_and_nothing_is_removed(online, cloud, engine_socket, sandbox):
    engine_socket.add_container(PROGRAM, "running")
    engine_socket.set_pull_reply(PullReply.failure(500, "registry unreachable"))
    cloud.set_reply("GET", BUNDLE_PATH, Reply(status=404, body="no such bundle"))
    mark = deploy(online, user_defined(bundle_url(sandbox)))
    assert (build_lines(cloud), statuses(cloud)) == failed_with(UNBUNDLE_FAILED)
    assert engine_socket.requests_to("POST", "/images/create")  # the pull ran all the same
    assert engine_socket.requests_to("DELETE", f"/containers/{PROGRAM}") == []
    assert engine_socket.state_of(PROGRAM) == "running"
    errors = [r.message for r in online.run.records[mark:] if r.level == "ERROR"]
    assert f"Failed to download ZIP: {bundle_url(sandbox)} returned status 404 Not Found" in errors


def test_pull_failure_fails_the_deployment(online, cloud, engine_socket, sandbox):
    engine_socket.add_container(PROGRAM, "running")
    engine_socket.set_pull_reply(PullReply.in_stream_error("manifest unknown"))
    serve_bundle(cloud)
    deploy(online, user_defined(bundle_url(sandbox)))
    assert (build_lines(cloud), statuses(cloud)) == failed_with(PULL_FAILED)
    assert engine_socket.state_of(PROGRAM) == "running"
    assert engine_socket.requests_to("DELETE", f"/containers/{PROGRAM}") == []


def test_device_programs_failure_ends_the_deployment_silently(online, cloud, engine_socket, sandbox):
    engine_socket.add_container(PROGRAM, "running")
    cloud.set_reply("GET", PROGRAMS, Reply(status=500, body="down"))
    mark = deploy(online, user_defined(bundle_url(sandbox)))
    assert (build_lines(cloud), statuses(cloud)) == ([], [])
    assert ("ERROR", "Could not get device programs.") in [(r.level, r.message) for r in online.run.records[mark:]]
    assert "device_name" not in (online.run.workdir / "config" / "default.yml").read_text()
    assert engine_socket.state_of(PROGRAM) == "running"


@pytest.mark.parametrize("step", ["create", "start"])
def test_create_or_start_failure_is_logged_locally_only(online, cloud, engine_socket, sandbox, step):
    serve_bundle(cloud)
    if step == "create":
        engine_socket.fail("POST", "/containers/create", 404, "No such image: registry.example:5000/team/app:1")
    else:
        engine_socket.fail("POST", f"/containers/{PROGRAM}/start", 500, "runtime refused to start")
    mark = deploy(online, user_defined(bundle_url(sandbox)))
    lines = build_lines(cloud)
    expected = [("info", RECEIVED), ("info", PULLING), ("info", STOPPING)]
    if step == "start":
        expected.append(("info", f"Starting container {engine_socket.container(PROGRAM).id} on device."))
    assert lines == expected
    assert statuses(cloud) == []
    errors = [r.message for r in online.run.records[mark:] if r.level == "ERROR"]
    assert any(e.startswith(f"Failed to {step} container: ") for e in errors), errors


# Program ids, bundle URLs and archive entries from the cloud that must not reach outside the
# program folders: (program id, bundle URL path and query or a whole URL, expected error line prefix).
UNTRUSTED = {
    "id-dot-dot": ("..", BUNDLE_PATH, "Refusing the bundle of program '..'"),
    "id-dot": (".", BUNDLE_PATH, "Refusing the bundle of program '.'"),
    "id-empty": ("", BUNDLE_PATH, "Refusing the bundle of program ''"),
    "id-with-slash": ("a/../../etc", BUNDLE_PATH, "Refusing the bundle of program 'a/../../etc'"),
    "id-log-positions": ("log_positions", BUNDLE_PATH, "Refusing the bundle of program 'log_positions'"),
    "url-plain-http": (PROGRAM, "http://api.plovane.example/bundles/prog-1.zip?token=t-1",
                       "Failed to download ZIP from http://api.plovane.example/bundles/prog-1.zip: only https URLs"),
    "url-with-user-info": (PROGRAM, "https://user:pw-1@api.plovane.example/bundles/prog-1.zip",
                           "Failed to download ZIP from https://api.plovane.example/bundles/prog-1.zip: "),
    "redirect-to-http": (PROGRAM, "/bundles/to-http?token=t-1",
                         "Failed to download ZIP from https://api.plovane.example/bundles/to-http: only https URLs"),
    "redirect-loop": (PROGRAM, "/bundles/loop", "Failed to download ZIP from https://api.plovane.example/bundles/loop: too many redirects"),
}  # fmt: skip


@pytest.mark.parametrize("program_id, where, line", list(UNTRUSTED.values()), ids=list(UNTRUSTED))
def test_untrusted_ids_and_urls_fail_the_bundle_step(online, cloud, engine_socket, sandbox, program_id, where, line):
    serve_bundle(cloud)
    cloud.set_reply("GET", "/bundles/to-http", Reply.redirect("http://api.plovane.example/bundles/prog-1.zip"))
    cloud.set_reply("GET", "/bundles/loop", Reply.redirect("/bundles/loop"))
    (PROGRAMS_DIR / "log_positions").mkdir()
    (PROGRAMS_DIR / "log_positions" / "keep.json").write_text("{}")
    url = where if where.startswith("http") else bundle_url(sandbox, where)
    mark = deploy(online, user_defined(url, id=program_id))
    assert (build_lines(cloud), statuses(cloud)) == failed_with(UNBUNDLE_FAILED)
    errors = [r.message for r in online.run.records[mark:] if r.level == "ERROR"]
    assert any(e.startswith(line) for e in errors), errors
    assert sorted(p.name for p in PROGRAMS_DIR.iterdir()) == ["log_positions"]
    assert (PROGRAMS_DIR / "log_positions" / "keep.json").read_text() == "{}"
    for secret in ("t-1", "pw-1"):
        assert secret not in online.run.log_text()
    if where == "/bundles/loop":
        assert len(cloud.requests("GET", "/bundles/loop")) == 11


def test_unsafe_entries_are_skipped_and_the_rest_extracted(online, cloud, engine_socket, sandbox):
    serve_bundle(cloud, [
        ZipEntry("../evil.txt", b"x"), ZipEntry("/etc/evil.txt", b"x"), ZipEntry("a//../../evil.txt", b"x"),
        ZipEntry("link", b"/etc/passwd", symlink=True), ZipEntry("a/b/c.txt", b"kept"),
    ])  # fmt: skip
    mark = deploy(online, user_defined(bundle_url(sandbox)))
    assert build_lines(cloud)[-1] == ("info", "Done.")
    assert folder_tree(PROGRAMS_DIR / PROGRAM) == {"a": None, "a/b": None, "a/b/c.txt": b"kept"}
    assert sorted(p.name for p in PROGRAMS_DIR.iterdir()) == [PROGRAM]
    skipped = [r.message for r in online.run.records[mark:] if r.message.startswith("Skipping potentially unsafe")]
    assert skipped == [
        f"Skipping potentially unsafe or invalid path in zip: '{name}' for program {PROGRAM}"
        for name in ("../evil.txt", "/etc/evil.txt", "a//../../evil.txt", "link")
    ]


def test_a_bundle_redirected_to_another_https_origin_is_followed(online, cloud, engine_socket, sandbox, start_cloud):
    other = start_cloud(port=8443, routes=False)
    serve_bundle(other, path="/cdn/prog-1.zip")
    cloud.set_reply("GET", "/bundles/moved", Reply.redirect(f"https://{sandbox.api.host}:8443/cdn/prog-1.zip?sig=s-1"))
    deploy(online, user_defined(bundle_url(sandbox, "/bundles/moved")))
    assert build_lines(cloud)[-1] == ("info", "Done.")
    assert (PROGRAMS_DIR / PROGRAM / "zstd.txt").read_bytes() == b"zstandard entry\n" * 20


def test_the_marker_line_goes_to_the_programs_log_channel(online, cloud, broker, engine_socket, sandbox):
    channel = f"program-log-channel-{PROGRAM}"
    cloud.set_reply("GET", CHANNEL_GRANTS, Reply.json([{
        "url": f"wss://{sandbox.broker.host}/logs/{PROGRAM}", "channelName": channel,
        "channelType": {"type": "program-log-channel", "programId": PROGRAM},
    }]))  # fmt: skip
    serve_bundle(cloud)
    before = time.time_ns()
    mark = deploy(online, user_defined(bundle_url(sandbox)))
    messages = [r.message for r in online.run.records[mark:]]
    assert f"New channel with name {channel} discovered. Adding to managed list." in messages
    log_channel = next(c for c in broker.connections if c.path == f"/logs/{PROGRAM}")
    (frame,) = log_channel.wait_for_texts(1)
    record = json.loads(base64.b64decode(json.loads(frame)["payload"]))
    assert list(record) == ["body", "createdAt"]
    assert record["body"] == f"########### Deployment ID {BUILD} Deployed #############"
    assert before <= record["createdAt"] <= time.time_ns()
