// The replay mode's drive correction closing the loop on the simulated plant
// of data/replay_shaker.ini (a resonance at 700 Hz and a wide dip above it):
// a field recording (a multisine of 150 Hz to 1.8 kHz, looping every 2 s)
// played closed loop; the control input comes to follow the delayed
// reference, and the spectra the host reads show the plant and its inverse.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/Wire.h"
#include "tests/e2e/ReplayHost.h"

namespace {

using namespace replayhost;

// The fixture's configuration: Fs 10 kHz, N 1,024, F 512, a 2-s recording.
constexpr int32_t K = N / 2;
constexpr double LineWidth = double(Fs) / N;

// The field recording: tones every 1.5 Hz from 150.5 Hz to 1.8 kHz (a whole
// number of cycles in the 2-s loop), equal amplitudes, phases from a fixed
// pseudo-random sequence, 0.3 RMS.
std::vector<float> FieldRecording() {
    std::vector<double> x(size_t(SourceLength), 0.0);
    std::vector<double> freqs;
    for (double f = 150.5; f <= 1800.0; f += 1.5) freqs.push_back(f);
    const double amplitude = 0.3 * std::sqrt(2.0 / double(freqs.size()));
    uint32_t state = 12345;
    for (double f : freqs) {
        state = state * 1664525u + 1013904223u;
        const double phase = 2.0 * M_PI * double(state >> 8) / double(1u << 24);
        // A rotation per sample instead of a sine per sample.
        const double w = 2.0 * M_PI * f / Fs;
        const double cw = std::cos(w), sw = std::sin(w);
        double c = std::cos(phase), s = std::sin(phase);
        for (int32_t i = 0; i < SourceLength; ++i) {
            x[size_t(i)] += amplitude * s;
            const double c2 = c * cw - s * sw;
            s = s * cw + c * sw;
            c = c2;
        }
    }
    return std::vector<float>(x.begin(), x.end());
}

// The plant's channel 1 per spectral line (scipy, make_plant_lines.py):
// line -> (|H|, phase).
struct Plant {
    double magnitude, phase;
};
std::map<int, Plant> PlantTable() {
    std::map<int, Plant> table;
    std::ifstream in(std::string(VEXUM_TEST_DATA) + "/replay_plant.txt");
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        int j;
        double m, p;
        if (std::sscanf(line.c_str(), "%d %lf %lf", &j, &m, &p) == 3) table[j] = Plant{m, p};
    }
    return table;
}

double Wrap(double x) {
    return x - 2.0 * M_PI * std::round(x / (2.0 * M_PI));
}

double MeanSquare(const std::vector<float>& x, size_t from, size_t to) {
    double s = 0.0;
    for (size_t i = from; i < to; ++i) s += double(x[i]) * x[i];
    return s / double(to - from);
}

// The relative time-domain error of the control input against the delayed
// reference over [from, to).
double TimeError(const Columns& c, size_t from, size_t to) {
    double e = 0.0, r = 0.0;
    for (size_t i = from; i < to; ++i) {
        const double d = double(c.input1[i]) - c.reference[i];
        e += d * d;
        r += double(c.reference[i]) * c.reference[i];
    }
    return r > 0.0 ? std::sqrt(e / r) : 1.0;
}

// The band the checks run over: the lines the recording fills entirely.
constexpr int FirstLine = 17, LastLine = 183;

// The largest deviation in a band and its line.
struct Worst {
    double value = 0.0;
    int line = -1;
    void Take(int j, double deviation) {
        if (!(std::fabs(deviation) <= value)) {
            value = std::isfinite(deviation) ? std::fabs(deviation) : HUGE_VAL;
            line = j;
        }
    }
};

// A least-squares delay (in samples) through the origin for phase residuals
// r_j = 2 pi j delay / N, and the largest residual left around it.
struct DelayFit {
    double delay, worst;
};
DelayFit FitDelay(const std::vector<std::pair<int, double>>& residuals) {
    double jr = 0.0, jj = 0.0;
    for (const auto& [j, r] : residuals) {
        jr += j * r;
        jj += double(j) * j;
    }
    const double slope = jr / jj;
    double worst = 0.0;
    for (const auto& [j, r] : residuals) worst = std::max(worst, std::fabs(r - slope * j));
    return DelayFit{slope * N / (2.0 * M_PI), worst};
}

// The plant of data/replay_shaker.ini on the simulated board.
class ReplayCorrectionE2E : public ReplayHost {
protected:
    Program Which() const override { return Programs[0]; }
    void SetUp() override {
        host::SessionSetup setup;
        setup.env = {{"VEXUM_WAVE_SPEED", "4"}};
        setup.shakerIni = std::string(VEXUM_TEST_DATA) + "/replay_shaker.ini";
        ASSERT_TRUE(s_.Open(Which().path, setup));
    }
};

// Closed loop from the prepared unity response at the initial level (about a
// thirteenth of the drive needed): within 10 s of stream time (about 195 frames) the
// error of the control input against the delayed reference falls from about
// the reference's own size to below 2 % of it, sample by sample; the spectra
// the host reads then show the plant's power gain between drive and input,
// a correction that is the plant's inverse (magnitude times |H| flat, phase
// minus the plant's plus a pure delay), and averaged powers whose band sums
// are the recorded mean squares.
TEST_F(ReplayCorrectionE2E, ClosedLoopLearnsThePlantAndTheControlFollowsTheReference) {
    const std::map<int, Plant> plant = PlantTable();
    ASSERT_EQ(plant.size(), 196u);
    StartMode(FieldRecording(), 1.0f);
    // Magnitude correction gain 0.1: with the two frames between a drive and
    // its measurement, gains from about 0.2 on keep the level swinging by a
    // few dB instead of settling. Averaging over 10 frames.
    SendCorrectionSettings(0.1f, 10.0f);
    // A reference-based limit far above the plant's needs and an initial
    // drive level of 0.2 (the run starts at a hundredth of the drive limit
    // of 5, 0.05).
    host::Command level = LevelWords(1);
    level.Float(8, 10.0f).Float(10, 0.2f);
    ASSERT_EQ(s_.Send(level).status, 1u);
    host::Command run;
    run.code = RunCode;
    run.Word(3, 0).Word(17, 0xFFFFFFFFu);  // closed loop, from entry 0, empty loop stack
    ASSERT_EQ(s_.Send(run).status, 1u);

    // Stream time in recorded samples, from the first with a reference.
    constexpr size_t Second = 10000, RunSamples = 12 * Second;
    size_t begin = 0;
    bool begun = false;
    host::Command spectra;
    spectra.code = 0x55AA4015;
    spectra.Word(3, 16 * N);
    host::Reply early;  // the spectra once the records hold 1 s of the run
    host::WaitFor(
        [&] {
            s_.Send(Status);  // as a host does, so that the network watchdog keeps quiet
            Columns c = Join(data_.Records());
            for (size_t k = 0; !begun && k < c.reference.size(); ++k)
                if (c.reference[k] != 0.0f) {
                    begin = k;
                    begun = true;
                }
            if (begun && early.payload.empty() && c.reference.size() >= begin + Second)
                early = s_.Send(spectra);
            return begun && c.reference.size() >= begin + RunSamples;
        },
        600);
    host::Reply sp = s_.Send(spectra);
    host::Reply st = s_.Send(Status);
    Columns c = Join(data_.Records());
    ASSERT_TRUE(begun);
    ASSERT_GE(c.reference.size(), begin + RunSamples);
    EXPECT_EQ(StatusWord(st, 3), 0u) << "no fault";
    EXPECT_NE(StatusWord(st, 0) & 0x2000u, 0u) << "the drive is on";

    // The time-domain error, relative to the reference: its largest 0.5-s
    // value over the first 2 s (about 1.3), and over 10 to 12 s (about
    // 0.0015).
    double start = 0.0;
    for (size_t at = begin; at < begin + 2 * Second; at += Second / 2)
        start = std::max(start, TimeError(c, at, at + Second / 2));
    const double end = TimeError(c, begin + 10 * Second, begin + 12 * Second);
    EXPECT_GT(start, 0.8);
    EXPECT_LT(end, 0.02);

    ASSERT_EQ(sp.status, 1u);
    ASSERT_EQ(sp.payload.size(), size_t(16 * N));
    auto spectrum = [&](int which, int j) { return double(GetF32(sp.payload.data() + 4 * (which * K + j))); };
    enum { Input1 = 0, Reference = 4, Drive = 5, Magnitude = 6, Phase = 7 };

    // Per line, the control's power against the reference's: an RMS error
    // in dB over the band of about 17 dB after 1 s (2 dB after 2 s), about
    // 0.002 dB at the end.
    auto lineError = [&](const host::Reply& r) {
        double sum = 0.0;
        for (int j = FirstLine; j <= LastLine; ++j) {
            const double in = GetF32(r.payload.data() + 4 * (Input1 * K + j));
            const double ref = GetF32(r.payload.data() + 4 * (Reference * K + j));
            const double db = 10.0 * std::log10(in / ref);
            sum += std::isfinite(db) ? db * db : 1e6;
        }
        return std::sqrt(sum / double(LastLine - FirstLine + 1));
    };
    ASSERT_EQ(early.payload.size(), size_t(16 * N));
    EXPECT_GT(lineError(early), 1.0);
    EXPECT_LT(lineError(sp), 0.1);

    // Input over drive is the plant's power gain |H|^2 (from 1 dB below to
    // 14.6 dB above 0 dB over the band).
    Worst gain;
    for (int j = FirstLine; j <= LastLine; ++j) {
        const double measured = 10.0 * std::log10(spectrum(Input1, j) / spectrum(Drive, j));
        gain.Take(j, measured - 20.0 * std::log10(plant.at(j).magnitude));
    }
    EXPECT_LT(gain.value, 0.75) << "dB off |H|^2 at line " << gain.line;
    // The correction is the plant's inverse: its magnitude times |H| is flat,
    // and its phase is minus the plant's plus the N/2 delay of the unity
    // response, less a whole number of samples: what the chain's latency
    // word leaves out of the reference's delay (on the simulated board the
    // response trails the delayed reference by one sample, which the
    // correction takes back; 0 or 1 passes).
    double logMean = 0.0;
    for (int j = FirstLine; j <= LastLine; ++j) logMean += std::log(spectrum(Magnitude, j) * plant.at(j).magnitude);
    logMean /= double(LastLine - FirstLine + 1);
    Worst flat;
    std::vector<std::pair<int, double>> residuals;
    for (int j = FirstLine; j <= LastLine; ++j) {
        const double product = spectrum(Magnitude, j) * plant.at(j).magnitude;
        flat.Take(j, 20.0 / std::log(10.0) * (std::log(product) - logMean));
        residuals.emplace_back(j, Wrap(spectrum(Phase, j) + plant.at(j).phase - ((j & 1) ? M_PI : 0.0)));
    }
    EXPECT_LT(flat.value, 0.5) << "dB off flat at line " << flat.line;
    const DelayFit fit = FitDelay(residuals);
    EXPECT_NEAR(fit.delay, std::round(fit.delay), 0.1);
    EXPECT_GE(std::round(fit.delay), 0.0);
    EXPECT_LE(std::round(fit.delay), 1.0);
    EXPECT_LT(fit.worst, 0.1) << "rad off the plant's phase and the delay";

    // Band sums x Fs/N are the mean squares of the last second of records.
    const size_t to = c.reference.size();
    struct Sum {
        const char* what;
        int spectrum;
        const std::vector<float>* column;
    } sums[] = {{"input 1", Input1, &c.input1}, {"reference", Reference, &c.reference}, {"drive", Drive, &c.drive}};
    for (const Sum& k : sums) {
        double sum = 0.0;
        for (int j = 0; j < K; ++j) sum += spectrum(k.spectrum, j);
        const double recorded = MeanSquare(*k.column, to - Second, to);
        EXPECT_NEAR(sum * LineWidth / recorded, 1.0, 0.08) << k.what;
    }

    EXPECT_EQ(s_.Send(Stop, 60000).status, 1u);
}

}  // namespace

namespace {

// A polarity-inverted entry (gain -1) closed loop, beside an upright one
// (gain 1): the reference column is the recording times the gain, the run
// starts at the same small drive level (the expected peak is a magnitude),
// and the control input comes to follow the inverted reference.
class ReplayCorrectionPolarity : public ReplayCorrectionE2E, public ::testing::WithParamInterface<float> {};

TEST_P(ReplayCorrectionPolarity, EntryGainSignPlaysAndStartsAtTheInitialLevel) {
    const float gain = GetParam();
    const std::vector<float> recording = FieldRecording();
    StartMode(recording, gain);
    SendCorrectionSettings(0.1f, 10.0f);
    host::Command level = LevelWords(1);
    level.Float(8, 10.0f).Float(10, 0.2f);
    ASSERT_EQ(s_.Send(level).status, 1u);
    host::Command run;
    run.code = RunCode;
    run.Word(3, 0).Word(17, 0xFFFFFFFFu);  // closed loop, from entry 0, empty loop stack
    ASSERT_EQ(s_.Send(run).status, 1u);

    constexpr size_t Second = 10000;
    size_t begin = 0;
    bool begun = false;
    host::WaitFor(
        [&] {
            s_.Send(Status);
            Columns c = Join(data_.Records());
            for (size_t k = 0; !begun && k < c.reference.size(); ++k)
                if (c.reference[k] != 0.0f) {
                    begin = k;
                    begun = true;
                }
            return begun && c.reference.size() >= begin + 8 * Second;
        },
        600);
    Columns c = Join(data_.Records());
    ASSERT_TRUE(begun);
    ASSERT_GE(c.reference.size(), begin + 8 * Second);
    EXPECT_EQ(StatusWord(s_.Send(Status), 3), 0u) << "no fault";

    // The reference column against the recording, over 0.2 s a second into the run.
    const Match m = BestMatch(c.reference, recording, begin + Second, begin + Second + 2000, 0, 2 * SourceLength);
    EXPECT_LT(m.error, 0.01);
    EXPECT_NEAR(m.gain, gain, 0.02);
    // The start: a drive of about the initial level's size, not one scaled to
    // a vanishing expected peak (the limit of 5 would be the only bound).
    const double startRms = std::sqrt(MeanSquare(c.drive, begin, begin + Second / 4));
    EXPECT_GT(startRms, 0.001);
    EXPECT_LT(startRms, 0.2);
    // Closed loop the control input comes to follow the reference, sign and all.
    EXPECT_LT(TimeError(c, begin + 7 * Second, begin + 8 * Second), 0.05);

    EXPECT_EQ(s_.Send(Stop, 60000).status, 1u);
}

INSTANTIATE_TEST_SUITE_P(Gains, ReplayCorrectionPolarity, ::testing::Values(1.0f, -1.0f),
                         [](const ::testing::TestParamInfo<float>& i) {
                             return std::string(i.param < 0 ? "Inverted" : "Upright");
                         });

}  // namespace
