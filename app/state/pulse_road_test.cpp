// One recording through the application state on the private sound server
// of scripts/test, with the real capture and the real recognizer on the
// stand-in models: a male voice plays into the speakers (system audio), then
// a female voice into the fake microphone. The stored transcript's "me"
// segments lie where the microphone voice spoke, its "remote-N" segments
// where the system voice spoke.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "app/recognizer/asr_recognizer.h"
#include "testing/state_fixture/state_fixture.h"
#include "app/state/jobs.h"
#include "app/state/status.h"
#include "testing/process/process.h"
#include "testing/require_service/require_service.h"

namespace tessarine::state::testing {
namespace {

using namespace std::chrono_literals;
namespace proc = ::tessarine::testing;

class PulseRoadTest : public StateTest {
 protected:
  PulseRoadTest() { defer_create_ = true; }
};

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
      .count();
}

TEST_F(PulseRoadTest, MicrophoneIsMeAndSystemAudioIsRemote) {
  TESS_REQUIRE_SERVICE("PULSE_SERVER");
  fs::create_directories(root_ / "tmp");
  ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
  const fs::path male = root_ / "male.wav", female = root_ / "female.wav";
  ASSERT_EQ(proc::run({"espeak-ng", "-v", "ru+m3", "-s", "150", "-w",
                       male.string(),
                       "Добрый день, меня слышно? Давайте начнём совещание."}),
            0);
  ASSERT_EQ(proc::run({"espeak-ng", "-v", "ru+f3", "-p", "70", "-s", "150",
                       "-w", female.string(),
                       "Да, слышно хорошо. Сегодня обсудим план на неделю."}),
            0);

  options_.start_capture = real_capture();
  options_.select_recognizer = [](const fs::path& dir) {
    return recognizer::select(dir, TESS_MODEL_CHECK);
  };
  options_.models_present = nullptr;
  options_.models_env = fs::path(TESS_STANDIN_MODELS);
  create();
  ASSERT_NE(state_->models().recognizer(), nullptr);

  start_recording(handle_, "Созвон");
  ASSERT_TRUE(settle());
  ASSERT_TRUE(state_->recording().current()) << last_error();
  const auto t0 = std::chrono::steady_clock::now();
  const std::string id = state_->recording().current()->id;
  EXPECT_EQ(get_status(*state_)["recording"], true);

  auto play = [](const char* sink, const fs::path& file) {
    auto child = proc::Child::start({"paplay", "-d", sink, file.string()});
    ASSERT_TRUE(child) << child.error();
    EXPECT_EQ(child->wait_for(30s), 0);
  };
  play("speakers", male);
  const double female_start = seconds_since(t0);
  play("micfeed", female);

  stop_recording(handle_);
  ASSERT_TRUE(wait_until([&] { return !state_->recording().busy(); }, 90s));
  ASSERT_TRUE(settle(180s));
  EXPECT_EQ(last_error(), "<none>");
  EXPECT_FALSE(fs::exists(data_ / "recordings" / id));
  auto list = sessions();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].state, "queued");
  EXPECT_EQ(list[0].title, "Созвон");
  auto transcript = queue().transcript(id);
  ASSERT_TRUE(transcript);
  // The sound server delays what a monitor records by its latency, so only
  // the order is compared: the system voice spoke first and was over before
  // the microphone voice began; the recording began a little before t0.
  int me = 0, remote = 0;
  double first_me = 1e9, last_remote_start = -1;
  for (const auto& seg : *transcript) {
    const std::string speaker = seg["speaker"];
    const double start = seg["start"];
    SCOPED_TRACE(json::dump(seg));
    if (speaker == "me") {
      ++me;
      first_me = std::min(first_me, start);
      EXPECT_GT(start, female_start - 0.5);
    } else {
      ++remote;
      EXPECT_THAT(speaker, ::testing::StartsWith("remote-"));
      last_remote_start = std::max(last_remote_start, start);
    }
  }
  EXPECT_LT(last_remote_start, first_me);
  EXPECT_GT(me, 0);
  EXPECT_GT(remote, 0);
  ::unsetenv("TMPDIR");
}

}  // namespace
}  // namespace tessarine::state::testing
