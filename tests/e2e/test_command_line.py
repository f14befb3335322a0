"""The one-shot forms of the command line: version and help. Neither starts the agent, so they
work without an engine socket and without (or with a broken) configuration file."""

import re

import pytest

VERSION_TEXT = "1.0.26\nvariant: base+quellmoor\ncapabilities: quellmoor\n"

BROKEN_CONFIG = "agent_id: [unclosed\n"

WORKING_DIRECTORIES = pytest.mark.parametrize("config", [None, BROKEN_CONFIG], ids=["no-config", "broken-config"])


@WORKING_DIRECTORIES
@pytest.mark.parametrize(
    "args", [["version"], ["v"], ["version", "extra", "words"], ["v", "start"]], ids=lambda args: " ".join(args)
)
def test_version_prints_exactly_three_lines(agent, config, args):
    run = agent(*args, config=config)
    assert run.wait_exit() == 0
    assert run.stdout == VERSION_TEXT
    assert run.stderr_lines == []


APPLICATION_HELP = [
    "Plovane Agent",
    "Remote management agent for the Plovane service",
    r"\bstart\b",
    r"\bs\b",
    "Starts the agent",
    r"\bversion\b",
    r"\bv\b",
    "Returns the current version",
]
START_HELP = ["Starts the agent"]
VERSION_HELP = ["Returns the current version"]


@WORKING_DIRECTORIES
@pytest.mark.parametrize(
    "args, expected, unexpected",
    [
        (["-h"], APPLICATION_HELP, []),
        (["--help"], APPLICATION_HELP, []),
        (["foo", "--help"], APPLICATION_HELP, []),
        (["start", "-h"], START_HELP, VERSION_HELP),
        (["s", "extra", "--help"], START_HELP, VERSION_HELP),
        (["version", "-h"], VERSION_HELP, START_HELP + ["variant:"]),
        (["v", "--help"], VERSION_HELP, START_HELP + ["variant:"]),
    ],
    ids=["-h", "--help", "foo --help", "start -h", "s extra --help", "version -h", "v --help"],
)
def test_help_prints_help_and_starts_nothing(agent, config, args, expected, unexpected):
    run = agent(*args, config=config)
    assert run.wait_exit() == 0
    for pattern in expected:
        assert re.search(pattern, run.stdout), f"{pattern!r} missing from:\n{run.stdout}"
    for pattern in unexpected:
        assert not re.search(pattern, run.stdout), f"{pattern!r} unexpected in:\n{run.stdout}"
    assert run.stderr_lines == []
