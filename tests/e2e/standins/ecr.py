"""Amazon ECR's GetAuthorizationToken over HTTPS, as the agent reaches it at
api.ecr.{region}.amazonaws.com, or .amazonaws.com.cn in China's regions (the sandbox maps those
names to loopback addresses).

The stand-in checks the request the way the service does: the JSON 1.1 target and content type,
and the Signature Version 4 signature, which it computes again from the request it received and
the secret key it knows for the access key id. A request from an unknown key or with a wrong
signature is refused with the service's error answer. Every request is recorded, with whether its
signature was good, before it is answered.
"""

import base64
import hashlib
import hmac
import json
import time
from dataclasses import dataclass
from datetime import datetime, timedelta, timezone

from aiohttp import web

from harness.pki import ServerCert
from harness.waiting import wait_until
from standins.tls import TlsStandIn

# The key pair the `ecr` fixture's stand-in knows.
ECR_ACCESS_KEY_ID = "AKIAE2EEXAMPLE000001"
ECR_SECRET_ACCESS_KEY = "e2e/ecr+secret/0001EXAMPLEKEY"

TARGET = "AmazonEC2ContainerRegistry_V20150921.GetAuthorizationToken"
CONTENT_TYPE = "application/x-amz-json-1.1"

UNRECOGNIZED = ("UnrecognizedClientException", "The security token included in the request is invalid.")
BAD_SIGNATURE = (
    "InvalidSignatureException",
    "The request signature we calculated does not match the signature you provided. Check your AWS Secret Access Key "
    "and signing method. Consult the service documentation for details.",
)


@dataclass
class EcrRequest:
    headers: list[tuple[str, str]]
    body: bytes
    access_key_id: str | None
    signature_valid: bool
    refusal: str | None  # the error type answered, None for a token
    at: float

    def header(self, name: str) -> str | None:
        return next((v for k, v in self.headers if k.lower() == name.lower()), None)


def _sha256(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def _hmac(key: bytes, text: str) -> bytes:
    return hmac.new(key, text.encode(), hashlib.sha256).digest()


def expected_signature(secret: str, method: str, path: str, headers: list[tuple[str, str]], signed: list[str],
                       body: bytes, amz_date: str, region: str, service: str) -> str:
    """Signature Version 4 of the request as received (no query, an already canonical path)."""
    values: dict[str, list[str]] = {}
    for name, value in headers:
        values.setdefault(name.lower(), []).append(" ".join(value.split()))
    canonical_headers = "".join(f"{name}:{','.join(values.get(name, []))}\n" for name in signed)
    canonical = "\n".join([method, path, "", canonical_headers, ";".join(signed), _sha256(body)])
    scope = f"{amz_date[:8]}/{region}/{service}/aws4_request"
    to_sign = "\n".join(["AWS4-HMAC-SHA256", amz_date, scope, _sha256(canonical.encode())])
    key = _hmac(("AWS4" + secret).encode(), amz_date[:8])
    for part in (region, service, "aws4_request"):
        key = _hmac(key, part)
    return hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest()


class EcrStandIn(TlsStandIn):
    def __init__(self, addr: str, region: str, cert: ServerCert, keys: dict[str, str], password: str = "ecr-password-1"):
        """`keys`: access key id -> secret access key. A good request gets a token for "AWS" and
        `password` (see `token`)."""
        super().__init__(addr, 443, cert)
        self.region = region
        self.domain = "amazonaws.com.cn" if region.startswith("cn-") else "amazonaws.com"
        self.keys = dict(keys)
        self.token = base64.b64encode(f"AWS:{password}".encode()).decode()
        self.answer: tuple[int, dict] | None = None  # when set, every good request gets this instead
        self._requests: list[EcrRequest] = []

    @property
    def requests(self) -> list[EcrRequest]:
        with self._changed:
            return list(self._requests)

    def wait_for_requests(self, count: int = 1, timeout: float = 10.0) -> list[EcrRequest]:
        wait_until(self._changed, lambda: len(self._requests) >= count, timeout, lambda: f"{len(self._requests)} of {count} ECR requests")
        return self.requests[:count]

    def _check(self, request: web.BaseRequest, headers: list[tuple[str, str]], body: bytes) -> tuple[str | None, str | None]:
        """(access key id, refusal type or None)."""
        authorization = request.headers.get("Authorization", "")
        if not authorization.startswith("AWS4-HMAC-SHA256 "):
            return None, "MissingAuthenticationTokenException"
        fields = dict(part.strip().split("=", 1) for part in authorization.removeprefix("AWS4-HMAC-SHA256 ").split(","))
        key_id, date, region, service, terminator = fields["Credential"].split("/")
        signed = fields["SignedHeaders"].split(";")
        if key_id not in self.keys:
            return key_id, UNRECOGNIZED[0]
        amz_date = request.headers.get("X-Amz-Date", "")
        when = datetime.strptime(amz_date, "%Y%m%dT%H%M%SZ").replace(tzinfo=timezone.utc)
        fresh = abs(datetime.now(timezone.utc) - when) < timedelta(minutes=15)
        good = (
            fresh and date == amz_date[:8] and (region, service, terminator) == (self.region, "ecr", "aws4_request")
            and {"host", "x-amz-date"} <= set(signed) and signed == sorted(signed)
            and hmac.compare_digest(fields["Signature"], expected_signature(
                self.keys[key_id], request.method, request.raw_path, headers, signed, body, amz_date, region, service))
        )  # fmt: skip
        return key_id, None if good else BAD_SIGNATURE[0]

    async def _handle(self, request: web.BaseRequest) -> web.StreamResponse:
        body = await request.read()
        headers = [(k.decode("latin-1"), v.decode("latin-1")) for k, v in request.raw_headers]
        key_id, refusal = self._check(request, headers, body)
        if refusal is None and (request.headers.get("X-Amz-Target") != TARGET or request.content_type != CONTENT_TYPE):
            refusal = "UnknownOperationException"
        with self._changed:
            answer = self.answer
            self._requests.append(EcrRequest(headers, body, key_id, refusal is None, refusal, time.monotonic()))
            self._changed.notify_all()
        if refusal is not None:
            message = dict([UNRECOGNIZED, BAD_SIGNATURE]).get(refusal, refusal)
            return _json(400, {"__type": refusal, "message": message})
        if answer is not None:
            return _json(*answer)
        account = json.loads(body)["registryIds"][0]
        return _json(200, {"authorizationData": [{
            "authorizationToken": self.token, "expiresAt": time.time() + 43200,
            "proxyEndpoint": f"https://{account}.dkr.ecr.{self.region}.{self.domain}",
        }]})  # fmt: skip


def _json(status: int, value: dict) -> web.Response:
    return web.Response(status=status, body=json.dumps(value), content_type=CONTENT_TYPE)
