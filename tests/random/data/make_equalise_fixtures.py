#!/usr/bin/python3
"""Writes equalise.txt: expected results of the drive equalisation steps.

Run with Debian's python3 (python3-numpy) from any folder:
    /usr/bin/python3 make_equalise_fixtures.py
Written from the description of the equalisation (update law, notch
redistribution, level search, band edges, drive filter), never from the C++
code. Inputs are float32 values; the arithmetic is float64, results are
stored as float32 where the server stores float32. The drive filter is
checked against a direct DFT (a matrix product), not an FFT.

Records (one per line, "key value value ..."):
  upd.NAME.in      H u noise_floor linear
  upd.NAME.G       H old gains
  upd.NAME.p0 p1 p2 c0 c1 c2 w   the three frames' drive and control PSDs, the line weights
  upd.NAME.out     H new gains
  useq.NAME        minimum then the u values of 12 frames (reached >= target)
  notch.NAME.in    first last H K...
  notch.NAME.out   K...
  search.NAME.in   first last H scale reached muted
  search.NAME.K / .J / .G     inputs
  search.NAME.outK / .outG / .fault
  edge.NAME.in     first last H df
  edge.NAME.K      input
  edge.NAME.out    output
  filt.NAME.in     N M
  filt.NAME.K      H amplitude lines
  filt.NAME.w      N window values
  filt.NAME.rms    filter rms
  filt.NAME.out    2N floats: the filter in natural order, first pair DC and Nyquist
"""
import math
import os

import numpy as np

F32 = np.float32
rng = np.random.default_rng(20261216)
out = []


def rec(key, values):
    out.append(key + " " + " ".join(repr(float(v)) for v in values))


def f32a(a):
    return np.asarray(a, dtype=np.float32)


# ---------------------------------------------------------------- update law
def update(G, p, c, w, u, nf, linear):
    G = G.astype(np.float64)
    res = np.zeros(len(G), dtype=np.float32)
    for k in range(len(G)):
        num = 0.6 * float(p[0][k])
        den = 0.6 * float(c[0][k])
        if p[1][k] > 0:
            num += 0.3 * float(p[1][k])
            den += 0.3 * float(c[1][k])
            if p[2][k] > 0:
                num += 0.1 * float(p[2][k])
                den += 0.1 * float(c[2][k])
        with np.errstate(all="ignore"):
            r = num / den if den > 2 * nf else num / (nf + den / 2)
            r *= float(w[k])
            g = G[k]
            if not linear and r >= 1e-20 and g >= 1e-20:
                n = math.exp((1 - u) * math.log(g) + u * math.log(r))
            else:
                n = u * r + (1 - u) * g
        if not np.isfinite(n):
            n = g
        n = min(max(n, 0.25 * g), 2 * g)
        f = F32(n)
        res[k] = F32(1e-20) if f < F32(1e-20) else f
    return res


def update_case(name, H, u, nf, linear, G, p, c, w):
    rec(f"upd.{name}.in", [H, u, nf, 1 if linear else 0])
    rec(f"upd.{name}.G", G)
    for i in range(3):
        rec(f"upd.{name}.p{i}", p[i])
    for i in range(3):
        rec(f"upd.{name}.c{i}", c[i])
    rec(f"upd.{name}.w", w)
    rec(f"upd.{name}.out", update(G, p, c, w, u, nf, linear))


H = 16
G = f32a(rng.uniform(0.2, 3.0, H))
p = [f32a(rng.uniform(0.0, 2.0, H)) for _ in range(3)]
c = [f32a(rng.uniform(0.1, 2.0, H)) for _ in range(3)]
p[1][3] = 0.0          # previous frame without drive at line 3: this frame only
p[2][5] = 0.0          # two frames back without drive at line 5
p[0][7] = 0.0; p[1][7] = 0.0; p[2][7] = 0.0   # no drive at all: r = 0
c[0][9] = 1e-4; c[1][9] = 1e-4; c[2][9] = 1e-4  # control below twice the floor
G[11] = F32(1e-25)     # an old gain below 1e-20: linear form
w = f32a(rng.uniform(0.5, 1.5, H))
update_case("full", H, 1.0, 0.01, False, G, p, c, w)
update_case("half", H, 0.5, 0.01, False, G, p, c, w)
update_case("linear", H, 0.3, 0.01, True, G, p, c, w)
update_case("tenth", H, 0.1, 0.0, False, G, p, c, np.ones(H, dtype=np.float32))


# u sequence with reached >= target
def useq(minimum, frames=12):
    u = 1.0
    seq = []
    for _ in range(frames):
        if u > minimum:
            u = 1.0 / (1.0 / max(u, 1e-4) + 1.0)
            u = max(u, minimum)
        seq.append(u)
    return seq


rec("useq.min1", [1.0] + useq(1.0))
rec("useq.min01", [0.1] + useq(0.1))
rec("useq.min0", [0.0] + useq(0.0))


# ---------------------------------------------------------------- notches
def notches(K, first, last, H):
    K = K.astype(np.float64).copy()
    k = max(first + 2, 2)
    while k < last - 1 and k < H - 2:
        a, b, cc, d, e = K[k - 2], K[k - 1], K[k], K[k + 1], K[k + 2]
        Pb, Pc, Pd = b * b, cc * cc, d * d
        if cc < 0.7 * b and cc < 0.7 * d and b < 0.7 * a and d < 0.7 * e and Pc < 0.35 * (Pb + Pd):
            Pa, Pe = a * a, e * e
            for near, far, Pn, Pf in ((k - 1, k - 2, Pb, Pa), (k + 1, k + 2, Pd, Pe)):
                moved = 2 * Pc * Pn / (Pb + Pd)
                rest = Pf + Pn + Pc / 2 - moved
                if rest > 0:
                    K[near] = F32(math.sqrt(moved))
                    K[far] = F32(math.sqrt(rest))
                else:
                    allp = Pf + Pn + Pc / 2
                    K[near] = 0.0
                    K[far] = F32(math.sqrt(allp)) if allp > 0 else 0.0
            K[k] = 0.0
            k += 3
        else:
            k += 1
    return K.astype(np.float32)


def notch_case(name, K, first, last):
    K = f32a(K)
    rec(f"notch.{name}.in", [first, last, len(K)] + list(K))
    rec(f"notch.{name}.out", notches(K, first, last, len(K)))


notch_case("vee", [0, 0, 1, 1, 4.0, 2.0, 0.5, 2.2, 4.5, 1, 1, 1, 1, 0, 0, 0], 2, 13)
notch_case("shallow", [0, 0, 1, 1, 4.0, 3.5, 3.0, 3.5, 4.0, 1, 1, 1, 1, 0, 0, 0], 2, 13)
notch_case("two", [0, 0, 1, 5, 3, 0.3, 3.2, 5.5, 5.5, 3.1, 0.2, 2.9, 6, 6, 1, 0, 0, 0, 0, 0], 2, 17)
notch_case("edge", [0, 0, 4.0, 2.0, 0.5, 2.2, 4.5, 4.5, 0, 0], 2, 6)


# ---------------------------------------------------------------- level search
def search(K, J, G, first, last, H, scale, reached, muted):
    K = K.astype(np.float64).copy()
    G = G.copy()
    fault = 0
    a = 0.0
    if not muted:
        if last < first:
            fault = 0x10
        else:
            sK = float(np.sum(K[first:last + 1] ** 2))
            sJ = float(np.sum(J[first:last + 1].astype(np.float64)))
            if not sJ >= 1e-20:
                fault = 0x10
            else:
                a = (reached * reached * 2 * H - sK) / sJ
                if not (a >= 0) or not np.isfinite(a):
                    a = 0.0
    for k in range(first, last + 1):
        K[k] = F32(K[k] + math.sqrt(max(float(J[k]), 0.0) * a))
    for k in range(first, last + 1):
        if J[k] > F32(1e-20):
            G[k] = F32(K[k] * K[k] / (scale * float(J[k])))
    return K.astype(np.float32), G, fault


def search_case(name, K, J, G, first, last, scale, reached, muted):
    K, J, G = f32a(K), f32a(J), f32a(G)
    H = len(K)
    rec(f"search.{name}.in", [first, last, H, scale, reached, 1 if muted else 0])
    rec(f"search.{name}.K", K)
    rec(f"search.{name}.J", J)
    rec(f"search.{name}.G", G)
    oK, oG, fault = search(K, J, G, first, last, H, scale, reached, muted)
    rec(f"search.{name}.outK", oK)
    rec(f"search.{name}.outG", oG)
    rec(f"search.{name}.fault", [fault])


Hs = 16
Ks = f32a(np.r_[np.zeros(3), rng.uniform(0.01, 0.05, 10), np.zeros(3)])
Js = f32a(np.r_[np.zeros(3), rng.uniform(1e-3, 4e-3, 10), np.zeros(3)])
Gs = f32a(rng.uniform(0.5, 2, Hs))
search_case("raise", Ks, Js, Gs, 3, 12, 5000.0, 0.8, False)
search_case("above", Ks, Js, Gs, 3, 12, 5000.0, 0.001, False)   # reached below what K gives: a = 0
search_case("muted", Ks, Js, Gs, 3, 12, 5000.0, 0.8, True)
search_case("nosum", Ks, np.zeros(Hs), Gs, 3, 12, 5000.0, 0.8, False)


# ---------------------------------------------------------------- band edges
def edges(K, first, last, H, df):
    K = K.astype(np.float64).copy()
    if last + 1 < H:
        K[last + 1] = F32(K[last])
    if last + 2 < H:
        K[last + 2] = F32(0.85 * K[last + 1])
    K[last + 3:] = 0.0
    if K[first] > F32(1e-20) and K[first + 1] > F32(1e-20):
        yA = math.log(K[first])
        yB = math.log(K[first + 1]) if K[first] < K[first + 1] else yA
        l0, l1, l2 = math.log((first - 1) * df), math.log(first * df), math.log((first + 1) * df)
        K[first - 1] = F32(0.8 * math.exp(yA + (l1 - l0) * (yA - yB) / (l2 - l1)))
    else:
        K[first - 1] = 0.0
    K[:first - 1] = 0.0  # lines 0 .. first - 2 (first - 2 zeroed by choice)
    return K.astype(np.float32)


def edge_case(name, K, first, last, df):
    K = f32a(K)
    rec(f"edge.{name}.in", [first, last, len(K), df])
    rec(f"edge.{name}.K", K)
    rec(f"edge.{name}.out", edges(K, first, last, len(K), df))


He = 32
Ke = np.zeros(He, dtype=np.float32)
Ke[6:21] = f32a(np.linspace(0.2, 1.0, 15))   # rising edge at 6
Ke[3:5] = 0.7                                  # old shoulder below the band
Ke[25:30] = 0.3                                # old values above the band
edge_case("rising", Ke, 6, 20, 10.0)
Kf = Ke.copy()
Kf[6:21] = f32a(np.linspace(1.0, 0.2, 15))   # falling edge: 0.8 K[first]
edge_case("falling", Kf, 6, 20, 10.0)
Kt = Ke.copy()
edge_case("top", Kt, 6, 30, 10.0)            # last + 2 beyond the spectrum
Kz = Ke.copy()
Kz[6] = 0.0
edge_case("zero", Kz, 6, 20, 10.0)           # no extrapolation from a zero line


# ---------------------------------------------------------------- drive filter
def drive_filter(K, window, N, M):
    H = N // 2
    X = np.zeros(H + 1, dtype=np.complex128)
    for k in range(H):
        X[k] = (-1) ** k * float(K[k])
    # Inverse real transform by a direct sum (X Hermitian, Nyquist 0).
    n = np.arange(N)
    h = np.zeros(N)
    for k in range(H + 1):
        wgt = 1.0 if k in (0, H) else 2.0
        h += wgt * (X[k] * np.exp(2j * np.pi * k * n / N)).real
    h /= N
    x = h.astype(np.float32).astype(np.float64) * window.astype(np.float64)
    E = float(np.sum(x * x))
    rms = math.sqrt(E)
    s = 1.0 / rms if rms > 1e-18 else 1.0
    if M < N:
        s *= M / N
    m = np.arange(2 * N)
    res = np.zeros(2 * N)
    for j in range(N + 1):
        Xj = np.sum(x * np.exp(-2j * np.pi * j * np.arange(N) / (2 * N)))
        if j == 0:
            res[0] = s * Xj.real
        elif j == N:
            res[1] = s * Xj.real
        else:
            res[2 * j] = s * Xj.real
            res[2 * j + 1] = s * Xj.imag
    return rms, res


def filter_case(name, N, M, K, window):
    K = f32a(K)
    window = f32a(window)
    rec(f"filt.{name}.in", [N, M])
    rec(f"filt.{name}.K", K)
    rec(f"filt.{name}.w", window)
    rms, res = drive_filter(K, window, N, M)
    rec(f"filt.{name}.rms", [rms])
    rec(f"filt.{name}.out", res)


N = 64
Kd = np.zeros(N // 2, dtype=np.float32)
Kd[4:20] = f32a(rng.uniform(0.5, 1.5, 16))
Kd[3] = 0.3
Kd[20] = Kd[19]
hann = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(N) / N)
filter_case("hannfull", N, N, Kd, hann)
filter_case("hannquarter", N, N // 4, Kd, hann)
filter_case("rect", N, N // 2, Kd, np.ones(N))

here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "equalise.txt"), "w") as f:
    f.write("# Made by make_equalise_fixtures.py; do not edit.\n")
    f.write("\n".join(out) + "\n")
