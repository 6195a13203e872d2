/*
 * Checks the simulated shaker plant from its parts up to the whole. Settings text becomes filter
 * coefficients, converter bits and background noise, and the quantiser is tried on single values.
 * Whole blocks of interleaved out1/out2 drive then go through a Plant, which keeps the model state
 * between calls and holds the latest block of the four input channels. Because the two-stage
 * pipeline returns a drive two calls later, the tests run extra blocks before they look at the
 * inputs. The last test measures gain and phase with a sine and compares them with a reference
 * table.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <complex>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/profile/Profile.h"
#include "sim/ShakerModel.h"


namespace {

// A settings file of the test's own, removed afterwards.
struct IniFile {
    std::string path;
    explicit IniFile(const std::string& text) {
        char tmpl[] = "/tmp/vexum-shaker-XXXXXX";
        int fd = mkstemp(tmpl);
        path = tmpl;
        std::string body = text;
        // A short write leaves the path empty, so the model is not opened on half of the settings.
        if (write(fd, body.data(), body.size()) != ssize_t(body.size())) path.clear();
        close(fd);
    }
    ~IniFile() { unlink(path.c_str()); }
};

// Owns one model from open to close. Each buffer holds n frames of two channels, so a drive passed
// to Block needs 2 * n values as well.
struct Plant {
    ShakerState s{};
    std::vector<int32_t> in12, in34;
    Plant(const std::string& ini, int32_t n, double rate) : in12(2 * n), in34(2 * n) {
        ShakerModelOpen(&s, n, rate, ini.c_str());
        // A fixed seed, set after the open and before the first block, makes runs repeatable.
        s.randomState = 12345;
    }
    ~Plant() { ShakerModelClose(&s); }
    void Block(const std::vector<DRIVERTYPE>& drive, bool twoStage = true, bool aux11 = false,
               std::atomic<uint32_t>* word = nullptr) {
        ShakerModelBlock(&s, drive.data(), in12.data(), in34.data(), twoStage, aux11, word);
    }
};

TEST(ShakerSections, DesignFollowsTheSettingsAndTheirLimits) {
    Profile none;
    ProfileLoad(&none, "/nonexistent/shaker.ini");
    double b0, b1, b2, a1, a2;
    // No settings: a 500 Hz resonance of Q 18 with zeros at -1 and unity DC gain.
    ReadShakerIni(&none, "default", 1, 44100.0, &b0, &b1, &b2, &a1, &a2);
    // At zero frequency z is 1, so the section's gain is the plain sum of the b coefficients over
    // 1 + a1 + a2.
    EXPECT_NEAR((b0 + b1 + b2) / (1 + a1 + a2), 1.0, 1e-12);
    EXPECT_DOUBLE_EQ(b1, 2 * b0);
    EXPECT_DOUBLE_EQ(b2, b0);
    // The factor pi stands outside the tangent. Here the tangent's argument is 500 / 88200 =
    // 0.00567, so wp is about 0.0356 and a1 about -1.991.
    double wp = 2 * 3.14159265358979 * std::tan(500.0 / (2 * 44100.0));
    EXPECT_NEAR(a1, (2 * wp * wp - 2) / (1 + wp / 18 + wp * wp), 1e-15);
    // The second section without settings passes the signal through.
    ReadShakerIni(&none, "default", 2, 44100.0, &b0, &b1, &b2, &a1, &a2);
    EXPECT_EQ(b0, 1.0);
    EXPECT_EQ(b1, 0.0);
    EXPECT_EQ(a1, 0.0);

    IniFile f(
        "[S]\nPeak1Frequency=9000\nPeak1Q=0\nPeak2Frequency=-3\nGain=-2\n"
        "[T]\nPeak1Frequency=abc\nNotch1Frequency=100\nNotch1Q=0\n"
        "[U]\nPeak1Frequency=1e999\nPeak1Q=0\nNotch1Frequency=1e999\nNotch1Q=0\n");
    Profile ini;
    ProfileLoad(&ini, f.path);
    // 9000 Hz at 20032 Hz is limited to 4006.4 Hz; Q 0 gives a first-order section.
    ReadShakerIni(&ini, "S", 1, 20032.0, &b0, &b1, &b2, &a1, &a2);
    // The limit is 0.2 of the rate, so the tangent's argument is exactly 0.1. That gives w of
    // about 0.6304 and a1 of about -0.2267.
    double w = 2 * 3.14159265358979 * std::tan(4006.4 / (2 * 20032.0));
    EXPECT_NEAR(a1, (w - 1) / (w + 1), 1e-12);
    EXPECT_EQ(a2, 0.0);
    EXPECT_DOUBLE_EQ(b1, b0);  // zeros (1, 1, 0)
    EXPECT_EQ(b2, 0.0);
    // A negative second-section peak: no poles; a gain of -2 counts as 1.
    ReadShakerIni(&ini, "S", 2, 20032.0, &b0, &b1, &b2, &a1, &a2);
    EXPECT_EQ(a1, 0.0);
    EXPECT_EQ(a2, 0.0);
    EXPECT_EQ(b0, 1.0);
    // A peak that is not a number reads as 0: no poles; a first-order notch.
    ReadShakerIni(&ini, "T", 1, 20032.0, &b0, &b1, &b2, &a1, &a2);
    EXPECT_EQ(a1, 0.0);
    double wn = 2 * 3.14159265358979 * std::tan(100.0 / (2 * 20032.0));
    // The ratio cancels the section's overall gain, so this checks only where the zero lies: wn is
    // about 0.0157 and the ratio about -0.969.
    EXPECT_NEAR(b1 / b0, (wn - 1) / (wn + 1), 1e-12);
    // Frequencies that read as infinite are limited like any other above
    // 0.2 of the rate: poles and notch at 4006.4 Hz.
    ReadShakerIni(&ini, "U", 1, 20032.0, &b0, &b1, &b2, &a1, &a2);
    EXPECT_NEAR(a1, (w - 1) / (w + 1), 1e-12);
    EXPECT_NEAR(b1 / b0, (w - 1) / (w + 1), 1e-12);
    // Pole and zero coincide here and cancel, which leaves a gain of 1.
    EXPECT_NEAR((b0 + b1) / (1 + a1), 1.0, 1e-12);
}

// Bits are held to 4..31 and the background to 0..2^29. Without a Background key the expected
// value is two converter steps: 2 * 256 = 512 at 24 bits, 2 * 65536 = 131072 at 16.
TEST(ShakerSettings, BitsAndBackgroundAreKeptInRange) {
    struct Case {
        const char* bits;
        const char* background;
        int32_t expectBits;
        double expectBackground;
    } cases[] = {
        {"2", "-5", 4, 0.0},      {"-1", "1000000000", 31, 536870912.0}, {"40", "7", 31, 7.0},
        {"24", nullptr, 24, 512.0}, {nullptr, nullptr, 24, 512.0},        {"16", nullptr, 16, 131072.0},
        // Beyond 32 bits is still above the limit, not a wrapped "no noise".
        {"24", "3000000000", 24, 536870912.0}, {"24", "99999999999999999999999", 24, 536870912.0},
        {"24", "-3000000000", 24, 0.0},        {"24", "", 24, 0.0},
    };
    for (auto& c : cases) {
        std::string text = "[Simulation]\n";
        // A null entry leaves the key out altogether, which is how the defaults are reached.
        if (c.bits) text += std::string("Bits=") + c.bits + "\n";
        if (c.background) text += std::string("Background=") + c.background + "\n";
        IniFile f(text);
        Plant p(f.path, 8, 20032.0);
        EXPECT_EQ(p.s.model.bits, c.expectBits) << text;
        EXPECT_EQ(p.s.model.background, c.expectBackground) << text;
    }
}

// The expected outputs are multiples of twice halfStep, with ties going up: at 24 bits 128 gives
// 256, but -128 gives 0. Near full scale the nearest multiple can be 2^31, which does not fit in
// int32_t, so the largest positive multiple is expected instead, 0x7fff0000 at 16 bits.
TEST(ShakerQuantiser, RoundsToTheConverterStepAndNeverWrapsAtFullScale) {
    auto model = [](int bits) {
        ShakerModel m{};
        m.halfStep = int32_t(uint32_t(1) << (31 - bits));
        // The shift is done on an unsigned value because shifting a negative int left is undefined
        // before C++20.
        m.stepMask = int32_t(~uint32_t(0) << (31 - bits));
        return m;
    };
    struct Case {
        int bits;
        int32_t in, out;
    } cases[] = {
        {24, 127, 0},          {24, 128, 256},        {24, -128, 0},       {24, -129, -256},
        {24, 1000, 1024},      {31, 3, 4},            {31, 2, 2},          {31, -3, -2},
        {16, 2147483392, 2147418112}, {24, 2147483392, 2147483392 - 0 /* already a multiple */},
        {4, 2147483392, 2147483647 - 268435455},
    };
    for (auto& c : cases) {
        ShakerModel m = model(c.bits);
        EXPECT_EQ(ShakerQuantise(&m, c.in), c.out) << c.bits << " bits, " << c.in;
    }
}

TEST(ShakerPlant, AnImpulseReturnsTwoBlocksLaterOrOneInTheShortPipeline) {
    IniFile f("[Simulation]\nBackground=0\nBits=31\nFilter1=P\nFilter2=P\nFilter3=P\nFilter4=P\n[P]\nPeak1Frequency=0\n");
    for (bool twoStage : {true, false}) {
        Plant p(f.path, 16, 20032.0);
        std::vector<DRIVERTYPE> impulse(32, 0), zero(32, 0);
        // An even value passes the 31-bit converter unchanged, since its step is 2.
        impulse[2 * 5] = 1000000;  // frame 5, out1
        int seenAt = -1;
        for (int k = 0; k < 4; ++k) {
            p.Block(k == 0 ? impulse : zero, twoStage);
            for (int32_t j = 0; j < 16; ++j)
                if (p.in12[2 * j] != 0 && seenAt < 0) {
                    // Only the first response is recorded. If none comes, seenAt stays -1 and the
                    // check after the loop fails.
                    seenAt = k;
                    EXPECT_EQ(j, 5);
                    EXPECT_EQ(p.in12[2 * j], 1000000);
                    EXPECT_EQ(p.in12[2 * j + 1], 1000000);
                    EXPECT_EQ(p.in34[2 * j], 1000000);
                    EXPECT_EQ(p.in34[2 * j + 1], 1000000);
                }
        }
        EXPECT_EQ(seenAt, twoStage ? 2 : 1);
    }
}

TEST(ShakerPlant, ClipsAtFullScaleWithTheChannelBitsAndFollowsOut2WhenAsked) {
    IniFile f("[Simulation]\nBackground=0\nBits=16\nFilter1=P\nFilter2=P\nFilter3=P\nFilter4=P\n[P]\nPeak1Frequency=0\n");
    Plant p(f.path, 8, 20032.0);
    std::vector<DRIVERTYPE> drive(16);
    for (int j = 0; j < 8; ++j) {
        drive[2 * j] = 2147483392;  // out1 at full scale
        drive[2 * j + 1] = 65536 * 100;
    }
    // Bit 0x2000 is set beforehand, so the check below shows that the blocks do not clear it.
    std::atomic<uint32_t> word{0x2000};
    // The third call is the first whose inputs carry this drive.
    for (int k = 0; k < 3; ++k) p.Block(drive, true, true, &word);
    // Channel 2 follows out2, the others out1 (full scale, rounded down to a
    // positive multiple of the step, never wrapped).
    EXPECT_EQ(p.in12[0], 2147418112);
    // A multiple of the 16-bit step 65536, so rounding leaves it as it was.
    EXPECT_EQ(p.in12[1], 65536 * 100);
    EXPECT_EQ(p.in34[0], 2147418112);
    EXPECT_EQ(p.in34[1], 2147418112);
    uint32_t w = word.load();
    EXPECT_EQ(w & 0x2000u, 0x2000u);
    EXPECT_EQ(w & 0x200000u, 0u);  // channel 2 did not clip
}

TEST(ShakerPlant, AHugeNonlinearityNeverLeavesNaNBehind) {
    IniFile f("[Simulation]\nNonlinearity=40\nBackground=0\n");
    Plant p(f.path, 64, 20032.0);
    std::vector<DRIVERTYPE> loud(128, 2000000000), quiet(128, 0);
    for (int k = 0; k < 5; ++k) p.Block(loud);
    for (int k = 0; k < 10; ++k) p.Block(quiet);
    // The sections feed their stored values back, so a NaN there would spoil every later block.
    for (auto& q : p.s.sections) {
        EXPECT_TRUE(std::isfinite(q.w1));
        EXPECT_TRUE(std::isfinite(q.w2));
    }
    // With no background noise, a decaying remainder from -128 to 127 rounds to 0 at the default
    // 24 bits.
    for (int32_t v : p.in12) EXPECT_EQ(v, 0);  // silence in, silence out once it has settled
}

TEST(ShakerPlant, SpikesOnlyAtExactly100kHz) {
    IniFile f("[Simulation]\nBackground=0\nBits=31\nFilter1=P\nFilter2=P\nFilter3=P\nFilter4=P\n[P]\nPeak1Frequency=0\n");
    for (double rate : {99999.0, 100000.0}) {
        Plant p(f.path, 1024, rate);
        std::vector<DRIVERTYPE> drive(2048, 1000);
        int spikes = 0;
        for (int k = 0; k < 200; ++k) {
            p.Block(drive);
            // The constant drive of 1000 comes through unchanged, so a value of 1000000 can only
            // be a spike.
            for (int32_t v : p.in12) spikes += v == 1000000;
        }
        if (rate == 100000.0)
            EXPECT_GT(spikes, 0);
        else
            EXPECT_EQ(spikes, 0);
    }
}

// The plant's response measured with a sine through the model, against the
// response computed independently from the same shaker.ini.
TEST(ShakerPlant, FrequencyResponseMatchesTheReference) {
    const double rate = 20032.0;
    const int32_t n = 256;
    std::ifstream ref(std::string(VEXUM_TEST_DATA) + "/plant_response.txt");
    ASSERT_TRUE(ref.good());
    std::string ini = std::string(VEXUM_TEST_DATA) + "/../../../shaker.ini";
    std::string line;
    int checked = 0;
    while (std::getline(ref, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream ss(line);
        int ch;
        double freq, mag, phase;
        ss >> ch >> freq >> mag >> phase;
        // A fresh plant for each row keeps one frequency's ringing out of the next measurement.
        Plant p(ini, n, rate);
        const double amplitude = 1.0e8;
        const int settleBlocks = 120, measureBlocks = 160;
        std::vector<DRIVERTYPE> drive(2 * n);
        std::vector<double> x, y;
        std::vector<double> history;  // drive by sample index
        for (int k = 0; k < settleBlocks + measureBlocks + 2; ++k) {
            for (int32_t j = 0; j < n; ++j) {
                // The phase comes from the running sample index, so the sine continues smoothly
                // from block to block.
                double v = amplitude * std::sin(2 * M_PI * freq * double(k * n + j) / rate);
                drive[2 * j] = DRIVERTYPE(std::lround(v));
                drive[2 * j + 1] = 0;
                history.push_back(double(drive[2 * j]));
            }
            p.Block(drive);
            // Skips the settling blocks and the two blocks of pipeline delay, leaving 160 blocks
            // or 40960 samples.
            if (k >= settleBlocks + 2) {
                const int32_t* in = ch <= 2 ? p.in12.data() : p.in34.data();
                for (int32_t j = 0; j < n; ++j) {
                    y.push_back(double(in[2 * j + ((ch - 1) & 1)]));
                    // Pairs each response with the drive that caused it, so the delay does not
                    // show up as phase. At k = 122 and j = 0 this is sample 120 * 256 = 30720.
                    x.push_back(history[size_t((k - 2) * n + j)]);  // the drive two blocks earlier
                }
            }
        }
        std::complex<double> X = 0, Y = 0;
        const size_t len = x.size();
        for (size_t i = 0; i < len; ++i) {
            // A Hann window limits leakage when the record does not hold whole periods. Both sums
            // use it, so its scale cancels in Y / X.
            double w = 0.5 - 0.5 * std::cos(2 * M_PI * double(i) / double(len));
            std::complex<double> e = std::polar(w, -2 * M_PI * freq * double(i) / rate);
            X += x[i] * e;
            Y += y[i] * e;
        }
        std::complex<double> h = Y / X;
        EXPECT_NEAR(std::abs(h), mag, 0.01 * mag + 2e-5) << "channel " << ch << " at " << freq << " Hz";
        // Wraps the difference into -pi..pi: angles of 3.1 and -3.1 differ by about -0.083, not
        // 6.2.
        double dphi = std::remainder(std::arg(h) - phase, 2 * M_PI);
        // The allowance grows as the response shrinks, because a fixed error turns a small vector
        // further: at a magnitude of 0.001 it is 0.03 rad.
        EXPECT_NEAR(dphi, 0.0, 0.01 + 2e-5 / mag) << "channel " << ch << " at " << freq << " Hz";
        ++checked;
    }
    // Keeps a truncated or empty reference table from passing unnoticed.
    EXPECT_EQ(checked, 32);
}

}  // namespace
