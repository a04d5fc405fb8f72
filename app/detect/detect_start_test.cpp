#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/detect/detect_start.h"
#include "testing/state_fixture/state_fixture.h"

namespace tessarine::detect {
namespace {

using namespace std::chrono_literals;
using state::testing::wait_until;

// The detector over a real application state (fake capture, fake handle):
// the mode comes from the settings, the start and stop go through the
// state's jobs, the question through the state's tools.
class DetectStateTest : public state::testing::StateTest {
 protected:
  void SetUp() override {
    defer_create_ = true;
    StateTest::SetUp();
    options_.platform.ask_record = [this](std::string_view message) {
      std::lock_guard l(mu_);
      questions_.emplace_back(message);
      return answer_;
    };
    create();
    env_ = state_env(handle_);
    env_.processes = [this] {
      std::lock_guard l(mu_);
      return processes_;
    };
  }
  void set_mode(const std::string& mode) {
    auto s = state_->settings().get();
    s.auto_detect = mode;
    state_->settings().replace(s);
  }
  void set_processes(std::vector<inputs::InputProcess> p) {
    std::lock_guard l(mu_);
    processes_ = std::move(p);
  }
  void polls(Detector& d, int n) {
    for (int i = 0; i < n; ++i) {
      now_ += kPollInterval;
      d.poll(now_);
    }
  }

  Env env_;
  std::mutex mu_;
  std::vector<inputs::InputProcess> processes_;
  std::vector<std::string> questions_;
  bool answer_ = false;
  Detector::TimePoint now_{};
};

TEST_F(DetectStateTest, AutoStartsAndStopsThroughTheJobs) {
  set_mode("auto");
  Detector d(77, env_);
  set_processes({{"us.zoom.xos", 1234, true, true}});
  polls(d, 3);
  ASSERT_TRUE(
      wait_until([&] { return state_->recording().current().has_value(); }));
  ASSERT_TRUE(settle());
  EXPECT_EQ(state_->recording().current()->title, "Звонок: Zoom");
  // The start carried the recording announcement.
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard l(notes_mu_);
    return !notifications_.empty();
  }));
  EXPECT_TRUE(log_->contains("INFO detect: call in Zoom, mode auto"));

  polls(d, 1);
  EXPECT_TRUE(d.armed_stop());
  set_processes({});
  polls(d, 4);
  ASSERT_TRUE(
      wait_until([&] { return !state_->recording().current().has_value(); }));
  ASSERT_TRUE(settle());
  EXPECT_TRUE(
      log_->contains("INFO detect: call ended, stopping the recording"));
  EXPECT_EQ(recorder_.starts(), 1);
  EXPECT_EQ(recorder_.stops(), 1);
}

TEST_F(DetectStateTest, AskModeAndOurOwnProcess) {
  // The empty mode of empty settings asks.
  Detector d(1234, env_);
  set_processes({{"us.zoom.xos", 1234, true, true},
                 {"org.mozilla.firefox", 99, true, false}});
  polls(d, 3);
  {
    std::lock_guard l(mu_);
    EXPECT_THAT(questions_,
                ::testing::ElementsAre("Идёт звонок в Firefox. Записать встречу?"));
  }
  EXPECT_EQ(recorder_.starts(), 0);
  // A running job is seen through the state's own busy label.
  state_->recording().take_busy(state::Busy::kStopping);
  EXPECT_TRUE(env_.busy());
  state_->recording().clear_busy();
  EXPECT_FALSE(env_.busy());
  EXPECT_FALSE(env_.recording());
  EXPECT_EQ(env_.mode(), "");
}

}  // namespace
}  // namespace tessarine::detect
