"""ZIP archives built byte by byte, so that a test can use any compression method (stored,
Deflate, bzip2, Zstandard, which Python's zipfile does not write) and any entry name or type
(names that climb out, absolute names, symlinks)."""

import bz2
import struct
import zlib
from dataclasses import dataclass

import zstandard

STORED, DEFLATE, BZIP2, ZSTANDARD = 0, 8, 12, 93
_VERSION_NEEDED = {STORED: 20, DEFLATE: 20, BZIP2: 46, ZSTANDARD: 63}


@dataclass
class ZipEntry:
    name: str
    data: bytes = b""
    method: int = DEFLATE
    symlink: bool = False  # the data is the link's target


def _compress(data: bytes, method: int) -> bytes:
    if method == STORED:
        return data
    if method == DEFLATE:
        compressor = zlib.compressobj(9, zlib.DEFLATED, -15)
        return compressor.compress(data) + compressor.flush()
    if method == BZIP2:
        return bz2.compress(data)
    if method == ZSTANDARD:
        return zstandard.ZstdCompressor().compress(data)
    raise ValueError(f"unknown method {method}")


def build_zip(entries: list[ZipEntry]) -> bytes:
    """The archive's bytes: local headers and data, then the central directory."""
    body = bytearray()
    central = bytearray()
    for entry in entries:
        name = entry.name.encode("utf-8")
        packed = _compress(entry.data, entry.method)
        crc = zlib.crc32(entry.data)
        version = _VERSION_NEEDED[entry.method]
        offset = len(body)
        flags = 0x800  # UTF-8 names
        body += struct.pack("<IHHHHHIIIHH", 0x04034B50, version, flags, entry.method, 0, 0x21, crc, len(packed),
                            len(entry.data), len(name), 0) + name + packed
        mode = (0o120777 if entry.symlink else (0o40755 if entry.name.endswith("/") else 0o100644)) << 16
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, (3 << 8) | version, version, flags, entry.method, 0,
                               0x21, crc, len(packed), len(entry.data), len(name), 0, 0, 0, 0, mode, offset) + name
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(entries), len(entries), len(central), len(body), 0)
    return bytes(body + central + end)
