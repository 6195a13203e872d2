#!/usr/bin/python3
"""Writes fir_iir_fixtures.txt: reference values for the FIR design, the
polyphase rate changers, the IIR design and rate changers, and the input
conversion, computed independently with numpy/scipy.

Run with a Python that has numpy and scipy (Debian: python3-numpy,
python3-scipy):  /usr/bin/python3 make_fir_iir_fixtures.py
The tests only read the text file; they never run this script.

File format: '#' lines are comments; each block is a line "name count"
followed by count numbers (whitespace separated).
"""
import os
import numpy as np
from scipy import signal

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fir_iir_fixtures.txt")
rng = np.random.default_rng(20261216)
blocks = []


def block(name, values, fmt="%.17g"):
    values = np.asarray(values, dtype=np.float64).ravel()
    blocks.append((name, values, fmt))


def f32(v):
    return np.asarray(v, dtype=np.float32).astype(np.float64)


# ---------------------------------------------------------------- FIR design
def design(length, fp, fs, wp, ws):
    """Least-squares design with scipy.signal.firls (odd length; an even
    length gets one more tap of 0)."""
    odd = length if length % 2 else length - 1
    h = signal.firls(odd, [0, fp, fs, 0.5], [1, 1, 0, 0], weight=[wp, ws], fs=1.0)
    if length % 2 == 0:
        h = np.append(h, 0.0)
    return h


for L in (9, 10):
    block("firls_L%d" % L, design(L, 0.2, 0.3, 1.0, 100.0))
production = {}
for F in (2, 4, 8):
    L = 28 * F
    h = design(L, 0.405 / F, 0.598 / F, 1.0, 100.0)
    production[F] = f32(h)
    block("firls_L%d" % L, h)


# ------------------------------------------------------- polyphase resampling
def interpolate(x, h, F, count):
    """Zero-stuffed input u (u[m F] = x[m]) correlated with h: output n is
    sum_k h[k] u[n + k] over the 'valid' span, which is exact for any h."""
    u = np.zeros(len(x) * F)
    u[::F] = x
    y = np.correlate(u, h, "valid")
    return y[:count]


def decimate(x, h, F, count):
    y = np.correlate(x, h, "valid")
    return y[::F][:count]


pp_in = f32(rng.standard_normal(320))
block("pp_in", pp_in, "%.9g")
T = 28
for F in (2, 4):
    h = production[F]
    count = F * (len(pp_in) - T)
    y = interpolate(pp_in, h, F, count)
    # Cross-check: for the symmetric design the same values come from upfirdn.
    up = signal.upfirdn(h, pp_in, up=F)
    assert np.allclose(y, up[len(h) - 2:len(h) - 2 + count], atol=1e-12)
    block("pp_interp%d" % F, y, "%.9g")
for F in (2, 8):
    h = production[F]
    count = (len(pp_in) - len(h)) // F + 1
    y = decimate(pp_in, h, F, count)
    full = np.convolve(pp_in, h)
    assert np.allclose(y, full[len(h) - 2::F][:count], atol=1e-12)
    block("pp_decim%d" % F, y, "%.9g")

# Unsymmetric taps: a mirrored or reordered layout shows here.
odd_taps = f32(rng.standard_normal(24))
block("pp_odd_taps", odd_taps, "%.9g")
F = 3
count = F * (len(pp_in) - 24 // F)
block("pp_odd_interp3", interpolate(pp_in, odd_taps, F, count), "%.9g")
count = (len(pp_in) - 24) // F + 1
block("pp_odd_decim3", decimate(pp_in, odd_taps, F, count), "%.9g")


# ------------------------------------------------------------------ IIR design
def padded(v, n=7):
    out = np.zeros(n)
    out[:len(v)] = v
    return out


def lib_feedback(a):
    """scipy's denominator [1, a1, ...] as the table the recursion adds."""
    fb = -np.asarray(a, dtype=np.float64)
    fb[0] = 1.0
    return fb


# Butterworth: rows of order, cutoff, numerator[7], feedback[7].
rows = []
for order in range(1, 7):
    for x in (0.01, 0.125, 0.3, 0.45):
        b, a = signal.butter(order, 2 * x)
        rows.append(np.concatenate(([order, x], padded(b), padded(lib_feedback(a)))))
block("iir_butter", rows)

# Other analog prototypes (ascending powers of s, as the design takes them):
# rows of order, cutoff, numeratorPrototype[7], denominatorPrototype[7],
# numerator[7], feedback[7].
rows = []


def prototype_row(order, x, bs, as_):
    """bs, as_: descending powers of s (scipy). Scale the prototype's unit
    frequency to tan(pi x) and map by the bilinear transform with fs = 0.5,
    which is the substitution s = (1 - z^-1) / (1 + z^-1) / tan(pi x)."""
    bz, az = signal.lp2lp(bs, as_, wo=np.tan(np.pi * x))
    b, a = signal.bilinear(bz, az, fs=0.5)
    b = np.concatenate((np.zeros(order + 1 - len(b)), b)) if len(b) < order + 1 else b
    num_proto = padded(np.asarray(bs, dtype=np.float64)[::-1])
    den_proto = padded(np.asarray(as_, dtype=np.float64)[::-1])
    return np.concatenate(([order, x], num_proto, den_proto, padded(b / 1.0), padded(lib_feedback(a))))


z, p, k = signal.cheb1ap(4, 1.0)
bs, as_ = signal.zpk2tf(z, p, k)
rows.append(prototype_row(4, 0.1, np.real(bs), np.real(as_)))
z, p, k = signal.ellipap(3, 0.5, 40.0)
bs, as_ = signal.zpk2tf(z, p, k)
rows.append(prototype_row(3, 0.2, np.real(bs), np.real(as_)))
# A numerator with every power present.
rows.append(prototype_row(2, 0.05, [0.3, 0.2, 1.0], [1.0, 0.8, 1.0]))
block("iir_prototype", rows)

# Table rows: Butterworth order 6 at 0.25 / F, rounded to 12 decimals.
rows = []
for F in (2, 4, 8, 16, 32, 64):
    b, a = signal.butter(6, 0.5 / F)
    rows.append(np.concatenate(([F], np.round(b, 12), np.round(lib_feedback(a), 12))))
block("iir_table", rows)

# ------------------------------------------------------------ IIR rate changers
iir_in = f32(rng.standard_normal(1024))
block("iir_in", iir_in, "%.9g")
count = 32
for F in (2, 8, 32):
    b, a = signal.butter(6, 0.5 / F)
    b = np.round(b, 12)
    a = np.round(a, 12)
    x = iir_in[:count * F]
    y = signal.lfilter(b, a, x)
    block("iir_dec%d" % F, y[F - 1::F], "%.9g")
    u = np.zeros(count * F)
    u[::F] = F * iir_in[:count]
    block("iir_int%d" % F, signal.lfilter(b, a, u), "%.9g")

# ------------------------------------------------------------ input conversion
# Four channels: (scale, DC factor, offset term, running estimate at start).
channels = [
    (2.5e-6, 0.01, 0.0, 0.0),
    (-1.25e-5, 0.05, 7.0, 3.5),
    (3.0e-6, 0.0, 0.0, -0.75),
    (1.0e-6, -1.0, 0.0, 2.0),
]
frames = 100
dc = np.array([4.0e6, -2.0e6, 1.0e6, 0.0])
counts = np.round(dc[:, None] + 2.0e6 * rng.standard_normal((4, frames))).astype(np.int64)
counts = np.clip(counts, -2**31, 2**31 - 1)
block("conv_channels", [v for ch in channels for v in (f32(ch[0]), ch[1], ch[2], ch[3])])
block("conv_counts", counts, "%d")


def convert(keep_dc):
    outs, ests = [], []
    for (s, c, f, e), x in zip(channels, counts):
        s = float(np.float32(s))
        out = np.zeros(frames)
        for i in range(frames):
            v = s * float(x[i])
            if c <= 0:
                out[i] = v - e
            elif keep_dc:
                out[i] = v - f
                e = e + c * (v - e)
            else:
                g = float(np.float32(v - e))
                out[i] = (1 - c / 2) * g
                e = e + c * g
        outs.append(f32(out))
        ests.append(e)
    return np.array(outs), np.array(ests)


outs, ests = convert(False)
# Cross-check the tracking channel that starts from 0 against the closed form
# of the high-pass: (1 - c/2)(1 - z^-1) / (1 - (1 - c) z^-1).
s, c = float(np.float32(channels[0][0])), channels[0][1]
ref = signal.lfilter([1 - c / 2, -(1 - c / 2)], [1, -(1 - c)], s * counts[0].astype(np.float64))
assert np.allclose(outs[0], ref, rtol=1e-5, atol=1e-6 * np.max(np.abs(ref)))
block("conv_out", outs, "%.9g")
block("conv_est", ests)
outs, ests = convert(True)
block("conv_dc_out", outs, "%.9g")
block("conv_dc_est", ests)

with open(OUT, "w") as f:
    f.write("# Reference values for the FIR/IIR/input-conversion tests.\n")
    f.write("# Written by make_fir_iir_fixtures.py (numpy %s, scipy %s); do not edit.\n"
            % (np.__version__, __import__("scipy").__version__))
    for name, values, fmt in blocks:
        f.write("%s %d\n" % (name, len(values)))
        for i in range(0, len(values), 8):
            f.write(" ".join(fmt % v for v in values[i:i + 8]) + "\n")
print("wrote", OUT)
