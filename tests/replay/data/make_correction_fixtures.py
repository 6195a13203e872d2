#!/usr/bin/python3
"""Writes correction.txt: reference values for the replay drive correction.

Run with Debian's python3 (python3-numpy, python3-scipy) from any folder:
    /usr/bin/python3 make_correction_fixtures.py
Written from the description of the rules, never from the C++ code.

Records (one per line, "key value value ..."):
  conv.NAME.in        N F
  conv.NAME.spectrum  2N floats: rfft of the impulse response zero-padded to
                      2N, times F/N, packed as the server holds it (DC, Nyquist,
                      then re, im of lines 1..N-1)
  conv.NAME.stream    reference stream (a whole number of hops)
  conv.NAME.out       the drive expected for that stream: numpy.convolve of the
                      stream with the impulse response, N - F samples late
  taper.NAME.in       a c d b K f
  taper.NAME.m        K magnitudes before
  taper.NAME.out      K magnitudes after
  plant.in            Fs N f0 Q
  plant.ba            b0 b1 b2 a0 a1 a2 (scipy.signal.bilinear of a resonance)
  plant.mag           |H| at line j x Fs/N, j < N/2 (scipy.signal.freqz)
  plant.phase         angle of H at the same lines, radians, unwrapped
  plant.bandpass      FIR taps (scipy.signal.firwin) that shape the test's
                      reference noise
"""
import math
import os

import numpy as np
from scipy import signal

F32 = np.float32
rng = np.random.default_rng(20261216)
lines = []


def put(key, values):
    lines.append(key + " " + " ".join(repr(float(F32(v))) for v in values))


def conv_case(name, N, F, frames):
    h = rng.standard_normal(N).astype(F32)
    stream = rng.standard_normal(frames * F).astype(F32)
    spectrum = np.fft.rfft(h.astype(np.float64), 2 * N) * (F / N)
    packed = np.zeros(2 * N)
    packed[0] = spectrum[0].real
    packed[1] = spectrum[N].real
    for i in range(1, N):
        packed[2 * i] = spectrum[i].real
        packed[2 * i + 1] = spectrum[i].imag
    full = np.convolve(stream.astype(np.float64), h.astype(np.float64))
    lag = N - F
    out = np.zeros(len(stream))
    out[lag:] = full[: len(stream) - lag]
    put("conv.%s.in" % name, [N, F])
    put("conv.%s.spectrum" % name, packed)
    put("conv.%s.stream" % name, stream)
    put("conv.%s.out" % name, out)


def taper(m, a, c, d, b, K, f):
    m = [float(v) for v in m]

    def at(i):
        return m[i] if 0 <= i < K else 0.0

    def store(i, v):
        if 0 <= i < K:
            m[i] = v if (math.isfinite(v) and v >= 0.0) else 0.0

    top = at(b)
    roll = {1: 1.0, 2: 0.85, 3: 0.38894736842105, 4: 0.03894736842105}
    for k in range(1, 5):
        if 1 <= b + k <= K - 1:
            store(b + k, roll[k] * top)
    for i in range(max(b + 5, 1), K):
        store(i, m[i] * f)
    if a == 3:
        store(2, 0.1 * at(3))
        store(1, 0.001 * at(3))
    elif a == 2:
        store(1, 0.01 * at(2))
    elif a > 3:
        ma, ma1 = at(a), at(a + 1)
        if ma < ma1 and ma > 0:
            s = (math.log(ma1) - math.log(ma)) / (math.log(a + 1) - math.log(a))

            def ll(k):
                return math.exp(math.log(ma) + s * (math.log(k) - math.log(a)))

            store(a - 1, 0.5099804697 * ll(a - 1))
            store(a - 2, 0.01 * ll(a - 2))
            if a - 3 > 0:
                store(a - 3, 0.00001 * ll(a - 3))
        else:
            store(a - 1, 0.5099804697 * ma)
            store(a - 2, 0.01 * at(a - 1))
            if a - 3 > 0:
                store(a - 3, 0.00001 * at(a - 2))
        for i in range(1, a - 3):
            store(i, m[i] * f)
    m[0] = 0.0
    if c < b and c < d:
        left = at(c - 1)
        right = at(d + 1) if d + 1 < K else 0.0
        store(c, 0.85 * left)
        store(d, 0.85 * right)
        if c + 1 <= d - 1:
            store(c + 1, 0.38894736842105 * left)
            store(d - 1, 0.38894736842105 * right)
        if c + 2 <= d - 2:
            store(c + 2, 0.03894736842105 * left)
            store(d - 2, 0.03894736842105 * right)
            lo, hi = c + 2, d - 2
            while lo <= hi:
                store(lo, at(lo) * f)
                store(hi, at(hi) * f)
                lo += 1
                hi -= 1
    return m


def taper_case(name, m, a, c, d, b, K, f):
    m = np.asarray(m, dtype=F32)
    out = taper(m, a, c, d, b, K, f)
    put("taper.%s.in" % name, [a, c, d, b, K, f])
    put("taper.%s.m" % name, m)
    put("taper.%s.out" % name, out)


conv_case("whole", 16, 16, 8)
conv_case("quarter", 16, 4, 24)
conv_case("eighth64", 64, 8, 40)

K = 32
rising = 1.0 + 0.1 * np.arange(K)
falling = 10.0 - 0.2 * np.arange(K)
taper_case("a2", rising, 2, 33, 31, 20, K, 0.9)
taper_case("a3", rising, 3, 12, 15, 25, K, 0.5)
taper_case("rising", rising, 6, 12, 17, 24, K, 0.9)       # odd meeting count in the excluded band
taper_case("falling", falling, 7, 10, 14, 22, K, 0.0)     # even count
taper_case("topexcluded", rising, 4, 20, K - 1, 26, K, 0.8)  # d = K - 1: no neighbour past the top
taper_case("edgeatend", rising, 2, 31, 31, K - 2, K, 0.9)    # upper roll-off runs off the lines
broken = rising.copy()
broken[5] = 0.0           # a zero at the lower edge: no log of it
broken[20] = float("nan")  # a broken top line: its roll-off stores zeros
taper_case("broken", broken, 5, 10, 13, 20, K, 0.9)

# A resonant plant for the closed-loop test: H(s) = w0^2 / (s^2 + w0/Q s + w0^2)
# by the bilinear transform, with a small direct term so that it never has a
# deep zero in the band.
Fs, N, f0, Q = 4096.0, 256, 300.0, 4.0
w0 = 2 * math.pi * f0
b, a = signal.bilinear([w0 * w0], [1.0, w0 / Q, w0 * w0], fs=Fs)
b = np.asarray(b) / a[0]
a = np.asarray(a) / a[0]
freqs = np.arange(N // 2) * Fs / N
w, h = signal.freqz(b, a, worN=freqs, fs=Fs)
put("plant.in", [Fs, N, f0, Q])
lines.append("plant.ba " + " ".join(repr(float(v)) for v in list(b) + list(a)))
lines.append("plant.mag " + " ".join(repr(float(v)) for v in np.abs(h)))
lines.append("plant.phase " + " ".join(repr(float(v)) for v in np.unwrap(np.angle(h))))

# The field recording of that test: white noise through a band-pass FIR
# (100 to 850 Hz), so that all of it lies inside the corrected band.
bandpass = signal.firwin(129, [100.0, 850.0], pass_zero=False, fs=Fs)
lines.append("plant.bandpass " + " ".join(repr(float(v)) for v in bandpass))

here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "correction.txt"), "w") as f:
    f.write("\n".join(lines) + "\n")
