#include "app/detect/detect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "core/util/log.h"

namespace tessarine::detect {
namespace {

using inputs::InputProcess;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(AppName, TableRowsAndFallbacks) {
  struct Case {
    std::string id;
    std::string name;
  } cases[] = {
      {"com.apple.Safari.SafeBrowsing", "Safari"},
      {"US.ZOOM.xos", "Zoom"},
      {"us.zoom.xos", "Zoom"},
      {"x.y.meeting", "meeting"},
      {"Teams.EXE", "Microsoft Teams"},
      {"foo.exe", "foo"},
      {"Custom.EXE", "Custom"},
      {".exe", ""},
      {"ends.with.", ""},
      {"nodot", "nodot"},
      {"com.microsoft.teams2", "Microsoft Teams"},
      {"ms-teams.exe", "Microsoft Teams"},
      {"MSTeams_8wekyb3d8bbwe", "Microsoft Teams"},
      {"com.tinyspeck.slackmacgap", "Slack"},
      {"ru.keepcoder.Telegram", "Telegram"},
      {"com.hnc.Discord", "Discord"},
      {"com.skype.skype", "Skype"},
      {"com.google.Chrome.helper", "Chrome"},
      {"org.mozilla.firefox", "Firefox"},
      {"com.microsoft.edgemac", "Edge"},
      {"com.yandex.desktop.yandex-browser", "Яндекс Браузер"},
      {"browser.exe", "Яндекс Браузер"},
      {"com.brave.Browser", "Brave"},
      {"opera.exe", "Opera"},
      {"vivaldi.exe", "Vivaldi"},
      // Binary names the sound server reports for programs without an id.
      {"pw-record", "pw-record"},
      {"parec", "parec"},
  };
  for (const auto& c : cases) EXPECT_EQ(app_name(c.id), c.name) << c.id;
}

TEST(Ignored, PrefixesInAnyCase) {
  struct Case {
    std::string id;
    bool ignored;
  } cases[] = {
      {"", true},
      {"ru.kvartsel.tessarine", true},
      {"RU.Kvartsel.Tessarine.helper", true},
      {"com.apple.siri.x", true},
      {"COM.APPLE.VOICEMEMOS", true},
      {"com.apple.audio.coreaudiod", true},
      {"tessarine.exe", true},
      {"Microsoft.WindowsSoundRecorder_8w", true},
      // U+0130 lower-cases to "i" and a combining dot.
      {"com.apple.sir\xC4\xB0", true},
      {"com.apple", false},
      {"us.zoom.xos", false},
      {"ru.kvartsel", false},
      {" ru.kvartsel.tessarine", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ignored(c.id), c.ignored) << c.id;
  // KELVIN SIGN lower-cases to "k", so it matches a prefix with a "k".
  EXPECT_EQ(app_name("ru.\xE2\x84\xAA" "eepcoder.Telegram"), "Telegram");
}

TEST(CurrentCall, OwnPidIgnoredInputAndTracked) {
  std::vector<InputProcess> list = {
      {"us.zoom.xos", 100, true, false},  // our own pid
      {"", 7, true, true},                // no identifier
      {"ru.kvartsel.tessarine", 8, true, false},
      {"com.google.Chrome", 9, false, true},  // output only
      {"org.mozilla.firefox", 10, true, false},
  };
  EXPECT_EQ(current_call(list, 100, std::nullopt), "Firefox");
  // The followed program keeps only its output: still the call.
  EXPECT_EQ(current_call(list, 100, std::string("Chrome")), "Chrome");
  // The followed program is gone: the first other one with input.
  EXPECT_EQ(current_call(list, 100, std::string("Slack")), "Firefox");
  list.pop_back();
  EXPECT_EQ(current_call(list, 100, std::nullopt), std::nullopt);
  // Our own pid with any identifier is never a call.
  EXPECT_EQ(current_call({{"us.zoom.xos", 100, true, true}}, 100,
                         std::string("Zoom")),
            std::nullopt);
  EXPECT_EQ(current_call({{"us.zoom.xos", 100, true, true}}, 101,
                         std::nullopt),
            "Zoom");
}

// A scripted world: the process list, the settings and the jobs, and a clock
// that moves by whole poll intervals.
class DetectorTest : public ::testing::Test {
 protected:
  static constexpr std::uint32_t kOwnPid = 4242;

  void SetUp() override {
    log::set_sink([this](const log::Record& r) {
      std::lock_guard lock(mu_);
      if (r.target == kLogTarget && r.level == log::Level::kInfo)
        lines_.emplace_back(r.message);
    });
  }
  void TearDown() override { log::set_sink(nullptr); }

  Env env() {
    Env e;
    e.processes = [this] { return processes_; };
    e.mode = [this] { return mode_; };
    e.recording = [this] { return recording_; };
    e.busy = [this] { return busy_; };
    e.ask = [this](const std::string& message) {
      questions_.push_back(message);
      bool answer = answers_.empty() ? false : answers_.front();
      if (!answers_.empty()) answers_.pop_front();
      return answer;
    };
    e.start = [this](const std::string& title) { starts_.push_back(title); };
    e.stop = [this] { ++stops_; };
    return e;
  }

  // One poll interval later.
  void tick() {
    now_ += kPollInterval;
    detector_.poll(now_);
  }
  void ticks(int n) {
    for (int i = 0; i < n; ++i) tick();
  }
  void call(std::string id = "us.zoom.xos", bool input = true,
            bool output = true) {
    processes_ = {{std::move(id), 31337, input, output}};
  }
  void hang_up() { processes_.clear(); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  std::vector<InputProcess> processes_;
  std::string mode_ = "ask";
  bool recording_ = false;
  bool busy_ = false;
  std::deque<bool> answers_;
  std::vector<std::string> questions_;
  std::vector<std::string> starts_;
  int stops_ = 0;
  Detector::TimePoint now_{};
  Detector detector_{kOwnPid, env()};
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(DetectorTest, AutoStartsAtTheThirdPollThatSeesTheCall) {
  mode_ = "auto";
  call();
  ticks(2);
  EXPECT_THAT(starts_, IsEmpty());
  tick();
  EXPECT_THAT(starts_, ElementsAre("Звонок: Zoom"));
  EXPECT_THAT(questions_, IsEmpty());
  EXPECT_THAT(lines(), ElementsAre("detect: call in Zoom, mode auto"));
  EXPECT_FALSE(detector_.asked());
}

TEST_F(DetectorTest, AnyModeButAutoAndOffAsks) {
  for (std::string mode : {"ask", "", "AUTO", "Off", "sometimes"}) {
    SCOPED_TRACE(mode);
    mode_ = mode;
    questions_.clear();
    starts_.clear();
    answers_ = {true};
    call("com.tinyspeck.slackmacgap");
    ticks(3);
    EXPECT_THAT(questions_,
                ElementsAre("Идёт звонок в Slack. Записать встречу?"));
    EXPECT_THAT(starts_, ElementsAre("Звонок: Slack"));
    EXPECT_FALSE(detector_.asked());
    hang_up();
    ticks(4);  // the call has ended before the next mode is tried
  }
  EXPECT_EQ(lines().back(), "detect: call in Slack, mode sometimes");
}

TEST_F(DetectorTest, DeclinedQuestionIsNotAskedAgainForTheSameCall) {
  answers_ = {false};
  call();
  ticks(3);
  ASSERT_EQ(questions_.size(), 1u);
  EXPECT_TRUE(detector_.asked());
  ticks(10);
  EXPECT_EQ(questions_.size(), 1u);
  // Missing for less than 5 s keeps the answer.
  hang_up();
  ticks(2);
  call();
  ticks(5);
  EXPECT_EQ(questions_.size(), 1u);
  // Gone for 5 whole seconds (the fourth missing poll) and back: asked
  // again at its third poll.
  hang_up();
  ticks(3);
  EXPECT_TRUE(detector_.asked());
  tick();
  EXPECT_FALSE(detector_.asked());
  call();
  ticks(2);
  EXPECT_EQ(questions_.size(), 1u);
  tick();
  EXPECT_EQ(questions_.size(), 2u);
  EXPECT_THAT(starts_, IsEmpty());
}

TEST_F(DetectorTest, OneMissingPollRestartsTheCount) {
  mode_ = "auto";
  call();
  ticks(2);
  hang_up();
  tick();
  call();
  ticks(2);
  EXPECT_THAT(starts_, IsEmpty());
  tick();
  EXPECT_THAT(starts_, ElementsAre("Звонок: Zoom"));
}

TEST_F(DetectorTest, NotACallOwnPidIgnoredOutputOnlyOrNoIdentifier) {
  mode_ = "auto";
  processes_ = {{"us.zoom.xos", kOwnPid, true, true},
                {"ru.kvartsel.tessarine", 1, true, false},
                {"com.apple.siri", 2, true, false},
                {"", 3, true, false},
                {"com.google.Chrome", 4, false, true}};
  ticks(10);
  EXPECT_THAT(starts_, IsEmpty());
  EXPECT_THAT(lines(), IsEmpty());
}

TEST_F(DetectorTest, NoStartWhileRecordingOrWhileAJobRuns) {
  mode_ = "auto";
  call();
  busy_ = true;
  ticks(5);
  EXPECT_THAT(starts_, IsEmpty());
  EXPECT_THAT(lines(), IsEmpty());
  busy_ = false;
  tick();
  EXPECT_THAT(starts_, ElementsAre("Звонок: Zoom"));
  // A refused start leaves the call: the next free poll starts again.
  tick();
  EXPECT_EQ(starts_.size(), 2u);
  recording_ = true;
  ticks(5);
  EXPECT_EQ(starts_.size(), 2u);
  EXPECT_EQ(detector_.tracked(), "Zoom");
  EXPECT_TRUE(detector_.armed_stop());
}

TEST_F(DetectorTest, StopsOnlyARecordingThatSawACall) {
  // A recording started by hand with no call is never stopped.
  recording_ = true;
  ticks(10);
  EXPECT_EQ(stops_, 0);
  EXPECT_FALSE(detector_.armed_stop());
  // A call during it arms the stop; the stop comes at the fourth poll that
  // misses it.
  call("com.microsoft.teams2");
  tick();
  EXPECT_TRUE(detector_.armed_stop());
  EXPECT_EQ(detector_.tracked(), "Microsoft Teams");
  hang_up();
  ticks(3);
  EXPECT_EQ(stops_, 0);
  tick();
  EXPECT_EQ(stops_, 1);
  EXPECT_FALSE(detector_.armed_stop());
  EXPECT_EQ(lines().back(), "detect: call ended, stopping the recording");
  // Once stopped nothing more happens while the call stays away.
  ticks(5);
  EXPECT_EQ(stops_, 1);
}

TEST_F(DetectorTest, FollowedCallOutputOnlyOrAnotherInputKeepsRecording) {
  recording_ = true;
  call("us.zoom.xos", true, true);
  tick();
  ASSERT_EQ(detector_.tracked(), "Zoom");
  // Zoom plays sound after hanging up: still present.
  call("us.zoom.xos", false, true);
  ticks(6);
  EXPECT_EQ(stops_, 0);
  // Zoom gone, but another program keeps using input: still a call.
  call("com.hnc.Discord", true, false);
  ticks(6);
  EXPECT_EQ(stops_, 0);
  EXPECT_EQ(detector_.tracked(), "Zoom");
  hang_up();
  ticks(4);
  EXPECT_EQ(stops_, 1);
}

TEST_F(DetectorTest, StopWaitsForARunningJob) {
  recording_ = true;
  call();
  tick();
  hang_up();
  busy_ = true;
  ticks(6);
  EXPECT_EQ(stops_, 0);
  EXPECT_TRUE(detector_.armed_stop());
  busy_ = false;
  tick();
  EXPECT_EQ(stops_, 1);
}

TEST_F(DetectorTest, ModeOffKeepsTheFollowedCallAndTheArmedStop) {
  recording_ = true;
  call();
  tick();
  mode_ = "off";
  hang_up();
  ticks(10);
  EXPECT_EQ(stops_, 0);
  EXPECT_EQ(detector_.tracked(), "Zoom");
  EXPECT_TRUE(detector_.armed_stop());
  // Back on: the call is missed from now on and stops after 5 s.
  mode_ = "ask";
  ticks(3);
  EXPECT_EQ(stops_, 0);
  tick();
  EXPECT_EQ(stops_, 1);
  // Nothing starts while off either.
  recording_ = false;
  mode_ = "off";
  call();
  ticks(10);
  EXPECT_THAT(starts_, IsEmpty());
  EXPECT_THAT(questions_, IsEmpty());
}

TEST_F(DetectorTest, ModeOffForOnePollForgetsADeclinedQuestion) {
  call();
  ticks(3);
  ASSERT_EQ(questions_.size(), 1u);
  mode_ = "off";
  tick();
  mode_ = "ask";
  ticks(2);
  EXPECT_EQ(questions_.size(), 1u);
  tick();
  EXPECT_EQ(questions_.size(), 2u);
}

TEST(DetectLoop, PollsAfterEveryPauseUntilThePauseEnds) {
  Detector::TimePoint now{};
  std::vector<std::chrono::milliseconds> pauses;
  std::vector<Detector::TimePoint> polled;
  int starts = 0;
  Env e;
  e.processes = [] {
    return std::vector<InputProcess>{{"us.zoom.xos", 5, true, false}};
  };
  e.mode = [&] {
    polled.push_back(now);
    return std::string("auto");
  };
  e.recording = [] { return false; };
  e.busy = [] { return false; };
  e.ask = [](const std::string&) { return false; };
  e.start = [&](const std::string&) { ++starts; };
  e.stop = [] {};
  Detector d(1, e);
  run(
      d, [&] { return now; },
      [&](std::chrono::milliseconds interval) {
        pauses.push_back(interval);
        if (pauses.size() > 3) return false;
        now += interval;
        return true;
      });
  EXPECT_THAT(pauses, ElementsAre(2000ms, 2000ms, 2000ms, 2000ms));
  EXPECT_THAT(polled,
              ElementsAre(Detector::TimePoint(2s), Detector::TimePoint(4s),
                          Detector::TimePoint(6s)));
  EXPECT_EQ(starts, 1);
}

}  // namespace
}  // namespace tessarine::detect
