"""Image pulls, driven one at a time through agent_probe: the pulls through the engine client
(pull-image, pull-reference without credentials) and the hand-built authenticated pull (raw-pull,
pull-reference with credentials), against the stand-in engine and against podman with real
registries."""

import base64
import json
import socket

import pytest

from harness.podman import AUTH_REGISTRY, OPEN_REGISTRY, REGISTRY_IMAGE, REGISTRY_PASSWORD, REGISTRY_USER
from harness.probe import ProbeRun, run_probe
from harness.sandbox import ENGINE_SOCKET
from standins.engine import PullReply, error_body

IMAGE = "team/app:1"
HOST = "registry.example.com/"
REFERENCE = HOST + IMAGE
USER = "deploy-user"


def _password_with_url_safe_encoding() -> str:
    """A password whose credentials encode to base64 text holding both "-" and "_", so that the
    URL-safe alphabet shows."""
    for n in range(1000):
        candidate = f"pw{n}?ab>"
        text = auth_json(username=USER, password=candidate, serveraddress=HOST)
        encoded = base64.urlsafe_b64encode(text.encode()).decode()
        if "-" in encoded and "_" in encoded:
            return candidate
    raise AssertionError("no such password")


def auth_json(**fields: str) -> str:
    """The X-Registry-Auth JSON of the hand-built pull: compact, keys in byte order."""
    return json.dumps(dict(sorted(fields.items())), separators=(",", ":"), ensure_ascii=False)


PASSWORD = _password_with_url_safe_encoding()


def pull_requests(engine) -> list:
    return engine.requests_to("POST", "/images/create")


def assert_secrets_hidden(run: ProbeRun, *secrets: str) -> None:
    for secret in secrets:
        assert secret not in run.stderr, f"{secret!r} appears in the log\n{run.describe()}"


def form_encoded(text: str) -> str:
    """application/x-www-form-urlencoded bytes of `text`, as the URL standard's serializer writes them."""
    out = []
    for byte in text.encode():
        char = chr(byte)
        if char.isascii() and (char.isalnum() or char in "*-._"):
            out.append(char)
        elif char == " ":
            out.append("+")
        else:
            out.append(f"%{byte:02X}")
    return "".join(out)


def raw_pull_head(reference: str, auth_text: str) -> bytes:
    header = base64.urlsafe_b64encode(auth_text.encode()).decode()
    return (
        f"POST /v1.53/images/create?fromImage={form_encoded(reference)} HTTP/1.1\r\n"
        "Host: docker\r\n"
        "User-Agent: plovane-agent\r\n"
        f"X-Registry-Auth: {header}\r\n"
        "Content-Length: 0\r\n"
        "Connection: close\r\n"
        "\r\n"
    ).encode()


# --- through the engine client, against the stand-in ---


def test_pull_image_sends_the_joined_reference_and_the_credentials(engine_socket):
    run = run_probe("pull-image", IMAGE, HOST, USER, PASSWORD)
    assert run.ok, run.describe()
    (request,) = engine_socket.requests
    assert (request.method, request.endpoint, request.api_version) == ("POST", "/images/create", "1.53")
    assert sorted(request.query) == [("fromImage", REFERENCE), ("platform", "")]
    assert request.body == b""
    assert request.registry_auth == {"username": USER, "password": PASSWORD, "serveraddress": HOST}
    assert run.messages() == [f"Attempting to pull image: {IMAGE}", f"Successfully pulled image: {IMAGE}"]
    assert run.messages("INFO") == run.messages()
    assert_secrets_hidden(run, PASSWORD, request.header("X-Registry-Auth"))
    assert engine_socket.pulled == [REFERENCE]


def test_pull_reference_without_credentials_uses_the_engine_client_at_docker_host(start_engine, tmp_path):
    default = start_engine()
    other = start_engine(tmp_path / "other.sock")
    run = run_probe("pull-reference", REFERENCE, env={"DOCKER_HOST": f"unix://{other.socket_path}"})
    assert run.ok, run.describe()
    assert default.requests == []
    (request,) = other.requests
    assert (request.method, request.endpoint, request.api_version) == ("POST", "/images/create", "1.53")
    assert sorted(request.query) == [("fromImage", REFERENCE), ("platform", "")]
    assert request.header("X-Registry-Auth") is None
    assert run.messages() == [f"Attempting to pull image: {REFERENCE}", f"Successfully pulled image: {REFERENCE}"]


@pytest.mark.slow
def test_pull_whose_progress_outlasts_the_request_bound_succeeds(engine_socket):
    # A record every 10 s for 130 s: the stream lasts longer than the engine's 120 s request bound,
    # though no silence comes near it.
    records = [{"status": "Downloading", "progressDetail": {"current": n}, "id": "9ad63333ebc9"} for n in range(13)]
    engine_socket.set_pull_reply(PullReply(records=records, pause=10.0))
    run = run_probe("pull-reference", REFERENCE, timeout=200)
    assert run.ok, run.describe()
    assert run.elapsed > 125
    assert run.messages() == [f"Attempting to pull image: {REFERENCE}", f"Successfully pulled image: {REFERENCE}"]
    assert engine_socket.pulled == [REFERENCE]


CLIENT_COMMANDS = {
    "pull-image": (["pull-image", IMAGE, HOST, USER, PASSWORD], IMAGE),
    "pull-reference": (["pull-reference", REFERENCE], REFERENCE),
}

CLIENT_FAILURES = [
    ("404", lambda e: e.set_pull_reply(PullReply.failure(404, "pull access denied for team/app")),
     "Failed to pull image: IMAGE. Server responded with status code 404: pull access denied for team/app"),
    ("500", lambda e: e.set_pull_reply(PullReply.failure(500, "Get https://registry.example.com/v2/: EOF")),
     "Failed to pull image: IMAGE. Server responded with status code 500: Get https://registry.example.com/v2/: EOF"),
    ("too-old-engine", lambda e: e.act_too_old("1.41"),
     "Failed to pull image: IMAGE. Server responded with status code 400: "
     "client version 1.53 is too new. Maximum supported API version is 1.41"),
]  # fmt: skip


@pytest.mark.parametrize("command", CLIENT_COMMANDS)
@pytest.mark.parametrize("case, script, line", CLIENT_FAILURES, ids=[c[0] for c in CLIENT_FAILURES])
def test_client_pull_error_status_logs_status_and_message(engine_socket, command, case, script, line):
    args, shown = CLIENT_COMMANDS[command]
    script(engine_socket)
    run = run_probe(*args)
    assert not run.ok, run.describe()
    assert run.messages() == [f"Attempting to pull image: {shown}", line.replace("IMAGE", shown)]
    assert run.messages("ERROR") == [line.replace("IMAGE", shown)]
    assert len(pull_requests(engine_socket)) == 1
    assert_secrets_hidden(run, PASSWORD)


@pytest.mark.parametrize("command", CLIENT_COMMANDS)
def test_client_pull_in_stream_error_fails_with_its_message(engine_socket, command):
    args, shown = CLIENT_COMMANDS[command]
    engine_socket.set_pull_reply(
        PullReply.in_stream_error("manifest for team/app:1 not found: manifest unknown", after=[{"status": "Pulling from team/app"}])
    )
    run = run_probe(*args)
    assert not run.ok, run.describe()
    errors = run.messages("ERROR")
    assert len(errors) == 1, run.describe()
    assert errors[0].startswith(f"Unexpected error while pulling image {shown}: ")
    assert "manifest for team/app:1 not found: manifest unknown" in errors[0]
    assert f"Successfully pulled image: {shown}" not in run.messages()


@pytest.fixture
def stopped_engine():
    """The socket file a stopped engine left behind: it exists, and connecting to it is refused."""
    left_behind = socket.socket(socket.AF_UNIX)
    left_behind.bind(str(ENGINE_SOCKET))
    left_behind.close()
    yield ENGINE_SOCKET
    ENGINE_SOCKET.unlink(missing_ok=True)


@pytest.mark.parametrize("command", CLIENT_COMMANDS)
def test_client_pull_from_a_stopped_engine_is_an_unexpected_error(stopped_engine, command):
    args, shown = CLIENT_COMMANDS[command]
    run = run_probe(*args)
    assert not run.ok, run.describe()
    assert run.messages()[0] == f"Attempting to pull image: {shown}"
    (error,) = run.messages("ERROR")
    assert error.startswith(f"Unexpected error while pulling image {shown}: ")


# --- the hand-built authenticated pull, against the stand-in ---

CREDENTIAL_CASES = {
    "user-password-auth-server": (
        {"username": USER, "password": PASSWORD, "auth": "ZGVwbG95LXVzZXI6eA==", "serveraddress": HOST},
        {"password": PASSWORD, "serveraddress": HOST, "username": USER},
    ),
    "auth-and-server-only": (
        {"auth": "ZGVwbG95LXVzZXI6eA==", "serveraddress": HOST},
        {"auth": "ZGVwbG95LXVzZXI6eA==", "serveraddress": HOST},
    ),
    "all-but-username": (
        {"password": PASSWORD, "auth": "YQ==", "email": "ops@example.com", "serveraddress": HOST,
         "identitytoken": "id-token", "registrytoken": "reg-token"},
        {"auth": "YQ==", "email": "ops@example.com", "identitytoken": "id-token", "password": PASSWORD,
         "registrytoken": "reg-token", "serveraddress": HOST},
    ),
    "empty-texts-are-present": (
        {"username": "", "password": "", "auth": "YQ=="},
        {"password": "", "username": ""},
    ),
    "escapes": (
        {"username": "us\"er\\", "password": "p/\u00e9\n\t\u0001"},
        {"password": "p/\u00e9\n\t\u0001", "username": "us\"er\\"},
    ),
}  # fmt: skip


@pytest.mark.parametrize("given, sent", CREDENTIAL_CASES.values(), ids=CREDENTIAL_CASES.keys())
def test_raw_pull_request_bytes(engine_socket, given, sent):
    run = run_probe("raw-pull", REFERENCE, json.dumps(given))
    assert run.ok, run.describe()
    (request,) = engine_socket.requests
    assert request.head == raw_pull_head(REFERENCE, auth_json(**sent))
    assert request.body == b""
    assert request.registry_auth_text == auth_json(**sent)
    assert run.messages() == [f"Attempting to pull image: {REFERENCE}", f"Successfully pulled image: {REFERENCE}"]
    secrets = [given.get(k) for k in ("password", "auth", "identitytoken", "registrytoken")]
    assert_secrets_hidden(run, request.header("X-Registry-Auth"), *(s for s in secrets if s))


@pytest.mark.parametrize(
    "reference, encoded",
    [
        ("busybox:latest", "busybox%3Alatest"),
        ("registry.example.com:5000/team/app_x-1.2:v*1", "registry.example.com%3A5000%2Fteam%2Fapp_x-1.2%3Av*1"),
        ("odd ref~!@sha256", "odd+ref%7E%21%40sha256"),
    ],
)
def test_raw_pull_form_encodes_the_reference(engine_socket, reference, encoded):
    assert form_encoded(reference) == encoded
    run = run_probe("raw-pull", reference, json.dumps({"username": USER, "password": PASSWORD}))
    assert run.ok, run.describe()
    (request,) = engine_socket.requests
    assert request.target == f"/v1.53/images/create?fromImage={encoded}"
    assert request.query == [("fromImage", reference)]


RAW_ANSWERS = [
    ("chunked-progress", PullReply(), None),
    ("unchunked-progress", PullReply.progress({"status": "Pulling"}, {"status": "Done"}, chunked=False), None),
    ("in-stream-error-detail", PullReply.in_stream_error("unauthorized: authentication required", after=[{"status": "a"}, {"status": "b"}]),
     "Failed to pull image: IMAGE. unauthorized: authentication required"),
    ("in-stream-error-text", PullReply.progress({"status": "a"}, {"error": "denied: requested access to the resource is denied"}),
     "Failed to pull image: IMAGE. denied: requested access to the resource is denied"),
    ("status-500", PullReply.failure(500, "Head https://registry.example.com/v2/: EOF"),
     "Failed to pull image: IMAGE. Server responded with status code 500: " + error_body("Head https://registry.example.com/v2/: EOF").decode()),
    ("status-404", PullReply.failure(404, "repository team/app not found"),
     "Failed to pull image: IMAGE. Server responded with status code 404: " + error_body("repository team/app not found").decode()),
]  # fmt: skip


@pytest.mark.parametrize("command", ["raw-pull", "pull-reference"])
@pytest.mark.parametrize("case, reply, error_line", RAW_ANSWERS, ids=[c[0] for c in RAW_ANSWERS])
def test_raw_pull_answers(start_engine, tmp_path, command, case, reply, error_line):
    engine = start_engine()
    # The hand-built pull always uses the default socket, whatever DOCKER_HOST says.
    elsewhere = start_engine(tmp_path / "elsewhere.sock")
    engine.set_pull_reply(reply)
    credentials = json.dumps({"username": USER, "password": PASSWORD, "serveraddress": HOST})
    args = ["raw-pull", REFERENCE, credentials] if command == "raw-pull" else ["pull-reference", REFERENCE, "--credentials", credentials]
    run = run_probe(*args, env={"DOCKER_HOST": f"unix://{elsewhere.socket_path}"})
    assert elsewhere.requests == []
    (request,) = engine.requests
    assert request.head == raw_pull_head(REFERENCE, auth_json(username=USER, password=PASSWORD, serveraddress=HOST))
    first = f"Attempting to pull image: {REFERENCE}"
    if error_line is None:
        assert run.ok, run.describe()
        assert run.messages("INFO") == [first, f"Successfully pulled image: {REFERENCE}"]
        assert run.messages("ERROR") == []
    else:
        assert not run.ok, run.describe()
        assert run.messages() == [first, error_line.replace("IMAGE", REFERENCE)]
        assert run.messages("ERROR") == [error_line.replace("IMAGE", REFERENCE)]
    assert_secrets_hidden(run, PASSWORD, request.header("X-Registry-Auth"))


@pytest.mark.parametrize(
    "command, socket_file",
    [("raw-pull", "missing"), ("raw-pull", "stopped"), ("pull-reference", "stopped")],
    ids=["raw-pull-missing", "raw-pull-stopped", "pull-reference-stopped"],
)
def test_raw_pull_without_an_engine_fails_after_its_first_line(request, command, socket_file):
    if socket_file == "stopped":
        request.getfixturevalue("stopped_engine")
    assert ENGINE_SOCKET.exists() == (socket_file == "stopped")
    credentials = json.dumps({"username": USER, "password": PASSWORD})
    args = ["raw-pull", REFERENCE, credentials] if command == "raw-pull" else ["pull-reference", REFERENCE, "--credentials", credentials]
    run = run_probe(*args)
    assert not run.ok, run.describe()
    assert run.messages() == [f"Attempting to pull image: {REFERENCE}"]


# --- against podman and the real registries ---


@pytest.fixture
def real_registry(podman, podman_engine):
    """podman on the default socket, without the images the tests pull."""
    for registry in (AUTH_REGISTRY, OPEN_REGISTRY):
        podman.client.remove_image(f"{registry}/{REGISTRY_IMAGE}")
    return podman


def credentials(password: str = REGISTRY_PASSWORD) -> str:
    return json.dumps({"username": REGISTRY_USER, "password": password, "serveraddress": AUTH_REGISTRY})


AUTHENTICATED = f"{AUTH_REGISTRY}/{REGISTRY_IMAGE}"
ANONYMOUS = f"{OPEN_REGISTRY}/{REGISTRY_IMAGE}"
REFUSED = "unauthorized: authentication required"

REAL_PULLS = [
    ("pull-image", ["pull-image", REGISTRY_IMAGE, AUTH_REGISTRY + "/", REGISTRY_USER, REGISTRY_PASSWORD], AUTHENTICATED, None),
    ("pull-image-wrong-password", ["pull-image", REGISTRY_IMAGE, AUTH_REGISTRY + "/", REGISTRY_USER, "wrong"], AUTHENTICATED,
     f"Unexpected error while pulling image {REGISTRY_IMAGE}: "),
    ("anonymous", ["pull-reference", ANONYMOUS], ANONYMOUS, None),
    ("anonymous-from-authenticating-registry", ["pull-reference", AUTHENTICATED], AUTHENTICATED,
     f"Unexpected error while pulling image {AUTHENTICATED}: "),
    ("reference-with-credentials", ["pull-reference", AUTHENTICATED, "--credentials", credentials()], AUTHENTICATED, None),
    ("reference-with-wrong-credentials", ["pull-reference", AUTHENTICATED, "--credentials", credentials("wrong")], AUTHENTICATED,
     f"Failed to pull image: {AUTHENTICATED}. "),
    ("raw", ["raw-pull", AUTHENTICATED, credentials()], AUTHENTICATED, None),
    ("raw-wrong-credentials", ["raw-pull", AUTHENTICATED, credentials("wrong")], AUTHENTICATED, f"Failed to pull image: {AUTHENTICATED}. "),
]  # fmt: skip


@pytest.mark.parametrize("case, args, reference, error_prefix", REAL_PULLS, ids=[c[0] for c in REAL_PULLS])
def test_pulls_from_real_registries(real_registry, podman_engine, case, args, reference, error_prefix):
    run = run_probe(*args)
    (request,) = pull_requests(podman_engine)
    assert request.query_dict["fromImage"] == reference
    pulled = reference in real_registry.client.image_tags()
    if error_prefix is None:
        assert run.ok, run.describe()
        assert pulled
        assert run.messages("ERROR") == []
        assert run.messages()[-1].startswith("Successfully pulled image: ")
    else:
        assert not run.ok, run.describe()
        assert not pulled
        (error,) = run.messages("ERROR")
        assert error.startswith(error_prefix) and REFUSED in error, run.describe()
    assert_secrets_hidden(run, REGISTRY_PASSWORD)
