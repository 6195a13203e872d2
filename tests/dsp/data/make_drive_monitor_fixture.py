#!/usr/bin/python3
"""Writes drive_monitor_fixture.txt: reference values for the drive monitor's
noise shaping, computed independently with numpy/scipy.

For each configuration: the four filters as scipy second-order sections
(Butterworth designs, output='sos'; the high-pass numerators from scipy's own
high-pass design), the normalisation by the power model, the exact variance of
the shaped noise for a unit level, and
the expected averaged periodogram of the shaped noise for a unit level
(length-256 segments, periodic Hann window, no scaling: E|sum w[n] x[n]
e^(-j 2 pi k n / N)|^2 for k = 0..N/2), obtained by integrating the power
spectrum against the window's kernel on a fine grid.

For corners far below the rate (held_noise): the output itself, sample for
sample, for the monitor's sign sequence at a held level, filtered by scipy's
sosfilt, and the RMS of the second half of the run.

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


def sections_of(fs, f1, f2, f3, f4, m, k):
    """The four filters as scipy second-order-section arrays (None when off),
    the last one normalised by the power model, and the model's power."""
    hp2_on = m in (1, 2) and f2 > f1
    lp1_host = 1 <= k <= 6 and f3 < f4
    sections = [signal.butter(2, 2 * f1 / fs, "high", output="sos")]
    sections.append(signal.butter(m, 2 * f2 / fs, "high", output="sos") if hp2_on else None)
    if lp1_host:
        sections.append(signal.butter(k, 2 * f3 / fs, output="sos"))
    else:
        sections.append(signal.butter(6, 2 * 1.2 * f4 / fs, output="sos") if 1.2 * f4 / fs <= 0.45 else None)
    lp2 = signal.butter(6, 2 * f4 / fs, output="sos")
    P = model_power(fs, f1, f2, f3, f4, m, k, hp2_on, lp1_host)
    lp2[0, :3] /= np.sqrt(P)
    sections.append(lp2)
    return sections, P


def configuration(name, fs, f1, f2, f3, f4, m, k):
    sections, P = sections_of(fs, f1, f2, f3, f4, m, k)
    block(name + "_power", [P])
    for i, s in enumerate(sections):
        # Per stage: b0 b1 b2 a0 a1 a2 as scipy gives them (a with the sign
        # of the difference equation: y[n] = ... - a1 y[n-1] - a2 y[n-2]).
        block("%s_sos%d" % (name, i), [] if s is None else s)
    # The chain's response on a fine grid of the whole circle.
    L = N * FINE
    w = 2 * np.pi * np.arange(L) / L
    H = np.ones(L, dtype=complex)
    for s in sections:
        if s is not None:
            H *= signal.sosfreqz(s, worN=w)[1]
    S = np.abs(H) ** 2  # power spectrum of the shaped unit-variance white noise
    block(name + "_variance", [S.mean()])
    win = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(N) / N)
    Wk = np.abs(np.fft.fft(win, L)) ** 2
    # E_k = (1/L) sum_l S_l |W(w_k - w_l)|^2 (circular correlation), k on the coarse bins.
    E = np.real(np.fft.ifft(np.fft.fft(S) * np.fft.fft(Wk))) / L
    block(name + "_periodogram", E[::FINE][: N // 2 + 1])


def signs(seed, count):
    """The sign generator's draws (values 0..32767): x := x * 1103515245 +
    12345 modulo 2^32, draw (x >> 16) & 0x7fff; a draw below 16383 is minus."""
    out = np.empty(count, dtype=np.int64)
    x = seed
    for i in range(count):
        x = (x * 1103515245 + 12345) & 0xFFFFFFFF
        out[i] = (x >> 16) & 0x7FFF
    return np.where(out < 16383, -1.0, 1.0)


def held_noise(name, fs, f1, f2, f3, f4, m, k, level, seed, block_len, total, picks):
    """The monitor's output for a schedule without ramp-up that holds `level`:
    the first block rises linearly to the level (step level / block_len per
    sample, summed), then the level stays. The raw samples are the signs above
    times the level, shaped by scipy's sosfilt through the four filters.
    Writes `picks` samples spread over the run, their indices, and the RMS of
    the second half of the run."""
    sections, _ = sections_of(fs, f1, f2, f3, f4, m, k)
    lev = np.full(total, float(level))
    step = level / block_len
    acc = 0.0
    for i in range(block_len):
        acc += step
        lev[i] = acc
    x = signs(seed, total) * lev
    for s in sections:
        if s is not None:
            x = signal.sosfilt(s, x)
    idx = np.linspace(block_len, total - 1, picks).astype(np.int64)
    block(name + "_index", idx)
    block(name + "_out", x[idx])
    block(name + "_rms", [np.sqrt(np.mean(x[total // 2:] ** 2))])


configuration("band", 10000.0, 20.0, 200.0, 1000.0, 2000.0, 2, 4)
configuration("fallback", 10000.0, 5.0, 50.0, 3000.0, 3000.0, 1, 7)
# Corners far below the rate, where a sixth-order recursion in one piece is
# unstable: 1-5 Hz at 108 kHz and 10 kHz, 2-20 Hz at 40 kHz, and a band with
# both extra sections from 1 Hz at 108 kHz.
held_noise("low108", 108000.0, 1.0, 1.0, 5.0, 5.0, 0, 0, 0.5, 12345, 1080, 1 << 22, 256)
held_noise("low10k", 10000.0, 1.0, 1.0, 5.0, 5.0, 0, 0, 0.5, 777, 250, 1 << 20, 256)
held_noise("low40k", 40000.0, 2.0, 2.0, 20.0, 20.0, 0, 0, 0.5, 99, 400, 1 << 21, 256)
held_noise("band108", 108000.0, 1.0, 2.0, 50.0, 100.0, 2, 4, 0.5, 4242, 1080, 1 << 21, 256)

with open(OUT, "w") as f:
    f.write("# drive monitor references, written by make_drive_monitor_fixture.py (numpy/scipy)\n")
    f.write("# band: fs 10000, f1 20, f2 200 (high-pass 2 order 2), f3 1000 (low-pass 1 order 4), f4 2000\n")
    f.write("# fallback: fs 10000, f1 5, f2 50 (order 1), f3 = f4 = 3000, low-pass 1 order 7\n")
    f.write("# held noise (name fs f1 f2 f3 f4 m k level seed block total): see held_noise() and its calls\n")
    for name, values in blocks:
        f.write("%s %d\n" % (name, len(values)))
        f.write(" ".join("%.17g" % v for v in values) + "\n")
