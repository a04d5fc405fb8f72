// The recorder thread over the scripted capture: its replies, and a thread
// that dies.
#include "app/state/recorder_thread.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "app/state/jobs.h"
#include "testing/state_fixture/state_fixture.h"

namespace tessarine::state::testing {
namespace {

class RecorderThreadTest : public StateTest {};

TEST_F(RecorderThreadTest, RecorderThreadReplies) {
  // Commands go straight to the channel here, past start_capture and stop_capture, so the raw
  // replies are seen and no current recording is set.
  auto send = [&](Cmd cmd) { return state_->recording().send(std::move(cmd)); };
  {
    auto [tx, rx] = make_reply_slot<StopReply>();
    ASSERT_TRUE(send(StopCmd{std::move(tx), false}));
    auto reply = rx.wait(std::chrono::seconds(20));
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, std::unexpected(std::string("запись не идёт")));
  }
  // Set before the starts below: the notes of both captures that do start carry the warning
  // counted at the end.
  recorder_.set_mic_state(recorder::MicState::denied());
  {
    auto [tx, rx] = make_reply_slot<StartReply>();
    ASSERT_TRUE(send(StartCmd{"one", root_ / "one", "builtin", std::move(tx)}));
    auto reply = rx.wait(std::chrono::seconds(20));
    ASSERT_TRUE(reply && *reply);
  }
  {
    auto [tx, rx] = make_reply_slot<StartReply>();
    ASSERT_TRUE(send(StartCmd{"two", root_ / "two", "auto", std::move(tx)}));
    auto reply = rx.wait(std::chrono::seconds(20));
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, std::unexpected(std::string("запись уже идёт")));
  }
  // The refused start was answered before the factory was called, so the count stays 1 and its
  // "auto" has not reached the capture.
  EXPECT_EQ(recorder_.starts(), 1);
  EXPECT_TRUE(recorder_.running());
  EXPECT_EQ(recorder_.mics(), std::vector<std::string>{"builtin"});
  {
    auto [tx, rx] = make_reply_slot<StopReply>();
    ASSERT_TRUE(send(StopCmd{std::move(tx), false}));
    auto reply = rx.wait(std::chrono::seconds(20));
    ASSERT_TRUE(reply && *reply);
  }
  EXPECT_FALSE(recorder_.running());
  // A start whose requester has gone leaves no capture running.
  {
    // The receiver dies in the inner block before the command is sent, so the delivery fails for
    // certain and does not race with a waiting requester.
    auto [tx, rx] = make_reply_slot<StartReply>();
    { auto gave_up = std::move(rx); }
    ASSERT_TRUE(
        send(StartCmd{"three", root_ / "three", "auto", std::move(tx)}));
  }
  // The recorder thread removes the directory after the capture's stop
  // has returned.
  EXPECT_TRUE(wait_until(
      [&] { return recorder_.stops() == 2 && !fs::exists(root_ / "three"); }));
  EXPECT_FALSE(recorder_.running());
  auto lines = log_->lines();
  EXPECT_EQ(
      std::count(lines.begin(), lines.end(), "INFO recorder: start requested"),
      3);
  // The refused stop and the real one. The discard of "three" stops its capture without a command,
  // so it adds to stops() but not here.
  EXPECT_EQ(
      std::count(lines.begin(), lines.end(), "INFO recorder: stop requested"),
      2);
  // From "one" and "three": warnings are logged before the reply is delivered, so even the
  // abandoned start logs its own.
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "WARN recorder warning: Нет доступа к микрофону — "
                       "записывается только звук системы. Разрешите его в "
                       "системных настройках"),
            2);
}

TEST_F(RecorderThreadTest, RecorderThreadThatDiesClosesItsChannels) {
  options_.start_capture = [](const fs::path&, const std::string&)
      -> std::expected<std::unique_ptr<Capture>, std::string> {
    // run_recorder catches nothing, so this ends the loop and destroys the pending command
    // unanswered, along with the receiver.
    throw std::runtime_error("capture exploded");
  };
  create();
  start_recording(handle_, std::nullopt);
  ASSERT_TRUE(settle());
  EXPECT_EQ(last_error(), "channel is empty and sending half is closed");
  EXPECT_TRUE(wait_until([&] {
    for (const auto& l : log_->lines()) {
      if (l.find("PANIC in thread") != std::string::npos &&
          l.find("capture exploded") != std::string::npos) {
        return true;
      }
    }
    return false;
  }));
  start_recording(handle_, std::nullopt);
  ASSERT_TRUE(settle());
  // The first start was accepted and then lost its reply; this one fails already at the send,
  // because the receiver is gone.
  EXPECT_EQ(last_error(), "sending on a closed channel");
  EXPECT_FALSE(state_->recording().current());
}

}  // namespace
}  // namespace tessarine::state::testing
