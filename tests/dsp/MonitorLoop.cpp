/*
 * Drives a monitor through the software board on a separate thread and gathers what was played.
 * Start opens and primes the board and launches Run; Run takes one input and one output buffer per
 * packet, passes the converted inputs and the drive through the monitor, and queues both buffers
 * again; Join ends the thread, tears the board down and decodes the capture. All three share the
 * single board object, so each Start needs its Join before the next, and Loop::played is filled
 * only by Join.
 */
#include "MonitorLoop.h"

#include <chrono>
#include <cmath>

#include "dsp/InputConversion.h"
#include "platform/daq/Daq.h"
#include "platform/daq/DaqTest.h"

namespace monitorloop {
namespace {

// The code for zero in offset binary: 0x800000 reads as 0 and 0x7FFFFF as -1.
constexpr uint32_t Mid = 0x800000u;

struct Board {
    DaqBoard board = 0;
    DaqSubsystem ad = 0, da = 0;
    // Every primed buffer is listed here and freed by Join; Run only borrows them.
    std::vector<DaqBuffer> buffers;
};
Board board;

bool Configure(DaqSubsystem sub, double rate) {
    uint32_t n = 0;
    if (DaqCapability(sub, DaqCapChannels, &n) != DaqOk) return false;
    if (DaqSetListSize(sub, int32_t(n)) != DaqOk) return false;
    for (int32_t e = 0; e < int32_t(n); ++e)
        if (DaqSetListEntry(sub, e, e) != DaqOk) return false;
    return DaqSetClock(sub, rate) == DaqOk && DaqCommit(sub) == DaqOk;
}

// Polls until a buffer is ready. A result of 0 means that 10 seconds passed or the call failed,
// and Run then ends with ok still false.
DaqBuffer TakeWaiting(DaqSubsystem sub) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    DaqBuffer b = 0;
    while (DaqTakeBuffer(sub, &b) == DaqOk && b == 0) {
        if (std::chrono::steady_clock::now() > end) return 0;
        std::this_thread::yield();
    }
    return b;
}

void Run(Loop* L) {
    DriveMonitorRecord* m = L->monitor;
    const int32_t P = L->packet;
    std::vector<int32_t> pairs12(2 * P), pairs34(2 * P);
    std::vector<float> in[4], drive(P);
    for (auto& v : in) v.assign(P, 0.0f);
    InputChannelTerms terms[4];
    // A DC factor and estimate of 0 make the conversion plain scaling, so the monitor sees the
    // inputs with their DC.
    for (auto& t : terms) t = InputChannelTerms{float(1.0 / FullScale), 0.0, 0.0, 0.0};
    const float* channels[4] = {in[0].data(), in[1].data(), in[2].data(), in[3].data()};
    int32_t flag = 0;
    int64_t idle = 0;
    int32_t tail = 0;
    for (int64_t j = 0; j < L->maxPackets; ++j) {
        // The flag changes only here: with 4 packets per frame, a monitor that becomes active
        // during packet 5 drives the output from packet 8 on.
        if (j % L->framePackets == 0) {
            // The worker's part of a frame.
            flag = m->active.load(std::memory_order_acquire);
            if (!flag && m->state.load(std::memory_order_relaxed) == MonitorArmed)
                DriveMonitorConfigure(m, 0.4 * L->rate, L->rate);
        }
        DaqBuffer inBuf = TakeWaiting(board.ad);
        DaqBuffer outBuf = TakeWaiting(board.da);
        if (!inBuf || !outBuf) return;
        void* p = nullptr;
        DaqBufferAddress(inBuf, &p);
        const uint32_t* codes = static_cast<const uint32_t*>(p);
        for (int32_t i = 0; i < P; ++i)
            for (int32_t c = 0; c < 4; ++c) {
                // Both operands become signed before the subtraction, as codes below Mid must give
                // negative counts.
                int32_t count = int32_t(codes[4 * i + c]) - int32_t(Mid);
                (c < 2 ? pairs12 : pairs34)[2 * i + (c & 1)] = count;
            }
        ConvertInputs(terms, in[0].data(), in[1].data(), in[2].data(), in[3].data(), pairs12.data(),
                      pairs34.data(), P);
        // Checking goes on after the flag has dropped for as long as the status is non-zero.
        if (flag || m->status.load(std::memory_order_relaxed) != 0)
            DriveMonitorCheckInputs(m, flag, channels, 0, P);
        std::fill(drive.begin(), drive.end(), 0.0f);
        if (flag) {
            DriveMonitorApply(m, drive.data(), 1, P);
            if (L->firstActivePacket < 0) L->firstActivePacket = j;
        }
        L->status.push_back(m->status.load(std::memory_order_relaxed));
        L->level.push_back(m->level.load(std::memory_order_relaxed));
        L->flag.push_back(uint8_t(flag));
        DaqBufferAddress(outBuf, &p);
        uint32_t* out = static_cast<uint32_t*>(p);
        for (int32_t i = 0; i < P; ++i) {
            // A drive of 0.5 gives 4194303.5, which rounds to the even 4194304 and is sent as
            // 0xC00000. Clamping keeps overdrive from wrapping to the opposite sign, and fmax
            // turns a NaN into negative full scale.
            double c = std::nearbyint(double(drive[i]) * FullScale);
            c = std::fmin(std::fmax(c, -FullScale), FullScale);
            out[i] = (uint32_t(int32_t(c)) + Mid) & 0xFFFFFFu;
        }
        if (DaqPutBuffer(board.da, outBuf) != DaqOk || DaqPutBuffer(board.ad, inBuf) != DaqOk) return;
        if (L->onPacket) L->onPacket(L, j);
        // The idle count bounds the wait for a monitor that never starts; the default of 3000
        // packets is about 3 seconds.
        if (L->firstActivePacket < 0) {
            // Nothing to play yet: wait for the host to arm, a packet per millisecond.
            if (++idle > L->idleWaitPackets) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } else if (!flag && !m->active.load(std::memory_order_acquire)) {
            // The only exit that sets ok. The tail is counted while both the frame's flag and the
            // live active word are down.
            if (++tail >= L->tailPackets) {
                L->ok = true;
                return;
            }
        }
    }
}

}  // namespace

bool Start(Loop* L, const std::string& settings) {
    DaqSettings s;
    if (DaqSettingsParse(settings.c_str(), &s) != 0) return false;
    // Room for the whole run: the defaults give (4000 + 2 + 2) * 250 = 1001000 samples.
    s.captureSamples = int32_t((L->maxPackets + L->prefill + 2) * L->packet);
    if (DaqTestReset(s) != DaqOk) return false;
    if (DaqOpenBoard("BOARD0", &board.board) != DaqOk) return false;
    if (DaqGetSubsystem(board.board, DaqInput, 0, &board.ad) != DaqOk) return false;
    if (DaqGetSubsystem(board.board, DaqOutput, 0, &board.da) != DaqOk) return false;
    if (!Configure(board.ad, L->rate) || !Configure(board.da, L->rate)) return false;
    for (int k = 0; k < L->prefill; ++k) {
        DaqBuffer in = 0, out = 0;
        // An input buffer holds four channels and an output buffer one, so the defaults are 1000
        // and 250 samples.
        if (DaqBufferAlloc(4 * L->packet, 4, &in) != DaqOk || DaqBufferAlloc(L->packet, 4, &out) != DaqOk)
            return false;
        board.buffers.push_back(in);
        board.buffers.push_back(out);
        void* p = nullptr;
        DaqBufferAddress(out, &p);
        for (int32_t i = 0; i < L->packet; ++i) static_cast<uint32_t*>(p)[i] = Mid;
        if (DaqPutBuffer(board.ad, in) != DaqOk || DaqPutBuffer(board.da, out) != DaqOk) return false;
    }
    if (DaqStart(board.da) != DaqOk || DaqStart(board.ad) != DaqOk) return false;
    // Run adds at most one entry per packet, so these vectors do not reallocate during the loop.
    L->status.reserve(size_t(L->maxPackets));
    L->level.reserve(size_t(L->maxPackets));
    L->flag.reserve(size_t(L->maxPackets));
    L->thread = std::thread(Run, L);
    return true;
}

void Join(Loop* L) {
    // Must come first, since Run uses the board and its buffers until it returns. After a failed
    // Start there is no thread to join, and handles still 0 are skipped below.
    if (L->thread.joinable()) L->thread.join();
    for (DaqSubsystem sub : {board.ad, board.da}) {
        if (!sub) continue;
        DaqStop(sub);
        DaqFlush(sub);
        DaqBuffer b = 0;
        // Takes back all buffers the stopped board still hands out, before they are freed.
        while (DaqTakeBuffer(sub, &b) == DaqOk && b) {
        }
    }
    for (DaqBuffer b : board.buffers) DaqBufferFree(b);
    if (board.da) DaqReleaseSubsystem(board.da);
    if (board.ad) DaqReleaseSubsystem(board.ad);
    if (board.board) DaqReleaseBoard(board.board);
    board = Board{};
    std::vector<uint32_t> codes = DaqTestCaptureTake();
    L->played.resize(codes.size());
    for (size_t i = 0; i < codes.size(); ++i) {
        // Reverses the coding in Run: 0xC00000 gives 4194304 and so about 0.5.
        int32_t c = int32_t(codes[i] & 0xFFFFFFu) - int32_t(Mid);
        L->played[i] = double(c) / FullScale;
    }
}

}  // namespace monitorloop
