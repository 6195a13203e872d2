// Conversion of a packet of raw input counts into four float channels in
// engineering units, with DC tracking or a fixed offset per channel.
//
// The counts arrive as two interleaved arrays of frames: pairs12 holds
// channel 1 then channel 2 of each frame, pairs34 channel 3 then channel 4.
#pragma once

#include <cstdint>

// The scaling values of one input channel that the conversion reads. The I/O
// thread's housekeeping sets them; the conversion updates offsetTermCopy while
// it tracks, and the estimate persists from packet to packet.
struct InputChannelTerms {
  float inputScale;       // engineering units per count
  double dcFactor;        // tracking rate per sample (about 2 pi corner / rate); <= 0: fixed offset
  double offsetTerm;      // first copy: the fixed offset ConvertInputsDC subtracts while tracking
  double offsetTermCopy;  // second copy: the running DC estimate while dcFactor > 0, else the offset
};

constexpr int32_t InputConversionChannels = 4;

// A DC factor above this is taken as this: the tracker's pole sits at
// 1 - factor and leaves the unit circle at 2, so an unbounded corner would
// make the inputs grow without limit. 1 is a corner of rate / (2 pi).
constexpr double DCFactorMax = 1.0;

// Removes the tracked DC (a first-order high-pass with unity gain at Nyquist)
// from channels whose dcFactor is > 0, and subtracts the fixed offset
// (offsetTermCopy) from the others. `channels` holds 4 entries.
void ConvertInputs(InputChannelTerms* channels, float* out1, float* out2, float* out3, float* out4,
                   const int32_t* pairs12, const int32_t* pairs34, int32_t count);

// Keeps the DC: channels whose dcFactor is > 0 have only their fixed offset
// (offsetTerm) subtracted while their estimate still tracks the mean; the
// others are converted as by ConvertInputs.
void ConvertInputsDC(InputChannelTerms* channels, float* out1, float* out2, float* out3, float* out4,
                     const int32_t* pairs12, const int32_t* pairs34, int32_t count);
