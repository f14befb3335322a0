"""The portal in a real browser, served by the agent binary itself: Chromium (driven by
web/test/against-agent.mjs) sees the tiles of the stand-in engine's containers, opens one in the
viewer, and uploads and removes a banner image that reach the asset store. Screenshots are kept in
build/test-logs/portal-browser/."""

import json
import re
import shutil
import subprocess
from pathlib import Path

import pytest
from aiohttp import web

from harness import images
from harness.agent import REPO_ROOT
from harness.portal import PORTAL_PORT, start_portal_agent
from standins.tls import TlsStandIn

CHROMIUM = Path("/usr/bin/chromium")
SCRIPT = REPO_ROOT / "web" / "test" / "against-agent.mjs"
ARTEFACTS = REPO_ROOT / "build" / "test-logs" / "portal-browser"
APP_PORT = 8600


class SampleApp(TlsStandIn):
    """A page for the viewer to show, on its own port, over plain HTTP."""

    methods = "GET"

    def __init__(self) -> None:
        super().__init__("127.0.0.1", APP_PORT, cert=None)

    async def _handle(self, request: web.BaseRequest) -> web.StreamResponse:
        return web.Response(text=f"<!doctype html><h1>{request.path}</h1>", content_type="text/html")


@pytest.fixture
def sample_app(service_loop):
    with service_loop.serving(SampleApp()) as app:
        yield app


def test_home_viewer_and_banner_against_the_agent(agent, engine_socket, sample_app, tmp_path):
    if not CHROMIUM.exists() or shutil.which("node") is None:
        pytest.skip("no chromium or node (scripts/install-deps installs them)")
    for name, url, title in [
        ("p1", f"http://127.0.0.1:{APP_PORT}/line-monitor", "Line monitor"),
        ("p2", f"newtab=1;http://127.0.0.1:{APP_PORT}/vision", "Vision QA"),
        ("p3", "/hidden", "Hidden"),
        ("p4", "none", "Energy meter"),
    ]:
        visible = "false" if title == "Hidden" else "true"
        engine_socket.add_container(
            name, labels={"plv.app.isVisible": visible, "plv.app.appUrl": url, "plv.app.appName": title}
        )
    engine_socket.add_container("by-hand", labels={"maintainer": "someone"})
    assets = tmp_path / "assets"
    run = start_portal_agent(agent, env={"PLOVANE_ASSETS_DIR": str(assets)}, device_name="Assembly line 4")
    banner = tmp_path / "banner.png"
    banner.write_bytes(images.gradient_png(1200, 300))

    titles = json.dumps(["Line monitor", "Vision QA", "Energy meter"])
    done = subprocess.run(
        ["node", str(SCRIPT), f"http://127.0.0.1:{PORTAL_PORT}", str(ARTEFACTS), str(banner), titles],
        capture_output=True,
        text=True,
        timeout=120,
        cwd=REPO_ROOT / "web",
    )
    assert done.returncode == 0, done.stdout + done.stderr
    seen = json.loads(done.stdout.strip().splitlines()[-1])

    assert seen["deviceName"] == "Assembly line 4"
    assert seen["badge"] == "Cloud Offline"  # no cloud: the agent is autonomous
    assert seen["viewerAddress"] == f"http://127.0.0.1:{APP_PORT}/line-monitor"
    assert seen["viewerHeading"] == "/line-monitor"

    stored = run.wait_for_log(r"^Stored header logo: ")
    match = re.fullmatch(r"Stored header logo: (\d+) bytes, image/webp, sha256=([0-9a-f]{64})", stored.message)
    assert match, stored.message
    digest = match[2]
    assert seen["stored"] == {"status": 200, "type": "image/webp", "etag": f'"{digest}"'}
    assert seen["bannerSrc"] == f"/device-assets/header-logo?v={digest}"
    run.wait_for_log(r"^Removed the stored header logo\.$")
    assert seen["afterRemoval"]["status"] == 404
    assert (assets / "assets.json").read_text() == "{}"
    assert sorted(p.name for p in assets.iterdir()) == ["assets.json"]
    for name in ("agent-home", "agent-viewer", "agent-edit-mode", "agent-banner"):
        assert (ARTEFACTS / f"{name}.png").stat().st_size > 0
