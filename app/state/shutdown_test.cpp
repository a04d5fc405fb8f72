// The program's way out over the application state: every thread stopped
// and joined, the recording stopped through the normal stop path, and a
// recording that was not yet transcribed left as it is for the next start.
#include "app/state/shutdown.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "app/state/jobs.h"
#include "app/state/models_thread.h"
#include "app/state/uploader.h"
#include "capture/report/report.h"
#include "testing/state_fixture/state_fixture.h"
#include "testing/wait/wait.h"

namespace tessarine::state::testing {
namespace {

using ::tessarine::testing::wait_until;
using ::testing::ElementsAre;

// Runs `shutdown` on a thread of the test's own and joins it when done.
class ShutdownRun {
 public:
  explicit ShutdownRun(const Handle& handle)
      : thread_([handle] { shutdown(handle); }) {}
  void join() { thread_.join(); }

 private:
  std::jthread thread_;
};

bool no_overrun(const LogLines& log) {
  for (const auto& l : log.lines()) {
    if (l.find("did not stop within") != std::string::npos ||
        l.find("did not end within") != std::string::npos) {
      return false;
    }
  }
  return true;
}

// The state a way out must leave a stopped, untranscribed recording in:
// the session open and unfailed, no part stored, the directory with its
// report kept.
void expect_left_for_next_start(const AppState& state,
                                const std::vector<queue::SessionInfo>& rows,
                                const std::string& id) {
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].client_uuid, id);
  EXPECT_EQ(rows[0].state, "recording");
  EXPECT_EQ(rows[0].last_error, std::nullopt);
  EXPECT_EQ(rows[0].parts_total, 0);
  const fs::path dir = state.recordings_dir / id;
  auto report = capture::read_report(dir / "report.json");
  EXPECT_TRUE(report) << "no report.json in " << dir;
  EXPECT_FALSE(state.notices().last_error()) << *state.notices().last_error();
  EXPECT_TRUE(state.recording().transcribing().empty());
}

class ShutdownTest : public StateTest {
 protected:
  // Records, stops, and returns the recording's id once its microphone
  // track is being transcribed, the recognizer holding it.
  std::string transcription_under_way() {
    recorder_.set_report(report_with(0.1f, 0.1f));
    start_recording(handle_, std::nullopt);
    EXPECT_TRUE(settle());
    auto cur = state_->recording().current();
    if (!cur) {
      ADD_FAILURE() << "no recording";
      return {};
    }
    recognizer_->hold();
    stop_recording(handle_);
    EXPECT_TRUE(wait_until([&] { return recognizer_->calls().size() == 1; }));
    return cur->id;
  }
};

TEST_F(ShutdownTest, AStartStillRunningIsFinishedThenStopped) {
  recorder_.set_report(report_with(0.1f, 0.1f));
  recorder_.hold_start();
  start_recording(handle_, std::nullopt);
  ASSERT_TRUE(wait_until([&] { return recorder_.waiting(); }));

  ShutdownRun run(handle_);
  ASSERT_TRUE(wait_until([&] {
    return log_->contains("INFO exit: stopping the background work");
  }));
  EXPECT_EQ(state_->recording().busy(), Busy::kStarting);
  recorder_.release_start();
  run.join();

  EXPECT_EQ(recorder_.starts(), 1);
  EXPECT_EQ(recorder_.stops(), 1);
  EXPECT_FALSE(recorder_.running());
  EXPECT_FALSE(state_->recording().current());
  ASSERT_EQ(recorder_.dirs().size(), 1u);
  const std::string id = recorder_.dirs()[0].filename().string();
  expect_left_for_next_start(*state_, sessions(), id);
  EXPECT_TRUE(recognizer_->calls().empty());
  EXPECT_TRUE(log_->contains("INFO start recording: done"));
  EXPECT_TRUE(log_->contains("INFO exit: stopping the recording"));
  EXPECT_TRUE(log_->contains("INFO stop recording: done"));
  EXPECT_TRUE(
      log_->contains("INFO processing " + id + ": left for the next start"));
  EXPECT_TRUE(no_overrun(*log_));

  // Nothing starts any more.
  begin_start(handle_, "после выхода", true);
  EXPECT_FALSE(state_->recording().busy());
  EXPECT_EQ(recorder_.starts(), 1);
}

TEST_F(ShutdownTest, ATranscriptionUnderWayIsLeftForTheNextStart) {
  const std::string id = transcription_under_way();
  ASSERT_FALSE(id.empty());

  ShutdownRun run(handle_);
  ASSERT_TRUE(wait_until([&] {
    return log_->contains("INFO exit: stopping the background work");
  }));
  recognizer_->release();
  run.join();

  // The track under way was finished, the next one never begun, and nothing
  // was stored, deleted or recorded as a failure.
  EXPECT_THAT(recognizer_->calls(), ElementsAre("mic.wav"));
  expect_left_for_next_start(*state_, sessions(), id);
  EXPECT_TRUE(
      log_->contains("INFO processing " + id + ": left for the next start"));
  EXPECT_TRUE(no_overrun(*log_));
}

TEST_F(ShutdownTest, ATranscriptionIsStoppedAtItsNextStep) {
  // A track whose transcription would not end by itself: the way out stops
  // it, and the error it then answers is no verdict on the recording.
  const std::string id = transcription_under_way();
  ASSERT_FALSE(id.empty());

  shutdown(handle_);
  EXPECT_THAT(recognizer_->calls(), ElementsAre("mic.wav"));
  expect_left_for_next_start(*state_, sessions(), id);
  EXPECT_TRUE(no_overrun(*log_));
  EXPECT_EQ(util::abandoned_threads(), 0u);
}

TEST_F(ShutdownTest, IdleThreadsWakeOnTheStopRequest) {
  // An uploader pausing for an hour and a finished models download: both
  // must end at once, well inside their bound.
  options_.sender_interval = std::chrono::hours(1);
  models_present_ = false;
  create();
  start_sender(handle_);
  start_models_download(handle_);
  shutdown(handle_);
  EXPECT_TRUE(no_overrun(*log_));
  EXPECT_EQ(state_->workers.uploader.running(), 0u);
  EXPECT_EQ(state_->workers.models.running(), 0u);
  EXPECT_TRUE(log_->contains("INFO exit: background work stopped"));
}

}  // namespace
}  // namespace tessarine::state::testing
