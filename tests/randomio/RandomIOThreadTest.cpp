// The random I/O thread in process on the software board (unpaced), fed by a
// stand-in for the control thread that hands it noise frames through the two
// slots and keeps every completed frame: the inputs come back as the drive
// read back, at one fixed lag and scale, on the plain and the FIR path; the
// mute after a start and after each option change; the record stamps; a
// restart that keeps the fault latch; a geometry without a whole sub-block;
// records of a block shorter than a record packet; the board clock reported
// after starts at many rates.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "board/BoardAccess.h"
#include "board/Calibration.h"
#include "board/ChannelScaling.h"
#include "board/IOSettings.h"
#include "core/GeneralHandleCommand.h"
#include "core/NetworkWatchdog.h"
#include "core/Process.h"
#include "core/Status.h"
#include "core/ThreadControl.h"
#include "modes/ModeHandlers.h"
#include "modes/random/Random.h"
#include "modes/random/RandomIO.h"
#include "net/RecordRing.h"
#include "platform/daq/DaqTest.h"
#include "tests/random/RandomClient.h"

namespace {

// What the stand-in control thread keeps of each completed frame.
struct Frames {
    std::vector<float> input[RandomChannels];
    std::vector<float> readBack;
    std::vector<uint32_t> stamps;  // record stamps, in ring order
    std::vector<float> recordDrive;  // the drive column of the records, in ring order
    std::vector<int32_t> silent;  // per frame: its inputs answer a restarted board's silence
    int32_t frames = 0;
};

// The level words that let the drive follow the slot's target (up to 1)
// within a few sub-blocks, and fall within a tenth of a second.
void DriveOn() {
    RandomIO* io = &RandomIORecord;
    MailboxLock(&io->levelMailbox);
    io->LevelParams.decayRate.store(1000.0f);
    io->LevelParams.upRate.store(1000.0f);
    io->LevelParams.rateLimit.store(1000.0f);
    io->LevelParams.highestDriveLevel.store(5.0f);
    // The gain may reach the lowest drive level without any response.
    io->LevelParams.lowestDriveLevel.store(1.0f);
    io->LevelParams.firstLimitFactor.store(0.0f);
    io->LevelParams.secondLimitFactor.store(0.0f);
    io->LevelParams.driveMode.store(1);
    io->LevelParams.clipMode.store(0);
    RandomSignalLevelUpdate(io, 0);
    MailboxUnlock(&io->levelMailbox);
}

class Worker {
public:
    // Frames from this one on toggle IOThreadOptionWord (-1: never).
    int32_t toggleAt = -1;
    int32_t toggleBack = -1;
    // Record packets are read from the ring.
    bool records = false;
    // The drive follows the slot's target from the first frame on.
    bool driveOn = false;
    // DC tracking off on every input once the stream runs.
    bool fixedOffset = false;
    // Records at the intermediate rate instead of the control rate.
    bool intermediate = false;
    // After this many frames the drive target goes to 0 (-1: never), and
    // once the gain reached is 0 the history reset is asked for, once.
    int32_t silenceAt = -1;
    int32_t resetFrame = -1;  // the frame during which the reset was asked for
    // The frame refilled after this many completed frames gets a NaN (-1: never).
    int32_t nanAt = -1;
    // ... or a sample a thousand times the frame's level (-1: never).
    int32_t spikeAt = -1;
    // After this many frames the host's alarm reset is asked for (-1: never).
    int32_t alarmResetAt = -1;

    explicit Worker(RandomIO* io) : io_(io) {}
    ~Worker() { Stop(); }

    // Starts the stand-in; answers the I/O thread's start result.
    int Start(float gainTarget) {
        const int32_t B = RandomFrameGeometry(io_).blockLength;
        for (int s = 0; s < 2; ++s) {
            for (int c = 0; c < RandomChannels; ++c) {
                store_[s][c].assign(size_t(B), 0.0f);
                io_->slot[s].input[c] = store_[s][c].data();
            }
            drive_[s].assign(size_t(B), 0.0f);
            io_->slot[s].drive = drive_[s].data();
            io_->slot[s].secondDrive = nullptr;
            io_->slotWords[s].gainTarget.store(gainTarget);
        }
        started_.store(-1);
        thread_ = std::thread([this] { Run(); });
        while (started_.load() < 0) SleepMillis(1);
        return started_.load();
    }
    int32_t Completed() const { return completed_.load(); }
    // Waits until n frames have completed (generous bound).
    bool WaitFrames(int32_t n) {
        for (int i = 0; i < 60000; ++i) {
            WatchdogAccumulator = 0;
            if (completed_.load() >= n) return true;
            SleepMillis(1);
        }
        return false;
    }
    void Stop() {
        if (!thread_.joinable()) return;
        stop_.store(true);
        thread_.join();
    }
    Frames result;

private:
    void Fill(int32_t s) {
        std::normal_distribution<float> n(0.0f, 0.1f);
        for (float& v : drive_[s]) v = n(rng_);
    }
    void Drain() {
        DataServerRecord* rec = &DataServer;
        if (RecordStreamState(rec) == 2) RecordDiscardSlots(rec);
        static thread_local std::vector<float> buf(size_t(RecordColumns) * 1024);
        int32_t mask = 0, stamp = 0;
        while (RecordReadSlotFull(rec)) {
            const int32_t floats = RecordReadSlot(rec, buf.data(), &mask, &stamp);
            if (floats >= 0) result.stamps.push_back(uint32_t(stamp));
            const int columns = std::popcount(uint32_t(mask & 0x3F));
            if (floats > 0 && (mask & 0x10) != 0) {
                const int32_t len = floats / columns;
                const float* drive = buf.data() + size_t(std::popcount(uint32_t(mask & 0xF))) * size_t(len);
                result.recordDrive.insert(result.recordDrive.end(), drive, drive + len);
            }
            RecordReadSlotRelease(rec);
        }
    }
    void Run() {
        IOThreadControl* ioc = &io_->control;
        if (!FrameSlotsOpen(ioc)) {
            started_.store(0);
            return;
        }
        Fill(0);
        Fill(1);
        int ok = StartRandomIOThread(io_);
        if (!ok) {
            ThreadStopOptions stop;
            stop.releaseSlots = ioc;
            ThreadStop(&ioc->thread, &stop);
            started_.store(0);
            return;
        }
        if (records) {
            DataServer.channelMask.store(0x1F);
            DataServer.recordSourceSelect.store(intermediate ? 1 : 0);
        }
        if (fixedOffset) {
            // No DC tracking: the inputs pass unfiltered. The housekeeping
            // takes it within a packet, long before the loopback arrives.
            MutexLock(&IOLock);
            for (int c = 0; c < RandomChannels; ++c) ChannelScaling.corner[c].store(0.0);
            ChannelScaling.cornersPending.store(1);
            MutexUnlock(&IOLock);
        }
        // Before the first wait: the I/O thread cannot begin frame 0 until
        // the worker lets go of slot 0.
        if (driveOn) DriveOn();
        started_.store(1);
        int32_t wakes = 0;
        while (!stop_.load()) {
            if (WorkerSlotWait(ioc) != 0) break;
            int32_t s = WorkerSlotNext(ioc);
            if (s < 0) continue;
            // From the second wake on, slot s holds the frame just completed.
            if (++wakes >= 2) {
                const int32_t B = int32_t(drive_[s].size());
                for (int c = 0; c < RandomChannels; ++c)
                    result.input[c].insert(result.input[c].end(), store_[s][c].begin(), store_[s][c].end());
                result.readBack.insert(result.readBack.end(), drive_[s].begin(), drive_[s].begin() + B);
                result.silent.push_back(io_->slotWords[s].silentResponse.load());
                ++result.frames;
                if (result.frames == toggleAt) IOThreadOptionWord.store(1);
                if (result.frames == toggleBack) IOThreadOptionWord.store(0);
                if (result.frames == silenceAt) {
                    // Drive off, falling within a few samples.
                    MailboxLock(&io_->levelMailbox);
                    io_->LevelParams.decayRate.store(1e5f);
                    io_->LevelParams.driveMode.store(0);
                    RandomSignalLevelUpdate(io_, 0);
                    MailboxUnlock(&io_->levelMailbox);
                }
                if (silenceAt > 0 && result.frames > silenceAt + 2 && resetFrame < 0 &&
                    io_->slotWords[s].gainReached.load() == 0.0f) {
                    io_->historyReset.store(1);
                    resetFrame = result.frames;
                }
            }
            if (records) Drain();
            Fill(s);
            if (result.frames == nanAt) drive_[s][5] = NAN;
            if (result.frames == spikeAt) drive_[s][5] = 100.0f;
            if (result.frames == alarmResetAt) io_->alarmReset.store(1);
            completed_.store(result.frames);
        }
        StopRandomIOThread(io_);
        if (records) Drain();
    }

    RandomIO* io_;
    std::vector<float> store_[2][RandomChannels];
    std::vector<float> drive_[2];
    std::thread thread_;
    std::atomic<int> started_{-1};
    std::atomic<bool> stop_{false};
    std::atomic<int32_t> completed_{0};
    std::mt19937 rng_{12345};
};

class RandomIOThreadTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ScalingInit();
        IOStateCreate();
        CalibrationDefaults();
        RandomInit();
        DataServerDefaults(&DataServer, 10000.0);
        RecordRingAllocate(&DataServer);
    }
    void SetUp() override {
        ServerStatus = 0;
        StatisticsClear();
        WatchdogAccumulator = 0;
        IOThreadOptionWord.store(0);
        RandomIO* io = &RandomIORecord;
        io->packetLimit.store(512);
        io->frameLength.store(1024);
        io->OutputBlockLength.store(1024);
    }
    void TearDown() override {
        BoardClose();
        ServerStatus = 0;
        IOThreadOptionWord.store(0);
    }
    void Open(const std::string& extra = "") {
        std::string text = "gain=1,0,0,0;dc=0,0,0,0;speed=0" + extra;
        DaqSettings d;
        ASSERT_EQ(DaqSettingsParse(text.c_str(), &d), 0);
        ASSERT_EQ(DaqTestReset(d), DaqOk);
        BoardOpen("VX0");
    }
};

// The lag (in samples) and the scale that best map the read-back onto the
// input, and the residual rms relative to the input's.
struct Fit {
    int32_t lag = -1;
    double scale = 0.0, residual = 1.0;
};
Fit Align(const std::vector<float>& in, const std::vector<float>& rb, size_t from, int32_t maxLag) {
    // The lag from a 4096-sample stretch, the scale and residual over all
    // samples from `from` on.
    Fit best;
    if (from < size_t(maxLag) || in.size() < from + 4096) return best;
    double bestCorr = -1.0;
    for (int32_t lag = 0; lag <= maxLag; ++lag) {
        double xy = 0.0, yy = 0.0;
        for (size_t i = from; i < from + 4096; ++i) {
            xy += double(in[i]) * double(rb[i - size_t(lag)]);
            yy += double(rb[i - size_t(lag)]) * double(rb[i - size_t(lag)]);
        }
        double corr = yy > 0.0 ? std::fabs(xy) / std::sqrt(yy) : 0.0;
        if (corr > bestCorr) {
            bestCorr = corr;
            best.lag = lag;
        }
    }
    double xy = 0.0, yy = 0.0, xx = 0.0;
    for (size_t i = from; i < in.size(); ++i) {
        double x = in[i], y = rb[i - size_t(best.lag)];
        xy += x * y;
        yy += y * y;
        xx += x * x;
    }
    best.scale = yy > 0.0 ? xy / yy : 0.0;
    double e = 0.0;
    for (size_t i = from; i < in.size(); ++i) {
        double d = in[i] - best.scale * rb[i - size_t(best.lag)];
        e += d * d;
    }
    best.residual = xx > 0.0 ? std::sqrt(e / xx) : 1.0;
    return best;
}

// Control-rate samples from a drive sample sent to its read-back: the
// software board's output queue, four buffers of ceil(rate x 0.5 / P)
// packets, which the read-back waits for as the inputs do.
size_t QueueLag(const RandomIO* io) {
    const int64_t P = io->packetLimit.load(), F = io->boardResults[4].load();
    const int64_t perBuffer = int64_t(std::ceil(SampleRate.load() * 0.5 / double(P)));
    return size_t(4 * perBuffer * P / F);
}

// The software board loops the drive back into input 0 at unit gain. On the
// plain path (20 kHz, no filters) and on the FIR path (10 kHz, the board at
// 20 kHz) the input arrays equal the drive read back at one fixed lag and
// the calibration's scale, over many frames: no sample slips at a packet,
// sub-block, frame or ring boundary. The lag is 0: the read-back waits for
// the board's output queue as the inputs do.
TEST_F(RandomIOThreadTest, InputsAreTheDriveReadBackAtOneLagAndScale) {
    for (double fs : {20000.0, 10000.0}) {
        SCOPED_TRACE(fs);
        Open();
        RandomIO* io = &RandomIORecord;
        io->sampleRate.store(fs);
        io->packetLimit.store(512);
        Worker w(io);
        w.fixedOffset = true;
        w.driveOn = true;
        ASSERT_EQ(w.Start(1.0f), 1);
        ASSERT_TRUE(w.WaitFrames(72));
        w.Stop();
        EXPECT_EQ(io->sampleRate.load(), fs);
        EXPECT_EQ(io->boardResults[4].load(), fs == 20000.0 ? 1 : 2);
        EXPECT_EQ(io->packetLimit.load(), 512);
        const Frames& f = w.result;
        const size_t B = 1024;
        Fit fit = Align(f.input[0], f.readBack, 50 * B, 48 * int32_t(B));
        EXPECT_EQ(fit.lag, 0);
        const double expected = double(DriveScale(0)) * double(ChannelScaling.inputScale[0].load());
        EXPECT_NEAR(fit.scale / expected, 1.0, 1e-5) << fit.scale;
        EXPECT_LT(fit.residual, 2e-5) << "lag " << fit.lag;
        BoardClose();
    }
}

// One sub-block of zero inputs after the start and after each change of the
// option word, on to and back off: input 1 carries only a DC step (zero
// while muted, then the step that the DC tracking takes away), input 0 the
// drive looped back, which arrives about 40 frames late.
TEST_F(RandomIOThreadTest, InputsMuteOneSubBlockAtTheStartAndAtEachOptionChange) {
    Open(";dc=0,20000,0,0");
    RandomIO* io = &RandomIORecord;
    io->sampleRate.store(20000.0);
    Worker w(io);
    w.toggleAt = 50;
    w.toggleBack = 56;
    w.driveOn = true;
    ASSERT_EQ(w.Start(1.0f), 1);
    ASSERT_TRUE(w.WaitFrames(64));
    w.Stop();
    const size_t L = 512;  // the sub-block at 20 kHz: two per frame
    const std::vector<float>& dc = w.result.input[1];
    EXPECT_TRUE(std::all_of(dc.begin(), dc.begin() + long(L), [](float v) { return v == 0.0f; }));
    EXPECT_GT(dc[L], 0.01f);
    const std::vector<float>& x = w.result.input[0];
    auto zero = [&](size_t b) {
        return std::all_of(x.begin() + long(b * L), x.begin() + long((b + 1) * L), [](float v) { return v == 0.0f; });
    };
    // Once the loopback carries the drive, only the two changes mute.
    std::vector<size_t> muted;
    for (size_t b = 46 * 2; (b + 1) * L <= x.size(); ++b)
        if (zero(b)) muted.push_back(b);
    ASSERT_EQ(muted.size(), 2u);
    EXPECT_GE(muted[0], 50u * 2u);
    EXPECT_LT(muted[0], 52u * 2u);
    EXPECT_GE(muted[1], 56u * 2u);
    EXPECT_LT(muted[1], 58u * 2u);
}

// Control-rate record packets at 10 kHz: 256 samples, 2,133,331 ticks apart,
// also across sub-block and frame boundaries.
TEST_F(RandomIOThreadTest, ControlRateRecordStampsAreOnePacketApart) {
    Open();
    RandomIO* io = &RandomIORecord;
    io->sampleRate.store(10000.0);
    Worker w(io);
    w.records = true;
    ASSERT_EQ(w.Start(0.0f), 1);
    ASSERT_TRUE(w.WaitFrames(12));
    w.Stop();
    EXPECT_EQ(DataServer.RecordPacketLength.load(), 256);
    const std::vector<uint32_t>& s = w.result.stamps;
    ASSERT_GE(s.size(), 20u);
    for (size_t i = 1; i < s.size(); ++i) EXPECT_EQ(uint32_t(s[i] - s[i - 1]), 2133331u) << i;
}

// A block of 32 samples is one sub-block per frame, shorter than the
// shortest record packet (64): the control-rate records gather two frames
// each. None is lost: the records' drive column is the drive read back,
// sample for sample, and the stamps step by the packet's 64 samples.
TEST_F(RandomIOThreadTest, ControlRateRecordsGatherSubBlocksShorterThanAPacket) {
    Open();
    RandomIO* io = &RandomIORecord;
    io->sampleRate.store(10000.0);
    io->frameLength.store(32);
    io->OutputBlockLength.store(32);
    Worker w(io);
    w.records = true;
    w.driveOn = true;
    ASSERT_EQ(w.Start(1.0f), 1);
    ASSERT_TRUE(w.WaitFrames(400));
    w.Stop();
    EXPECT_EQ(DataServer.RecordPacketLength.load(), 64);
    const std::vector<float>& rec = w.result.recordDrive;
    const std::vector<float>& rb = w.result.readBack;
    ASSERT_GE(rec.size(), 100u * 64u);
    // The records begin before the stand-in keeps frames (from its second
    // wake on): find a stretch of the read-back in them, then every sample
    // they share must agree.
    const size_t q = 64u * 20u, probe = 256;
    ASSERT_GE(rb.size(), q + probe);
    size_t o = 0;
    while (o + probe <= rec.size() && !std::equal(rec.begin() + long(o), rec.begin() + long(o + probe), rb.begin() + long(q)))
        ++o;
    ASSERT_LE(o + probe, rec.size()) << "the records' drive is not the drive read back";
    const long shift = long(o) - long(q);
    size_t compared = 0;
    for (size_t i = 0; i < rb.size(); ++i) {
        const long r = long(i) + shift;
        if (r < 0 || size_t(r) >= rec.size()) continue;
        ASSERT_EQ(rec[size_t(r)], rb[i]) << i;
        ++compared;
    }
    EXPECT_GE(compared, 100u * 64u);
    const std::vector<uint32_t>& s = w.result.stamps;
    // 64 samples at 10 kHz, from two board packets' whole ticks each.
    const double step = 2.0 * std::floor(64.0 * 83333250.0 / BoardRate.load() + 0.5);
    for (size_t i = 1; i < s.size(); ++i) ASSERT_EQ(double(uint32_t(s[i] - s[i - 1])), step) << i;
}

// At 100 Hz a board packet brings 32 intermediate samples, fewer than a
// record packet of 64: records come as soon as two packets have filled one,
// 6,666,660 ticks apart (64 samples at 3,200 Hz).
TEST_F(RandomIOThreadTest, IntermediateRecordsFillAcrossBoardPackets) {
    Open();
    RandomIO* io = &RandomIORecord;
    io->sampleRate.store(100.0);
    Worker w(io);
    w.records = true;
    w.intermediate = true;
    ASSERT_EQ(w.Start(0.0f), 1);
    ASSERT_TRUE(w.WaitFrames(5));
    w.Stop();
    EXPECT_EQ(io->packetLimit.load(), 1024);
    EXPECT_EQ(DataServer.RecordPacketLength.load(), 64);
    const std::vector<uint32_t>& s = w.result.stamps;
    // At least three frames of 16 sub-blocks of 512 intermediate samples
    // (the first ones go while the ring still discards).
    ASSERT_GE(s.size(), 3u * 16u * 8u);
    // The step from the board rate reached (25,600 Hz asked for); the stamps
    // are whole ticks, so a step may be one off where a rate is not exact.
    const double step = std::floor(64.0 * 32.0 * 83333250.0 / BoardRate.load() + 0.5);
    EXPECT_NEAR(step, 6666660.0, 2000.0);
    for (size_t i = 1; i < s.size(); ++i) EXPECT_NEAR(double(uint32_t(s[i] - s[i - 1])), step, 1.0) << i;
}

// The control thread's history reset, asked for while the gain is 0: the
// frame comes back empty although the loopback still carries the drive of
// 40 frames ago, the request is cleared at the frame end, and the next
// frame measures again.
TEST_F(RandomIOThreadTest, HistoryResetEmptiesTheFramePlayedAtGainZero) {
    Open();
    RandomIO* io = &RandomIORecord;
    io->sampleRate.store(20000.0);
    Worker w(io);
    w.silenceAt = 46;
    w.driveOn = true;
    ASSERT_EQ(w.Start(1.0f), 1);
    ASSERT_TRUE(w.WaitFrames(60));
    w.Stop();
    const int32_t r = w.resetFrame;
    ASSERT_GT(r, 0);
    ASSERT_LT(r + 2, w.result.frames);
    EXPECT_EQ(io->historyReset.load(), 0);
    const size_t B = 1024;
    auto energy = [&](int32_t frame) {
        double e = 0.0;
        for (size_t i = size_t(frame) * B; i < size_t(frame + 1) * B; ++i) e += double(w.result.input[0][i]) * w.result.input[0][i];
        return e;
    };
    // The request is seen by the frame after the one being collected.
    int32_t empty = -1;
    for (int32_t f = r; f <= r + 1; ++f)
        if (energy(f) == 0.0) empty = f;
    ASSERT_GE(empty, 0);
    EXPECT_GT(energy(empty + 1), 0.0);
    EXPECT_GT(energy(r - 1), 0.0);
}

// A drive sample that is not a number (here on the path with both filter
// stages, 1 kHz) is played as 0, counted and latched as fault 0x10, which
// ramps the drive down; after the host's alarm reset the drive plays again:
// the filters never carried the broken value.
TEST_F(RandomIOThreadTest, NonFiniteDriveSampleIsSilencedWithoutPoisoningTheFilters) {
    Open();
    RandomIO* io = &RandomIORecord;
    io->sampleRate.store(1000.0);
    Worker w(io);
    w.nanAt = 3;
    w.alarmResetAt = 7;
    w.driveOn = true;
    ASSERT_EQ(w.Start(1.0f), 1);
    // The frames as sent: the read-back from the queue's lag on (two frames).
    ASSERT_TRUE(w.WaitFrames(17));
    w.Stop();
    EXPECT_EQ(io->boardResults[4].load(), 16);
    EXPECT_EQ(StatRead(StatNonFinite), 1u);
    const size_t B = 1024;
    ASSERT_GE(w.result.readBack.size(), QueueLag(io));
    const std::vector<float> rb(w.result.readBack.begin() + long(QueueLag(io)), w.result.readBack.end());
    ASSERT_GE(rb.size(), 14 * B);
    for (float v : rb) ASSERT_TRUE(std::isfinite(v));
    auto energy = [&](size_t from, size_t to) {
        double e = 0.0;
        for (size_t i = from * B; i < to * B; ++i) e += double(rb[i]) * rb[i];
        return e;
    };
    // Played before, ramped down while the fault was latched, played again
    // after the reset.
    EXPECT_GT(energy(1, 3), 1.0);
    EXPECT_EQ(energy(5, 7), 0.0);
    EXPECT_GT(energy(11, 14), 1.0);
}

// A drive sample far beyond full scale (100 V asked of a 10-V output) is
// held by the count clamp; the drive read back for the control thread is
// what was sent, full scale, not what was asked for.
TEST_F(RandomIOThreadTest, DriveHeldByTheCountClampIsReadBackAsSent) {
    Open();
    RandomIO* io = &RandomIORecord;
    io->sampleRate.store(20000.0);  // no rate changer: the read-back is the board's samples
    Worker w(io);
    w.spikeAt = 3;
    w.driveOn = true;
    ASSERT_EQ(w.Start(1.0f), 1);
    // Beyond the board's output queue (40 frames), which the read-back waits for.
    ASSERT_TRUE(w.WaitFrames(10 + int32_t(QueueLag(io) / 1024)));
    w.Stop();
    EXPECT_EQ(FaultFlags.load(), 0u);
    const double fullScale = double(CountMaxF) / double(DriveScale(0));
    float largest = 0.0f;
    for (float v : w.result.readBack) largest = std::max(largest, std::fabs(v));
    EXPECT_GT(largest, 0.99 * fullScale);
    EXPECT_LE(largest, fullScale * (1.0 + 1e-6));
}

// A restart of the board keeps the fault latch and counts the restart; a
// new thread start clears the latch.
TEST_F(RandomIOThreadTest, RestartKeepsTheLatchedFault) {
    Open();
    RandomIO* io = &RandomIORecord;
    io->sampleRate.store(20000.0);
    Worker w(io);
    ASSERT_EQ(w.Start(0.0f), 1);
    ASSERT_TRUE(w.WaitFrames(3));
    FaultRaise(0x1, 3);
    const uint32_t before = StatRead(StatRestartSettings);
    BoardRestartFlag.store(2);
    ASSERT_TRUE(w.WaitFrames(w.Completed() + 10));
    EXPECT_EQ(StatRead(StatRestartSettings), before + 1);
    EXPECT_EQ(BoardRestartFlag.load(), 0);
    EXPECT_EQ(FaultFlags.load() & 0x1u, 0x1u);
    EXPECT_EQ(FaultChannel.load(), 3);
    EXPECT_EQ(io->ResultsReady.load(), 2);
    w.Stop();
}

// After a restart the inputs first answer the silence the restarted board
// plays from its queue: the frames that hold them, and only those, are
// marked for the control thread, one run of them from the restart on, as
// long as the queue (plus the frame the decimation's history reaches into);
// from there on the inputs carry the drive again.
TEST_F(RandomIOThreadTest, RestartMarksTheFramesThatAnswerTheBoardsSilence) {
    Open();
    RandomIO* io = &RandomIORecord;
    io->sampleRate.store(20000.0);
    Worker w(io);
    w.driveOn = true;
    ASSERT_EQ(w.Start(1.0f), 1);
    const int32_t B = RandomFrameGeometry(io).blockLength;
    const int32_t queueFrames = int32_t(QueueLag(io)) / B;
    ASSERT_TRUE(w.WaitFrames(queueFrames + 5));
    const int32_t at = w.Completed();
    BoardRestartFlag.store(2);
    ASSERT_TRUE(w.WaitFrames(at + 2 * queueFrames + 10));
    w.Stop();
    const std::vector<int32_t>& f = w.result.silent;
    size_t first = 0;
    while (first < f.size() && f[first] == 0) ++first;
    ASSERT_LT(first, f.size()) << "no frame marked";
    EXPECT_GE(int32_t(first), at - 1) << "marked before the restart";
    size_t end = first;
    while (end < f.size() && f[end] != 0) ++end;
    EXPECT_GE(int32_t(end - first), queueFrames);
    EXPECT_LE(int32_t(end - first), queueFrames + 2);
    for (size_t i = end; i < f.size(); ++i) ASSERT_EQ(f[i], 0) << "frame " << i;
    // The loopback brings the drive back on input 0 after the marked frames.
    ASSERT_GE(f.size(), end + 2);
    double energy = 0.0;
    for (size_t i = (end + 1) * size_t(B); i < (end + 2) * size_t(B); ++i)
        energy += double(w.result.input[0][i]) * double(w.result.input[0][i]);
    EXPECT_GT(energy, 0.0);
}

// The shortest block: one sub-block of 16 samples per frame (below the
// sub-block length the chain prefers, so the geometry messages come), with
// no offers: the slots still change hands every frame.
TEST_F(RandomIOThreadTest, ShortestBlockPlaysOneSubBlockPerFrame) {
    Open();
    RandomIO* io = &RandomIORecord;
    io->sampleRate.store(10000.0);
    io->frameLength.store(16);
    io->OutputBlockLength.store(16);
    Worker w(io);
    w.driveOn = true;
    ASSERT_EQ(w.Start(1.0f), 1);
    // Beyond the board's output queue (1,252 frames), which the read-back waits for.
    ASSERT_TRUE(w.WaitFrames(200 + int32_t(QueueLag(io) / 16)));
    w.Stop();
    EXPECT_EQ(io->packetLimit.load(), 32);  // 4 x 2, doubled while below the block at the board rate
    double energy = 0.0;
    for (float v : w.result.readBack) energy += double(v) * double(v);
    EXPECT_GT(energy, 0.0);
}

// ---------------------------------------------------------------------------
// Tones in the running thread, loaded and enabled through the handler as the
// host does. The random drive's target is 0, so the drive read back holds
// the tones alone. The software board's loopback arrives about 40,000 board
// samples late, and the read-back waits for the queue as the inputs do. With
// no equalised drive gain a tone holds its start until the answer to its own
// drive comes back, then rises at its up rate by the gain it measured: it
// shows at its level in the read-back some two queues after it sounds.

// Level words: fast ramps, drive mode 1 (the tones arm at once), lowest
// drive level 1 and no drive-to-response term (the tones' level limit is 1).
void ToneLevelWords(float abortRatio, float highest, float firstFactor, float secondFactor) {
    RandomIO* io = &RandomIORecord;
    MailboxLock(&io->levelMailbox);
    RandomLevelParams& p = io->LevelParams;
    p.decayRate.store(1000.0f);
    p.upRate.store(1000.0f);
    p.rateLimit.store(1000.0f);
    p.toneAbortRatio.store(abortRatio);
    p.driveResponseLimit.store(0.0f);
    p.lowestDriveLevel.store(1.0f);
    p.highestDriveLevel.store(highest);
    p.firstLimitFactor.store(firstFactor);
    p.secondLimitFactor.store(secondFactor);
    p.driveMode.store(1);
    p.clipMode.store(0);
    RandomSignalLevelUpdate(io, 0);
    MailboxUnlock(&io->levelMailbox);
}

// A steady tone: two segments at one frequency and level, gain 1, rising at
// 200 dB/s and fading at 100 dB/s.
void LoadSteadyTone(RandomClient* client, int32_t index, float frequency, float level) {
    std::vector<uint8_t> b(32);
    for (int k = 0; k < 2; ++k) {
        PutI32(b.data() + 16 * k, SegmentLinear);
        PutF32(b.data() + 16 * k + 4, 1.0f);
        PutF32(b.data() + 16 * k + 8, frequency);
        PutF32(b.data() + 16 * k + 12, level);
    }
    Words w = {{3, uint32_t(index)}, {4, 2}, {5, 0}, {6, F(0.0f)}, {7, F(1.0f)}, {8, F(0.0f)}, {9, F(0.0f)},
               {10, F(0.1f)}, {11, F(100.0f)}, {12, F(100.0f)}, {13, F(200.0f)}};
    EXPECT_EQ(client->Send(0x55AA2019, w, b).status, 1u);
}

void EnableTones(RandomClient* client, int32_t count, uint32_t bits) {
    client->Send(0x55AA201A, {{3, uint32_t(count)}, {4, bits}, {5, bits}, {6, 0}});
}

// The amplitude of the frequency f (Hz at rate) in x[from, to).
double LockIn(const std::vector<float>& x, size_t from, size_t to, double f, double rate) {
    double re = 0.0, im = 0.0;
    for (size_t i = from; i < to; ++i) {
        const double a = 2.0 * M_PI * f * double(i) / rate;
        re += double(x[i]) * std::cos(a);
        im += double(x[i]) * std::sin(a);
    }
    return 2.0 * std::hypot(re, im) / double(to - from);
}

// Waits (generous bound) until the tone plays.
bool WaitToneSounds(RandomIO* io, int32_t index) {
    for (int i = 0; i < 60000; ++i) {
        WatchdogAccumulator = 0;
        if (io->tone[index].driveAmplitude.load() > 0.0f) return true;
        SleepMillis(1);
    }
    return false;
}

// A tone held by the first limit factor keeps that limit: the ceiling's bit
// 0x20 becomes the level work's latch, so once the response shows the tone
// at a quarter of its target the ceiling does not move up to the second
// factor's (0x40). With limit 0.2 (0.2 x highest level 1) the one tone
// settles where its ceiling meets itself: amplitude sqrt(1.8 x 0.04 + 2 x
// 0.004) = 0.2828 (0.2 rms). Without the latch it would climb to 0.7071.
TEST_F(RandomIOThreadTest, ToneHeldByTheFirstLimitFactorKeepsThatLimit) {
    Open();
    RandomIO* io = &RandomIORecord;
    io->sampleRate.store(20000.0);
    Worker w(io);
    ASSERT_EQ(w.Start(0.0f), 1);
    ToneLevelWords(0.0f, 1.0f, 0.2f, 0.5f);
    RandomClient client;
    LoadSteadyTone(&client, 0, 1000.0f, 1.0f);
    EnableTones(&client, 1, 1);
    // Sounding, then the queue the tone waits for its answer, the rise, the
    // queue the read-back waits for and time to settle.
    ASSERT_TRUE(WaitToneSounds(io, 0));
    const int32_t queueFrames = int32_t(QueueLag(io) / 1024);
    ASSERT_TRUE(w.WaitFrames(w.Completed() + 2 * queueFrames + 40));
    w.Stop();
    const uint32_t bits = SlotDriveWord[0].load() | SlotDriveWord[1].load();
    EXPECT_NE(bits & 0x20u, 0u);
    EXPECT_EQ(bits & 0x40u, 0u);
    EXPECT_EQ(FaultFlags.load(), 0u);
    const std::vector<float>& d = w.result.readBack;
    // The last ten frames: 512 whole cycles.
    const double a = LockIn(d, d.size() - 10240, d.size(), 1000.0, 20000.0);
    EXPECT_NEAR(a, std::sqrt(0.08), 0.01);
    // The response the tone measured on its tracking channel agrees.
    EXPECT_NEAR(io->tone[0].measuredAmplitude.load() / a,
                double(DriveScale(0)) * double(ChannelScaling.inputScale[0].load()), 0.02);
}

// A tone whose response passes the abort ratio times its scheduled
// amplitude (here once its answer comes back and it rises by the gain it
// measured: at unit loopback gain the response reaches the ratio's 0.05 on
// the way to its schedule's 0.1) aborts in the running thread: fault 0x1000000
// with the channel word tone + 1, the tone disabled and faded out (a ramp
// over many frames, not a cut). A board restart afterwards keeps the latch;
// the tone stays off and the drive silent.
TEST_F(RandomIOThreadTest, ToneAbortRampsDownAndItsLatchSurvivesARestart) {
    Open();
    RandomIO* io = &RandomIORecord;
    io->sampleRate.store(20000.0);
    Worker w(io);
    ASSERT_EQ(w.Start(0.0f), 1);
    ToneLevelWords(0.5f, 5.0f, 0.0f, 0.0f);
    RandomClient client;
    LoadSteadyTone(&client, 2, 1000.0f, 0.1f);
    EnableTones(&client, 3, 0x4);
    for (int i = 0; i < 60000 && FaultFlags.load() == 0; ++i) {
        WatchdogAccumulator = 0;
        SleepMillis(1);
    }
    ASSERT_EQ(FaultFlags.load(), 0x1000000u);
    EXPECT_EQ(FaultChannel.load(), 3);
    const int32_t abortedAt = w.Completed();
    ASSERT_TRUE(w.WaitFrames(abortedAt + 40));
    EXPECT_EQ(io->tone[2].enabled.load(), 0);
    EXPECT_EQ(io->tone[2].driveAmplitude.load(), 0.0f);

    const uint32_t before = StatRead(StatRestartSettings);
    BoardRestartFlag.store(2);
    ASSERT_TRUE(w.WaitFrames(w.Completed() + 10));
    EXPECT_EQ(StatRead(StatRestartSettings), before + 1);
    EXPECT_EQ(FaultFlags.load(), 0x1000000u);
    EXPECT_EQ(FaultChannel.load(), 3);
    EXPECT_EQ(io->tone[2].enabled.load(), 0);
    w.Stop();

    // Per frame, the tone's amplitude in the drive sent: past the abort
    // ratio's level before the abort (never over the schedule by more than a
    // step of its rise), then falling frame by frame to nothing.
    const std::vector<float>& d = w.result.readBack;
    const size_t B = 1024;
    std::vector<double> a;
    for (size_t f = 0; (f + 1) * B <= d.size(); ++f) a.push_back(LockIn(d, f * B, (f + 1) * B, 1000.0, 20000.0));
    const size_t top = size_t(std::max_element(a.begin(), a.end()) - a.begin());
    ASSERT_GT(a[top], 0.05);
    EXPECT_LT(a[top], 0.1 * 1.3);
    size_t quiet = top;
    while (quiet < a.size() && a[quiet] > 0.0) ++quiet;
    ASSERT_LT(quiet, a.size());
    // 100 dB/s from about -20 dB down to the level floor (-118 dB): about a
    // second of fade, some twenty frames.
    EXPECT_GE(quiet - top, 15u);
    for (size_t f = top + 1; f < quiet; ++f) EXPECT_LT(a[f], a[f - 1] * 1.01) << f;
    for (size_t f = quiet; f < a.size(); ++f) EXPECT_EQ(a[f], 0.0) << f;
}

// A level hand-over taken while the handler holds the tone mutex keeps the
// tones' new abort ratio pending: the tones get it as soon as the mutex is
// free, not only at some later hand-over.
TEST_F(RandomIOThreadTest, ToneAbortRatioOfAHandOverTakenUnderABusyToneMutexArrives) {
    Open();
    RandomIO* io = &RandomIORecord;
    io->sampleRate.store(20000.0);
    Worker w(io);
    ASSERT_EQ(w.Start(0.0f), 1);
    ASSERT_TRUE(w.WaitFrames(2));
    MutexLock(&io->toneMutex);
    ToneLevelWords(7.0f, 1.0f, 0.0f, 0.0f);
    // Taken by the I/O thread while the mutex is held.
    for (int i = 0; i < 60000 && io->levelMailbox.pending.load() != 0; ++i) {
        WatchdogAccumulator = 0;
        SleepMillis(1);
    }
    ASSERT_EQ(io->levelMailbox.pending.load(), 0);
    ASSERT_TRUE(w.WaitFrames(w.Completed() + 2));
    EXPECT_EQ(io->tone[5].abortRatio.load(), 0.0);
    MutexUnlock(&io->toneMutex);
    ASSERT_TRUE(w.WaitFrames(w.Completed() + 2));
    for (const SineTone& t : io->tone) EXPECT_EQ(t.abortRatio.load(), 7.0);
    w.Stop();
}

}  // namespace

namespace {

// The configuration the host reads (0x55AA2017) after a stream start at each
// requested rate, with and without the board-type flag: the rate reached and
// the five board results, against make_clock_fixtures.py (the rate choice and
// a brute-force divider search written apart from the server).
TEST_F(RandomIOThreadTest, ConfigurationAfterAStartReportsTheBoardClock) {
    std::ifstream in(std::string(VEXUM_TEST_DATA) + "/clock_results.txt");
    ASSERT_TRUE(in.good());
    RandomClient host;
    int cases = 0;
    float requested;
    int flag;
    while (in >> requested >> flag) {
        double reached;
        int32_t want[5];
        in >> reached >> want[0] >> want[1] >> want[2] >> want[3] >> want[4];
        SCOPED_TRACE(testing::Message() << requested << " Hz, flag " << flag);
        BoardTypeFlag.store(flag);
        Open();
        // Frame 1,024, block 1,024, packet limit 512, window types 1 and 2.
        EXPECT_EQ(host.Send(0x55AA2016, {{3, F(requested)}, {4, 1000}, {5, 1024}, {6, 1024}, {7, 512}, {8, 0x10002}})
                      .status,
                  1u);
        Worker w(&RandomIORecord);
        ASSERT_EQ(w.Start(0.0f), 1);
        ASSERT_TRUE(w.WaitFrames(1));
        w.Stop();
        RandomAnswer a = host.Send(0x55AA2017);
        ASSERT_EQ(a.payload.size(), 44u);
        EXPECT_EQ(GetF32(a.payload.data()), float(reached));
        EXPECT_EQ(GetI32(a.payload.data() + 8), 1024);
        EXPECT_EQ(GetI32(a.payload.data() + 12), 1024);
        for (int i = 0; i < 5; ++i) EXPECT_EQ(GetI32(a.payload.data() + 24 + 4 * i), want[i]) << "board result " << i;
        BoardClose();
        ++cases;
    }
    BoardTypeFlag.store(0);
    EXPECT_EQ(cases, 16);
}

}  // namespace
