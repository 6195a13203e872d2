#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <deque>
#include <vector>

#include "core/Process.h"
#include "modes/chain/Chain.h"

namespace {

struct GeometryRow {
    double fs;
    int32_t packetLimit;
    int32_t block;
    int32_t factorFIR, factorIIR;
    double rate;
    int32_t firLength, packet, intermediate, subBlock, subBlocks, packetsPerSubBlock;
    bool pipelined;
    int32_t offer;
    bool streams;
};

// The random thread's geometry for the usual control rates, from 100 Hz (the
// IIR stage by 32) to 108 kHz (no filter stage), and blocks too short for a
// sub-block of 64 (the last one pipelined with a single sub-block: never offered).
TEST(ChainGeometry, RatesPacketsAndSubBlocksFollowTheControlRate) {
    const GeometryRow rows[] = {
        {10000, 512, 1024, 2, 1, 20000, 56, 512, 512, 256, 4, 1, false, 1, true},
        {1000, 512, 1024, 8, 2, 16000, 224, 512, 512, 64, 16, 2, false, 1, true},
        {100, 512, 1024, 8, 32, 25600, 224, 1024, 512, 64, 16, 16, false, 1, true},
        {13000, 512, 1024, 2, 1, 26000, 56, 512, 512, 256, 4, 1, false, 1, true},
        {50000, 64, 1024, 1, 1, 50000, 0, 64, 64, 64, 16, 1, true, 3, true},
        {108000, 512, 1024, 1, 1, 108000, 0, 512, 512, 512, 2, 1, false, 1, true},
        {10000, 512, 32, 2, 1, 20000, 56, 64, 64, 32, 1, 1, false, 1, true},
        {10000, 512, 16, 2, 1, 20000, 56, 32, 32, 16, 1, 1, true, ChainOfferNever, true},
    };
    for (const GeometryRow& r : rows) {
        SCOPED_TRACE(testing::Message() << "Fs " << r.fs << " limit " << r.packetLimit << " block " << r.block);
        ChainRates rates = ChainRatesFor(r.fs);
        EXPECT_EQ(rates.factorFIR, r.factorFIR);
        EXPECT_EQ(rates.factorIIR, r.factorIIR);
        EXPECT_DOUBLE_EQ(rates.rate, r.rate);
        int32_t p = ChainPacketLength(rates.factor, r.packetLimit, r.block);
        EXPECT_EQ(p, r.packet);
        ChainGeometry g;
        testing::internal::CaptureStderr();
        EXPECT_EQ(ChainGeometryFor(&g, rates, p, r.block, "OutputBlockLength"), r.streams);
        std::string messages = testing::internal::GetCapturedStderr();
        EXPECT_EQ(g.firLength, r.firLength);
        EXPECT_EQ(g.intermediateLength, r.intermediate);
        EXPECT_EQ(g.LengthSubBlock, r.subBlock);
        EXPECT_EQ(g.SubBlocks, r.subBlocks);
        EXPECT_EQ(g.packetsPerSubBlock, r.packetsPerSubBlock);
        EXPECT_EQ(g.ringLength % g.intermediateLength, 0);
        EXPECT_GE(g.ringLength, 4096);
        EXPECT_LT(g.ringLength - g.intermediateLength, 4096);
        bool pipelined = ChainPipelined(rates.rate, p, false);
        EXPECT_EQ(pipelined, r.pipelined);
        EXPECT_EQ(pipelined ? ChainOfferMaskPipelined(g.SubBlocks) : 1, r.offer);
        bool shortMessage = messages.find("LengthSubBlock = ") != std::string::npos;
        EXPECT_EQ(shortMessage, r.subBlock < 64);
    }
}

TEST(ChainGeometry, MessagesAndABlockWithoutAWholeSubBlock) {
    ChainRates rates = ChainRatesFor(108000);
    ChainGeometry g;
    testing::internal::CaptureStderr();
    // 64-sample sub-blocks do not divide a block of 96, and a block of 32
    // holds none: that one cannot stream (no slot would ever be released).
    EXPECT_TRUE(ChainGeometryFor(&g, rates, 64, 96, "IOBlockLength"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "LengthSubBlock*SubBlocks (64*1) != IOBlockLength (96)\n");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(ChainGeometryFor(&g, rates, 64, 32, "OutputBlockLength"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "LengthSubBlock*SubBlocks (64*0) != OutputBlockLength (32)\n");
    // Pipelined offers: never below 4 sub-blocks.
    EXPECT_EQ(ChainOfferMaskPipelined(3), ChainOfferNever);
    EXPECT_EQ(ChainOfferMaskPipelined(7), 1);
    EXPECT_EQ(ChainOfferMaskPipelined(8), 3);
    EXPECT_TRUE(ChainPipelined(27001.0, 1024, true));
    EXPECT_FALSE(ChainPipelined(27000.0, 64, true));
}

TEST(ChainConversion, TicksWrapAndCountsRoundHalfAwayAndClamp) {
    EXPECT_EQ(ChainTicks(8649991.35), 8649991u);
    EXPECT_EQ(ChainTicks(4294967296.0 + 3.4), 3u);
    EXPECT_EQ(ChainTicks(-1.0), 4294967295u);
    EXPECT_EQ(ChainTicks(std::nan("")), 0u);
    struct Row {
        float v;
        int32_t count;
        bool finite;
    } rows[] = {
        {0.5f, 1, true},    {-0.5f, -1, true}, {0.49f, 0, true},           {2.5f, 3, true},
        {1.49f, 1, true},   {-2.5f, -3, true}, {0.49999997f, 0, true},
        {1e30f, int32_t(CountMaxF), true},     {-1e30f, int32_t(CountMinF), true},
        {INFINITY, 0, false}, {NAN, 0, false},
    };
    for (const Row& r : rows) {
        bool finite = true;
        EXPECT_EQ(ChainDriveCount(r.v, &finite), r.count) << r.v;
        EXPECT_EQ(finite, r.finite) << r.v;
    }
}

TEST(ChainMute, EveryChangeOfTheOptionMutesOneSubBlock) {
    // From a start (2): two muted sub-blocks, then settled; each change of
    // the option between zero and nonzero mutes one more.
    struct Step {
        int32_t option;
        bool muted;
    } steps[] = {{1, true}, {1, false}, {1, false}, {0, true}, {0, false}, {5, true}, {7, false}, {0, true}, {0, false}};
    int32_t counter = 2;
    for (const Step& s : steps) {
        counter = ChainMuteStep(counter, s.option);
        bool muted = counter > 0;
        // The counter is tested after the step in the sub-block, as the
        // threads do; the first step of a start leaves 1.
        EXPECT_EQ(muted, s.muted) << "option " << s.option;
    }
}

// The mute counter, step by step: the option word in, the counter after the
// step out. Measuring happens while it is 0 or -1.
TEST(ChainMute, PausesOnlyAtAStartAndAtAChangeBetweenZeroAndNonzero) {
    struct Case {
        const char* name;
        std::vector<int32_t> option;
        std::vector<int32_t> gate;
    } cases[] = {
        {"start, option 1", {1, 1, 1, 1}, {1, 0, 0, 0}},
        {"start, option 0", {0, 0, 0, 0}, {1, -1, -1, -1}},
        {"1 to 0 and back", {1, 1, 0, 0, 0, 1, 1, 1}, {1, 0, 1, -1, -1, 1, 0, 0}},
        // Any nonzero word is the "on" state: it pauses once, at the change,
        // and never again while it stays.
        {"0 to 5", {0, 0, 5, 5, 5, 5}, {1, -1, 1, 0, 0, 0}},
        {"start, option 5", {5, 5, 5, 5, 5}, {1, 0, 0, 0, 0}},
        {"start, option -1", {-1, -1, -1, -1}, {1, 0, 0, 0}},
        {"1 to 7: no change of state", {1, 1, 7, 7}, {1, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int32_t gate = 2;
        for (size_t i = 0; i < c.option.size(); ++i) {
            gate = ChainMuteStep(gate, c.option[i]);
            EXPECT_EQ(gate, c.gate[i]) << "packet " << i;
        }
    }
}

// A loop of the whole chain: a block at Fs goes up to the board rate and the
// board's packets come straight back `lag` packets later, as on a board whose
// inputs answer the packet sent that many packets earlier (1 or 2 on the
// simulated plant, the output queue's packets on the board).
struct Loop {
    ChainGeometry g;
    ChainFilters f;
    ChainOutput out;
    ChainInput in;
    std::deque<std::vector<float>> queue;  // the packets sent and not yet answered

    explicit Loop(double fs, int32_t lag = 1) {
        ChainRates r = ChainRatesFor(fs);
        testing::internal::CaptureStderr();
        ChainGeometryFor(&g, r, ChainPacketLength(r.factor, 512, 1024), 1024, "OutputBlockLength");
        testing::internal::GetCapturedStderr();
        ChainFiltersBuild(&f, g);
        ChainOutputInit(&out, g);
        ChainOutputReadBackDelay(&out, g, lag);
        ChainInputInit(&in, g);
        queue.assign(size_t(lag), std::vector<float>(size_t(g.packetLength), 0.0f));
    }
    ~Loop() {
        ChainOutputFree(&out);
        ChainInputFree(&in);
        ChainFiltersFree(&f);
    }
    // One block of x (blockLength samples); the inputs and the drive read back
    // into the two arrays.
    void Block(const float* x, float* inputs, float* readBack) {
        std::memcpy(ChainOutputBlock(&out, g), x, sizeof(float) * size_t(g.blockLength));
        for (int32_t j = 0; j < g.SubBlocks; ++j) {
            const int32_t pos = j * g.LengthSubBlock;
            ChainOutputSubBlock(&out, f, g, pos);
            for (int32_t k = 0; k < g.packetsPerSubBlock; ++k) {
                float* sent = ChainOutputPacket(&out, f, g, k);
                ChainInputPacket(&in, f, g, k, queue.front().data());
                ChainOutputReadBack(&out, f, g, k);
                queue.pop_front();
                queue.emplace_back(sent, sent + g.packetLength);
            }
            ChainInputSubBlock(&in, f, g, inputs + pos);
            ChainInputSubBlock(&out.readBack, f, g, readBack + pos);
            ChainInputAdvance(&in, g);
            ChainInputAdvance(&out.readBack, g);
        }
        ChainOutputBlockEnd(&out, g);
    }
};

// Amplitude of a tone of known frequency (cycles per sample) in x, by
// projection on whole periods' worth of samples.
double ToneAmplitude(const std::vector<float>& x, size_t from, double f) {
    std::complex<double> s = 0.0;
    size_t n = x.size() - from;
    for (size_t i = from; i < x.size(); ++i) s += double(x[i]) * std::polar(1.0, -2.0 * M_PI * f * double(i));
    return 2.0 * std::abs(s) / double(n);
}

// Up and back down, across many ring wraps: the passband comes back at its
// level, the images and aliases stay out, and the inputs equal the drive read
// back sample for sample (same path, same latency).
TEST(ChainLoop, PassbandComesBackAndInputsLineUpWithTheDriveReadBack) {
    for (double fs : {100.0, 1000.0, 10000.0, 13000.0, 50000.0}) {
        for (double relative : {0.05, 0.2, 0.38}) {
            SCOPED_TRACE(testing::Message() << "Fs " << fs << " tone " << relative << " Fs");
            Loop loop(fs);
            const int32_t n = loop.g.blockLength;
            const int32_t blocks = 12;
            std::vector<float> x(static_cast<size_t>(n));
            std::vector<float> inputs(size_t(n) * blocks), readBack(size_t(n) * blocks);
            for (int32_t b = 0; b < blocks; ++b) {
                for (int32_t i = 0; i < n; ++i) x[size_t(i)] = float(std::sin(2.0 * M_PI * relative * double(b * n + i)));
                loop.Block(x.data(), inputs.data() + size_t(b) * n, readBack.data() + size_t(b) * n);
            }
            EXPECT_EQ(std::memcmp(inputs.data(), readBack.data(), sizeof(float) * inputs.size()), 0);
            double gain = ToneAmplitude(inputs, size_t(n) * 4, relative);
            EXPECT_NEAR(20.0 * std::log10(gain), 0.0, 0.1);
        }
    }
}

// The read-back waits as long as the response: a lag of one and two packets
// (the simulated plant), three, and the board's output queue (four buffers of
// half a second: 4 x 20 packets of 256 at 10 kHz, 4 x 53 of 1,024 at
// 108 kHz). The inputs equal the drive read back sample for sample, the
// response has arrived, and nothing of it comes before its lag.
TEST(ChainLoop, DriveReadBackWaitsForTheResponseOfTheOutputQueue) {
    struct Row {
        double fs;
        int32_t lag;
    };
    for (const Row& row : {Row{10000.0, 1}, Row{10000.0, 2}, Row{10000.0, 3}, Row{10000.0, 80}, Row{1000.0, 40},
                           Row{108000.0, 212}}) {
        SCOPED_TRACE(testing::Message() << "Fs " << row.fs << " lag " << row.lag);
        Loop loop(row.fs, row.lag);
        const ChainGeometry& g = loop.g;
        EXPECT_EQ(loop.out.packets, std::max(row.lag + 1, 3)) << "a ring of three packets unless the lag needs more";
        const int32_t n = g.blockLength;
        const int64_t lagSamples = int64_t(row.lag) * g.packetLength / g.factor;  // at Fs
        const int32_t blocks = int32_t(lagSamples / n) + 6;
        std::vector<float> x(static_cast<size_t>(n));
        std::vector<float> inputs(size_t(n) * blocks), readBack(size_t(n) * blocks);
        for (int32_t b = 0; b < blocks; ++b) {
            for (int32_t i = 0; i < n; ++i) x[size_t(i)] = float(std::sin(2.0 * M_PI * 0.05 * double(b * n + i)));
            loop.Block(x.data(), inputs.data() + size_t(b) * n, readBack.data() + size_t(b) * n);
        }
        EXPECT_EQ(std::memcmp(inputs.data(), readBack.data(), sizeof(float) * inputs.size()), 0);
        // Silence until the first drive sample's response (less the FIR
        // stages' half lengths), the tone at its level after it.
        const size_t quiet = size_t(std::max<int64_t>(lagSamples - g.firLength / std::max(g.factorFIR, 1), 0));
        for (size_t i = 0; i < quiet; ++i) ASSERT_EQ(readBack[i], 0.0f) << i;
        const size_t settled = size_t(lagSamples) + size_t(2 * n);
        EXPECT_NEAR(20.0 * std::log10(ToneAmplitude(readBack, settled, 0.05)), 0.0, 0.1);

        // A clear silences the whole ring and keeps its length.
        ChainOutputClear(&loop.out, g);
        EXPECT_EQ(loop.out.packets, std::max(row.lag + 1, 3));
        for (int32_t i = 0; i < loop.out.packets * g.packetLength; ++i) ASSERT_EQ(loop.out.board[i], 0.0f) << i;
    }
}

}  // namespace

namespace {

// What lies above the FIR stop edge at the board must not fold into the
// band at Fs: a board-rate tone at 0.7 Fs would alias to 0.3 Fs.
TEST(ChainLoop, InputsAboveTheStopEdgeDoNotFoldIntoTheBand) {
    for (double fs : {1000.0, 10000.0, 13000.0}) {
        SCOPED_TRACE(testing::Message() << "Fs " << fs);
        Loop loop(fs);
        const ChainGeometry& g = loop.g;
        std::vector<float> board(size_t(g.packetLength)), out;
        std::vector<float> sub(size_t(g.LengthSubBlock));
        const double f = 0.7 / double(g.factor);  // cycles per board sample
        int64_t t = 0;
        for (int32_t j = 0; j < 64; ++j) {
            for (int32_t k = 0; k < g.packetsPerSubBlock; ++k) {
                for (float& v : board) v = float(std::sin(2.0 * M_PI * f * double(t++)));
                ChainInputPacket(&loop.in, loop.f, g, k, board.data());
            }
            ChainInputSubBlock(&loop.in, loop.f, g, sub.data());
            ChainInputAdvance(&loop.in, g);
            out.insert(out.end(), sub.begin(), sub.end());
        }
        double alias = ToneAmplitude(out, out.size() / 2, 0.3);
        EXPECT_LT(20.0 * std::log10(alias + 1e-30), -40.0);
    }
}

}  // namespace
