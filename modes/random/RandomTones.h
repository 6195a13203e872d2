// Sine-on-random tones: up to 32 sine tones laid over the random drive at the
// board rate, one packet of P samples at a time.
//
// Each tone tracks its own amplitude in the response of the tracking channel,
// keeps an estimate E of the plant's transfer at its frequency and steers its
// drive amplitude towards scheduled amplitude / E, under a ceiling that the
// I/O thread recomputes every packet from the drive limits. A common burst
// envelope can switch all tones on and off with ramps in dB/s.
//
// Only the I/O thread runs these functions. The handler changes schedules,
// enables and the burst words under the tone mutex; the I/O thread only
// try-locks it, and a packet without the lock still synthesises and tracks
// the tones but freezes their schedules and levels.
//
// Line numbers: LineCount and DriveGain are the control spectrum's per-line
// arrays, so the line of a frequency is counted in that spectrum's lines:
// line period T = N / Fs and Hl = N / 2 lines, whatever the output block
// length.
#pragma once

#include <algorithm>
#include <cstdint>

#include "modes/random/Random.h"

// Result bits of SineToneProcess.
constexpr int ToneHeldAtCeiling = 1;
constexpr int ToneAborted = 2;
// The packet's measurement was not a finite number (a broken reading on the
// tracking channel): the tone was not raised and its filter starts afresh.
constexpr int ToneNonFinite = 4;

// FaultFlags bit of a tone abort (FaultChannel: tone index + 1).
constexpr uint32_t FaultToneAbort = 0x1000000;

// SlotDriveWord bits of the tone ceiling: which limit set it.
constexpr int32_t ToneCeilingLevel = 0x10;   // lowest drive level + drive-to-response limit
constexpr int32_t ToneCeilingFirst = 0x20;   // first limit factor x highest drive level
constexpr int32_t ToneCeilingSecond = 0x40;  // second limit factor x highest drive level
constexpr int32_t ToneCeilingHighest = 0x80;  // highest drive level

// The I/O thread's tone state for one stream. envelope (P floats) belongs to
// the I/O thread; the rest is set by ToneStateStart.
struct RandomToneState {
    int32_t burstCounter = -1;  // samples into the burst cycle; -1 not running
    double envelopeValue = 0.0;
    float* envelope = nullptr;  // the packet's envelope, P values
    int32_t restartIndex = -1;  // r: sample of the packet at which a burst restarts; -1 continuous
    int32_t measureIndex = -1;  // m: sample of the packet at which the burst is measured; -1 continuous
    ToneEnvelopeRecipe recipe;  // how the packet's envelope was made
};

// The burst envelope of one packet of P samples into s->envelope, and the
// packet's indexes r and m. faulted: FaultFlags is nonzero. restartWord is
// the handler's burst restart word (cleared when a cycle starts).
void ToneBurstEnvelope(RandomToneState* s, const RandomToneBurst* burst, std::atomic<int32_t>* restartWord,
                       bool faulted, const SineTone* tone0, double sampleRate, int32_t P);

// What the tone ceilings are computed from.
struct ToneCeilingInputs {
    double controlLevel;        // I: the control level
    double randomGain;          // g1: the random drive's gain at the end of the sub-block
    double lowestDriveLevel;    // LevelParams w10
    double driveResponseLimit;  // w8
    double highestDriveLevel;   // w11
    double firstLimitFactor;    // w13, 0 or less off
    double secondLimitFactor;   // w14, 0 or less off
    int32_t limitLatch;         // the active limit: 0x20, 0x40 or anything else
};
// Sets the ceiling of tones 0 .. count - 1 (all of them, enabled or not, so
// that a tone enabled later starts under the present limits) and answers the
// SlotDriveWord bit of the limit that set it. count <= 0: nothing is changed
// and 0 is answered.
int32_t ToneCeilings(SineTone* tones, int32_t count, const ToneCeilingInputs& in);

// The line of frequency f at line period T, held to -1 .. Hl (-1 also for a
// frequency that is not a number), so that no host frequency overflows it.
int32_t ToneLine(double f, double T, int32_t Hl);

// One packet of one tone. drive: the P board-rate drive samples, the tone is
// added in place; response: the tracking channel's P samples of the packet
// read last. LineCount and DriveGain (Hl lines each, either may be null) are
// the control thread's arrays. locked: this packet holds the tone mutex;
// armed: TonesArmed. envelope, r, m: from ToneBurstEnvelope. Answers the
// result bits ToneHeldAtCeiling, ToneAborted and ToneNonFinite.
//
// The response of a packet is correlated with the waveform synthesised
// responseLag calls earlier: the drive written in one packet step comes back
// with the inputs read in the next (two with the pipeline flag, when the
// board holds one more packet), converted after that step's tones have run.
// The tone keeps its work arrays in a ring of that many; on the board the
// response comes back only after the board's output queue, and the tone
// keeps a ring of records of that depth instead (ToneRecordsAllocate), from
// which it makes the answered waveform again with the synthesis's own
// arithmetic, value for value. The burst's r and m of responseLag - 2 calls
// back go with the waveform (the previous call's with the pipeline flag),
// so that the measurement reads the same stretch of the burst at any lag.
// recipe: how envelope was made (RandomToneState::recipe); null for an
// envelope that is one value throughout.
//
// Behind a deep ring a tone that starts from silence has nothing of its own
// to measure for lag calls: it rises at its up rate towards its schedule
// through the larger of the estimate it kept and the largest transfer that
// DriveGain implies around its line (holding its start with neither), and its
// measurement moves the estimate only once the answered waveform is its own
// and was played at no less than half its present amplitude (at the latest
// three lags after the start).
int SineToneProcess(float* drive, const float* response, int32_t P, float* LineCount, int32_t Hl, double T,
                    float* DriveGain, SineTone* tone, int locked, int armed, const float* envelope, int32_t r,
                    int32_t m, const ToneEnvelopeRecipe* recipe = nullptr);

// Calls from a waveform to the response that answers it: 2, or 3 with the
// pipeline flag, in the ring of work arrays; up to the records' capacity
// with a deep ring.
inline int32_t ToneResponseLag(const SineTone* t) {
    if (t->records != nullptr) return t->responseLag < 2 ? 2 : std::min(t->responseLag, t->recordCapacity);
    return t->responseLag == 3 ? 3 : 2;
}

// The deep ring of a tone for a response lag of lag calls (lag >= 2): lag
// zeroed records (silence) and the burst marks of lag - 2 calls, allocated
// at the I/O thread's start, never while streaming; the former ring is
// freed. The tone's work arrays must be there. lag <= 0 frees the ring.
void ToneRecordsAllocate(SineTone* t, int32_t lag);

// The sine x envelope samples of the packet the tone has just synthesised
// (stride 4 floats; null before any work array exists). The auxiliary output
// that carries tone 0 reads them in the same packet step, so that it plays
// sample for sample with the tone in the drive.
inline const float* ToneAuxWaveform(const SineTone* t) {
    if (t->records != nullptr) return t->work[1];
    const int32_t lag = ToneResponseLag(t);
    const int32_t current = t->workCurrent >= 0 && t->workCurrent < lag ? t->workCurrent : 0;
    return t->work[(current + lag - 1) % lag];
}
// Every array of the tone's ring is there.
inline bool ToneWorkReady(const SineTone* t) {
    for (int32_t i = 0; i < (t->records != nullptr ? 3 : ToneResponseLag(t)); ++i)
        if (t->work[i] == nullptr) return false;
    return true;
}

// The amplitude the auxiliary output gives tone 0's waveform: it follows the
// tone's drive amplitude down at once and up by at most upFactor per packet,
// starting from LevelFloor.
double ToneAuxAmplitude(double current, double toneAmplitude, double upFactor);

// The auxiliary output's tone samples for one packet (P floats into out):
// tone 0's sine x envelope of the packet just synthesised, times an amplitude
// that follows tone 0's drive amplitude (ToneAuxAmplitude). Answers false,
// with the amplitude back at 0, while no tone is in use or tone 0 is disabled:
// the output then carries its offset alone.
bool ToneAuxPacket(RandomIO* io, double* amplitude, double upFactor, float* out, int32_t P);

// Everything the tones need from the I/O thread for one packet.
struct RandomTonePacket {
    float* drive;            // P board-rate drive samples
    const float* response;   // the tracking channel's P samples
    int32_t P;
    float* LineCount;        // control thread's arrays, Hl lines, may be null
    float* DriveGain;
    int32_t lines;           // Hl = N / 2
    double lineTime;         // T = N / Fs
    double sampleRate;       // SampleRate (board rate)
    ToneCeilingInputs ceiling;
    int32_t faultChannel;    // FaultChannel of a broken reading: the tracking channel's
};
// The tones' packet step: try-lock of the tone mutex, the burst envelope,
// the ceilings, every tone that is enabled or still sounds (a latched fault
// first disables an enabled tone), the abort into FaultFlags and
// FaultChannel, and a broken reading as the non-finite fault (0x10, with
// p.faultChannel) in the packet that meets it. Answers the SlotDriveWord
// ceiling bit to OR into the slot being played (0: no tone was held at its
// ceiling); a bit of 0x20 or 0x40 is also the new limit latch.
int32_t RandomTonesPacketStep(RandomIO* io, RandomToneState* s, const RandomTonePacket& p);

// The tones' work arrays (three of 4P floats per tone) and the envelope of P
// floats, zeroed, at the I/O thread's start (an allocation that fails ends
// the process, as every typed allocation does); freed at its end, with
// any deep ring. The tone
// records themselves are cleared by the caller under the tone mutex.
void RandomTonesAllocate(RandomIO* io, RandomToneState* s, int32_t P);
void RandomTonesFree(RandomIO* io, RandomToneState* s);

// After a board restart (in the I/O thread, P the packet length the work
// arrays were made for): a sounding tone starts again from silence as at a
// first enable, through the estimate it keeps, and its ring of answered
// waveforms, its marks and its tracking filter start from silence, so that
// its measurement waits for the answer to its first drive after the
// restart. The schedule, the enable and the estimate stay.
void SineToneRestarted(SineTone* t, int32_t P);
void RandomTonesRestarted(RandomIO* io, int32_t P);

// At the I/O thread's stream start: the tones' steps from the board rate
// and packet length, their response lag from the packets the board takes to
// answer a packet of drive (BoardResponsePackets: one or two on the
// simulated plant, the output queue on the board) plus the one step of
// conversion, a deep ring of records where that exceeds three calls, and the
// burst state back to "not running".
void RandomTonesStreamStart(RandomIO* io, RandomToneState* s, int32_t P, double sampleRate,
                            int32_t responsePackets);

// The status record of a tone (the caller holds the status mutex).
void SineToneStatusStore(SineToneStatus* status, const SineTone* t, double envelopeValue);
