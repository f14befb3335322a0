"""Image files for upload tests, built byte by byte: their headers are what the server reads."""

import struct
import zlib


def png(width: int, height: int, size: int | None = None) -> bytes:
    """A PNG of that size in pixels (transparent); `size` pads it after IEND to that many bytes."""

    def chunk(kind: bytes, data: bytes) -> bytes:
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    rows = b"".join(b"\x00" + b"\x00" * 4 * width for _ in range(min(height, 64))) if width <= 4096 else b""
    data = (
        b"\x89PNG\r\n\x1a\n"
        + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
        + chunk(b"IDAT", zlib.compress(rows))
        + chunk(b"IEND", b"")
    )
    return pad(data, size)


def jpeg(width: int, height: int, leading_segments: int = 0) -> bytes:
    """A JPEG head: SOI, JFIF, `leading_segments` 64 KiB comment segments, then the frame header."""
    app0 = b"\xff\xe0" + struct.pack(">H", 16) + b"JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00"
    comments = (b"\xff\xfe" + struct.pack(">H", 65535) + b"c" * 65533) * leading_segments
    sof0 = b"\xff\xc0" + struct.pack(">HBHHB", 17, 8, height, width, 3) + b"\x01\x22\x00\x02\x11\x01\x03\x11\x01"
    return b"\xff\xd8" + app0 + comments + sof0 + b"\x00" * 64 + b"\xff\xd9"


def webp_lossy(width: int, height: int) -> bytes:
    frame = b"\x00\x00\x00" + b"\x9d\x01\x2a" + struct.pack("<HH", width, height) + b"\x00" * 16
    return riff(b"VP8 " + struct.pack("<I", len(frame)) + frame)


def webp_lossless(width: int, height: int) -> bytes:
    bits = (width - 1) | ((height - 1) << 14)
    frame = b"\x2f" + struct.pack("<I", bits) + b"\x00" * 16
    return riff(b"VP8L" + struct.pack("<I", len(frame)) + frame)


def webp_extended(width: int, height: int) -> bytes:
    frame = b"\x00\x00\x00\x00" + (width - 1).to_bytes(3, "little") + (height - 1).to_bytes(3, "little")
    return riff(b"VP8X" + struct.pack("<I", len(frame)) + frame + b"\x00" * 16)


def riff(payload: bytes) -> bytes:
    return b"RIFF" + struct.pack("<I", len(payload) + 4) + b"WEBP" + payload


def gif() -> bytes:
    return b"GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff!\xf9\x04\x01\x00\x00\x00\x00,\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02D\x01\x00;"


def pad(data: bytes, size: int | None) -> bytes:
    if size is None:
        return data
    assert size >= len(data)
    return data + b"\x00" * (size - len(data))


def gradient_png(width: int, height: int) -> bytes:
    """An opaque RGB PNG with a diagonal colour gradient, for a browser to decode."""

    def chunk(kind: bytes, data: bytes) -> bytes:
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    rows = bytearray()
    for y in range(height):
        rows.append(0)
        for x in range(width):
            t = (x + y) / (width + height)
            rows += bytes((int(29 + t * 216), int(78 + t * 80), int(216 - t * 205)))
    return (
        b"\x89PNG\r\n\x1a\n"
        + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
        + chunk(b"IDAT", zlib.compress(bytes(rows)))
        + chunk(b"IEND", b"")
    )
