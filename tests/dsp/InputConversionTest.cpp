/*
 * Tests the two conversions from interleaved integer counts to scaled floats for four channels,
 * against reference blocks and on signals with known answers. A Packet holds counts and outputs,
 * while the InputChannelTerms carry each channel's scale, DC factor, fixed offset and running
 * estimate. ConvertInputs subtracts the estimate from the output; ConvertInputsDC subtracts the
 * fixed offset and only updates the estimate. Because the estimate persists in the terms, packets
 * of one signal must be converted in order with the same terms.
 */
#include "dsp/InputConversion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "tests/dsp/FilterFixtures.h"

namespace {

using filterfix::Get;
using filterfix::MaxAbs;
using filterfix::MaxAbsDiff;

using ConvertFn = void (*)(InputChannelTerms*, float*, float*, float*, float*, const int32_t*, const int32_t*,
                           int32_t);

// Four channels of count samples, interleaved as the board delivers them.
struct Packet {
  std::vector<int32_t> pairs12, pairs34;
  std::vector<float> out[4];
  // The extra output element per channel holds 99 and reveals a write past the end.
  explicit Packet(int32_t count) : pairs12(2 * count), pairs34(2 * count) {
    for (auto& o : out) o.assign(count + 1, 99.0f);
  }
  int32_t Count() const { return int32_t(pairs12.size() / 2); }
  // Channels 0 and 1 alternate in pairs12, 2 and 3 in pairs34: channel 3, sample 5 goes to
  // pairs34[11].
  void Set(int32_t channel, int32_t i, int32_t v) { (channel < 2 ? pairs12 : pairs34)[2 * i + channel % 2] = v; }
  // Converts n samples from first on; a negative n means up to the end. The inputs advance twice
  // as fast as the outputs, since they hold pairs: first = 37 starts at output 37 and input 74.
  void Convert(ConvertFn fn, InputChannelTerms* ch, int32_t first = 0, int32_t n = -1) {
    if (n < 0) n = Count() - first;
    fn(ch, out[0].data() + first, out[1].data() + first, out[2].data() + first, out[3].data() + first,
       pairs12.data() + 2 * first, pairs34.data() + 2 * first, n);
  }
};

Packet FixturePacket() {
  const auto& counts = Get("conv_counts");  // channel after channel
  const int32_t frames = int32_t(counts.size() / 4);
  Packet p(frames);
  for (int32_t k = 0; k < 4; ++k)
    for (int32_t i = 0; i < frames; ++i) p.Set(k, i, int32_t(counts[k * frames + i]));
  return p;
}

void FixtureChannels(InputChannelTerms ch[4]) {
  const auto& v = Get("conv_channels");  // scale, DC factor, offset term, estimate
  for (int32_t k = 0; k < 4; ++k) ch[k] = {float(v[4 * k]), v[4 * k + 1], v[4 * k + 2], v[4 * k + 3]};
}

TEST(InputConversion, MatchesReferenceInOneOrTwoPackets) {
  // Channels: tracking from 0, tracking from a non-zero estimate with a fixed
  // offset, DC factor 0, DC factor negative.
  struct Case {
    const char* name;
    ConvertFn fn;
    const char* out;
    const char* est;
  };
  const Case cases[] = {{"ConvertInputs", ConvertInputs, "conv_out", "conv_est"},
                        {"ConvertInputsDC", ConvertInputsDC, "conv_dc_out", "conv_dc_est"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& want = Get(c.out);
    const auto& wantEst = Get(c.est);
    for (int32_t firstPacket : {0, 37}) {  // 0: one packet; 37: two, the estimate carried between them
      SCOPED_TRACE(firstPacket);
      Packet p = FixturePacket();
      const int32_t n = p.Count();
      InputChannelTerms ch[4];
      FixtureChannels(ch);
      if (firstPacket > 0) {
        p.Convert(c.fn, ch, 0, firstPacket);
        p.Convert(c.fn, ch, firstPacket);
      } else {
        p.Convert(c.fn, ch);
      }
      for (int32_t k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        const double* ref = &want[k * n];
        EXPECT_LT(MaxAbsDiff(p.out[k], ref, n), 1e-6 * MaxAbs(ref, n));
        EXPECT_EQ(p.out[k][n], 99.0f);
        // Allows 1e-9 absolute for small estimates and 1e-9 relative for those above 1.
        EXPECT_NEAR(ch[k].offsetTermCopy, wantEst[k], 1e-9 * std::max(1.0, std::fabs(wantEst[k])));
      }
      // The fixed copy is never written.
      EXPECT_EQ(ch[1].offsetTerm, 7.0);
    }
  }
}

TEST(InputConversion, FixedOffsetIsExactScaling) {
  Packet p(9);
  // Includes both ends of the signed 24-bit range. The channels get 1/4 to 4/4 of each value by
  // integer division, so 42 becomes 10, 21, 31 and 42.
  const int32_t values[] = {0, 1, -1, 8388607, -8388608, 123456, -7654321, 1 << 22, 42};
  for (int32_t i = 0; i < 9; ++i)
    for (int32_t k = 0; k < 4; ++k) p.Set(k, i, values[i] * (k + 1) / 4);
  // With a DC factor of zero or below nothing is tracked and the estimate stays 0. The offset of
  // 5.0 on channel 0 must not show in the output, as ConvertInputs does not use it.
  InputChannelTerms ch[4] = {{1.1920929e-6f, 0.0, 5.0, 0.0},
                             {3.0f, -1.0, 0.0, 0.0},
                             {-2.5e-7f, 0.0, 0.0, 0.0},
                             {1.0f, 0.0, 0.0, 0.0}};
  p.Convert(ConvertInputs, ch);
  for (int32_t k = 0; k < 4; ++k)
    for (int32_t i = 0; i < 9; ++i)
      EXPECT_EQ(p.out[k][i], float(double(ch[k].inputScale) * (values[i] * (k + 1) / 4))) << k << " " << i;
  for (const auto& c : ch) EXPECT_EQ(c.offsetTermCopy, 0.0);
}

TEST(InputConversion, ConstantInputDecaysAndEstimateConverges) {
  const double c = 0.01;
  const float s = 2.0e-6f;
  const int32_t x = 3000000, n = 3000;
  Packet p(n);
  for (int32_t i = 0; i < n; ++i)
    for (int32_t k = 0; k < 4; ++k) p.Set(k, i, x);
  InputChannelTerms ch[4];
  for (auto& t : ch) t = {s, c, 1.5, 0.0};
  InputChannelTerms dc[4];
  for (auto& t : dc) t = {s, c, 1.5, 0.0};
  Packet q = p;
  p.Convert(ConvertInputs, ch);
  q.Convert(ConvertInputsDC, dc);
  const double sx = double(s) * x;
  // The scaled input is 2e-6 * 3000000 = 6. The first sample already moves the estimate by half a
  // step, c / 2, so the output starts at 0.995 * 6 = 5.97; after that each output is 0.99 times
  // the one before.
  EXPECT_NEAR(p.out[0][0], (1 - c / 2) * sx, 1e-6);
  for (int32_t i = 1; i < 400; ++i) EXPECT_NEAR(p.out[0][i] / p.out[0][i - 1], 1 - c, 1e-5) << i;
  EXPECT_NEAR(ch[0].offsetTermCopy, sx, 1e-9 * sx);
  // The DC-keeping form passes the constant less the fixed offset, while its
  // estimate follows the mean.
  for (int32_t i = 0; i < n; ++i) ASSERT_NEAR(q.out[2][i], sx - 1.5, 1e-6) << i;
  EXPECT_NEAR(dc[2].offsetTermCopy, sx, 1e-9 * sx);
}

TEST(InputConversion, UnboundedDCFactorStaysStable) {
  // A 10 kHz corner at 20 kHz gives a factor of 3.14: beyond 2 the tracker
  // would grow without limit. The factor is held at 1.
  std::mt19937 gen(7);
  std::uniform_int_distribution<int32_t> dist(-8000000, 8000000);
  const int32_t n = 5000;
  Packet p(n);
  // Scaled by 1e-6, the inputs run from -7 to 9. An estimate that stays within them is below 10 in
  // size and the output below 20, which gives the two bounds checked. Unheld, a factor of 3.14
  // would multiply the error by 1 - 3.14 = -2.14 per sample.
  for (int32_t i = 0; i < n; ++i)
    for (int32_t k = 0; k < 4; ++k) p.Set(k, i, dist(gen) + 1000000);
  for (ConvertFn fn : {ConvertInputs, ConvertInputsDC}) {
    InputChannelTerms ch[4];
    for (auto& t : ch) t = {1.0e-6f, 3.14, 0.0, 0.0};
    ch[3].dcFactor = std::numeric_limits<double>::infinity();
    p.Convert(fn, ch);
    for (int32_t k = 0; k < 4; ++k) {
      SCOPED_TRACE(k);
      EXPECT_LE(MaxAbs(p.out[k], n), 20.0);
      EXPECT_LE(std::fabs(ch[k].offsetTermCopy), 10.0);
    }
  }
}

TEST(InputConversion, NonFiniteEstimateRestarts) {
  Packet p(16);
  for (int32_t i = 0; i < 16; ++i)
    for (int32_t k = 0; k < 4; ++k) p.Set(k, i, 1000);
  InputChannelTerms ch[4];
  // The infinite scale drives the estimate out of the finite range. It must come back as 0, so
  // that the next packet, 1000 * 1e-3 = 1 with a usable scale, starts like a fresh channel at
  // 0.995.
  for (auto& t : ch) t = {std::numeric_limits<float>::infinity(), 0.01, 0.0, 0.0};
  p.Convert(ConvertInputs, ch);
  for (auto& t : ch) {
    EXPECT_EQ(t.offsetTermCopy, 0.0);
    t.inputScale = 1.0e-3f;
  }
  p.Convert(ConvertInputs, ch);
  for (int32_t k = 0; k < 4; ++k) EXPECT_NEAR(p.out[k][0], (1 - 0.005) * 1.0, 1e-6);
}

}  // namespace
