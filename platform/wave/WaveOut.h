// The sound-output device the simulation build plays its drive on.
//
// There is no sound card here: the device is paced by the monotonic clock.
// Written buffers complete strictly in order, each at an absolute deadline
// (start = max(time of write, end of the previous buffer), end = start +
// frames / rate), as a card playing 16-bit stereo at the whole-number rate
// would. Each completion sets the header's done flag and signals the event
// given at open.
//
// Test settings (environment, off by default):
//   VEXUM_WAVE_SPEED=<factor>       play faster (>1) than real time; default 1
//   VEXUM_WAVE_REJECT_RATES=a,b,... rates the device refuses (bad format, 32)
//   VEXUM_WAVE_OPEN_ERROR=<code>    every open fails with this code
//   VEXUM_WAVE_PREPARE_ERROR=<code> every buffer preparation fails with this code
//   VEXUM_WAVE_CAPTURE=<path>       append every played frame (left, right int16) to a file
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "core/Primitives.h"

struct WaveFormat {
    uint16_t formatTag;       // 1: PCM
    uint16_t channels;
    uint32_t samplesPerSec;
    uint32_t avgBytesPerSec;
    uint16_t blockAlign;
    uint16_t bitsPerSample;
    uint16_t extraBytes;
};

constexpr uint32_t WaveHeaderDone = 1;
constexpr uint32_t WaveHeaderPrepared = 2;

struct WaveHeader {
    char* data;
    uint32_t bufferLength;     // bytes
    uint32_t bytesRecorded;
    uintptr_t user;
    std::atomic<uint32_t> flags;  // written by the device thread on completion
    uint32_t loops;
    WaveHeader* next;
    uintptr_t reserved;
};

// Result codes.
constexpr int WaveOk = 0;
constexpr int WaveErrorGeneric = 1;
constexpr int WaveErrorBadDevice = 2;
constexpr int WaveErrorNoMemory = 7;
constexpr int WaveErrorInvalidParameter = 11;
constexpr int WaveErrorBadFormat = 32;
constexpr int WaveErrorStillPlaying = 33;
constexpr int WaveErrorUnprepared = 34;

struct WaveDevice;
using WaveOut = WaveDevice*;

// Opens the default output device; the event is signalled at every completion.
int WaveOutOpen(WaveOut* out, const WaveFormat* format, Cond* doneEvent);
int WaveOutPrepareHeader(WaveOut w, WaveHeader* h, uint32_t headerSize);
// Queues the buffer; the device sets its done flag when it has been played.
int WaveOutWrite(WaveOut w, WaveHeader* h, uint32_t headerSize);
// Stops output and marks every queued header done. When it returns the device
// no longer touches any header.
int WaveOutReset(WaveOut w);
int WaveOutUnprepareHeader(WaveOut w, WaveHeader* h, uint32_t headerSize);
int WaveOutClose(WaveOut w);
// The text of a result code; nonzero for a code the device does not know.
int WaveOutGetErrorText(int code, char* text, uint32_t size);

// For tests in this process: the settings otherwise read from the environment.
struct WaveTestSettings {
    double speed = 1.0;
    std::vector<uint32_t> rejectRates;
    int openError = 0;
    int prepareError = 0;
    bool capture = false;  // keep played frames in memory (WaveCaptureTake)
};
void WaveSetTestSettings(const WaveTestSettings& s);
void WaveResetTestSettings();
// Moves out the frames captured so far (interleaved left, right).
std::vector<int16_t> WaveCaptureTake();
// Buffers completed since the process started.
uint64_t WaveCompletedBuffers();
// Frames completed since the process started, and how long they took to play
// at the rate of the device that played each: the sound's own time, whatever
// the speed.
struct WavePlayed {
    uint64_t frames;
    double seconds;
};
WavePlayed WavePlayedSoFar();
