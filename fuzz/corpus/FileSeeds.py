#!/usr/bin/env python3
"""Seeds of the settings-file targets (ProfileRoundTrip, RegistryFile,
CalibrationFile, ShakerIni), made from the files the project's tests use: the
repository's shaker.ini and the limits the plant tests try, the calibration and
registry files of the board tests. Each seed is laid out as its target reads
it. Run from the repository root:
    python3 fuzz/corpus/FileSeeds.py
"""
import os
import struct

root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
corpus = os.path.join(root, "fuzz", "corpus")


def read(path):
    with open(os.path.join(root, path), "rb") as f:
        return f.read()


def names(*parts):
    # Strings of the fuzzed-data reader: each ends at a backslash followed by
    # any other character.
    return b"".join(p.encode().replace(b"\\", b"\\\\") + b"\\ " for p in parts)


def write(target, name, data):
    folder = os.path.join(corpus, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


calibration = (b"[Ch1]\r\n10Vat10kHz=1.02\r\n10Vat52kHz = 0.99\r\n"
               b"[Ch2]\r\n1Vat10kHz=0.98\r\n1Vat52kHz=1.01\r\n"
               b"[Ch3]\r\n10Vat10kHz=abc\r\n10Vat52kHz=\r\n1Vat10kHz=-2\r\n"
               b"[Ch4]\r\n10Vat10kHz=nan\r\n10Vat52kHz=1e999\r\n1Vat52kHz=0\r\n"
               b"[Output]\r\n10Vat10kHz=1.1\r\n10Vat52kHz=1.0\r\n"
               b"[Calibration]\r\nCalibrateDate=1600000000\r\nVerifyDate=1704412800\r\n")
dated = b"; calibration\r\n[Ch1]\r\n10Vat10kHz=1.02\r\n\r\n[Calibration]\r\nCalibrateDate=1600000000\r\nVerifyDate=1\r\n[Output]\r\n10Vat10kHz=1.1\r\n"
registry_lines = [
    b'[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orbasco\\9.0]\n"Install Data Path"="/data/cal"\n',
    b'Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orbasco\\9.0]\r\n"Install Data Path"="d:\\\\data\\\\"\r\n',
    b'[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orbasco\\9.0]\n"Install Data Path"=dword:00000001\n',
]
shakers = {
    "repository": read("shaker.ini"),
    # The limits the plant tests go through.
    "limits": (b"[Simulation]\nBits=2\nBackground=-5\nNonlinearity=0\nFilter1=Edge\nFilter2=Missing\n"
               b"[Edge]\nPeak1Frequency=9000\nPeak1Q=0\nPeak2Frequency=-3\nNotch1Frequency=120\nNotch1Q=4\nGain=-1\n"),
}

# Profile: the key set and the other key read, then the file.
write("ProfileRoundTrip", "shaker_bits", names("Simulation", "Bits", "16", "Table", "Peak1Q") + shakers["repository"])
write("ProfileRoundTrip", "calibration_date", names("Calibration", "VerifyDate", "1704412800", "Ch1", "10Vat10kHz") + dated)
write("ProfileRoundTrip", "new_section", names("Ch4", "1Vat52kHz", "0.97", "Output", "10Vat10kHz") + calibration)

# Registry: the value name, then the file.
for i, text in enumerate(registry_lines):
    write("RegistryFile", "registry_%d" % i, names("Install Data Path") + text)

# Calibration: the file, then the date word and the rate (taken from the end).
for name, text in {"test_values": calibration, "dated": dated}.items():
    write("CalibrationFile", name, text + struct.pack("<If", 1704412800, 40000.0))

# Plant: the file, then block length, level and rate (taken from the end).
for name, text in shakers.items():
    write("ShakerIni", name, text + struct.pack("<BIIf", 1, 0x40000000, 255, 20032.0))
