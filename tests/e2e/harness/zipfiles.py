"""ZIP archives built byte by byte, so that a test can use any compression method (stored,
Deflate, bzip2, Zstandard, which Python's zipfile does not write, or one nobody reads), any entry
name bytes with or without the UTF-8 flag, any entry type (names that climb out, absolute names,
symlinks), a wrong checksum, and a central directory of millions of records."""

import bz2
import struct
import zlib
from dataclasses import dataclass

import zstandard

STORED, IMPLODE, DEFLATE, BZIP2, ZSTANDARD = 0, 6, 8, 12, 93
_VERSION_NEEDED = {STORED: 20, IMPLODE: 10, DEFLATE: 20, BZIP2: 46, ZSTANDARD: 63}
UTF8_NAME = 0x800


@dataclass
class ZipEntry:
    name: str | bytes  # a str is stored as UTF-8, bytes as they are
    data: bytes = b""
    method: int = DEFLATE  # IMPLODE: the data goes in as it is
    symlink: bool = False  # the data is the link's target
    utf8: bool = True  # the UTF-8 flag of the name
    crc: int | None = None  # in place of the data's CRC-32


def _compress(data: bytes, method: int) -> bytes:
    if method in (STORED, IMPLODE):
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
        name = entry.name.encode("utf-8") if isinstance(entry.name, str) else entry.name
        packed = _compress(entry.data, entry.method)
        crc = zlib.crc32(entry.data) if entry.crc is None else entry.crc
        version = _VERSION_NEEDED[entry.method]
        offset = len(body)
        flags = UTF8_NAME if entry.utf8 else 0
        body += struct.pack("<IHHHHHIIIHH", 0x04034B50, version, flags, entry.method, 0, 0x21, crc, len(packed),
                            len(entry.data), len(name), 0) + name + packed
        mode = (0o120777 if entry.symlink else (0o40755 if name.endswith(b"/") else 0o100644)) << 16
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, (3 << 8) | version, version, flags, entry.method, 0,
                               0x21, crc, len(packed), len(entry.data), len(name), 0, 0, 0, 0, mode, offset) + name
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(entries), len(entries), len(central), len(body), 0)
    return bytes(body + central + end)


def repeated_records(records: int, declared_entries: int | None = None) -> bytes:
    """One stored entry listed `records` times in the central directory, under ZIP64 end records
    that declare `declared_entries` entries (all the records by default): a bundle whose
    directory alone is large, about 47 bytes a record."""
    name = b"a"
    crc = zlib.crc32(b"")
    local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, STORED, 0, 0x21, crc, 0, 0, len(name), 0) + name
    record = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, (3 << 8) | 20, 20, 0, STORED, 0, 0x21, crc, 0, 0, len(name), 0,
                         0, 0, 0, 0o100644 << 16, 0) + name
    directory_size = len(record) * records
    entries = records if declared_entries is None else declared_entries
    zip64_at = len(local) + directory_size
    end = (struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, entries, entries, directory_size, len(local))
           + struct.pack("<IIQI", 0x07064B50, 0, zip64_at, 1)
           + struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0))  # fmt: skip
    return local + record * records + end
