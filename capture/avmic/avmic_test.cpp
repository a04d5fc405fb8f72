// The second microphone path's bridge on the fake platform module.
#include "capture/avmic/avmic.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "testing/fake_qztap/fake_qztap.h"
#include "testing/wait/wait.h"

namespace tessarine::avmic {
namespace {

namespace fake = tessarine::fake_qztap;
using namespace std::chrono_literals;

class AvmicTest : public ::testing::Test {
 protected:
  void SetUp() override { fake::reset(); }
  void TearDown() override {
    fake::reset();
    // The capture state outlives a single test, so a capture left running by a test that ended
    // early at a failed ASSERT would make the next test's start fail with kBusy.
    stop();
  }
};

TEST(AccessTest, CodesAndNames) {
  EXPECT_EQ(access_from_code(0), Access::NotDetermined);
  EXPECT_EQ(access_from_code(1), Access::Restricted);
  EXPECT_EQ(access_from_code(2), Access::Denied);
  EXPECT_EQ(access_from_code(3), Access::Authorized);
  // -1 and 4 are the direct neighbours of the valid range 0..3, so an off-by-one in the mapping
  // shows on either side.
  for (int code : {-1, -2, 4, 99})
    EXPECT_EQ(access_from_code(code), Access::NoAnswer) << code;
  EXPECT_EQ(debug_name(Access::NotDetermined), "NotDetermined");
  EXPECT_EQ(debug_name(Access::NoAnswer), "NoAnswer");
}

// Each successful start is followed by a stop, because a start while a capture runs is refused and
// would never hand its UID to the fake.
TEST_F(AvmicTest, UidIsPassedOnAndEmptyMeansDefault) {
  auto none = [](std::vector<float>, std::uint32_t, std::uint32_t) {};
  ASSERT_TRUE(start(std::string("fakemic"), none));
  EXPECT_EQ(fake::counters(fake::Path::kAvmic).last_uid, "fakemic");
  stop();
  ASSERT_TRUE(start(std::string(""), none));
  EXPECT_EQ(fake::counters(fake::Path::kAvmic).last_uid, std::nullopt);
  stop();
  // The explicit length 3 keeps the NUL inside the string; built from the bare literal it would
  // end after "a" and count as an ordinary UID. The position in the error counts from 0, hence 1.
  auto bad = start(std::string("a\0b", 3), none);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "nul byte found in provided data at position: 1");
  // Still 2, from the two accepted starts: the bad UID was turned down before the platform module
  // was called.
  EXPECT_EQ(fake::counters(fake::Path::kAvmic).starts, 2);
}

// The closure owns the only sender, so the end of the channel is the visible proof that a failed
// start destroyed its context.
TEST_F(AvmicTest, FailedStartClosesTheWritersChannel) {
  fake::script(fake::Path::kAvmic, {.fail = "unknown input device UID"});
  auto [tx, rx] = util::make_channel<capture::Chunk>();
  auto r = start(std::string("nope"),
                 bridge::chunk_closure(std::move(tx), bridge::Clock::now()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "unknown input device UID");
  EXPECT_FALSE(rx.recv());  // the sender went with the context
  stop();                   // nothing runs: harmless
}

TEST_F(AvmicTest, OverlappingStartNeverReplacesOrFreesALiveContext) {
  // A start hangs inside the platform module (a hung self-test probe);
  // another start comes meanwhile.
  fake::script(fake::Path::kAvmic, {.hang = true, .feed = std::nullopt});
  auto [tx1, rx1] = util::make_channel<capture::Chunk>();
  // std::launch::async forces a thread of its own; a deferred task would first run at first.get(),
  // and the wait below would never see a blocked start. The lambda is mutable so that the captured
  // sender can be moved on into the closure.
  auto first = std::async(std::launch::async, [tx = std::move(tx1)]() mutable {
    return start(std::nullopt,
                 bridge::chunk_closure(std::move(tx), bridge::Clock::now()));
  });
  // Until the first start is known to hang inside the module, the second could win the race and
  // the roles would be swapped. On a timeout the hung start must be released before FAIL returns,
  // since the destructor of a std::async future waits for its thread.
  if (!tessarine::testing::wait_until(
          [] { return fake::counters(fake::Path::kAvmic).blocked > 0; })) {
    fake::release_start(fake::Path::kAvmic);  // lets `first` end
    FAIL() << "the start never reached the platform module";
  }

  auto [tx2, rx2] = util::make_channel<capture::Chunk>();
  auto second = start(std::nullopt, bridge::chunk_closure(
                                        std::move(tx2), bridge::Clock::now()));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), kBusy);
  EXPECT_EQ(fake::counters(fake::Path::kAvmic).starts, 1);
  EXPECT_FALSE(rx2.recv());  // the refused closure is gone

  fake::release_start(fake::Path::kAvmic);
  ASSERT_TRUE(first.get());
  float s[2] = {0.5f, -0.5f};
  // One frame of two channels makes 1 * 2 = 2 samples, and the rate 44100.9 is truncated, not
  // rounded, to 44100.
  ASSERT_TRUE(fake::push(fake::Path::kAvmic, s, 1, 2, 44100.9));
  auto chunk = rx1.recv();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->samples, std::vector<float>({0.5f, -0.5f}));
  EXPECT_EQ(chunk->rate, 44100u);
  stop();
  EXPECT_FALSE(rx1.recv());  // destroyed only now, after the native stop
}

TEST_F(AvmicTest, StopDuringAHungStartWins) {
  // The fake's start goes on after a stop; the stop must not be lost.
  fake::script(fake::Path::kAvmic, {.hang = true});
  auto [tx, rx] = util::make_channel<capture::Chunk>();
  auto first = std::async(std::launch::async, [tx = std::move(tx)]() mutable {
    return start(std::nullopt,
                 bridge::chunk_closure(std::move(tx), bridge::Clock::now()));
  });
  if (!tessarine::testing::wait_until(
          [] { return fake::counters(fake::Path::kAvmic).blocked > 0; })) {
    fake::release_start(fake::Path::kAvmic);  // lets `first` end
    FAIL() << "the start never reached the platform module";
  }
  // No context is stored yet, so this stop has nothing to destroy. The pending start has to notice
  // it after the release and end the capture itself.
  stop();
  fake::release_start(fake::Path::kAvmic);
  auto r = first.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), bridge::kStoppedWhileStarting);
  EXPECT_FALSE(fake::counters(fake::Path::kAvmic).running);
  // How many blocks arrive depends on timing, so the loop takes whatever is there. It ends only
  // because the overtaken start destroyed its context and with it the sender.
  while (rx.recv()) {
  }  // blocks delivered before the second stop, then the end of the channel
  // The path is free again.
  auto [tx2, rx2] = util::make_channel<capture::Chunk>();
  // Replaces the hanging script; otherwise this start would block as the first one did.
  fake::script(fake::Path::kAvmic, {});
  EXPECT_TRUE(start(std::nullopt, bridge::chunk_closure(std::move(tx2),
                                                        bridge::Clock::now())));
  stop();
}

}  // namespace
}  // namespace tessarine::avmic
