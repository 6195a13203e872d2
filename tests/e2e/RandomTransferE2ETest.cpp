// The random mode's recorded drive and inputs against what lies between
// them. On the board build the software board loops the drive back at a
// known gain: line by line, the input's spectrum over the drive's is the
// loopback gain times the calibration's input factor over its output factor,
// squared, flat over the band. On the simulated plant of a shaker.ini with
// a resonance, after the loop has settled, the recorded drive-to-input
// transfer is the plant's response: the inputs and the drive read back lie
// sample for sample on one time base.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/Wire.h"
#include "tests/host/DataHost.h"
#include "tests/host/HostClient.h"
#include "tests/host/Session.h"

namespace {

std::string RepositoryRoot() {
    std::string data = VEXUM_TEST_DATA;
    return data.substr(0, data.rfind("/tests/"));
}

// The shared session, with the shaker.ini each test names.
struct Session {
    host::Session s;
    bool Open(const std::string& program, const host::Environment& env, const std::string& shakerIni) {
        host::SessionSetup setup;
        setup.env = env;
        setup.shakerIni = shakerIni;
        return s.Open(program, setup);
    }
    host::Reply Send(host::Command cmd) { return s.Send(cmd); }
    host::Reply Send(uint32_t code) { return s.Send(code); }
    float StatusFloat(int offset) {
        host::Reply r = Send(0x55AA200C);
        return r.payload.size() >= 244 ? GetF32(r.payload.data() + offset) : -1.0f;
    }
    uint32_t StatusWord(int offset) {
        host::Reply r = Send(0x55AA200C);
        return r.payload.size() >= 244 ? GetU32(r.payload.data() + offset) : 0xFFFFFFFFu;
    }
    int Close() { return s.Close(); }
};

// A test at 10 kHz (N and block 1,024) on a flat reference from 20 Hz to
// `top`, closed or open loop, with input 0 and the drive recorded at the
// control rate from before the run on.
void StartRecordedRun(Session* s, host::RecordReceiver* data, float top, float psd, bool openLoop) {
    host::Command cfg;
    cfg.code = 0x55AA2016;
    cfg.Float(3, 10000.0f).Word(4, 4000).Word(5, 1024).Word(6, 1024).Word(7, 512).Word(8, 0x00010001);
    EXPECT_EQ(s->Send(cfg).status, 1u);
    ASSERT_EQ(s->Send(0x55AA2000).status, 1u);
    ASSERT_TRUE(data->Start(uint16_t(s->s.port() + 5), host::RecordReceiver::Policy{}));
    host::Command records;
    records.code = 0x55AAF01D;
    records.Word(6, 1).Word(10, 1);
    ASSERT_EQ(s->Send(records).status, 1u);
    s->Send(0x55AAF01F);

    host::Command ref;
    ref.code = 0x55AA2002;
    ref.Float(3, 1e20f).Float(4, 1e20f);
    ref.payload.assign(32, 0);
    PutF32(ref.payload.data(), 20.0f);
    PutF32(ref.payload.data() + 4, top);
    PutF32(ref.payload.data() + 8, psd);
    PutF32(ref.payload.data() + 12, psd);
    EXPECT_EQ(s->Send(ref).status, 1u);
    host::Command ctl;
    ctl.code = 0x55AA2008;
    ctl.Float(5, 1.0f).Float(6, 1.0f).Float(7, 0.3f).Float(8, 8.0f).Float(10, 1e20f).Float(11, 1e20f).Float(12, 1e20f);
    EXPECT_EQ(s->Send(ctl).status, 1u);
    host::Command lev;
    lev.code = 0x55AA2009;
    lev.Float(3, 20.0f).Float(4, 20.0f).Float(5, 20.0f).Float(6, 1.0f).Float(13, 1e-4f).Float(14, 100.0f);
    lev.Float(15, 1.0f).Float(11, 1e6f).Word(18, openLoop ? 3 : 1);
    EXPECT_EQ(s->Send(lev).status, 1u);
    host::Command run;
    run.code = 0x55AA2004;
    run.Word(3, openLoop ? 1 : 0);
    EXPECT_EQ(s->Send(run).status, 1u);
}

bool WaitDriveUp(Session* s) {
    for (int i = 0; i < 400; ++i) {
        if (s->StatusFloat(0x18) > 0.001f) return true;
        usleep(50000);
    }
    return false;
}

// The two recorded columns (input 0, then the drive), in sequence order, once
// at least `samples` of each have come after the first `skip`.
bool Columns(host::RecordReceiver* data, size_t skip, size_t samples, std::vector<float>* input,
             std::vector<float>* drive) {
    for (int i = 0; i < 600; ++i) {
        std::vector<host::ReceivedRecord> r = data->Records();
        input->clear();
        drive->clear();
        for (const host::ReceivedRecord& rec : r) {
            if (rec.slotMask != 0x11u || rec.floats.size() % 2 != 0) continue;
            const size_t len = rec.floats.size() / 2;
            input->insert(input->end(), rec.floats.begin(), rec.floats.begin() + long(len));
            drive->insert(drive->end(), rec.floats.begin() + long(len), rec.floats.end());
        }
        if (input->size() >= skip + samples) {
            input->erase(input->begin(), input->begin() + long(skip));
            drive->erase(drive->begin(), drive->begin() + long(skip));
            return true;
        }
        usleep(50000);
    }
    return false;
}

// The lag (in samples, input later) at which the drive best explains the
// input, searched up to maxLag over a stretch of `probe` samples.
size_t BestLag(const std::vector<float>& input, const std::vector<float>& drive, size_t maxLag, size_t probe) {
    size_t best = 0;
    double bestScore = -1.0;
    for (size_t lag = 0; lag <= maxLag; ++lag) {
        double xy = 0.0, yy = 0.0;
        for (size_t i = maxLag; i < maxLag + probe; ++i) {
            const double y = drive[i - lag];
            xy += double(input[i]) * y;
            yy += y * y;
        }
        const double score = yy > 0.0 ? xy * xy / yy : 0.0;
        if (score > bestScore) {
            bestScore = score;
            best = lag;
        }
    }
    return best;
}

// Welch power of x (Hann segments of 1,024, half overlapping) at lines
// [first, last], by a plain DFT of each line.
std::vector<double> Welch(const float* x, size_t n, int first, int last) {
    const int L = 1024;
    std::vector<double> w(L), c(L), sn(L), p(size_t(last - first + 1), 0.0);
    for (int i = 0; i < L; ++i) {
        w[size_t(i)] = 0.5 - 0.5 * std::cos(2.0 * M_PI * i / L);
        c[size_t(i)] = std::cos(2.0 * M_PI * i / L);
        sn[size_t(i)] = std::sin(2.0 * M_PI * i / L);
    }
    std::vector<double> seg(L);
    for (size_t at = 0; at + L <= n; at += L / 2) {
        for (int i = 0; i < L; ++i) seg[size_t(i)] = w[size_t(i)] * double(x[at + size_t(i)]);
        for (int k = first; k <= last; ++k) {
            double re = 0.0, im = 0.0;
            for (int i = 0; i < L; ++i) {
                const size_t t = size_t((k * i) % L);
                re += seg[size_t(i)] * c[t];
                im -= seg[size_t(i)] * sn[t];
            }
            p[size_t(k - first)] += re * re + im * im;
        }
    }
    return p;
}

// The cross power of y against x and the power of x (Hann segments of L,
// half overlapping) at the listed lines.
void CrossSpectra(const float* x, const float* y, size_t n, int L, const std::vector<int>& lines,
                  std::vector<std::complex<double>>* pxy, std::vector<double>* pxx) {
    std::vector<std::complex<double>> e(L);
    std::vector<double> w(L);
    for (int i = 0; i < L; ++i) {
        w[size_t(i)] = 0.5 - 0.5 * std::cos(2.0 * M_PI * i / L);
        e[size_t(i)] = std::polar(1.0, -2.0 * M_PI * i / L);
    }
    pxy->assign(lines.size(), 0.0);
    pxx->assign(lines.size(), 0.0);
    for (size_t at = 0; at + L <= n; at += L / 2) {
        for (size_t j = 0; j < lines.size(); ++j) {
            std::complex<double> X = 0.0, Y = 0.0;
            for (int i = 0; i < L; ++i) {
                const std::complex<double> t = w[size_t(i)] * e[size_t((lines[j] * i) % L)];
                X += double(x[at + size_t(i)]) * t;
                Y += double(y[at + size_t(i)]) * t;
            }
            (*pxy)[j] += Y * std::conj(X);
            (*pxx)[j] += std::norm(X);
        }
    }
}

// The software board returns half the drive on input 0, about two seconds
// of board samples later, and the drive read back waits for it as long: the
// recorded drive lines up with input 0 at no lag. Over the band, line by
// line, the input's power over the drive's is the square of 0.5 x the input
// calibration factor / the output factor, within 0.05 dB: the chain brings
// the inputs and the drive back alike.
TEST(RandomTransferE2E, BoardBuildInputOverDrivePowerIsTheCalibratedLoopbackGain) {
    Session s;
    ASSERT_TRUE(s.Open(VEXUM_DT_PATH, {{"VEXUM_DAQ", "gain=0.5,0,0,0;speed=8"}}, RepositoryRoot() + "/shaker.ini"));
    // Fixed offsets instead of DC tracking: its high-pass, which relaxes
    // from 100 Hz for seconds after a start, would shape the inputs alone.
    host::Command corners;
    corners.code = 0x55AAF013;
    EXPECT_EQ(s.Send(corners).status, 1u);
    host::RecordReceiver data;
    StartRecordedRun(&s, &data, 4000.0f, 1e-5f, true);
    ASSERT_TRUE(WaitDriveUp(&s));
    // The calibration factors as the stream start applied them.
    host::Reply cal = s.Send(0x55AAF006);
    ASSERT_EQ(cal.payload.size(), 48u);
    const double outputFactor = GetF32(cal.payload.data() + 8), inputFactor = GetF32(cal.payload.data() + 32);
    ASSERT_GT(outputFactor, 0.0);
    const double expectedDb = 20.0 * std::log10(0.5 * inputFactor / outputFactor);

    std::vector<float> input, drive;
    // Skip the ramp (and the loopback's delay of the drive), keep 6 s.
    ASSERT_TRUE(Columns(&data, 40000, 60000, &input, &drive));
    // Stopped before the analysis: at eight times real time the network
    // watchdog (stream time) would end a session whose host computes longer
    // than a few seconds (a sanitizer build on a busy machine) before its
    // next command.
    EXPECT_EQ(s.Send(0x55AA2001).status, 1u);
    data.Stop();
    EXPECT_EQ(s.StatusWord(0x0C), 0u);
    const size_t maxLag = 30000;
    const size_t lag = BestLag(input, drive, maxLag, 4096);
    EXPECT_EQ(lag, 0u) << "the drive column runs ahead of its response";
    const size_t n = input.size() - maxLag;
    // 30 Hz to 3.5 kHz at 9.77 Hz per line.
    const int first = 3, last = 358;
    std::vector<double> pin = Welch(input.data() + maxLag, n, first, last);
    std::vector<double> pdrive = Welch(drive.data() + maxLag - lag, n, first, last);
    double worst = 0.0;
    for (size_t k = 0; k < pin.size(); ++k) {
        ASSERT_GT(pdrive[k], 0.0) << "line " << k + first;
        const double db = 10.0 * std::log10(pin[k] / pdrive[k]) - expectedDb;
        worst = std::max(worst, std::fabs(db));
    }
    EXPECT_LT(worst, 0.05) << "dB from the calibrated gain " << expectedDb << " dB, lag " << lag;
    EXPECT_EQ(s.Close(), 1);
}

// The simulated plant of data/random_shaker.ini: a resonance at 400 Hz
// (Q 8) on every channel. After the loop has settled on a flat reference
// to 1,500 Hz, the recorded transfer from the drive to input 0 (cross
// power over drive power, no lag applied) is the plant's response from
// make_plant_lines.py within 0.3 dB and 3 degrees at every line checked:
// the inputs and the drive read back are aligned sample for sample.
TEST(RandomTransferE2E, SimulationDriveToInputTransferIsThePlant) {
    Session s;
    ASSERT_TRUE(s.Open(VEXUM_SIM_PATH, {{"VEXUM_WAVE_SPEED", "8"}}, std::string(VEXUM_TEST_DATA) + "/random_shaker.ini"));
    host::RecordReceiver data;
    StartRecordedRun(&s, &data, 1500.0f, 1e-5f, false);
    ASSERT_TRUE(WaitDriveUp(&s));
    std::vector<float> input, drive;
    // Skip the ramp and the first equalisation, keep 6 s.
    ASSERT_TRUE(Columns(&data, 40000, 60000, &input, &drive));
    // Stopped before the analysis: at eight times real time the network
    // watchdog (stream time) would end a session whose host computes longer
    // than a few seconds (a sanitizer build on a busy machine) before its
    // next command.
    EXPECT_EQ(s.Send(0x55AA2001).status, 1u);
    data.Stop();
    EXPECT_EQ(s.StatusWord(0x0C), 0u);

    std::ifstream f(std::string(VEXUM_TEST_DATA) + "/random_plant.txt");
    ASSERT_TRUE(f.good());
    std::vector<int> lines;
    std::vector<double> magnitude, phase;
    std::string row;
    while (std::getline(f, row)) {
        if (row.empty() || row[0] == '#') continue;
        std::istringstream in(row);
        int k;
        double m, p;
        in >> k >> m >> p;
        lines.push_back(k);
        magnitude.push_back(m);
        phase.push_back(p);
    }
    ASSERT_GT(lines.size(), 60u);
    std::vector<std::complex<double>> pxy;
    std::vector<double> pxx;
    // Segments of 4,096 (lines 4 k): the resonance, 50 Hz wide, spans
    // about 20 lines, so the window hardly smooths its peak.
    std::vector<int> fine(lines.size());
    for (size_t j = 0; j < lines.size(); ++j) fine[j] = 4 * lines[j];
    CrossSpectra(drive.data(), input.data(), input.size(), 4096, fine, &pxy, &pxx);
    for (size_t j = 0; j < lines.size(); ++j) {
        const std::complex<double> h = pxy[j] / pxx[j];
        const double db = 20.0 * std::log10(std::abs(h) / magnitude[j]);
        const double degrees = std::remainder(std::arg(h) - phase[j], 2.0 * M_PI) * 180.0 / M_PI;
        EXPECT_LT(std::fabs(db), 0.3) << "line " << lines[j];
        EXPECT_LT(std::fabs(degrees), 3.0) << "line " << lines[j];
    }
    EXPECT_EQ(s.Close(), 1);
}

}  // namespace
