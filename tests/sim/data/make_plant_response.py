#!/usr/bin/python3
"""Reference response of the simulated plant, computed independently of the
server: the sections are designed from shaker.ini with the plant's formulas
(bilinear transform of the analogue sections at the warped frequency
2 pi tan(f / (2 fs))) and evaluated with scipy.signal.freqz.

Writes plant_response.txt: one line per (channel, frequency):
channel frequency magnitude phase_radians
Run with Debian's python3 (numpy, scipy) from this folder:
    /usr/bin/python3 make_plant_response.py ../../../shaker.ini 20032
An optional third argument names the output file instead.
"""
import configparser
import math
import sys

import numpy as np
from scipy import signal

PI = 3.14159265358979


def number(text):
    try:
        return float(text)
    except ValueError:
        return 0.0


def section(cfg, name, i, fs):
    get = lambda k, d: number(cfg.get(name, k, fallback=d)) if cfg.has_section(name) else number(d)
    peak = get("Peak%dFrequency" % i, "-1")
    q = get("Peak%dQ" % i, "0")
    notch = get("Notch%dFrequency" % i, "0")
    qn = get("Notch%dQ" % i, "0")
    gain = get("Gain", "1") if i >= 2 else 1.0
    if gain <= 0:
        gain = 1.0
    if peak < 0:
        peak, q, poles = (500.0, 18.0, True) if i == 1 else (0.0, 0.0, False)
    else:
        poles = peak > 0
    limit = lambda f: max(min(f, 0.2 * fs), 1.0)
    warp = lambda f: 2 * PI * math.tan(f / (2 * fs))
    if poles:
        wp = warp(limit(peak))
        # Analogue 1 / (s^2/wp^2 + s/(q wp) + 1) or 1/(s/wp + 1), bilinear with s = (1-z^-1)/(1+z^-1).
        if q > 0:
            _, a = signal.bilinear([1.0], [1 / wp**2, 1 / (q * wp), 1.0], fs=0.5)
            order = 2
        else:
            _, a = signal.bilinear([1.0], [1 / wp, 1.0], fs=0.5)
            a = np.append(a, 0.0)
            order = 1
    else:
        a = np.array([1.0, 0.0, 0.0])
        order = 0
    if notch > 0:
        wn = warp(limit(notch))
        if qn > 0:
            _, z = signal.bilinear([1.0], [1 / wn**2, 1 / (qn * wn), 1.0], fs=0.5)
        else:
            _, z = signal.bilinear([1.0], [1 / wn, 1.0], fs=0.5)
            z = np.append(z, 0.0)
    else:
        z = {2: [1.0, 2.0, 1.0], 1: [1.0, 1.0, 0.0], 0: [1.0, 0.0, 0.0]}[order]
    z = np.asarray(z, dtype=float)
    b = z * gain * np.sum(a) / np.sum(z)
    return b, np.asarray(a, dtype=float)


def main():
    ini, fs = sys.argv[1], float(sys.argv[2])
    cfg = configparser.ConfigParser(inline_comment_prefixes=None)
    cfg.optionxform = str.lower
    cfg.read(ini)
    freqs = [20.0, 80.0, 160.0, 250.0, 400.0, 1200.0, 1800.0, 3000.0]
    output = sys.argv[3] if len(sys.argv) > 3 else "plant_response.txt"
    with open(output, "w") as out:
        out.write("# channel frequency magnitude phase (fs %.1f, %s)\n" % (fs, ini.split("/")[-1]))
        for ch in range(1, 5):
            name = cfg.get("Simulation", "Filter%d" % ch, fallback="default")
            secs = [section(cfg, name, i, fs) for i in (1, 2)]
            for f in freqs:
                h = 1.0
                for b, a in secs:
                    _, hh = signal.freqz(b, a, worN=[f], fs=fs)
                    h = h * hh[0]
                out.write("%d %.1f %.9g %.9g\n" % (ch, f, abs(h), np.angle(h)))


if __name__ == "__main__":
    main()
