#!/usr/bin/python3
"""Writes the reference values of the random drive synthesis tests.

Run with Debian's python3 (python3-numpy, python3-scipy) from any folder:
    /usr/bin/python3 make_synthesis_fixtures.py
Everything here is written from the description of the algorithms (the noise
generator, the Gaussian tables and sampler, the kurtosis solve and feedback),
never from the C++ code; convolutions, spectra and normal quantiles come from
numpy/scipy. The tests read the files and never run Python.

Files (one record per line, "key value value ..."; '#' lines are comments):
- generator.txt   seeds, states, call patterns, the 10,000th value
- gaussian.txt    exact normal quantiles of both tables, first samples of a seed
- synthesis.txt   filter, unit-Gaussian noise of a seed, its numpy convolution,
                  a second filter's expected power spectrum for the Welch test
- kurtosis.txt    statistics and solve results, expected modulation moments,
                  a run of the feedback over fixed frames
"""
import math
import os

import numpy as np
import scipy
import scipy.integrate
import scipy.signal
import scipy.special

HERE = os.path.dirname(os.path.abspath(__file__))
U32 = 0xFFFFFFFF
F32 = np.float32


class Writer:
    def __init__(self, name, header):
        self.f = open(os.path.join(HERE, name), "w")
        self.f.write(f"# {header}\n# numpy {np.__version__}, scipy {scipy.__version__}; "
                     f"made by make_synthesis_fixtures.py\n")

    def row(self, key, values, fmt="%.17g"):
        vals = np.atleast_1d(values)
        self.f.write(key + " " + " ".join(fmt % v for v in vals) + "\n")

    def ints(self, key, values):
        self.f.write(key + " " + " ".join(str(int(v)) for v in values) + "\n")

    def close(self):
        self.f.close()


# --- generator: shuffled LCG with two streams on one table and one index ----
class Generator:
    def __init__(self, x0):
        x = x0 & U32
        self.table = []
        for _ in range(32):
            x = (1664525 * x + 1013904223) & U32
            self.table.append(x)
        self.s1 = x
        self.index = (x >> 22) & 31
        self.s2 = ((x ^ 0x33333333) + 0x4CABD2E0) & U32

    def next(self):
        self.s1 = (1664525 * self.s1 + 1013904223) & U32
        v = self.table[self.index]
        self.table[self.index] = self.s1
        v &= 0x7FFFFFFF
        self.index = (v >> 22) & 31
        return v

    def alt(self):
        self.s2 = (1664525 * self.s2 + 1013904223) & U32
        v = self.table[self.index]
        self.table[self.index] = self.s2
        v = (v ^ 0xD5555555) & 0x7FFFFFFF
        self.index = (v >> 22) & 31
        return v


def pattern_calls(g, pattern, count):
    out = []
    for n in range(count):
        out.append(g.next() if pattern[n % len(pattern)] == "N" else g.alt())
    return out


w = Writer("generator.txt", "seed x0: state1 index state2 / pattern values / 10000th Next")
for x0 in (1, 0x12345678, 0xFFFFFFFF, 0):
    g = Generator(x0)
    w.ints(f"seed_{x0}", [g.s1, g.index, g.s2])
    w.ints(f"table_{x0}", g.table)
    w.ints(f"pattern6_{x0}", pattern_calls(g, "NNANAA", 6))
    g = Generator(x0)
    w.ints(f"interleaved_{x0}", pattern_calls(g, "NANNAAANNNA", 200))
    g = Generator(x0)
    for _ in range(10000):
        v = g.next()
    w.ints(f"next10000_{x0}", [v])
w.close()


# --- Gaussian tables (float32 rational inverse error function) and sampler --
A = [F32(v) for v in (0.886226899, -1.645349621, 0.914624893, -0.140543331)]
B = [F32(v) for v in (-2.118377725, 1.442710462, -0.329097515, 0.012229801)]
C = [F32(v) for v in (-1.970840454, -1.624906493, 3.429567803, 1.641345311)]
D = [F32(v) for v in (3.5438892, 1.6370678)]
SQRT2 = F32(math.sqrt(2.0))
ONE = F32(1)


def central(x):
    z = x * x
    num = x * (A[0] + z * (A[1] + z * (A[2] + z * A[3])))
    den = ONE + z * (B[0] + z * (B[1] + z * (B[2] + z * B[3])))
    return num / den


def tail(y):
    t = np.sqrt(-np.log((ONE - y) / F32(2)))
    return (C[0] + t * (C[1] + t * (C[2] + t * C[3]))) / (ONE + t * (D[0] + t * D[1]))


with np.errstate(all="raise"):
    G = np.zeros(4097, dtype=F32)
    for j in range(2048):
        x = F32(j) / F32(2048)
        v = central(x) if j < 1440 else tail(x)
        G[2048 + j] = SQRT2 * v
        G[2048 - j] = -G[2048 + j]
    G[4096] = F32(5) * G[4095] - F32(4) * G[4094]
    G[0] = -G[4096]
    T = np.zeros(4097, dtype=F32)
    for i in range(4096):
        y = F32(1.0 - 7.0 * (1.0 - i / 4096.0) / 2048.0)
        T[i] = SQRT2 * tail(y)
    T[4096] = F32(5) * T[4095] - F32(4) * T[4094]


def gaussian(g):
    F = g.next()
    upper = None
    if 0x380000 < F < 0x7FC80000:
        i = F >> 19
        f = F32(F & 0x7FFFF) / F32(524288)
        return G[i] * (ONE - f) + G[i + 1] * f
    if F >= 0x7FC80000:
        upper = True
    elif F >= 1:
        upper = False
    else:
        upper = (g.alt() & 0x8000000) != 0
    b = g.alt()
    i = b >> 19
    f = F32(b & 0x7FFFF) / F32(524288)
    if i < 4095:
        v = T[i] * (ONE - f) + T[i + 1] * f
    else:
        f2 = f * f
        f5 = f2 * f2 * f
        v = T[4095] + F32(0.2) * f + F32(0.1) * f2 + F32(0.1) * f5
    return v if upper else -v


def gaussian_stream(x0, count):
    g = Generator(x0)
    return np.array([gaussian(g) for _ in range(count)], dtype=F32)


w = Writer("gaussian.txt", "exact quantiles of GaussianTable and GaussianTailTable; samples of seeds")
i = np.arange(4097)
w.row("quantile_main", scipy.special.ndtri(i[1:4096] / 4096.0))  # entries 1..4095
tail_y = 1.0 - 7.0 * (1.0 - np.arange(4096) / 4096.0) / 2048.0
w.row("quantile_tail", math.sqrt(2.0) * scipy.special.erfinv(tail_y))  # entries 0..4095
w.row("python_main", G, "%.9g")
w.row("python_tail", T, "%.9g")
w.row("samples_1", gaussian_stream(1, 2000), "%.9g")
w.close()


# --- synthesis ---------------------------------------------------------------
def centred_response(amplitude, n):
    # Amplitude spectrum over n/2 lines -> centred impulse response of n taps,
    # as the drive filter is built: alternating signs put the peak at n/2.
    h = n // 2
    spectrum = np.zeros(h + 1)
    spectrum[:h] = amplitude * (-1.0) ** np.arange(h)
    return np.fft.irfft(spectrum, n)


def packed_2n(x):
    # N complex bins of the 2N-point spectrum, natural order, first pair (DC, Nyquist).
    n = len(x)
    X = np.fft.rfft(x.astype(np.float64), 2 * n)
    out = np.zeros(2 * n)
    out[0] = X[0].real
    out[1] = X[n].real
    out[2::2] = X[1:n].real
    out[3::2] = X[1:n].imag
    return out


w = Writer("synthesis.txt", "filters, noise of seed 1 and the expected filtered noise")
n = 256
k = np.arange(n // 2)
amp = 1.0 / (1.0 + ((k - 30) / 8.0) ** 2) + 0.2 * np.exp(-((k - 90) / 5.0) ** 2) + 0.05
x = (centred_response(amp, n) * np.hanning(n)).astype(F32)
energy = float(np.sum(x.astype(np.float64) ** 2))
length = 4096
noise = gaussian_stream(1, length)
expected = np.convolve(noise.astype(np.float64), x.astype(np.float64))[:length] / math.sqrt(energy)
w.ints("conv_n", [n])
w.row("conv_taps", x, "%.9g")
w.row("conv_energy", [energy])
w.row("conv_filter", packed_2n(x))
w.row("conv_noise", noise, "%.9g")
w.row("conv_expected", expected)

# Welch check: a longer filter; its power response at the 1024 bins of the
# periodogram, normalised so that unit white noise gives the response's mean 1.
n = 1024
k = np.arange(n // 2)
f = k / n
amp = np.where((f > 0.05) & (f < 0.35), 1.0, 0.0)
amp = scipy.signal.savgol_filter(amp, 41, 2) + 0.1 * np.exp(-((f - 0.42) / 0.01) ** 2)
amp = np.clip(amp, 0.0, None)
x = (centred_response(amp, n) * np.hanning(n)).astype(F32)
energy = float(np.sum(x.astype(np.float64) ** 2))
psd = np.abs(np.fft.rfft(x.astype(np.float64), 1024)) ** 2 / energy
w.ints("welch_n", [n])
w.row("welch_energy", [energy])
w.row("welch_filter", packed_2n(x))
w.row("welch_psd", psd)
w.close()


# --- kurtosis statistics and solve ------------------------------------------
UNIT0 = (2.0**31 + 1) * 2.0**-61


def clamp(v, lo, hi):
    return lo if not (v >= lo) else (hi if v > hi else v)


def statistics(tau, rate, refractory, mix, fs):
    tau, rate, refractory, mix = (float(F32(v)) for v in (tau, rate, refractory, mix))
    s = dict(g=0.0, u=0.0, U=UNIT0, m=[0.0] * 4)
    tf = tau * fs
    if math.isfinite(tf) and tf > 1:
        q = math.exp(-2 * math.pi / tf)
        u = 1 - q
        if u > 0:
            lq = math.log(q)
            nn = max(math.floor((lq - 1) / lq + 0.5), 2)
            Dp = 1 / (q ** (nn - 2) * (nn - 1))
            m1 = Dp / u**2
            m2 = Dp**2 * (1 + q**2) / (1 - q**2) ** 3
            m3 = Dp**3 * (1 + 4 * q**3 + q**6) / (1 - q**3) ** 4
            m4 = Dp**4 * (1 + 11 * q**4 + 11 * q**8 + q**12) / (1 - q**4) ** 5
            s = dict(g=fs * u, u=u, U=m1 * UNIT0 / fs, m=[m1, m2, m3, m4])
    s["r"] = min(rate / fs, 1.0) if (rate > 0 and fs > 0) else 0.0
    s["c"] = clamp(refractory, 0.0, 1.0)
    s["p"] = clamp(mix, 0.0, 1.0)
    return s


def threshold(prob):
    return int(clamp(math.floor(prob * 2147483647 + prob + 0.5), 0.0, 2.0**31))


def refractory_count(c, rate):
    return int(clamp(math.floor(c / rate), 0.0, 2.0**31 - 1))


def solve(s, k):
    if not (k > 3) or not math.isfinite(k):
        return dict(P=0, R=0, f0=1.0, A=0.0, B=0.0)
    sq = math.sqrt(k / 3 - 1) + math.sqrt(k / 3)
    sigma = sq - 1
    p = s["p"]
    a = sigma * (1 - p)
    e2, e3, e4 = 4 / 3 * a**2, 2 * a**3, 3.2 * a**4
    r, c = s["r"], s["c"]

    def event_rate(R, P):
        pp = P / 2.0**31
        return 1 / (R + 1 / pp) if pp > 0 else (1 / R if R > 0 else 0.0)

    if s["g"] <= 0:
        if r > 0:
            R = refractory_count(c, r)
            d = 1 / r - R
            prob = 1 / d if d > 1 else 1.0
            P = threshold(prob)
        else:
            R = 0
            P = max(int(math.floor(2.0**31 / (sq * sq + 1) + 0.5)), 1)
        lam = event_rate(R, P)
        f0 = 1 / math.sqrt(1 + lam * (2 * sigma + e2))
    else:
        m1, m2, m3, m4 = s["m"]
        T1 = 4 * sigma**3 * (m1**3 - 3 * m1 * m2 + 2 * m3) + 6 * sigma**2 * e2 * (
            m1**2 * m2 - m2**2 - 2 * m1 * m3 + 2 * m4)
        T2 = sigma**4 * (m1**4 - 6 * m1**2 * m2 + 3 * m2**2 + 8 * m1 * m3 - 6 * m4)
        Q1 = 2 * m1 * sigma + m2 * e2
        Q2 = (m1**2 - m2) * sigma**2
        V = 2 * (3 * e2**2 * (m2**2 - m4) + 4 * e3 * sigma * (m1 * m3 - m4)
                 + 6 * sigma**2 * (m1**2 - m2) + 12 * e2 * sigma * (m1 * m2 - m3))
        K4 = e4 * m4 + 4 * e3 * m3 + 6 * e2 * m2 + 4 * sigma * m1
        c4 = 2 * T2 * Q1 - Q2 * T1
        c3 = 4 * T2 + Q1 * T1 - V * Q2
        c2 = 3 * T1 - 3 * K4 * Q2
        c1 = V - (4 * Q2 + Q1 * K4)
        c0 = K4 - 2 * Q1
        if r > 0:
            xr = r
        else:
            xr = 0.2
            for _ in range(100):
                val = (((c4 * xr + c3) * xr + c2) * xr + c1) * xr + c0
                der = ((4 * c4 * xr + 3 * c3) * xr + 2 * c2) * xr + c1
                step = 0.0 if der == 0 else clamp(val / der, -0.9 * xr, 0.9 * xr)
                xr -= step
                if abs(step) <= 1e-10 * xr:
                    break
        if xr > 0:
            R = refractory_count(c, xr)
            d = 1 / xr - R
            prob = 1 / d if d > 1 else 1.0
        else:
            R, prob = 0, xr
        P = threshold(prob)
        lam = event_rate(R, P)
        Q = 1 + Q1 * lam + Q2 * lam**2
        f0 = 1 / math.sqrt(Q) if Q > 0 else math.sqrt((1 + sq * sq) / (2 * sq * sq))
    V0 = f0 * sigma * s["U"]
    return dict(P=P, R=R, f0=f0, A=V0 * (1 - p), B=1073741823.5 * V0 * p)


w = Writer("kurtosis.txt", "kurtosis statistics, solve, modulation moments and feedback")
# case: tau rate refractory mix Fs k  ->  g u U m1..m4 r c p | P R f0 A B
cases = [
    (0, 0, 0, 0, 1000.0, 6.0), (0, 0, 0, 0, 1000.0, 3.01), (0, 0, 0, 0, 1000.0, 10.0),
    (0, 0, 0, 0, 1000.0, 3.0), (0, 0, 0, 1, 1000.0, 6.0), (0, 0, 0, 0.5, 1000.0, 6.0),
    (1.0 / 1024, 0, 0, 0, 1024.0, 6.0),  # tau x Fs = 1: still no envelope
    (0, 50.0, 0.3, 0.25, 1000.0, 5.0), (0, 2000.0, 0, 0, 1000.0, 5.0),
    (0.1, 0, 0, 0, 1000.0, 6.0), (0.1, 0, 0, 0.5, 1000.0, 8.0), (0.05, 0, 0.2, 0.2, 2000.0, 12.0),
    (0.1, 30.0, 0.1, 0, 1000.0, 6.0), (0.1, 0, 0, 1, 1000.0, 6.0), (2.0, 0, 0, 0.3, 108000.0, 20.0),
    (0, 1e-20, 0.5, 0, 1000.0, 6.0),  # refractory count beyond int32
    (1e30, 0, 0, 0, 1000.0, 6.0),     # q rounds to 1: no envelope
    (0.1, 0, 0.5, 0.9999, 1000.0, 6.0),  # root near 0 with a refractory fraction
    (0.1, 0, 0.5, 1.0, 1000.0, 6.0),  # root about 1e-93: refractory count beyond int32
    (float("nan"), float("nan"), float("nan"), float("nan"), 1000.0, 6.0),  # words not numbers
]
for n_case, (tau, rate, refr, mix, fs, k) in enumerate(cases):
    s = statistics(tau, rate, refr, mix, fs)
    r = solve(s, k)
    w.row(f"case_{n_case}", [tau, rate, refr, mix, fs, k])
    w.row(f"stats_{n_case}", [s["g"], s["u"], s["U"], *s["m"], s["r"], s["c"], s["p"]])
    w.row(f"solve_{n_case}", [r["P"], r["R"], r["f0"], r["A"], r["B"]])


# Expected moments of the modulated noise without an envelope filter: sample =
# n (f0 + d) with d an impulse at the event rate; n unit normal (E n^4 = 3).
def moments_no_envelope(tau, rate, refr, mix, fs, k):
    s = statistics(tau, rate, refr, mix, fs)
    assert s["g"] == 0
    r = solve(s, k)
    pp = r["P"] / 2.0**31
    lam = 1 / (r["R"] + 1 / pp) if pp > 0 else 0.0
    # impulse amplitude: A x draw + B, draw uniform on 0 .. 2^31 - 1
    draws = np.linspace(0, 2.0**31 - 1, 200001)
    gains = r["f0"] + r["A"] * draws + r["B"]
    e2 = (1 - lam) * r["f0"] ** 2 + lam * scipy.integrate.simpson(gains**2, x=draws) / (2.0**31 - 1)
    e4 = (1 - lam) * r["f0"] ** 4 + lam * scipy.integrate.simpson(gains**4, x=draws) / (2.0**31 - 1)
    return e2, 3 * e4 / e2**2


for name, args in (("mix1", (0, 0, 0, 1, 1000.0, 6.0)), ("mix0", (0, 0, 0, 0, 1000.0, 6.0)),
                   ("refractory", (0, 50.0, 0.3, 0.25, 1000.0, 5.0))):
    var, kurt = moments_no_envelope(*args)
    w.row(f"moments_{name}", [*args, var, kurt])

# With an envelope filter: a Monte-Carlo of the impulse process with numpy's
# own generator (Bernoulli events, uniform amplitudes, the double-pole
# envelope through scipy.signal.lfilter), 2e7 samples.
rng = np.random.default_rng(24)
args = (0.1, 0, 0, 0, 1000.0, 6.0)
s = statistics(*args[:5])
r = solve(s, args[5])
count = 20_000_000
events = rng.random(count) < r["P"] / 2.0**31
d = np.where(events, rng.integers(0, 2**31, count) * r["A"] + r["B"], 0.0)
q = 1 - s["u"]
env = scipy.signal.lfilter([0.0, s["u"]], [1.0, -2 * q, q * q], d)
gain = r["f0"] + s["g"] * env
e2 = np.mean(gain**2)
e4 = np.mean(gain**4)
w.row("moments_envelope", [*args, e2, 3 * e4 / e2**2])


# --- kurtosis feedback over fixed frames -------------------------------------
LN3 = math.log(3.0)
STEP = (math.log(100.0) - LN3) / 1000.0


class Feedback:
    def __init__(self):
        self.W = np.zeros(1000)
        self.A = np.zeros(1000)
        self.B = np.zeros(1000)
        self.setting = 3.0

    def frame(self, gain, target, x, rho):
        x = x.astype(np.float64)
        m = len(x)
        s2 = float(np.sum(x**2))
        s4 = float(np.sum(x**4))
        if not (s2 > 0 and rho > 0):
            return
        t = (math.log(self.setting) - LN3) / STEP
        i = math.floor(t)
        f = t - i
        if t > 2 and i < 999:
            for b in (i, i + 1):
                if self.W[b] > 100:
                    self.A[b] *= 100 / self.W[b]
                    self.B[b] *= 100 / self.W[b]
                    self.W[b] = 100
            a = s2 / (rho**2 * m)
            bb = s4 / (t * m * rho**4)
            self.W[i] += 1 - f
            self.W[i + 1] += f
            self.A[i] += (1 - f) * a
            self.A[i + 1] += f * a
            self.B[i] += (1 - f) * bb
            self.B[i + 1] += f * bb
            ks = [self.W[b] * self.B[b] * b / self.A[b] ** 2 if self.A[b] > 0 else None for b in (i, i + 1)]
            if ks[0] is not None and ks[1] is not None:
                kk = (ks[0] + ks[1]) / 2 if ks[0] > ks[1] else ks[0] + f * (ks[1] - ks[0])
            else:
                kk = ks[0] if ks[0] is not None else ks[1]
        else:
            kk = m * s4 / s2**2
        if kk is None or not math.isfinite(kk):
            return
        self.setting = clamp(self.setting + gain * (target - kk), 3.0, 1000.0)


rng = np.random.default_rng(2024)
fb = Feedback()
m = 64
gain, target, rho = float(F32(0.3)), 9.0, 1.5  # the words arrive as float32
w.row("feedback_params", [m, gain, target, rho])
for frame in range(120):
    # bursty frames: Gaussian with a few large samples, so kk moves around
    x = rng.standard_normal(m) * rho
    x[rng.integers(0, m, 3)] *= 1.0 + 3.0 * rng.random(3)
    x = x.astype(F32)
    fb.frame(gain, target, x, rho)
    w.row(f"feedback_frame_{frame}", x, "%.9g")
    w.row(f"feedback_setting_{frame}", [fb.setting])
w.close()

# A second run that stays near one table position for hundreds of frames (the
# weight cap of 100 comes into play): initial setting 5, a tiny loop gain, the
# frames above again in turn.
frames = []
rng = np.random.default_rng(2024)
for frame in range(120):
    x = rng.standard_normal(m) * rho
    x[rng.integers(0, m, 3)] *= 1.0 + 3.0 * rng.random(3)
    frames.append(x.astype(F32))
fb = Feedback()
fb.setting = 5.0
gain2 = float(F32(1e-4))
w = Writer("kurtosis_slow.txt", "feedback from setting 5 with loop gain 1e-4 over the frames of kurtosis.txt, in turn")
w.row("slow_params", [5.0, gain2, target, rho, 600])
settings = []
for frame in range(600):
    fb.frame(gain2, target, frames[frame % 120], rho)
    settings.append(fb.setting)
w.row("slow_settings", settings)
w.row("slow_weights", fb.W[fb.W > 0])
w.close()
