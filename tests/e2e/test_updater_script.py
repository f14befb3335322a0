"""The updater script that the self-update command starts (src/control/updater_script.sh), run for
real: bash, curl and the system's tools against a stand-in update endpoint over https, whose
certificate curl trusts through the test CA (CURL_CA_BUNDLE).

The script sets its own PATH and works on fixed paths, so every run gets a mount namespace of its
own inside the sandbox's, where directories of the test are bound over the script's: the stand-in
commands (logger, which records the log lines, service and dpkg) over /usr/local/sbin, first on
the script's PATH; a fresh /opt/plovane, holding agent/agent, and a fresh /run, which holds the
lock file. Stand-in agents are shell scripts that print version lines.
"""

import fcntl
import re
import shlex
import shutil
import subprocess
import time
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path
from urllib.parse import parse_qsl

import pytest

from harness.build import allowed
from harness.commands import StandInCommands
from harness.pki import Pki
from harness.sandbox import Sandbox
from standins.cloud import CloudStandIn, Reply

TEMPLATE = Path(__file__).resolve().parents[2] / "src" / "control" / "updater_script.sh"
SERVICE_UNIT = Path(__file__).resolve().parents[2] / "packaging" / "systemd" / "plovane.service"
CHECK_PATH = "/api/agents/upgrade-agent/check"
DOWNLOAD_PATH = "/downloads/agent-1.0.27"
SIGNATURE = "s3cr3t-signature"
SIGNED_QUERY = f"X-Signature={SIGNATURE}&Expires=1700000000"
STAGED = "/opt/plovane/agent/.agent.update.PID"  # as run logs show it: the process id replaced

# Bind the test's directories over the script's fixed ones, then become the script.
REDIRECT_PATHS = (
    'mount -n --bind "$1" /usr/local/sbin && mount -n --bind "$2" /opt/plovane && '
    'mount -n --bind "$3" /run && exec "$4"'
)


def agent_program(*lines: str) -> bytes:
    """A stand-in agent executable that prints `lines` whatever its arguments."""
    return ("#!/bin/sh\nprintf '%s\\n' " + " ".join(shlex.quote(line) for line in lines) + "\n").encode()


def agent_of_version(version: str) -> bytes:
    return agent_program(version, "variant: base+quellmoor", "capabilities: quellmoor")


INSTALLED = agent_of_version("1.0.26")
NEW = agent_of_version("1.0.27")
# Ignores SIGTERM, so the version probe's time limit must end it with SIGKILL.
HANGING = b"#!/bin/sh\ntrap '' TERM\nsleep 60\n"


@dataclass
class UpdaterRun:
    status: int
    log: list[tuple[str, str]]  # (priority "info" or "error", message without the prefix), in order
    seconds: float

    def last(self) -> tuple[str, str]:
        return self.log[-1]


class Updater:
    """The script with the update endpoint filled in, the stand-in commands it finds first, and
    the directories that are /opt/plovane and /run during a run."""

    def __init__(self, directory: Path, commands: StandInCommands, endpoint_url: str, ca_path: Path):
        self.commands = commands
        self.ca_path = ca_path
        self.opt_dir = directory / "opt-plovane"
        self.agent_dir = self.opt_dir / "agent"
        self.agent_dir.mkdir(parents=True)
        self.run_dir = directory / "run"
        self.run_dir.mkdir()
        self.script = directory / "plovane_auto_update.sh"
        self.script.write_text(TEMPLATE.read_text().replace("{{UPGRADE_CHECK_HOST}}", endpoint_url))
        self.script.chmod(0o700)
        commands.add_recorder("logger")
        commands.add_recorder("service")
        self.set_architecture("amd64")
        self.install(INSTALLED)

    def set_architecture(self, printed: str) -> None:
        self.commands.add_recorder("dpkg", stdout=f"{printed}\n")

    def install(self, program: bytes, mode: int = 0o755) -> None:
        path = self.agent_dir / "agent"
        path.write_bytes(program)
        path.chmod(mode)

    def installed(self) -> bytes:
        return (self.agent_dir / "agent").read_bytes()

    def files(self) -> list[str]:
        return sorted(p.name for p in self.agent_dir.iterdir())

    def service_calls(self) -> list[list[str]]:
        return self.commands.calls("service")

    def run(self, timeout: float = 60) -> UpdaterRun:
        began = time.monotonic()
        done = subprocess.run(
            ["unshare", "--mount", "/bin/sh", "-c", REDIRECT_PATHS, "sh"]
            + [str(path) for path in (self.commands.bin_dir, self.opt_dir, self.run_dir, self.script)],
            env={"PATH": "/usr/bin:/bin", "CURL_CA_BUNDLE": str(self.ca_path)},  # a unit's is as bare
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            text=True,
            timeout=timeout,
        )
        seconds = time.monotonic() - began
        # Everything the script has to say goes to the log: any output is a shell or tool error.
        assert done.stdout == ""
        return UpdaterRun(done.returncode, [_log_entry(args) for args in self.commands.calls("logger")], seconds)


def _log_entry(args: list[str]) -> tuple[str, str]:
    priorities = {"user.info": "info", "user.err": "error"}
    assert len(args) == 6 and args[0] == "-p" and args[1] in priorities, args
    assert args[2:5] == ["-t", "plovane-updater", "--"] and args[5].startswith("[Plovane Updater] "), args
    message = re.sub(r"/\.agent\.update\.\d+", "/.agent.update.PID", args[5].removeprefix("[Plovane Updater] "))
    return priorities[args[1]], message


@pytest.fixture
def endpoint(start_cloud, sandbox: Sandbox) -> CloudStandIn:
    """The stand-in update endpoint (https, trusted certificate), with no route yet."""
    return start_cloud(endpoint=sandbox.updates, routes=False)


@pytest.fixture
def plain_http(start_cloud, sandbox: Sandbox) -> CloudStandIn:
    """A plain-http server on the update host serving the new agent: it must never be asked."""
    server = start_cloud(endpoint=sandbox.updates, port=80, tls=False, routes=False)
    server.set_reply("GET", DOWNLOAD_PATH, Reply(body=NEW))
    return server


@pytest.fixture
def updater(tmp_path: Path, stand_in_commands: StandInCommands, pki: Pki, sandbox: Sandbox) -> Updater:
    return Updater(tmp_path, stand_in_commands, f"https://{sandbox.updates.host}", pki.trusted.cert_path)


def answer_check(endpoint: CloudStandIn, body: str | dict, status: int = 200) -> None:
    endpoint.set_reply("GET", CHECK_PATH, Reply.json(body, status) if isinstance(body, dict) else Reply(status, body))


def update_answer(download_url: str, latest: str = "1.0.27") -> dict:
    return {"hasLatest": False, "downloadUrl": download_url, "latestVersion": latest}


def escaped(text: str) -> str:
    """JSON escapes some writers use in strings: "\\/" for "/", "\\u0026" for "&"."""
    return text.replace("/", "\\/").replace("&", "\\u0026")


# The check's answer as different writers shape it: (text with {url}, encoding of the URL in it).
ANSWER_SHAPES = {
    "download URL last": ('{{"hasLatest":false,"latestVersion":"1.0.27","downloadUrl":"{url}"}}', str),
    "download URL first, spaced": (
        '{{ "downloadUrl" : "{url}" , "hasLatest" : false , "latestVersion" : "1.0.27" }}', str
    ),
    "pretty-printed": ('{{\n  "hasLatest": false,\n  "downloadUrl": "{url}",\n  "latestVersion": "1.0.27"\n}}', str),
    "escaped slashes and ampersand": ('{{"hasLatest":false,"downloadUrl":"{url}","latestVersion":"1.0.27"}}', escaped),
}


@pytest.mark.parametrize("redirected", [False, True], ids=["direct", "redirected"])
@pytest.mark.parametrize("shape", ANSWER_SHAPES, ids=list(ANSWER_SHAPES))
def test_update_replaces_the_agent_and_restarts_the_service(updater, endpoint, sandbox, shape, redirected):
    host = sandbox.updates.host
    text, encode = ANSWER_SHAPES[shape]
    first_path = "/downloads/latest" if redirected else DOWNLOAD_PATH
    url_without_query = f"https://{host}{first_path}"
    answer_check(endpoint, text.format(url=encode(f"{url_without_query}?{SIGNED_QUERY}")))
    if redirected:
        endpoint.set_reply("GET", first_path, Reply.redirect(f"https://{host}{DOWNLOAD_PATH}?{SIGNED_QUERY}", 302))
    endpoint.set_reply("GET", DOWNLOAD_PATH, Reply(body=NEW))

    run = updater.run()

    check_url = f"https://{host}{CHECK_PATH}?currentVersion=1.0.26&architecture=amd64&variant=base%2Bquellmoor"
    assert run.log == [
        ("info", "Updater started. Agent path: /opt/plovane/agent/agent"),
        ("info", "Mapped package architecture 'amd64' to agent architecture 'amd64'"),
        ("info", "Reading current agent version"),
        ("info", "Current agent version: 1.0.26 (variant: base+quellmoor)"),
        ("info", f"Checking for update using {check_url}"),
        ("info", "Upgrade check response: " + text.format(url=encode(url_without_query))),
        ("info", f"Parsed upgrade check. hasLatest='false', latestVersion='1.0.27', downloadUrl='{url_without_query}'"),
        ("info", "Update available. Current version '1.0.26', target version '1.0.27'"),
        ("info", f"Downloading replacement agent binary to {STAGED}"),
        ("info", f"Downloaded replacement agent binary. Size: {len(NEW)} bytes"),
        ("info", "Downloaded agent binary verified as version 1.0.27"),
        ("info", "Agent binary replaced successfully"),
        ("info", "Restarting plovane service"),
        ("info", "Update to 1.0.27 completed successfully. Plovane service restarted."),
    ]
    assert run.status == 0
    [download] = endpoint.requests("GET", DOWNLOAD_PATH)
    assert download.query == parse_qsl(SIGNED_QUERY)
    assert updater.installed() == NEW
    assert (updater.agent_dir / "agent").stat().st_mode & 0o777 == 0o755
    assert updater.files() == ["agent"]
    assert updater.service_calls() == [["plovane", "restart"]]


@pytest.mark.parametrize(
    "version_lines, query, shown",
    [
        (["1.0.26", "variant: base+quellmoor", "capabilities: quellmoor"],
         "currentVersion=1.0.26&architecture=amd64&variant=base%2Bquellmoor", "1.0.26 (variant: base+quellmoor)"),
        (["1.0.26"], "currentVersion=1.0.26&architecture=amd64", "1.0.26 (variant: pre-manifest)"),
        ([" 1.0.26-rc.1+b7\t", "capabilities: quellmoor", "variant:  base+quellmoor  more"],
         "currentVersion=1.0.26-rc.1%2Bb7&architecture=amd64&variant=base%2Bquellmoor",
         "1.0.26-rc.1+b7 (variant: base+quellmoor)"),
    ],
    ids=["variant", "no variant line", "spaces and plus signs"],
)  # fmt: skip
def test_check_request_describes_the_installed_agent(updater, endpoint, sandbox, version_lines, query, shown):
    updater.install(agent_program(*version_lines))
    answer_check(endpoint, {"hasLatest": True, "latestVersion": "1.0.26"})

    run = updater.run()

    [check] = endpoint.requests()
    assert check.target == f"{CHECK_PATH}?{query}"
    assert ("info", f"Current agent version: {shown}") in run.log
    assert ("info", f"Checking for update using https://{sandbox.updates.host}{CHECK_PATH}?{query}") in run.log
    assert run.status == 0


@pytest.mark.parametrize(
    "printed, architecture", [("amd64", "amd64"), ("arm64", "arm64"), ("aarch64", "arm64"), ("armhf", "armv7")]
)
def test_package_architecture_is_mapped(updater, endpoint, printed, architecture):
    updater.set_architecture(printed)
    answer_check(endpoint, {"hasLatest": True})

    run = updater.run()

    [check] = endpoint.requests()
    assert dict(check.query)["architecture"] == architecture
    assert ("info", f"Mapped package architecture '{printed}' to agent architecture '{architecture}'") in run.log
    assert run.status == 0


@pytest.mark.parametrize("printed", ["i386", ""])
def test_unsupported_architecture_ends_the_run(updater, endpoint, printed):
    updater.set_architecture(printed)

    run = updater.run()

    assert run.status == 1
    assert run.last() == ("error", f"Unsupported package architecture: {printed}")
    assert endpoint.requests() == []


def test_already_latest_downloads_nothing_and_clears_leftovers(updater, endpoint, sandbox):
    for name in (".agent.update.4242", ".agent.update.partial", ".agent.keep"):
        (updater.agent_dir / name).write_bytes(NEW)
    answer_check(endpoint, {**update_answer(f"https://{sandbox.updates.host}{DOWNLOAD_PATH}"), "hasLatest": True})

    run = updater.run()

    assert run.status == 0
    assert run.last() == ("info", "Agent is already on the latest version. No update required.")
    assert [r.path for r in endpoint.requests()] == [CHECK_PATH]
    assert updater.files() == [".agent.keep", "agent"]
    assert updater.installed() == INSTALLED
    assert updater.service_calls() == []


# Answers that ask for an upgrade without a download URL the script may use.
UNUSABLE_ANSWERS = {
    "http URL": (200, '{"hasLatest":false,"latestVersion":"1.0.27","downloadUrl":"http://{host}/agent"}'),
    "no URL": (200, '{"hasLatest":false,"latestVersion":"1.0.27"}'),
    "null URL": (200, '{"hasLatest":false,"downloadUrl":null,"latestVersion":"1.0.27"}'),
    "empty URL": (200, '{"hasLatest":false,"downloadUrl":"","latestVersion":"1.0.27"}'),
    "other scheme": (200, '{"hasLatest":false,"downloadUrl":"ftp://{host}/agent","latestVersion":"1.0.27"}'),
    "line break in URL": (200, '{"hasLatest":false,"downloadUrl":"https://{host}/agent\\n-o /etc/passwd"}'),
    "error status": (503, "upstream unavailable"),
}


@pytest.mark.parametrize("case", UNUSABLE_ANSWERS, ids=list(UNUSABLE_ANSWERS))
def test_no_usable_download_url_ends_the_run_untouched(updater, endpoint, plain_http, sandbox, case):
    status, body = UNUSABLE_ANSWERS[case]
    answer_check(endpoint, body.replace("{host}", sandbox.updates.host), status)

    run = updater.run()

    assert run.status == 1
    assert run.last() == ("error", "An upgrade is required but the update service returned no usable download URL")
    assert [r.path for r in endpoint.requests()] == [CHECK_PATH]
    assert plain_http.requests() == []
    assert updater.installed() == INSTALLED
    assert updater.files() == ["agent"]
    assert updater.service_calls() == []


@dataclass(frozen=True)
class DownloadFailure:
    # The update endpoint's answer at DOWNLOAD_PATH, made for its host name; None: the download
    # URL names the API host instead, where a server with an untrusted certificate answers.
    reply: Callable[[str], Reply] | None
    error: str  # regular expression of the last log line


DOWNLOAD_FAILURES = {
    "not found": DownloadFailure(
        lambda host: Reply(404, "no such build"),
        r"Agent binary download failed: curl: \(22\) The requested URL returned error: 404",
    ),
    "redirect to http": DownloadFailure(
        lambda host: Reply.redirect(f"http://{host}{DOWNLOAD_PATH}", 302),
        r"Agent binary download failed: curl: \(1\) Protocol \"http\" .*",
    ),
    "untrusted certificate": DownloadFailure(None, r"Agent binary download failed: curl: \(60\) .*"),
    "empty file": DownloadFailure(
        lambda host: Reply(body=b""), rf"Downloaded agent binary is missing or empty at {re.escape(STAGED)}"
    ),
    "other version": DownloadFailure(
        lambda host: Reply(body=agent_of_version("1.0.99")),
        r"Downloaded agent binary version '1\.0\.99' does not match expected '1\.0\.27'",
    ),
    "no version printed": DownloadFailure(
        lambda host: Reply(body=agent_program()), r"Downloaded agent binary failed version check"
    ),
    "hangs": DownloadFailure(lambda host: Reply(body=HANGING), r"Downloaded agent binary failed version check"),
}


@pytest.mark.parametrize("case", DOWNLOAD_FAILURES, ids=list(DOWNLOAD_FAILURES))
def test_failed_download_or_check_leaves_nothing(updater, endpoint, plain_http, start_cloud, pki, sandbox, case):
    failure = DOWNLOAD_FAILURES[case]
    if failure.reply is None:
        api = sandbox.api
        untrusted = start_cloud(endpoint=api, cert=pki.untrusted_server_cert(api.host), routes=False)
        untrusted.set_reply("GET", DOWNLOAD_PATH, Reply(body=NEW))
        download_host = api.host
    else:
        endpoint.set_reply("GET", DOWNLOAD_PATH, failure.reply(sandbox.updates.host))
        download_host = sandbox.updates.host
    answer_check(endpoint, update_answer(f"https://{download_host}{DOWNLOAD_PATH}?{SIGNED_QUERY}"))

    run = updater.run()

    assert run.status == 1
    level, message = run.last()
    assert level == "error" and re.fullmatch(failure.error, message, re.DOTALL), run.last()
    assert [level for level, _ in run.log].count("error") == 1
    assert not any(SIGNATURE in message for _, message in run.log)
    assert plain_http.requests() == []
    assert updater.installed() == INSTALLED
    assert updater.files() == ["agent"]
    assert updater.service_calls() == []
    if case == "hangs":
        assert run.seconds < 40  # the probe's 10 s limit and 2 s grace, with room for a loaded machine


@pytest.mark.parametrize("name", ["agent-{1.0.27,1.0.27-extra}", "agent-1.0.2[0-9]"])
def test_the_download_url_is_fetched_as_it_is_written(updater, endpoint, sandbox, name):
    path = f"/downloads/{name}"
    answer_check(endpoint, update_answer(f"https://{sandbox.updates.host}{path}"))
    endpoint.set_reply("GET", path, Reply(body=NEW))

    run = updater.run()

    assert run.status == 0, run.log
    assert [(r.method, r.path) for r in endpoint.requests()] == [("GET", CHECK_PATH), ("GET", path)]
    assert updater.installed() == NEW


CUT = " [...]"
LOG_MESSAGE_MAX = 8192


def test_a_check_answer_past_the_limit_is_refused_whatever_its_framing(updater, endpoint):
    # 5 MiB in chunks: no length announced, so curl's --max-filesize can't see it coming.
    endpoint.set_reply("GET", CHECK_PATH, Reply(body=b'{"hasLatest":false' + b" " * 65518, chunked=True, repeat=80))

    run = updater.run()

    assert run.status == 1
    assert run.last() == ("error", "Upgrade check request failed: the answer is longer than 1048576 bytes")
    assert run.seconds < allowed(10)
    assert updater.installed() == INSTALLED


def test_a_long_escaped_check_answer_is_read_in_one_pass(updater, endpoint, sandbox):
    # Just under the limit, and an escape every second character.
    url = f"https:\\/\\/{sandbox.updates.host}" + "\\/" * 520_000
    answer = '{"hasLatest":true,"latestVersion":"1.0.26","downloadUrl":"' + url + '"}'
    assert len(answer) < 1 << 20
    answer_check(endpoint, answer)

    run = updater.run()

    assert run.status == 0
    assert run.last() == ("info", "Agent is already on the latest version. No update required.")
    assert run.seconds < allowed(10)
    response, parsed = (m for _, m in run.log if m.startswith(("Upgrade check response: ", "Parsed upgrade check. ")))
    # Cut where the system log would cut it anyway, and marked.
    assert response == ("Upgrade check response: " + answer)[:LOG_MESSAGE_MAX] + CUT
    decoded = f"https://{sandbox.updates.host}" + "/" * 520_000
    assert parsed == f"Parsed upgrade check. hasLatest='true', latestVersion='1.0.26', downloadUrl='{decoded}"[:LOG_MESSAGE_MAX] + CUT


def test_a_download_past_its_limit_is_cut_and_refused(updater, endpoint, sandbox):
    answer_check(endpoint, update_answer(f"https://{sandbox.updates.host}{DOWNLOAD_PATH}"))
    # 257 MiB in chunks, one more than the limit.
    endpoint.set_reply("GET", DOWNLOAD_PATH, Reply(body=b"\0" * (1 << 20), chunked=True, repeat=257))

    run = updater.run()

    assert run.status == 1
    assert run.last() == ("error", "Agent binary download failed: the agent binary is longer than 268435456 bytes")
    assert updater.installed() == INSTALLED
    assert updater.files() == ["agent"]
    assert updater.service_calls() == []


@pytest.mark.parametrize("case", ["connection refused", "hang-up", "untrusted certificate", "answer too large"])
def test_failed_check_request_ends_the_run(updater, start_cloud, pki, sandbox, case):
    expected_code = {"connection refused": 7, "hang-up": 52, "untrusted certificate": 60, "answer too large": 63}[case]
    if case == "untrusted certificate":
        untrusted = pki.untrusted_server_cert(sandbox.updates.host)
        server = start_cloud(endpoint=sandbox.updates, cert=untrusted, routes=False)
    elif case != "connection refused":
        server = start_cloud(endpoint=sandbox.updates, routes=False)
        reply = Reply.hung_up() if case == "hang-up" else Reply(body=b"{" + b" " * (2 << 20) + b"}")
        server.set_reply("GET", CHECK_PATH, reply)

    run = updater.run()

    assert run.status == 1
    level, message = run.last()
    assert level == "error", run.last()
    assert message.startswith(f"Upgrade check request failed: curl: ({expected_code}) "), message
    assert updater.installed() == INSTALLED


def test_held_lock_ends_the_run_at_once(updater, endpoint):
    (updater.agent_dir / ".agent.update.77").write_bytes(NEW)
    answer_check(endpoint, update_answer("https://unused.example/agent"))
    with open(updater.run_dir / "plovane-updater.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        run = updater.run()

    assert run.status == 0
    assert run.log == [("info", "Another updater already holds the lock. Nothing to do.")]
    assert endpoint.requests() == []
    assert updater.files() == [".agent.update.77", "agent"]


NO_AGENT = "Agent binary is missing or not executable at /opt/plovane/agent/agent"
BROKEN_INSTALLS: dict[str, tuple[Callable[[Updater], None], str]] = {
    "missing": (lambda u: (u.agent_dir / "agent").unlink(), NO_AGENT),
    "not executable": (lambda u: u.install(INSTALLED, 0o644), NO_AGENT),
    "prints nothing": (lambda u: u.install(b"#!/bin/sh\n"), "Could not determine current agent version"),
}


@pytest.mark.parametrize("case", BROKEN_INSTALLS, ids=list(BROKEN_INSTALLS))
def test_unusable_installed_agent_ends_the_run(updater, endpoint, case):
    breaks, error = BROKEN_INSTALLS[case]
    breaks(updater)

    run = updater.run()

    assert run.status == 1
    assert run.last() == ("error", error)
    assert endpoint.requests() == []


def test_failed_restart_is_reported_after_the_replacement(updater, endpoint, sandbox):
    updater.commands.add_recorder("service", exit_status=1, stdout="plovane: unrecognized service\n")
    answer_check(endpoint, update_answer(f"https://{sandbox.updates.host}{DOWNLOAD_PATH}"))
    endpoint.set_reply("GET", DOWNLOAD_PATH, Reply(body=NEW))

    run = updater.run()

    assert run.status == 1
    assert run.log[-2:] == [
        ("info", "Restarting plovane service"),
        ("error", "Failed to restart plovane service after replacement"),
    ]
    assert updater.installed() == NEW
    assert updater.service_calls() == [["plovane", "restart"]]


def test_the_restart_reaches_the_shipped_service_unit(updater, endpoint, sandbox, tmp_path):
    """Debian's own `service` on a machine that runs systemd, installed as the README says; the
    stand-in systemctl restarts a unit only when its file is installed."""
    unit_dir = tmp_path / "systemd-system"
    unit_dir.mkdir()
    shutil.copy(SERVICE_UNIT, unit_dir / "plovane.service")
    (updater.run_dir / "systemd" / "system").mkdir(parents=True)  # how `service` tells systemd runs
    (updater.commands.bin_dir / "service").unlink()
    assert shutil.which("service", path="/usr/sbin:/sbin") == "/usr/sbin/service"
    units = shlex.quote(str(unit_dir))
    updater.commands.add(
        "systemctl",
        f"#!/bin/sh\n{updater.commands.record_call('systemctl')}\n"
        f'[ "$1" = restart ] && [ -f {units}/"$2" ] && exit 0\n'
        'echo "Failed to $1 $2: Unit $2 not found." >&2\nexit 5\n',
    )
    answer_check(endpoint, update_answer(f"https://{sandbox.updates.host}{DOWNLOAD_PATH}"))
    endpoint.set_reply("GET", DOWNLOAD_PATH, Reply(body=NEW))

    run = updater.run()

    assert run.status == 0, run.log
    assert run.last() == ("info", "Update to 1.0.27 completed successfully. Plovane service restarted.")
    assert updater.commands.calls("systemctl") == [["restart", "plovane.service"]]


def test_the_shipped_service_unit_passes_systemd_analyze_verify(updater):
    if shutil.which("systemd-analyze") is None:
        pytest.skip("systemd-analyze is not installed (scripts/install-deps)")
    # It checks that the unit's program exists: the updater's /opt/plovane holds the agent.
    verify = 'mount -n --bind "$1" /opt/plovane && exec systemd-analyze verify "$2"'
    done = subprocess.run(
        ["unshare", "--mount", "/bin/sh", "-c", verify, "sh", str(updater.opt_dir), str(SERVICE_UNIT)],
        capture_output=True,
        text=True,
    )
    # Warnings (a setting it does not know, say) leave the status at 0: none is allowed either.
    assert (done.returncode, done.stdout, done.stderr) == (0, "", "")
    settings = dict(
        line.split("=", 1) for line in SERVICE_UNIT.read_text().splitlines() if "=" in line and not line.startswith("#")
    )
    assert settings["WorkingDirectory"] == "/opt/plovane/agent"
    assert settings["ExecStart"] == "/opt/plovane/agent/agent start"
    assert settings["Restart"] == "always"


def test_template_passes_bash_and_shellcheck():
    subprocess.run(["bash", "-n", TEMPLATE], check=True)
    if shutil.which("shellcheck") is None:
        pytest.skip("shellcheck is not installed (scripts/install-deps)")
    done = subprocess.run(["shellcheck", "--shell=bash", TEMPLATE], capture_output=True, text=True)
    assert done.returncode == 0, done.stdout
