// The clock-synchronisation service as other units reach it: datagrams of
// any length (the 76-byte packet and everything shorter or longer) from the
// master or from another address, through the receive handler into the unit
// slots and the offset and rate estimator, with the report and reply rounds in
// between. In process: no socket, no thread, a made-up clock.
//
// Input: the sixteen estimator parameter words (64 bytes), the own unit
// index word, then records of
//   byte 0   length of the datagram (0 to 255)
//   byte 1   bit 0: sent by the master (else by 127.0.0.3); bit 1: a send
//            round follows; bit 2: the datagram is a reply in sequence, its
//            words 0 to 2 taken from the link (so that the estimator sees it)
//   2..5     microseconds that pass before it arrives
//   then     the datagram's bytes
//
// Checked beyond "no crash": the published mapping stays finite with its rate
// within the limit, the statistics and the logs stay readable, and every
// packet the unit sends is a whole 76-byte packet of its own.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/Alloc.h"
#include "core/Wire.h"
#include "net/ClockSync.h"

namespace {

constexpr uint32_t MasterAddress = 0x7F000002u;
constexpr uint32_t OtherAddress = 0x7F000003u;

ClockSyncRecord* Clock = nullptr;
ClockSyncLink* Link = nullptr;

[[noreturn]] void Broken(const char* what) {
    std::fprintf(stderr, "clock synchronisation invariant broken: %s\n", what);
    std::abort();
}

void CheckMapping(uint32_t now) {
    ClockMapping m = ClockSyncMappingRead(Clock);
    if (!std::isfinite(m.offset) || !std::isfinite(m.rate)) Broken("mapping not finite");
    if (std::fabs(m.rate) > ClockSyncRateLimit) Broken("mapping rate beyond the limit");
    ClockMappingApply(m, now);
    ClockSyncReadout r = ClockSyncResults(Clock);
    if (!(std::fabs(r.offset) <= 2147483648.5)) Broken("reported offset outside plus or minus 2^31");
}

void CheckLogs() {
    static char out[ClockSyncLogLength * 4];
    for (int log = -1; log <= ClockSyncLogCount; ++log) {
        uint32_t status = 0;
        int32_t n = ClockSyncReadLog(Clock, log, ClockSyncLogLength + 1, out, int32_t(sizeof out), &status);
        bool valid = log >= 0 && log < ClockSyncLogCount;
        if (n != (valid ? ClockSyncLogLength * 4 : 0) || status != (valid ? 1u : 0u)) Broken("log read malformed");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Clock = new ClockSyncRecord;
    ClockSyncInit(Clock);
    Clock->logLength = ClockSyncLogLength;
    for (auto& l : Clock->logs) l.store(AllocFloat(ClockSyncLogLength));
    Link = new ClockSyncLink;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    ClockSyncRecordClear(Clock);
    uint32_t params[ClockSyncParamWords];
    for (uint32_t& w : params) w = in.ConsumeIntegral<uint32_t>();
    ClockSyncSetParams(Clock, params);
    ClockSyncSetMaster(Clock, MasterAddress, in.ConsumeIntegral<int32_t>());
    uint32_t now = in.ConsumeIntegral<uint32_t>();
    ClockSyncLinkStart(Clock, Link, now);

    int32_t state[UnitStateWords] = {};
    while (in.remaining_bytes() > 0) {
        size_t length = in.ConsumeIntegral<uint8_t>();
        uint8_t how = in.ConsumeIntegral<uint8_t>();
        now += in.ConsumeIntegral<uint32_t>();
        std::vector<uint8_t> datagram = in.ConsumeBytes<uint8_t>(length);
        if ((how & 4) != 0 && datagram.size() == size_t(ClockSyncPacketBytes)) {
            // A reply to the latest report, as a master sends it; its stamps
            // (words 3 and 4) and the rest stay as the input gives them.
            PutU32(datagram.data(), ClockSyncReplyTag << 24 | (GetU32(datagram.data()) & 0x00FFFFFFu));
            PutU32(datagram.data() + 4, Link->reportCounter);
            PutU32(datagram.data() + 8, Link->peers[Clock->ownIndex.load() & 7].echoSendTime);
        }
        uint32_t from = (how & 1) != 0 ? MasterAddress : OtherAddress;
        ClockSyncReceive(Clock, Link, datagram.data(), long(datagram.size()), from, 2004, now);
        if ((how & 2) != 0) {
            ClockSyncScheduleReport(Clock, Link, now);
            for (int index = 0; index < ClockSyncUnitCount; ++index) {
                if (!Link->peers[index].scheduled) continue;
                uint8_t packet[ClockSyncPacketBytes];
                ClockSyncBuildPacket(Clock, Link, index, 0, state, now, packet);
                uint32_t tag = GetU32(packet) >> 24;
                if (tag != ClockSyncReportTag && tag != ClockSyncReplyTag) Broken("sent packet without our tag");
                if ((GetU32(packet) & 7u) != uint32_t(Clock->ownIndex.load() & 7)) Broken("sent packet names another unit");
            }
        }
        CheckMapping(now);
    }
    CheckLogs();
    return 0;
}
