/*
 * Serves one host command of the general set on the connection's socket. The code word picks a
 * case, whose helper writes any reply data directly behind the space for the reply header and
 * returns its length and status; Reply then sends them under the same code. Most of the work lies
 * in the calibration, settings, host file, clock and drive monitor calls, so the cases mainly
 * check the words, pass them on and turn the result into a status. The commands that end the
 * connection or the server only store a value in a shared atomic, and nothing here waits for its
 * effect.
 */
#include "core/GeneralHandleCommand.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "board/Calibration.h"
#include "board/IOSettings.h"
#include "core/GeneralCommands.h"
#include "core/Process.h"
#include "core/Status.h"
#include "core/Wire.h"
#include "dsp/DriveMonitor.h"
#include "modes/ModeHandlers.h"
#include "net/RecordRing.h"
#include "net/ClockSync.h"

namespace {

// Replaces the code in the reply to a command the switch doesn't list, so that the host can tell
// it from a listed command that answered status 0.
constexpr uint32_t UnknownGeneralCode = 0xFFFFFFFFu;

// Takes the finished result by value: the helper in the argument has run, and its data is in the
// buffer, before Reply is called.
void Answer(int sock, const CommandHeader* h, char* buffer, GeneralAnswer a) {
    Reply(sock, h, buffer, h->code, a.length, a.status);
}

// Status, health and identity ------------------------------------------------

// Two zero words, the three temperatures, the eight voltages, then the clock
// rate and offset estimates.
constexpr uint32_t BoardHealthBytes = 60;

// The offsets are fixed numbers that rest on three temperatures and eight voltages: 8 + 4 * 3 = 20
// for the first voltage, 20 + 4 * 8 = 52 for the rate, and 56 + 4 = 60 bytes in all. A change of
// either count must move the later offsets and BoardHealthBytes with it.
GeneralAnswer BoardHealthRead(char* out) {
    float temperatures[BoardTemperatureCount];
    float voltages[BoardVoltageCount];
    ReadBoardHealth(temperatures, voltages);
    UpdateBoardHealth();
    std::memset(out, 0, 8);
    for (int i = 0; i < BoardTemperatureCount; ++i) {
        PutF32(out + 8 + 4 * i, BoardMonitor.temperatures[i].load(std::memory_order_relaxed));
    }
    for (int i = 0; i < BoardVoltageCount; ++i) {
        PutF32(out + 20 + 4 * i, BoardMonitor.voltages[i].load(std::memory_order_relaxed));
    }
    ClockSyncReadout clock = ClockSyncResults(&ClockSync);
    PutF32(out + 52, float(clock.rate));
    PutF32(out + 56, float(clock.offset));
    return {BoardHealthBytes, 1};
}

// Appends to the text in out (capacity bytes), keeping the last byte 0.
void AppendText(char* out, int32_t capacity, const char* text) {
    // The text in out must already end in a zero byte, which IdentityRead makes sure of before its
    // first call.
    size_t used = std::strlen(out);
    // Text that doesn't fit is cut, not refused. With a capacity of 10 and 8 characters in place,
    // snprintf gets 2 bytes: one more character and the zero. With 9 in place nothing is added.
    if (used + 1 < size_t(capacity)) std::snprintf(out + used, size_t(capacity) - used, "%s", text);
    out[capacity - 1] = 0;
}

void DottedAddress(char* out, size_t n, uint32_t a) {
    std::snprintf(out, n, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
}

GeneralAnswer IdentityRead(char* out, int32_t capacity) {
    // Without this test the write to out[capacity - 1] below would land in front of the buffer.
    if (capacity <= 0) return {0, 1};
    IdentityText(out, capacity);
    out[capacity - 1] = 0;
    char address[16];
    char line[96];
    DottedAddress(address, sizeof address, OwnAddress.load(std::memory_order_relaxed));
    std::snprintf(line, sizeof line, "IP Address: %s\r\n", address);
    AppendText(out, capacity, line);
    // The address buffer is used again here; the own address has already been copied into the
    // text.
    DottedAddress(address, sizeof address, PeerAddress.load(std::memory_order_relaxed));
    std::snprintf(line, sizeof line, "Connected to %s\r\nTemperature: %4.1f C", address,
                  double(BoardMonitor.temperatures[0].load(std::memory_order_relaxed)));
    AppendText(out, capacity, line);
    // The length leaves out the closing zero byte, so the host gets the characters alone.
    return {uint32_t(std::strlen(out)), 1};
}

// Reserved blocks: zeros of the given size.
GeneralAnswer Zeros(char* out, uint32_t bytes, uint32_t status) {
    // The payload area must have room for the bytes asked for, as no capacity is passed in; the
    // callers ask for 80 and 20.
    std::memset(out, 0, bytes);
    return {bytes, status};
}

// Ending the connection or the server ------------------------------------------

GeneralAnswer StopServer(int32_t exitCode, uint32_t status) {
    // Only records the exit code. The function returns at once, so the command can still be
    // answered.
    ServerStatus.store(exitCode, std::memory_order_relaxed);
    return {0, status};
}

// The float words of the clock-synchronisation parameters (header words
// 8-15, 17 and 18), of the drive monitor's alarm and abort levels (7-14) and
// of its schedule (3-13).
bool ClockSyncFloatsFinite(const CommandHeader* h) {
    // Word 16 lies between the two ranges and is passed on without this test, as it is not one of
    // the float words.
    return GeneralWordsFinite(h, 8, 15) && GeneralWordsFinite(h, 17, 18);
}

// The other drive monitor codes pass without a look at their words, so a bit pattern that would be
// no finite float can't get them refused.
bool DriveMonitorFloatsFinite(const CommandHeader* h) {
    if (h->code == DriveMonitorSetLimitsCode) return GeneralWordsFinite(h, 7, 14);
    if (h->code == DriveMonitorArmCode) return GeneralWordsFinite(h, 3, 13);
    return true;
}

}  // namespace

// Both ends count: 8 to 15 tests eight words. One NaN or infinity fails the whole range, and a
// range with first above last passes as empty.
bool GeneralWordsFinite(const CommandHeader* h, int first, int last) {
    for (int w = first; w <= last; ++w)
        if (!std::isfinite(h->FloatWord(w))) return false;
    return true;
}

// The buffer holds the reply header followed by the payload, and capacity is handed on as the room
// of the payload alone. Each case sends one reply of its own and leaves the switch; a new case
// must do the same, or the host is left without an answer or gets two.
void GeneralHandleCommand(int sock, const CommandHeader* h, char* buffer, int32_t capacity) {
    char* payload = buffer + ReplyHeaderBytes;
    switch (h->code) {
        case StopBroadcastCode:
            // Every mode stops its test; only this handler answers.
            SyscheckHandleCommand(sock, h, buffer, capacity);
            SineHandleCommand(sock, h, buffer, capacity);
            RandomHandleCommand(sock, h, buffer, capacity);
            ShockHandleCommand(sock, h, buffer, capacity);
            ReplayHandleCommand(sock, h, buffer, capacity);
            // Sent after the five handlers have returned, one after the other, so the host's
            // answer never runs ahead of them.
            Reply(sock, h, buffer, h->code, 0, 0);
            break;

        // Status, statistics and identity.
        case 0x55AAF001u:
            StatusBlockSerialise(payload);
            Reply(sock, h, buffer, h->code, StatusBlockBytes, 1);
            break;
        case 0x55AAF022u: Answer(sock, h, buffer, BoardHealthRead(payload)); break;
        case 0x55AAF023u:
            StatisticsRead(payload, ClockSyncResults(&ClockSync));
            Reply(sock, h, buffer, h->code, NetworkStatisticsBytes, 1);
            break;
        case 0x55AAF038u:
            StatisticsClear();
            Reply(sock, h, buffer, h->code, 0, 1);
            break;
        case 0x55AAF046u: Answer(sock, h, buffer, IdentityRead(payload, capacity)); break;
        case 0x55AAF025u: Answer(sock, h, buffer, Zeros(payload, 80, 1)); break;
        case 0x55AAF028u: Answer(sock, h, buffer, Zeros(payload, 20, 1)); break;

        // Sensitivities, gains and calibration.
        case 0x55AAF003u: Answer(sock, h, buffer, SensitivitiesSet(h)); break;
        case 0x55AAF004u: Answer(sock, h, buffer, SensitivitiesRead(payload)); break;
        case 0x55AAF006u: Answer(sock, h, buffer, CalibrationValuesRead(payload)); break;
        case 0x55AAF007u: Answer(sock, h, buffer, CalibrationRecompute()); break;
        case 0x55AAF008u:
            CalibrationParamHook();
            Reply(sock, h, buffer, h->code, 0, 0);
            break;
        case 0x55AAF009u: Answer(sock, h, buffer, UserGainsSet(h)); break;
        case 0x55AAF00Au: Answer(sock, h, buffer, UserGainsRead(payload)); break;
        case 0x55AAF019u: Answer(sock, h, buffer, InputCalibrationSet(h)); break;
        case 0x55AAF01Au: Answer(sock, h, buffer, OutputCalibrationSet(h)); break;
        case 0x55AAF01Bu: Answer(sock, h, buffer, CalibrationTableClear()); break;
        case 0x55AAF024u: Answer(sock, h, buffer, CalibrationHeaderRead(payload)); break;
        case 0x55AAF03Au: Answer(sock, h, buffer, VerifyDateWrite(h)); break;
        case 0x55AAF044u:
            ExtraCalibrationHook();
            Reply(sock, h, buffer, h->code, 0, 0);
            break;

        // Channel settings, input bias, offsets and corners.
        case 0x55AAF00Bu: Answer(sock, h, buffer, OutputWordsSet(h)); break;
        case 0x55AAF00Cu: Answer(sock, h, buffer, OutputWordsRead(payload)); break;
        case 0x55AAF00Du: Answer(sock, h, buffer, ChannelWordsSet(h)); break;
        case 0x55AAF00Eu: Answer(sock, h, buffer, ChannelWordsRead(payload)); break;
        case 0x55AAF010u:
            // Changes nothing: taking the lock waits until its present holder has let go, so the
            // answer means that this holder is done. It is released before the reply, so that a
            // slow send can't hold up the others who need it.
            MutexLock(&IOLock);
            MutexUnlock(&IOLock);
            Reply(sock, h, buffer, h->code, 0, 1);
            break;
        case 0x55AAF013u: Answer(sock, h, buffer, CornersSet(h)); break;
        case 0x55AAF014u: Answer(sock, h, buffer, UserOffsetsSet(h)); break;
        case 0x55AAF015u: Answer(sock, h, buffer, BiasWordsSet(h)); break;
        case 0x55AAF016u: Answer(sock, h, buffer, BiasWordsRead(payload)); break;
        case 0x55AAF017u: Answer(sock, h, buffer, BiasSelectSet(h)); break;
        case 0x55AAF018u: Answer(sock, h, buffer, BiasSelectRead()); break;
        case 0x55AAF039u: Answer(sock, h, buffer, BiasSelectRepeat()); break;
        case 0x55AAF045u:
            // The word is stored as received, without a range check. Relaxed order is enough
            // because no other data is published with it, and the answer doesn't wait for an I/O
            // thread to have read it.
            IOThreadOptionWord.store(h->IntWord(3), std::memory_order_relaxed);
            Reply(sock, h, buffer, h->code, 0, 1);
            break;

        // Auxiliary output.
        case 0x55AAF027u: Answer(sock, h, buffer, AuxOutputSet(h)); break;

        // Channel memory.
        case 0x55AAF00Fu: Answer(sock, h, buffer, ChannelMemoryRead(h, payload, capacity)); break;
        case 0x55AAF02Au: Answer(sock, h, buffer, ChannelMemoryWrite(h, payload, capacity)); break;
        case 0x55AAF02Du: Answer(sock, h, buffer, ChannelMemorySelect(h)); break;
        case 0x55AAF02Eu: Answer(sock, h, buffer, ChannelMemoryRestore()); break;
        // Only tests the word and stores nothing: 3 answers 1, 4 answers 0.
        case 0x55AAF02Fu: Reply(sock, h, buffer, h->code, 0, h->Word(3) < 4 ? 1 : 0); break;

        // Record stream.
        case 0x55AAF01D:
            // The record stream calls stand in Reply's argument list, so each has finished before
            // its answer goes out and its return value is the status.
            Reply(sock, h, buffer, h->code, 0, RecordStreamSetUp(&DataServer, h));
            break;
        case 0x55AAF01F:
            Reply(sock, h, buffer, h->code, 0, RecordStreamStart(&DataServer));
            break;
        case 0x55AAF020:
            Reply(sock, h, buffer, h->code, 0, RecordStreamEnd(&DataServer));
            break;
        case 0x55AAF021:
            Reply(sock, h, buffer, h->code, 0, RecordStreamDiscard(&DataServer));
            break;

        // Clock synchronisation.
        case 0x55AAF01Eu: {
            // Master address: a host-order number (127.0.0.2 is 0x7F000002).
            int status = ClockSyncSetMaster(&ClockSync, h->Word(3), h->IntWord(4));
            Reply(sock, h, buffer, h->code, 0, uint32_t(status));
            break;
        }
        case 0x55AAF02Bu:
            // Tested before the parameters are handed over, so a refused command leaves the clock
            // synchronisation as it was.
            if (!ClockSyncFloatsFinite(h)) {
                Reply(sock, h, buffer, h->code, 0, 0);
                break;
            }
            ClockSyncSetParams(&ClockSync, h->words);
            Reply(sock, h, buffer, h->code, 0, 1);
            break;
        case 0x55AAF02Cu: {
            uint32_t status = 0;
            int32_t n = ClockSyncReadLog(&ClockSync, h->IntWord(3), h->IntWord(4), buffer + ReplyHeaderBytes,
                                         capacity, &status);
            Reply(sock, h, buffer, h->code, uint32_t(n), status);
            break;
        }

        // Host files.
        case 0x55AAF01Cu: Answer(sock, h, buffer, HostFileRead(h, payload, capacity)); break;
        // Open, append and close share one open file, and append or close without it answers 0.
        // Open and append read the received bytes from the same payload area that other commands
        // fill with reply data. Appends of 100 and 50 bytes that succeed make close answer 150; a
        // failed one makes it answer -1.
        case 0x55AAF032u: Answer(sock, h, buffer, HostFileOpen(h, payload, capacity)); break;
        case 0x55AAF033u: Answer(sock, h, buffer, HostFileAppend(h, payload, capacity)); break;
        case 0x55AAF034u: Answer(sock, h, buffer, HostFileClose()); break;

        // Drive monitor.
        case DriveMonitorSetLimitsCode:
        case DriveMonitorArmCode:
        case DriveMonitorReadCode:
        case DriveMonitorHoldCode:
        case DriveMonitorSkipCode:
        case DriveMonitorStopCode:
        case DriveMonitorClearCode:
        case DriveMonitorAbortCode:
        case DriveMonitorResumeCode: {
            uint32_t length = 0;
            // One test serves all nine codes. A refusal answers 0 before the monitor has seen the
            // command, so its state is untouched.
            if (!DriveMonitorFloatsFinite(h)) {
                Reply(sock, h, buffer, h->code, 0, 0);
                break;
            }
            int32_t status = DriveMonitorHostCommand(&DriveMonitor, h->code, h->words, buffer + ReplyHeaderBytes,
                                                     capacity, &length);
            // A negative status keeps its bits in the unsigned word: -1 goes out as 0xFFFFFFFF.
            Reply(sock, h, buffer, h->code, length, uint32_t(status));
            break;
        }

        // Commands kept for the host's sake that do nothing here.
        case 0x55AAF005u:
        case 0x55AAF026u:
        case 0x55AAF029u:
        case 0x55AAF030u:
        case 0x55AAF031u:
        case 0x55AAF035u:
        case 0x55AAF037u:
        case 0x00FFAA55u: Reply(sock, h, buffer, h->code, 0, 0); break;
        case 0x55AAF002u:
        case 0x55AAF036u:
        case 0x55AAFF00u: Reply(sock, h, buffer, h->code, 0, 1); break;

        // Dropping the connection and stopping the server: the reply goes out
        // first, then the command loop ends.
        case 0x55AAF0DCu:
            Reply(sock, h, buffer, h->code, 0, 1);
            // Stored after the reply, so that the answer is sent before the connection is marked
            // as ended. The network watchdog stores 2 in the same word when it times out.
            ConnectionError.store(1, std::memory_order_relaxed);
            break;
        // The four stops differ only in exit code and status. Unlike the case above, the value is
        // stored before the reply is sent, because StopServer runs as Answer's argument.
        case 0x55AAF0FDu: Answer(sock, h, buffer, StopServer(18, 0)); break;
        case 0x55AAF0FEu: Answer(sock, h, buffer, StopServer(11, 1)); break;
        case 0x55AAF0FFu: Answer(sock, h, buffer, StopServer(13, 1)); break;
        case 0x55AAFFEDu: Answer(sock, h, buffer, StopServer(10, 1)); break;

        default:
            Reply(sock, h, buffer, UnknownGeneralCode, 0, 0);
            break;
    }
}
