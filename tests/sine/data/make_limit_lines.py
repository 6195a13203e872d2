#!/usr/bin/python3
"""Limit-line values at a few frequencies, computed independently of the
server: each law as an interpolation (numpy.interp) in its own coordinates.

law 2: straight line in log level over log frequency
law 4: straight line in level over frequency
law 5: level / frequency straight over frequency, times the frequency
law 6: level / frequency^2 straight over frequency, times the frequency^2
Outside the points the value is 0 (no limit).

Writes limit_lines.txt: one block per line,
  line <law> <n>          then n lines "<frequency> <level>"
  eval <m>                then m lines "<frequency> <value>"
"""
import numpy as np

LINES = [
    (2, [(10.0, 1.0), (100.0, 10.0), (1000.0, 0.5)]),
    (2, [(5.0, 2e-3), (2000.0, 40.0)]),
    (4, [(10.0, 1.0), (100.0, 10.0)]),
    (4, [(20.0, 3.0), (200.0, 1.0), (400.0, 1.0), (900.0, 6.0)]),
    (5, [(10.0, 0.5), (300.0, 30.0)]),
    (6, [(10.0, 0.1), (50.0, 2.0), (500.0, 400.0)]),
]
FREQS = [1.0, 9.99, 10.0, 12.5, 33.0, 55.0, 99.0, 100.0, 150.0, 250.0, 399.0, 650.0, 899.0, 1000.0, 1500.0, 2500.0]


def value(law, pts, l):
    f = np.array([p[0] for p in pts])
    a = np.array([p[1] for p in pts])
    if l < f[0] or l > f[-1]:
        return 0.0
    if law == 2:
        return float(np.exp(np.interp(np.log(l), np.log(f), np.log(a))))
    if law == 4:
        return float(np.interp(l, f, a))
    if law == 5:
        return float(l * np.interp(l, f, a / f))
    if law == 6:
        return float(l * l * np.interp(l, f, a / f**2))
    return 0.0


with open("limit_lines.txt", "w") as out:
    for law, pts in LINES:
        out.write(f"line {law} {len(pts)}\n")
        for f, a in pts:
            out.write(f"{f!r} {a!r}\n")
        out.write(f"eval {len(FREQS)}\n")
        for l in FREQS:
            out.write(f"{l!r} {value(law, pts, l)!r}\n")
