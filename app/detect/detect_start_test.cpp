#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <fstream>

#include "app/detect/detect_start.h"
#include "app/state/shutdown.h"
#include "testing/state_fixture/state_fixture.h"

namespace tessarine::detect {
namespace {

namespace fs = std::filesystem;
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
    options_.platform.ask_record = [this](std::string_view message,
                                          std::stop_token) {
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

// The state's own record question (the desktop's dialog tool, here a
// stand-in zenity that stays until killed) asked by the detection thread:
// stopping the detection, as the program's end does, closes it at once.
class DetectPromptTest : public state::testing::StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    const fs::path bin = root_ / "bin";
    fs::create_directories(bin);
    {
      std::ofstream zenity(bin / "zenity");
      zenity << "#!/bin/sh\n"
             << "echo $$ > '" << (root_ / "zenity.tmp").string() << "'\n"
             << "mv '" << (root_ / "zenity.tmp").string() << "' '"
             << pid_file_.string() << "'\n"
             << "exec sleep 600\n";
    }
    fs::permissions(bin / "zenity", fs::perms::owner_all);
    const char* path = getenv("PATH");
    saved_path_ = path != nullptr ? path : "/usr/bin:/bin";
    setenv("PATH", (bin.string() + ":" + saved_path_).c_str(), 1);
  }
  void TearDown() override {
    StateTest::TearDown();
    setenv("PATH", saved_path_.c_str(), 1);
  }

  fs::path pid_file_ = root_ / "zenity.pid";
  std::string saved_path_;
};

TEST_F(DetectPromptTest, StoppingTheDetectionClosesAnOpenQuestion) {
  Env env = state_env(handle_);
  env.processes = [] {
    return std::vector<inputs::InputProcess>{{"us.zoom.xos", 1234, true, true}};
  };
  start(handle_, 77, std::move(env));
  // The question comes at the third poll.
  ASSERT_TRUE(wait_until([&] { return fs::exists(pid_file_); }, 60s));
  const pid_t prompt = std::stoi(test_files::read_file(pid_file_));
  ASSERT_EQ(kill(prompt, 0), 0);
  EXPECT_TRUE(log_->contains("INFO detect: call in Zoom, mode "));  // asks

  state::shutdown(handle_);
  EXPECT_EQ(state_->workers.detection.running(), 0u);
  EXPECT_EQ(kill(prompt, 0), -1) << "the question is still open";
  for (const auto& line : log_->lines()) {
    EXPECT_EQ(line.find("did not stop within"), std::string::npos) << line;
  }
  EXPECT_EQ(recorder_.starts(), 0);
}

}  // namespace
}  // namespace tessarine::detect
