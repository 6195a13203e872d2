#!/usr/bin/env python3
"""Seeds of the ClockSyncDatagram target: the exchange of the clock
synchronisation end-to-end test (the same estimator parameters, a master
100 ms ahead with a drift of 50 ppm and 300 us of delay each way), written in
the target's record format. Run from the repository root:
    python3 fuzz/corpus/ClockSyncDatagram.py
"""
import os
import struct

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ClockSyncDatagram")


def params():
    ints = [0, 0, 20000, 2000, 5000]
    floats = [0.5, 0.1, 0.5, 0.99, 0.99, 0.5, 0.9, 0.999]
    return struct.pack("<5I8fI2f", *ints, *floats, 32, 9.0, 1.0)


def record(datagram, how, advance):
    return struct.pack("<BBI", len(datagram), how, advance & 0xFFFFFFFF) + datagram


def packet(words):
    words = list(words) + [0] * (19 - len(words))
    return struct.pack("<19I", *[w & 0xFFFFFFFF for w in words])


def exchange(replies, own_index, start, offset, drift, delay, period=500000):
    out = params() + struct.pack("<iI", own_index, start)
    local = start
    last_master_send = 0
    last_report = 0
    for k in range(1, replies + 1):
        # The unit's report goes out in a send round, then the master's reply
        # comes back after the round trip.
        out += record(b"", 2, period)
        local = (local + period) & 0xFFFFFFFF
        report_send = local
        master_receive = int(report_send + delay + offset + drift * (report_send - start))
        master_send = master_receive + 50
        reply = packet([0xAA << 24, k, last_report, master_receive, last_master_send])
        # Words 1 and 2 come from the link (how bit 2); word 3 and 4 are the stamps.
        out += record(reply, 1 | 4, 2 * delay + 50)
        local = (local + 2 * delay + 50) & 0xFFFFFFFF
        last_master_send = master_send
        last_report = report_send
    return out


def foreign():
    out = params() + struct.pack("<iI", 1, 1000)
    # A report of unit 3, a reply from a stranger, and cut and long datagrams.
    out += record(packet([0x55 << 24 | 3, 7, 123456]), 2, 1000)
    out += record(packet([0xAA << 24, 1, 1, 2, 3]), 0, 1000)
    out += record(packet([0x55 << 24 | 2])[:40], 2, 1000)
    out += record(packet([0x55 << 24 | 2]) + b"\0" * 20, 2, 1000)
    return out


os.makedirs(here, exist_ok=True)
seeds = {
    "follower_locking": exchange(60, 1, 1000000, 100000, 50e-6, 300),
    "follower_wrap": exchange(20, 2, 0xFFFFFFFF - 3000000, -2100000000, -30e-6, 800),
    "foreign_datagrams": foreign(),
}
for name, data in seeds.items():
    with open(os.path.join(here, name), "wb") as f:
        f.write(data)
