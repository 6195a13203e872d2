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


# --- windows ------------------------------------------------------------------
# windows_N.txt: one row per window type: type, N, then the N values, peak
# normalised (divided by the largest of the eight central values).
PI = np.pi


def parzen_half_width(n):
    # Parzen window with half-width (N-1)/2 (scipy's parzen uses N/2).
    m = np.abs(np.arange(n) - (n - 1) / 2)
    u = m / ((n - 1) / 2)
    return np.where(m <= (n - 1) / 4, 1 - 6 * u**2 * (1 - u), 2 * (1 - u) ** 3)


def tapered(n):
    w = np.ones(n)
    t = min(128, n // 2)
    k = np.arange(t)
    w[k] = (k + 1) / 128
    w[n - 1 - k] = (k + 1) / 128
    return w


def exp_semicircle(n, b):
    h = n // 2
    a = np.abs(np.arange(n) - (n - 1) / 2) / (h - 0.5)
    return np.exp(b / 2 * np.sqrt(np.clip(1 - a**2, 0, None)))


def chebyshev_polynomial(n, g):
    # T_n(g) for any real g, n even.
    g = np.asarray(g, dtype=float)
    inside = np.abs(g) <= 1
    return np.where(inside, np.cos(n * np.arccos(np.clip(g, -1, 1))),
                    np.cosh(n * np.arccosh(np.maximum(np.abs(g), 1))))


def chebyshev_spectral(n, att):
    # Window from a Chebyshev polynomial sampled on the frequency grid (the
    # angle step carries the factor x0), made real by numpy's inverse FFT;
    # sample 0 is set to 0.
    h = n // 2
    r = 10 ** (att / 20)
    x0 = np.cosh(np.arccosh(r) / n)
    k = np.arange(h + 1)
    spectrum = chebyshev_polynomial(n, x0 * np.cos(x0 * PI / n * k)) * (-1.0) ** k
    w = np.fft.irfft(spectrum.astype(np.float32).astype(np.float64), n)
    w[0] = 0
    return w


def chebyshev_sum(n, x):
    # Window whose samples are the cosine coefficients of
    # F(theta) = T_0(u) + 2 sum_{k=1..h} T_k(u), u = (g - 1) + g cos(theta):
    # F is a trigonometric polynomial of degree h, so an FFT of F on a grid of
    # more than 2h points gives the coefficients exactly (S[j] = half the
    # cos(j theta) coefficient for j >= 1). Sample h - 1 +- j holds S[j];
    # the last sample holds S[h].
    h = n // 2
    M = n - 1
    g = (np.cos(2 * PI / M) + 1) / (np.cos(2 * PI * x / M) + 1)
    K = 4 * h + 8
    theta = 2 * PI * np.arange(K) / K
    u = (g - 1) + g * np.cos(theta)
    coeffs = np.full(h + 1, 2.0)
    coeffs[0] = 1.0
    F = np.polynomial.chebyshev.chebval(u, coeffs)
    c = np.fft.rfft(F).real / K  # c[j] = S[j] for j >= 1, c[0] = S[0]
    S = c[: h + 1]
    w = np.empty(n)
    j = np.arange(h + 1)
    w[h - 1 + j] = S
    j = np.arange(1, h)
    w[h - 1 - j] = S[j]
    return w


def window(n, t):
    i = np.arange(n)
    M = n - 1
    if t == 0 or not 1 <= t <= 41:
        return sw.blackman(n)
    if t == 1:
        return sw.general_hamming(n, 0.546)
    if t == 2:
        return sw.hann(n)
    if t == 3:
        return sw.lanczos(n)
    if t == 4:
        return parzen_half_width(n)
    if t == 5:
        return np.bartlett(n + 2)[1:-1]
    if t == 6:
        return tapered(n)
    if t == 7:
        return sw.boxcar(n)
    if t <= 21:
        return exp_semicircle(n, t - 7)
    if t <= 32:
        return chebyshev_spectral(n, 40 + 10 * (t - 22))
    return chebyshev_sum(n, 1 + 0.5 * (t - 33))


def peak_normalised(w):
    h = len(w) // 2
    m = max(0.0, w[h - 4 : h + 4].max())
    return w / m


# The spectral Chebyshev windows differ from scipy's chebwin only through the
# x0 factor in the angle step: a loose check that the construction is the
# intended one.
for t in (22, 27, 32):
    n = 512
    ref = sw.chebwin(n + 1, at=40 + 10 * (t - 22))[:n]
    ref[0] = 0
    assert np.max(np.abs(peak_normalised(window(n, t)) - peak_normalised(ref))) < 2e-3, t
# The sum of Chebyshev polynomials with x = 1 is rectangular.
assert np.allclose(chebyshev_sum(64, 1.0), 1.0)

for n, types in ((64, range(42)), (512, (3, 4, 6, 14, 21, 22, 32, 35, 41))):
    rows = [[t, n] + list(peak_normalised(window(n, t))) for t in types]
    write(f"windows_{n}.txt", f"windows N={n}: type, N, peak-normalised values", rows)

# Short spectral Chebyshev windows, where the polynomial is evaluated below -1.
rows = [[t, n] + list(peak_normalised(window(n, t))) for n, t in ((8, 24), (8, 28), (8, 32), (16, 31), (16, 32))]
write("windows_short.txt", "short windows: type, N, peak-normalised values", rows)


# --- clipping -----------------------------------------------------------------
# No library routine does this: a direct single-precision numpy rendering of
# the two routines (every operation rounded to float32).
f32 = np.float32


def soft_clip(values, c):
    c = f32(c)
    k = f32(f32(0.48828125) / f32(f32(c * c) * c))
    knee, top = f32(f32(0.8) * c), f32(f32(1.6) * c)
    out = []
    for v in values.astype(np.float32):
        if v > knee:
            d = f32(top - v)
            v = c if v >= top else f32(c - f32(k * f32(f32(f32(d * d) * d) * d)))
        elif v < -knee:
            d = f32(v + top)
            v = -c if v <= -top else f32(-c + f32(k * f32(f32(f32(d * d) * d) * d)))
        out.append(v)
    return np.array(out, dtype=np.float32)


def peak_reduce(block, buf, c, w):
    n, B, W = len(block), len(buf), len(w)
    h = (W - 1) // 2
    c = f32(c)
    T, K, G = f32(f32(0.9) * c), f32(f32(1.1) * c), f32(f32(2.5) / c)
    buf[B - n:] = block

    def reduce(p, positive):
        P = buf[p]
        if positive:
            d = c if P > K else f32(c - f32(G * f32(f32(K - P) * f32(K - P))))
        else:
            d = -c if P < -K else -f32(c - f32(G * f32(f32(P + K) * f32(P + K))))
        D = f32(f32(1) - f32(d / P))
        for l in range(W):
            buf[p - h + l] = f32(buf[p - h + l] * f32(f32(1) + f32(D * w[l])))

    up = down = None  # (extreme, start)
    for i in range(h, B - h):
        if up is None:
            if buf[i] > T:
                up = [i, i]
        elif buf[i] < T or i - up[1] > h:
            reduce(up[0], True)
            up = None
        elif buf[i] > buf[up[0]]:
            up[0] = i
        if down is None:
            if buf[i] < -T:
                down = [i, i]
        elif buf[i] > -T or i - down[1] > h:
            reduce(down[0], False)
            down = None
        elif buf[i] < buf[down[0]]:
            down[0] = i
    out = buf[:n].copy()
    buf[: B - n] = buf[n:].copy()
    return out


# soft_clip.txt: c, then rows "input output".
rng = np.random.default_rng(7)
c = 1.7
x = np.concatenate([np.linspace(-3.5, 3.5, 141), rng.standard_normal(60) * 1.5]).astype(np.float32)
write("soft_clip.txt", "SoftClip: first row c, then rows input output", [[c]] + [[a, b] for a, b in zip(x, soft_clip(x, c))])

# peak_reduce_K.txt: first row n B W c; second row the window; then per block
# a row of n inputs and a row of n expected outputs (buffer zero at start).
# Noise with isolated spikes, runs longer than the window and both signs.
for case, (n, W, c, blocks) in enumerate(((64, 15, 1.0, 10), (128, 63, 2.5, 6), (32, 1, 0.8, 8))):
    B = n + 126
    w = (0.5 * (np.cos(2 * PI * (np.arange(W) + 1) / (W + 1)) - 1)).astype(np.float32)
    buf = np.zeros(B, dtype=np.float32)
    rows = [[n, B, W, c], list(w)]
    for b in range(blocks):
        x = rng.standard_normal(n) * 0.4 * c
        for s in rng.integers(0, n, 3):
            x[s] = rng.choice([-1, 1]) * rng.uniform(0.85, 1.8) * c
        if b % 3 == 1:
            x[n // 4 : n // 4 + W + 5] = c * rng.uniform(0.92, 1.3)  # plateau longer than the window
        # A spike and an opposite one right after it: the reduction of the
        # first one scales the second before the other tracker reads it.
        s = int(rng.integers(n // 2, n - 2))
        sign = 1 if b % 2 == 0 else -1
        x[s], x[s + 1] = sign * 1.5 * c, -sign * 0.95 * c
        x = x.astype(np.float32)
        rows += [list(x), list(peak_reduce(x, buf, c, w))]
    write(f"peak_reduce_{case}.txt", "PeakReduce: n B W c; window; then input and output rows per block", rows)
