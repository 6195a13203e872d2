// The software board on its own: opening, configuration, the paced queues,
// the loopback and the injected faults.
#include "platform/daq/DaqTest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <functional>
#include <thread>
#include <vector>

#include "platform/daq/Daq.h"

namespace {

// Shared between the notification procedure, which adds to it from the device thread, and the test
// body, which polls it, hence the atomics. The first index of byCode is the user value given at
// registration, the second the slot of the code. There is one global instance, so SetUp clears the
// counts before each test; inFlight is left out there because each call of Record raises and
// lowers it by one.
struct Notes {
    std::atomic<int> total{0};
    std::atomic<int> byCode[2][64];
    std::atomic<int> inFlight{0};
    std::atomic<int> afterRemoval{0};
    std::atomic<bool> removed{false};
    std::atomic<bool> hold{false};  // the procedure stays in its call until this clears
};
Notes notes;

// Codes 1100 to 1163 map to slots 0 to 63, so 1126 lands in slot 26. A code outside that range
// goes to slot 63, which it shares with 1163, and so cannot index past the row.
int Slot(int32_t code) { return code >= 1100 && code < 1164 ? code - 1100 : 63; }

// Runs for both subsystems; the user value tells them apart and its low bit picks the row, so the
// index stays within the two rows. inFlight goes up before anything else and comes down last,
// after the hold loop, so a test that reads 1 there knows that the call has begun and has not
// ended. The counts rise before the hold, so they can be seen while the call is still held.
void Record(int32_t code, DaqSubsystem, intptr_t user) {
    notes.inFlight.fetch_add(1);
    if (notes.removed.load()) notes.afterRemoval.fetch_add(1);
    notes.byCode[user & 1][Slot(code)].fetch_add(1);
    notes.total.fetch_add(1);
    while (notes.hold.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    notes.inFlight.fetch_sub(1);
}

// Takes the subsystem type as the row, which matches the user values 0 and 1 that Open registers
// as long as DaqInput is 0 and DaqOutput is 1.
int Count(int32_t type, int32_t code) { return notes.byCode[type][Slot(code)].load(); }

// The bound of every wait for the device thread: generous, because a loaded
// machine may leave that thread unscheduled for a long time. A wait that
// succeeds returns as soon as its condition holds.
constexpr int WaitMs = 60000;

// Polls f about every millisecond until it holds or the time is up. The condition is evaluated
// before the deadline is looked at, so it runs at least once, and it is not called again after
// returning true; Take relies on that, because its condition removes a buffer from the queue. The
// steady clock keeps a change of the system time from shortening or stretching the wait.
bool WaitFor(const std::function<bool()>& f, int ms = WaitMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!f()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A board with both subsystems configured as the server configures them.
class Rig : public ::testing::Test {
protected:
    DaqBoard board = 0;
    DaqSubsystem ad = 0, da = 0;
    // Length of the input list as Configure read it back, and 0 until then. Input buffers hold
    // interleaved frames, so tests multiply the samples per channel by this to size them.
    int32_t inputs = 0;
    // Each buffer that Queue allocated, freed by TearDown. A test that frees its buffer itself, or
    // calls TearDown early, has to clear this list, or stale handles would be freed again.
    std::vector<DaqBuffer> owned;

    void SetUp() override {
        notes.total = 0;
        for (auto& t : notes.byCode)
            for (auto& c : t) c = 0;
        notes.removed = false;
        notes.afterRemoval = 0;
        notes.hold = false;
    }

    // Resets the software board to the given settings and takes both subsystems. Outputs set to
    // none is stored as -1 and leaves da at 0, which the rest of the fixture reads as "no output";
    // a count of 0 still yields a subsystem, only one without channels. The user values 0 and 1
    // become the rows in which Record counts.
    void Open(const DaqSettings& s) {
        ASSERT_EQ(DaqTestReset(s), DaqOk);
        ASSERT_EQ(DaqOpenBoard("BOARD0", &board), DaqOk);
        ASSERT_EQ(DaqGetSubsystem(board, DaqInput, 0, &ad), DaqOk);
        if (s.outputs >= 0) {
            ASSERT_EQ(DaqGetSubsystem(board, DaqOutput, 0, &da), DaqOk);
        }
        ASSERT_EQ(DaqSetNotify(ad, Record, 0), DaqOk);
        if (da) {
            ASSERT_EQ(DaqSetNotify(da, Record, 1), DaqOk);
        }
    }

    // Puts all channels of the subsystem in its list, entry e holding channel e. The size is read
    // back rather than assumed, because the board clamps it to the channels it has. The commit
    // comes last, when list and clock are both set; without these a start is refused as not
    // configured.
    void Configure(DaqSubsystem sub, double rate) {
        uint32_t n = 0;
        ASSERT_EQ(DaqCapability(sub, DaqCapChannels, &n), DaqOk);
        ASSERT_EQ(DaqSetListSize(sub, int32_t(n)), DaqOk);
        int32_t size = 0;
        ASSERT_EQ(DaqGetListSize(sub, &size), DaqOk);
        for (int32_t e = 0; e < size; ++e) ASSERT_EQ(DaqSetListEntry(sub, e, e), DaqOk);
        ASSERT_EQ(DaqSetClock(sub, rate), DaqOk);
        ASSERT_EQ(DaqCommit(sub), DaqOk);
        if (sub == ad) inputs = size;
    }

    // Allocates a buffer, sets each sample to fill and hands it to the subsystem. The width is in
    // bytes: 2 writes 16-bit words, anything else 32-bit words. The samples are counted over all
    // channels, so an input of 50 samples per channel needs 50 * inputs. The buffer is already
    // queued on return; a test that wants other contents has to write them before it starts the
    // subsystem.
    DaqBuffer Queue(DaqSubsystem sub, int32_t samples, int32_t width, uint32_t fill) {
        DaqBuffer b = 0;
        EXPECT_EQ(DaqBufferAlloc(samples, width, &b), DaqOk);
        void* p = nullptr;
        EXPECT_EQ(DaqBufferAddress(b, &p), DaqOk);
        for (int32_t i = 0; i < samples; ++i) {
            if (width == 2)
                static_cast<uint16_t*>(p)[i] = uint16_t(fill);
            else
                static_cast<uint32_t*>(p)[i] = fill;
        }
        EXPECT_EQ(DaqPutBuffer(sub, b), DaqOk);
        owned.push_back(b);
        return b;
    }

    // Takes a completed buffer, waiting for it.
    DaqBuffer Take(DaqSubsystem sub) {
        DaqBuffer b = 0;
        // An empty queue is not an error: the take answers DaqOk with handle 0, so the handle
        // decides when the wait ends. If the time runs out, Take returns 0, which callers that go
        // on to use the buffer check for.
        WaitFor([&] {
            EXPECT_EQ(DaqTakeBuffer(sub, &b), DaqOk);
            return b != 0;
        });
        return b;
    }

    // Undoes a test in the order the board asks for: stop, flush, take back, free, release the
    // subsystems, then the board. A buffer still queued is refused by DaqBufferFree as busy, hence
    // the flush before the frees. Handles of 0 are skipped, so a test may call this halfway,
    // provided that it then zeroes the handles and clears owned, since the fixture runs it again
    // at the end.
    void TearDown() override {
        notes.hold = false;  // never leave the device thread in a call after a failed assertion
        if (ad) {
            DaqStop(ad);
            DaqFlush(ad);
        }
        if (da) {
            DaqStop(da);
            DaqFlush(da);
        }
        for (DaqSubsystem s : {da, ad}) {
            if (!s) continue;
            DaqBuffer b;
            // Flushed buffers come back through the same call as completed ones. The loop ends at
            // handle 0, or at an error code, so a failing take cannot keep it going.
            while (DaqTakeBuffer(s, &b) == DaqOk && b) {
            }
        }
        for (DaqBuffer b : owned) DaqBufferFree(b);
        if (da) {
            EXPECT_EQ(DaqReleaseSubsystem(da), DaqOk);
        }
        if (ad) {
            EXPECT_EQ(DaqReleaseSubsystem(ad), DaqOk);
        }
        if (board) {
            EXPECT_EQ(DaqReleaseBoard(board), DaqOk);
        }
        // Catches what a test left behind: an open board, an unfreed buffer or a device thread
        // still running. The results of the frees above are not looked at, but a buffer that
        // stayed allocated shows here.
        DaqCounts c = DaqTestCounts();
        EXPECT_EQ(c.boards, 0);
        EXPECT_EQ(c.buffers, 0);
        EXPECT_FALSE(c.deviceThread);
    }
};

TEST(DaqBoard, OpensKnownNamesAndReleasesRepeatedly) {
    struct Case {
        const char* settings;
        const char* name;
        int32_t rc;
    } cases[] = {
        {"", "ANY-NAME", DaqOk},
        {"", "", DaqErrUnknownBoard},
        {"boards=VX1,VX2", "VX2", DaqOk},
        {"boards=VX1,VX2", "VX3", DaqErrUnknownBoard},
        {"boards=VX1", "vx1", DaqErrUnknownBoard},
        {"fail=open:0x12345", "VX1", 0x12345},
    };
    // With no board list any name opens except the empty one; with a list the name has to match,
    // case included. The second round shows that a released board can be opened again. It also
    // shows that the injected open fault is used up by one call: round 0 returns 0x12345, round 1
    // DaqOk.
    for (const Case& c : cases) {
        DaqSettings s;
        DaqSettingsParse(c.settings, &s);
        ASSERT_EQ(DaqTestReset(s), DaqOk);
        for (int round = 0; round < 2; ++round) {
            // Starts at a value other than 0, so that a refused open has to write the 0 expected
            // below.
            DaqBoard b = 99;
            EXPECT_EQ(DaqOpenBoard(c.name, &b), round == 1 && c.rc == 0x12345 ? DaqOk : c.rc)
                << c.settings << " / " << c.name;
            if (b) EXPECT_EQ(DaqReleaseBoard(b), DaqOk);
            else EXPECT_EQ(b, 0u);
        }
        EXPECT_EQ(DaqTestCounts().boards, 0);
        EXPECT_FALSE(DaqTestCounts().deviceThread);
    }
    // A name of 32 bytes without a terminator is compared over those 32 bytes only.
    DaqSettings s;
    DaqSettingsParse("boards=ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", &s);
    ASSERT_EQ(DaqTestReset(s), DaqOk);
    char raw[40];
    // Copies 35 letters and digits and the terminator. The first 32 equal the configured name and
    // "XYZ" follows, so the open succeeds only if the comparison stops after 32 bytes.
    std::memcpy(raw, "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345XYZ", 36);
    DaqBoard b = 0;
    EXPECT_EQ(DaqOpenBoard(raw, &b), DaqOk);
    EXPECT_EQ(DaqReleaseBoard(b), DaqOk);
}

TEST(DaqBoard, TextsIdentityAndErrorTexts) {
    DaqSettings s;
    DaqSettingsParse("serial=0x1234;vendor=7;device=8;product=9;fail=driver:0x0A0C", &s);
    ASSERT_EQ(DaqTestReset(s), DaqOk);
    DaqBoard b = 0;
    ASSERT_EQ(DaqOpenBoard("X", &b), DaqOk);
    // Filled beforehand so that the failing call is seen to empty the text instead of leaving the
    // old one. The injected driver fault hits once; the second call answers normally.
    char t[20] = "junk";
    EXPECT_EQ(DaqDriverVersion(b, t, 20), DaqErrDeviceFault);
    EXPECT_STREQ(t, "");
    EXPECT_EQ(DaqDriverVersion(b, t, 20), DaqOk);
    EXPECT_GT(std::strlen(t), 0u);
    EXPECT_EQ(DaqLibraryVersion(t, 20), DaqOk);
    EXPECT_LT(std::strlen(t), 20u);
    EXPECT_EQ(DaqLibraryVersion(t, 2), DaqErrTextTooLong);
    DaqIdentityRecord id{};
    EXPECT_EQ(DaqIdentity(b, &id), DaqOk);
    EXPECT_EQ(id.serialNumber, 0x1234u);
    EXPECT_EQ(id.vendorId, 7);
    EXPECT_EQ(id.deviceId, 8);
    EXPECT_EQ(id.productId, 9);
    EXPECT_EQ(DaqIdentity(b + 100, &id), DaqErrBadHandle);
    EXPECT_EQ(DaqReleaseBoard(b), DaqOk);
    EXPECT_EQ(DaqReleaseBoard(b), DaqErrBadHandle);

    char text[1024];
    // Walks each integer between the two constants, so a code in that range without a text fails
    // here, as would a gap in the numbering.
    for (int32_t code = DaqErrUnknownBoard; code <= DaqErrNotConfigured; ++code) {
        EXPECT_EQ(DaqErrorText(code, text, sizeof text), DaqOk) << code;
        EXPECT_GT(std::strlen(text), 0u);
        EXPECT_NE(code & 0xFF, 0) << "a code whose low byte is 0 would exit as success";
    }
    EXPECT_EQ(DaqErrorText(0x12345, text, sizeof text), DaqErrUnknownCode);
}

// The played file holds what the output played, gap included, as the
// sound output's capture does: 16-bit frames of both outputs, full scale at
// 32767 whatever the board's width.
TEST_F(Rig, PlayedFileHoldsTheOutputGapIncludedAtSixteenBits) {
    // The process id keeps test processes running side by side from writing the same file.
    const std::string path = testing::TempDir() + "daq_played_" + std::to_string(::getpid()) + ".raw";
    std::remove(path.c_str());
    DaqSettings s;
    DaqSettingsParse(("speed=20;played=" + path).c_str(), &s);
    Open(s);
    ASSERT_EQ(DaqReleaseSubsystem(ad), DaqOk);
    // Zeroed because the handle has just been released; TearDown would otherwise stop and release
    // it a second time.
    ad = 0;
    Configure(da, 1000.0);
    // A count of 65536 of 8388607: 256 of 32767.
    Queue(da, 50, 4, 0x810000u);
    ASSERT_EQ(DaqStart(da), DaqOk);
    ASSERT_TRUE(WaitFor([] { return Count(DaqOutput, DaqEventOutputUnderrun) == 1; }));
    // Widens the gap: at speed 20, 10 ms is 200 ms of board time, about 200 samples at 1000 Hz.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    DaqBuffer b = Take(da);
    ASSERT_EQ(DaqPutBuffer(da, b), DaqOk);
    ASSERT_TRUE(DaqTestWaitCompleted(DaqOutput, 2, WaitMs));
    // Called by hand so that the output is stopped and the board released before the file is read.
    // The handles and the list are then cleared for the fixture's own call at the end.
    TearDown();
    board = ad = da = 0;
    owned.clear();
    std::ifstream f(path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::remove(path.c_str());
    ASSERT_EQ(bytes.size() % 4, 0u);
    std::vector<int16_t> left;
    // A frame is four bytes, the first output's 16 bits followed by the second's. Only the first
    // is fed here, so the second has to be 0 throughout.
    for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        int16_t l, r;
        std::memcpy(&l, bytes.data() + i, 2);
        std::memcpy(&r, bytes.data() + i + 2, 2);
        EXPECT_EQ(r, 0);
        left.push_back(l);
    }
    ASSERT_GT(left.size(), 100u);
    EXPECT_EQ(left.front(), 256);
    EXPECT_EQ(left.back(), 256);
    size_t silent = 0;
    for (int16_t v : left) silent += v == 0;
    EXPECT_GT(silent, 0u);  // the gap between the two buffers
    // The one buffer of 50 samples is played twice, so exactly 100 frames are not silent and the
    // gap accounts for the rest.
    EXPECT_EQ(silent + 100, left.size());
}

TEST(DaqBoard, SettingsTextTable) {
    struct Case {
        const char* text;
        int bad;
    } cases[] = {
        {"inputs=3; outputs=0 ;bits=16", 0},
        {"inputs=9", 1},
        {"outputs=none;xrun=hold;speed=0", 0},
        {"bits=20", 1},
        {"gain=1,0.5;delay=0,10;dc=-5,5", 0},
        {"delay=70000", 1},
        {"fail=start.out:0x0A0C:2,take.in:7:0", 0},
        {"fail=start.sideways:1", 1},
        {"notify=1126@in:3;stall=out;capture=1000", 0},
        {"played=/tmp/played.raw", 0},
        {"played=", 1},
        {"notify=1126@in", 1},
        {"clock=1000000;serial=0x1E2F3", 0},
        {"mystery=1;;", 1},
        {"boards=", 1},
    };
    // The parser returns how many items it refused. Spaces around an item are accepted, and the
    // empty items in "mystery=1;;" are not counted, which leaves 1 for the unknown key.
    for (const Case& c : cases) {
        DaqSettings s;
        EXPECT_EQ(DaqSettingsParse(c.text, &s), c.bad) << c.text;
    }
    DaqSettings s;
    DaqSettingsParse("inputs=3;outputs=none;bits=16;gain=1,0.5;delay=0,10;fail=start.out:0x0A0C:2", &s);
    EXPECT_EQ(s.inputs, 3);
    // None is kept apart from a count of 0: -1 means there is no output subsystem at all.
    EXPECT_EQ(s.outputs, -1);
    EXPECT_EQ(s.inputBits, 16);
    EXPECT_EQ(s.outputBits, 16);
    EXPECT_DOUBLE_EQ(s.gain[1], 0.5);
    EXPECT_EQ(s.delay[1], 10);
    // "start.out:0x0A0C:2" splits into the call, the side, the code to return and the number of
    // times.
    ASSERT_EQ(s.faults.size(), 1u);
    EXPECT_EQ(s.faults[0].call, DaqCallStart);
    EXPECT_EQ(s.faults[0].type, DaqOutput);
    EXPECT_EQ(s.faults[0].code, 0x0A0C);
    EXPECT_EQ(s.faults[0].count, 2);
}

TEST_F(Rig, ConfigurationAnswersAndClockReadBack) {
    DaqSettings s;
    DaqSettingsParse("inputs=8;outputs=2;clock=1000000", &s);
    Open(s);
    uint32_t v = 0;
    EXPECT_EQ(DaqCapability(ad, DaqCapChannels, &v), DaqOk);
    EXPECT_EQ(v, 8u);
    EXPECT_EQ(DaqCapability(da, DaqCapChannels, &v), DaqOk);
    EXPECT_EQ(v, 2u);
    EXPECT_EQ(DaqCapability(ad, DaqCapSimultaneous, &v), DaqOk);
    EXPECT_GT(v, 1u);
    EXPECT_EQ(DaqSetListSize(ad, 12), DaqOk);
    int32_t n = 0;
    EXPECT_EQ(DaqGetListSize(ad, &n), DaqOk);
    EXPECT_EQ(n, 8);  // clamped to the channels there are
    EXPECT_EQ(DaqSetClock(ad, 40000.0), DaqOk);
    double hz = 0;
    EXPECT_EQ(DaqGetClock(ad, &hz), DaqOk);
    // The clock is the 1 MHz base divided by a whole number. 40000 Hz divides exactly by 25; 44100
    // Hz would need 22.68, which becomes 23, so about 43478 Hz is read back. Code that needs the
    // true rate has to read it after setting it.
    EXPECT_DOUBLE_EQ(hz, 1000000.0 / 25.0);
    EXPECT_EQ(DaqSetClock(ad, 44100.0), DaqOk);
    EXPECT_EQ(DaqGetClock(ad, &hz), DaqOk);
    EXPECT_DOUBLE_EQ(hz, 1000000.0 / 23.0);
    EXPECT_EQ(DaqSetClock(ad, 0.0), DaqErrBadArgument);
    EXPECT_EQ(DaqSetClock(ad, std::nan("")), DaqErrBadArgument);
    int32_t bits = 0;
    EXPECT_EQ(DaqGetResolution(ad, &bits), DaqOk);
    EXPECT_EQ(bits, 24);
    EXPECT_EQ(DaqSetExcitationSource(ad, 3, 2), DaqOk);
    EXPECT_EQ(DaqSetExcitationSource(ad, 3, 7), DaqErrBadArgument);
    // The refused source 7 left the accepted 2 in place.
    EXPECT_EQ(DaqTestSubsystem(DaqInput).excitationSource[3], 2);
    EXPECT_EQ(DaqStart(da), DaqErrNotConfigured);  // no list, no clock

    DaqSubsystem again = 0;
    // A subsystem is handed out once until it is released, and index 1 does not exist. Both
    // refusals leave the handle at 0.
    EXPECT_EQ(DaqGetSubsystem(board, DaqInput, 0, &again), DaqErrInUse);
    EXPECT_EQ(DaqGetSubsystem(board, DaqInput, 1, &again), DaqErrNoSubsystem);
    EXPECT_EQ(again, 0u);

    for (const char* mode : {"clock=zero", "clock=nan"}) {
        DaqSettings z;
        DaqSettingsParse(mode, &z);
        DaqTestStall(DaqInput, false);
        // The read-back mode is a board setting: reopen with it.
        TearDown();
        board = ad = da = 0;
        Open(z);
        ASSERT_EQ(DaqSetClock(ad, 40000.0), DaqOk);
        ASSERT_EQ(DaqGetClock(ad, &hz), DaqOk);
        // The set call succeeded although the rate read back is 0 or not a number, so its DaqOk
        // says nothing about the value that DaqGetClock gives.
        EXPECT_TRUE(hz == 0.0 || std::isnan(hz)) << mode;
    }
}

TEST_F(Rig, LoopbackFollowsThePlayedOutputInLockstep) {
    // Unpaced and holding: the buffers complete as fast as they are queued, so
    // the content does not depend on timing. Entry 0 loops back with gain 1,
    // entry 1 with gain -0.5 and a delay of 3 samples.
    for (int width : {4, 2}) {
        SCOPED_TRACE(width);
        DaqSettings s;
        DaqSettingsParse(width == 4 ? "speed=0;gain=1,-0.5,0,0;delay=0,3;dc=10,20,30,40;capture=100000"
                                    : "speed=0;bits=16;gain=1,-0.5,0,0;delay=0,3;dc=10,20,30,40;capture=100000",
                         &s);
        Open(s);
        Configure(da, 1000.0);
        Configure(ad, 1000.0);
        const int32_t len = 50;  // samples per channel and buffer
        // Samples are offset binary: mid-scale is the code for 0, and a signed count is stored as
        // count + mid.
        const uint32_t mid = width == 4 ? 0x800000u : 0x8000u;
        // Four output buffers: a ramp count k*100 - 2000 at sample k.
        for (int b = 0; b < 4; ++b) {
            DaqBuffer buf = Queue(da, len, width, mid);
            void* p;
            DaqBufferAddress(buf, &p);
            for (int i = 0; i < len; ++i) {
                // Runs on across the buffers, from -2000 at sample 0 to 17900 at sample 199, which
                // fits 16 bits. With 16 bits the first sample is stored as 32768 - 2000 = 30768.
                // The buffer is queued but nothing has started, so it may still be rewritten.
                int32_t count = (b * len + i) * 100 - 2000;
                if (width == 4)
                    static_cast<uint32_t*>(p)[i] = (uint32_t(count) + mid) & 0xFFFFFFu;
                else
                    static_cast<uint16_t*>(p)[i] = uint16_t(uint32_t(count) + mid);
            }
        }
        for (int b = 0; b < 4; ++b) Queue(ad, len * inputs, width, 0);
        // The output, started first, waits for the input's start.
        ASSERT_EQ(DaqStart(da), DaqOk);
        int32_t state = -1;
        EXPECT_EQ(DaqGetState(da, &state), DaqOk);
        EXPECT_EQ(state, DaqStateRunning);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The output reports that it is running yet has completed nothing: it holds until the
        // input starts, so that both begin at the same sample.
        EXPECT_EQ(DaqTestSubsystem(DaqOutput).completed, 0u);
        ASSERT_EQ(DaqStart(ad), DaqOk);
        for (int b = 0; b < 4; ++b) {
            DaqBuffer in = Take(ad);
            ASSERT_NE(in, 0u);
            uint32_t valid = 0;
            EXPECT_EQ(DaqBufferValidSamples(in, &valid), DaqOk);
            EXPECT_EQ(valid, uint32_t(len * inputs));
            void* p;
            ASSERT_EQ(DaqBufferAddress(in, &p), DaqOk);
            for (int i = 0; i < len; ++i) {
                int n = b * len + i;
                auto code = [&](int c) -> int32_t {
                    // Input frames are interleaved: channel c of sample i sits at i * inputs + c.
                    int idx = i * inputs + c;
                    return width == 4 ? int32_t(static_cast<uint32_t*>(p)[idx]) - int32_t(mid)
                                      : int32_t(static_cast<uint16_t*>(p)[idx]) - int32_t(mid);
                };
                int32_t out0 = n * 100 - 2000;
                // The delay of 3 makes sample n see output sample n - 3, and silence before that.
                // For n = 5, entry 0 reads -1500 + 10 = -1490, and entry 1 reads -0.5 * -1800 + 20
                // = 920. Because n counts across buffers, a delay line that restarted with each
                // buffer would fail at its first samples.
                int32_t out1 = n >= 3 ? (n - 3) * 100 - 2000 : 0;
                EXPECT_EQ(code(0), out0 + 10) << n;
                EXPECT_EQ(code(1), int32_t(std::nearbyint(-0.5 * out1)) + 20) << n;
                // A gain of 0 leaves only the dc offset of the entry.
                EXPECT_EQ(code(2), 30);
                EXPECT_EQ(code(3), 40);
            }
        }
        std::vector<uint32_t> played = DaqTestCaptureTake();
        ASSERT_EQ(played.size(), size_t(4 * len));
        EXPECT_EQ(played[0], (uint32_t(-2000) + mid) & (width == 4 ? 0xFFFFFFu : 0xFFFFu));
        EXPECT_EQ(played[199], uint32_t(199 * 100 - 2000) + mid);
        EXPECT_EQ(DaqTestSubsystem(DaqOutput).completed, 4u);
        TearDown();
        board = ad = da = 0;
        owned.clear();
    }
}

TEST_F(Rig, SixteenBitLoopbackSaturatesAtItsFullScale) {
    DaqSettings s;
    DaqSettingsParse("speed=0;inbits=16;outbits=24;gain=2,0,0,0;dc=0,0,0,0", &s);
    Open(s);
    Configure(da, 1000.0);
    Configure(ad, 1000.0);
    DaqBuffer out = Queue(da, 3, 4, 0x800000u);
    void* p;
    DaqBufferAddress(out, &p);
    static_cast<uint32_t*>(p)[0] = 0x800000u + 0x100;  // 256 counts of 24 bits: 1 count of 16 bits x 2
    static_cast<uint32_t*>(p)[1] = 0xFFFFFFu;          // full scale x 2: saturates
    static_cast<uint32_t*>(p)[2] = 0x000000u;          // minus full scale x 2: saturates
    // The width follows each side's own resolution: two bytes for the 16-bit input, four for the
    // 24-bit output.
    Queue(ad, 3 * inputs, 2, 0);
    ASSERT_EQ(DaqStart(da), DaqOk);
    ASSERT_EQ(DaqStart(ad), DaqOk);
    DaqBuffer in = Take(ad);
    ASSERT_NE(in, 0u);
    DaqBufferAddress(in, &p);
    const uint16_t* codes = static_cast<uint16_t*>(p);
    EXPECT_EQ(codes[0 * inputs], 0x8000 + 2);
    EXPECT_EQ(codes[1 * inputs], 0xFFFF);
    EXPECT_EQ(codes[2 * inputs], 0x0000);
}

TEST_F(Rig, PacedBuffersCompleteAndAMissingInputBufferIsAnOverrun) {
    // Twenty times real time: a 50-sample buffer at 1000 Hz takes 2.5 ms.
    DaqSettings s;
    DaqSettingsParse("speed=20", &s);
    Open(s);
    Configure(ad, 1000.0);
    Queue(ad, 50 * inputs, 4, 0);
    ASSERT_EQ(DaqStart(ad), DaqOk);
    ASSERT_TRUE(DaqTestWaitCompleted(DaqInput, 1, WaitMs));
    // Nothing more is queued: the next period is lost and reported once.
    ASSERT_TRUE(WaitFor([] { return Count(DaqInput, DaqEventInputOverrun) == 1; }));
    EXPECT_GE(Count(DaqInput, DaqEventBufferDone), 1);
    // Queued again, it completes again; the overrun is not repeated meanwhile.
    DaqBuffer b = Take(ad);
    ASSERT_EQ(DaqPutBuffer(ad, b), DaqOk);
    ASSERT_TRUE(DaqTestWaitCompleted(DaqInput, 2, WaitMs));
    // A lower bound, since the input may run out of buffers again before this line is reached.
    EXPECT_GE(Count(DaqInput, DaqEventInputOverrun), 1);
    int32_t state = -1;
    EXPECT_EQ(DaqGetState(ad, &state), DaqOk);
    EXPECT_EQ(state, DaqStateRunning);
    ASSERT_EQ(DaqStop(ad), DaqOk);
    EXPECT_EQ(DaqGetState(ad, &state), DaqOk);
    EXPECT_EQ(state, DaqStateStopped);
    // The notification is delivered by another thread, so it is waited for and not read at once.
    EXPECT_TRUE(WaitFor([] { return Count(DaqInput, DaqEventStopped) == 1; }));
}

TEST_F(Rig, MissingOutputBufferIsAnUnderrunPlayedAsMidScale) {
    DaqSettings s;
    DaqSettingsParse("speed=20;capture=100000", &s);
    Open(s);
    // An output alone runs its own clock.
    ASSERT_EQ(DaqReleaseSubsystem(ad), DaqOk);
    ad = 0;
    Configure(da, 1000.0);
    // 256 counts above mid-scale, so that played samples can be told from the silence counted
    // below.
    Queue(da, 50, 4, 0x800100u);
    ASSERT_EQ(DaqStart(da), DaqOk);
    ASSERT_TRUE(WaitFor([] { return Count(DaqOutput, DaqEventOutputUnderrun) == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    DaqBuffer b = Take(da);
    ASSERT_EQ(DaqPutBuffer(da, b), DaqOk);
    ASSERT_TRUE(DaqTestWaitCompleted(DaqOutput, 2, WaitMs));
    std::vector<uint32_t> played = DaqTestCaptureTake();
    ASSERT_GT(played.size(), 100u);
    EXPECT_EQ(played.front(), 0x800100u);
    EXPECT_EQ(played.back(), 0x800100u);
    size_t silent = 0;
    for (uint32_t c : played) silent += c == 0x800000u;
    EXPECT_GT(silent, 0u);  // the gap between the two buffers
    EXPECT_EQ(silent + 100, played.size());
}

TEST_F(Rig, FlushReturnsQueuedBuffersAndQueuedBuffersCannotBeFreed) {
    DaqSettings s;
    DaqSettingsParse("speed=0", &s);
    Open(s);
    Configure(ad, 1000.0);
    DaqBuffer b = Queue(ad, 40, 4, 0);
    EXPECT_EQ(DaqBufferFree(b), DaqErrBufferBusy);
    EXPECT_EQ(DaqPutBuffer(ad, b), DaqErrBufferBusy);
    // The refused second put did not queue the buffer twice.
    EXPECT_EQ(DaqTestSubsystem(DaqInput).ready, 1);
    EXPECT_EQ(DaqFlush(ad), DaqOk);
    DaqBuffer back = 0;
    EXPECT_EQ(DaqTakeBuffer(ad, &back), DaqOk);
    EXPECT_EQ(back, b);
    EXPECT_EQ(DaqTakeBuffer(ad, &back), DaqOk);
    EXPECT_EQ(back, 0u);
    EXPECT_EQ(DaqBufferFree(b), DaqOk);
    EXPECT_EQ(DaqBufferFree(b), DaqErrBadHandle);  // a stale handle stays stale
    // The only buffer has just been freed, so TearDown must not see it again.
    owned.clear();
    DaqBuffer zero = 5;
    EXPECT_EQ(DaqBufferAlloc(0, 4, &zero), DaqErrBadArgument);
    EXPECT_EQ(zero, 0u);
    EXPECT_EQ(DaqBufferAlloc(10, 3, &zero), DaqErrBadArgument);
}

TEST_F(Rig, InjectedFaultsStallsAndNotifications) {
    DaqSettings s;
    DaqSettingsParse("speed=0;fail=start.out:0x0A0C;notify=1137@in:2", &s);
    Open(s);
    // Both sides are fed in equal lengths, 10 samples per channel and buffer, so three buffers of
    // one side match three of the other.
    Configure(da, 1000.0);
    Configure(ad, 1000.0);
    for (int b = 0; b < 3; ++b) Queue(da, 10, 4, 0x800000u);
    for (int b = 0; b < 3; ++b) Queue(ad, 10 * inputs, 4, 0);
    EXPECT_EQ(DaqStart(da), DaqErrDeviceFault);  // once
    EXPECT_EQ(DaqStart(da), DaqOk);
    ASSERT_EQ(DaqStart(ad), DaqOk);
    ASSERT_TRUE(DaqTestWaitCompleted(DaqInput, 3, WaitMs));
    ASSERT_TRUE(WaitFor([] { return Count(DaqInput, DaqEventDeviceFault) == 1; }));

    // A stalled input completes nothing while the output goes on.
    DaqTestStall(DaqInput, true);
    // Each completed buffer is taken and queued again, so both sides have three more to work on;
    // the output reaches 6 while the stalled input stays at 3.
    for (int b = 0; b < 3; ++b) ASSERT_EQ(DaqPutBuffer(ad, Take(ad)), DaqOk);
    for (int b = 0; b < 3; ++b) ASSERT_EQ(DaqPutBuffer(da, Take(da)), DaqOk);
    ASSERT_TRUE(DaqTestWaitCompleted(DaqOutput, 6, WaitMs));
    EXPECT_EQ(DaqTestSubsystem(DaqInput).completed, 3u);
    // Released, it takes up at the clock, which waits for the output to be fed.
    DaqTestStall(DaqInput, false);
    for (int b = 0; b < 3; ++b) ASSERT_EQ(DaqPutBuffer(da, Take(da)), DaqOk);
    ASSERT_TRUE(DaqTestWaitCompleted(DaqInput, 6, WaitMs));

    // Takes that find nothing each send a wake notification.
    int wakes = Count(DaqInput, DaqEventWake);
    // The next three takes find nothing even though the input has completed its buffers. The count
    // of wakes was read beforehand, so earlier ones do not matter, and the take after these three
    // returns a buffer again.
    DaqTestTakeNothing(DaqInput, 3);
    DaqBuffer b = 1;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(DaqTakeBuffer(ad, &b), DaqOk);
        EXPECT_EQ(b, 0u);
    }
    EXPECT_TRUE(WaitFor([&] { return Count(DaqInput, DaqEventWake) == wakes + 3; }));
    EXPECT_NE(Take(ad), 0u);

    DaqTestFail(DaqCallTake, DaqInput, 0x0A0C, 1);
    EXPECT_EQ(DaqTakeBuffer(ad, &b), DaqErrDeviceFault);
    // A failed take writes 0 as well, so the handle of an earlier take cannot be mistaken for a
    // new one.
    EXPECT_EQ(b, 0u);
    DaqTestNotify(DaqOutput, 1125, 0);
    EXPECT_TRUE(WaitFor([] { return Count(DaqOutput, 1125) == 1; }));
}

TEST_F(Rig, RemovingTheNotificationWaitsForACallInFlight) {
    DaqSettings s;
    DaqSettingsParse("speed=0", &s);
    Open(s);
    // The procedure stays in its call until the test lets it go, so that the
    // call is surely in flight while the registration is removed.
    notes.hold = true;
    DaqTestNotify(DaqInput, DaqEventWake, 0);
    ASSERT_TRUE(WaitFor([] { return notes.inFlight.load() == 1; }));
    std::atomic<bool> returned{false};
    // The removal has to run on a thread of its own: it blocks until the held call ends, and this
    // thread is the one that ends it.
    std::thread remover([&] {
        EXPECT_EQ(DaqSetNotify(ad, nullptr, 0), DaqOk);
        returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(returned.load()) << "the removal returned while a call was in flight";
    // Has to come before the join. The remover waits for the call in flight, and that call waits
    // for this flag.
    notes.hold = false;
    remover.join();
    EXPECT_EQ(notes.inFlight.load(), 0);
    // Set once the removal has returned, so that any later call of Record counts itself in
    // afterRemoval. The two notifications below would do so if the procedure were still
    // registered.
    notes.removed = true;
    DaqTestNotify(DaqInput, DaqEventWake, 0);
    DaqTestNotify(DaqInput, DaqEventWake, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(notes.afterRemoval.load(), 0);
    EXPECT_FALSE(DaqTestSubsystem(DaqInput).notifyRegistered);
}

TEST_F(Rig, OutputsAbsentOrWithoutChannels) {
    DaqSettings s;
    DaqSettingsParse("outputs=none", &s);
    ASSERT_EQ(DaqTestReset(s), DaqOk);
    ASSERT_EQ(DaqOpenBoard("B", &board), DaqOk);
    DaqSubsystem h = 7;
    EXPECT_EQ(DaqGetSubsystem(board, DaqOutput, 0, &h), DaqErrNoSubsystem);
    EXPECT_EQ(h, 0u);
    ASSERT_EQ(DaqReleaseBoard(board), DaqOk);
    // Open below stores a new handle here; zeroed meanwhile, so that TearDown does not release the
    // old one again if Open fails.
    board = 0;

    DaqSettingsParse("outputs=0", &s);
    Open(s);
    uint32_t n = 9;
    EXPECT_EQ(DaqCapability(da, DaqCapChannels, &n), DaqOk);
    EXPECT_EQ(n, 0u);
    // Asking for one entry is accepted and clamped to the 0 channels there are. The start is then
    // refused despite the clock, as the list is empty and nothing has been committed.
    EXPECT_EQ(DaqSetListSize(da, 1), DaqOk);
    int32_t size = -1;
    EXPECT_EQ(DaqGetListSize(da, &size), DaqOk);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(DaqSetClock(da, 1000.0), DaqOk);
    EXPECT_EQ(DaqStart(da), DaqErrNotConfigured);
}

}  // namespace
