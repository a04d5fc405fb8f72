// The system-audio tap bridge on the fake platform module.
#include "capture/tap/tap.h"

#include <gtest/gtest.h>

#include "testing/fake_qztap/fake_qztap.h"

namespace tessarine::tap {
namespace {

namespace fake = tessarine::fake_qztap;

class TapTest : public ::testing::Test {
 protected:
  void SetUp() override { fake::reset(); }
  void TearDown() override {
    stop();
    fake::reset();
  }
};

TEST_F(TapTest, FailedStartLeavesNothingAndKeepsTheText) {
  std::string text(300, 'x');  // cut to 255 bytes by the 256-byte buffer
  fake::script(fake::Path::kTap, {.fail = text});
  auto [tx, rx] = util::make_channel<capture::Chunk>();
  auto r = tap_start(std::move(tx), bridge::Clock::now());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::string(255, 'x'));
  EXPECT_FALSE(rx.recv());
  // A stop with nothing running still asks the module, which does nothing.
  tap_stop();
  EXPECT_EQ(fake::counters(fake::Path::kTap).stops, 1);
}

TEST_F(TapTest, BlocksBecomeChunksUntilStop) {
  fake::script(fake::Path::kTap, {.feed = std::nullopt});
  auto [tx, rx] = util::make_channel<capture::Chunk>();
  ASSERT_TRUE(tap_start(std::move(tx), bridge::Clock::now()));
  auto again = start([](std::vector<float>, std::uint32_t, std::uint32_t) {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), kBusy);

  float s[4] = {0.1f, 0.2f, 0.3f, 0.4f};
  fake::push(fake::Path::kTap, s, 2, 2, 48000.0);
  fake::push(fake::Path::kTap, s, 0, 2, -5.0);  // empty block, bad rate
  fake::push(fake::Path::kTap, nullptr, 2, 2, 48000.0);  // nothing
  stop();
  auto a = rx.recv();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->samples.size(), 4u);
  EXPECT_EQ(a->channels, 2u);
  EXPECT_EQ(a->rate, 48000u);
  auto b = rx.recv();
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->samples.empty());
  EXPECT_EQ(b->rate, 0u);
  EXPECT_FALSE(rx.recv());  // the context was destroyed after the stop
}

}  // namespace
}  // namespace tessarine::tap
