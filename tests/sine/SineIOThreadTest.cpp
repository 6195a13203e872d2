// The sine I/O thread in process on the software board (unpaced), fed by a
// stand-in for the sweep thread that hands it frames of a steady sine at a
// fixed demand, open loop, and keeps the inputs of every completed frame:
// the measurement gate at the stream start and after each change of the I/O
// option word.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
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
#include "modes/sine/Sine.h"
#include "net/ClockSync.h"
#include "net/RecordRing.h"
#include "platform/daq/DaqTest.h"

namespace {

constexpr int32_t Frame = 2048;
constexpr int32_t Block = 256;
constexpr double Rate = 20000.0;
constexpr double Frequency = 312.5;  // whole cycles in a sub-block

// Plays frames of a unit sine at Frequency with the demand given, and keeps
// the inputs of each completed frame in stream order. At the frames listed in
// `options` (completed-frame counts) it writes the I/O option word.
class SweepStandIn {
public:
    struct OptionWrite {
        int32_t frame;
        int32_t value;
    };
    std::vector<OptionWrite> options;
    std::vector<float> input[SineChannels];
    // Sample index (in `input`) of the frame after each option write.
    std::vector<size_t> writtenAt;

    explicit SweepStandIn(SineIO* io) : io_(io) {}
    ~SweepStandIn() { Stop(); }

    int Start(float demand) {
        demand_ = demand;
        started_.store(-1);
        thread_ = std::thread([this] { Run(); });
        while (started_.load() < 0) SleepMillis(1);
        return started_.load();
    }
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

private:
    void Fill(int32_t k) {
        SineSlot& s = io_->slot[k];
        for (int32_t i = 0; i < Frame; ++i, ++sample_) {
            const double p = 2.0 * M_PI * Frequency * double(sample_) / Rate;
            s.drive[SineDriveWords * i] = float(std::sin(p));
            s.drive[SineDriveWords * i + 1] = float(std::cos(p));
            s.drive[SineDriveWords * i + 2] = float(std::sin(p));
            s.drive[SineDriveWords * i + 3] = 0.0f;
        }
        s.driveFrequency = s.sweepFrequency = float(Frequency);
        s.demand = demand_;
        s.secondDemand = 0.0f;
        s.lowerTolerance = s.secondLowerTolerance = 0.0f;
        s.upperTolerance = s.secondUpperTolerance = 1e20f;
        s.accelerationLimit = s.velocityLimit = s.displacementLimit = 1e20;
        for (float& v : s.upperLine) v = 0.0f;
        for (float& v : s.lowerLine) v = 0.0f;
        s.monitorRunning = 0;
        SlotDriveWord[k].store(0);
        SlotEventWord[k].store(0);
    }
    // Open loop, the drive following the demand within a few sub-blocks.
    // Posted without a wait: the I/O thread, which waits for the slot this
    // stand-in still holds, takes the words at its first sub-block.
    void Configure() {
        MailboxLock(&io_->controlMailbox);
        io_->maximumGain.store(100.0f);
        io_->driveFloor.store(1e-3f);
        io_->maximumDrive.store(5.0f);
        io_->riseRateA.store(2000.0f);
        io_->riseRateB.store(2000.0f);
        io_->fallRateA.store(2000.0f);
        MailboxPostNoWait(&io_->controlMailbox);
        MailboxUnlock(&io_->controlMailbox);
        MailboxLock(&io_->channelMailbox);
        io_->openLoop.store(1);
        io_->controlWeight[0].store(0.0f);
        MailboxPostNoWait(&io_->channelMailbox);
        MailboxUnlock(&io_->channelMailbox);
    }
    void Run() {
        IOThreadControl* ioc = &io_->control;
        io_->frameLength.store(Frame);
        io_->blockLength.store(Block);
        io_->sampleRate.store(Rate);
        io_->ioProcedure = SineIOThread;
        if (!FrameSlotsOpen(ioc)) {
            started_.store(0);
            return;
        }
        for (int k = 0; k < 2; ++k) {
            for (int c = 0; c < SineChannels; ++c) {
                store_[k][c].assign(size_t(Frame), 0.0f);
                io_->slot[k].input[c] = store_[k][c].data();
            }
            drive_[k].assign(size_t(SineDriveWords * Frame), 0.0f);
            io_->slot[k].drive = drive_[k].data();
            Fill(k);
        }
        if (!StartSineIOThread(io_)) {
            StopSineIOThread(io_);
            started_.store(0);
            return;
        }
        Configure();
        started_.store(1);
        int32_t wakes = 0, frames = 0;
        size_t next = 0;
        while (!stop_.load()) {
            if (WorkerSlotWait(ioc) != 0) break;
            int32_t k = WorkerSlotNext(ioc);
            if (k < 0) continue;
            // From the second wake on, slot k holds the frame just completed.
            if (++wakes >= 2) {
                for (int c = 0; c < SineChannels; ++c)
                    input[c].insert(input[c].end(), store_[k][c].begin(), store_[k][c].end());
                ++frames;
                if (next < options.size() && options[next].frame == frames) {
                    IOThreadOptionWord.store(options[next].value);
                    writtenAt.push_back(input[0].size());
                    ++next;
                }
            }
            Fill(k);
            completed_.store(frames);
        }
        StopSineIOThread(io_);
    }

    SineIO* io_;
    float demand_ = 0.0f;
    int64_t sample_ = 0;
    std::vector<float> store_[2][SineChannels];
    std::vector<float> drive_[2];
    std::thread thread_;
    std::atomic<int> started_{-1};
    std::atomic<bool> stop_{false};
    std::atomic<int32_t> completed_{0};
};

class SineIOThreadTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ScalingInit();
        IOStateCreate();
        CalibrationDefaults();
        ClockSyncInit(&ClockSync);
        SineInit();
        DataServerDefaults(&DataServer, Rate);
        RecordRingAllocate(&DataServer);
    }
    void SetUp() override {
        ServerStatus = 0;
        StatisticsClear();
        WatchdogAccumulator = 0;
        FaultFlags = 0;
        IOThreadOptionWord.store(1);
    }
    void TearDown() override {
        BoardClose();
        ServerStatus = 0;
        IOThreadOptionWord.store(1);
        SineIORecord.ioProcedure = SineIOThread;
    }
    void Open(const std::string& settings) {
        DaqSettings d;
        ASSERT_EQ(DaqSettingsParse((settings + ";speed=0").c_str(), &d), 0);
        ASSERT_EQ(DaqTestReset(d), DaqOk);
        BoardOpen("VX0");
    }
};

// Whether every sample of sub-block b is exactly 0.
bool Silent(const std::vector<float>& x, size_t b) {
    for (size_t i = b * Block; i < (b + 1) * Block; ++i)
        if (x[i] != 0.0f) return false;
    return true;
}

// Once the loopback answers (0.5 x the drive of 0.4 on input 0), every
// sub-block carries the sine except the one measured right after a change of
// the option word; writing the value it already has changes nothing.
TEST_F(SineIOThreadTest, OptionWordChangeSkipsTheNextSubBlockMeasurement) {
    Open("gain=0.5,0.25,0,0;dc=0,0,0,0");
    SweepStandIn sweep(&SineIORecord);
    // Frames of 0.1 s: the loopback answers about 2 s late. The open loop's
    // drive level is measured as the loopback plays it, so the response
    // ceiling (w0 = 100 times that level, plus w1) lets the drive up in two
    // steps of that delay: the inputs carry all of it from about 6 s on.
    sweep.options = {{70, 0}, {76, 0}, {82, 1}};
    ASSERT_EQ(sweep.Start(0.4f), 1);
    ASSERT_TRUE(sweep.WaitFrames(90));
    sweep.Stop();
    ASSERT_EQ(sweep.writtenAt.size(), 3u);

    const std::vector<float>& x = sweep.input[0];
    const size_t from = 65 * Frame / Block, blocks = x.size() / Block;
    std::vector<size_t> silent;
    for (size_t b = from; b < blocks; ++b) {
        if (Silent(x, b)) {
            silent.push_back(b);
            // The other inputs were skipped with it.
            EXPECT_TRUE(Silent(sweep.input[1], b)) << b;
            continue;
        }
        float peak = 0.0f;
        for (size_t i = b * Block; i < (b + 1) * Block; ++i) peak = std::max(peak, std::fabs(x[i]));
        EXPECT_NEAR(peak, 0.2f, 0.002f) << b;
    }
    // One skipped sub-block per real change, within a frame after the write
    // (the writes land while the I/O thread plays the next frame).
    ASSERT_EQ(silent.size(), 2u);
    const size_t writes[2] = {sweep.writtenAt[0] / Block, sweep.writtenAt[2] / Block};
    for (int i = 0; i < 2; ++i) {
        EXPECT_GE(silent[size_t(i)], writes[i]) << i;
        EXPECT_LT(silent[size_t(i)], writes[i] + 2 * Frame / Block) << i;
    }
}

// The stream's first sub-block is skipped as well: a constant input (the
// board's DC) reads 0 there and not after.
TEST_F(SineIOThreadTest, FirstSubBlockOfTheStreamIsSkipped) {
    Open("gain=0,0,0,0;dc=0,0,0,40000");
    SweepStandIn sweep(&SineIORecord);
    ASSERT_EQ(sweep.Start(0.0f), 1);
    ASSERT_TRUE(sweep.WaitFrames(2));
    sweep.Stop();
    const std::vector<float>& x = sweep.input[3];
    ASSERT_GE(x.size(), size_t(2 * Block));
    EXPECT_TRUE(Silent(x, 0));
    EXPECT_FALSE(Silent(x, 1));
}

}  // namespace
