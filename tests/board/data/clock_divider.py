#!/usr/bin/env python3
"""Reference results of the clock-synthesiser divider search.

A brute force over every (pre-divider, multiplier) the synthesiser allows,
each with the divider nearest to base / rate, written from the description
of the search and independent of the server's code. Writes clock_divider.txt: one line
per case, "rate divisor pre-divider multiplier divider".

Run: python3 clock_divider.py > clock_divider.txt
"""
import math

R = 66666600.0
TABLE = [
    10000.0, 10016.015625, 10240.0, 10416.65625, 10850.68359375, 11025.0,
    11200.0, 11322.4524456522, 11837.109375, 12000.0, 12400.78125, 12500.0,
    12800.0, 13020.8203125, 13107.2, 13706.12664473685, 14000.0, 14400.0,
    14467.578125, 15000.0, 15318.61213235295, 16000.0, 16276.025390625, 16384.0,
    17361.09375, 18000.0, 18601.171875, 19200.0, 20000.0, 20032.03125,
    20480.0, 21701.3671875, 22050.0, 22400.0, 23674.21875, 24000.0,
    25000.0, 25600.0, 26041.640625, 26214.4, 27412.2532894737, 28000.0,
    28800.0, 28935.15625, 30000.0, 30637.2242647059, 32000.0, 32552.05078125,
    32768.0, 34722.1875, 36000.0, 37202.34375, 38400.0, 40000.0,
    40064.0625, 40960.0, 43402.734375, 44100.0, 44800.0, 47348.4375,
    48000.0, 50000.0, 51200.0, 52083.28125, 54000.0, 60000.0,
    65536.0, 70000.0, 75000.0, 80000.0, 81920.0, 90000.0,
    96000.0, 98304.0, 100000.0, 102400.0, 104857.6, 108000.0,
]


def divisor(rate):
    if rate > 108001.0:
        return 128
    if rate > 54001.0:
        return 256
    return 512


def search(x, a):
    # Collect every admissible candidate, then take the least error; among
    # equal errors the earliest in (pre-divider, multiplier) order.
    candidates = []
    for p in range(1, min(int(R // 800000.0), 255) + 1):
        low = max(2, math.ceil(p * 10000000 / R))
        high = min(4000, math.floor(p * 1100000000 / R))
        for m in range(low, high + 1):
            if m < 18 and m % 2 == 1:
                continue
            base = m * R / (4 * a * p)
            d = math.floor(base / x + 0.5)
            if 1 <= d <= 1023:
                candidates.append((abs(x - base / d), p, m, d))
    good = [c for c in candidates if c[0] < x]
    if not good:
        return 0, 0, 0
    err, p, m, d = min(good)
    return p, m, d


def main():
    cases = [(x, divisor(x)) for x in TABLE]
    # Rates off the table and other divisors.
    cases += [(40000.0, 256), (40000.0, 128), (12345.678, 512), (99999.0, 256), (150000.0, 128)]
    for x, a in cases:
        p, m, d = search(x, a)
        print(repr(x), a, p, m, d)


if __name__ == "__main__":
    main()
