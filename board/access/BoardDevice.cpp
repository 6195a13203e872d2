/*
 * Owns the open board's handles and the event that its notifications signal. BoardOpen fetches the
 * board, the version texts and the two subsystems, then publishes the event and only after that
 * registers BoardNotify. BoardNotify turns fault codes into a restart request and wakes whoever
 * waits on the event. BoardClose undoes this in reverse, silencing notifications before it
 * releases handles and destroys the event. A failed open is recorded in ServerStatus, where the
 * first failure stays.
 */
#include "board/access/BoardDevice.h"

#include <cstdio>
#include <cstring>

#include "board/BoardAccess.h"
#include "core/Process.h"
#include "core/Status.h"

BoardHandlesRecord BoardHandles;

namespace {

// Reached by other code only through BoardHandles.BoardEvent, whose null value means that there is
// no event to wait on or signal.
Cond boardEventStorage;

// A board that cannot be opened ends the server with 0x1000 + the code's low
// 12 bits, unless an earlier failure (a bad handshake) already set the status.
void BoardOpenFailed(int32_t code) {
    int32_t expected = 0;
    // Stores only while the status is still 0. Code 1125 (0x465), for example, becomes 0x1465.
    ServerStatus.compare_exchange_strong(expected, 0x1000 + (code & 0xFFF));
}

}  // namespace

void PrintBoardError(int32_t code) {
    if (code == 0) return;
    char text[1024];
    if (DaqErrorText(code, text, sizeof text) != DaqOk) std::snprintf(text, sizeof text, "(no text for this code)");
    std::fprintf(stderr, "Error %d = %s\n", code, text);
}

BoardInfo BoardGetInfo() {
    DaqIdentityRecord id{};
    int32_t rc = DaqIdentity(BoardHandles.hDev.load(std::memory_order_relaxed), &id);
    PrintBoardError(rc);
    BoardInfo info{rc, 0, 0, 0, 0};
    if (rc == 0) {
        info.vendorid = id.vendorId;
        info.deviceid = id.deviceId;
        info.productid = id.productId;
        info.serialnumber = id.serialNumber;
    }
    std::printf("status=%d, vendorid=0x%x, deviceid=0x%x, productid=0x%x, serialnumber=0x%x\n", info.status,
                unsigned(info.vendorid), unsigned(info.deviceid), unsigned(info.productid), unsigned(info.serialnumber));
    std::fflush(stdout);  // seen at each (re)start even when stdout is a pipe
    return info;
}

void BoardNotify(int32_t code, DaqSubsystem, intptr_t) {
    StatWord counter;
    bool fault = true;
    switch (code) {
        case 1125: counter = StatNotify1125; break;
        case 1126:
        case 1128:
        case 1129: counter = StatInputTakeError; break;
        case 1137: counter = StatNotify1137; break;
        // Other codes are no fault: the counter is assigned but never bumped, and the code only
        // signals the event.
        default: counter = StatNotify1125; fault = false; break;
    }
    if (fault) {
        // Only the first fault before a restart counts and asks for it.
        int32_t expected = 0;
        // The exchange succeeds only from 0, so a pending settings request (2) keeps its value,
        // and a burst of faults is counted once until StartFromHandles clears the flag.
        if (BoardRestartFlag.compare_exchange_strong(expected, 1, std::memory_order_relaxed)) StatBump(counter);
    }
    // Signalled after the flag is set, so a thread woken by it can find the restart request. The
    // acquire pairs with the release in BoardOpen, which makes the initialised event visible here.
    if (Cond* event = BoardHandles.BoardEvent.load(std::memory_order_acquire)) CondSignal(event);
}

// Opens the board with a handle of its own and releases it again on each path after a successful
// open. *serial is written only on success.
int32_t BoardSerialNumber(const char* boardName, uint32_t* serial) {
    DaqBoard dev = 0;
    int32_t rc = DaqOpenBoard(boardName, &dev);
    if (rc != 0) {
        PrintBoardError(rc);
        return rc;
    }
    DaqIdentityRecord id{};
    rc = DaqIdentity(dev, &id);
    if (rc != 0) {
        PrintBoardError(rc);
        DaqReleaseBoard(dev);
        return rc;
    }
    *serial = id.serialNumber;
    DaqReleaseBoard(dev);
    return 0;
}

void BoardOpen(const char* boardName) {
    DaqBoard dev = 0;
    int32_t rc = DaqOpenBoard(boardName, &dev);
    if (rc != 0) {
        std::fprintf(stderr, "olDaInitialize Error: %d\n", rc);
        PrintBoardError(rc);
        // Zero handles make StartFromHandles refuse to stream and leave BoardClose nothing to
        // release.
        BoardHandles.hDev.store(0);
        BoardHandles.hAdc.store(0);
        BoardHandles.hDac.store(0);
        BoardOpenFailed(rc);
        return;
    }
    BoardHandles.hDev.store(dev);

    rc = DaqDriverVersion(dev, DriverVersionText, DriverVersionTextBytes);
    if (rc != 0) {
        std::fprintf(stderr, "olDaGetDriverVersion(hDev) Error: %d\n", rc);
        PrintBoardError(rc);
        DriverVersionText[0] = 0;
    }
    // The last byte is forced to zero so that a text filling the whole buffer still ends.
    DriverVersionText[DriverVersionTextBytes - 1] = 0;
    rc = DaqLibraryVersion(SdkVersionText, SdkVersionTextBytes);
    if (rc != 0) {
        std::fprintf(stderr, "olDaGetVersion() Error: %d\n", rc);
        PrintBoardError(rc);
        SdkVersionText[0] = 0;
    }
    SdkVersionText[SdkVersionTextBytes - 1] = 0;

    DaqSubsystem adc = 0;
    rc = DaqGetSubsystem(dev, DaqInput, 0, &adc);
    if (rc != 0) {
        std::fprintf(stderr, "olDaGetDASS(hAdc) Error: %d\n", rc);
        PrintBoardError(rc);
        adc = 0;
        // Opening goes on after this failure, so the remaining handles and the event still get
        // defined values for BoardClose.
        BoardOpenFailed(rc);
    }
    BoardHandles.hAdc.store(adc);
    VersionText();

    DaqSubsystem dac = 0;
    rc = DaqGetSubsystem(dev, DaqOutput, 0, &dac);
    if (rc != 0) {
        // The output is optional: the modes then stream inputs only.
        PrintBoardError(rc);
        dac = 0;
    }
    BoardHandles.hDac.store(dac);

    // The event has to be initialised and published before BoardNotify is registered, because a
    // notification may arrive as soon as registration is done.
    CondInit(&boardEventStorage);
    BoardHandles.BoardEvent.store(&boardEventStorage, std::memory_order_release);

    // Without an input subsystem the registration fails and says so; the
    // server does not stream then anyway.
    PrintBoardError(DaqSetNotify(adc, BoardNotify, 0));
    if (dac != 0) PrintBoardError(DaqSetNotify(dac, BoardNotify, 1));
}

void BoardClose() {
    if (DaqSubsystem adc = BoardHandles.hAdc.load()) {
        // Comes first so that BoardNotify cannot run on a subsystem being torn down, nor signal
        // the event destroyed at the end.
        DaqSetNotify(adc, nullptr, 0);  // returns once no notification is in flight
        for (int32_t ch = 0; ch < 4; ++ch) PrintBoardError(DaqSetExcitationSource(adc, ch, 2));
        DaqCommit(adc);
        DaqStop(adc);
        DaqFlush(adc);
        DaqReleaseSubsystem(adc);
        BoardHandles.hAdc.store(0);
    }
    if (DaqSubsystem dac = BoardHandles.hDac.load()) {
        DaqSetNotify(dac, nullptr, 0);
        DaqStop(dac);
        DaqFlush(dac);
        DaqReleaseSubsystem(dac);
        BoardHandles.hDac.store(0);
    }
    if (DaqBoard dev = BoardHandles.hDev.load()) {
        DaqReleaseBoard(dev);
        BoardHandles.hDev.store(0);
    }
    // The pointer is taken out before the event is destroyed, so later readers see null. I/O
    // threads must have ended by now, because they wait on this event.
    if (Cond* event = BoardHandles.BoardEvent.exchange(nullptr)) CondDestroy(event);
}
