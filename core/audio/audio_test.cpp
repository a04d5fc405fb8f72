/*
 * Checks the mono downmix and the 16 kHz resampler through their public functions. The downmix
 * tests compare floats exactly, because each expected value repeats the same additions in the same
 * order. The resampler tests go from the fields set up for a rate, through output counts and
 * trimming for single blocks, to a comparison of every output with a separately written filter
 * formula. That last test keeps the whole stream while the resampler trims its history, so an
 * error in carrying state between blocks shows as a wrong sample.
 */
#include "core/audio/audio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace tessarine::audio {
namespace {

TEST(DownmixTest, ChannelCounts) {
  const std::vector<float> five = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f};
  EXPECT_EQ(downmix(five, 0), five);
  EXPECT_EQ(downmix(five, 1), five);
  // The odd trailing sample is an incomplete frame.
  EXPECT_EQ(downmix(five, 2),
            (std::vector<float>{(0.1f + 0.2f) / 2.0f, (0.3f + 0.4f) / 2.0f}));
  EXPECT_EQ(downmix(std::vector<float>{1.0f, -1.0f}, 2),
            std::vector<float>{0.0f});
  // Five samples at three channels make one frame; 0.4 and 0.5 are left over and dropped.
  EXPECT_EQ(downmix(five, 3),
            std::vector<float>{(0.0f + 0.1f + 0.2f + 0.3f) / 3.0f});
  // 5 / 6 is zero frames in integer division, so nothing is produced.
  EXPECT_TRUE(downmix(five, 6).empty());
}

TEST(DownmixTest, IntoAppends) {
  std::vector<float> out = {9.0f};
  downmix_into(std::vector<float>{1.0f, 3.0f}, 2, out);
  EXPECT_EQ(out, (std::vector<float>{9.0f, 2.0f}));
}

// Exact comparison works because the expected cutoffs are the same double divisions the code
// performs. Half widths round up: at 22050 Hz, 8 * 22050 / 16000 is 11.025, which gives 12.
TEST(ResamplerTest, FieldsForCommonRates) {
  struct Case {
    std::uint32_t rate;
    double step;
    double cutoff;
    std::size_t half_width;
  } cases[] = {
      {8000, 0.5, 1.0, 8},
      {11025, 0.6890625, 1.0, 8},
      {16000, 1.0, 1.0, 8},
      {22050, 1.378125, 16000.0 / 22050, 12},
      {24000, 1.5, 16000.0 / 24000, 12},
      {32000, 2.0, 0.5, 16},
      {44100, 2.75625, 16000.0 / 44100, 23},
      {48000, 3.0, 16000.0 / 48000, 24},
      {96000, 6.0, 16000.0 / 96000, 48},
  };
  for (const auto& c : cases) {
    auto r = Resampler::to_target(c.rate);
    ASSERT_TRUE(r.has_value()) << c.rate;
    EXPECT_EQ(r->step(), c.step) << c.rate;
    EXPECT_EQ(r->cutoff(), c.cutoff) << c.rate;
    EXPECT_EQ(r->half_width(), c.half_width) << c.rate;
    EXPECT_EQ(r->pos(), static_cast<double>(c.half_width)) << c.rate;
    EXPECT_EQ(r->history(), std::vector<float>(c.half_width, 0.0f)) << c.rate;
  }
}

TEST(ResamplerTest, ZeroRateIsRefused) {
  auto r = Resampler::to_target(0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "input rate must be above 0");
}

TEST(ResamplerTest, FirstBlocksAt48k) {
  auto r = *Resampler::to_target(48000);
  // At 48 kHz the half width is 24, so the first output needs a history longer than 24 + 24 + 1 =
  // 49. The 24 leading zeros plus 25 samples make exactly 49, one short.
  EXPECT_TRUE(r.process(std::vector<float>(25, 0.5f)).empty());

  auto r26 = *Resampler::to_target(48000);
  EXPECT_EQ(r26.process(std::vector<float>(26, 0.5f)).size(), 1u);

  auto r480 = *Resampler::to_target(48000);
  // The history holds 24 + 480 = 504 samples and the position steps by 3 from 24 while it is below
  // 479, which gives 152 outputs. It ends at 480, so 456 samples are dropped, 48 stay and the
  // position returns to 24.
  EXPECT_EQ(r480.process(std::vector<float>(480, 0.5f)).size(), 152u);
  EXPECT_EQ(r480.history().size(), 48u);
  EXPECT_EQ(r480.pos(), 24.0);
}

TEST(ResamplerTest, IdentityAt16k) {
  std::vector<float> in(1000);
  for (std::size_t i = 0; i < in.size(); ++i) {
    in[i] = static_cast<float>(std::sin(0.37 * static_cast<double>(i)) * 0.8);
  }
  // With step 1 and cutoff 1 each read falls on a whole sample, where the sinc is 1 at the centre
  // and zero elsewhere, up to rounding of sin(pi*k). That rounding is why the comparison has a
  // tiny tolerance.
  auto r = *Resampler::to_target(16000);
  auto out = r.process(in);
  ASSERT_EQ(out.size(), 991u);
  for (std::size_t i = 0; i < out.size(); ++i) {
    EXPECT_NEAR(out[i], in[i], 1e-15) << i;
  }
  EXPECT_EQ(r.history().size(), 17u);
  EXPECT_EQ(r.pos(), 8.0);
}

TEST(ResamplerTest, ConstantInputSettlesToOne) {
  auto r = *Resampler::to_target(48000);
  auto out = r.process(std::vector<float>(4800, 1.0f));
  ASSERT_GT(out.size(), 20u);
  // The first output has zeros to its left and ones from its centre on: the centre weight 1/3 plus
  // half of the remaining 2/3 is about 0.667.
  EXPECT_NEAR(out[0], 0.667, 0.001);
  EXPECT_NEAR(out[1], 1.077, 0.001);
  EXPECT_NEAR(out[2], 0.963, 0.001);
  EXPECT_NEAR(out[3], 1.021, 0.001);
  EXPECT_GT(std::fabs(out[6] - 1.0f), 0.001f);
  // Output 7 still covers two leading zeros, but at the window's edge, where the weights almost
  // vanish. From output 8 on the taps see ones alone.
  for (std::size_t i = 7; i < out.size(); ++i) {
    EXPECT_NEAR(out[i], 1.0, 0.001) << i;
  }
}

// The direct formula for one output sample, used to check the resampler's
// cached weights bit for bit.
float reference_sample(const std::vector<float>& history, double p,
                       std::size_t half_width, double c) {
  const double pi = 3.141592653589793;
  const double h = static_cast<double>(half_width);
  const auto m = static_cast<long>(std::floor(p));
  double sum = 0.0;
  for (long j = m - static_cast<long>(half_width) + 1;
       j <= m + static_cast<long>(half_width); ++j) {
    const double x = static_cast<double>(j) - p;
    const double w = 0.5 + 0.5 * std::cos(pi * x / h);
    const double a = pi * c * x;
    const double s = std::fabs(a) < 1e-9 ? 1.0 : std::sin(a) / a;
    sum +=
        s * (static_cast<double>(history[static_cast<std::size_t>(j)]) * c) * w;
  }
  return static_cast<float>(sum);
}

// Feeds blocks of uneven size and compares every output with the direct
// formula over the untrimmed stream at position half_width + i * step: bit
// for bit where the step is exact in binary (positions then accumulate
// exactly), within float rounding where it is not.
TEST(ResamplerTest, MatchesDirectFormulaAcrossBlocks) {
  for (std::uint32_t rate :
       {8000u, 11025u, 22050u, 24000u, 44100u, 48000u, 96000u}) {
    auto r = *Resampler::to_target(rate);
    // True when the step is a multiple of 1/1024, such as 1.5. At 11025 Hz the step times 1024 is
    // 705.6, so added positions may drift from i * step.
    const bool exact_step =
        std::ldexp(r.step(), 10) == std::floor(std::ldexp(r.step(), 10));
    // Starting with the same zeros as the resampler makes an index in this stream equal to an
    // untrimmed read position.
    std::vector<float> stream(r.half_width(), 0.0f);
    std::vector<float> out;
    std::size_t block = 7;
    for (int b = 0; b < 40; ++b) {
      std::vector<float> in(block);
      for (auto& v : in) {
        const double t = static_cast<double>(stream.size());
        v = static_cast<float>(0.6 * std::sin(t * 0.05) +
                               0.3 * std::sin(t * 1.3));
        stream.push_back(v);
      }
      r.process_into(in, out);
      // Gives sizes 7, 36, 181, 293, 240 and so on, between 1 and 613, so some blocks are shorter
      // than the filter and others span many outputs.
      block = block * 5 % 613 + 1;
    }
    const double h = static_cast<double>(r.half_width());
    std::size_t expected = 0;
    while (static_cast<double>(stream.size()) >
           h + static_cast<double>(expected) * r.step() + h + 1.0) {
      ++expected;
    }
    // With an inexact step the accumulated position can land on the other side of the loop's
    // limit, so one output more or less is accepted.
    EXPECT_NEAR(static_cast<double>(out.size()), static_cast<double>(expected),
                exact_step ? 0.0 : 1.0)
        << rate;
    for (std::size_t i = 0; i < out.size(); ++i) {
      const double pos = h + static_cast<double>(i) * r.step();
      const float want =
          reference_sample(stream, pos, r.half_width(), r.cutoff());
      if (exact_step) {
        ASSERT_EQ(out[i], want) << rate << " output " << i;
      } else {
        ASSERT_NEAR(out[i], want, 1e-5) << rate << " output " << i;
      }
    }
  }
}

}  // namespace
}  // namespace tessarine::audio
