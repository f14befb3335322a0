"""The per-program log positions files under /opt/plovane/programs/log_positions, driven through
agent_probe (log-positions get ID, log-positions set ID POSITION): the file's exact form and
modes, which files load, ids that name no file, and a reader that never sees a partial file
while the file is rewritten."""

import json
import os
import shutil
import stat
import threading
from pathlib import Path

import pytest

from harness.probe import run_probe

PROGRAMS_DIR = Path("/opt/plovane/programs")
POSITIONS_DIR = PROGRAMS_DIR / "log_positions"
NEW_FILE = '{"last_position":{},"refresh_tailing":false}'


@pytest.fixture(autouse=True)
def clean_programs_dir():
    shutil.rmtree(PROGRAMS_DIR, ignore_errors=True)
    yield
    shutil.rmtree(PROGRAMS_DIR, ignore_errors=True)


def mode_of(path: Path) -> int:
    return stat.S_IMODE(path.stat().st_mode)


def positions(program: str, position: str, refresh_tailing: bool = False) -> dict:
    """The positions of one program, as the probe prints what it loaded or saved."""
    return {"last_position": {program: {"timestamp": position}}, "refresh_tailing": refresh_tailing}


def positions_file(program: str, position: str, refresh_tailing: bool = False) -> str:
    return json.dumps(positions(program, position, refresh_tailing), separators=(",", ":"))


@pytest.mark.parametrize("umask", [0o000, 0o022, 0o077], ids=lambda u: f"umask-{u:03o}")
def test_first_load_creates_directory_and_empty_file_with_exact_modes(umask):
    run = run_probe("log-positions", "get", "P1", umask=umask)
    assert run.value == json.loads(NEW_FILE)
    assert mode_of(POSITIONS_DIR) == 0o750
    path = POSITIONS_DIR / "P1.json"
    assert mode_of(path) == 0o640
    assert path.read_text() == NEW_FILE
    assert sorted(os.listdir(POSITIONS_DIR)) == ["P1.json"]


def test_set_writes_the_exact_form_and_get_reads_it_back():
    assert run_probe("log-positions", "set", "P1", "1714557541500000").ok
    path = POSITIONS_DIR / "P1.json"
    assert path.read_text() == positions_file("P1", "1714557541500000")
    assert mode_of(path) == 0o640
    assert run_probe("log-positions", "get", "P1").value == positions("P1", "1714557541500000")
    assert run_probe("log-positions", "set", "P1", "1714557541600001").ok
    assert path.read_text() == positions_file("P1", "1714557541600001")


def test_existing_directory_keeps_its_mode():
    POSITIONS_DIR.mkdir(parents=True)
    POSITIONS_DIR.chmod(0o755)
    assert run_probe("log-positions", "set", "P1", "5").ok
    assert mode_of(POSITIONS_DIR) == 0o755


READABLE = {
    "extra-top-level-key": ('{"last_position":{"P1":{"timestamp":"7"}},"refresh_tailing":false,"note":1}', positions("P1", "7")),
    "extra-entry-key": ('{"last_position":{"P1":{"timestamp":"7","x":[]}},"refresh_tailing":false}', positions("P1", "7")),
    "arrays-for-objects": ('[{"P1":["7"]},true]', positions("P1", "7", refresh_tailing=True)),
    "repeated-map-key-later-wins": (
        '{"last_position":{"P1":{"timestamp":"1"},"P1":{"timestamp":"7"}},"refresh_tailing":false}', positions("P1", "7")
    ),
    "white-space": (
        ' \n{ "last_position" : { "P1" : { "timestamp" : "7" } } , "refresh_tailing" : true }\n ',
        positions("P1", "7", refresh_tailing=True),
    ),
    "other-program-only": ('{"last_position":{"P2":{"timestamp":"7"}},"refresh_tailing":false}', positions("P2", "7")),
}


@pytest.mark.parametrize("content, loaded", READABLE.values(), ids=READABLE.keys())
def test_readable_files(content, loaded):
    POSITIONS_DIR.mkdir(parents=True)
    (POSITIONS_DIR / "P1.json").write_text(content)
    assert run_probe("log-positions", "get", "P1").value == loaded


def test_unknown_keys_are_dropped_and_the_flag_kept_by_the_next_save():
    POSITIONS_DIR.mkdir(parents=True)
    path = POSITIONS_DIR / "P1.json"
    path.write_text('{"note":"x","last_position":{"P1":{"timestamp":"1","x":2}},"refresh_tailing":true}')
    assert run_probe("log-positions", "set", "P1", "9").ok
    assert path.read_text() == positions_file("P1", "9", refresh_tailing=True)


UNREADABLE = {
    "no-refresh-tailing": '{"last_position":{"P1":{"timestamp":"7"}}}',
    "no-last-position": '{"refresh_tailing":false}',
    "no-timestamp": '{"last_position":{"P1":{}},"refresh_tailing":false}',
    "timestamp-number": '{"last_position":{"P1":{"timestamp":7}},"refresh_tailing":false}',
    "flag-text": '{"last_position":{},"refresh_tailing":"false"}',
    "repeated-top-level-key": '{"last_position":{},"last_position":{},"refresh_tailing":false}',
    "repeated-timestamp": '{"last_position":{"P1":{"timestamp":"1","timestamp":"2"}},"refresh_tailing":false}',
    "trailing-text": '{"last_position":{},"refresh_tailing":false}x',
    "empty": "",
    "array-too-short": '[{}]',
}


@pytest.mark.parametrize("content", UNREADABLE.values(), ids=UNREADABLE.keys())
def test_unreadable_files_fail_to_load_and_stay_as_they_are(content):
    POSITIONS_DIR.mkdir(parents=True)
    path = POSITIONS_DIR / "P1.json"
    path.write_text(content)
    run = run_probe("log-positions", "get", "P1")
    assert not run.ok, run.describe()
    assert path.read_text() == content


@pytest.mark.parametrize("program", ["a/b", "../P1", "/P1", "P1/"])
@pytest.mark.parametrize("operation", [["get"], ["set", "5"]], ids=["get", "set"])
def test_an_id_with_a_slash_names_no_file(program, operation):
    verb, *rest = operation
    run = run_probe("log-positions", verb, program, *rest)
    assert not run.ok, run.describe()
    assert not PROGRAMS_DIR.exists()


def test_a_reader_never_sees_a_partial_file_while_it_is_rewritten():
    assert run_probe("log-positions", "set", "P1", "1000000").ok
    path = POSITIONS_DIR / "P1.json"
    torn: list[str] = []
    reads = 0
    stop = threading.Event()

    def read_continuously() -> None:
        nonlocal reads
        while not stop.is_set():
            text = path.read_text()
            reads += 1
            try:
                value = json.loads(text)
                int(value["last_position"]["P1"]["timestamp"])
            except (ValueError, KeyError, TypeError):
                torn.append(text)

    probe_failures: list[str] = []

    def get_continuously() -> None:
        while not stop.is_set():
            run = run_probe("log-positions", "get", "P1")
            timestamp = run.value["last_position"].get("P1", {}).get("timestamp", "") if run.ok else ""
            if not timestamp.isdigit():
                probe_failures.append(run.stdout)

    readers = [threading.Thread(target=read_continuously), threading.Thread(target=get_continuously)]
    for reader in readers:
        reader.start()
    try:
        for n in range(1, 101):
            assert run_probe("log-positions", "set", "P1", str(1000000 + n)).ok
    finally:
        stop.set()
        for reader in readers:
            reader.join()
    assert reads > 100
    assert torn == [], f"{len(torn)} of {reads} reads saw a partial file, e.g. {torn[0]!r}"
    assert probe_failures == []
    assert path.read_text() == positions_file("P1", "1000100")
    assert mode_of(path) == 0o640
    assert sorted(os.listdir(POSITIONS_DIR)) == ["P1.json"]
