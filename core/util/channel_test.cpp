/*
 * Exercises the sender and receiver pair from make_channel: delivery order, timeouts,
 * disconnection and wake-up. Several tests end one side by moving it into a local of an inner
 * block, whose destruction drops it before the next check runs. The receiver is expected to hand
 * out queued values first and to report the end only once no sender is left.
 */
#include "core/util/channel.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tessarine::util {
namespace {

using namespace std::chrono_literals;

TEST(Channel, DeliversInOrderFromManyProducersThenEnds) {
  auto [tx, rx] = make_channel<int>();
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    // Each thread owns a copy of the sender, so the channel ends only when the last producer is
    // done and the original is dropped too.
    producers.emplace_back([tx = tx, p]() mutable {
      for (int i = 0; i < 1000; ++i) tx.send(p * 1000 + i);
    });
  }
  { auto drop = std::move(tx); }
  // Starting at -1 lets remainder 0 pass the greater-than check. Order holds per producer only, as
  // threads interleave: 2005 is value 5 of producer 2.
  std::vector<int> last(4, -1);
  int count = 0;
  while (auto v = rx.recv()) {
    int p = *v / 1000;
    EXPECT_GT(*v % 1000, last[p]);
    last[p] = *v % 1000;
    ++count;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(count, 4000);
}

TEST(Channel, RecvTimeoutTellsTimeoutFromDisconnect) {
  auto [tx, rx] = make_channel<int>();
  EXPECT_EQ(rx.recv_timeout(5ms).error(), RecvError::kTimeout);
  tx.send(7);
  EXPECT_EQ(rx.recv_timeout(5ms).value(), 7);
  { auto drop = std::move(tx); }
  EXPECT_EQ(rx.recv_timeout(1s).error(), RecvError::kDisconnected);
  EXPECT_EQ(rx.try_recv().error(), RecvError::kDisconnected);
}

TEST(Channel, QueuedValuesSurviveTheLastSender) {
  auto [tx, rx] = make_channel<std::string>();
  tx.send("a");
  tx.send("b");
  { auto drop = std::move(tx); }
  EXPECT_EQ(*rx.recv(), "a");
  EXPECT_EQ(*rx.recv(), "b");
  EXPECT_FALSE(rx.recv().has_value());
}

TEST(Channel, KeepsOrderWhileTheBacklogWrapsAndGrows) {
  auto [tx, rx] = make_channel<int>();
  int next_in = 0, next_out = 0;
  for (int round = 0; round < 50; ++round) {
    // Each round sends two values more than it takes, so 100 are left for the final drain.
    for (int i = 0; i < 7 + round; ++i) tx.send(next_in++);
    for (int i = 0; i < 5 + round; ++i) ASSERT_EQ(*rx.recv(), next_out++);
  }
  while (next_out < next_in) ASSERT_EQ(rx.try_recv().value(), next_out++);
}

TEST(Channel, SendToDroppedReceiverFailsQuietly) {
  auto [tx, rx] = make_channel<int>();
  EXPECT_TRUE(tx.receiver_alive());
  { auto drop = std::move(rx); }
  EXPECT_FALSE(tx.send(1));
  EXPECT_FALSE(tx.receiver_alive());
}

TEST(Channel, BlockedReceiverWakesWhenLastSenderGoes) {
  auto [tx, rx] = make_channel<int>();
  std::thread t([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(10ms);
    auto drop = std::move(tx);
  });
  EXPECT_FALSE(rx.recv().has_value());
  t.join();
}

}  // namespace
}  // namespace tessarine::util
