#!/usr/bin/python3
"""Reference for the shock trigger filter: a Butterworth low-pass designed by
scipy (bilinear transform with pre-warping) and run by scipy's lfilter.

Writes trigger_filter_fixture.txt: comment lines, the input row (order 0,
cutoff 0, then the 64 input samples: an impulse, silence, a step, a sine
burst), then one row per case: order, cutoff (fraction of the sample rate),
the 64 outputs.
"""
import numpy as np
from scipy import signal

n = 64
x = np.zeros(n)
x[0] = 1.0
x[20:40] = 0.75
x[40:] = 0.5 * np.sin(2 * np.pi * 0.07 * np.arange(n - 40))

cases = [(1, 0.05), (2, 0.1), (4, 0.1), (6, 0.2)]
with open("trigger_filter_fixture.txt", "w") as f:
    f.write("# made by make_trigger_filter_fixture.py\n")
    f.write(" ".join(["0", "0"] + [repr(float(v)) for v in x]) + "\n")
    for order, cutoff in cases:
        b, a = signal.butter(order, 2 * cutoff)
        y = signal.lfilter(b, a, x)
        f.write(" ".join([str(order), repr(cutoff)] + [repr(float(v)) for v in y]) + "\n")
