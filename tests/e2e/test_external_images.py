"""External container image deployments: the credentials each provider produces (Amazon ECR through
the stand-in ECR, which checks the request's signature), the authenticated pull written by hand to
the engine socket, the anonymous pull through the engine client, the container without binds or
start command, and the failures that leave the old container running."""

import base64
import json
from typing import Any

import pytest

from harness.cloud_driving import OnlineAgent, start_online_agent
from harness.deployments import (  # programs_dir: an autouse fixture
    BUILD, PROGRAM, RECEIVED, STOPPING, build_lines, deploy, programs_dir, statuses)  # noqa: F401
from standins.ecr import ECR_ACCESS_KEY_ID, ECR_SECRET_ACCESS_KEY
from standins.engine import PullReply

ECR_REGISTRY = "123456789012.dkr.ecr.us-east-1.amazonaws.com"
COMPLETED = [("completed", b'{"buildId":"build-0001"}')]
FAILED = [("failed", b'{"buildId":"build-0001"}')]
PULL_FAILED = "Deployment failed. Could not perform external image pull step successfully."


@pytest.fixture
def online(agent, cloud, broker, engine_socket) -> OnlineAgent:
    return start_online_agent(agent, broker)


def external(provider: str, registry: str, credentials: dict[str, str] | None = None, **changes: Any) -> dict[str, Any]:
    source: dict[str, Any] = {
        "provider": provider, "registryHost": registry, "repositoryPath": "team/app", "imageTag": "1",
        "imageReference": f"{registry}/team/app:1",
    }  # fmt: skip
    if credentials is not None:
        source["credentials"] = credentials
    manifest = {
        "deploymentType": "external-container-image",
        "deviceName": "Line 4",
        "buildId": BUILD,
        "program": {"id": PROGRAM, "name": "Vendor app", "imageName": "unused", "environmentVariables": {"TZ": "UTC"}},
        "imageSource": source,
        "accessibility": {"isVisibleOnDeviceAppScreen": False, "appIcon": "icon.svg"},
    }
    manifest.update(changes)
    return manifest


def pulling(reference: str) -> str:
    return f"Pulling external container image {reference}. This may take some time depending on its size."


def ecr_credentials(**changes: str) -> dict[str, str]:
    return {"awsAccountId": "123456789012", "region": "us-east-1", "awsAccessKeyId": ECR_ACCESS_KEY_ID,
            "awsSecretAccessKey": ECR_SECRET_ACCESS_KEY, **changes}  # fmt: skip


def raw_pull_head(reference: str, auth_json: str) -> bytes:
    encoded = reference.replace(":", "%3A").replace("/", "%2F")
    auth = base64.urlsafe_b64encode(auth_json.encode()).decode()
    return (
        f"POST /v1.53/images/create?fromImage={encoded} HTTP/1.1\r\nHost: docker\r\nUser-Agent: plovane-agent\r\n"
        f"X-Registry-Auth: {auth}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
    ).encode()


def assert_deployed_without_bind_or_command(engine_socket, cloud, reference: str) -> None:
    assert build_lines(cloud) == [
        ("info", RECEIVED), ("info", pulling(reference)), ("info", STOPPING),
        ("info", f"Starting container {engine_socket.container(PROGRAM).id} on device."), ("info", "Done."),
    ]  # fmt: skip
    assert statuses(cloud) == COMPLETED
    (create,) = engine_socket.requests_to("POST", "/containers/create")
    assert create.query == [("name", PROGRAM), ("platform", "")]
    assert json.loads(create.body, object_pairs_hook=list) == [
        ("Env", ["TZ=UTC"]),
        ("Image", reference),
        ("Labels", [("plv.app.appIcon", "icon.svg"), ("plv.app.appName", "Vendor app"), ("plv.app.appUrl", "none"),
                    ("plv.app.isVisible", "false")]),
        ("HostConfig", [("NetworkMode", "host"), ("Privileged", True),
                        ("RestartPolicy", [("Name", "always"), ("MaximumRetryCount", 0)])]),
    ]  # fmt: skip
    assert engine_socket.state_of(PROGRAM) == "running"


def test_amazon_ecr_credentials_come_from_a_signed_authorisation_call(online, cloud, engine_socket, ecr):
    reference = f"{ECR_REGISTRY}/team/app:1"
    mark = deploy(online, external("amazon-ecr", ECR_REGISTRY, ecr_credentials()))
    (call,) = ecr.requests
    assert call.signature_valid and call.access_key_id == ECR_ACCESS_KEY_ID
    assert call.header("X-Amz-Target") == "AmazonEC2ContainerRegistry_V20150921.GetAuthorizationToken"
    assert call.header("Content-Type") == "application/x-amz-json-1.1"
    assert json.loads(call.body) == {"registryIds": ["123456789012"]}

    (pull,) = engine_socket.requests_to("POST", "/images/create")
    assert pull.head == raw_pull_head(reference, json.dumps(
        {"password": "ecr-password-1", "serveraddress": ECR_REGISTRY, "username": "AWS"}, separators=(",", ":")))
    assert_deployed_without_bind_or_command(engine_socket, cloud, reference)
    log = online.run.log_text()[online.run.log_text().find("Parsing manifest"):]
    for secret in (ECR_SECRET_ACCESS_KEY, "ecr-password-1", ecr.token):
        assert secret not in log
    assert [r.message for r in online.run.records[mark:] if r.level == "ERROR"] == []


def test_amazon_ecr_in_a_china_region_is_reached_under_its_partitions_domain(online, cloud, engine_socket, ecr_china):
    registry = "123456789012.dkr.ecr.cn-north-1.amazonaws.com.cn"
    deploy(online, external("amazon-ecr", registry, ecr_credentials(region="cn-north-1")))
    (call,) = ecr_china.requests
    assert call.signature_valid and call.refusal is None
    assert call.header("Host") == "api.ecr.cn-north-1.amazonaws.com.cn"
    (pull,) = engine_socket.requests_to("POST", "/images/create")
    assert pull.registry_auth == {"password": "ecr-password-1", "serveraddress": registry, "username": "AWS"}
    assert_deployed_without_bind_or_command(engine_socket, cloud, f"{registry}/team/app:1")


@pytest.mark.parametrize(
    "credentials, answer, text",
    [
        (ecr_credentials(awsSecretAccessKey="not-the-secret"), None,
         "Could not authenticate with Amazon ECR: InvalidSignatureException: The request signature we calculated does "
         "not match the signature you provided. Check your AWS Secret Access Key and signing method. Consult the "
         "service documentation for details."),
        (ecr_credentials(awsAccessKeyId="AKIAUNKNOWN000000000"), None,
         "Could not authenticate with Amazon ECR: UnrecognizedClientException: The security token included in the "
         "request is invalid."),
        (ecr_credentials(), (200, {"authorizationData": []}), "Amazon ECR did not return authorization data."),
        (ecr_credentials(), (200, {"authorizationData": [{"authorizationToken": base64.b64encode(b"AWS:").decode()}]}),
         "Amazon ECR authorization token included an empty username or password."),
        (ecr_credentials(region="us-east-1.evil.example"), None, "imageSource.credentials.region is not a valid AWS region name."),
        (ecr_credentials(awsAccountId=""), None, "imageSource.credentials.awsAccountId is required."),
    ],
    ids=["wrong-secret", "unknown-key", "no-authorization-data", "empty-password", "region-not-a-label", "no-account"],
)
def test_amazon_ecr_failures(online, cloud, engine_socket, ecr, credentials, answer, text):
    engine_socket.add_container(PROGRAM, "running")
    ecr.answer = answer
    mark = deploy(online, external("amazon-ecr", ECR_REGISTRY, credentials))
    assert build_lines(cloud) == [("info", RECEIVED), ("error", f"Deployment failed. {text}")]
    assert statuses(cloud) == FAILED
    assert ("ERROR", text) in [(r.level, r.message) for r in online.run.records[mark:]]
    assert engine_socket.requests_to("POST", "/images/create") == []
    assert engine_socket.state_of(PROGRAM) == "running"
    assert credentials["awsSecretAccessKey"] not in online.run.log_text()
    if "region" in text or "required" in text:
        assert ecr.requests == []


@pytest.mark.parametrize(
    "provider, credentials, auth_json",
    [
        ("azure-container-registry", {"clientId": "app-id-1", "clientSecret": "client-secret-1", "username": "ignored"},
         '{"password":"client-secret-1","serveraddress":"vendor.azurecr.io","username":"app-id-1"}'),
        ("docker-hub", {"username": "hub-user", "accessToken": "hub-token-1"},
         '{"password":"hub-token-1","serveraddress":"https://index.docker.io/v1/","username":"hub-user"}'),
        ("custom", {"username": "robot", "accessToken": "robot-token-1"},
         '{"password":"robot-token-1","serveraddress":"vendor.azurecr.io","username":"robot"}'),
    ],
    ids=["azure", "docker-hub", "custom"],
)
def test_registry_credentials_of_each_provider_go_into_the_raw_pull(online, cloud, engine_socket, provider, credentials, auth_json):
    reference = "vendor.azurecr.io/team/app:1"
    deploy(online, external(provider, "vendor.azurecr.io", credentials))
    (pull,) = engine_socket.requests_to("POST", "/images/create")
    assert pull.head == raw_pull_head(reference, auth_json)
    assert_deployed_without_bind_or_command(engine_socket, cloud, reference)
    secret = credentials.get("clientSecret") or credentials["accessToken"]
    assert secret not in online.run.log_text()


@pytest.mark.parametrize("provider", ["docker-hub", "custom"])
def test_without_credentials_the_engine_client_pulls_anonymously(online, cloud, engine_socket, provider):
    reference = "docker.io/library/busybox:1"
    deploy(online, external(provider, "docker.io/library", None, imageSource={
        "provider": provider, "registryHost": "docker.io", "repositoryPath": "library/busybox", "imageTag": "1",
        "imageReference": reference, "credentials": None}))  # fmt: skip
    (pull,) = engine_socket.requests_to("POST", "/images/create")
    assert pull.query == [("fromImage", reference), ("platform", "")]
    assert pull.header("X-Registry-Auth") is None and pull.header("Connection") != "close"
    assert_deployed_without_bind_or_command(engine_socket, cloud, reference)


EXTERNAL_FAILURES = {
    "no-image-source": (
        {"imageSource": None}, "Deployment failed. External container image manifest did not include image source details."),
    "empty-program-id": (
        {"program": {"id": "", "name": "Vendor app", "imageName": "unused"}},
        "Deployment failed. External container image manifest did not include a program id."),
    "unsupported-provider": (
        {"imageSource": {"provider": "Amazon-ECR", "registryHost": "r", "repositoryPath": "p", "imageTag": "1", "imageReference": "r/p:1"}},
        "Deployment failed. Unsupported external container image provider 'Amazon-ECR'."),
    "missing-access-token": (
        {"imageSource": {"provider": "custom", "registryHost": "r", "repositoryPath": "p", "imageTag": "1", "imageReference": "r/p:1",
                         "credentials": {"username": "robot"}}},
        "Deployment failed. imageSource.credentials.accessToken is required."),
}  # fmt: skip


@pytest.mark.parametrize("changes, line", list(EXTERNAL_FAILURES.values()), ids=list(EXTERNAL_FAILURES))
def test_external_failures_before_the_pull(online, cloud, engine_socket, changes, line):
    engine_socket.add_container(PROGRAM, "running")
    manifest = external("custom", "vendor.example")
    manifest.update({k: v for k, v in changes.items() if v is not None})
    for key in [k for k, v in changes.items() if v is None]:
        del manifest[key]
    deploy(online, manifest)
    assert build_lines(cloud) == [("info", RECEIVED), ("error", line)]
    assert statuses(cloud) == FAILED
    assert engine_socket.requests_to("POST", "/images/create") == []
    assert engine_socket.state_of(PROGRAM) == "running"


@pytest.mark.parametrize("reply", [PullReply.in_stream_error("denied: requested access to the resource is denied"),
                                   PullReply.failure(500, "Get https://vendor.example/v2/: unauthorized")], ids=["in-stream", "status"])
def test_a_failed_external_pull_leaves_the_old_container_running(online, cloud, engine_socket, reply):
    engine_socket.add_container(PROGRAM, "running")
    engine_socket.set_pull_reply(reply)
    deploy(online, external("custom", "vendor.example", {"username": "robot", "accessToken": "robot-token-1"}))
    assert build_lines(cloud) == [("info", RECEIVED), ("info", pulling("vendor.example/team/app:1")), ("error", PULL_FAILED)]
    assert statuses(cloud) == FAILED
    assert engine_socket.requests_to("DELETE", f"/containers/{PROGRAM}") == []
    assert engine_socket.state_of(PROGRAM) == "running"
