"""The header logo on /device-assets/header-logo and the asset store under it: the upload table,
GET and HEAD with entity tags, DELETE, the manifest and its temp files, the start-up sweep and the
cross-site forgery rule."""

import hashlib
import json
import re
import time
from pathlib import Path

import pytest

from harness import images
from harness.build import deadline_after
from harness.portal import PORTAL_PORT, connect, read_reply, request, start_portal_agent

LOGO = "/device-assets/header-logo"
LIMIT = 10 * 1024 * 1024
UPLOADED_AT = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6})?\+00:00$")


@pytest.fixture
def assets(tmp_path) -> Path:
    return tmp_path / "assets"


@pytest.fixture
def portal(agent, engine_socket, assets):
    return start_portal_agent(agent, env={"PLOVANE_ASSETS_DIR": str(assets)})


def upload(data: bytes, method: str = "POST", content_type: str = "application/octet-stream", **headers: str):
    return request(method, LOGO, body=data, headers={"Content-Type": content_type, **headers})


def manifest(assets: Path) -> dict:
    return json.loads((assets / "assets.json").read_text())


def pretty_manifest(entries: dict) -> str:
    return json.dumps(entries, indent=2)


def refusal_warning(run, since: int) -> str:
    return run.wait_for_log(r"^Header logo upload rejected: ", level="WARN", since=since).message


@pytest.mark.parametrize(
    "data, ext, mime",
    [
        (images.png(2, 3), "png", "image/png"),
        (images.jpeg(640, 480), "jpg", "image/jpeg"),
        (images.webp_lossy(300, 200), "webp", "image/webp"),
        (images.webp_lossless(16, 9), "webp", "image/webp"),
        (images.webp_extended(8192, 8192), "webp", "image/webp"),
        (images.png(8192, 1), "png", "image/png"),
    ],
    ids=["png", "jpeg", "webp-lossy", "webp-lossless", "webp-extended", "png-8192x1"],
)
def test_a_good_image_is_stored_and_served(portal, assets, data, ext, mime):
    mark = portal.mark()
    reply = upload(data, content_type="text/x-ignored")
    assert reply.status == 200, reply.body
    assert reply.header("Content-Type") == "application/json"
    digest = hashlib.sha256(data).hexdigest()
    answer = json.loads(reply.body)
    assert list(answer) == ["bytes", "mime", "ok", "sha256", "uploadedAt"]
    assert (answer["bytes"], answer["mime"], answer["ok"], answer["sha256"]) == (len(data), mime, True, digest)
    assert UPLOADED_AT.match(answer["uploadedAt"]), answer["uploadedAt"]
    assert reply.body == json.dumps(answer, separators=(",", ":")).encode()

    entry = {"ext": ext, "mime": mime, "sha256": digest, "bytes": len(data), "uploaded_at": answer["uploadedAt"]}
    assert (assets / "assets.json").read_text() == pretty_manifest({"header-logo": entry})
    assert (assets / f"header-logo.{ext}").read_bytes() == data
    assert sorted(p.name for p in assets.iterdir()) == ["assets.json", f"header-logo.{ext}"]
    record = portal.wait_for_log(r"^Stored header logo: ", since=mark)
    assert (record.level, record.message) == ("INFO", f"Stored header logo: {len(data)} bytes, {mime}, sha256={digest}")

    served = request("GET", LOGO)
    assert served.status == 200
    assert served.headers[:5] == [
        ("Content-Type", mime),
        ("X-Content-Type-Options", "nosniff"),
        ("Content-Disposition", "inline"),
        ("Cache-Control", "no-cache"),
        ("ETag", f'"{digest}"'),
    ]
    assert served.body == data
    head = request("HEAD", LOGO)
    assert (head.status, head.headers, head.body) == (200, served.headers, b"")


def test_entity_tags_of_the_stored_logo(portal):
    data = images.png(4, 4)
    first, second = upload(data), upload(data, method="PUT")
    assert json.loads(first.body)["sha256"] == json.loads(second.body)["sha256"]
    tag = f'"{hashlib.sha256(data).hexdigest()}"'
    same = request("GET", LOGO, headers={"If-None-Match": tag})
    assert (same.status, same.headers, same.body) == (304, [("ETag", tag)], b"")
    assert request("HEAD", LOGO, headers={"If-None-Match": tag}).status == 304
    for other in (f"W/{tag}", f"{tag}, \"x\"", "*", tag.strip('"')):
        assert request("GET", LOGO, headers={"If-None-Match": other}).status == 200, other


def test_a_new_type_replaces_the_old_file(portal, assets):
    upload(images.png(2, 2))
    webp = images.webp_lossy(10, 10)
    assert upload(webp).status == 200
    assert not (assets / "header-logo.png").exists()
    assert manifest(assets)["header-logo"]["ext"] == "webp"
    served = request("GET", LOGO)
    assert (served.header("Content-Type"), served.header("ETag")) == ("image/webp", f'"{hashlib.sha256(webp).hexdigest()}"')


REFUSALS = [
    ("empty", b"", 400, "Empty request body", "Empty"),
    ("gif", images.gif(), 415, "Unsupported image type. Use PNG, JPEG or WebP", "UnsupportedType"),
    ("garbage", b"\x00\x01garbage bytes" * 10, 415, "Unsupported image type. Use PNG, JPEG or WebP", "UnsupportedType"),
    ("three-bytes", b"\x89PN", 415, "Unsupported image type. Use PNG, JPEG or WebP", "UnsupportedType"),
    ("too-wide", images.png(8193, 1), 422, "Image dimensions are too large", "DimensionsTooLarge(8193, 1)"),
    ("zero-wide", images.png(0, 10), 422, "Image dimensions are too large", "DimensionsTooLarge(0, 10)"),
    ("webp-too-tall", images.webp_extended(5, 9000), 422, "Image dimensions are too large", "DimensionsTooLarge(5, 9000)"),
]


@pytest.mark.parametrize("case", REFUSALS, ids=[c[0] for c in REFUSALS])
def test_refused_uploads_leave_nothing(portal, assets, case):
    _, data, status, text, logged = case
    mark = portal.mark()
    reply = upload(data)
    assert (reply.status, reply.header("Content-Type"), reply.text) == (status, "text/plain; charset=utf-8", text)
    assert refusal_warning(portal, mark) == f"Header logo upload rejected: {logged}"
    assert not any(r.message.startswith("Rejected an SVG") for r in portal.records[mark:])
    assert list(assets.iterdir()) == []


def test_svg_is_refused_with_its_own_warning(portal, assets):
    svg = b'<?xml version="1.0" encoding="UTF-8"?>\n<!-- a drawing -->\n<SVG xmlns="http://www.w3.org/2000/svg"></SVG>'
    mark = portal.mark()
    assert upload(svg, content_type="image/svg+xml").status == 415
    record = portal.wait_for_log(r"^Rejected an SVG upload", since=mark)
    assert (record.level, record.message) == ("WARN", "Rejected an SVG upload: SVG executes inline script when served same-origin.")
    assert refusal_warning(portal, mark) == "Header logo upload rejected: UnsupportedType"
    # The tag beyond the first 512 bytes is not looked for.
    mark = portal.mark()
    assert upload(b"<?xml?>" + b" " * 600 + b"<svg/>").status == 415
    refusal_warning(portal, mark)
    assert not any(r.message.startswith("Rejected an SVG") for r in portal.records[mark:])


def test_the_size_cap_holds_for_declared_and_actual_lengths(portal, assets):
    exact = images.png(10, 10, size=LIMIT)
    assert upload(exact).status == 200
    assert (assets / "header-logo.png").stat().st_size == LIMIT

    mark = portal.mark()
    over = images.png(10, 10, size=LIMIT + 1)
    declared = upload(over)
    assert (declared.status, declared.text) == (413, "Image exceeds the maximum upload size")
    # Refused on the declared length alone: nothing read, nothing logged.
    assert not any("rejected" in r.message for r in portal.records[mark:])

    with connect() as sock:
        sock.sendall(f"POST {LOGO} HTTP/1.1\r\nHost: 127.0.0.1:{PORTAL_PORT}\r\nTransfer-Encoding: chunked\r\n\r\n".encode())
        for start in range(0, len(over), 1 << 20):
            piece = over[start : start + (1 << 20)]
            try:
                sock.sendall(b"%x\r\n%s\r\n" % (len(piece), piece))
            except OSError:
                break
        try:
            sock.sendall(b"0\r\n\r\n")
        except OSError:
            pass
        reply = read_reply(sock)
    assert (reply.status, reply.text) == (413, "Image exceeds the maximum upload size")
    assert refusal_warning(portal, mark) == "Header logo upload rejected: TooLarge"
    assert sorted(p.name for p in assets.iterdir()) == ["assets.json", "header-logo.png"]
    assert hashlib.sha256((assets / "header-logo.png").read_bytes()).hexdigest() == hashlib.sha256(exact).hexdigest()


def test_a_declared_excess_is_answered_before_the_body_is_sent(portal):
    with connect() as sock:
        sock.sendall(
            f"POST {LOGO} HTTP/1.1\r\nHost: d\r\nContent-Length: {LIMIT + 1}\r\nExpect: 100-continue\r\n\r\n".encode()
        )
        reply = read_reply(sock)
    assert reply.status == 413
    assert reply.header("Connection") == "close"


def test_a_signed_declared_length_is_a_malformed_request(portal, assets):
    # Content-Length is digits only: with a sign the request is refused before any handler reads it.
    mark = portal.mark()
    with connect() as sock:
        sock.sendall(f"POST {LOGO} HTTP/1.1\r\nHost: d\r\nContent-Length: +20000000\r\n\r\n".encode())
        reply = read_reply(sock)
    assert (reply.status, reply.text, reply.header("Connection")) == (400, "Bad Request", "close")
    assert not any("header logo" in r.message.lower() for r in portal.records[mark:])
    assert not assets.exists() or list(assets.iterdir()) == []


def test_a_client_that_waits_to_be_told_to_continue_is_told(portal):
    data = images.png(3, 3)
    with connect() as sock:
        sock.sendall(
            f"POST {LOGO} HTTP/1.1\r\nHost: d\r\nContent-Length: {len(data)}\r\nExpect: 100-continue\r\n\r\n".encode()
        )
        assert sock.recv(100) == b"HTTP/1.1 100 Continue\r\n\r\n"
        sock.sendall(data)
        assert read_reply(sock).status == 200


def test_a_frame_header_beyond_the_first_bytes_is_accepted_on_the_size_cap(portal, assets):
    data = images.jpeg(1000, 700, leading_segments=5)
    mark = portal.mark()
    assert upload(data).status == 200
    record = portal.wait_for_log(r"^Could not read ", since=mark)
    assert record.level == "WARN"
    match = re.fullmatch(
        r"Could not read Jpeg dimensions from the first (\d+) bytes; accepting on the size cap alone\.", record.message
    )
    assert match and int(match[1]) >= 256 * 1024
    assert (assets / "header-logo.jpg").read_bytes() == data


def test_removal(portal, assets):
    upload(images.png(2, 2))
    mark = portal.mark()
    removed = request("DELETE", LOGO, headers={"Content-Type": "application/json"})
    assert (removed.status, removed.header("Content-Type"), removed.body) == (200, "application/json", b'{"ok":true,"removed":true}')
    portal.wait_for_log(r"^Removed the stored header logo\.$", level="INFO", since=mark)
    assert (assets / "assets.json").read_text() == "{}"
    assert sorted(p.name for p in assets.iterdir()) == ["assets.json"]
    written = (assets / "assets.json").stat().st_mtime_ns
    again = request("DELETE", LOGO)
    assert again.body == b'{"ok":true,"removed":false}'
    assert (assets / "assets.json").stat().st_mtime_ns == written
    missing = request("GET", LOGO)
    assert (missing.status, missing.header("Content-Type"), missing.text) == (404, "text/plain; charset=utf-8", "No header logo set")


def test_no_logo_and_other_methods(portal):
    assert request("GET", LOGO).status == 404
    assert request("HEAD", LOGO).status == 404
    for method in ("PATCH", "OPTIONS", "PROPFIND"):
        reply = request(method, LOGO)
        assert (reply.status, reply.header("Content-Type"), reply.text) == (405, "text/plain; charset=utf-8", "Method not allowed")
    assert request("GET", LOGO + "?v=1").status == 404


@pytest.mark.parametrize(
    "method, headers, allowed",
    [
        ("POST", {"Origin": "http://evil.example", "Content-Type": "text/plain"}, False),
        ("POST", {"Origin": "http://evil.example", "Content-Type": "multipart/form-data; boundary=x"}, False),
        ("POST", {"Origin": "http://evil.example", "Content-Type": "application/x-www-form-urlencoded"}, False),
        ("PUT", {"Origin": "null", "Content-Type": "text/plain;charset=UTF-8"}, False),
        ("POST", {"Origin": "http://evil.example"}, False),
        ("DELETE", {"Origin": "http://evil.example"}, False),
        ("POST", {"Origin": f"http://127.0.0.1:{PORTAL_PORT}", "Content-Type": "text/plain"}, True),
        ("POST", {"Origin": "http://evil.example", "Content-Type": "image/png"}, True),
        ("DELETE", {"Origin": "http://evil.example", "Content-Type": "application/json"}, True),
        ("POST", {"Content-Type": "text/plain"}, True),
    ],
)
def test_a_cross_site_form_write_is_refused(portal, assets, method, headers, allowed):
    if method == "DELETE":
        upload(images.png(2, 2))
    reply = request(method, LOGO, body=images.png(1, 1) if method != "DELETE" else None, headers=headers)
    if allowed:
        assert reply.status == 200
    else:
        assert (reply.status, reply.text) == (403, "Cross-site request refused")
        assert ("header-logo" in manifest(assets)) == (method == "DELETE") if (assets / "assets.json").exists() else True


def test_stale_uploads_are_swept_at_start(agent, engine_socket, assets):
    assets.mkdir()
    for name in (".upload.4242.0", ".upload.4242.7", "header-logo.png"):
        (assets / name).write_bytes(b"x")
    run = start_portal_agent(agent, env={"PLOVANE_ASSETS_DIR": str(assets)})
    record = run.wait_for_log(r"^Cleared ")
    assert (record.level, record.message) == ("INFO", f'Cleared 2 stale upload temp file(s) from "{assets}".')
    assert sorted(p.name for p in assets.iterdir()) == ["header-logo.png"]
    messages = [r.message for r in run.records]
    assert messages.index("Agent version 1.0.26") < messages.index(record.message)


def test_an_uncreatable_directory_is_warned_about_and_the_portal_still_starts(agent, engine_socket, tmp_path):
    blocker = tmp_path / "a-file"
    blocker.write_text("")
    wanted = blocker / "assets"
    run = start_portal_agent(agent, env={"PLOVANE_ASSETS_DIR": str(wanted)})
    record = run.wait_for_log(r"^Could not create asset directory")
    assert record.level == "WARN"
    assert record.message == f"Could not create asset directory {wanted}: Not a directory (os error 20). Header logo upload will be unavailable."
    assert not any("stale upload" in r.message for r in run.records)
    reply = upload(images.png(2, 2))
    assert (reply.status, reply.text) == (500, "Could not store the image")


def test_the_default_directory_when_the_variable_is_empty(agent, engine_socket):
    start_portal_agent(agent, env={"PLOVANE_ASSETS_DIR": ""})
    assert upload(images.png(2, 2)).status == 200
    assert Path("/opt/plovane/assets/header-logo.png").exists()
    assert request("DELETE", LOGO).status == 200


def entry(**overrides) -> dict:
    base = {"ext": "png", "mime": "image/png", "sha256": "ab" * 32, "bytes": 3, "uploaded_at": "2026-01-01T00:00:00+00:00"}
    return {**base, **overrides}


def write_manifest(assets: Path, text: str) -> None:
    assets.mkdir(exist_ok=True)
    (assets / "assets.json").write_text(text)


@pytest.mark.parametrize(
    "text",
    [
        json.dumps({"header-logo": {k: v for k, v in entry().items() if k != "sha256"}}),
        json.dumps({"header-logo": entry(bytes=-1)}),
        json.dumps({"header-logo": entry(bytes=1.5)}),
        '{"header-logo": {"ext": "png", "ext": "png", "mime": "image/png", "sha256": "x", "bytes": 1, "uploaded_at": "t"}}',
        "not json",
    ],
    ids=["no-sha256", "negative-bytes", "fraction-bytes", "repeated-key", "not-json"],
)
def test_an_invalid_manifest_counts_as_empty(portal, assets, text):
    write_manifest(assets, text)
    (assets / "header-logo.png").write_bytes(b"abc")
    mark = portal.mark()
    assert request("GET", LOGO).status == 404
    record = portal.wait_for_log(r"^assets\.json is unreadable \(", since=mark)
    assert record.level == "WARN" and record.message.endswith("); treating as empty.")
    # The next change starts from the empty map.
    assert upload(images.webp_lossy(2, 2)).status == 200
    assert list(manifest(assets)) == ["header-logo"]


def test_a_hand_edited_manifest(portal, assets):
    write_manifest(assets, json.dumps({"header-logo": entry(extra="kept?"), "other": entry(ext="jpg")}))
    (assets / "header-logo.png").write_bytes(b"abc")
    served = request("GET", LOGO)
    assert (served.status, served.body, served.header("ETag")) == (200, b"abc", '"' + "ab" * 32 + '"')
    upload(images.jpeg(2, 2))
    written = manifest(assets)
    assert set(written) == {"header-logo", "other"} and "extra" not in written["header-logo"]


@pytest.mark.parametrize(
    "logo, status, level, message",
    [
        (entry(ext="../../etc/passwd"), 404, "ERROR", 'assets.json names an unsupported extension "../../etc/passwd"; refusing to serve it.'),
        (entry(ext="gif"), 404, "ERROR", 'assets.json names an unsupported extension "gif"; refusing to serve it.'),
        (entry(), 404, "WARN", r'Manifest lists a header logo but "{assets}/header-logo.png" is unreadable: '),
        (entry(mime="image/png\r\nSet-Cookie: x=1"), 500, None, None),
    ],
    ids=["traversing-ext", "gif-ext", "missing-file", "mime-not-a-header"],
)
def test_a_manifest_entry_that_cannot_be_served(portal, assets, logo, status, level, message):
    write_manifest(assets, json.dumps({"header-logo": logo}))
    if logo["mime"] != "image/png":
        (assets / "header-logo.png").write_bytes(b"abc")
    mark = portal.mark()
    reply = request("GET", LOGO)
    assert reply.status == status
    if status == 500:
        assert (reply.body, reply.header_names()) == (b"Failed to build response", ["Content-Length"])
        return
    assert reply.text == "No header logo set"
    record = portal.wait_for_log(re.escape(message.format(assets=assets)).replace(r"\{assets\}", ""), since=mark)
    assert record.level == level


def test_a_stored_logo_over_the_cap_is_not_served(portal, assets):
    write_manifest(assets, json.dumps({"header-logo": entry()}))
    (assets / "header-logo.png").write_bytes(b"\x00" * (LIMIT + 1))
    mark = portal.mark()
    assert request("GET", LOGO).status == 404
    record = portal.wait_for_log(r"^Stored header logo ", since=mark)
    assert (record.level, record.message) == (
        "ERROR",
        f'Stored header logo "{assets}/header-logo.png" is {LIMIT + 1} bytes, over the {LIMIT} byte cap; refusing to serve it.',
    )


def test_a_superseded_file_with_a_bad_extension_is_left_alone(portal, assets, tmp_path):
    outside = tmp_path / "keep.me"
    outside.write_text("precious")
    write_manifest(assets, json.dumps({"header-logo": entry(ext="../keep.me")}))
    assert upload(images.png(2, 2)).status == 200
    assert outside.read_text() == "precious"


@pytest.mark.slow
def test_a_stalled_upload_times_out_and_leaves_no_temp_file(portal, assets):
    data = images.png(2, 2, size=4096)
    with connect(timeout=60) as sock:
        sock.sendall(f"POST {LOGO} HTTP/1.1\r\nHost: d\r\nContent-Length: {len(data)}\r\n\r\n".encode() + data[:2048])
        began = time.monotonic()
        reply = read_reply(sock)
    assert 29 <= time.monotonic() - began <= 40
    assert (reply.status, reply.text) == (408, "Upload timed out")
    assert list(assets.iterdir()) == []
    assert refusal_warning(portal, 0) == "Header logo upload rejected: Stalled"


@pytest.mark.slow
def test_a_stall_after_the_prefix_deletes_the_temp_file(portal, assets):
    data = images.png(2, 2, size=512 * 1024)
    with connect(timeout=60) as sock:
        sock.sendall(f"POST {LOGO} HTTP/1.1\r\nHost: d\r\nContent-Length: {len(data)}\r\n\r\n".encode() + data[:300 * 1024])
        deadline = deadline_after(10)
        while not any(p.name.startswith(".upload.") for p in assets.iterdir()):
            assert time.monotonic() < deadline, "no temp file appeared"
            time.sleep(0.05)
        reply = read_reply(sock)
    assert reply.status == 408
    assert list(assets.iterdir()) == []
