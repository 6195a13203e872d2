#!/usr/bin/env python3
"""Seeds of the CommandStream target for the random mode's tone commands
(class 0x55AA2000): the handshake, then command headers (76 bytes,
little-endian: code, request id, payload length, sixteen parameter words)
and payloads. They cover tone schedule loads with segment counts at and
beyond their bounds, payloads shorter and longer than the count, words that
are not numbers; tone enables with counts outside 0..32; moves of tones
outside 0..31 and to frequencies that are not numbers; bursts with words at
or below 0, huge and not numbers. Run from the repository root:
    python3 fuzz/corpus/CommandStreamRandom.py
"""
import struct

from CommandFrames import command, f32, write


def segments(items):
    return b"".join(struct.pack("<ifff", law, duration, frequency, level)
                    for law, duration, frequency, level in items)


def tone_words(index, count, start_segment=0, start_time=0.0, gain=1.0, down=40.0, up=40.0):
    return {3: index, 4: count, 5: start_segment, 6: f32(start_time), 7: f32(gain), 8: f32(4.0),
            9: f32(10.0), 10: f32(0.1), 11: f32(100.0), 12: f32(down), 13: f32(up)}


# A start (refused or not), then tone schedules: the four laws, the bounds of
# the count (1, 2, 200, 201), a payload shorter and longer than the count,
# start segments and times outside the schedule, indexes outside 0..31, and
# control words that are not numbers or infinite.
four = segments([(0, 1.0, 100.0, 0.5), (1, 0.5, 300.0, 0.2), (2, 2.0, 1000.0, 1.0), (3, 1e-6, 2000.0, 0.1)])
body = command(0x55AA2000)
body += command(0x55AA2019, tone_words(0, 4), four)
body += command(0x55AA2019, tone_words(1, 1), four[:16])
body += command(0x55AA2019, tone_words(2, 2, start_segment=5, start_time=1e30), four[:32])
body += command(0x55AA2019, tone_words(3, 200), segments([(0, 0.01, 50.0 + i, 0.1) for i in range(200)]))
body += command(0x55AA2019, tone_words(4, 201), segments([(1, 0.01, 50.0, 0.1)] * 201))
body += command(0x55AA2019, tone_words(5, 4), four[:40])
body += command(0x55AA2019, tone_words(6, 2), four)
for index in (31, 32, 0xFFFFFFFF, 0x80000000):
    body += command(0x55AA2019, tone_words(index, 2), four[:32])
body += command(0x55AA2019, tone_words(7, 2, start_time=float("nan")), four[:32])
body += command(0x55AA2019, tone_words(8, 2, gain=float("inf"), down=-1.0, up=float("nan")), four[:32])
body += command(0x55AA2019, tone_words(9, 2), segments([(7, float("nan"), float("inf"), -1.0),
                                                        (0, -1.0, 0.0, 0.0)]))
write("random_tone_schedules", body)

# Enables with counts inside and outside 0..32 and every bit pattern, moves
# of tones in and outside 0..31 with rates and targets at their edges, and
# the burst with its words at or below 0, huge and not numbers.
body = command(0x55AA2000)
body += command(0x55AA2019, tone_words(0, 2), four[:32])
for count, bits in ((1, 1), (32, 0xFFFFFFFF), (40, 0xFFFFFFFF), (0xFFFFFFFF, 0), (0, 0xFFFFFFFF),
                    (0x80000000, 1), (3, 0x5)):
    body += command(0x55AA201A, {3: count, 4: bits, 5: bits, 6: bits})
for index, f, level, rate in ((0, 500.0, 0.3, 1.0), (0, float("nan"), 0.3, 1.0), (0, 1e30, 1e-30, 0.0),
                              (1, -1.0, float("inf"), float("nan")), (31, 100.0, 0.1, 1e-30),
                              (32, 100.0, 0.1, 1.0), (0xFFFFFFFF, 100.0, 0.1, 1.0)):
    body += command(0x55AA2020, {3: index, 4: f32(f), 5: f32(level), 6: f32(rate)})
for on, off, up, down in ((0.5, 0.5, 40.0, 40.0), (0.0, 0.5, 40.0, 40.0), (-1.0, 1.0, 1.0, 1.0),
                          (20.0, 5.0, 0.001, 1000.0), (1e30, 1e30, 1e30, 1e30),
                          (float("nan"), 1.0, 40.0, 40.0), (1.0, float("inf"), 40.0, 40.0),
                          (1e-9, 1e-9, 1e-9, 1e-9)):
    body += command(0x55AA2024, {3: f32(on), 4: f32(off), 5: f32(up), 6: f32(down)})
body += command(0x55AA200C) + command(0x55AA2001)
write("random_tone_enables_moves_bursts", body)
