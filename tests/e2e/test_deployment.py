"""Deployments from the cloud's "deploy:advise" command, against the stand-in cloud (REST API and
bundle downloads over TLS) and the stand-in engine: the build log lines and build status the cloud
receives, the engine requests, the program folder, the configuration file, and what a failure
leaves untouched."""

import base64
import json
import os
import time
from pathlib import Path
from typing import Any

import pytest
import yaml

from harness.agent import allowed, sample_config
from harness.cloud_driving import OnlineAgent, set_device_programs, start_online_agent
from harness.cloud_link import LINK_CREATED_LINE
from harness.deployments import (  # programs_dir: an autouse fixture
    BUILD, PROGRAM, PROGRAMS_DIR, RECEIVED, STOPPING, build_lines, deploy, folder_tree, leftovers, no_locales,
    programs_dir, statuses)  # noqa: F401
from harness.portal import request as portal_request
from harness.sandbox import Sandbox
from harness.zipfiles import BZIP2, DEFLATE, IMPLODE, STORED, ZSTANDARD, ZipEntry, build_zip, repeated_records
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


# What the program folder holds from the deployment before.
VERSION_1 = {"lib": None, "lib/util.py": b"VERSION = 1\n", "main.py": b"print('version 1')\n"}


def install_version_1() -> None:
    for name, content in VERSION_1.items():
        path = PROGRAMS_DIR / PROGRAM / name
        if content is None:
            path.mkdir(parents=True)
        else:
            path.write_bytes(content)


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


def test_pull_failure_fails_the_deployment_and_leaves_the_program_folder(online, cloud, engine_socket, sandbox):
    engine_socket.add_container(PROGRAM, "running")
    install_version_1()
    engine_socket.set_pull_reply(PullReply.in_stream_error("manifest unknown"))
    serve_bundle(cloud)
    deploy(online, user_defined(bundle_url(sandbox)))
    assert (build_lines(cloud), statuses(cloud)) == failed_with(PULL_FAILED)
    assert engine_socket.state_of(PROGRAM) == "running"
    assert engine_socket.requests_to("DELETE", f"/containers/{PROGRAM}") == []
    # The running program's folder is as it was; the unpacked bundle is gone.
    assert folder_tree(PROGRAMS_DIR / PROGRAM) == VERSION_1
    assert leftovers() == []


def test_the_old_container_never_runs_on_the_new_files(online, cloud, engine_socket, sandbox):
    engine_socket.add_container(PROGRAM, "running")
    install_version_1()
    serve_bundle(cloud)
    mark = online.run.mark()
    online.send("deploy:advise", user_defined(bundle_url(sandbox)), "dep-1")
    # Downloaded, unpacked and pulled; the old container waits out its pause before its removal.
    online.run.wait_for_log("^Mandatory sleep of 8 seconds$", since=mark, timeout=30)
    assert engine_socket.state_of(PROGRAM) == "running"
    assert folder_tree(PROGRAMS_DIR / PROGRAM) == VERSION_1
    online.wait_for_ack("dep-1", timeout=40)
    assert build_lines(cloud)[-1] == ("info", "Done.")
    (removal,) = engine_socket.requests_to("DELETE", f"/containers/{PROGRAM}")
    (create,) = engine_socket.requests_to("POST", "/containers/create")
    assert create.at > removal.at
    assert sorted(folder_tree(PROGRAMS_DIR / PROGRAM)) == ["app", "app/deflate.txt", "app/lib", "app/lib/bzip2.txt",
                                                           "stored.txt", "zstd.txt"]  # fmt: skip
    assert leftovers() == []
    messages = [r.message for r in online.run.records[mark:]]
    folder = f"/opt/plovane/programs/{PROGRAM}"
    for line in (f"Preparing bundle directory at '{folder}'", f"Starting file extraction to '{folder}' for program {PROGRAM}",
                 f"Extracting file: '{folder}/app/lib/bzip2.txt' for program {PROGRAM}"):
        assert line in messages
    assert not any(".staging-" in m for m in messages), messages


def test_an_old_container_that_is_not_removed_keeps_its_folder(online, cloud, engine_socket, sandbox):
    engine_socket.add_container(PROGRAM, "running")
    install_version_1()
    engine_socket.fail("DELETE", f"/containers/{PROGRAM}", 500, "removal refused")
    serve_bundle(cloud)
    mark = deploy(online, user_defined(bundle_url(sandbox)))
    assert build_lines(cloud) == [("info", RECEIVED), ("info", PULLING), ("info", STOPPING)]
    assert statuses(cloud) == []
    assert engine_socket.requests_to("POST", "/containers/create") == []
    assert engine_socket.state_of(PROGRAM) == "running"
    assert folder_tree(PROGRAMS_DIR / PROGRAM) == VERSION_1
    assert leftovers() == []
    errors = [r.message for r in online.run.records[mark:] if r.level == "ERROR"]
    assert f"Keeping the program folder '/opt/plovane/programs/{PROGRAM}' as it was: the program's old container was not removed" in errors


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


@pytest.fixture
def online_without_locales(agent, cloud, broker, engine_socket, tmp_path) -> OnlineAgent:
    return start_online_agent(agent, broker, env=no_locales(tmp_path))


# Names in several scripts, flagged as UTF-8 (a decomposed one among them) or not (legacy code
# pages: the bytes as stored).
NAMES = [
    ZipEntry("plain.txt", b"ascii"),
    ZipEntry("caf\u00e9.txt", b"composed"),
    ZipEntry("cafe\u0301.txt", b"decomposed"),
    ZipEntry("donn\u00e9es/ok.txt", b"in a folder"),
    ZipEntry("\u65e5\u672c.txt", b"japanese"),
    ZipEntry(b"caf\x82.txt", b"code page 437", utf8=False),
    ZipEntry(b"\x93\xfa\x96{.txt", b"shift jis", utf8=False),
]
NAMES_ON_DISK = {
    "plain.txt".encode(): b"ascii", "caf\u00e9.txt".encode(): b"composed", "cafe\u0301.txt".encode(): b"decomposed",
    "donn\u00e9es".encode(): None, "donn\u00e9es/ok.txt".encode(): b"in a folder", "\u65e5\u672c.txt".encode(): b"japanese",
    b"caf\x82.txt": b"code page 437", b"\x93\xfa\x96{.txt": b"shift jis",
}  # fmt: skip


def byte_tree(folder: Path) -> dict[bytes, bytes | None]:
    return {os.fsencode(name): content for name, content in folder_tree(folder).items()}


def test_entry_names_come_through_byte_for_byte_without_locales(online_without_locales, cloud, engine_socket, sandbox):
    serve_bundle(cloud, NAMES)
    mark = deploy(online_without_locales, user_defined(bundle_url(sandbox)))
    assert build_lines(cloud)[-1] == ("info", "Done.")
    assert byte_tree(PROGRAMS_DIR / PROGRAM) == NAMES_ON_DISK
    assert not any(r.message.startswith("Skipping") for r in online_without_locales.run.records[mark:])


def test_a_name_with_a_nul_is_skipped_whole(online, cloud, engine_socket, sandbox):
    serve_bundle(cloud, [ZipEntry("ok.txt", b"real"), ZipEntry(b"evil\x00.txt", b"evil"),
                         ZipEntry(b"ok.txt\x00../../x", b"evil")])  # fmt: skip
    mark = deploy(online, user_defined(bundle_url(sandbox)))
    assert build_lines(cloud)[-1] == ("info", "Done.")
    assert folder_tree(PROGRAMS_DIR / PROGRAM) == {"ok.txt": b"real"}
    skipped = [r.message for r in online.run.records[mark:] if r.message.startswith("Skipping")]
    assert skipped == [f"Skipping potentially unsafe or invalid path in zip: '{shown}' for program {PROGRAM}"
                       for shown in ("evil\\x00.txt", "ok.txt\\x00../../x")]  # fmt: skip


@pytest.mark.parametrize(
    "entry, reason",
    [
        (ZipEntry("imploded.py", b"not really imploded", IMPLODE), "Unsupported ZIP compression method (6: imploded)"),
        (ZipEntry("damaged.py", b"print(2)\n" * 50, DEFLATE, crc=0x12345678), "ZIP bad CRC: "),
    ],
    ids=["unsupported-method", "bad-checksum"],
)
def test_an_entry_the_reader_cannot_decode_fails_the_bundle_step(online, cloud, engine_socket, sandbox, entry, reason):
    engine_socket.add_container(PROGRAM, "running")
    install_version_1()
    serve_bundle(cloud, [ZipEntry("main.py", b"print(2)\n"), entry])
    mark = deploy(online, user_defined(bundle_url(sandbox)))
    assert (build_lines(cloud), statuses(cloud)) == failed_with(UNBUNDLE_FAILED)
    errors = [r.message for r in online.run.records[mark:] if r.level == "ERROR"]
    prefix = f"Failed to get file at index 1 from zip for program {PROGRAM}: {reason}"
    assert any(e.startswith(prefix) for e in errors), errors
    assert not any(e.startswith("Failed to copy content") for e in errors), errors
    assert folder_tree(PROGRAMS_DIR / PROGRAM) == VERSION_1
    assert leftovers() == []
    assert engine_socket.state_of(PROGRAM) == "running"
    assert engine_socket.requests_to("DELETE", f"/containers/{PROGRAM}") == []


@pytest.mark.parametrize(
    "records, declared, reason",
    [
        (100_001, None, "the bundle holds 100001 entries, more than the 100000 allowed"),
        (5000, 1, "the central directory of 235000 bytes is larger than its 1 entries could need"),
    ],
    ids=["too-many-entries", "directory-larger-than-its-entries"],
)
def test_a_bundle_whose_directory_would_exhaust_memory_is_refused(online, cloud, engine_socket, sandbox, records,
                                                                   declared, reason):
    cloud.set_reply("GET", BUNDLE_PATH, Reply(body=repeated_records(records, declared)))
    mark = deploy(online, user_defined(bundle_url(sandbox)))
    assert (build_lines(cloud), statuses(cloud)) == failed_with(UNBUNDLE_FAILED)
    errors = [r.message for r in online.run.records[mark:] if r.level == "ERROR"]
    assert errors == [f"Failed to open ZIP archive for program {PROGRAM}: {reason}"]
    assert sorted(p.name for p in PROGRAMS_DIR.iterdir()) == []


def test_leftovers_of_an_interrupted_deployment_are_removed_at_start_up(agent, cloud, broker, engine_socket, sandbox):
    first = start_online_agent(agent, broker)
    cloud.set_reply("GET", BUNDLE_PATH, Reply.stalled())
    first.send("deploy:advise", user_defined(bundle_url(sandbox)), "dep-1")
    cloud.wait_for_requests("GET", BUNDLE_PATH)
    (download,) = leftovers()
    assert download.startswith(".bundle-")
    first.run.kill()
    # What a kill during an extraction leaves, beside a program's folder.
    staging = PROGRAMS_DIR / ".staging-0a1b2c3d"
    (staging / "app").mkdir(parents=True)
    (staging / "app" / "main.py").write_bytes(b"half written")
    install_version_1()

    second = agent(config=sample_config())
    second.wait_for_log(f"^{LINK_CREATED_LINE}$", level="INFO", timeout=20)
    assert leftovers() == []
    assert folder_tree(PROGRAMS_DIR / PROGRAM) == VERSION_1
    messages = [r.message for r in second.records]
    removed = [f"Removed '{PROGRAMS_DIR / name}', left by an interrupted deployment" for name in sorted([download, staging.name])]
    assert sorted(m for m in messages if m.startswith("Removed '")) == removed
    # Before the command link, which brings deployments, is set up.
    first_command_task = next(i for i, m in enumerate(messages) if m.startswith("Parameter 'c2c_reconnect_time' set to"))
    assert max(messages.index(line) for line in removed) < first_command_task


# Empty files, so many that unpacking them takes the agent a few seconds.
MANY_FILES = [ZipEntry(f"data/{i % 50}/file-{i}.txt") for i in range(40_000)]


def test_the_agent_keeps_serving_while_a_large_bundle_unpacks(online, cloud, engine_socket, sandbox):
    serve_bundle(cloud, MANY_FILES)
    mark = online.run.mark()
    online.send("deploy:advise", user_defined(bundle_url(sandbox)), "dep-1")
    online.run.wait_for_log("^Starting file extraction to ", since=mark, timeout=30)
    (staging,) = [PROGRAMS_DIR / name for name in leftovers() if name.startswith(".staging-")]
    # The portal and the command link answer while the files are being written: the bundle's last
    # file is not there yet when they have, neither in the staging folder nor, should that have
    # been put in place meanwhile, in the program folder (looked at in that order).
    replies = [portal_request("GET", "/state", timeout=allowed(30)).status for _ in range(3)]
    online.connection.send_ping(b"while unpacking")
    [pong] = online.connection.wait_for_frames("pong", 1, timeout=30)
    last = MANY_FILES[-1].name
    unpacked = [(staging / last).exists(), (PROGRAMS_DIR / PROGRAM / last).exists()]
    assert (replies, pong.data, unpacked) == ([200] * 3, b"while unpacking", [False, False])
    online.wait_for_ack("dep-1", timeout=60)
    assert build_lines(cloud)[-1] == ("info", "Done.")
    assert sum(1 for p in (PROGRAMS_DIR / PROGRAM).rglob("*") if p.is_file()) == len(MANY_FILES)
    assert leftovers() == []
    # Every line of the extraction whole, among those of the tasks that went on meanwhile.
    extracting = [r.message for r in online.run.records[mark:] if r.message.startswith("Extracting file: ")]
    assert extracting == [f"Extracting file: '{PROGRAMS_DIR / PROGRAM / e.name}' for program {PROGRAM}" for e in MANY_FILES]
