#!/usr/bin/python3
"""Where the simulated plant of sine_shaker.ini crosses a phase: the
frequency at which the phase of channel 1 less that of channel 2 reaches
-pi/2, from the plant's own section design (../../sim/data/make_plant_response.py,
the plant's formulas evaluated with scipy.signal.freqz) and scipy's brentq.

Writes sine_phase_crossing.txt: "fs target_radians frequency_hz".
Run with Debian's python3 (numpy, scipy) from this folder:
    /usr/bin/python3 make_phase_crossing.py
"""
import configparser
import os
import sys

import numpy as np
from scipy import optimize, signal

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "sim", "data"))
from make_plant_response import section  # noqa: E402

FS = 40000.0
TARGET = -np.pi / 2


def response(cfg, channel, f):
    name = cfg.get("Simulation", "Filter%d" % channel, fallback="default")
    h = 1.0
    for b, a in (section(cfg, name, i, FS) for i in (1, 2)):
        _, hh = signal.freqz(b, a, worN=[f], fs=FS)
        h = h * hh[0]
    return h


def main():
    cfg = configparser.ConfigParser(inline_comment_prefixes=None)
    cfg.optionxform = str.lower
    cfg.read("sine_shaker.ini")
    difference = lambda f: np.angle(response(cfg, 1, f) / response(cfg, 2, f)) - TARGET
    f = optimize.brentq(difference, 150.0, 400.0, xtol=1e-9)
    with open("sine_phase_crossing.txt", "w") as out:
        out.write("%.1f %.17g %.17g\n" % (FS, TARGET, f))


if __name__ == "__main__":
    main()
