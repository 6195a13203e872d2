#include "dsp/InputConversion.h"

#include <cfloat>
#include <cmath>

namespace {

// Count x scale is formed exactly (a 24-bit by 32-bit product) where the
// machine has an extended type.
#if LDBL_MANT_DIG >= 64 && LDBL_MANT_DIG < 100
using Accum = long double;
#else
using Accum = double;
#endif

// Fixed offset: out = s x - e. Four samples per turn.
void ConvertFixed(const InputChannelTerms& ch, float* out, const int32_t* src, int32_t count) {
  const Accum s = ch.inputScale;
  const Accum e = ch.offsetTermCopy;
  int32_t i = 0;
  for (; i + 4 <= count; i += 4) {
    out[i] = static_cast<float>(s * src[2 * i] - e);
    out[i + 1] = static_cast<float>(s * src[2 * i + 2] - e);
    out[i + 2] = static_cast<float>(s * src[2 * i + 4] - e);
    out[i + 3] = static_cast<float>(s * src[2 * i + 6] - e);
  }
  for (; i < count; ++i) out[i] = static_cast<float>(s * src[2 * i] - e);
}

double Factor(const InputChannelTerms& ch) {
  return ch.dcFactor > DCFactorMax ? DCFactorMax : ch.dcFactor;
}

// The estimate goes back as double; one that is no longer finite (a
// non-finite scale) restarts from 0 instead of holding every later packet.
void StoreEstimate(InputChannelTerms& ch, Accum e) {
  const double stored = static_cast<double>(e);
  ch.offsetTermCopy = std::isfinite(stored) ? stored : 0.0;
}

// Tracking high-pass: g = s x - e (as float); out = (1 - c/2) g; e += c g.
void ConvertTracking(InputChannelTerms& ch, float* out, const int32_t* src, int32_t count) {
  const Accum s = ch.inputScale;
  const Accum c = Factor(ch);
  const Accum gain = 1 - c / 2;
  Accum e = ch.offsetTermCopy;
  for (int32_t i = 0; i < count; ++i) {
    const float g = static_cast<float>(s * src[2 * i] - e);
    out[i] = static_cast<float>(gain * g);
    e += c * g;
  }
  StoreEstimate(ch, e);
}

// DC kept: out = s x - f; e += c (s x - e).
void ConvertKeepingDC(InputChannelTerms& ch, float* out, const int32_t* src, int32_t count) {
  const Accum s = ch.inputScale;
  const Accum c = Factor(ch);
  const Accum f = ch.offsetTerm;
  Accum e = ch.offsetTermCopy;
  for (int32_t i = 0; i < count; ++i) {
    const Accum v = s * src[2 * i];
    out[i] = static_cast<float>(v - f);
    e += c * (v - e);
  }
  StoreEstimate(ch, e);
}

void Convert(InputChannelTerms* channels, float* const outs[4], const int32_t* pairs12,
             const int32_t* pairs34, int32_t count, bool keepDC) {
  if (count <= 0) return;
  const int32_t* const sources[InputConversionChannels] = {pairs12, pairs12 + 1, pairs34, pairs34 + 1};
  for (int32_t k = 0; k < InputConversionChannels; ++k) {
    InputChannelTerms& ch = channels[k];
    if (!(ch.dcFactor > 0.0))
      ConvertFixed(ch, outs[k], sources[k], count);
    else if (keepDC)
      ConvertKeepingDC(ch, outs[k], sources[k], count);
    else
      ConvertTracking(ch, outs[k], sources[k], count);
  }
}

}  // namespace

void ConvertInputs(InputChannelTerms* channels, float* out1, float* out2, float* out3, float* out4,
                   const int32_t* pairs12, const int32_t* pairs34, int32_t count) {
  float* const outs[4] = {out1, out2, out3, out4};
  Convert(channels, outs, pairs12, pairs34, count, false);
}

void ConvertInputsDC(InputChannelTerms* channels, float* out1, float* out2, float* out3, float* out4,
                     const int32_t* pairs12, const int32_t* pairs34, int32_t count) {
  float* const outs[4] = {out1, out2, out3, out4};
  Convert(channels, outs, pairs12, pairs34, count, true);
}
