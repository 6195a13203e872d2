#!/usr/bin/env python3
"""Seeds of the DataConnection target that the tests' captured traffic lacks:
field data for replay, sent as the host does it (a reset with the five channel
lengths, the first block of a channel, whole blocks and the last part, blocks
of a resident source, two-half blocks, a retransmission, acknowledgements of
the server's records). Written twice: as sent (mode byte 0) and for the
target's framing repair (mode byte 1). The captured traffic gets mode byte 0
when it is merged. Run from the repository root:
    python3 fuzz/corpus/DataConnection.py
"""
import math
import os
import struct
import zlib

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "DataConnection")


def message(kind, word1, seq, word3, ack, floats=None):
    payload = b""
    if floats is not None:
        data = struct.pack("<%df" % len(floats), *floats)
        payload = data + struct.pack("<I", zlib.crc32(data) & 0xFFFFFFFF)
    words = [kind, word1, seq, word3 & 0xFFFFFFFF, ack, len(payload)]
    check = 0xFFFFFFFF
    for w in words:
        check ^= w
    return struct.pack("<7I", *words, check) + payload


def sine(n, start=0, scale=1.0):
    return [scale * math.sin(0.01 * (start + i)) for i in range(n)]


def lengths(*ls):
    data = struct.pack("<5i", *ls)
    return list(struct.unpack("<5f", data))


window = 40 << 12
replay = b"".join([
    message(0x302, window, 1, 0x55, 0, lengths(3000, 600, 0, 0, 1400000)),
    message(0x308, window | 0, 2, 0, 1, sine(1024)),
    message(0x301, window | 0, 3, 1024, 2, sine(1024, 1024)),
    message(0x381, window | 0, 3, 1024, 2, sine(1024, 1024)),
    message(0x301, window | 0, 4, 2048, 3, sine(952, 2048)),
    message(0x30F, window, 0, 0xFFFFFFFF, 4),
])
resident = b"".join([
    message(0x302, window, 10, 0, 0, lengths(0, 600, 0, 0, 0)),
    message(0x304, window | 1, 11, 0, 0, sine(512)),
    message(0x304, window | 1 | 0x800, 12, 512, 0, sine(88, 512) + sine(88, 512, 0.5)),
    message(0x308, window | 4, 13, 0, 0),
    message(0x301, window | 4 | 0x800, 14, 0, 0, sine(1024) + sine(1024, 0, -1.0)),
])
acks = b"".join(message(0x30F, (w % 41) << 12, 0, 0xFFFFFFFF, a) for a, w in [(1, 40), (5, 0), (3, 7), (40, 80), (0, 40)])

os.makedirs(here, exist_ok=True)
for name, stream in {"replay_stream": replay, "resident_sources": resident, "acknowledgements": acks}.items():
    for mode in (0, 1):
        with open(os.path.join(here, "%s_%d" % (name, mode)), "wb") as f:
            f.write(bytes([mode]) + stream)
