#!/usr/bin/python3
"""What the random mode's configuration read must report after a stream start
at a requested control rate: the rate reached and the five board results.

Written from the description of the rate choice, independent of the server's
code: the configure clamp (100 .. 108,000 Hz), doubling to at least
13,020.9 Hz, the nearest board-table rate (snapped to 260416.40625 / n first
with the board-type flag), the rate cap, the divisor for the divider search,
and the search itself as a brute force over every (pre-divider, multiplier)
the synthesiser allows (the board tests' reference, clock_divider.py).

Writes clock_results.txt, one line per case:
"requested flag reached multiplier pre-divider divider divisor factor"
(reached as the float32 the host reads, printed in full).

Run with Debian's python3 (numpy): /usr/bin/python3 make_clock_fixtures.py > clock_results.txt
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "board", "data"))
from clock_divider import TABLE, divisor, search  # noqa: E402


def snap(x):
    m = max(x, 10000.0)
    n = max(int(np.floor(260416.40625 / m + 0.5)), 5)
    return 260416.40625 / n


def nearest(x, flag):
    t = snap(x) if flag else x
    best, index = x, 0
    for i, entry in enumerate(TABLE):
        d = abs(t - entry)
        if d < best:
            best, index = d, i
    return TABLE[index]


def case(requested, flag):
    fs = min(max(float(np.float32(requested)), 100.0), 108000.0)
    rate, factor = fs, 1
    while rate < 13020.9:
        rate *= 2.0
        factor *= 2
    board = nearest(rate, flag)
    cap = 52083.29 if flag else 108000.0
    board = min(board, cap)
    a = divisor(board)
    p, m, d = search(board, a)
    reached = np.float32(board / factor)
    return "%r %d %.9g %d %d %d %d %d" % (float(np.float32(requested)), flag, reached, m, p, d, a, factor)


CASES = [
    (50.0, 0), (100.0, 0), (1000.0, 0), (3333.0, 0), (10000.0, 0), (13000.0, 0), (25000.0, 0),
    (40032.0, 0), (50000.0, 0), (60000.0, 0), (108000.0, 0), (200000.0, 0),
    (10000.0, 1), (30000.0, 1), (60000.0, 1), (108000.0, 1),
]

if __name__ == "__main__":
    for r, f in CASES:
        print(case(r, f))
