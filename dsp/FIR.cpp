/*
 * Designs symmetric low-pass taps by solving a weighted least-squares problem for one half of the
 * filter and mirroring the result. SplitPolyphase then places the taps of a branch side by side
 * and derives how far the input moves after it. PolyphaseResample walks both tables in step, so it
 * needs the same length, branches and step they were built with. It starts at the first branch and
 * at in[0] on a call, so callers carry the input history and begin blocks on a branch cycle.
 */
#include "dsp/FIR.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/Alloc.h"

namespace {

constexpr double TwoPi = 6.28318530717958;

// sin(k w) / (k w) for k >= 1.
double Sinc(int32_t k, double w) {
  const double a = k * w;
  return std::sin(a) / a;
}

}  // namespace

int32_t DesignLowpassFIR(float* taps, int32_t length, double fp, double fs, double wp, double ws) {
  if (length < 1) return 0;
  // The negated tests also refuse NaN.
  if (length > FIRLengthMax || !(fp > 0.0 && fp < fs && fs < 0.5 && wp > 0.0 && ws > 0.0) ||
      !std::isfinite(wp) || !std::isfinite(ws)) {
    std::memset(taps, 0, sizeof(float) * length);
    return 0;
  }

  // Lengths 7 and 8 both give K = 3 and four unknowns; the centre tap is index 3 in both.
  const int32_t K = (length - 1) / 2;
  const int32_t M = K + 1;  // unknowns a0..aK

  const double E = fp * wp / 2.0;
  const double Fq = fs * ws / 2.0;
  const double G = ws / 4.0 + E - Fq;
  const double hp = TwoPi * fp;
  const double hs = TwoPi * fs;

  // q(k) for k = 0..2K: half the weighted integral of cos(2 pi k f) over the
  // passband and the stopband.
  double* q = AllocDouble(2 * K + 1);
  double* Q = AllocDouble(M * (M + 1) / 2);  // packed lower triangle, row m at m(m+1)/2
  double* a = AllocDouble(M);
  if (q == nullptr || Q == nullptr || a == nullptr) {
    free(q);
    free(Q);
    free(a);
    return 0;
  }
  // Sinc divides by k, so k = 0 is entered as its limit. The ws / 4 in G comes from the stopband's
  // upper end at half the sample rate.
  q[0] = G;
  for (int32_t k = 1; k <= 2 * K; ++k) q[k] = E * Sinc(k, hp) - Fq * Sinc(k, hs);
  for (int32_t m = 0; m < M; ++m) {
    double* row = Q + m * (m + 1) / 2;
    // cos(m x) cos(n x) is half of cos((m - n) x) + cos((m + n) x); that half is already inside q.
    for (int32_t n = 0; n <= m; ++n) row[n] = q[m - n] + q[m + n];
  }
  a[0] = 2.0 * E;
  for (int32_t k = 1; k < M; ++k) a[k] = 2.0 * E * Sinc(k, hp);

  // LDL-transpose in place: the strict lower triangle becomes L, the diagonal D.
  bool solvable = true;
  for (int32_t j = 0; j < M && solvable; ++j) {
    double* rowj = Q + j * (j + 1) / 2;
    double d = rowj[j];
    for (int32_t k = 0; k < j; ++k) d -= rowj[k] * rowj[k] * Q[k * (k + 1) / 2 + k];
    // A pivot that is not positive means rounding has used up the matrix's positive definiteness,
    // and dividing by it would give meaningless taps. The negation catches NaN too.
    if (!(d > 0.0) || !std::isfinite(d)) {
      solvable = false;
      break;
    }
    rowj[j] = d;
    for (int32_t i = j + 1; i < M; ++i) {
      double* rowi = Q + i * (i + 1) / 2;
      double s = rowi[j];
      for (int32_t k = 0; k < j; ++k) s -= rowi[k] * rowj[k] * Q[k * (k + 1) / 2 + k];
      rowi[j] = s / d;
    }
  }
  if (solvable) {
    // L y = p (forward), z = y / D, L^T a = z (backward), all in place in a.
    for (int32_t i = 1; i < M; ++i) {
      const double* rowi = Q + i * (i + 1) / 2;
      for (int32_t k = 0; k < i; ++k) a[i] -= rowi[k] * a[k];
    }
    for (int32_t i = 0; i < M; ++i) a[i] /= Q[i * (i + 1) / 2 + i];
    // Row i of L transposed is column i of L, hence the walk down the rows k > i. Going from the
    // last unknown up means those a[k] are final.
    for (int32_t i = M - 1; i >= 0; --i) {
      for (int32_t k = i + 1; k < M; ++k) a[i] -= Q[k * (k + 1) / 2 + i] * a[k];
    }
    for (int32_t k = 0; k < M; ++k) {
      if (!std::isfinite(a[k])) solvable = false;
    }
  }

  if (solvable) {
    taps[K] = static_cast<float>(a[0]);
    for (int32_t k = 1; k <= K; ++k) {
      // A cosine term is shared by two mirrored taps, so each gets half; the centre tap keeps a[0]
      // whole.
      const float h = static_cast<float>(a[k] / 2.0);
      taps[K - k] = h;
      taps[K + k] = h;
    }
    if (length % 2 == 0) taps[length - 1] = 0.0f;
  } else {
    std::memset(taps, 0, sizeof(float) * length);
  }
  free(q);
  free(Q);
  free(a);
  return solvable ? 1 : 0;
}

// With 8 taps, 4 branches and step 1, the tap order becomes 0 4, 3 7, 2 6, 1 5 and the advances 1,
// 2, 2, 2.
int32_t* SplitPolyphase(int32_t* advance, float* outTaps, const float* taps, int32_t length,
                        int32_t branches, int32_t step) {
  if (branches < 1 || step < 1 || length < branches || length % branches != 0) return advance;
  const int32_t perBranch = length / branches;
  int32_t r = 0;
  for (int32_t k = 0; k < branches; ++k) {
    for (int32_t i = r; i < length; i += branches) *outTaps++ = taps[i];
    r -= step;
    int32_t wraps = 0;
    // Each wrap is one input sample to move on. Over a full cycle the wraps add up to step. With
    // one branch, wraps equals step, so the advance turns negative when step exceeds the tap
    // count.
    while (r < 0) {
      r += branches;
      ++wraps;
    }
    *advance++ = perBranch - wraps;
  }
  return advance;
}

void PolyphaseResample(const float* in, float* out, int32_t count, int32_t step, int32_t branches,
                       const float* taps, const int32_t* advance, int32_t length) {
  if (count <= 0) return;
  if (step == branches) {
    std::memmove(out, in, sizeof(float) * count);
    return;
  }
  if (branches < 1 || length < branches) {
    std::memset(out, 0, sizeof(float) * count);
    return;
  }
  const int32_t T = length / branches;
  const int32_t T4 = T & ~3;
  const float* h = taps;
  const float* const tapsEnd = taps + static_cast<int64_t>(T) * branches;
  const int32_t* adv = advance;
  int64_t pos = 0;
  for (int32_t n = 0; n < count; ++n) {
    const float* x = in + pos;
    // Two independent sums, even and odd taps, four taps per turn.
    float even = 0.0f;
    float odd = 0.0f;
    int32_t t = 0;
    for (; t < T4; t += 4) {
      even += h[t] * x[t];
      odd += h[t + 1] * x[t + 1];
      even += h[t + 2] * x[t + 2];
      odd += h[t + 3] * x[t + 3];
    }
    for (; t < T; ++t) {
      if (t & 1)
        odd += h[t] * x[t];
      else
        even += h[t] * x[t];
    }
    out[n] = even + odd;
    // T - *adv gives back the wraps counted in SplitPolyphase, possibly 0 when several outputs
    // share the same input span.
    pos += T - *adv;
    h += T;
    ++adv;
    if (h == tapsEnd) {
      h = taps;
      adv = advance;
    }
  }
}
