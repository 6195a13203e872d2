// Every command of the general set and of the five modes that takes floats
// from the host, run in process against its handler: an accepted command is
// taken, and the same command with any one of its float words (or payload
// floats) set to NaN, +inf or -inf is refused whole: status 0, and nothing it
// would set changes. The threads that own the settings are stood in for by
// their existence marks and one consumer that takes every hand-over.
//
// Each row's command is sent in two accepted forms, A and B (B with every
// float doubled, and where a row says so with other integer words), so that
// the probe is seen to cover what the command sets; then each bad form is
// built from B and must leave A's settings in place: a handler that took the
// good words of a command and skipped only the bad one would show.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "board/BoardRates.h"
#include "board/ChannelScaling.h"
#include "board/IOSettings.h"
#include "core/Alloc.h"
#include "core/CommandWire.h"
#include "core/GeneralHandleCommand.h"
#include "core/Process.h"
#include "core/Wire.h"
#include "dsp/DriveMonitor.h"
#include "modes/ModeHandlers.h"
#include "modes/random/Random.h"
#include "modes/random/RandomControlLoop.h"
#include "modes/replay/Replay.h"
#include "modes/shock/Shock.h"
#include "modes/sine/Sine.h"
#include "modes/syscheck/Syscheck.h"
#include "net/ClockSync.h"
#include "tests/handlers/OutputHolder.h"

namespace {

using Words = std::vector<std::pair<int, uint32_t>>;

// Copies the bits instead of converting the value, so NaN and the infinities reach the command
// word unchanged: F(1.0f) gives 0x3F800000. memcpy is the defined way to do this in C++; reading
// the float through a uint32_t pointer would break the aliasing rules.
uint32_t F(float v) {
    uint32_t u;
    std::memcpy(&u, &v, 4);
    return u;
}

// The inverse of F. Doubled needs it to do arithmetic on a word that the tables keep as raw bits.
float AsFloat(uint32_t u) {
    float v;
    std::memcpy(&v, &u, 4);
    return v;
}

// What a command sets, as bit patterns (a NaN compares equal to itself).
struct Seen {
    // One entry for each value streamed in, in streaming order and with no note of its type. Two
    // records can be compared only if the same probe filled both. Because bits are compared, 0.0
    // and -0.0 count as different.
    std::vector<uint64_t> bits;
    Seen& operator<<(float v) {
        bits.push_back(F(v));
        return *this;
    }
    // A double keeps its full 64 bits. Narrowing it to float first could hide a change too small
    // for a float to hold.
    Seen& operator<<(double v) {
        uint64_t u;
        std::memcpy(&u, &v, 8);
        bits.push_back(u);
        return *this;
    }
    // The step through uint32_t stops sign extension: -1 is stored as 0x00000000FFFFFFFF. Both
    // sides of a comparison take the same path, so no information is lost.
    Seen& operator<<(int32_t v) {
        bits.push_back(uint32_t(v));
        return *this;
    }
    Seen& operator<<(uint32_t v) {
        bits.push_back(v);
        return *this;
    }
    Seen& operator<<(int64_t v) {
        bits.push_back(uint64_t(v));
        return *this;
    }
    // Loads the atomic once and passes the plain value to the overload for its type, so a probe
    // can name a record's atomic fields directly.
    template <typename T>
    Seen& operator<<(const std::atomic<T>& a) {
        return *this << a.load();
    }
    // Takes a whole array of atomics, with N deduced from the field. A per-channel setting is thus
    // recorded for each element, and a change to a single channel makes two records differ.
    template <typename T, size_t N>
    Seen& operator<<(const std::atomic<T> (&a)[N]) {
        for (const auto& x : a) *this << x;
        return *this;
    }
    // Vector equality compares the lengths first and then the entries, so a probe that streamed
    // fewer values the second time also counts as a difference.
    bool operator==(const Seen& o) const { return bits == o.bits; }
};

// Selects both the handler in Send and the marks in Run. General has no threads of its own in Run,
// so passing it there clears the marks of all five modes.
enum class Mode { General, Syscheck, Sine, Random, Shock, Replay };

// One command with its accepted form and a way to read back what it sets. Check derives form B and
// the bad forms from these fields, so a row states only the good values and which words are
// floats.
struct Row {
    const char* what;
    Mode mode;
    bool running;  // the mode's threads stand in (else: stopped)
    uint32_t code;
    // Pairs of word number and bits. Numbering starts at 3 for the first entry of
    // CommandHeader::words, as Send stores word i at words[i - 3]. A word left out goes out as
    // zero: the rows that list 3, 4, 6 and 7 send word 5 as 0.
    Words words;                       // the accepted form A
    // Each number here must also appear in words; Check asserts it, as a bad form could not be
    // built otherwise.
    std::vector<int> floats;           // its header words that carry floats
    // Some commands answer 0 even when they are accepted. For those rows the status cannot tell
    // taking from refusing, and the probe alone shows the difference.
    uint32_t taken;                    // status of an accepted form
    // Must depend only on the command last accepted. Check sends A, B and A again and expects the
    // first and third readings to match, so a field that counts commands would fail here.
    std::function<void(Seen&)> probe;  // what it sets
    // Put in after the floats are doubled, and taken as raw bits. The set point row uses this to
    // move word 5 from 0.5 to 1.0: that word differs in B, but as it is not in floats, no bad form
    // is built for it.
    Words otherInts = {};              // integer words that differ in B
    std::vector<uint32_t> payload = {};
    // Indices count 32-bit words from the start of the payload, beginning at 0, unlike the header
    // numbers that begin at 3. They are used to index payload directly, so each must be below its
    // size.
    std::vector<int> payloadFloats = {};  // payload words that carry floats, each set bad in turn
};

// Makes a word of form B that is sure to differ from A. 0.5 becomes 1.0 and -10 becomes -20, but
// twice zero is still zero, so a zero becomes 1.0 instead. The doubled value must still be one the
// command accepts, which limits what a row may use in form A.
uint32_t Doubled(uint32_t word) {
    float v = AsFloat(word);
    return F(v != 0.0f ? 2.0f * v : 1.0f);
}

// Runs the handlers on the test thread against the real global records. SetUp builds the records
// and arrays the commands write to and starts the consumer; each test then passes its rows to
// Check, which sets the marks through Run and sends through Send. TearDown takes it apart in the
// reverse sense, beginning with the consumer.
class NonFiniteWords : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ScalingInit(); }
    void SetUp() override {
        IOStateCreate();
        SyscheckInit();
        SineInit();
        RandomInit();
        ShockInit();
        ReplayInit();
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sockets_), 0);
        // The handler writes its whole reply on the test thread before Send reads any of it, so
        // the reply has to fit in the socket buffers or a blocking write would never return. 4 <<
        // 20 asks for 4194304 bytes on each side; the system may grant less.
        int size = 4 << 20;
        setsockopt(sockets_[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        setsockopt(sockets_[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        buffer_.assign(size_t(CommandBufferBytes), 0);

        // The random commands write into these line arrays, and the random rows read them back, so
        // they must exist before the first command. They are freed again in TearDown.
        RandomControlArraysCreate(&RandomControlRecord);
        ShockBuffer* sb = &ShockBufferRecord;
        sb->waveformLength.store(WaveformLength);
        // The two waveform pointers are set as a pair under the record's own mutex, the same one
        // TearDown holds while it frees and clears them.
        MutexLock(&sb->waveformMutex);
        sb->primary = AllocFloat(WaveformLength);
        sb->secondary = AllocFloat(WaveformLength);
        MutexUnlock(&sb->waveformMutex);

        // Started last, once the inits have set up the mailboxes it polls. It has to be a thread
        // of its own: the handler runs on the test thread, so nothing there could take a hand-over
        // while the handler is still busy with the command. A mailbox added to a mode must be
        // added to this list too if a row's command uses it.
        consumer_ = std::thread([this] {
            ParameterMailbox* boxes[] = {
                &SyscheckBufferRecord.sineMailbox, &SyscheckIORecord.ioMailbox, &SyscheckIORecord.channelMailbox,
                &SineSweepRecord.runMailbox, &SineSweepRecord.profileMailbox, &SineSweepRecord.sweepMailbox,
                &SineSweepRecord.setPointMailbox, &SineSweepRecord.referenceMailbox,
                &SineSweepRecord.phaseTrackMailbox, &SineIORecord.controlMailbox, &SineIORecord.channelMailbox,
                &RandomControlRecord.runMailbox, &RandomControlRecord.controlMailbox, &RandomIORecord.levelMailbox,
                &RandomIORecord.channelMailbox, &ShockBufferRecord.commandMailbox, &ShockIORecord.paramMailbox,
                &ShockIORecord.weightsMailbox, &ReplayBufferRecord.runMailbox, &ReplayBufferRecord.seekMailbox,
                &ReplayBufferRecord.controlMailbox, &ReplayBufferRecord.syncMailbox, &ReplayIORecord.levelMailbox,
                &ReplayIORecord.weightsMailbox, &ReplayIORecord.syncMailbox};
            while (!stop_.load()) {
                for (ParameterMailbox* mb : boxes)
                    if (MailboxTakeBegin(mb)) {
                        // As the replay I/O thread's level take: staged limits come in.
                        if (mb == &ReplayIORecord.levelMailbox) ReplayLevelInstall(&ReplayIORecord);
                        // Comes after the install, so the replay level hand-over is not marked as
                        // finished until the staged limits are in the record. The drive limits row
                        // reads io->driveLimits straight after its command and relies on that.
                        MailboxTakeEnd(mb);
                    }
                // A short pause between rounds keeps the loop from using a whole core, while a
                // hand-over still waits only about 200 microseconds plus the time of one round.
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }
    // The consumer is stopped and joined before anything is freed, because it works on the same
    // global records. Only then do the marks, the arrays, the sockets and the I/O state go.
    void TearDown() override {
        stop_.store(true);
        consumer_.join();
        // General matches none of the five modes in Run, so this clears every mark, also those
        // left by a Check that returned early on a failed assertion.
        Run(Mode::General, false);
        ShockBuffer* sb = &ShockBufferRecord;
        MutexLock(&sb->waveformMutex);
        std::free(sb->primary);
        std::free(sb->secondary);
        // The records are global and outlive the fixture, so the pointers are cleared along with
        // the memory; otherwise the next test would start with pointers to freed arrays.
        sb->primary = sb->secondary = nullptr;
        MutexUnlock(&sb->waveformMutex);
        RandomControlArraysFree(&RandomControlRecord);
        close(sockets_[0]);
        close(sockets_[1]);
        IOStateDestroy();
    }

    // Marks the mode's threads as existing (or not); every other mode stopped.
    static void Run(Mode mode, bool running) {
        // Sets both marks of one mode: the handle of its first thread and the alive flag of its
        // I/O thread. All five calls below run each time, so Run(Mode::Sine, true) marks the sine
        // threads and in the same pass clears the other four modes. No thread is created; only the
        // marks change.
        auto mark = [mode, running](Mode m, ThreadControl* first, IOThreadControl* io) {
            const bool on = mode == m && running;
            first->handle.valid = on;
            io->thread.alive.store(on ? 1 : 0);
        };
        mark(Mode::Syscheck, &SyscheckBufferRecord.control, &SyscheckIORecord.control);
        mark(Mode::Sine, &SineSweepRecord.control, &SineIORecord.control);
        mark(Mode::Random, &RandomControlRecord.control, &RandomIORecord.control);
        mark(Mode::Shock, &ShockBufferRecord.control, &ShockIORecord.control);
        mark(Mode::Replay, &ReplayBufferRecord.control, &ReplayIORecord.control);
    }

    // Runs the command on its handler and answers the reply's status.
    uint32_t Send(Mode mode, uint32_t code, const Words& words, const std::vector<uint32_t>& payload) {
        // Value-initialised, so each word the row does not name is zero and nothing carries over
        // from the command before.
        CommandHeader h{};
        h.code = code;
        h.requestId = ++id_;
        // The length is in bytes, four for each payload word: the 18 words of the sine profile
        // give 72.
        h.length = int32_t(4 * payload.size());
        for (auto [i, v] : words) h.words[i - 3] = v;
        // The payload is placed ReplyHeaderBytes into the buffer, not at its start, leaving room
        // in front of it for a reply header.
        for (size_t i = 0; i < payload.size(); ++i) PutU32(buffer_.data() + ReplyHeaderBytes + 4 * i, payload[i]);
        CommandHandler handler = GeneralHandleCommand;
        switch (mode) {
        case Mode::General: handler = GeneralHandleCommand; break;
        case Mode::Syscheck: handler = SyscheckHandleCommand; break;
        case Mode::Sine: handler = SineHandleCommand; break;
        case Mode::Random: handler = RandomHandleCommand; break;
        case Mode::Shock: handler = ShockHandleCommand; break;
        case Mode::Replay: handler = ReplayHandleCommand; break;
        }
        // Returns only when the command has been handled, so the reply is read afterwards on the
        // same thread and a probe called after Send sees the finished result.
        handler(sockets_[0], &h, buffer_.data(), CommandPayloadCapacity);
        uint8_t header[ReplyHeaderBytes];
        // ~0u is neither 0 nor 1, the two statuses the rows use, so a lost reply fails the
        // comparison in Check and cannot pass for a refusal.
        if (!ReadAll(header, ReplyHeaderBytes)) return ~0u;
        EXPECT_EQ(GetU32(header + 4), id_);
        // The reply's payload is read even though its content is not used. Bytes left in the
        // stream would be taken for the header of the next reply, and each later status would be
        // wrong.
        std::vector<uint8_t> rest(GetU32(header + 8));
        EXPECT_TRUE(ReadAll(rest.data(), rest.size()));
        return GetU32(header + 12);
    }
    // A stream socket may hand over fewer bytes than asked for, so it reads on until n have come.
    // An end of stream or an error gives false. With n = 0 it returns true without calling read,
    // which matters for replies with no payload, where a read would block.
    bool ReadAll(uint8_t* to, size_t n) {
        size_t got = 0;
        while (got < n) {
            ssize_t k = read(sockets_[1], to + got, n - got);
            if (k <= 0) return false;
            got += size_t(k);
        }
        return true;
    }

    // Sends A, B and A again, then each bad form, with A's reading as the yardstick throughout.
    // For the user gains A is 1, 2, 3, 4 and B is 2, 4, 6, 8. With word 4 bad, a handler that
    // skipped only that word would leave 2, 2, 6, 8, while a whole refusal leaves 1, 2, 3, 4.
    // Building the bad forms from A would leave 1, 2, 3, 4 both ways and show nothing.
    void Check(const Row& row) {
        SCOPED_TRACE(row.what);
        Run(row.mode, row.running);
        Words b = row.words;
        // Walks B by reference and changes it in place. The integer replacements come second, so
        // they win where a word is named in both lists.
        for (auto& [i, v] : b) {
            for (int f : row.floats)
                if (f == i) v = Doubled(v);
            for (auto [j, w] : row.otherInts)
                if (j == i) v = w;
        }
        std::vector<uint32_t> payloadB = row.payload;
        for (int k : row.payloadFloats) payloadB[size_t(k)] = Doubled(payloadB[size_t(k)]);

        // Returns a fresh snapshot by value. The reading kept in a therefore stays as it was while
        // later commands change the records.
        auto seen = [&] {
            Seen s;
            row.probe(s);
            return s;
        };
        ASSERT_EQ(Send(row.mode, row.code, row.words, row.payload), row.taken);
        const Seen a = seen();
        ASSERT_EQ(Send(row.mode, row.code, b, payloadB), row.taken);
        // Guards the test itself. If the probe missed the fields that the command writes, each
        // later "nothing changed" check would pass without proving anything.
        ASSERT_FALSE(seen() == a) << "the probe does not see what the command sets";
        // Goes back to A, so that the settings in force differ from the good words in each bad
        // form that follows. As a refused command changes nothing, A need not be sent again
        // between the bad forms.
        ASSERT_EQ(Send(row.mode, row.code, row.words, row.payload), row.taken);
        ASSERT_TRUE(seen() == a);

        // The three fail in different ways. NaN makes every ordered comparison false, so a check
        // such as v < low || v > high lets it through; +inf slips past a check that has only a
        // lower bound, and -inf past one that has only an upper bound.
        const float bad[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity()};
        for (float value : bad) {
            for (int f : row.floats) {
                // A fresh copy of B for each case, so exactly one word is bad at a time and a
                // refusal can be put down to that word.
                Words w = b;
                bool found = false;
                for (auto& [i, v] : w)
                    if (i == f) v = F(value), found = true;
                // Without this, a wrong number in floats would send plain B, and the failure would
                // look like a handler that accepts bad words.
                ASSERT_TRUE(found) << "word " << f;
                EXPECT_EQ(Send(row.mode, row.code, w, payloadB), 0u) << "word " << f << " = " << value;
                EXPECT_TRUE(seen() == a) << "word " << f << " = " << value;
            }
            for (int k : row.payloadFloats) {
                // The header stays B's good form here, so a refusal can come only from the one bad
                // payload float. Together the two loops send three bad commands for each float
                // listed: the sine profile, with 12 payload floats, gets 36.
                std::vector<uint32_t> p = payloadB;
                p[size_t(k)] = F(value);
                EXPECT_EQ(Send(row.mode, row.code, b, p), 0u) << "payload float " << k << " = " << value;
                EXPECT_TRUE(seen() == a) << "payload float " << k << " = " << value;
            }
        }
        // Skipped when an assertion above returns early. The next Check still begins with the
        // right marks, because its own call to Run sets all of them.
        Run(row.mode, false);
    }

    static constexpr int32_t WaveformLength = 256;
    // The handler answers on the first socket and the test reads from the second.
    int sockets_[2] = {-1, -1};
    std::vector<char> buffer_;
    // Raised before each command, so every request in a test has its own number. Send compares it
    // with the number in the reply, which would expose a reply left over from an earlier command.
    uint32_t id_ = 0;
    std::thread consumer_;
    std::atomic<bool> stop_{false};
};

// Words w..w + n - 1 all float v, v + 1, ...
Words Floats(int w, int n, float v) {
    // The values differ from word to word, so a probe can tell one channel from the next:
    // Floats(3, 4, 0.5f) gives words 3 to 6 the values 0.5, 1.5, 2.5 and 3.5.
    Words r;
    for (int i = 0; i < n; ++i) r.push_back({w + i, F(v + float(i))});
    return r;
}

// Joins two word lists in order, without merging. If a number appeared twice, Send would store
// both and the later one would stand.
Words operator+(Words a, const Words& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Both ends are included: Range(3, 6) gives 3, 4, 5, 6 and Range(10, 10) gives just 10.
std::vector<int> Range(int first, int last) {
    std::vector<int> r;
    for (int i = first; i <= last; ++i) r.push_back(i);
    return r;
}

std::vector<int> operator+(std::vector<int> a, const std::vector<int>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(NonFiniteWords, GeneralCommandsRefuseThemWhole) {
    ChannelScalingRecord& cs = ChannelScaling;
    // These commands need no mode to run, so each row has running false and Check clears the marks
    // of all five modes first. Several of them answer 0 when accepted, among them the
    // sensitivities and both calibrations; for those the changed probe is the proof that the good
    // form was taken.
    const Row rows[] = {
        {"sensitivities", Mode::General, false, 0x55AAF003, Floats(3, 4, 1000.0f), Range(3, 6), 0,
         [&](Seen& s) { s << cs.sensitivity; }},
        {"user gains", Mode::General, false, 0x55AAF009, Floats(3, 4, 1.0f), Range(3, 6), 1,
         [&](Seen& s) { s << cs.userGain; }},
        {"corners", Mode::General, false, 0x55AAF013, Floats(3, 4, 0.1f), Range(3, 6), 1,
         [&](Seen& s) { s << cs.corner; }},
        {"user offsets", Mode::General, false, 0x55AAF014, Floats(3, 4, 0.5f), Range(3, 6), 1,
         [&](Seen& s) { s << cs.userOffset; }},
        {"input calibration", Mode::General, false, 0x55AAF019,
         Floats(3, 4, 0.1f) + Floats(7, 4, 1.0f) + Words{{11, 0}}, Range(3, 10), 0,
         [&](Seen& s) { s << cs.calibrationOffset << cs.calibrationFactor << cs.calibrationSet << cs.userOffset; },
         {{11, 1}}},
        {"output calibration", Mode::General, false, 0x55AAF01A, Floats(3, 4, 1.0f) + Words{{7, 0}}, Range(3, 6), 0,
         [&](Seen& s) { s << cs.outputOffset << cs.outputFactor << cs.calibrationSet; }},
        {"auxiliary output", Mode::General, false, 0x55AAF027, Words{{3, 4}, {4, 1}} + Floats(5, 5, 0.5f),
         Range(5, 9), 1, [](Seen& s) { s << AuxOutput.type << AuxOutput.flag << AuxOutput.parameters; },
         {{4, 0}}},
        {"clock synchronisation", Mode::General, false, 0x55AAF02B,
         Words{{3, 2}, {4, 10}, {5, 5000}, {6, 100}, {7, 100}} + Floats(8, 8, 0.5f) + Words{{16, 8}} +
             Floats(17, 2, 4.0f),
         Range(8, 15) + Range(17, 18), 1, [](Seen& s) { s << ClockSync.params; }, {{16, 16}}},
        {"drive monitor limits", Mode::General, false, DriveMonitorSetLimitsCode,
         Words{{3, 1}, {4, 2}, {5, 1}, {6, 0}} + Floats(7, 8, 1.0f), Range(7, 14), 1,
         [](Seen& s) { s << DriveMonitor.channelFlags << DriveMonitor.alarmLevel << DriveMonitor.abortLevel; },
         {{6, 1}}},
    };
    for (const Row& r : rows) Check(r);

    // A refused input calibration leaves the user offsets it would clear.
    ASSERT_EQ(Send(Mode::General, 0x55AAF014, Floats(3, 4, 0.5f), {}), 1u);
    // The calibration row cannot show this by itself: its accepted forms have already cleared the
    // offsets, so a refused one that cleared them again would look the same. Hence the offsets are
    // set anew just before. Words 3 to 6 are entries 0 to 3 and words 7 to 10 are entries 4 to 7,
    // so entry 5, made NaN below, is word 8.
    Words calibration = Floats(3, 4, 0.1f) + Floats(7, 4, 1.0f) + Words{{11, 0}};
    calibration[5].second = F(std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(Send(Mode::General, 0x55AAF019, calibration, {}), 0u);
    // Expects the offsets just sent, 0.5 for channel 0, 1.5 for channel 1 and so on. The sum of
    // 0.5 and a small whole number is exact in a float, so plain equality will do.
    for (int ch = 0; ch < IOChannels; ++ch) EXPECT_EQ(cs.userOffset[ch].load(), 0.5f + float(ch)) << ch;
}

TEST_F(NonFiniteWords, SystemCheckCommandsRefuseThemWhole) {
    SyscheckBuffer* b = &SyscheckBufferRecord;
    SyscheckIO* io = &SyscheckIORecord;
    // The last row is sent with the mode stopped, the others with its threads marked as existing.
    // Check switches the marks for each row, so both kinds can share one table.
    const Row rows[] = {
        {"ramp rates and bandwidths", Mode::Syscheck, true, 0x55aa5003, Floats(3, 4, 10.0f), Range(3, 6), 1,
         [io](Seen& s) { s << io->upRate << io->downRate << io->relativeBandwidth << io->maximumBandwidth; }},
        {"sine and limits", Mode::Syscheck, true, 0x55aa5004, Floats(3, 5, 100.0f), Range(3, 7), 1,
         [b](Seen& s) {
             s << b->frequency << b->amplitude << b->accelerationLimit << b->velocityFactor << b->displacementFactor;
         }},
        {"channel kinds and factors", Mode::Syscheck, true, 0x55aa500b,
         Words{{3, 1}, {4, 2}, {5, 3}, {6, 0}} + Floats(7, 4, 1.0f), Range(7, 10), 1,
         [io](Seen& s) { s << io->channelKind << io->channelFactor; }, {{6, 2}}},
        {"rate and lengths", Mode::Syscheck, false, 0x55aa5009,
         Words{{3, F(20000.0f)}, {4, 1000}, {6, 2048}, {7, 256}}, {3}, 0,
         [b, io](Seen& s) { s << io->sampleRate << io->frameLength << io->blockLength << b->maximumFrequency; },
         {{4, 2000}, {6, 4096}, {7, 512}}},
    };
    for (const Row& r : rows) Check(r);
}

// The drive monitor's schedule, armed while a mode that takes schedules up
// runs but cannot take it up in time (an arming answered 0 with no such mode
// leaves nothing behind, so there the accepted form would show nothing).
TEST_F(NonFiniteWords, DriveMonitorScheduleIsRefusedWhole) {
    // Lives until the end of the test, so the output is held through all the commands that Check
    // sends. The assertion after it ends the test at once if the holder did not start, as the
    // accepted form would then leave nothing to see.
    OutputHolder mode(OutputRandom);
    ASSERT_TRUE(mode.started);
    const Row rows[] = {
        {"drive monitor schedule", Mode::General, false, DriveMonitorArmCode,
         Floats(3, 3, 1.0f) + Words{{6, F(10.0f)}, {7, F(0.1f)}, {8, F(-10.0f)}, {9, F(-20.0f)}} +
             Floats(10, 4, 20.0f) + Words{{14, 2}, {15, 4}},
         Range(3, 13), 0,
         [](Seen& s) {
             // Eleven floats and two orders make thirteen values, as many as the words 3 to 15
             // that the row sends. The probe reads the schedule left in the record, since the
             // status is 0 for good and bad forms alike.
             const DriveMonitorSchedule& d = DriveMonitor.schedule;
             for (float v : {d.rampUpTime, d.holdTime, d.rampDownTime, d.rampUpRate, d.level, d.rampDownRate,
                             d.shutDownRate, d.f1, d.f2, d.f3, d.f4})
                 s << v;
             s << d.highPass2Order << d.lowPass1Order;
         },
         {{15, 5}}},
    };
    for (const Row& r : rows) Check(r);
}

// Stands in for the arrays a sine start allocates, which the profile and
// limit-line uploads fill (the upper line of channel 1, the lower one of
// channel 2); gives them back at the end of the test.
struct SineUploadArrays {
    // Points each array can hold. The rows send three, so this leaves room; a row with more than
    // eight would need a larger value.
    static constexpr int32_t Capacity = 8;
    SineSweep* s;
    // The record holds raw pointers into these vectors, so they must not be resized once the
    // constructor has handed the pointers out.
    std::vector<int32_t> law, duration, upperLaw, lowerLaw;
    std::vector<float> frequency, level, lower, upper, upperFrequency, upperLevel, lowerFrequency, lowerLevel;
    // Sizes all the vectors first and only then passes their data pointers on. The upload starts
    // with a count of 0 and a capacity of 8, an empty profile ready to be filled.
    explicit SineUploadArrays(SineSweep* sweep) : s(sweep) {
        for (auto* v : {&law, &duration, &upperLaw, &lowerLaw}) v->assign(Capacity, 0);
        for (auto* v : {&frequency, &level, &lower, &upper, &upperFrequency, &upperLevel, &lowerFrequency, &lowerLevel})
            v->assign(Capacity, 0.0f);
        s->upload = SineProfile{0, Capacity, law.data(), duration.data(), frequency.data(), level.data(),
                                lower.data(), upper.data()};
        Line(&s->upperLines[1], upperLaw.data(), upperFrequency.data(), upperLevel.data());
        Line(&s->lowerLines[2], lowerLaw.data(), lowerFrequency.data(), lowerLevel.data());
    }
    // The body runs before the vectors are destroyed, so the global records have let go of the
    // arrays by the time their memory is freed. The line kinds are reset for every channel, not
    // just the two that the rows use.
    ~SineUploadArrays() {
        s->upload = SineProfile{};
        for (int32_t j = 0; j < SineLineChannels; ++j) {
            s->io->upperLineKind[j].store(LineNone);
            s->io->lowerLineKind[j].store(LineNone);
        }
        Line(&s->upperLines[1], nullptr, nullptr, nullptr);
        Line(&s->lowerLines[2], nullptr, nullptr, nullptr);
    }
    // Serves for attaching and, with null pointers, for detaching. In both cases the line is left
    // empty: no points, and -1 as the last segment, which is no valid index.
    static void Line(SineLimitLine* line, int32_t* law, float* frequency, float* level) {
        line->count.store(0);
        line->lastSegment = -1;
        line->law = law;
        line->frequency = frequency;
        line->level = level;
    }
};

TEST_F(NonFiniteWords, SineCommandsRefuseThemWhole) {
    SineSweep* s = &SineSweepRecord;
    SineIO* io = &SineIORecord;
    // Declared before the rows, so the arrays are in place for the first upload and outlast each
    // probe that reads them.
    SineUploadArrays arrays(s);
    // Three points of a profile: law, duration, frequency, level, lower and
    // upper tolerance, each array in turn.
    const std::vector<uint32_t> profile = {1,         1,         0,         1000,      1000,      0,
                                           F(100.0f), F(200.0f), F(300.0f), F(0.5f),   F(1.0f),   F(1.5f),
                                           F(0.5f),   F(0.5f),   F(0.5f),   F(2.0f),   F(2.0f),   F(2.0f)};
    // Laid out like the profile but with three arrays of three: words 0 to 2 are the laws, 3 to 5
    // the frequencies and 6 to 8 the levels, hence Range(3, 8) in the rows. Doubling gives 200,
    // 400 and 600, so the frequencies still rise in form B.
    const std::vector<uint32_t> line = {1, 1, 0, F(100.0f), F(200.0f), F(300.0f), F(1.0f), F(2.0f), F(3.0f)};
    // Makes a probe for one limit line. The pointers are captured by value, so the probe remains
    // usable after this call has returned. The kind is kept in the I/O record and the points in
    // the sweep record, so both are read: a refused upload must change neither.
    auto lineProbe = [](const SineLimitLine* l, const std::atomic<int32_t>* kind) {
        return [l, kind](Seen& x) {
            x << *kind << l->count;
            for (int32_t i = 0; i < 3; ++i) x << l->law[i] << l->frequency[i] << l->level[i];
        };
    };
    // The two limit-line rows carry no floats in their header and differ there only in the line's
    // kind; their bad values all sit in the payload. The last row is the only one sent with the
    // mode stopped.
    const Row rows[] = {
        {"profile", Mode::Sine, true, 0x55AA1002, {}, {}, 1,
         [s](Seen& x) {
             const SineProfile& p = s->upload;
             x << p.count;
             for (int32_t i = 0; i < 3; ++i)
                 x << p.law[i] << p.duration[i] << p.frequency[i] << p.level[i] << p.lower[i] << p.upper[i];
         },
         {},
         profile,
         Range(6, 17)},
        {"upper limit line", Mode::Sine, true, 0x55AA101A, Words{{3, 1}, {4, LineAbort}, {5, 3}}, {}, 1,
         lineProbe(&s->upperLines[1], &io->upperLineKind[1]), {{4, LineScale}}, line, Range(3, 8)},
        {"lower limit line", Mode::Sine, true, 0x55AA101F, Words{{3, 2}, {4, LineScale}, {5, 3}}, {}, 1,
         lineProbe(&s->lowerLines[2], &io->lowerLineKind[2]), {{4, LineAbort}}, line, Range(3, 8)},
        {"sweep rate and window", Mode::Sine, true, 0x55AA1006,
         Words{{3, F(1.0f)}, {4, F(10.0f)}, {5, F(1000.0f)}, {6, 1}}, Range(3, 5), 1,
         [s](Seen& x) { x << s->sweepRate << s->lowestFrequency << s->highestFrequency << s->endAction; },
         {{6, 0}}},
        {"level multiplier", Mode::Sine, true, 0x55AA1007, Floats(3, 1, 0.5f), {3}, 1,
         [s](Seen& x) { x << s->levelMultiplier; }},
        {"control parameters", Mode::Sine, true, 0x55AA1008, Floats(3, 11, 1.0f) + Words{{14, 1}} + Floats(15, 4, 0.1f),
         Range(3, 13) + Range(15, 18), 1,
         [io](Seen& x) {
             x << io->maximumGain << io->driveFloor << io->maximumDrive << io->firstCeiling << io->secondCeiling
               << io->riseRateA << io->riseRateB << io->fallRateA << io->fallRateB << io->averagingCycles
               << io->averagingTime << io->proportional << io->controlLaw << io->gainSlope << io->measurementDelay
               << io->bandwidthFraction << io->bandwidthCap;
         },
         {{14, 0}}},
        {"sweep parameters", Mode::Sine, true, 0x55AA1009, Floats(3, 6, 1.0f) + Words{{9, 1}, {10, F(1.5f)}},
         Range(3, 8) + Range(10, 10), 1,
         [s](Seen& x) {
             x << s->levelMultiplier << s->demandFactor << s->secondDemandFactor << s->accelerationLimit
               << s->velocityFactor << s->displacementFactor << s->toleranceEnable << s->upperToleranceScale;
         },
         {{9, 0}}},
        {"set point", Mode::Sine, true, 0x55AA100D, Words{{3, 1}, {4, F(100.0f)}, {5, F(0.5f)}, {6, 0}}, {4}, 1,
         [s](Seen& x) { x << s->setPointIndex << s->setPointFrequency << s->setPointLevel; },
         {{3, 2}, {5, F(1.0f)}}},
        {"channel set-up", Mode::Sine, true, 0x55AA100E,
         Words{{3, 2}, {4, 0}, {5, 1}, {6, 1}, {7, 0}, {8, 1}, {9, 0}, {10, 2}, {11, 3}, {12, 0}, {13, 2}} +
             Floats(14, 4, 1.0f),
         Range(14, 17), 1,
         [io](Seen& x) {
             x << io->controlStrategy << io->limitCheck << io->measurementType << io->conversionType
               << io->conversionFactor << io->channelEnable << io->controlWeight << io->secondWeight;
         },
         {{4, 2}, {5, 4}, {7, 1}},
         {1, 1, F(1.0f), F(0.5f), F(0.25f), F(0.75f)},
         {2, 3, 4, 5}},
        {"cycle count preset", Mode::Sine, true, 0x55AA101C, Floats(3, 1, 10.0f), {3}, 0,
         [io](Seen& x) { x << io->cyclePreset; }},
        {"external reference", Mode::Sine, true, 0x55AA101D,
         Words{{3, 0x101}, {4, F(0.1f)}, {5, F(0.2f)}, {6, 1}, {7, F(0.25f)}, {9, 4}, {10, 2}} + Floats(11, 4, 0.1f),
         {4, 5, 7, 11, 12, 13, 14}, 1,
         [s](Seen& x) {
             x << s->referenceChannel << s->phaseChannel << s->frequencyMultiple << s->armThreshold
               << s->triggerThreshold << s->phaseOffset << s->averagingBlocks << s->pulsesPerGroup
               << s->frequencyGain << s->phaseGain << s->frequencyWindow << s->phaseWindow;
         },
         {{6, 2}, {9, 8}}},
        {"phase tracking", Mode::Sine, true, 0x55AA101E,
         Words{{3, 0x31}, {4, 1}, {5, 0}, {6, F(1.5f)}} + Floats(7, 5, 0.01f), Range(6, 11), 1,
         [s](Seen& x) {
             x << s->trackMode << s->trackChannelA << s->trackChannelB << s->trackTarget << s->trackGain
               << s->trackDeadBand << s->trackLargestStep << s->trackLowest << s->trackHighest;
         },
         {{3, 0x32}, {4, 2}}},
        {"second loop", Mode::Sine, true, 0x55AA1020, Floats(3, 6, 1.0f) + Words{{9, 1}}, Range(3, 8), 1,
         [io](Seen& x) {
             x << io->secondTargetPhase << io->secondPhaseGain << io->maximumPhaseRate << io->maximumPhaseStep
               << io->secondTimeConstant << io->secondCycles << io->secondMode;
         },
         {{9, 2}}},
        {"rate and lengths", Mode::Sine, false, 0x55AA1016, Words{{3, F(20000.0f)}, {4, 1000}, {6, 2048}, {7, 256}},
         {3}, 0,
         [s, io](Seen& x) {
             x << io->sampleRate << io->sampleRateCopy << io->frameLength << io->blockLength << s->maximumFrequency;
         },
         {{4, 2000}, {6, 4096}, {7, 512}}},
    };
    for (const Row& r : rows) Check(r);
}

TEST_F(NonFiniteWords, RandomCommandsRefuseThemWhole) {
    RandomControl* c = &RandomControlRecord;
    RandomIO* io = &RandomIORecord;
    const int32_t H = c->lines;
    // Keeps the fixed reads below in range: the line weights probe looks at 12 lines. It also
    // keeps the three drive indices apart; the smallest H allowed, 17, gives 0, 8 and 16.
    ASSERT_GT(H, 16);
    // Reads the lines through LineLoad instead of plain indexing. The cast is there because
    // LineLoad takes a pointer to non-const; the probe itself changes nothing.
    auto lines = [](const float* a, int32_t n, Seen& x) {
        for (int32_t i = 0; i < n; ++i) x << LineLoad(const_cast<float*>(a), i);
    };
    std::vector<uint32_t> drive(size_t(H), F(0.01f));
    // The first, middle and last line stand for the whole array. Only these three are doubled in B
    // and set bad in turn, which makes 9 bad commands where testing each line would take 3 * H.
    std::vector<int> driveFloats = {0, H / 2, H - 1};
    for (int32_t i = 0; i < H; ++i) drive[size_t(i)] = F(0.001f * float(i + 1));
    const std::vector<uint32_t> segments = {0, F(1.0f), F(100.0f), F(0.1f), 0, F(2.0f), F(200.0f), F(0.2f)};
    // Each segment is four words with the law first, so the integers are words 0 and 4 and the
    // rest are floats.
    const std::vector<int> segmentFloats = {1, 2, 3, 5, 6, 7};
    // Reads the two segments that the uploads carry and returns x, so that a caller can stream the
    // segment count after it.
    auto schedule = [](const RandomSchedule& m, Seen& x) -> Seen& {
        for (int i = 0; i < 2; ++i)
            x << m.steps[i] << m.law[i] << m.frequencyStart[i] << m.frequencyStep[i] << m.levelStart[i]
              << m.levelStep[i];
        return x;
    };
    // Tone 0 sounds, so that a move changes its schedule.
    io->tone[0].enabled.store(1);
    io->tone[0].frequency.store(100.0f);
    io->tone[0].scheduledAmplitude.store(0.5f);
    // Order matters in this table: a row may depend on what an earlier one left behind, since each
    // Check ends with form A in force and nothing is reset between rows.
    const Row rows[] = {
        // The reference is left in force for the limit slot below.
        {"reference", Mode::Random, true, 0x55AA2002, Floats(3, 2, 1000.0f), {3, 4}, 1,
         [c, H, lines](Seen& x) {
             lines(c->ReferenceProfile, H, x);
             x << c->FirstControlLine << c->LastControlLine << c->ReferenceSum;
         },
         {},
         {F(40.0f), F(2000.0f), F(0.01f), F(0.02f), 0, 0, 0, 0},
         {0, 1, 2, 3}},
        {"control words", Mode::Random, true, 0x55AA2008,
         Words{{3, 0}, {4, 0}, {5, F(1.0f)}, {6, F(1.0f)}, {7, F(0.1f)}, {8, F(4.0f)}, {9, F(2.0f)}} +
             Floats(10, 3, 100.0f),
         Range(5, 12), 1,
         [c, io](Seen& x) {
             // The command reaches into two records: most values go to the control loop's
             // parameters, while the absolute limit value is in the I/O record's. Reading both
             // shows a handler that refused for one of them but had already changed the other.
             const RandomControlParams& p = c->ControlParams;
             x << p.equalisationHeld << p.referenceMuted << p.levelFactor << p.limitScale << p.minimumUpdateGain
               << p.averageTarget << p.averageNow << p.rmsAbort << p.velocityAbort << p.displacementAbort
               << io->ChannelParams.absoluteLimitValue;
         },
         {{3, 1}}},
        {"level words", Mode::Random, true, 0x55AA2009, Floats(3, 15, 1.0f) + Words{{18, 1}}, Range(3, 17), 1,
         [io](Seen& x) {
             const RandomLevelParams& p = io->LevelParams;
             x << p.decayRate << p.upRate << p.rateLimit << p.averagingFactor << p.lowerAbortRatio
               << p.upperAbortRatio << p.toneAbortRatio << p.clipLevel << p.driveResponseLimit << p.spare
               << p.lowestDriveLevel << p.highestDriveLevel << p.testLevel << p.firstLimitFactor
               << p.secondLimitFactor << p.driveMode << p.clipMode;
         },
         {{18, 2}}},
        {"channel weights", Mode::Random, true, 0x55AA200E,
         Words{{3, 0}, {4, 1}, {5, 0}, {6, 2}} + Floats(7, 4, 0.5f) + Words{{11, 1}, {12, 0}, {13, 0}, {14, 1}},
         Range(7, 10), 1,
         [io](Seen& x) {
             const RandomChannelParams& p = io->ChannelParams;
             x << p.strategy << p.abortEnable << p.secondDriveMode << p.secondDriveChannel << p.weight
               << p.absoluteLimit;
         },
         {{3, 1}, {12, 1}}},
        {"channel limit ratios", Mode::Random, true, 0x55AA2023, Floats(3, 8, 1.5f), Range(3, 10), 1,
         [io](Seen& x) { x << io->ChannelParams.lowerRatio << io->ChannelParams.upperRatio; }},
        {"tone control words", Mode::Random, true, 0x55AA2019,
         Words{{3, 0}, {4, 0}, {5, 0}, {6, F(0.0f)}, {7, F(0.1f)}, {8, F(5.0f)}, {9, F(40.0f)}, {10, F(0.1f)},
               {11, F(10.0f)}, {12, F(40.0f)}, {13, F(1.0f)}},
         Range(6, 13), 1,
         [io](Seen& x) {
             // Word 6 is 0 in form A, so doubling alone would not move it; Doubled turns it into
             // 1.0. The other seven simply double, for instance 5 to 10 and 40 to 80.
             const SineTone& t = io->tone[0];
             x << t.estimateGain << t.trackingGain << t.trackingLimit << t.gain << t.relativeBandwidth
               << t.bandwidthLimit << t.downFactor << t.upFactor << t.stepDownFactor;
         }},
        {"tone move", Mode::Random, true, 0x55AA2020, Words{{3, 0}, {4, F(200.0f)}, {5, F(1.0f)}, {6, F(10.0f)}},
         Range(4, 6), 1,
         [io](Seen& x) {
             // Reads three segments where the schedule helper reads two, so this probe does not
             // use the helper.
             const RandomSchedule& m = io->tone[0].schedule;
             for (int i = 0; i < 3; ++i)
                 x << m.steps[i] << m.law[i] << m.frequencyStart[i] << m.frequencyStep[i] << m.levelStart[i]
                   << m.levelStep[i];
             x << io->tone[0].segmentCount;
         }},
        {"band words", Mode::Random, true, 0x55AA2025,
         Words{{3, 0}, {4, 0}, {5, 0}, {6, F(0.0f)}, {7, F(5.0f)}, {8, F(1.0f)}}, Range(6, 8), 1,
         [c](Seen& x) { x << c->band[0].bandwidth << c->band[0].spare; }},
        {"kurtosis", Mode::Random, true, 0x55AA2021, Floats(3, 6, 0.5f), Range(3, 8), 1,
         [c](Seen& x) {
             const RandomKurtosisParams& k = c->KurtosisParams;
             x << k.period << k.loopGain << k.target << k.eventRate << k.refractory << k.mix;
         }},
        {"tone burst", Mode::Random, true, 0x55AA2024, Words{{3, F(1.0f)}, {4, F(2.0f)}, {5, F(20.0f)}, {6, F(30.0f)}},
         Range(3, 6), 0,
         [io](Seen& x) {
             const RandomToneBurst& b = io->ToneBurst;
             x << b.period << b.rampLength << b.holdEnd << b.restart << b.downFactor << b.upFactor;
         }},
        {"line weights", Mode::Random, true, 0x55AA201D, Words{{3, 4}, {4, 4}}, {}, 0,
         [c, io, lines](Seen& x) {
             lines(c->LineWeights, 12, x);
             x << io->WeightNormaliser;
         },
         {},
         {F(0.5f), F(1.0f), F(1.5f), F(2.0f)},
         {0, 1, 2, 3}},
        {"initial drive A", Mode::Random, true, 0x55AA201F, {}, {}, 1,
         [c, H, lines](Seen& x) { lines(c->InitialDriveA, H, x); }, {}, drive, driveFloats},
        {"initial drive B", Mode::Random, true, 0x55AA2028, {}, {}, 1,
         [c, H, lines](Seen& x) { lines(c->InitialDriveB, H, x); }, {}, drive, driveFloats},
        {"limit slot", Mode::Random, true, 0x55AA2022, Words{{3, 0}, {4, 2}, {5, 0}, {6, 1}, {7, 0}}, {}, 1,
         [c, H, lines](Seen& x) {
             // Reads all H lines of the slot, not just the two ends that the payload names, so a
             // profile filled in part before the refusal would be noticed.
             lines(c->upperSide[0].profile, H, x);
             x << c->upperSide[0].first << c->upperSide[0].last;
         },
         {},
         {F(40.0f), F(2000.0f), F(0.02f), F(0.04f)},
         {0, 1, 2, 3}},
        {"limit slot: flat value", Mode::Random, true, 0x55AA2022,
         Words{{3, 1}, {4, 0}, {5, 1}, {6, 1}, {7, F(2.0f)}}, {7}, 0,
         [c, lines](Seen& x) {
             lines(c->lowerSide[1].profile, 1, x);
             x << c->lowerSide[1].first << c->lowerSide[1].last;
         }},
        // Two segments of 16 bytes: law, duration, frequency, level.
        {"tone schedule", Mode::Random, true, 0x55AA2019,
         Words{{3, 0}, {4, 2}, {5, 0}, {6, F(0.0f)}, {7, F(0.1f)}, {8, F(5.0f)}, {9, F(40.0f)}, {10, F(0.1f)},
               {11, F(10.0f)}, {12, F(40.0f)}, {13, F(1.0f)}},
         {}, 1, [io, schedule](Seen& x) { schedule(io->tone[0].schedule, x) << io->tone[0].segmentCount; }, {},
         segments, segmentFloats},
        {"band schedule", Mode::Random, true, 0x55AA2025,
         Words{{3, 0}, {4, 2}, {5, 0}, {6, F(0.0f)}, {7, F(5.0f)}, {8, F(1.0f)}}, {}, 1,
         [c, schedule](Seen& x) { schedule(c->band[0].schedule, x) << c->band[0].segmentCount; }, {}, segments,
         segmentFloats},
        // Last: the frame it leaves in force (A) is the one the arrays have.
        {"configuration", Mode::Random, false, 0x55AA2016,
         Words{{3, F(20000.0f)}, {4, 1000}, {5, 1024}, {6, 256}, {7, 256}, {8, 2}}, {3}, 1,
         [c, io](Seen& x) {
             x << io->sampleRate << io->frameLength << io->OutputBlockLength << io->packetLimit << io->windowSecond
               << c->MaximumFrequency;
         },
         {{4, 2000}, {5, 2048}, {6, 512}, {7, 512}, {8, 3}}},
    };
    for (const Row& r : rows) Check(r);
}

TEST_F(NonFiniteWords, ShockCommandsRefuseThemWhole) {
    ShockBuffer* b = &ShockBufferRecord;
    ShockIO* io = &ShockIORecord;
    // Reads one filter's settings, for the trigger filter in the buffer record and the channel
    // filter in the I/O record alike.
    auto filter = [](const ShockFilterSetting& f, Seen& x) {
        x << f.order << f.cutoff << f.denominator << f.numerator;
    };
    // The words that the two filter rows share; each row puts its own word 3 in front. Words 8 to
    // 11 are not listed and go out as zero.
    const Words filterWords = Words{{4, F(100.0f)}} + Floats(5, 3, 1.0f) + Floats(12, 3, 2.0f);
    // The same seven numbers as in filterWords. The two lists must be changed together, or Check
    // stops at a word it cannot find.
    const std::vector<int> filterFloats = {4, 5, 6, 7, 12, 13, 14};
    const Row rows[] = {
        {"play", Mode::Shock, true, 0x55AA3004, Words{{3, 7}, {4, 0}, {5, 0}, {6, F(0.5f)}}, {6}, 1,
         [b](Seen& x) {
             x << b->tag << b->startTime << b->requestDcCoupled << b->requestOutputLevel << b->triggerChannel;
         },
         {{3, 8}, {5, 1}}},
        {"capture at a time", Mode::Shock, true, 0x55AA301C, Words{{3, 7}, {4, 100}, {5, 0}, {6, F(0.5f)}}, {6}, 1,
         [b](Seen& x) { x << b->tag << b->startTime << b->requestDcCoupled << b->requestOutputLevel; },
         {{3, 8}, {4, 200}}},
        {"arm trigger", Mode::Shock, true, 0x55AA301D,
         Words{{3, 1}, {4, 64}, {5, 0}, {6, F(0.2f)}, {7, 0}, {8, 7}, {9, 0}}, {6}, 1,
         [b](Seen& x) {
             x << b->triggerMode << b->preTrigger << b->triggerChannel << b->triggerLevel << b->triggerFilterEnable
               << b->tag;
         },
         {{3, 2}, {4, 128}, {8, 8}}},
        {"waveform", Mode::Shock, true, 0x55AA3006, Words{{3, 4}, {4, 0}}, {}, 1,
         [b](Seen& x) {
             // Three times as many samples as the payload has floats, so a write past the four
             // uploaded ones would show as well.
             for (int32_t i = 0; i < 12; ++i) x << b->primary[i];
         },
         {},
         {F(0.1f), F(0.2f), F(-0.3f), F(0.4f)},
         {0, 1, 2, 3}},
        {"level parameters", Mode::Shock, true, 0x55AA3009,
         Floats(3, 9, 1.0f) + Words{{12, 1}, {13, 0}, {14, 0}, {15, 1}}, Range(3, 11), 1,
         [io](Seen& x) { x << io->level << io->alarmEnable; }, {{13, 1}}},
        {"control weights", Mode::Shock, true, 0x55AA300E, Floats(3, 4, 1.0f), Range(3, 6), 1,
         [io](Seen& x) { x << io->weights; }},
        {"trigger filter", Mode::Shock, true, 0x55AA3020, Words{{3, 2}} + filterWords, filterFloats, 1,
         [b, filter](Seen& x) { filter(b->triggerFilter, x); }},
        {"channel filter", Mode::Shock, true, 0x55AA3022, Words{{3, (1u << 16) | 2u}} + filterWords, filterFloats, 1,
         [io, filter](Seen& x) { filter(io->channelFilter[1], x); }},
        {"channel limits", Mode::Shock, true, 0x55AA3023,
         Words{{3, 1}, {4, 1}, {5, 0}, {6, 0}} + Floats(7, 4, -1.0f) + Floats(11, 4, 0.1f), Range(7, 14), 1,
         [io](Seen& x) { x << io->limitEnable << io->lowerLimit << io->upperLimit; }, {{5, 1}}},
        {"configuration", Mode::Shock, false, 0x55AA3017,
         Words{{3, F(20000.0f)}, {4, 1000}, {5, 4096}, {6, 256}, {7, 256}}, {3}, 0,
         [b, io](Seen& x) {
             x << io->sampleRate << b->waveformLength << io->frameLength << io->packetRequest << b->highestFrequency;
         },
         {{4, 2000}, {5, 8192}, {6, 512}, {7, 512}}},
    };
    for (const Row& r : rows) Check(r);
    // Puts back the length that matches the arrays allocated in SetUp, as the configuration row
    // has left its own value in the record.
    b->waveformLength.store(WaveformLength);
}

TEST_F(NonFiniteWords, ReplayCommandsRefuseThemWhole) {
    ReplayBuffer* b = &ReplayBufferRecord;
    ReplayIO* io = &ReplayIORecord;
    // The upload arrays a start allocates, N / 2 lines each.
    const int32_t K = ReplayFrameLengthInUse(io) / 2;
    // With K above 2 the five indices of the transfer function row are all different: K = 3 gives
    // 0, 1, 2, 3 and 5. With K = 2, K / 2 and K - 1 would both be 1, and that word would be
    // doubled twice.
    ASSERT_GT(K, 2);
    std::vector<float> magnitude(static_cast<size_t>(K)), phase(static_cast<size_t>(K));
    b->uploadMagnitude = magnitude.data();
    b->uploadPhase = phase.data();
    b->uploadLines = K;
    // Detaches the local vectors from the global record on each way out of the test, a failed
    // assertion included. It is declared after the vectors and so destroyed before them, which
    // means the record never points at freed memory. The valid mark is cleared too, as it would
    // otherwise vouch for arrays that are gone.
    struct Back {
        ReplayBuffer* b;
        ~Back() {
            b->uploadMagnitude = b->uploadPhase = nullptr;
            b->uploadLines = 0;
            b->uploadValid = 0;
        }
    } back{b};
    // Two floats for each of the K lines. The row sets bad values at both ends of each half, at K
    // - 1 and K as well as at 0 and 2 * K - 1, and at one index inside the first half.
    std::vector<uint32_t> transfer(size_t(2 * K));
    for (int32_t i = 0; i < 2 * K; ++i) transfer[size_t(i)] = F(0.001f * float(i + 1));
    const Row rows[] = {
        {"control", Mode::Replay, true, 0x55AA4008, Words{{3, 0}} + Floats(4, 7, 0.5f), Range(4, 10), 1,
         [b](Seen& x) {
             x << b->freeze << b->magnitudeGain << b->phaseGain << b->magnitudeThreshold << b->phaseThreshold
               << b->driveGain << b->averagingTarget << b->averagingRestart;
         },
         {{3, 1}}},
        {"level", Mode::Replay, true, 0x55AA4009, Floats(3, 11, 1.0f) + Words{{14, 1}}, Range(3, 13), 1,
         [b, io](Seen& x) {
             // An up rate is kept in the I/O record and another in the buffer record. Both are
             // read, so a change that reached only one of them before the refusal would show.
             x << io->downRate << io->upRate << io->allowance << io->level6 << io->controlAbort << io->referenceLimit
               << io->level9 << io->initialLevel << io->driveLimit << io->stage1 << io->stage2 << io->runBits
               << b->upRate;
         },
         {{14, 3}}},
        {"weights", Mode::Replay, true, 0x55AA400E, Floats(3, 4, 1.0f), Range(3, 6), 1,
         [io](Seen& x) { x << io->weights; }},
        {"drive limits", Mode::Replay, true, 0x55AA400F, Floats(3, 4, 1.0f), Range(3, 6), 1,
         [io](Seen& x) { x << io->driveLimits; }},
        {"drive gain", Mode::Replay, true, 0x55AA4018, Floats(3, 1, 0.7f), {3}, 1,
         [b](Seen& x) { x << b->driveGain; }},
        {"sync", Mode::Replay, true, 0x55AA401A,
         Words{{3, 1}, {4, F(-0.5f)}, {5, F(0.5f)}, {6, 5}, {7, F(0.1f)}, {8, F(1.05f)}, {9, 10}, {10, 10},
               {11, F(0.001f)}, {12, F(0.002f)}, {13, F(0.0001f)}, {14, F(0.5f)}},
         {4, 5, 7, 8, 11, 12, 13, 14}, 1,
         [b, io](Seen& x) {
             // The settings of this command are spread over two records: the first nine values are
             // read from the I/O side and the last four from the buffer side. A refusal has to
             // leave both alone.
             x << io->referenceInput << io->armLevel << io->triggerLevel << io->phaseOffset << io->groups
               << io->crossings << io->frequencyLockGain << io->frequencyDeadBand << io->speed << b->cyclesPerPass
               << b->positionLockGain << b->positionDeadBand << b->speed;
         },
         {{6, 6}, {9, 20}}},
        {"band", Mode::Replay, true, 0x55AA401C, Words{{3, F(20.0f)}, {4, F(2000.0f)}, {5, F(400.0f)}, {6, F(450.0f)}},
         Range(3, 6), 1, [b](Seen& x) { x << b->band; }},
        {"channel limits", Mode::Replay, true, 0x55AA401E,
         Words{{3, 1}, {4, 0}, {5, 1}, {6, 0}} + Floats(7, 4, 2.0f) + Floats(11, 4, 9.0f), Range(7, 14), 1,
         [io](Seen& x) { x << io->limitEnable << io->rmsAbort << io->peakAbort; }, {{4, 1}}},
        {"playlist", Mode::Replay, true, 0x55AA4020, Words{{3, 2}}, {}, 0,
         [b](Seen& x) {
             // The payload has five words for each of the two entries, with the gain third, so the
             // floats are words 2 and 7. The gains 0.5 and 0.25 become 1.0 and 0.5 in form B. As
             // the status is 0 either way, the list itself has to show that the good form was
             // taken.
             const ReplayPlaylist& l = b->playlist;
             x << l.count;
             for (int i = 0; i < 2; ++i) x << l.control[i] << l.source[i] << l.gain[i] << l.length[i];
         },
         {},
         {1, 0, F(0.5f), 1000, 0, 1, 1, F(0.25f), 2000, 0},
         {2, 7}},
        {"transfer function", Mode::Replay, true, 0x55AA401B, {}, {}, 1,
         [b, K](Seen& x) {
             // Includes the valid mark beside the data, so a refused upload that left the arrays
             // alone but changed the mark would be caught.
             x << b->uploadValid;
             for (int32_t i = 0; i < K; ++i) x << b->uploadMagnitude[i] << b->uploadPhase[i];
         },
         {},
         transfer,
         {0, K / 2, K - 1, K, 2 * K - 1}},
        {"configuration", Mode::Replay, false, 0x55AA4016,
         Words{{3, F(20000.0f)}, {4, 1000}, {5, 1024}, {6, 512}, {7, 256}}, {3}, 1,
         [b, io](Seen& x) {
             // Sent with the mode stopped, and last, because it changes the frame length in the
             // record while K and the arrays above were sized from the earlier one.
             x << io->sampleRate << io->frameLength << io->hop << io->boardBlockLength << b->highestFrequency;
         },
         {{4, 2000}, {5, 2048}, {6, 1024}}},
    };
    for (const Row& r : rows) Check(r);
}

}  // namespace
