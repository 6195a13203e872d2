// A random scenario of the stop-path table (StopPathsE2ETest.cpp): a reading
// beyond the float range (so no number after the input chain) on the tones' tracking channel, in the longest frame
// the mode accepts. The scenario holds the played tone to its level and the
// latch to the packets that meet the reading, and answers the played drive
// (counts of the sound device's capture) with the sample of the trigger, for
// the ramp judge.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/Wire.h"
#include "tests/e2e/RandomStopHost.h"
#include "tests/e2e/ReadingOverflow.h"
#include "tests/host/PlayedDrive.h"
#include "tests/host/Session.h"

namespace randomreading {

using namespace randomstop;

constexpr uint32_t Corners = 0x55AAF013;
constexpr int FaultChannelAt = 0x10;
constexpr uint32_t NonFiniteFault = 0x10;

// The amplitude of frequency f (Hz) in x[from, from + n) at the board rate.
inline double LockIn(const std::vector<double>& x, size_t from, size_t n, double f) {
    double re = 0.0, im = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double a = 2.0 * M_PI * f * double(i) / BoardRate;
        re += x[from + i] * std::cos(a);
        im += x[from + i] * std::sin(a);
    }
    return 2.0 * std::hypot(re, im) / double(n);
}

// The tone record `index` of a status reply: its drive amplitude and its
// measured amplitude (bytes 12 and 20 of the record).
inline bool ToneRecord(const host::Reply& r, int32_t index, float* drive, float* measured) {
    const uint32_t bands = U32(r, 0xD8), tones = U32(r, 0xDC);
    if (tones <= uint32_t(index) || r.payload.size() < 244u + 20u * bands + 24u * tones) return false;
    const uint8_t* t = r.payload.data() + 244 + 20 * bands + 24 * index;
    *drive = GetF32(t + 12);
    *measured = GetF32(t + 20);
    return true;
}

// Fs 10 kHz with frames and blocks of 65,536 (6.5 s), drive mode 1 (decay
// 30 dB/s, up and rate 40 dB/s, highest drive level 5), on the plant whose
// inputs 2 to 4 are the drive. Channel weights 0, 0.01, 1, 0 with channel 2
// on a fixed offset (corner 0): the tones' tracking channel is channel 2,
// the first with a weight, and its user offset reaches its reading.
// One tone at 300 Hz with a response of 0.5 (tracking bandwidth 10 % up to
// 5 Hz, up and down 40 dB/s, no tone abort), over a quiet random drive
// (0.02 rms). Once the tone stands, its channel's offsets put its reading
// beyond the float range for 0.2 s of stream, then cancel again.
//
// On the played drive, in 100-ms windows: the tone never plays above its
// level before the reading (1 dB for the random drive in the window; a tone
// freed by the broken reading climbs tens of dB), and it has fallen by 3 dB
// in the window that starts half a second after the reading came; its fade,
// at its own rate, began within 0.4 s of the reading (the wave device's
// queue of 0.2 s, the host's command, a sub-block or two for the latch).
// The fault is the non-finite one naming the tracking channel, and the
// tone's status keeps a number.
inline Run ToneTrackingReadingNotANumber() {
    host::Session s;
    host::SessionSetup setup;
    setup.env = {{"VEXUM_WAVE_SPEED", "8"}};
    setup.capturePlayed = true;
    setup.shakerIniText = TonePlantIni;
    if (!s.Open(VEXUM_SIM_PATH, setup)) {
        ADD_FAILURE() << "the server did not open";
        return {};
    }
    host::Command cfg;
    cfg.code = Configure;
    cfg.Float(3, 10000.0f).Word(4, 4000).Word(5, 65536).Word(6, 65536).Word(7, 512).Word(8, 0x00010002);
    EXPECT_EQ(s.Send(cfg).status, 1u);
    if (s.Send(Start).status != 1u) {
        ADD_FAILURE() << "the test did not start";
        return {};
    }
    host::Command ref;
    ref.code = Reference;
    ref.Float(3, 1e20f).Float(4, 1e20f);
    ref.payload.assign(32, 0);
    PutF32(ref.payload.data(), 20.0f);
    PutF32(ref.payload.data() + 4, 4000.0f);
    PutF32(ref.payload.data() + 8, 1e-7f);
    PutF32(ref.payload.data() + 12, 1e-7f);
    EXPECT_EQ(s.Send(ref).status, 1u);
    // The channel is broken later from finite words (ReadingOverflow.h):
    // armed while it still tracks its DC, then put on a fixed offset.
    overflow::Arm(&s, 1, 0);
    host::Command corners;
    corners.code = Corners;
    corners.Float(3, 1.0f).Float(4, 0.0f).Float(5, 1.0f).Float(6, 1.0f);
    EXPECT_EQ(s.Send(corners).status, 1u);
    host::Command ch;
    ch.code = Channels;
    ch.Word(3, 0).Word(4, 1).Float(7, 0.0f).Float(8, 0.01f).Float(9, 1.0f).Float(10, 0.0f);
    EXPECT_EQ(s.Send(ch).status, 1u);
    EXPECT_EQ(s.Send(ControlWords(1e20f)).status, 1u);
    host::Command lev;
    lev.code = Level;
    lev.Float(3, 30.0f).Float(4, 40.0f).Float(5, 40.0f).Float(6, 1.0f).Float(7, 0.0f).Float(8, 0.0f);
    lev.Float(9, 0.0f).Float(10, 6.0f).Float(11, 1e6f).Float(12, 0.0f).Float(13, 0.001f).Float(14, 5.0f);
    lev.Float(15, 1.0f).Float(16, 0.0f).Float(17, 0.0f).Word(18, 1);
    EXPECT_EQ(s.Send(lev).status, 1u);
    host::Command run;
    run.code = RunTest;
    EXPECT_EQ(s.Send(run).status, 1u);
    // The random drive settles at its reference (frames of 6.5 s take a
    // while), so that the tone stands well over it. Settled means held within
    // 1 dB for 2 s of polls (16 s of stream, more than two frames): the
    // control level passes the reference on its way up too, with the drive
    // still tens of times over its settled level.
    const double reference = std::sqrt(1e-7 * (4000.0 - 20.0));
    float control = 0.0f;
    int within = 0;
    const bool settled = host::WaitFor(
        [&] {
            control = F32(Status(&s), ControlLevelAt);
            within = std::fabs(20.0 * std::log10(control / reference)) < 1.0 ? within + 1 : 0;
            return within >= 40;
        },
        1800);
    if (!settled) {
        ADD_FAILURE() << "the random drive never settled: its control level is " << control;
        return {};
    }

    const float level = 0.5f;
    host::Command tone;
    tone.code = ToneSchedule;
    tone.Word(3, 0).Word(4, 2).Word(5, 0).Float(6, 0.0f);
    tone.Float(7, 1.0f).Float(8, 4.0f).Float(9, 10.0f).Float(10, 0.1f).Float(11, 5.0f).Float(12, 40.0f);
    tone.Float(13, 40.0f);
    tone.payload.assign(32, 0);
    for (int k = 0; k < 2; ++k) {
        PutI32(tone.payload.data() + 16 * k, 1);
        PutF32(tone.payload.data() + 16 * k + 4, 1.0f);
        PutF32(tone.payload.data() + 16 * k + 8, 300.0f);
        PutF32(tone.payload.data() + 16 * k + 12, level);
    }
    EXPECT_EQ(s.Send(tone).status, 1u);
    host::Command enable;
    enable.code = ToneEnable;
    enable.Word(3, 1).Word(4, 1).Word(5, 1).Word(6, 0);
    s.Send(enable);
    float drive = 0.0f, measured = 0.0f;
    const bool stands = host::WaitFor(
        [&] { return ToneRecord(Status(&s), 0, &drive, &measured) && std::fabs(measured / level - 1.0f) < 0.05f; },
        1200);
    if (!stands || testing::Test::HasFailure()) {
        ADD_FAILURE() << "the tone never stood: it measures " << measured;
        return {};
    }
    // A second of the tone at its level to compare with.
    const size_t standing = CaptureMark(s.PlayedPath());
    EXPECT_TRUE(host::WaitFor([&] { return CaptureMark(s.PlayedPath()) > standing + size_t(1.2 * BoardRate); }));

    const size_t trigger = CaptureMark(s.PlayedPath());
    EXPECT_EQ(overflow::Overflow(&s, 1, true), 1u);
    for (int i = 0; i < 10000 && CaptureMark(s.PlayedPath()) < trigger + size_t(0.2 * BoardRate); ++i) usleep(2000);
    EXPECT_EQ(overflow::Overflow(&s, 1, false), 1u);
    host::Reply st;
    EXPECT_TRUE(host::WaitFor([&] {
        st = Status(&s);
        return U32(st, FaultsAt) != 0;
    }));
    EXPECT_EQ(U32(st, FaultsAt), NonFiniteFault);
    EXPECT_EQ(GetI32(st.payload.data() + FaultChannelAt), 2);
    EXPECT_TRUE(host::WaitFor([&] {
        st = Status(&s);
        return F32(st, DriveLevelAt) == 0.0f && ToneRecord(st, 0, &drive, &measured) && drive == 0.0f;
    }, 1200));
    EXPECT_TRUE(std::isfinite(measured)) << "the tone's measured amplitude in the status";
    usleep(300000);
    Run r = StopAndRead(&s, trigger);

    const size_t window = 2000;  // 100 ms: thirty periods of 300 Hz
    if (r.drive.size() < trigger + size_t(BoardRate) || trigger < size_t(BoardRate)) {
        ADD_FAILURE() << "a capture of " << r.drive.size() << " frames, the reading at " << trigger;
        return r;
    }
    std::vector<double> before;
    for (size_t at = trigger - size_t(BoardRate); at + window <= trigger; at += window)
        before.push_back(LockIn(r.drive, at, window, 300.0));
    std::sort(before.begin(), before.end());
    const double standingTone = before[before.size() / 2];
    EXPECT_GT(standingTone, 1000.0) << "counts of the tone before the reading";
    double highest = 0.0;
    size_t highestAt = trigger;
    for (size_t at = trigger; at + window <= r.drive.size(); at += window) {
        const double a = LockIn(r.drive, at, window, 300.0);
        if (a > highest) {
            highest = a;
            highestAt = at;
        }
    }
    EXPECT_LE(highest, standingTone * std::pow(10.0, 1.0 / 20.0))
        << "the tone plays " << 20.0 * std::log10(highest / standingTone) << " dB over its level "
        << double(highestAt - trigger) / BoardRate << " s after the reading";
    const size_t late = trigger + size_t(0.5 * BoardRate);
    const double after = LockIn(r.drive, late, window, 300.0);
    EXPECT_LT(after, standingTone * std::pow(10.0, -3.0 / 20.0))
        << "half a second after the reading the tone plays " << 20.0 * std::log10(after / standingTone) << " dB";

    // When the fade began: a line fitted to the tone's level in 20-ms windows
    // from 2 to 20 dB under its standing level, taken back to that level. The
    // fade runs at the tone's own 40 dB/s (no cut), and it began within
    // 0.4 s of the reading: the device's queue of 0.2 s, the host's command,
    // and a sub-block or two for the latch.
    const size_t step = 400;  // six periods of 300 Hz
    const double top = 20.0 * std::log10(standingTone);
    double n = 0.0, sumT = 0.0, sd = 0.0, stt = 0.0, sdt = 0.0;
    for (size_t at = trigger; at + step <= r.drive.size(); at += step) {
        const double d = 20.0 * std::log10(std::max(LockIn(r.drive, at, step, 300.0), 1e-3)) - top;
        if (d > -2.0) {
            if (n > 0.0) break;  // back up: no steady fade
            continue;
        }
        if (d < -20.0) break;
        const double t = (double(at - trigger) + 0.5 * double(step)) / BoardRate;
        n += 1.0;
        sumT += t;
        sd += d;
        stt += t * t;
        sdt += t * d;
    }
    if (n < 5.0) {
        ADD_FAILURE() << "no steady fade of the tone after the reading";
        return r;
    }
    const double slope = (n * sdt - sumT * sd) / (n * stt - sumT * sumT);
    const double start = (sumT - sd / slope) / n;  // where the line meets the standing level
    EXPECT_NEAR(slope, -40.0, 5.0) << "dB/s of the tone's fade";
    EXPECT_LT(start, 0.4) << "s from the reading to the fade's start";
    return r;
}

}  // namespace randomreading
