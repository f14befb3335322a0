"""Measures the agent's portal beside nginx; run through bench/portal/run (inside the sandbox)."""

import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "e2e"))

from harness import images  # noqa: E402
from harness.agent import agent_binary, agent_environment, sample_config  # noqa: E402
from harness.portal import built_file, built_tree, client_address, private_memory_kib, request  # noqa: E402
from harness.service_loop import ServiceLoop  # noqa: E402
from harness.sandbox import ENGINE_SOCKET  # noqa: E402
from standins.engine import StandInEngine  # noqa: E402

AGENT_PORT, NGINX_PORT = 8523, 8524
SECONDS = int(os.environ.get("SECONDS_PER_RUN", "3"))
ROUNDS = int(os.environ.get("PORTAL_ROUNDS", "3"))
# wrk connects from one address, which may hold 32 connections of the portal at once.
CLIENTS = (1, 32)


def wait_listening(port: int, timeout: float = 20.0) -> None:
    deadline = time.monotonic() + timeout
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            if time.monotonic() > deadline:
                raise SystemExit(f"nothing listens on {port}")
            time.sleep(0.05)


def start_nginx(root: Path, work: Path) -> subprocess.Popen:
    config = work / "nginx.conf"
    config.write_text(
        f"""daemon off; worker_processes 1; pid {work}/nginx.pid; error_log {work}/error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off; types {{ application/javascript js; application/json json; }}
  client_body_temp_path {work}/body; proxy_temp_path {work}/proxy; fastcgi_temp_path {work}/fastcgi;
  uwsgi_temp_path {work}/uwsgi; scgi_temp_path {work}/scgi;
  server {{ listen 127.0.0.1:{NGINX_PORT}; root {root}; }}
}}
"""
    )
    process = subprocess.Popen(["nginx", "-c", str(config), "-p", str(work)])
    wait_listening(NGINX_PORT)
    return process


def wrk(url: str, clients: int) -> tuple[float, str, str]:
    threads = min(clients, 4)
    out = subprocess.run(
        ["wrk", f"-t{threads}", f"-c{clients}", f"-d{SECONDS}s", "--latency", url],
        capture_output=True, text=True, check=True,
    ).stdout
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out)[1])
    p50 = re.search(r"^\s+50%\s+(\S+)", out, re.M)[1]
    p99 = re.search(r"^\s+99%\s+(\S+)", out, re.M)[1]
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if errors:
        raise SystemExit(f"{url}: {errors[1]} failed requests\n{out}")
    if "Socket errors" in out:
        raise SystemExit(f"{url}: connections failed\n{out}")
    return rate, p50, p99


def median_run(runs: list[tuple[float, str, str]]) -> tuple[float, str, str]:
    """The run with the median rate, with its own latencies."""
    return sorted(runs)[len(runs) // 2]


def load_average() -> float:
    return float(Path("/proc/loadavg").read_text().split()[0])


def resident_kib(pid: int) -> int:
    status = Path(f"/proc/{pid}/status").read_text()
    return int(re.search(r"^VmRSS:\s+(\d+) kB", status, re.M)[1])


def memory_under_idle_connections(pid: int) -> list[tuple[str, int]]:
    samples = [("at rest, after the load runs", resident_kib(pid))]
    idle = []
    for number in range(200):  # from ten clients: one client may hold 32
        sock = socket.create_connection(("127.0.0.1", AGENT_PORT), source_address=(client_address(number % 10), 0))
        sock.sendall(b"GET /state HTTP/1.1\r\nHost: d\r\n\r\n")
        sock.recv(4096)
        idle.append(sock)
    samples.append(("200 idle keep-alive connections from ten clients", resident_kib(pid)))
    slow = socket.create_connection(("127.0.0.1", AGENT_PORT))
    slow.sendall(b"GET /state HTTP/1.1\r\n")
    for second in range(10):
        slow.sendall(b"X-Slow: %d\r\n" % second)
        time.sleep(1)
    samples.append(("same, after 10 s of a trickled header", resident_kib(pid)))
    for sock in [*idle, slow]:
        sock.close()
    time.sleep(1)
    samples.append(("all closed again", resident_kib(pid)))
    return samples


LOGO = "/device-assets/header-logo"


def bystander_ms(rounds: int = 20) -> tuple[float, float]:
    """Median and slowest time of a GET of the page on a fresh connection, in milliseconds; a
    request that gets no answer within 10 s counts as 10 s."""
    times = []
    for _ in range(rounds):
        began = time.monotonic()
        try:
            request("GET", "/", port=AGENT_PORT, timeout=10)
        except OSError:
            pass
        times.append((time.monotonic() - began) * 1000)
    return statistics.median(times), max(times)


def hostile_connections() -> list[socket.socket]:
    """One client opening 512 connections and sending one byte on each."""
    held = []
    for _ in range(512):
        sock = socket.create_connection(("127.0.0.1", AGENT_PORT), source_address=(client_address(0), 0))
        try:
            sock.send(b"G")
        except OSError:
            pass
        held.append(sock)
    return held


def stalled_uploads(count: int, clients: int, sent: int) -> list[socket.socket]:
    """`count` uploads of a 10 MiB image from `clients` clients, each stalled after `sent` bytes."""
    data = images.png(2, 2, size=10 * 1024 * 1024)
    head = f"POST {LOGO} HTTP/1.1\r\nHost: d\r\nContent-Length: {len(data)}\r\n\r\n".encode()
    held = []
    for number in range(count):
        sock = socket.create_connection(("127.0.0.1", AGENT_PORT), source_address=(client_address(number % clients), 0))
        sock.sendall(head + data[:sent])
        held.append(sock)
    return held


def silent_logo_readers() -> list[socket.socket]:
    """80 readers of the 10 MiB logo, from four clients, that read nothing."""
    held = []
    for number in range(80):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.bind((client_address(number % 4), 0))
        sock.connect(("127.0.0.1", AGENT_PORT))
        sock.sendall(f"GET {LOGO} HTTP/1.1\r\nHost: d\r\n\r\n".encode())
        held.append(sock)
    return held


def under_hostile_clients(pid: int) -> list[tuple[str, float, float, int]]:
    """For each hostile client: the bystander's times while it holds on, and the agent's private
    memory once its connections are in place; first without one, last after all have gone."""
    assert request("POST", LOGO, body=images.png(10, 10, size=10 * 1024 * 1024), port=AGENT_PORT).status == 200
    rows = [("none", *bystander_ms(), private_memory_kib(pid))]
    for what, make in (
        ("512 connections from one client, a byte on each", hostile_connections),
        ("40 uploads stalled after 1 KiB, from four clients", lambda: stalled_uploads(40, 4, 1024)),
        ("500 uploads stalled below 256 KiB, from 20 clients", lambda: stalled_uploads(500, 20, 200 * 1024)),
        ("80 readers of a 10 MiB logo that read nothing, from four clients", silent_logo_readers),
    ):
        held = make()
        time.sleep(1)  # the server has taken, refused or answered each of them
        memory = private_memory_kib(pid)
        rows.append((what, *bystander_ms(), memory))
        for sock in held:
            sock.close()
        time.sleep(2)  # connections end; the memory they freed is returned a second after
    rows.append(("all of them gone again", *bystander_ms(), private_memory_kib(pid)))
    return rows


def main() -> None:
    loop = ServiceLoop()
    engine = StandInEngine(ENGINE_SOCKET)
    loop.run(engine.start())
    for i in range(8):
        engine.add_container(f"p{i}", labels={"plv.app.appUrl": f"/app/{i}", "plv.app.isVisible": "true", "plv.app.appName": f"App {i}"})
    work = Path(tempfile.mkdtemp(prefix="portal-bench-"))
    work.chmod(0o755)  # nginx's workers run as an unprivileged user
    (work / "config").mkdir()
    (work / "config" / "default.yml").write_text(sample_config(http_port=AGENT_PORT, device_name="Bench"))
    agent = subprocess.Popen([str(agent_binary())], cwd=work, env=agent_environment(), stderr=subprocess.DEVNULL)
    root = work / "root"
    shutil.copytree(built_tree(), root)
    nginx = start_nginx(root, work)
    try:
        wait_listening(AGENT_PORT)
        (root / "apps").write_bytes(request("GET", "/apps", port=AGENT_PORT).body)
        script = built_file("assets/*.js")
        size = (built_tree() / script.lstrip("/")).stat().st_size
        print("## Portal server beside nginx: requests per second and latency (wrk, loopback)\n")
        print(f"One agent process beside one nginx worker; per row {ROUNDS} rounds of {SECONDS} s each, the agent "
              "and nginx in turn (who goes first alternates), medians (the ratio is the median of the rounds' "
              f"ratios). Shared machine: load average {load_average():.1f} on {os.cpu_count()} processors at the start.\n")
        print("| route | clients | agent req/s | nginx req/s | agent / nginx | agent p50 / p99 | nginx p50 / p99 |")
        print("|---|---|---|---|---|---|---|")
        for route, shown in ((script, f"script module ({size} B)"), ("/apps", "/apps (8 apps, stand-in engine)")):
            for clients in CLIENTS:
                rounds = []
                for number in range(ROUNDS):  # who goes first changes every round
                    order = (AGENT_PORT, NGINX_PORT) if number % 2 == 0 else (NGINX_PORT, AGENT_PORT)
                    runs = {port: wrk(f"http://127.0.0.1:{port}{route}", clients) for port in order}
                    rounds.append((runs[AGENT_PORT], runs[NGINX_PORT]))
                ours, theirs = (median_run([r[side] for r in rounds]) for side in (0, 1))
                ratio = statistics.median(r[0][0] / r[1][0] for r in rounds)
                print(f"| {shown} | {clients} | {ours[0]:.0f} | {theirs[0]:.0f} | {ratio:.2f} "
                      f"| {ours[1]} / {ours[2]} | {theirs[1]} / {theirs[2]} |")
        print("\nnginx serves /apps as a static file of the same bytes; the agent lists the containers for each request.\n")
        print("## Portal server: resident memory of the agent under idle and slow connections\n")
        print("| state | VmRSS (KiB) |")
        print("|---|---|")
        for state, kib in memory_under_idle_connections(agent.pid):
            print(f"| {state} | {kib} |")
        print("\n## Portal server under hostile clients, beside none\n")
        print("A bystander's GET of the page on a fresh connection (20 in a row) while a hostile client holds on, "
              "and the agent's private memory (RssAnon) then; the first row is the same agent without one. "
              "The bounds: 32 connections per client address, 32 uploads read at once (others answered 503 at "
              "once), an upload complete within 90 s, the logo sent from its file in 64 KiB pieces.\n")
        print("| hostile client | bystander p50 ms | bystander max ms | agent RssAnon KiB | beside none KiB |")
        print("|---|---:|---:|---:|---:|")
        rows = under_hostile_clients(agent.pid)
        for what, p50, worst, kib in rows:
            print(f"| {what} | {p50:.1f} | {worst:.1f} | {kib} | {kib - rows[0][3]:+d} |")
    finally:
        nginx.terminate()
        agent.kill()
        nginx.wait()
        agent.wait()
        loop.run(engine.stop())
        loop.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
