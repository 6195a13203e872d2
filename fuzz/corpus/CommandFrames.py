"""The frames of the CommandStream target's seeds, shared by the scripts that
write them: the handshake, then command headers (76 bytes, little-endian:
code, request id, payload length, sixteen parameter words) and payloads.
The scripts import it from their own folder, so they run from anywhere.
"""
import os
import struct

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "CommandStream")

HANDSHAKE = struct.pack(">I", 0xEE3E) + bytes(12) + b"DT9837".ljust(32, b"\0")
assert len(HANDSHAKE) == 48


def f32(v):
    """The bits of v as a 32-bit float, for a parameter word."""
    return struct.unpack("<I", struct.pack("<f", v))[0]


def command(code, words=None, payload=b"", rid=[0]):
    """One command: words maps parameter numbers (3 to 18) to their values;
    request ids count up from 1 across the script's run."""
    rid[0] += 1
    w = [0] * 16
    for i, v in (words or {}).items():
        w[i - 3] = v & 0xFFFFFFFF
    return struct.pack("<IIi16I", code, rid[0], len(payload), *w) + payload


def write(name, body):
    """The seed `name`: the handshake, then body."""
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(HANDSHAKE + body)
