#!/usr/bin/python3
"""Inverse power gain 1 / |H|^2 of the simulated plant's channel 1 at the
spectral lines of a random test, computed independently of the server: the
plant's sections come from shaker.ini with the simulation's formulas (the
design in tests/sim/data/make_plant_response.py) and are evaluated with
scipy.signal.freqz at the board rate the plant runs at.

Writes random_plant_gain.txt: one line per spectral line
line frequency_hz inverse_power_gain
Run with Debian's python3 (numpy, scipy) from this folder:
    /usr/bin/python3 make_random_plant_gain.py ../../../shaker.ini 10000 1024 20000
(control rate, frame length, board rate); an optional fifth argument names
the output file instead.
"""
import configparser
import os
import sys

import numpy as np
from scipy import signal

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "sim", "data"))
from make_plant_response import section  # noqa: E402


def main():
    ini, fs, n, board = sys.argv[1], float(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
    output = sys.argv[5] if len(sys.argv) > 5 else "random_plant_gain.txt"
    cfg = configparser.ConfigParser(inline_comment_prefixes=None)
    cfg.optionxform = str.lower
    cfg.read(ini)
    name = cfg.get("Simulation", "Filter1", fallback="default")
    lines = np.arange(1, n // 2)
    f = lines * fs / n
    h = np.ones(len(f), dtype=complex)
    for i in (1, 2):
        b, a = section(cfg, name, i, board)
        _, hh = signal.freqz(b, a, worN=f, fs=board)
        h *= hh
    with open(output, "w") as out:
        out.write("# line frequency 1/|H|^2 (channel 1 of %s, control rate %.1f, N %d, board rate %.1f)\n"
                  % (ini.split("/")[-1], fs, n, board))
        for k, fk, g in zip(lines, f, 1.0 / np.abs(h) ** 2):
            out.write("%d %.6f %.9g\n" % (k, fk, g))


if __name__ == "__main__":
    main()
