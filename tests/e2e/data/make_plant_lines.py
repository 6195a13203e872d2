#!/usr/bin/python3
"""Response of the simulated plant of a test's shaker.ini (channel 1) at
lines of a 1,024-point spectrum at 10 kHz, with the plant running at the
board rate of 20 kHz: the plant's sections designed as the simulation's
reference script does (tests/sim/data/make_plant_response.py, bilinear
transform of the analogue sections) and evaluated with scipy.signal.freqz.

Prints one line per spectrum line from FIRST to LAST by STEP:
"line magnitude phase". Run with Debian's python3 from this folder:
    /usr/bin/python3 make_plant_lines.py random_shaker.ini 4 144 2 > random_plant.txt
    /usr/bin/python3 make_plant_lines.py replay_shaker.ini 10 205 1 > replay_plant.txt
(the replay table covers the controlled band, 100 Hz to 2 kHz).
"""
import configparser
import os
import sys

import numpy as np
from scipy import signal

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "sim", "data"))
from make_plant_response import section  # noqa: E402

FS = 20000.0
DF = 10000.0 / 1024.0


def main():
    ini, first, last, step = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    cfg = configparser.ConfigParser(inline_comment_prefixes=None)
    cfg.optionxform = str.lower
    cfg.read(os.path.join(os.path.dirname(os.path.abspath(__file__)), ini))
    name = cfg.get("Simulation", "Filter1")
    secs = [section(cfg, name, i, FS) for i in (1, 2)]
    print("# line magnitude phase (plant at %.1f Hz, lines of %.6f Hz)" % (FS, DF))
    for k in range(first, last + 1, step):
        h = 1.0
        for b, a in secs:
            _, hh = signal.freqz(b, a, worN=[k * DF], fs=FS)
            h = h * hh[0]
        print("%d %.9g %.9g" % (k, abs(h), np.angle(h)))


if __name__ == "__main__":
    main()
