#!/usr/bin/python3
"""References of the shock end-to-end tests, computed independently of the
server.

shock_plant_capture.txt: what each input channel of the simulated plant
gives back for the test's half-sine pulse.

The pulse (at the mode rate) is interpolated to the board rate (ideal
band-limited interpolation, scipy.signal.resample), run through the two
sections of each channel designed from shock_shaker.ini at the board rate
(the section design of tests/sim/data/make_plant_response.py) with
scipy.signal.lfilter, and taken back to the mode rate the same way.

The file holds comment lines, then one line per sample of the capture: the
four channels.

shock_trigger_butter.txt: the trigger filter the level-trigger test sets (a
second-order Butterworth low-pass at 100 Hz at Fs), by scipy.signal.butter:
the numerator line, then the denominator line.
Run with Debian's python3 (numpy, scipy) from this folder:
    /usr/bin/python3 make_shock_fixtures.py
"""
import configparser
import os
import sys

import numpy as np
from scipy import signal

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "sim", "data"))
from make_plant_response import section  # noqa: E402

FS = 10000.0          # mode rate
K = 2                 # board samples per mode sample
PULSE = 60            # half-sine length, samples at FS
AMPLITUDE = 0.5       # volts
CAPTURE = 1024        # samples written
SPAN = 8192           # long enough for every response to die out


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    cfg = configparser.ConfigParser(inline_comment_prefixes=None)
    cfg.optionxform = str.lower
    cfg.read(os.path.join(here, "shock_shaker.ini"))
    i = np.arange(PULSE)
    x = np.zeros(SPAN)
    x[:PULSE] = AMPLITUDE * np.sin(np.pi * (i + 0.5) / PULSE)
    up = signal.resample(x, SPAN * K)
    columns = []
    for ch in range(1, 5):
        name = cfg.get("Simulation", "Filter%d" % ch, fallback="default")
        y = up
        for j in (1, 2):
            b, a = section(cfg, name, j, FS * K)
            y = signal.lfilter(b, a, y)
        columns.append(signal.resample(y, SPAN)[:CAPTURE])
    with open(os.path.join(here, "shock_plant_capture.txt"), "w") as out:
        out.write("# made by make_shock_fixtures.py: half-sine of %d samples at %.1f V, Fs %.0f, board %.0f\n"
                  % (PULSE, AMPLITUDE, FS, FS * K))
        out.write("# channel 1 to 4 per line, one line per captured sample\n")
        for k in range(CAPTURE):
            out.write(" ".join("%.9g" % c[k] for c in columns) + "\n")
    b, a = signal.butter(2, 100.0 / (FS / 2))
    with open(os.path.join(here, "shock_trigger_butter.txt"), "w") as out:
        out.write("# made by make_shock_fixtures.py: Butterworth low-pass, order 2, 100 Hz at Fs %.0f\n" % FS)
        out.write(" ".join(repr(float(v)) for v in b) + "\n")
        out.write(" ".join(repr(float(v)) for v in a) + "\n")


if __name__ == "__main__":
    main()
