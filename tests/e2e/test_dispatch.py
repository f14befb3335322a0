"""Frames on the command link of the shipped agent: envelope forms and decoding errors, the
dispatcher's lines, and which commands are acknowledged (byte for byte, after the command).

Each case pushes its frames and then a sentinel command of an unknown type. Frames are handled
one at a time in order, so once the sentinel's acknowledgement has arrived every effect of the
frames before it is visible: the acknowledgements they got and the lines they logged. Only the
lines of the command link and the dispatcher are compared (LINK_LINE), so that periodic lines of
other tasks can't interleave with them."""

import base64
import json
import re

import pytest

from harness.cloud_link import ack, envelope, payload_of, start_linked_agent, wait_for_messages

UNSUPPORTED = ("ERROR", "A message with an unsupported type arrived.")
SENT_ACK = ("INFO", "Sent ACK for message")
UNDECODABLE = ("INFO", "Unable to decode JSON")
MALFORMED = ("ERROR", "A malformed message arrived.")
BASE64_ERROR = ("INFO", "Error: Message envelope base64 decode error: ")
UTF8_ERROR = ("INFO", "Error: Could not convert decoded bytes to utf8: ")
SENTINEL_ID = "sentinel-0001"
LINK_LINE = re.compile(
    r"^(Unable to decode JSON|Error: .*|Sent ACK for message|Failed to send ACK: .*|A malformed message arrived\."
    r"|A message with an unsupported type arrived\.|Got an advisory to start deployment.*|Parsing manifest.*)$",
    re.DOTALL,
)

UNKNOWN = {"type": "test:unknown-command"}
UNKNOWN_PAYLOAD = payload_of(UNKNOWN)
assert UNKNOWN_PAYLOAD.endswith("="), "the cases below need a payload with padding"


# (frames, expected log lines (level, message or prefix ending in ": "), acknowledged message ids)
CASES = {
    # Accepted envelopes.
    "object-form": ([envelope(UNKNOWN, "CAAQAw==")], [UNSUPPORTED, SENT_ACK], ["CAAQAw=="]),
    "array-form": ([envelope(UNKNOWN, "CAEQBg==", form="array")], [UNSUPPORTED, SENT_ACK], ["CAEQBg=="]),
    "object-extra-members": (
        [json.dumps({"publishTime": "2024-01-01T00:00:00Z", "payload": UNKNOWN_PAYLOAD, "properties": {}, "messageId": "m-x", "key": None})],
        [UNSUPPORTED, SENT_ACK], ["m-x"],
    ),
    "members-reversed": ([json.dumps({"messageId": "m-rev", "payload": UNKNOWN_PAYLOAD})], [UNSUPPORTED, SENT_ACK], ["m-rev"]),
    "white-space-around": (["\n  " + envelope(UNKNOWN, "m-ws") + " \n\t"], [UNSUPPORTED, SENT_ACK], ["m-ws"]),
    "message-id-needing-escapes": ([envelope(UNKNOWN, 'id "quoted" \\ é')], [UNSUPPORTED, SENT_ACK], ['id "quoted" \\ é']),
    # Undecodable envelopes: one line, no acknowledgement.
    "envelope-not-json": (["hello broker"], [UNDECODABLE], []),
    "envelope-without-message-id": ([json.dumps({"payload": UNKNOWN_PAYLOAD})], [UNDECODABLE], []),
    "envelope-without-payload": ([json.dumps({"messageId": "m-1"})], [UNDECODABLE], []),
    "payload-not-a-string": ([json.dumps({"payload": 12, "messageId": "m-1"})], [UNDECODABLE], []),
    "message-id-a-number": ([json.dumps({"payload": UNKNOWN_PAYLOAD, "messageId": 7})], [UNDECODABLE], []),
    "duplicate-member": (
        ['{"payload":"%s","payload":"%s","messageId":"m-1"}' % (UNKNOWN_PAYLOAD, UNKNOWN_PAYLOAD)], [UNDECODABLE], [],
    ),
    "text-after-envelope": ([envelope(UNKNOWN, "m-1") + " trailing"], [UNDECODABLE], []),
    "array-of-one": ([json.dumps([UNKNOWN_PAYLOAD])], [UNDECODABLE], []),
    "array-of-three": ([json.dumps([UNKNOWN_PAYLOAD, "m-1", "extra"])], [UNDECODABLE], []),
    "array-swapped-types": ([json.dumps([1, "m-1"])], [UNDECODABLE], []),
    "envelope-a-string": ([json.dumps("just text")], [UNDECODABLE], []),
    # Payloads that are not standard, padded, canonical base64, or not UTF-8.
    "payload-unpadded": ([json.dumps({"payload": UNKNOWN_PAYLOAD.rstrip("="), "messageId": "m-1"})], [BASE64_ERROR], []),
    "payload-invalid-characters": ([json.dumps({"payload": "!!not base64!!", "messageId": "m-1"})], [BASE64_ERROR], []),
    "payload-url-safe-alphabet": ([json.dumps({"payload": "ab-_", "messageId": "m-1"})], [BASE64_ERROR], []),
    "payload-non-canonical-padding": ([json.dumps({"payload": "QR==", "messageId": "m-1"})], [BASE64_ERROR], []),
    "payload-not-utf8": ([envelope(b'{"type":"test:\xff\xfe"}', "m-1")], [UTF8_ERROR], []),
    # Commands: dispatched, and acknowledged only with a string type other than remove-program.
    "command-not-json": ([envelope("this is not json", "m-1")], [MALFORMED], []),
    "command-text-after-json": ([envelope('{"type":"test:x"} trailing', "m-1")], [MALFORMED], []),
    "command-empty": ([envelope("", "m-1")], [MALFORMED], []),
    "type-a-number": ([envelope({"type": 5}, "m-1")], [], []),
    "type-null": ([envelope({"type": None}, "m-1")], [], []),
    "type-missing": ([envelope({"data": {"programId": "p-1"}}, "m-1")], [], []),
    "command-an-array": ([envelope(["deploy:advise"], "m-1")], [], []),
    "command-a-string": ([envelope('"request:program-overview"', "m-1")], [], []),
    "type-in-other-case": ([envelope({"type": "Request:Remove-Program"}, "m-case")], [UNSUPPORTED, SENT_ACK], ["m-case"]),
    "type-with-extra-members": (
        [envelope({"type": "test:other", "data": [1, 2], "extra": True}, "m-extra")], [UNSUPPORTED, SENT_ACK], ["m-extra"],
    ),
    # Frames other than text are not commands.
    "binary-frame": ([b"\x00binary"], [], []),
}  # fmt: skip


def push(connection, frame: str | bytes) -> None:
    if isinstance(frame, bytes):
        connection.send_binary(frame)
    else:
        connection.send_text(frame)


def handle_and_settle(run, connection, frames):
    """Pushes `frames` and the sentinel; returns the acknowledgements and the log records that
    the frames caused (up to the sentinel's own lines)."""
    mark = run.mark()
    earlier = len(connection.texts())
    for frame in frames:
        push(connection, frame)
    push(connection, envelope({"type": "test:sentinel"}, SENTINEL_ID))
    texts = connection.wait_for_text(ack(SENTINEL_ID))[earlier:-1]
    wait_for_messages(run, SENT_ACK[1], len(texts) + 1, since=mark)
    records = [r for r in run.records[mark:] if LINK_LINE.match(r.message)]
    # The sentinel's lines are the last unsupported-type line and the ACK line after it.
    last = max(i for i, r in enumerate(records) if r.message == SENT_ACK[1])
    unsupported = max(i for i, r in enumerate(records[:last]) if r.message == UNSUPPORTED[1])
    assert [(r.level, r.message) for r in records[unsupported : last + 1]] == [UNSUPPORTED, SENT_ACK]
    return texts, records[:unsupported]


def matches(record, expected) -> bool:
    level, message = expected
    if message.endswith(": "):
        return record.level == level and record.message.startswith(message) and len(record.message) > len(message)
    return record.level == level and record.message == message


@pytest.mark.parametrize("frames, lines, acked", list(CASES.values()), ids=list(CASES))
def test_frame_handling(agent, engine_socket, cloud, broker, frames, lines, acked):
    linked = start_linked_agent(agent, broker)
    acks, records = handle_and_settle(linked.run, linked.connection, frames)
    assert acks == [ack(message_id) for message_id in acked]
    assert len(records) == len(lines) and all(matches(r, e) for r, e in zip(records, lines)), (
        [(r.level, r.message) for r in records], lines
    )


def test_acknowledgement_is_compact_and_exact(agent, engine_socket, cloud, broker):
    linked = start_linked_agent(agent, broker)
    linked.connection.send_text(envelope(UNKNOWN, "CAAQAw=="))
    [frame] = linked.connection.wait_for_texts(1)
    assert frame == '{"ack":true,"messageId":"CAAQAw=="}'
    assert [f.kind for f in linked.connection.frames] == ["text"]


@pytest.mark.parametrize(
    "command, acknowledged",
    [
        ({"type": "request:remove-program", "data": {"programId": "p-e2e-none"}}, False),
        ({"type": "deploy:advise"}, True),
    ],
    ids=["remove-program-never-acknowledged", "deploy-advise-without-data-acknowledged"],
)
def test_acknowledgement_by_command_type(agent, engine_socket, cloud, broker, command, acknowledged):
    linked = start_linked_agent(agent, broker)
    acks, _ = handle_and_settle(linked.run, linked.connection, [envelope(command, "m-typed")])
    assert acks == ([ack("m-typed")] if acknowledged else [])


def test_commands_are_handled_one_at_a_time_in_order(agent, engine_socket, cloud, broker):
    linked = start_linked_agent(agent, broker)
    ids = [f"m-{n:02d}" for n in range(10)]
    for message_id in ids:
        linked.connection.send_text(envelope({"type": f"test:{message_id}"}, message_id))
    assert linked.connection.wait_for_texts(10) == [ack(i) for i in ids]


def test_payload_is_standard_base64_of_the_command(agent, engine_socket, cloud, broker):
    # A command whose standard base64 holds "+" and "/" decodes; the same bytes in the URL-safe
    # alphabet do not (see the table above).
    command = '{"type":"test:>>>???","data":"~~~"}'
    payload = base64.b64encode(command.encode()).decode()
    assert "+" in payload or "/" in payload
    linked = start_linked_agent(agent, broker)
    acks, records = handle_and_settle(linked.run, linked.connection, [json.dumps({"payload": payload, "messageId": "m-b64"})])
    assert acks == [ack("m-b64")]
    assert [(r.level, r.message) for r in records] == [UNSUPPORTED, SENT_ACK]
