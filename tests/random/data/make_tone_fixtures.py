#!/usr/bin/python3
"""Writes the reference values of the sine-on-random tone tests (tones.txt).

Run with Debian's python3 (python3-numpy, python3-scipy) from any folder:
    /usr/bin/python3 make_tone_fixtures.py
Written from the description of the tracking filter and the oscillator, never
from the C++ code. The tracking filter is run as a discrete state-space system
through scipy.signal.dlsim; the oscillator reference is numpy's sine of the
accumulated phase.

Records:
Two tracking-filter cases, "filter" (below a quarter of the rate) and
"filter_high" (above it), each with:
- <case>_params    Fs F0 relative_bandwidth bandwidth_limit P
- <case>_W         4P work-array values (sine x env, cosine x env, env x amp, env), float32-exact
- <case>_response  P response samples, float32-exact
- <case>_states    15 states after the packet: (y, x, z) for s*y, c*y, env*amp, s^2, c^2
- <case>_M         the measured amplitude from those states and the last envelope value
- osc_params      Fs F0 F1 A P (held frequency: the tone runs without its schedule)
- osc_expected    P drive samples: A(i) sin(2 pi phase(i) / 256), phase accumulated in table units
"""
import math
import os

import numpy as np
import scipy.signal

HERE = os.path.dirname(os.path.abspath(__file__))
F32 = np.float32


def fmt(values):
    return " ".join(repr(float(v)) for v in values)


def tracking_filter(u, k1, k2):
    # States (y, x, z); each update takes the old values on the right:
    #   x' = x + k1 (k1 u + z - 2.9 y)
    #   z' = z + k1 (u - y)
    #   y' = y + k1 (k2 u + x - 2.9 y)
    A = np.array([[1 - 2.9 * k1, k1, 0.0],
                  [-2.9 * k1, 1.0, k1],
                  [-k1, 0.0, 1.0]])
    B = np.array([[k1 * k2], [k1 * k1], [k1]])
    # The states after sample n are A s_n + B u_n: output every state.
    C = A
    D = B
    _, y, _ = scipy.signal.dlsim((A, B, C, D, 1), u.reshape(-1, 1), x0=np.zeros(3))
    return y[-1]  # (y, x, z) after the last sample


def filter_case(lines, name, fs, f0, rel, lim, P):
    rng = np.random.default_rng(27)
    n = np.arange(P)
    ph = 2 * np.pi * f0 * (n + 1) / fs
    env = np.clip(0.3 + n / P, 0.0, 1.0)
    amp = 0.25
    s = (np.sin(ph) * env).astype(F32)
    c = (np.cos(ph) * env).astype(F32)
    ea = (env * amp).astype(F32)
    e = env.astype(F32)
    W = np.stack([s, c, ea, e], axis=1).reshape(-1)
    response = (0.8 * np.sin(ph - 0.6) * env * amp + 0.01 * rng.standard_normal(P)).astype(F32)
    k1 = 2 * np.pi / fs * min(f0 * rel, lim)
    if f0 >= fs / 4:
        k2 = 0.25 * k1 * k1
    else:
        k2 = 0.5 * k1 * k1 / max(1 - math.cos(4 * np.pi * f0 / fs), 1e-16)
    sd = s.astype(np.float64)
    cd = c.astype(np.float64)
    yd = response.astype(np.float64)
    states = []
    for u in (sd * yd, cd * yd, ea.astype(np.float64), sd * sd, cd * cd):
        states.extend(tracking_filter(u, k1, k2))
    q3, q4, q5, q1, q2 = states[0], states[3], states[6], states[9], states[12]
    el = float(e[-1])
    if el <= 0.01 or q1 <= 0.1 or q2 <= 0.1:
        M = 2 * math.sqrt(q3 * q3 + q4 * q4)
    else:
        M = math.sqrt(q3 * q3 * (el / q1 ** 2 + 4 * (1 - el)) + q4 * q4 * (el / q2 ** 2 + 4 * (1 - el)))
    lines.append("# tracking filter: one packet, states from zero")
    lines.append(name + "_params " + fmt([fs, f0, rel, lim, P]))
    lines.append(name + "_W " + fmt(W))
    lines.append(name + "_response " + fmt(response))
    lines.append(name + "_states " + fmt(states))
    lines.append(name + "_M " + fmt([M]))


def main():
    lines = []
    filter_case(lines, "filter", 10000.0, 437.0, 0.1, 100.0, 256)
    # At a quarter of the rate and above the second gain is 0.25 k1^2.
    filter_case(lines, "filter_high", 10000.0, 3100.0, 0.1, 100.0, 128)

    fs, f0, f1, A, P = 10000.0, 1234.5, 1234.5, 0.5, 256
    i = np.arange(P)
    f = f0 + i * (f1 - f0) / P
    phase = np.cumsum(f * 256.0 / fs)  # table units, the first step taken before the first sample
    expected = A * np.sin(2 * np.pi * phase / 256.0)
    lines.append("# oscillator: constant amplitude, frequency ramp, phase from 0")
    lines.append("osc_params " + fmt([fs, f0, f1, A, P]))
    lines.append("osc_expected " + fmt(expected))

    with open(os.path.join(HERE, "tones.txt"), "w") as out:
        out.write("# written by make_tone_fixtures.py\n")
        out.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
