#!/usr/bin/env python3
# Writes the seed inputs of fuzz_chkpt_log into fuzz/corpus/chkpt_log/: checkpoint log entries
# (everything after the file header) with valid checksums, so that the fuzzer starts past them.
import os
import struct
import zlib

ENTRY_MAGIC = 0x4B454E54
CREATE, SAVE, DELETE, PUT, PATCH = 1, 2, 3, 4, 5
FILE_HEADER_BYTES, ENTRY_HEADER_BYTES = 32, 24
REC_BYTES = 1568


def entry(op, recid, data=b""):
    head = struct.pack("<IB3xQII", ENTRY_MAGIC, op, recid, len(data), 0)
    crc = zlib.crc32(data, zlib.crc32(head))
    return struct.pack("<IB3xQII", ENTRY_MAGIC, op, recid, len(data), crc) + data


def record(fill, size=REC_BYTES):
    return bytes((fill + i) & 0xFF for i in range(size))


seeds = {
    "one_record": entry(CREATE, 1) + entry(SAVE, 1, record(1)),
    "created_saved_deleted": entry(CREATE, 1) + entry(CREATE, 2) + entry(SAVE, 2, record(2))
    + entry(DELETE, 1),
    "put_short_and_full": entry(PUT, 5, record(3, 16)) + entry(PUT, 6, record(4)),
    # A save at the file's first entry, then two patches of its image (u64 offset of the image's
    # data, then u16 offset, u16 length and bytes per range).
    "patched": entry(SAVE, 1, record(6))
    + entry(PATCH, 1, struct.pack("<QHH", FILE_HEADER_BYTES + ENTRY_HEADER_BYTES, 10, 4) + b"abcd")
    + entry(PATCH, 1, struct.pack("<QHHHH", FILE_HEADER_BYTES + ENTRY_HEADER_BYTES, 0, 1, 1560, 8)
            + b"z" + b"12345678"),
    "torn_tail": entry(CREATE, 1) + entry(SAVE, 1, record(5))[:100],
}
out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "chkpt_log")
os.makedirs(out, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
