#!/usr/bin/env python3
"""Seeds of the CommandStream target for the shock mode's command class
0x55AA3000: the handshake, then command headers (76 bytes, little-endian:
code, request id, payload length, sixteen parameter words) and payloads.
They cover the configuration with its bounds, every code before a start,
uploads and capture reads at the 32-bit edges, the channel filter with the
channel in the high half, and the stop broadcast. Run from the repository
root:
    python3 fuzz/corpus/CommandStreamShock.py
"""
import struct

from CommandFrames import command, f32, write


def configure(rate, highest, n, b, packet=512):
    return command(0x55AA3017, {3: f32(rate), 4: highest, 5: n, 6: b, 7: packet}) + command(0x55AA3018)


# The configuration rules: clamps, rounding, a rate that is not a number,
# lengths whose rings do not fit, the highest frequency at the 32-bit limits.
write("shock_configuration",
      configure(50.0, 500, 10240, 1024) + configure(200000.0, 500, 0, 10) +
      configure(10000.0, 0x7FFFFFFF, 10240, 1000) + configure(float("nan"), 0x80000000, 2048, 64) +
      configure(100.0, 7, 0x7FFFFFFF, 64) + configure(100.0, 7, 64, 1 << 30) +
      configure(100.0, 7, 134217152, 64))

# Every code of the class before a start (a start is refused here), then the
# result wait and the stop broadcast.
body = command(0x55AA300C) + command(0x55AA3000)
for code in range(0x55AA3001, 0x55AA3026):
    body += command(code, {3: 0, 4: 0, 5: 4})
body += command(0x55AA3024) + command(0x55AAF000)
write("shock_every_code", body)

# Uploads and capture reads whose index or length wrap 32 bits.
floats = struct.pack("<4f", 1.0, -1.0, 0.5, float("inf"))
body = command(0x55AA3000)
for index in (0, 1, 127, 128, 0x20000000, 0x40000000, 0x7FFFFFFF, 0xFFFFFFFF):
    body += command(0x55AA3006, {3: index, 4: 0}, floats)
    body += command(0x55AA3006, {3: index, 4: 1}, floats[:3])
for c, k, n in ((0, 0, 10), (3, 0x7FFFFFF6, 20), (4, 0, 1), (0xFFFFFFFF, 0, 1), (0, 0, 0x40000001),
                (0, 0, 262145), (1, 0xFFFFFFFF, 4)):
    body += command(0x55AA3015, {3: c, 4: k, 5: n})
write("shock_bounds", body)

# Filters, levels, limits and requests, with the channel of 0x55AA3022 in the
# high half of word 3 (0xFFFF must not read as -1).
body = command(0x55AA3000)
for word3 in (0x00000002, 0x00010006, 0x00030007, 0xFFFF0002, 0x00040001, 0x0000FFFF):
    body += command(0x55AA3022, {3: word3, 4: f32(10.0), 5: f32(1.0), 6: f32(1.4142), 7: f32(1.0),
                                 12: f32(1.0)})
body += command(0x55AA3020, {3: 4, 4: f32(500.0), 5: f32(1.0), 12: f32(1.0)})
body += command(0x55AA3020, {3: 0x80000000, 4: f32(float("nan"))})
body += command(0x55AA3009, {3: f32(1.0), 4: f32(-1.0), 5: f32(0.5), 8: f32(-20.0), 12: 1})
body += command(0x55AA3023, {3: 1, 7: f32(-1.0), 11: f32(1.0)})
body += command(0x55AA300E, {3: f32(1.0), 4: f32(float("inf"))})
body += command(0x55AA3004, {3: 1, 4: 0x12345678, 5: 1, 6: f32(2.5)})
body += command(0x55AA301D, {3: 0x7FFFFFFF, 4: 0x80000000, 5: 0xFFFF, 6: f32(-0.5), 7: 1, 8: 9})
body += command(0x55AA301C, {3: 2, 4: 0xFFFFFFFF})
body += command(0x55AA3005) + command(0x55AA301E) + command(0x55AA3021) + command(0x55AA3001)
write("shock_settings", body)
