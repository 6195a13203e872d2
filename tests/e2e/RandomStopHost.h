// The random mode's scenarios of the stop-path table (StopPathsE2ETest.cpp):
// each runs a random test on the simulated board, triggers its stop and
// answers the played drive (counts of the sound device's capture) with the
// sample of the trigger.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/Wire.h"
#include "tests/host/PlayedDrive.h"
#include "tests/host/Session.h"

namespace randomstop {

constexpr uint32_t Start = 0x55AA2000, Stop = 0x55AA2001, Reference = 0x55AA2002, RunTest = 0x55AA2004,
                   Control = 0x55AA2008, Level = 0x55AA2009, GetStatus = 0x55AA200C, Channels = 0x55AA200E,
                   Configure = 0x55AA2016, ToneSchedule = 0x55AA2019, ToneEnable = 0x55AA201A;
constexpr int DriveWordAt = 0x00, FaultsAt = 0x0C, DriveLevelAt = 0x18, ControlLevelAt = 0x28;
constexpr uint32_t HighestLevelBit = 0x80;

// The board plays at twice the control rate of 10,000 Hz; 10 V is 32,767
// counts of the capture.
constexpr double BoardRate = 20000.0;
constexpr double FullScaleCounts = 32767.0;
constexpr double VoltsPerCount = 10.0 / FullScaleCounts;

// Input 1 answers twice the drive, inputs 2 to 4 the drive itself, with no
// background noise.
inline const char* const TonePlantIni =
    "[Simulation]\nFilter1=Double\nFilter2=Flat\nFilter3=Flat\nFilter4=Flat\nBits=31\nBackground=0\n"
    "[Double]\nPeak1Frequency=0\nGain=2\n[Flat]\nPeak1Frequency=0\nGain=1\n";

struct Run {
    std::vector<double> drive;  // counts
    size_t trigger = 0;
};

struct Test {
    int speed = 8;                  // VEXUM_WAVE_SPEED
    const char* plant = nullptr;    // shaker.ini text; null: the repository's
    float psd = 1e-7f;              // flat reference per Hz over [low, high]
    float low = 20.0f, high = 4000.0f;
    float decay = 10.0f, up = 60.0f, rate = 60.0f;
    float highest = 2.0f;
    float clipLevel = 6.0f;         // w7, standard deviations
    int32_t clipMode = 0;
};

inline host::Reply Status(host::Session* s) {
    host::Reply r = s->Send(GetStatus);
    if (r.payload.size() < 244) r.payload.assign(244, 0);
    return r;
}
inline float F32(const host::Reply& r, int at) {
    return GetF32(r.payload.data() + at);
}
inline uint32_t U32(const host::Reply& r, int at) {
    return GetU32(r.payload.data() + at);
}

// Frames the sound device has played so far.
inline size_t CaptureMark(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? size_t(st.st_size) / 4 : 0;
}

inline host::Command ControlWords(float rmsAbort) {
    host::Command c;
    c.code = Control;
    c.Word(3, 0).Word(4, 0).Float(5, 1.0f).Float(6, 1.0f).Float(7, 0.1f).Float(8, 8.0f).Float(9, 0.0f);
    c.Float(10, rmsAbort).Float(11, 1e20f).Float(12, 1e20f);
    return c;
}

// Opens the session and runs a random test (drive mode 1, channel 0
// controls, the control thread's aborts on) until its drive level stands.
inline bool StartRandom(host::Session* s, const Test& t) {
    host::SessionSetup setup;
    setup.env = {{"VEXUM_WAVE_SPEED", std::to_string(t.speed)}};
    setup.capturePlayed = true;
    if (t.plant != nullptr) setup.shakerIniText = t.plant;
    if (!s->Open(VEXUM_SIM_PATH, setup)) return false;
    host::Command cfg;
    cfg.code = Configure;
    cfg.Float(3, 10000.0f).Word(4, 4000).Word(5, 1024).Word(6, 1024).Word(7, 512).Word(8, 0x00010002);
    EXPECT_EQ(s->Send(cfg).status, 1u);
    if (s->Send(Start).status != 1u) return false;
    host::Command ref;
    ref.code = Reference;
    ref.Float(3, 1e20f).Float(4, 1e20f);
    ref.payload.assign(32, 0);
    PutF32(ref.payload.data(), t.low);
    PutF32(ref.payload.data() + 4, t.high);
    PutF32(ref.payload.data() + 8, t.psd);
    PutF32(ref.payload.data() + 12, t.psd);
    EXPECT_EQ(s->Send(ref).status, 1u);
    host::Command ch;
    ch.code = Channels;
    ch.Word(3, 0).Word(4, 1).Float(7, 1.0f);
    EXPECT_EQ(s->Send(ch).status, 1u);
    EXPECT_EQ(s->Send(ControlWords(1e20f)).status, 1u);
    host::Command lev;
    lev.code = Level;
    lev.Float(3, t.decay).Float(4, t.up).Float(5, t.rate).Float(6, 1.0f).Float(7, 0.0f).Float(8, 0.0f);
    lev.Float(9, 0.0f).Float(10, t.clipLevel).Float(11, 1e6f).Float(12, 0.0f).Float(13, 0.001f).Float(14, t.highest);
    lev.Float(15, 1.0f).Float(16, 0.0f).Float(17, 0.0f).Word(18, uint32_t(t.clipMode) << 16 | 1u);
    EXPECT_EQ(s->Send(lev).status, 1u);
    host::Command run;
    run.code = RunTest;
    EXPECT_EQ(s->Send(run).status, 1u);
    float previous = -1.0f;
    int steady = 0;
    return host::WaitFor([&] {
        const float d = F32(Status(s), DriveLevelAt);
        steady = d > 1e-3f && std::fabs(d - previous) < 0.05f * d ? steady + 1 : 0;
        previous = d;
        return steady >= 6;
    });
}

// Tone `index` steady at `frequency` with response amplitude `level`,
// rising at 60 dB/s and fading at `fade` dB/s; enabled and waited for until
// it measures its level within 5 %.
inline bool ToneOn(host::Session* s, int32_t index, float frequency, float level, float fade) {
    host::Command c;
    c.code = ToneSchedule;
    c.Word(3, uint32_t(index)).Word(4, 2).Word(5, 0).Float(6, 0.0f);
    c.Float(7, 1.0f).Float(8, 4.0f).Float(9, 10.0f).Float(10, 0.1f).Float(11, 100.0f).Float(12, fade).Float(13, 60.0f);
    c.payload.assign(32, 0);
    for (int k = 0; k < 2; ++k) {
        PutI32(c.payload.data() + 16 * k, 1);
        PutF32(c.payload.data() + 16 * k + 4, 1.0f);
        PutF32(c.payload.data() + 16 * k + 8, frequency);
        PutF32(c.payload.data() + 16 * k + 12, level);
    }
    EXPECT_EQ(s->Send(c).status, 1u);
    host::Command e;
    e.code = ToneEnable;
    e.Word(3, uint32_t(index + 1)).Word(4, 1u << index).Word(5, 1u << index).Word(6, 0);
    s->Send(e);
    return host::WaitFor([&] {
        const host::Reply r = Status(s);
        const uint32_t bands = U32(r, 0xD8), tones = U32(r, 0xDC);
        if (tones <= uint32_t(index) || r.payload.size() < 244u + 20u * bands + 24u * tones) return false;
        const float measured = GetF32(r.payload.data() + 244 + 20 * bands + 24 * index + 20);
        return std::fabs(measured / level - 1.0f) < 0.05f;
    });
}

// The host's stop, the session's end and the played drive.
inline Run StopAndRead(host::Session* s, size_t trigger) {
    EXPECT_EQ(s->Send(Stop).status, 1u);
    const std::string path = s->PlayedPath();
    EXPECT_EQ(s->Close(), 1);
    Run r;
    r.drive = host::PlayedDrive(path);
    r.trigger = trigger;
    return r;
}

// A reference the plant cannot reach (0.1 per Hz from 50 to 1,500 Hz, about
// 12 V rms through a flat plant) with the highest drive level at 100: the
// drive stands where its three standard deviations reach full scale (no
// clip mode), with the highest-level bit; the status reads the level that is
// played and few samples touch full scale. Then the host stops it. (A flat
// plant keeps the drive broadband: a drive equalised for a plant with a deep
// notch is narrowband noise, whose envelope wanders too far for the judge.)
inline Run AtFullScale() {
    host::Session s;
    Test t;
    t.plant = host::FlatPlantShakerIni;
    t.psd = 0.1f;
    t.low = 50.0f;
    t.high = 1500.0f;
    t.highest = 100.0f;
    t.decay = 10.0f;
    t.up = 40.0f;
    t.rate = 20.0f;
    if (!StartRandom(&s, t)) {
        ADD_FAILURE() << "the drive level never stood";
        return {};
    }
    EXPECT_TRUE(host::WaitFor([&] { return (U32(Status(&s), DriveWordAt) & HighestLevelBit) != 0; }));
    usleep(500000);
    const host::Reply st = Status(&s);
    const size_t trigger = CaptureMark(s.PlayedPath());
    Run r = StopAndRead(&s, trigger);
    // The second of play before the stop.
    const size_t n = size_t(BoardRate);
    if (r.drive.size() < trigger || trigger < 2 * n) {
        ADD_FAILURE() << "a capture of " << r.drive.size() << " frames, the stop at " << trigger;
        return r;
    }
    double power = 0.0;
    size_t full = 0;
    for (size_t i = trigger - n; i < trigger; ++i) {
        power += r.drive[i] * r.drive[i];
        if (std::fabs(r.drive[i]) >= FullScaleCounts - 1.0) ++full;
    }
    const double played = std::sqrt(power / double(n)) * VoltsPerCount;
    EXPECT_NEAR(F32(st, DriveLevelAt) / played, 1.0, 0.15) << "status " << F32(st, DriveLevelAt) << " V, played "
                                                           << played << " V rms";
    EXPECT_LT(double(full) / double(n), 0.01) << full << " samples at full scale";
    return r;
}

// A 1-V response tone (0.5 V of drive) fading at 3 dB/s over a quiet random
// drive, at twice real time: the host's stop fades it at the stop's own
// rate, so it is silent long before the threads end.
inline Run ToneFadingSlowly() {
    host::Session s;
    Test t;
    t.speed = 2;
    t.plant = TonePlantIni;
    if (!StartRandom(&s, t) || !ToneOn(&s, 0, 300.0f, 1.0f, 3.0f)) {
        ADD_FAILURE() << "the test never stood with its tone";
        return {};
    }
    return StopAndRead(&s, CaptureMark(s.PlayedPath()));
}

// A tone fading at 40 dB/s (or at `fade`) over a random drive decaying at
// 20 dB/s: the control thread's rms abort, lowered under the control level,
// latches (0x100); the random drive ramps down at its decay and the tone,
// disabled by the latch, fades at its own rate (a fade of 0 at the stop's
// 40 dB/s). The host stops the test once the played output is silent, or ten
// seconds of stream after the trigger.
inline Run LatchedFaultWithATone(float fade = 40.0f) {
    host::Session s;
    Test t;
    t.plant = TonePlantIni;
    t.decay = 20.0f;
    if (!StartRandom(&s, t) || !ToneOn(&s, 0, 300.0f, 1.0f, fade)) {
        ADD_FAILURE() << "the test never stood with its tone";
        return {};
    }
    const float level = F32(Status(&s), ControlLevelAt);
    const size_t trigger = CaptureMark(s.PlayedPath());
    EXPECT_EQ(s.Send(ControlWords(0.5f * level)).status, 1u);
    EXPECT_TRUE(host::WaitFor([&] { return U32(Status(&s), FaultsAt) != 0; }));
    EXPECT_EQ(U32(Status(&s), FaultsAt), 0x100u);
    EXPECT_TRUE(host::WaitFor([&] { return F32(Status(&s), DriveLevelAt) == 0.0f; }));
    const size_t quiet = size_t(0.2 * BoardRate);
    host::WaitFor([&] {
        Status(&s);
        if (CaptureMark(s.PlayedPath()) > trigger + size_t(10.0 * BoardRate)) return true;
        const std::vector<double> x = host::PlayedTail(s.PlayedPath(), 0, quiet);
        return x.size() == quiet && std::all_of(x.begin(), x.end(), [](double v) { return std::fabs(v) <= 4.0; });
    }, 1200);
    usleep(500000);
    return StopAndRead(&s, trigger);
}

// A second command sent into a running fault ramp: the absolute limit (the
// channel copy of control word w7), lowered under the control channel's
// level, latches (0x100) and the drive
// decays at 20 dB/s; 10 dB down the host lifts the abort again, lowers the
// start-up rate to 1 dB/s (so that a drive starting again from silence
// afterwards is not heard before the stop; the running level's rate stays at
// 60 dB/s) and sends the alarm reset (0x55AA2027), or switches the drive off
// (drive mode 0, 0x55AA2009).
// Neither may stop the decay: the drive goes on falling to silence. The host
// stops the test a few seconds later. At twice real time, so that the
// host's commands land early in the decay.
inline Run CommandIntoTheFaultRamp(bool alarmReset) {
    host::Session s;
    Test t;
    t.speed = 2;
    t.plant = TonePlantIni;
    t.decay = 20.0f;
    if (!StartRandom(&s, t)) {
        ADD_FAILURE() << "the drive level never stood";
        return {};
    }
    const float level = F32(Status(&s), ControlLevelAt);
    const float drive = F32(Status(&s), DriveLevelAt);
    const size_t trigger = CaptureMark(s.PlayedPath());
    EXPECT_EQ(s.Send(ControlWords(0.5f * level)).status, 1u);
    EXPECT_TRUE(host::WaitFor([&] { return U32(Status(&s), FaultsAt) != 0; }));
    EXPECT_TRUE(host::WaitFor([&] { return F32(Status(&s), DriveLevelAt) < 0.3f * drive; }));
    EXPECT_EQ(s.Send(ControlWords(1e20f)).status, 1u);
    host::Command lev;
    lev.code = Level;
    lev.Float(3, t.decay).Float(4, 1.0f).Float(5, t.rate).Float(6, 1.0f).Float(7, 0.0f).Float(8, 0.0f);
    lev.Float(9, 0.0f).Float(10, t.clipLevel).Float(11, 1e6f).Float(12, 0.0f).Float(13, 0.001f).Float(14, t.highest);
    lev.Float(15, 1.0f).Float(16, 0.0f).Float(17, 0.0f).Word(18, alarmReset ? 1u : 0u);
    EXPECT_EQ(s.Send(lev).status, 1u);
    if (alarmReset) s.Send(0x55AA2027);
    // Six seconds of stream.
    const size_t until = CaptureMark(s.PlayedPath()) + size_t(6.0 * BoardRate);
    host::WaitFor([&] {
        Status(&s);
        return CaptureMark(s.PlayedPath()) > until;
    }, 1200);
    return StopAndRead(&s, trigger);
}

}  // namespace randomstop
