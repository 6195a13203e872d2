#!/usr/bin/env python3
"""Seeds of the CommandStream target for the sine command set, laid out as a
host sends them: the 48-byte handshake, then 76-byte command headers (code,
request id, payload length, sixteen parameter words w0..w15) each followed by
its payload. The sequences are those of the sine command tests: rate and
lengths, a start, profiles, limit lines, channel set-ups, the reads, and the
stop. Run from the repository root:
    python3 fuzz/corpus/SineSeeds.py
"""
import os
import struct

root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
folder = os.path.join(root, "fuzz", "corpus", "CommandStream")

HANDSHAKE = struct.pack(">I", 0xEE3E) + bytes(12) + b"DT9837".ljust(32, b"\0")
assert len(HANDSHAKE) == 48


def f(v):
    return struct.unpack("<I", struct.pack("<f", v))[0]


class Stream:
    def __init__(self):
        self.data = bytearray(HANDSHAKE)
        self.id = 0

    def command(self, code, words=(), payload=b""):
        self.id += 1
        w = list(words) + [0] * (16 - len(words))
        self.data += struct.pack("<IIi16I", code, self.id, len(payload), *[x & 0xFFFFFFFF for x in w])
        self.data += payload


def profile(points):
    out = b""
    for column, fmt in enumerate("iiffff"):
        out += b"".join(struct.pack("<" + fmt, p[column]) for p in points)
    return out


def line(points):
    return (b"".join(struct.pack("<i", p[0]) for p in points)
            + b"".join(struct.pack("<f", p[1]) for p in points)
            + b"".join(struct.pack("<f", p[2]) for p in points))


def channels(n, given):
    return (b"".join(struct.pack("<i", 1) for _ in range(given))
            + b"".join(struct.pack("<f", 0.5 + i) for i in range(given))
            + b"".join(struct.pack("<f", 2.0) for _ in range(given)))


def write(name, stream):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as out:
        out.write(bytes(stream.data))


# Rate and lengths, a start, and every code of the table with typical words.
s = Stream()
s.command(0x55AA1016, [f(40000.0), 20000, 0, 1024, 256])
s.command(0x55AA1016, [f(5000.0), 1234, 0, 5000, 300])
s.command(0x55AA1017)
s.command(0x55AA1000)
s.command(0x55AA1009, [f(1.0), f(1.0), f(0.5), f(1e20), f(1e20), f(1e20), 1, f(1.0)])
s.command(0x55AA1008, [f(10.0), f(0.001), f(5.0), f(0.8), f(0.9), f(10.0), f(20.0), f(15.0),
                       f(10.0), f(100.0), f(0.5), 1, f(0.0), f(2.0), f(0.1), f(100.0)])
s.command(0x55AA1006, [f(1.0), f(5.0), f(2000.0), 1])
s.command(0x55AA1007, [f(0.5)])
s.command(0x55AA100A)
s.command(0x55AA100B)
s.command(0x55AA1004)
s.command(0x55AA100C)
s.command(0x55AA1015, [4096])
s.command(0x55AA1005)
s.command(0x55AA100D, [0, f(150.0), f(1.0), 1])
s.command(0x55AA1019)
s.command(0x55AA101B)
s.command(0x55AA101C, [f(12.5)])
s.command(0x55AA101D, [0x10202, f(-0.5), f(0.0), 4, f(0.25), 0, 10, 5, f(0.001), f(0.001), f(0.0001), f(0.01)])
s.command(0x55AA101E, [0x32, 1, 0, f(1.5707964), f(0.01), f(0.0), f(0.1), f(0.0), f(1e6)])
s.command(0x55AA1020, [f(90.0), f(0.1), f(10.0), f(5.0), f(50.0), f(4.0), 3])
s.command(0x55AA1003, [1])
s.command(0x55AA1001)
write("sine_command_table", s)

# Profiles and limit lines: accepted, clamped and refused sizes.
s = Stream()
s.command(0x55AA1000)
s.command(0x55AA1002, payload=profile([(2, 60000, 10.0, 1.0, 0.5, 2.0), (0, 0, 1000.0, 1.0, 0.5, 2.0)]))
s.command(0x55AA1002, payload=profile([(4, 100, 50.0 + i, 1.0, 0.5, 2.0) for i in range(2050)]))
s.command(0x55AA1002, payload=profile([(4, 100, 30000.0, 1.0, 0.0, 1e20)] * 3))
s.command(0x55AA1002, payload=bytes(23))
s.command(0x55AA101A, [5, 2, 3], line([(4, 10.0, 1.0), (4, 20.0, 2.0), (4, 30.0, 3.0)]))
s.command(0x55AA101F, [5, 1, 2], line([(2, 10.0, 0.1), (2, 100.0, 0.2)]))
s.command(0x55AA101A, [5, 3, 3], line([(4, 10.0, 1.0)] * 3))
s.command(0x55AA101A, [32, 1, 2], line([(4, 10.0, 1.0)] * 2))
s.command(0x55AA101F, [5, 0, 2], line([(4, 10.0, 1.0)] * 2))
s.command(0x55AA100E, [6, 2, 5, 0, 1, 1, 1, 2, 3, 0, 0, f(2.0), f(1.0), f(1.0), f(1.0)], channels(6, 6))
s.command(0x55AA100E, [6, 0, 1], channels(6, 5))
s.command(0x55AA100E, [40, 1, 0], channels(40, 40))
s.command(0x55AA1015, [0x100001])
s.command(0x55AA1021)
s.command(0x55AAF000)
write("sine_profiles_lines_channels", s)

# Profiles whose tolerances are not finite (refused whole), between two that
# are taken.
nan, inf = float("nan"), float("inf")
s = Stream()
s.command(0x55AA1000)
s.command(0x55AA1002, payload=profile([(4, 30000, 80.0, 2.0, 0.9, 1.1), (0, 0, 110.0, 2.0, 0.9, 1.1)]))
for lower, upper in ((nan, 1.1), (0.9, nan), (inf, 1.1), (0.9, inf), (0.9, -inf), (-inf, 1.1)):
    s.command(0x55AA1002, payload=profile([(4, 30000, 80.0, 2.0, 0.9, 1.1), (0, 0, 110.0, 2.0, lower, upper)]))
s.command(0x55AA1002, payload=profile([(4, 30000, 80.0, 2.0, 0.5, 2.0), (0, 0, 110.0, 2.0, 0.5, 2.0)]))
s.command(0x55AA1001)
write("sine_non_finite_tolerances", s)
