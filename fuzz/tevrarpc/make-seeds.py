#!/usr/bin/env python3
"""Writes the seed corpus for TransactFuzzer (see the script format at the top of it).

corpus/odd-first-read is not made here: it is an input the fuzzer found (an odd first read
followed by a second one), kept as a regression seed.
"""
import os
import struct
import sys

out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus")
os.makedirs(out, exist_ok=True)


def u16(v):
    return struct.pack("<H", v & 0xFFFF)


def read(payload, fail=False):
    return bytes([1 if fail else 0]) + u16(len(payload)) + payload


def ok_write():
    return b"\x00"


def long_response(words, status=0):
    return u16(0) + b"St" + u16(0) + u16(status) + u16(len(words)) + b"".join(u16(w) for w in words)


def short_response(words, status=0):
    return u16(0) + b"st" + u16(0) + u16(status) + b"".join(u16(w) for w in words)


def transact(command=0x1000, param_len=0, flags=1 | 2, chunk_len=0, chunk_count=0):
    return b"\x00" + u16(command) + bytes([param_len, flags]) + u16(chunk_len) + bytes([chunk_count])


def table(page, fmt, ranges):
    body = u16(page) + u16(len(ranges)) + u16(fmt) + u16(0)
    for start, end, word2, name in ranges:
        body += u16(start) + u16(end)
        if fmt == 1:
            body += u16(word2) + b"\xA1" * 6
        body += name.ljust(12, b"\0")[:12]
    return body


def words_of(b):
    return [b[i] | (b[i + 1] << 8) for i in range(0, len(b), 2)]


two = [(0x12, 0x20, 0x301, b"FIRMWARE"), (0x20, 0x100, 0x302, b"SOUND\0xy")]
seeds = {
    "empty-request": transact() + ok_write() + read(short_response([])),
    "params-and-chunks": transact(0x1003, 4, 0, 512, 2) + ok_write() * 3 + read(short_response([1, 2, 3])),
    "long-610": transact() + ok_write()
    + read(long_response(list(range(300)))[:512]) + read(long_response(list(range(300)))[512:]),
    "latch": transact() + b"\xFF" + transact() + ok_write() + read(short_response([])),
    "programmer-format1": b"\x01" + ok_write() + read(long_response(words_of(table(256, 1, two))))
    + b"\x00" + struct.pack("<I", 0x00123456) + ok_write() + read(short_response([]))
    + b"\x01\x03" + ok_write() * 4 + read(short_response([])),
    "programmer-format0": b"\x01" + ok_write() + read(short_response(words_of(table(128, 0, two))))
    + b"\x01" + struct.pack("<I", 0) + ok_write() + read(short_response([]))
    + b"\x00\x01" + b"\x02" + ok_write() + read(short_response([])) + ok_write() + read(short_response([])),
    "programmer-empty": b"\x01" + ok_write() + read(long_response(words_of(table(64, 1, [])))),
}
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
