// The simulated plant: four accelerometer inputs made from the drive.
//
// Per channel: drive + triangular background noise, a sign-preserving power
// law, two second-order sections designed from named sections of shaker.ini,
// a second background noise, clipping at full scale and rounding to a
// converter of the configured number of bits. The output of a drive block
// comes back as the inputs of a later block (two blocks later, or one).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "core/Alloc.h"

struct Profile;

// Direct form II; a1 and a2 are subtracted: w = x - a1 w1 - a2 w2.
struct BiquadSection {
    double b0, b1, b2, a1, a2;
    double w1, w2;
};

struct ShakerModel {
    double exponent;     // "Nonlinearity"; 1.0 when not positive
    double background;   // noise amplitude, counts
    int32_t halfStep;    // 2^(31 - bits)
    int32_t stepMask;    // -1 << (31 - bits)
    int32_t bits;
};

// One I/O thread's plant: settings, sections and the drive history.
struct ShakerState {
    ShakerModel model;
    BiquadSection sections[8];  // two per channel, in series
    int32_t n;                  // frames per block
    double sampleRate;
    int32_t* c1;  // current output, channels 1 and 2 interleaved
    int32_t* c2;  // channels 3 and 4
    int32_t* p1;  // previous block's output
    int32_t* p2;
    uint32_t randomState;
};

constexpr uint32_t SlotInputClipBits[4] = {0x100000u, 0x200000u, 0x400000u, 0x800000u};
constexpr double PlantFullScale = 2147483392.0;

// The path of the settings file: shaker.ini in the working folder.
extern const char* const ShakerIniPath;

// Designs one section from the keys of `section` for index i (1 or 2) at the
// sample rate.
void ReadShakerIni(const Profile* ini, const char* section, int i, double sampleRate, double* b0, double* b1,
                   double* b2, double* a1, double* a2);

// Reads the settings and builds the model for blocks of n frames (n <= 1024).
void ShakerModelOpen(ShakerState* s, int32_t n, double sampleRate, const char* iniPath);
// One block: the drive (2n words, out1 and out2 per frame) goes into the
// model; in12 and in34 (2n words each) receive the inputs of this block.
// twoStage: the inputs answer the drive of two blocks ago (else one).
// auxType11: channel 2 follows out2. Clip bits are ORed into slotDriveWord.
void ShakerModelBlock(ShakerState* s, const DRIVERTYPE* drive, int32_t* in12, int32_t* in34, bool twoStage,
                      bool auxType11, std::atomic<uint32_t>* slotDriveWord);
void ShakerModelClose(ShakerState* s);

// Rounds a sample to the converter's resolution (halves up), never past the
// largest positive multiple of the step.
int32_t ShakerQuantise(const ShakerModel* m, int32_t s);
