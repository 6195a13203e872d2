#!/usr/bin/python3
"""Fixture for the phase-tracking tests: a resonance as a digital biquad
(second-order low-pass, bilinear transform prewarped at its peak) and, for a
few target phases, the frequency at which its phase reaches the target.

Writes phase_track.txt: first line fs b0 b1 b2 a1 a2, then one line per case
"target_radians frequency_hz".

Run with Debian's python3 (numpy, scipy) from this folder:
    /usr/bin/python3 make_phase_track_fixture.py
"""
import numpy as np
from scipy import optimize, signal

fs = 40000.0
f0 = 250.0
q = 5.0
w0 = 2 * np.pi * f0
# Prewarping at f0 keeps the -90 degree point at f0 exactly.
warp = 2 * fs * np.tan(np.pi * f0 / fs) / w0
b, a = signal.bilinear([w0 * w0 * warp**2], [1.0, w0 * warp / q, (w0 * warp) ** 2], fs=fs)
b = b / a[0]
a = a / a[0]


def phase(f):
    _, h = signal.freqz(b, a, worN=[f], fs=fs)
    return np.angle(h[0])


rows = []
for target in (-np.pi / 2, -np.pi / 4, -3 * np.pi / 4):
    f = optimize.brentq(lambda x: phase(x) - target, 20.0, 5000.0, xtol=1e-9)
    rows.append((target, f))

with open("phase_track.txt", "w") as out:
    out.write("%.17g %.17g %.17g %.17g %.17g %.17g\n" % (fs, b[0], b[1], b[2], a[1], a[2]))
    for target, f in rows:
        out.write("%.17g %.17g\n" % (target, f))
