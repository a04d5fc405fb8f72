// The one-answer slot between a job and the recorder thread.
#include "app/state/reply_slot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tessarine::state::testing {
namespace {

TEST(ReplySlot, LateReplyIsRefusedOnceTheRequesterGaveUp) {
  auto [tx, rx] = make_reply_slot<int>();
  auto r = rx.wait(std::chrono::milliseconds(1));
  EXPECT_EQ(r, std::unexpected(ReplyError::kTimeout));
  EXPECT_FALSE(tx.deliver(1));

  auto [tx2, rx2] = make_reply_slot<int>();
  EXPECT_TRUE(tx2.deliver(7));
  EXPECT_EQ(rx2.wait(std::chrono::milliseconds(0)), 7);

  auto [tx3, rx3] = make_reply_slot<int>();
  { auto gone = std::move(tx3); }
  EXPECT_EQ(rx3.wait(std::chrono::seconds(5)),
            std::unexpected(ReplyError::kClosed));

  // Racing a delivery against the deadline: the value is either taken by
  // the requester or refused to the sender, never lost in between.
  for (int i = 0; i < 200; ++i) {
    auto [t, r2] = make_reply_slot<int>();
    std::atomic<bool> delivered{false};
    std::thread server(
        [&, t = std::move(t)]() mutable { delivered = t.deliver(i); });
    auto got = r2.wait(std::chrono::microseconds(50));
    server.join();
    EXPECT_EQ(got.has_value(), delivered.load()) << i;
  }
}

}  // namespace
}  // namespace tessarine::state::testing
