#!/usr/bin/python3
"""Writes the reference vectors of the FFT, window and clipping tests.

Run with Debian's python3 (python3-numpy, python3-scipy) from this folder:
    /usr/bin/python3 make_fixtures.py
The values come from numpy/scipy, or from a direct double-precision numpy
rendering of the closed forms where no library routine exists; never from the
C++ code. The tests read the files and never run Python.
"""
import numpy as np
import scipy
import scipy.signal.windows as sw

HERE = __import__("os").path.dirname(__import__("os").path.abspath(__file__))


def write(name, header, rows):
    with open(f"{HERE}/{name}", "w") as f:
        f.write(f"# {header}\n# numpy {np.__version__}, scipy {scipy.__version__}; made by make_fixtures.py\n")
        for r in rows:
            f.write(" ".join("%.9g" % v for v in np.atleast_1d(r)) + "\n")


# --- real FFT ---------------------------------------------------------------
# rfft_N.txt: N samples x[n] (float32), then X[k] = rfft(x) as "re im" for
# k = 0..N/2 (natural order, numpy's sign convention, no scaling).
rng = np.random.default_rng(20261216)
for n in (4, 8, 16, 32, 64, 128, 1024, 2048):
    x = rng.standard_normal(n).astype(np.float32)
    X = np.fft.rfft(x.astype(np.float64))
    rows = [[v] for v in x] + [[c.real, c.imag] for c in X]
    write(f"rfft_{n}.txt", f"rfft N={n}: {n} samples, then {n // 2 + 1} bins re im", rows)
