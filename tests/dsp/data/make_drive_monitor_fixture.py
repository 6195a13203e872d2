#!/usr/bin/python3
"""Writes drive_monitor_fixture.txt: reference values for the drive monitor's
noise shaping, computed independently with numpy/scipy.

For each configuration: the four sections (Butterworth designs from scipy, the
high-pass numerators from scipy's own high-pass design), the normalisation by
the power model, the exact variance of the shaped noise for a unit level, and
the expected averaged periodogram of the shaped noise for a unit level
(length-256 segments, periodic Hann window, no scaling: E|sum w[n] x[n]
e^(-j 2 pi k n / N)|^2 for k = 0..N/2), obtained by integrating the power
spectrum against the window's kernel on a fine grid.

Run with a Python that has numpy and scipy (Debian: python3-numpy,
python3-scipy):  /usr/bin/python3 make_drive_monitor_fixture.py
The tests only read the text file; they never run this script.

File format as fir_iir_fixtures.txt: '#' lines are comments; each block is a
line "name count" followed by count numbers.
"""
import os
import numpy as np
from scipy import signal

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "drive_monitor_fixture.txt")
N = 256          # periodogram segment length
FINE = 64        # fine-grid points per periodogram bin
blocks = []


def block(name, values):
    values = np.asarray(values, dtype=np.float64).ravel()
    blocks.append((name, values))


def loglog(x, xa, ya, xb, yb):
    return np.exp(np.log(ya) + (np.log(yb) - np.log(ya)) * (np.log(x) - np.log(xa)) / (np.log(xb) - np.log(xa)))


def model_power(fs, f1, f2, f3, f4, m, k, hp2_on, lp1_host):
    X = [f1, f1, f1, f1, f4, f4, f4, f4]
    Y = [2.0 / fs] * 8
    if hp2_on:
        Y[0] *= (f1 / f2) ** (2 * m)
        X[2] = f2
        X[1] = max(0.6666667 * f2, f1)
        Y[1] = loglog(X[1], X[0], Y[0], X[2], Y[2])
        Y[2] = max(Y[2] / 2, np.sqrt(Y[1] * Y[3]))
        X[3] = min(1.5 * f2, f4)
    if lp1_host:
        Y[7] *= (f3 / f4) ** (2 * k)
        X[5] = f3
        X[6] = min(1.5 * f3, f4)
        Y[6] = loglog(X[6], X[5], Y[5], X[7], Y[7])
        Y[5] = max(Y[5] / 2, np.sqrt(Y[4] * Y[6]))
        X[4] = 0.6666667 * f3
        if X[4] < X[3]:
            X[3] = X[4] = np.sqrt(f3 * X[2])
    P = 0.0
    for i in range(7):
        x0, x1, y0, y1 = X[i], X[i + 1], Y[i], Y[i + 1]
        if y0 > 0 and y1 > 0 and x0 < x1:
            p = np.log(y1 / y0) / np.log(x1 / x0)
            c = y0 / x0 ** p
            P += c * np.log(x1 / x0) if p == -1 else c * (x1 ** (p + 1) - x0 ** (p + 1)) / (p + 1)
        else:
            P += (x1 - x0) * (y0 + y1) / 2
    return P


def configuration(name, fs, f1, f2, f3, f4, m, k):
    hp2_on = m in (1, 2) and f2 > f1
    lp1_host = 1 <= k <= 6 and f3 < f4
    sections = [signal.butter(2, 2 * f1 / fs, "high")]
    sections.append(signal.butter(m, 2 * f2 / fs, "high") if hp2_on else None)
    if lp1_host:
        sections.append(signal.butter(k, 2 * f3 / fs))
    else:
        sections.append(signal.butter(6, 2 * 1.2 * f4 / fs) if 1.2 * f4 / fs <= 0.45 else None)
    b, a = signal.butter(6, 2 * f4 / fs)
    P = model_power(fs, f1, f2, f3, f4, m, k, hp2_on, lp1_host)
    sections.append((b / np.sqrt(P), a))
    block(name + "_power", [P])
    for i, s in enumerate(sections):
        if s is None:
            block("%s_num%d" % (name, i), [])
            block("%s_fb%d" % (name, i), [])
        else:
            bb, aa = s
            block("%s_num%d" % (name, i), bb)
            # The feedback as the recursion adds it: w[n] = x[n] + sum c_k w[n-k].
            block("%s_fb%d" % (name, i), np.concatenate(([1.0], -aa[1:])))
    # The chain's response on a fine grid of the whole circle.
    L = N * FINE
    w = 2 * np.pi * np.arange(L) / L
    H = np.ones(L, dtype=complex)
    for s in sections:
        if s is not None:
            H *= signal.freqz(s[0], s[1], worN=w)[1]
    S = np.abs(H) ** 2  # power spectrum of the shaped unit-variance white noise
    block(name + "_variance", [S.mean()])
    win = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(N) / N)
    Wk = np.abs(np.fft.fft(win, L)) ** 2
    # E_k = (1/L) sum_l S_l |W(w_k - w_l)|^2 (circular correlation), k on the coarse bins.
    E = np.real(np.fft.ifft(np.fft.fft(S) * np.fft.fft(Wk))) / L
    block(name + "_periodogram", E[::FINE][: N // 2 + 1])


configuration("band", 10000.0, 20.0, 200.0, 1000.0, 2000.0, 2, 4)
configuration("fallback", 10000.0, 5.0, 50.0, 3000.0, 3000.0, 1, 7)

with open(OUT, "w") as f:
    f.write("# drive monitor references, written by make_drive_monitor_fixture.py (numpy/scipy)\n")
    f.write("# band: fs 10000, f1 20, f2 200 (high-pass 2 order 2), f3 1000 (low-pass 1 order 4), f4 2000\n")
    f.write("# fallback: fs 10000, f1 5, f2 50 (order 1), f3 = f4 = 3000, low-pass 1 order 7\n")
    for name, values in blocks:
        f.write("%s %d\n" % (name, len(values)))
        f.write(" ".join("%.17g" % v for v in values) + "\n")
