#include "capture/bridge/bridge.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace tessarine::bridge {
namespace {

TEST(BridgeTest, RateToHz) {
  struct Case {
    double in;
    std::uint32_t out;
  } cases[] = {
      {48000.0, 48000},
      {44100.5, 44100},
      {44100.9, 44100},
      {-1.0, 0},
      {std::nan(""), 0},
      {0.0, 0},
      {5e9, 4294967295u},
      {std::numeric_limits<double>::infinity(), 4294967295u},
  };
  for (const auto& c : cases) EXPECT_EQ(rate_to_hz(c.in), c.out) << c.in;
}

TEST(BridgeTest, DeliverCopiesAndSkipsNull) {
  std::vector<std::vector<float>> got;
  std::vector<std::uint32_t> rates;
  Context ctx{[&](std::vector<float> s, std::uint32_t ch, std::uint32_t r) {
    EXPECT_EQ(ch, 2u);
    got.push_back(std::move(s));
    rates.push_back(r);
  }};
  float data[] = {0.5f, 0.25f, -0.5f, -0.25f};
  deliver(&ctx, data, 2, 2, 48000.0);
  deliver(&ctx, data, 0, 2, 44100.9);  // an empty block still arrives
  deliver(&ctx, nullptr, 2, 2, 48000.0);
  deliver(nullptr, data, 2, 2, 48000.0);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], std::vector<float>(data, data + 4));
  EXPECT_TRUE(got[1].empty());
  EXPECT_EQ(rates, (std::vector<std::uint32_t>{48000, 44100}));
}

TEST(BridgeTest, ChunkClosureStampsElapsedTime) {
  auto [tx, rx] = util::make_channel<capture::Chunk>();
  auto start = Clock::now() - std::chrono::milliseconds(250);
  {
    Closure c = chunk_closure(std::move(tx), start);
    c({0.1f, 0.2f}, 1, 16000);
  }
  auto chunk = rx.recv();
  ASSERT_TRUE(chunk);
  EXPECT_GE(chunk->at_ms, 250u);
  EXPECT_LT(chunk->at_ms, 5000u);
  EXPECT_EQ(chunk->channels, 1u);
  EXPECT_EQ(chunk->rate, 16000u);
  EXPECT_EQ(chunk->samples.size(), 2u);
  // Destroying the closure dropped the only sender: the channel has ended.
  EXPECT_FALSE(rx.recv());
  EXPECT_EQ(elapsed_ms(Clock::now() + std::chrono::seconds(1)), 0u);
}

TEST(BridgeTest, FailedStartDestroysContextAndReturnsText) {
  Slot slot;
  auto [tx, rx] = util::make_channel<capture::Chunk>();
  auto r = slot.start(
      chunk_closure(std::move(tx), Clock::now()),
      [](void*, char* err, std::int32_t len) {
        EXPECT_EQ(len, 256);
        EXPECT_EQ(err[0], 0);
        std::memcpy(err, "bad \xff text", 10);
        return -1;
      },
      [] {}, "busy");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "bad \xEF\xBF\xBD text");
  EXPECT_FALSE(slot.running());
  EXPECT_FALSE(rx.recv());  // the sender went with the context
}

TEST(BridgeTest, StopDestroysContextOnlyAfterNativeStop) {
  Slot slot;
  auto [tx, rx] = util::make_channel<capture::Chunk>();
  void* live = nullptr;
  ASSERT_TRUE(slot.start(
      chunk_closure(std::move(tx), Clock::now()),
      [&](void* ctx, char*, std::int32_t) {
        live = ctx;
        return 0;
      },
      [] {}, "busy"));
  EXPECT_TRUE(slot.running());
  // A second start is refused without calling the native function.
  bool called = false;
  auto again =
      slot.start([](std::vector<float>, std::uint32_t, std::uint32_t) {},
                 [&](void*, char*, std::int32_t) {
                   called = true;
                   return 0;
                 },
                 [] {}, "busy");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "busy");
  EXPECT_FALSE(called);
  bool channel_open_during_native_stop = false;
  slot.stop([&] {
    // The context is still alive while the native side stops.
    float s = 0.5f;
    deliver(live, &s, 1, 1, 16000.0);
    channel_open_during_native_stop = true;
  });
  EXPECT_TRUE(channel_open_during_native_stop);
  EXPECT_TRUE(rx.recv());   // the block delivered during the native stop
  EXPECT_FALSE(rx.recv());  // then the end of the channel
  EXPECT_FALSE(slot.running());
  slot.stop([] {});  // nothing stored: only the native stop runs
}

TEST(BridgeTest, StopDuringStartWinsAndFreesTheContext) {
  Slot slot;
  auto [tx, rx] = util::make_channel<capture::Chunk>();
  void* live = nullptr;
  int native_stops = 0;
  auto native_stop = [&] {
    ++native_stops;
    // The context stays alive until every native stop has returned.
    float s = 0.5f;
    deliver(live, &s, 1, 1, 16000.0);
  };
  auto r = slot.start(
      chunk_closure(std::move(tx), Clock::now()),
      [&](void* ctx, char*, std::int32_t) {
        live = ctx;
        // The stop lands after the native start, before the context is
        // stored: it finds nothing to take.
        slot.stop(native_stop);
        EXPECT_FALSE(slot.running());
        return 0;
      },
      native_stop, "busy");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kStoppedWhileStarting);
  EXPECT_EQ(native_stops, 2);  // the start stopped the capture once more
  EXPECT_FALSE(slot.running());
  EXPECT_TRUE(rx.recv());
  EXPECT_TRUE(rx.recv());
  EXPECT_FALSE(rx.recv());  // the context is gone with its sender
  // The slot is free for the next start.
  EXPECT_TRUE(
      slot.start([](std::vector<float>, std::uint32_t, std::uint32_t) {},
                 [](void*, char*, std::int32_t) { return 0; }, [] {}, "busy"));
}

TEST(BridgeTest, OnlyTheLastOfOverlappingStopsFreesTheContext) {
  Slot slot;
  auto [tx, rx] = util::make_channel<capture::Chunk>();
  void* live = nullptr;
  ASSERT_TRUE(slot.start(
      chunk_closure(std::move(tx), Clock::now()),
      [&](void* ctx, char*, std::int32_t) {
        live = ctx;
        return 0;
      },
      [] {}, "busy"));
  slot.stop([&] {
    // A second stop while the first is still inside its native stop: it
    // finds nothing to stop natively and must leave the context alone.
    slot.stop([] {});
    EXPECT_TRUE(slot.running());
    float s = 0.5f;
    deliver(live, &s, 1, 1, 16000.0);
  });
  EXPECT_FALSE(slot.running());
  EXPECT_TRUE(rx.recv());
  EXPECT_FALSE(rx.recv());
}

}  // namespace
}  // namespace tessarine::bridge
