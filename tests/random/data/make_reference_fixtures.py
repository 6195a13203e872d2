#!/usr/bin/python3
"""Writes reference.txt: expected reference spectra and limit profiles.

Run with Debian's python3 (python3-numpy) from any folder:
    /usr/bin/python3 make_reference_fixtures.py
Written from the description of the two commands (breakpoints joined on
log-log axes, one value per line, the first-line drop, the edge clamps, the
statistics, the limit ratio), never from the C++ code. Lines are evaluated
with numpy in float64 and stored as float32, as the server stores them.

Records (one per line, "key value value ..."):
  ref.NAME.in       Fs N fmax p0 p1 n f[0..n-1] L[0..n-1]
  ref.NAME.out      first last sum centroid spread top
  ref.NAME.profile  N/2 line values
  lim.NAME.in       count enable flat f[..] L[..]
  lim.NAME.out      status first last
  lim.NAME.profile  N/2 element values
"""
import math
import os

import numpy as np

F32 = np.float32


def f32(v):
    return float(F32(v))


def segment(f0, l0, f1, l1, when_different):
    sloped = (f0 != f1) if when_different else (f0 < f1)
    with np.errstate(divide="ignore", invalid="ignore"):
        s = (np.log(l1) - np.log(l0)) / (np.log(f1) - np.log(f0)) if sloped else 0.0
        b = np.log(l0) - s * np.log(f0)
    return s, b


def at(s, b, x):
    with np.errstate(all="ignore"):
        return np.exp(s * np.log(x) + b)


def reference(fs, n_frame, fmax, p0, p1, f, lev):
    """The rebuild. fmax <= 0 means no cap; breakpoints below 0.01 Hz and
    1e-20 are raised to them."""
    lines = n_frame // 2
    nd = max(n_frame, 16)
    half = nd // 2
    df = fs / nd
    top = min(half, lines)
    cap = fmax if fmax > 0 else math.inf
    n = len(f)
    f = [max(x, f32(0.01)) for x in f]
    lev = [max(f32(x), f32(1e-20)) for x in lev]
    prof = np.zeros(lines, dtype=np.float32)
    f[0] = min(f[0], cap)
    ftop = min(f[n - 1], cap)
    j = 2
    while j < half - 2 and f[0] > (j + 1.5) * df:
        j += 1
    k = j + 1
    while k < half - 1 and ftop > (k - 0.5) * df:
        k += 1
    filled = []
    m = j
    for i in range(n - 2):
        s, b = segment(f[i], lev[i], f[i + 1], lev[i + 1], False)
        f[i + 1] = min(f[i + 1], cap)
        while m < top and f[i + 1] > m * df:
            prof[m] = F32(at(s, b, m * df))
            filled.append(m)
            m += 1
    i = n - 2
    s, b = segment(f[i], lev[i], f[i + 1], lev[i + 1], True)
    f[n - 1] = min(f[n - 1], cap)
    while m <= k and m < top:
        prof[m] = F32(at(s, b, m * df))
        filled.append(m)
        m += 1
    x = np.array(filled, dtype=np.float64) * df
    v = prof[filled].astype(np.float64)
    s0 = v.sum()
    sv = (v / x**2).sum()
    sd = (v / x**4).sum()
    sf = (x * v).sum()
    sf2 = (x**2 * v).sum()
    if f[0] > j * df and (0.8 * p0 < math.sqrt(df * sv) / (2 * math.pi)
                          or 0.8 * p1 < math.sqrt(df * sd) * 6 / (2 * math.pi) ** 2):
        if j < lines:
            prof[j] = 0
        j += 1

    def lower(idx, value):
        if 0 <= idx < lines:
            prof[idx] = min(prof[idx], F32(value))

    if f[0] > j * df:
        lower(j, lev[0])
    if f[0] > (j + 1) * df:
        lower(j + 1, lev[0])
    if f[n - 1] < (k - 1) * df:
        lower(k - 1, lev[n - 1])
    if f[n - 1] < k * df:
        lower(k, lev[n - 1])
    if s0 > 0:
        mean = sf / s0
        var = sf2 / s0 - mean * mean
        spread = 4 * math.sqrt(var) if var > 0 else fs / 4
    else:
        mean = spread = fs / 4
    span = f[n - 1] - f[0]
    return prof, (j, k, f32(s0), min(mean, span), min(spread, span), f[n - 1])


def limit(fs, n_frame, ref, count, enable, f, lev):
    lines = n_frame // 2
    nd = max(n_frame, 16)
    half = nd // 2
    df = fs / nd
    top = min(half, lines)
    out = np.zeros(lines, dtype=np.float32)
    if not enable:
        return out, (1, 0, 0)
    f = [f32(x) for x in f]
    lev = [f32(x) for x in lev]
    j = 2
    while j < half - 2 and f[0] > (j + 0.5) * df:
        j += 1
    k = j + 1
    while k < half - 1 and f[count - 1] > (k + 0.5) * df:
        k += 1
    m = j

    def put(s, b):
        lim = at(s, b, m * df)
        with np.errstate(all="ignore"):
            r = F32(float(ref[m]) / lim) if lim > 0 and np.isfinite(lim) else F32(0)
        out[m] = r if np.isfinite(r) else 0

    for i in range(count - 2):
        s, b = segment(f[i], lev[i], f[i + 1], lev[i + 1], False)
        while m < top and f[i + 1] > m * df:
            put(s, b)
            m += 1
    i = count - 2
    s, b = segment(f[i], lev[i], f[i + 1], lev[i + 1], True)
    while m < top and f[count - 1] > (m - 0.5) * df:
        put(s, b)
        m += 1
    return out, (1, j, k)


BIG = 1e20
REFERENCES = [
    # name, Fs, N, fmax, p0, p1, f, L
    ("example", 2048.0, 1024, 1000.0, BIG, BIG, [20, 80], [0.01, 0.04]),
    ("nocap", 2048.0, 1024, 0.0, BIG, BIG, [20, 80], [0.01, 0.04]),
    ("shaped", 10000.0, 2048, 5000.0, BIG, BIG, [10, 50, 500, 2000], [1e-4, 1e-2, 1e-2, 1e-3]),
    ("capped", 8192.0, 1024, 1000.0, BIG, BIG, [100, 3000], [0.02, 0.001]),
    ("above", 8192.0, 1024, 1000.0, BIG, BIG, [2000, 3000], [0.02, 0.01]),
    ("falling", 4096.0, 512, 2000.0, BIG, BIG, [100, 50, 400], [0.1, 0.2, 0.05]),
    ("velocity", 2048.0, 1024, 1000.0, 1e-9, BIG, [21, 300], [0.5, 0.5]),
    ("displacement", 2048.0, 1024, 1000.0, BIG, 1e-9, [21, 300], [0.5, 0.5]),
    ("floored", 1024.0, 256, 400.0, BIG, BIG, [0, 100, 300], [-1, 0.01, 0.01]),
    ("flat", 1000.0, 64, 0.0, BIG, BIG, [60, 60], [0.3, 0.3]),
]
LIMITS = [
    # name, reference case, count, enable, flat, f, L
    ("flat", "shaped", 2, 1, 0.0, [10, 4000], [0.5, 0.5]),
    ("sloped", "shaped", 3, 1, 0.0, [30, 300, 3000], [1e-3, 0.1, 1e-2]),
    ("zero", "example", 2, 1, 0.0, [10, 200], [0.0, 0.0]),
    ("narrow", "example", 2, 1, 0.0, [40, 50], [0.02, 0.02]),
]


def words(values, fmt):
    return " ".join(fmt % v for v in values)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    rows = ["# written by make_reference_fixtures.py"]
    profiles = {}
    for name, fs, n_frame, fmax, p0, p1, f, lev in REFERENCES:
        prof, out = reference(fs, n_frame, fmax, p0, p1, list(f), list(lev))
        profiles[name] = (fs, n_frame, prof)
        rows.append("ref.%s.in %s %d %s %s %s %d %s %s" % (name, repr(fs), n_frame, repr(fmax), repr(p0), repr(p1),
                                                      len(f), words(f, "%.9g"), words(lev, "%.9g")))
        rows.append("ref.%s.out %d %d %s" % (name, out[0], out[1], words(out[2:], "%.17g")))
        rows.append("ref.%s.profile %s" % (name, words(prof, "%.9g")))
    for name, refname, count, enable, flat, f, lev in LIMITS:
        fs, n_frame, ref = profiles[refname]
        prof, out = limit(fs, n_frame, ref, count, enable, f, lev)
        rows.append("lim.%s.in %d %d %s %s %s" % (name, count, enable, repr(flat), words(f, "%.9g"),
                                                   words(lev, "%.9g")))
        rows.append("lim.%s.out %d %d %d" % (name, *out))
        rows.append("lim.%s.profile %s" % (name, words(prof, "%.9g")))
    with open(os.path.join(here, "reference.txt"), "w") as fh:
        fh.write("\n".join(rows) + "\n")


if __name__ == "__main__":
    main()
