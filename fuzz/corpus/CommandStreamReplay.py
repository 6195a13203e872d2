#!/usr/bin/env python3
"""Seeds of the CommandStream target for the replay mode while it streams:
the handshake, then command headers (76 bytes, little-endian: code, request
id, payload length, sixteen parameter words) and payloads. A start, level
words with rates that are 0, negative or not a number, a negative drive
limit, channel limits, the detector with groups and crossings of 0, a run,
a halt, an alarm reset, status reads and the stop. Run from the repository
root:
    python3 fuzz/corpus/CommandStreamReplay.py
"""
import struct

from CommandFrames import command, f32, write


def level(down, up, limit, run):
    return command(0x55AA4009, {3: f32(down), 4: f32(up), 5: f32(1.4), 8: f32(2.0), 11: f32(limit),
                                12: f32(0.2), 13: f32(0.5), 14: run})


start = command(0x55AA4016, {3: f32(10000.0), 4: 2000, 5: 1024, 6: 512, 7: 512}) + command(0x55AA4000)
playlist = command(0x55AA4020, {3: 1}, struct.pack("<iifq", 1, 0, 0.5, 4096))
run = command(0x55AA4004, {3: 1, 17: 0xFFFFFFFF})

write("replay_stream_levels",
      start + level(0.0, -5.0, 5.0, 1) + level(float("nan"), float("inf"), -1.0, 3) + playlist + run +
      command(0x55AA400C) + command(0x55AA4005) + command(0x55AA401F) + command(0x55AA400C) +
      command(0x55AA4001))
write("replay_stream_limits_sync",
      start + command(0x55AA400E, {3: f32(1.0), 4: f32(0.5)}) +
      command(0x55AA400F, {3: f32(0.0), 4: f32(float("nan"))}) +
      command(0x55AA401E, {3: 1, 4: 1, 7: f32(0.0), 11: f32(-1.0)}) +
      command(0x55AA401A, {3: 0x10000, 4: f32(1.0), 5: f32(1.0), 6: 4, 8: f32(1.1), 9: 0, 10: 0, 11: f32(0.5),
                           13: f32(-1.0)}) +
      level(20.0, 20.0, 5.0, 2) + playlist + run + command(0x55AA400C) + command(0x55AAF000))
