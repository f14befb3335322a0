"""Start-up of the shipped binary: the engine socket check, the first reading of the
configuration file, the version line, and staying alive afterwards."""

import calendar
import re
import time

import pytest

from harness.agent import sample_config

CONFIG_ERROR_LINE = re.compile(
    r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ \[Plovane Agent\] ERROR: "
    r"Error: PLV-E10007 - The configuration YAML file is malformed or missing\.$"
)

START_FORMS = [[], ["start"], ["s"], ["start", "extra", "words"], ["s", "version"], ["foo"], ["foo", "v"]]


def assert_config_error(run) -> None:
    assert run.wait_exit() == 1
    assert len(run.stderr_lines) == 1, run.log_text()
    assert CONFIG_ERROR_LINE.match(run.stderr_lines[0]), run.log_text()
    assert run.stdout == ""


def assert_engine_error(run) -> None:
    """Start-up ended at the engine check, before the configuration was read."""
    assert run.wait_exit() not in (0, None)
    assert run.stderr_lines, "no message on standard error"
    assert not any("PLV-E10007" in line for line in run.stderr_lines), run.log_text()
    assert not any("Agent version" in line for line in run.stderr_lines), run.log_text()


@pytest.mark.parametrize("args", START_FORMS, ids=lambda a: " ".join(a) or "no-args")
def test_every_start_form_reads_the_configuration(agent, engine_socket, args):
    assert_config_error(agent(*args))


@pytest.mark.parametrize(
    "files",
    [
        {"config/default.yml": "agent_id: [unclosed\n"},
        {"config/default.yml": 'agent_id: "a"\nagent_secret: "b"\n---\nagent_id: "c"\n'},
        {"config/default.yml": None},
        {"default.yml": sample_config()},
        {"config/default.yaml": sample_config()},
    ],
    ids=["invalid-yaml", "two-documents", "directory", "not-in-config-dir", "yaml-extension"],
)
def test_unusable_configuration_ends_with_coded_error(agent, engine_socket, files):
    assert_config_error(agent(files=files))


@pytest.mark.parametrize("level", ["error", "warn", "info", "debug", "trace", "off", ""])
def test_configuration_error_passes_every_log_threshold(agent, engine_socket, level):
    assert_config_error(agent(env={"LOG_FILTER_LEVEL": level}))


MISSING_SOCKET = "/some/other.sock"


@pytest.mark.parametrize(
    "default_socket, docker_host, config, outcome",
    [
        (True, None, None, "config-error"),
        (False, None, None, "engine-error"),
        (False, None, sample_config(), "engine-error"),
        (False, "existing", None, "config-error"),
        (True, "missing", None, "engine-error"),
        (True, "missing", sample_config(), "engine-error"),
    ],
    ids=[
        "default-socket",
        "no-socket",
        "no-socket-valid-config",
        "docker-host-existing",
        "docker-host-missing",
        "docker-host-missing-valid-config",
    ],
)
def test_engine_socket_is_checked_before_the_configuration(
    agent, start_engine, tmp_path_factory, default_socket, docker_host, config, outcome
):
    if default_socket:
        start_engine()
    env = {}
    if docker_host == "existing":
        other = start_engine(tmp_path_factory.mktemp("engine") / "other.sock")
        env["DOCKER_HOST"] = f"unix://{other.socket_path}"
    elif docker_host == "missing":
        env["DOCKER_HOST"] = f"unix://{MISSING_SOCKET}"
    run = agent(config=config, env=env)
    if outcome == "config-error":
        assert_config_error(run)
    else:
        assert_engine_error(run)


def test_valid_configuration_logs_version_and_keeps_running(agent, engine_socket):
    # A zone far from UTC: the log time must still be UTC.
    run = agent(config=sample_config(), env={"TZ": "PLV-5:45"})
    record = run.wait_for_log(r"^Agent version 1\.0\.26$")
    assert record.level == "INFO"
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ \[Plovane Agent\] INFO: Agent version 1\.0\.26", record.raw_lines[0])
    logged_at = calendar.timegm(time.strptime(record.timestamp, "%Y-%m-%dT%H:%M:%SZ"))
    assert abs(logged_at - time.time()) < 120, f"{record.timestamp} is not the current UTC time"
    run.assert_running(for_seconds=1)
