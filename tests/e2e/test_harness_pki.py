"""The test PKI does what the TLS tests rely on: a client with the agent's trust settings accepts
the trusted certificate for the sandbox's API host on port 443, and refuses the other two for the
intended reason (so a refusal by the agent can't pass for the wrong cause)."""

import asyncio
import subprocess
import sys

import pytest

from harness.agent import agent_environment

# Verifies like the agent: default verify paths (SSL_CERT_FILE, SSL_CERT_DIR) and the host name.
CLIENT = """
import socket, ssl, sys
host = sys.argv[1]
context = ssl.create_default_context()
try:
    with context.wrap_socket(socket.create_connection((host, 443), timeout=10), server_hostname=host):
        print("verified")
except ssl.SSLCertVerificationError as e:
    print(e.verify_message)
"""


@pytest.mark.parametrize(
    "choose_cert, expected",
    [
        (lambda pki, host: pki.server_cert(host), "verified"),
        (lambda pki, host: pki.untrusted_server_cert(host), "unable to get local issuer certificate"),
        (lambda pki, host: pki.mismatched_server_cert(), "Hostname mismatch"),
    ],
    ids=["trusted", "untrusted-ca", "wrong-host"],
)
def test_agent_trust_settings_verify_only_the_trusted_certificate(
    pki, sandbox, service_loop, stand_in_commands, choose_cert, expected
):
    cert = choose_cert(pki, sandbox.api.host)

    async def serve():
        return await asyncio.start_server(
            lambda r, w: w.close(), sandbox.api.addr, 443, ssl=cert.server_context()
        )

    server = service_loop.run(serve())
    try:
        env = agent_environment(pki.agent_environment(), stand_in_commands.bin_dir)
        done = subprocess.run(
            [sys.executable, "-c", CLIENT, sandbox.api.host], env=env, capture_output=True, text=True, timeout=30
        )
    finally:
        server.close()
        service_loop.run(server.wait_closed())
    assert done.stdout.startswith(expected), done.stdout + done.stderr
