"""Test certificate authorities and server certificates, made with the openssl command.

The agent trusts only `Pki.trusted` (see `Pki.agent_environment`). `Pki.untrusted` is a second,
unrelated CA, and `Pki.mismatched_server_cert` is signed by the trusted CA for another host name:
both exist so that tests can show the agent refuses them.
"""

import secrets
import ssl
import subprocess
from dataclasses import dataclass
from pathlib import Path

MISMATCHED_HOST = "wrong-host.plovane.example"


def _openssl(*args: str) -> None:
    done = subprocess.run(["openssl", *args], capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"openssl {' '.join(args)} failed:\n{done.stderr}")


@dataclass(frozen=True)
class ServerCert:
    host: str
    cert_path: Path
    key_path: Path

    def server_context(self) -> ssl.SSLContext:
        """A TLS server context presenting this certificate, for a stand-in server."""
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.cert_path, self.key_path)
        return context


class CertificateAuthority:
    def __init__(self, directory: Path, name: str):
        self.directory = directory
        self.name = name
        self.cert_path = directory / "ca.pem"
        self.key_path = directory / "ca.key"
        directory.mkdir(parents=True)
        _openssl(
            "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", str(self.key_path), "-out", str(self.cert_path), "-days", "7", "-subj", f"/CN={name}",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign",
        )  # fmt: skip
        self._issued: dict[str, ServerCert] = {}

    def issue(self, host: str) -> ServerCert:
        """A server certificate for `host` (DNS name in the subject alternative name), signed by
        this CA. Issued once per host and reused."""
        if host in self._issued:
            return self._issued[host]
        out = self.directory / host
        out.mkdir()
        key, request, cert, extensions = (out / n for n in ("key.pem", "request.csr", "cert.pem", "ext.cnf"))
        extensions.write_text(
            f"subjectAltName=DNS:{host}\n"
            "basicConstraints=critical,CA:FALSE\n"
            "keyUsage=critical,digitalSignature\n"
            "extendedKeyUsage=serverAuth\n"
        )
        _openssl(
            "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", str(key), "-out", str(request), "-subj", f"/CN={host}",
        )  # fmt: skip
        _openssl(
            "x509", "-req", "-in", str(request), "-CA", str(self.cert_path), "-CAkey", str(self.key_path),
            "-set_serial", f"0x{secrets.token_hex(8)}", "-days", "7", "-extfile", str(extensions), "-out", str(cert),
        )  # fmt: skip
        issued = ServerCert(host, cert, key)
        self._issued[host] = issued
        return issued


class Pki:
    """The run's certificates: made once per test session under `directory`."""

    def __init__(self, directory: Path):
        self.trusted = CertificateAuthority(directory / "trusted", "Plovane E2E Test CA")
        self.untrusted = CertificateAuthority(directory / "untrusted", "Plovane E2E Untrusted CA")
        # SSL_CERT_DIR for the agent: empty, so the system store is never consulted.
        self.empty_cert_dir = directory / "empty-cert-dir"
        self.empty_cert_dir.mkdir()

    def server_cert(self, host: str) -> ServerCert:
        """A certificate the agent accepts for `host`."""
        return self.trusted.issue(host)

    def untrusted_server_cert(self, host: str) -> ServerCert:
        """A certificate for `host` from a CA the agent does not trust."""
        return self.untrusted.issue(host)

    def mismatched_server_cert(self) -> ServerCert:
        """A certificate from the trusted CA for a host name no endpoint uses."""
        return self.trusted.issue(MISMATCHED_HOST)

    def agent_environment(self) -> dict[str, str]:
        """The environment that makes a process trust the test CA and nothing else."""
        return {"SSL_CERT_FILE": str(self.trusted.cert_path), "SSL_CERT_DIR": str(self.empty_cert_dir)}
