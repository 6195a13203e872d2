#!/usr/bin/python3
"""Response of the simulated plant of replay_shaker.ini (channel 1) at the
lines of a 1,024-point spectrum at 10 kHz, with the plant running at the
board rate of 20 kHz: the plant's sections designed as the simulation's
reference script does (tests/sim/data/make_plant_response.py, bilinear
transform of the analogue sections) and evaluated with scipy.signal.freqz.

Writes replay_plant.txt: one line per spectrum line of the controlled band
(lines 10 to 205, 100 Hz to 2 kHz): "line magnitude phase".
Run with Debian's python3 from this folder:
    /usr/bin/python3 make_replay_plant.py > replay_plant.txt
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
    cfg = configparser.ConfigParser(inline_comment_prefixes=None)
    cfg.optionxform = str.lower
    cfg.read(os.path.join(os.path.dirname(os.path.abspath(__file__)), "replay_shaker.ini"))
    name = cfg.get("Simulation", "Filter1")
    secs = [section(cfg, name, i, FS) for i in (1, 2)]
    print("# line magnitude phase (plant at %.1f Hz, lines of %.6f Hz)" % (FS, DF))
    for k in range(10, 206):
        h = 1.0
        for b, a in secs:
            _, hh = signal.freqz(b, a, worN=[k * DF], fs=FS)
            h = h * hh[0]
        print("%d %.9g %.9g" % (k, abs(h), np.angle(h)))


if __name__ == "__main__":
    main()
