// The replay command handler in-process, with the two threads stood in for
// by their existence marks and a consumer that takes every hand-over: the
// set/get round trips, the playlist, transfer-function and spectra rules, the
// sync rules, the saturating seek amounts and the alarm reset.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

#include "core/Alloc.h"
#include "core/CommandWire.h"
#include "core/Wire.h"
#include "modes/ModeHandlers.h"
#include "modes/replay/Replay.h"

namespace {

// One reply as read back from the socket. The four words stand in the order of the reply header,
// at byte offsets 0, 4, 8 and 12, and all of them stay 0 if the header cannot be read.
struct ReplyView {
    uint32_t code, id, length, status;
    std::vector<uint8_t> payload;
};

// The records behind b() and io() are globals that outlive each test, so what a test allocates or
// marks in them has to be taken back before the next one starts. The handler runs on the test's
// own thread; the consumer is the only other thread.
class ReplayHandler : public ::testing::Test {
protected:
    void SetUp() override {
        ReplayInit();
        // The handler writes its reply to sockets_[0] and the test reads it from sockets_[1] after
        // the handler has returned. Both ends block, so a reply has to fit the socket's own
        // buffer; the largest one here carries 16384 payload bytes.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sockets_), 0);
        buffer_.assign(size_t(CommandBufferBytesForTest), 0);
        // The marks are set after ReplayInit and before the consumer starts, so every command in a
        // test finds both threads present.
        b()->control.handle.valid = true;
        io()->control.thread.alive.store(1);
        // Stands in for the receiving side of the hand-overs: it sweeps the seven mailboxes and
        // closes each take it opens. A mailbox added to the records needs an entry in this list,
        // or nothing here takes from it.
        consumer_ = std::thread([this] {
            ParameterMailbox* boxes[] = {&b()->runMailbox,    &b()->seekMailbox,   &b()->controlMailbox,
                                         &b()->syncMailbox,   &io()->levelMailbox, &io()->weightsMailbox,
                                         &io()->syncMailbox};
            // The flag is looked at between sweeps, so a take that has begun is also ended before
            // the thread leaves.
            while (!stop_.load()) {
                for (ParameterMailbox* mb : boxes)
                    if (MailboxTakeBegin(mb)) {
                        // The install runs between begin and end, so the level values are in place
                        // before the take is closed. The other mailboxes are just taken and
                        // released, which leaves their contents for the tests to inspect.
                        if (mb == &io()->levelMailbox) ReplayLevelInstall(io());  // as the I/O thread's take
                        MailboxTakeEnd(mb);
                    }
                // The pause keeps the loop from spinning while adding little to the time a
                // hand-over waits.
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }
    void TearDown() override {
        // The consumer is joined first because it uses stop_ and the global records, and because
        // destroying a std::thread that is still joinable ends the process.
        stop_.store(true);
        consumer_.join();
        b()->control.handle.valid = false;
        io()->control.thread.alive.store(0);
        close(sockets_[0]);
        close(sockets_[1]);
    }
    static ReplayBuffer* b() { return &ReplayBufferRecord; }
    static ReplayIO* io() { return &ReplayIORecord; }

    // Runs one command from start to reply. Words are given as pairs of word number and value,
    // with numbering from 3 as in the header: {3, x} goes to h.words[0] and {14, 7} to
    // h.words[11]. Numbers are not range-checked.
    ReplyView Send(uint32_t code, std::initializer_list<std::pair<int, uint32_t>> words,
                   const std::vector<uint8_t>& payload = {}) {
        // Words that the caller does not name are sent as 0.
        CommandHeader h{};
        h.code = code;
        h.requestId = 77;
        h.length = int32_t(payload.size());
        for (auto [i, v] : words) h.words[i - 3] = v;
        // The payload lies behind the space of a reply header, where the handler looks for it. The
        // buffer is not cleared between calls, so h.length alone tells which bytes belong to this
        // command.
        if (!payload.empty()) std::memcpy(buffer_.data() + ReplyHeaderBytes, payload.data(), payload.size());
        ReplayHandleCommand(sockets_[0], &h, buffer_.data(), CommandPayloadCapacityForTest);
        uint8_t header[ReplyHeaderBytes];
        ReplyView r{};
        if (!ReadAll(header, ReplyHeaderBytes)) return r;
        r.code = GetU32(header);
        r.id = GetU32(header + 4);
        r.length = GetU32(header + 8);
        r.status = GetU32(header + 12);
        // Reading exactly the announced length leaves the stream at the start of the next reply,
        // which the following Send depends on.
        r.payload.resize(r.length);
        EXPECT_TRUE(ReadAll(r.payload.data(), r.length));
        return r;
    }
    // A stream read may deliver fewer bytes than asked for, so it repeats until n have arrived.
    // End of stream and errors both give false; n = 0 gives true without touching the socket.
    bool ReadAll(uint8_t* to, size_t n) {
        size_t got = 0;
        while (got < n) {
            ssize_t k = read(sockets_[1], to + got, n - got);
            if (k <= 0) return false;
            got += size_t(k);
        }
        return true;
    }
    // Gives the bit pattern of a float as a header word, not its converted value: 0.5f becomes
    // 0x3F000000. The memcpy avoids the undefined behaviour of a pointer cast.
    static uint32_t F(float v) {
        uint32_t u;
        std::memcpy(&u, &v, 4);
        return u;
    }

    static constexpr int32_t CommandPayloadCapacityForTest = 1048576;
    static constexpr int32_t CommandBufferBytesForTest = CommandPayloadCapacityForTest + 16;
    // Sized in SetUp to 1048592 bytes: the payload capacity and 16 bytes for the header in front
    // of it.
    std::vector<char> buffer_;
    int sockets_[2] = {-1, -1};
    std::thread consumer_;
    // Atomic because the test thread sets it while the consumer reads it.
    std::atomic<bool> stop_{false};
};

TEST_F(ReplayHandler, SetAndGetRoundTrips) {
    ReplyView r = Send(0x55AA4008, {{3, 1}, {4, F(0.5f)}, {5, F(0.25f)}, {6, F(2.0f)}, {7, F(10.0f)}, {8, F(0.8f)},
                                    {9, F(16.0f)}, {10, F(4.0f)}});
    EXPECT_EQ(r.status, 1u);
    // Replaces just the drive gain, sent as 0.8 in word 8 above; the read-back below therefore
    // expects 0.7 at index 4 and the other values as first sent.
    r = Send(0x55AA4018, {{3, F(0.7f)}});
    EXPECT_EQ(r.status, 1u);
    r = Send(0x55AA400A, {});
    // One integer and seven floats: 4 + 7 x 4 = 32 bytes.
    ASSERT_EQ(r.length, 32u);
    EXPECT_EQ(r.status, 1u);
    EXPECT_EQ(GetI32(r.payload.data()), 1);
    const float control[7] = {0.5f, 0.25f, 2.0f, 10.0f, 0.7f, 16.0f, 4.0f};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(GetF32(r.payload.data() + 4 + 4 * i), control[i]) << i;

    r = Send(0x55AA4009, {{3, F(30.0f)}, {4, F(12.0f)}, {5, F(1.5f)}, {6, F(6.0f)}, {7, F(3.0f)}, {8, F(2.5f)},
                          {9, F(9.0f)}, {10, F(0.01f)}, {11, F(2.0f)}, {12, F(0.3f)}, {13, F(0.6f)}, {14, 7}});
    EXPECT_EQ(r.status, 1u);
    EXPECT_EQ(b()->upRate.load(), 12.0f);  // the buffer thread's gain ramps follow the up-rate
    r = Send(0x55AA400B, {});
    // Eleven floats followed by the run bits: 11 x 4 + 4 = 48 bytes, with the integer at offset
    // 44.
    ASSERT_EQ(r.length, 48u);
    const float level[11] = {30.0f, 12.0f, 1.5f, 6.0f, 3.0f, 2.5f, 9.0f, 0.01f, 2.0f, 0.3f, 0.6f};
    for (int i = 0; i < 11; ++i) EXPECT_EQ(GetF32(r.payload.data() + 4 * i), level[i]) << i;
    EXPECT_EQ(GetI32(r.payload.data() + 44), 3);  // run bits: only bits 0-1 kept

    r = Send(0x55AA400F, {{3, F(1.0f)}, {4, F(5.0f)}, {5, F(7.0f)}, {6, F(8.0f)}});
    EXPECT_EQ(r.status, 1u);
    r = Send(0x55AA4010, {});
    ASSERT_EQ(r.length, 16u);
    const float limits[4] = {1.0f, 5.0f, 7.0f, 8.0f};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(GetF32(r.payload.data() + 4 * i), limits[i]);

    r = Send(0x55AA401C, {{3, F(20.0f)}, {4, F(2000.0f)}, {5, F(400.0f)}, {6, F(450.0f)}});
    EXPECT_EQ(r.status, 1u);
    r = Send(0x55AA401D, {});
    ASSERT_EQ(r.length, 16u);
    const float band[4] = {20.0f, 2000.0f, 400.0f, 450.0f};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(GetF32(r.payload.data() + 4 * i), band[i]);

    // Words 3 to 6 enable the four channels, 7 to 10 hold their RMS limits and 11 to 14 their peak
    // limits. Word 5 thus lands in limitEnable[2] and word 14 in peakAbort[3].
    r = Send(0x55AA401E, {{3, 1}, {5, 1}, {7, F(2.0f)}, {11, F(9.0f)}, {14, F(4.0f)}});
    EXPECT_EQ(r.status, 1u);
    EXPECT_EQ(io()->limitEnable[0].load(), 1);
    EXPECT_EQ(io()->limitEnable[2].load(), 1);
    EXPECT_EQ(io()->rmsAbort[0].load(), 2.0f);
    EXPECT_EQ(io()->peakAbort[0].load(), 9.0f);
    EXPECT_EQ(io()->peakAbort[3].load(), 4.0f);

    r = Send(0x55AA400E, {{3, F(0.0f)}, {4, F(1.0f)}});
    EXPECT_EQ(r.status, 1u);
    EXPECT_EQ(io()->weights[1].load(), 1.0f);

    // The configuration is fixed while the I/O thread exists.
    r = Send(0x55AA4016, {{3, F(20000.0f)}, {5, 2048}, {6, 512}, {7, 256}});
    // A refused command is still answered, with its own code and status 0.
    EXPECT_EQ(r.code, 0x55AA4016u);
    EXPECT_EQ(r.status, 0u);
    // 1024 is not among the numbers sent, so nothing of the command was taken.
    EXPECT_EQ(io()->frameLength.load(), 1024);
}

// Builds n playlist entries of 20 bytes: control word, source, gain, then the low and high halves
// of a 64-bit length. Source and length vary with the index, so that an entry read from the wrong
// offset shows.
std::vector<uint8_t> Entries(int n) {
    std::vector<uint8_t> p(size_t(20 * n), 0);
    for (int i = 0; i < n; ++i) {
        PutI32(p.data() + 20 * i, 1 | 0x200);
        PutI32(p.data() + 20 * i + 4, i % 5);
        PutF32(p.data() + 20 * i + 8, 0.5f);
        PutU32(p.data() + 20 * i + 12, uint32_t(1000 + i));
        PutU32(p.data() + 20 * i + 16, 2);
    }
    return p;
}

TEST_F(ReplayHandler, PlaylistIsTakenOnlyWhenCountAndLengthAgree) {
    ReplyView r = Send(0x55AA4020, {{3, 3}}, Entries(3));
    EXPECT_EQ(r.code, 0x55AA4020u);
    // This command answers 0 even when the list is taken, so the playlist itself has to tell
    // acceptance from refusal.
    EXPECT_EQ(r.status, 0u);
    ASSERT_EQ(b()->playlist.count, 3);
    EXPECT_EQ(b()->playlist.control[2], 1 | 0x200);
    EXPECT_EQ(b()->playlist.source[2], 2);
    EXPECT_EQ(b()->playlist.gain[1], 0.5f);
    // Entry 2 has low half 1002 and high half 2: 1002 + 2 x 4294967296 = 8589935594. A length cut
    // to 32 bits would give 1002.
    EXPECT_EQ(b()->playlist.length[2], int64_t(1002) + (int64_t(2) << 32));

    // Refused lists: a count of 2001 with a payload that matches it, no entries at all, 4 entries
    // one byte short at 79 bytes, and a negative count with one whole entry behind it.
    struct Case {
        int32_t n;
        std::vector<uint8_t> payload;
    } refused[] = {{2001, Entries(2001)}, {0, {}}, {4, std::vector<uint8_t>(20 * 4 - 1, 0)}, {-1, Entries(1)}};
    for (const Case& k : refused) {
        r = Send(0x55AA4020, {{3, uint32_t(k.n)}}, k.payload);
        EXPECT_EQ(r.status, 0u);
        // The list of three taken above has to survive each refusal.
        EXPECT_EQ(b()->playlist.count, 3) << k.n;
    }
    // 20 x n + 19 bytes for n + 1 entries: refused.
    std::vector<uint8_t> short_ = Entries(3);
    // Three entries need 60 bytes and 59 are sent. Rounding the length up to whole entries would
    // wrongly let this through.
    short_.resize(20 * 2 + 19);
    Send(0x55AA4020, {{3, 3}}, short_);
    EXPECT_EQ(b()->playlist.count, 3);
    EXPECT_EQ(b()->playlist.gain[0], 0.5f);
}

// A level, rate or factor that is not a number is refused whole: status 0,
// and nothing of the command is taken (what it would set keeps its value).
TEST_F(ReplayHandler, FloatWordsThatAreNotFiniteAreRefused) {
    using Words = std::vector<std::pair<int, uint32_t>>;
    // Does the work of Send for word lists put together at run time, which an initializer_list
    // parameter cannot take. It sends no payload and returns the status alone, after draining the
    // rest of the reply.
    auto send = [&](uint32_t code, const Words& words) {
        CommandHeader h{};
        h.code = code;
        for (auto [i, v] : words) h.words[i - 3] = v;
        ReplayHandleCommand(sockets_[0], &h, buffer_.data(), CommandPayloadCapacityForTest);
        uint8_t header[ReplyHeaderBytes];
        EXPECT_TRUE(ReadAll(header, ReplyHeaderBytes));
        std::vector<uint8_t> rest(GetU32(header + 8));
        EXPECT_TRUE(ReadAll(rest.data(), rest.size()));
        return GetU32(header + 12);
    };
    const uint32_t nan = F(std::numeric_limits<float>::quiet_NaN());
    const uint32_t inf = F(std::numeric_limits<float>::infinity());
    const uint32_t minusInf = F(-std::numeric_limits<float>::infinity());
    // Works on its own copy, so the valid list can be used again. It changes a word only if the
    // list already has it; a case must name a word that is present, or the command goes out valid.
    auto with = [](Words w, int word, uint32_t bad) {
        for (auto& [i, v] : w)
            if (i == word) v = bad;
        return w;
    };
    const Words control = {{3, 0}, {4, F(0.5f)}, {5, F(0.3f)}, {6, F(2.0f)}, {7, F(10.0f)}, {8, F(0.8f)},
                           {9, F(4.0f)}, {10, F(0.0f)}};
    const Words level = {{3, F(30.0f)}, {4, F(12.0f)}, {5, F(1.5f)}, {6, F(1.0f)}, {7, F(3.0f)},  {8, F(2.0f)},
                         {9, F(1.0f)},  {10, F(0.01f)}, {11, F(2.0f)}, {12, F(0.2f)}, {13, F(0.5f)}, {14, 1}};
    // Shared by the three commands that take four floats: weights, drive limits and band.
    const Words four = {{3, F(1.0f)}, {4, F(2.0f)}, {5, F(3.0f)}, {6, F(4.0f)}};
    const Words sync = {{3, 1},          {4, F(-0.5f)}, {5, F(0.0f)}, {6, 5},          {7, F(0.1f)},
                        {8, F(1.05f)},   {9, 10},       {10, 10},     {11, F(0.001f)}, {12, F(0.002f)},
                        {13, F(0.0001f)}, {14, F(0.5f)}};
    const Words limits = {{3, 1}, {7, F(2.0f)}, {8, F(2.0f)}, {9, F(2.0f)}, {10, F(2.0f)},
                          {11, F(9.0f)}, {12, F(9.0f)}, {13, F(9.0f)}, {14, F(9.0f)}};
    // A valid command, the word to spoil and the value to put there. The probe reads the field
    // that this word sets; it needs no captures because b() and io() are static.
    struct Case {
        const char* what;
        uint32_t code;
        Words words;
        int bad;
        uint32_t value;
        std::function<float()> probe;  // what the command sets
    } cases[] = {
        {"control: drive gain", 0x55AA4008, control, 8, nan, [] { return b()->driveGain.load(); }},
        {"control: magnitude gain", 0x55AA4008, control, 4, inf, [] { return b()->magnitudeGain.load(); }},
        {"control: averaging", 0x55AA4008, control, 9, nan, [] { return b()->averagingTarget.load(); }},
        {"level: drive limit", 0x55AA4009, level, 11, inf, [] { return io()->driveLimit.load(); }},
        {"level: down-rate", 0x55AA4009, level, 3, nan, [] { return io()->downRate.load(); }},
        {"level: up-rate", 0x55AA4009, level, 4, minusInf, [] { return b()->upRate.load(); }},
        {"level: initial level", 0x55AA4009, level, 10, nan, [] { return io()->initialLevel.load(); }},
        {"level: stage 2", 0x55AA4009, level, 13, nan, [] { return io()->stage2.load(); }},
        {"weights", 0x55AA400E, four, 4, nan, [] { return io()->weights[1].load(); }},
        {"drive limits: peak", 0x55AA400F, four, 4, minusInf, [] { return io()->driveLimits[1].load(); }},
        {"drive gain", 0x55AA4018, {{3, F(0.7f)}}, 3, nan, [] { return b()->driveGain.load(); }},
        {"sync: speed", 0x55AA401A, sync, 8, nan, [] { return io()->speed.load(); }},
        {"sync: lock gain", 0x55AA401A, sync, 11, inf, [] { return io()->frequencyLockGain.load(); }},
        {"sync: position gain", 0x55AA401A, sync, 12, nan, [] { return b()->positionLockGain; }},
        {"band", 0x55AA401C, four, 4, inf, [] { return b()->band[1].load(); }},
        {"channel limits: RMS", 0x55AA401E, limits, 9, nan, [] { return io()->rmsAbort[2].load(); }},
        {"channel limits: peak", 0x55AA401E, limits, 14, inf, [] { return io()->peakAbort[3].load(); }},
    };
    // The valid command goes first, so the field holds a known finite value before the spoiled one
    // is sent. A NaN that got through would also fail the last comparison, since NaN equals
    // nothing.
    for (const Case& k : cases) {
        EXPECT_EQ(send(k.code, k.words), 1u) << k.what;
        const float taken = k.probe();
        EXPECT_EQ(send(k.code, with(k.words, k.bad, k.value)), 0u) << k.what;
        EXPECT_EQ(k.probe(), taken) << k.what;
    }

    // A playlist entry whose gain is not finite, a segment's or an end's
    // (a run may start at any entry): the list is not taken.
    ASSERT_EQ(Send(0x55AA4020, {{3, 3}}, Entries(3)).status, 0u);
    ASSERT_EQ(b()->playlist.count, 3);
    // Entry 0 gets an infinite gain. In the second round entry 1 first gets control word 2 at byte
    // 20, then a NaN gain at byte 28.
    for (int entry = 0; entry < 2; ++entry) {
        std::vector<uint8_t> list = Entries(2);
        if (entry == 1) PutI32(list.data() + 20, 2);
        PutF32(list.data() + 20 * entry + 8, entry == 0 ? std::numeric_limits<float>::infinity()
                                                        : std::numeric_limits<float>::quiet_NaN());
        Send(0x55AA4020, {{3, 2}}, list);
        // The list sent has two entries, so a count still at 3 shows that it was not taken.
        EXPECT_EQ(b()->playlist.count, 3) << entry;
        EXPECT_EQ(b()->playlist.gain[entry], 0.5f) << entry;
    }

    // A transfer function with a magnitude or a phase that is not finite:
    // refused whole, the upload taken before stays valid and unchanged.
    const int32_t N = 1024, K = N / 2;
    // The test supplies the upload arrays itself. Pointers and line count change together under
    // the mutex that guards them.
    MutexLock(&b()->uploadMutex);
    b()->uploadMagnitude = AllocFloat(K);
    b()->uploadPhase = AllocFloat(K);
    b()->uploadLines = K;
    MutexUnlock(&b()->uploadMutex);
    for (int32_t at : {7, K + 300}) {
        std::vector<uint8_t> tf(size_t(N * 4));
        for (int32_t i = 0; i < N; ++i) PutF32(tf.data() + 4 * i, 1.0f);
        ASSERT_EQ(Send(0x55AA401B, {}, tf).status, 1u);
        ASSERT_EQ(b()->uploadValid, 1);
        std::vector<uint8_t> bad = tf;
        // The good upload is all ones and the bad one all twos, so any value copied before the
        // refusal is visible. With the bad value at 812 the whole magnitude half is finite, and it
        // must still not have been copied.
        for (int32_t i = 0; i < N; ++i) PutF32(bad.data() + 4 * i, 2.0f);
        PutF32(bad.data() + 4 * at, std::numeric_limits<float>::quiet_NaN());
        EXPECT_EQ(Send(0x55AA401B, {}, bad).status, 0u) << at;
        EXPECT_EQ(b()->uploadValid, 1) << at;
        EXPECT_EQ(b()->uploadMagnitude[0], 1.0f) << at;
        EXPECT_EQ(b()->uploadPhase[K - 1], 1.0f) << at;
    }
    // The record outlives the test, so its pointers and line count are cleared along with the
    // memory.
    MutexLock(&b()->uploadMutex);
    std::free(b()->uploadMagnitude);
    std::free(b()->uploadPhase);
    b()->uploadMagnitude = b()->uploadPhase = nullptr;
    b()->uploadLines = 0;
    MutexUnlock(&b()->uploadMutex);
}

// A header may announce more payload than the command buffer holds (the
// connection drops those bytes and hands over a zeroed buffer): the upload
// is refused from its sizes, without reading past the buffer.
TEST_F(ReplayHandler, AnUploadLongerThanTheCommandBufferIsRefusedUnread) {
    // 262144 lines take 8 x 262144 = 2097152 bytes, twice the payload capacity. As uploadLines
    // agrees with that size, the capacity is what must refuse it.
    const int32_t K = 1 << 18;  // an upload of K lines that would match a frame of 2K
    MutexLock(&b()->uploadMutex);
    b()->uploadMagnitude = AllocFloat(K);
    b()->uploadPhase = AllocFloat(K);
    b()->uploadLines = K;
    MutexUnlock(&b()->uploadMutex);
    std::fill(buffer_.begin(), buffer_.end(), 0);
    // Filled in by hand because Send takes the length from a real payload and copies that into the
    // buffer.
    CommandHeader h{};
    h.code = 0x55AA401B;
    h.requestId = 78;
    h.length = 8 * K;  // 2 MiB
    ReplayHandleCommand(sockets_[0], &h, buffer_.data(), CommandPayloadCapacityForTest);
    uint8_t header[ReplyHeaderBytes];
    ASSERT_TRUE(ReadAll(header, ReplyHeaderBytes));
    std::vector<uint8_t> rest(GetU32(header + 8));
    EXPECT_TRUE(ReadAll(rest.data(), rest.size()));
    EXPECT_EQ(GetU32(header + 12), 0u);
    EXPECT_EQ(b()->uploadValid, 0);
    MutexLock(&b()->uploadMutex);
    std::free(b()->uploadMagnitude);
    std::free(b()->uploadPhase);
    b()->uploadMagnitude = b()->uploadPhase = nullptr;
    b()->uploadLines = 0;
    MutexUnlock(&b()->uploadMutex);
}

TEST_F(ReplayHandler, TransferFunctionUploadAndSpectra) {
    const int32_t N = 1024, K = N / 2;
    MutexLock(&b()->uploadMutex);
    b()->uploadMagnitude = AllocFloat(K);
    b()->uploadPhase = AllocFloat(K);
    b()->uploadLines = K;
    MutexUnlock(&b()->uploadMutex);
    // 1025 floats, each equal to its own index, so a value tells where it was read from. The extra
    // one serves the case that is four bytes longer than a frame.
    std::vector<uint8_t> tf(size_t(N * 4 + 4));
    for (int32_t i = 0; i < N + 1; ++i) PutF32(tf.data() + 4 * i, float(i));
    // The cases build on each other. 4096 and 4100 bytes are taken; an empty upload succeeds and
    // withdraws the valid mark; 4088 bytes are refused, and the mark stays at the 0 left by the
    // empty one.
    struct Case {
        size_t bytes;
        uint32_t status;
        int32_t valid;
    } cases[] = {{size_t(N * 4), 1, 1}, {size_t(N * 4 + 4), 1, 1}, {0, 1, 0}, {size_t(N * 4 - 8), 0, 0}};
    for (const Case& k : cases) {
        std::vector<uint8_t> p(tf.begin(), tf.begin() + long(k.bytes));
        ReplyView r = Send(0x55AA401B, {}, p);
        EXPECT_EQ(r.status, k.status) << k.bytes;
        EXPECT_EQ(b()->uploadValid, k.valid) << k.bytes;
    }
    // Uploaded again because the cases end without a valid one. Floats 0 to 511 become magnitudes
    // and 512 to 1023 phases, hence 511, 512 and 1023 below.
    Send(0x55AA401B, {}, std::vector<uint8_t>(tf.begin(), tf.begin() + N * 4));
    EXPECT_EQ(b()->uploadMagnitude[K - 1], float(K - 1));
    EXPECT_EQ(b()->uploadPhase[0], float(K));
    EXPECT_EQ(b()->uploadPhase[K - 1], float(N - 1));

    // Spectra: 16 x N bytes copied out, the ready word cleared.
    MutexLock(&b()->spectraMutex);
    // 8 x 512 = 4096 floats, which are the 16 x 1024 = 16384 bytes the command asks for in word 3.
    b()->spectra = AllocFloat(8 * K);
    for (int32_t i = 0; i < 8 * K; ++i) b()->spectra[i] = float(i) * 0.5f;
    b()->spectraLines = K;
    MutexUnlock(&b()->spectraMutex);
    // Set beforehand so that the clearing by the read can be seen.
    ReplayStatusSet(io(), ReplayStatusSpectraReady, 1);
    ReplyView r = Send(0x55AA4015, {{3, uint32_t(16 * N)}});
    EXPECT_EQ(r.status, 1u);
    ASSERT_EQ(r.length, uint32_t(16 * N));
    EXPECT_EQ(GetF32(r.payload.data() + 4 * 1000), 500.0f);
    EXPECT_EQ(io()->status[ReplayStatusSpectraReady].load(), 0u);
    // A size that does not match the spectra fails, yet the reply still has the requested 16380
    // bytes, all zero.
    r = Send(0x55AA4015, {{3, uint32_t(16 * N - 4)}});
    EXPECT_EQ(r.status, 0u);
    ASSERT_EQ(r.length, uint32_t(16 * N - 4));
    for (uint8_t v : r.payload) ASSERT_EQ(v, 0);

    MutexLock(&b()->spectraMutex);
    std::free(b()->spectra);
    b()->spectra = nullptr;
    b()->spectraLines = 0;
    MutexUnlock(&b()->spectraMutex);
    // With no spectra present the reply has no payload, whatever size was asked for.
    r = Send(0x55AA4015, {{3, uint32_t(16 * N)}});
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.length, 0u);
}

TEST_F(ReplayHandler, SyncRunSeekAndAlarmReset) {
    // In 0x10002 the low part selects input 2 and bit 16 asks for a detector restart; a plain 3
    // selects without one. Zero cycles turn the reference off, giving input -1. So does a selector
    // of -1, where the set bit 16 must not cause a restart and the 5 cycles are taken as 0.
    struct Case {
        uint32_t selector;
        int32_t cycles;
        int32_t input, restart, cyclesTaken;
    } cases[] = {{0x10002, 5, 2, 1, 5}, {3, 5, 3, 0, 5}, {1, 0, -1, 0, 0}, {uint32_t(-1), 5, -1, 0, 0}};
    for (const Case& k : cases) {
        // Cleared for each case, or the restart asked for by the first would still show in the
        // later ones.
        io()->detectorRestart.store(0);
        ReplyView r = Send(0x55AA401A, {{3, k.selector}, {6, uint32_t(k.cycles)}, {8, F(1.1f)}, {12, F(0.002f)}});
        EXPECT_EQ(r.status, 1u);
        EXPECT_EQ(io()->referenceInput.load(), k.input) << k.selector;
        EXPECT_EQ(io()->detectorRestart.load(), k.restart) << k.selector;
        EXPECT_EQ(b()->cyclesPerPass, k.cyclesTaken) << k.selector;
        // The speed is kept in both records, for the buffer side and the I/O side, and the two
        // must agree.
        EXPECT_EQ(b()->speed, 1.1f);
        EXPECT_EQ(io()->speed.load(), 1.1f);
        EXPECT_EQ(b()->positionLockGain, 0.002f);
    }

    // A run: the words sent, a stack top held to the eleven levels.
    std::vector<uint8_t> stack(8, 0);
    // Two stack levels are sent as payload, while word 17 below claims a top of 40. The top is
    // held to 10, the last of eleven levels, and a level without payload reads 0.
    PutI32(stack.data(), 4);
    PutI32(stack.data() + 4, 6);
    ReplyView r = Send(0x55AA4004, {{3, 1}, {12, 77}, {13, 5}, {15, 2}, {17, 40}}, stack);
    EXPECT_EQ(r.status, 1u);
    EXPECT_EQ(b()->runWord, 1);
    EXPECT_EQ(b()->request.openLoop, 1);
    EXPECT_EQ(b()->request.startPosition, 77u);
    EXPECT_EQ(b()->request.startOffset, 5);
    EXPECT_EQ(b()->request.startEntry, 2);
    EXPECT_EQ(b()->request.loopTop, 10);
    EXPECT_EQ(b()->request.loopIndex[1], 6);
    EXPECT_EQ(b()->request.loopIndex[2], 0);
    EXPECT_EQ(Send(0x55AA4005, {}).status, 1u);
    EXPECT_EQ(b()->runWord, 0);

    // Seek amounts add up and saturate.
    const uint64_t big = uint64_t(std::numeric_limits<int64_t>::max());
    for (int i = 0; i < 2; ++i) {
        r = Send(0x55AA4022, {{3, uint32_t(big)}, {4, uint32_t(big >> 32)}, {5, 10}, {6, 0}});
        EXPECT_EQ(r.status, 1u);
    }
    EXPECT_EQ(b()->rewindAmount, std::numeric_limits<int64_t>::max());
    EXPECT_EQ(b()->skipAmount, 20);
    EXPECT_EQ(Send(0x55AA4021, {}).status, 1u);
    EXPECT_EQ(b()->markRequest, 1);

    // Alarm reset: the request word, and the status words 0-4 cleared.
    for (int w = 0; w < 8; ++w) ReplayStatusSet(io(), w, 0xAB);
    r = Send(0x55AA401F, {});
    EXPECT_EQ(r.code, 0x55AA401Fu);
    // Status 0 is the normal answer to this command; that it was carried out shows in alarmReset
    // and the status words.
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(io()->alarmReset.load(), 1);
    for (int w = 0; w < 5; ++w) EXPECT_EQ(io()->status[w].load(), 0u) << w;
    EXPECT_EQ(io()->status[5].load(), 0xABu);
}

}  // namespace
