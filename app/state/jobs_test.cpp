// The start and stop requests and their jobs over the scripted capture.
#include "app/state/jobs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>

#include "app/logging/logging.h"
#include "app/logging/owned_thread.h"
#include "testing/no_threads/no_threads.h"
#include "testing/state_fixture/state_fixture.h"

namespace tessarine::state::testing {
namespace {

using recognizer::Segment;
using ::testing::ElementsAre;

// Runs the start and stop requests against a scripted recorder and recognizer and checks what the
// jobs leave behind: the current recording, the queue's sessions, the tray, the last error, events
// and log lines. A request returns while its job still runs on another thread, so a test waits for
// the job's end before it reads results. Holding the recorder in a start or stop freezes a job
// midway, which makes the busy label, refused requests and time-outs observable. The job frame is
// also called directly, to see how it reports exceptions.
class JobsTest : public StateTest {};

// Accepts only the lower-case form with hyphens at 8, 13, 18 and 23. The length test comes first
// and makes every fixed index below valid.
bool is_uuid_v4(const std::string& s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(s[i])) ||
               std::isupper(static_cast<unsigned char>(s[i]))) {
      return false;
    }
  }
  // Index 14 is the version digit. Index 19 carries the variant in its top two bits, binary 10,
  // which leaves 8, 9, a or b.
  return s[14] == '4' && std::string("89ab").find(s[19]) != std::string::npos;
}

TEST_F(JobsTest, StartThenStopStoresTheTranscript) {
  recognizer_->answer("mic.wav",
                      std::vector<Segment>{{"привет", std::nullopt, 0.5, 1.0}});
  recognizer_->answer(
      "system.wav",
      std::vector<Segment>{{"здравствуйте", std::nullopt, 0.0, 2.0}});
  recorder_.set_report(report_with(0.1f, 0.1f));
  test_files::write_file(
      data_ / "settings.json",
      R"({"base_url":"","account_name":"","mic_device":"USB"})");
  create();

  const int events_before = handle_->events();
  // Set before the request, otherwise the job could pass the start before the test looks at the
  // label.
  recorder_.hold_start();
  start_recording(handle_, std::nullopt);
  // The request takes the label on the calling thread before it spawns the job, so no wait is
  // needed here.
  EXPECT_EQ(state_->recording().busy(), Busy::kStarting);
  ASSERT_TRUE(wait_until([&] { return recorder_.waiting(); }));
  EXPECT_EQ(state_->recording().busy(), Busy::kStarting);
  recorder_.release_start();
  ASSERT_TRUE(settle());
  // One event comes from the accepted request and one from the job frame when it clears the label;
  // the bound is open upwards because other steps may notify too.
  EXPECT_GE(handle_->events(), events_before + 2);
  EXPECT_EQ(last_error(), "<none>");
  auto cur = state_->recording().current();
  ASSERT_TRUE(cur);
  EXPECT_TRUE(is_uuid_v4(cur->id)) << cur->id;
  EXPECT_EQ(cur->title, "Запись встречи");
  EXPECT_EQ(recorder_.mics(), std::vector<std::string>{"USB"});
  EXPECT_EQ(recorder_.dirs(),
            std::vector<fs::path>{data_ / "recordings" / cur->id});
  auto list = sessions();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].client_uuid, cur->id);
  EXPECT_EQ(list[0].source, "macos");
  EXPECT_EQ(list[0].state, "recording");
  EXPECT_EQ(list[0].started_at_ms, cur->started_ms);
  // Tray changes arrive as posted work, so they show only once the test runs what was posted.
  EXPECT_TRUE(handle_->run_posted_until(
      [&] { return handle_->items.texts().size() == 1; }));
  EXPECT_THAT(handle_->icon.calls(),
              ElementsAre("image recording", "template 0",
                          "tooltip Идёт запись встречи"));

  stop_recording(handle_);
  ASSERT_TRUE(settle());
  EXPECT_EQ(last_error(), "<none>");
  EXPECT_FALSE(state_->recording().current());
  // By now the stop job has handed the audio to the processing, which ends with the recording's
  // directory gone.
  EXPECT_FALSE(fs::exists(data_ / "recordings" / cur->id));
  list = sessions();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].state, "queued");
  auto transcript = queue().transcript(cur->id);
  ASSERT_TRUE(transcript);
  // The system segment 0.0 to 2.0 comes out as 0.25 to 2.25, while the microphone's 0.5 to 1.0 is
  // unchanged. Lines are ordered by start time, so the remote speaker comes first although mic.wav
  // was recognized first.
  EXPECT_EQ(
      json::dump(json::Json(*transcript)),
      R"([{"end":2.25,"speaker":"remote-0","start":0.25,"text":"здравствуйте"},{"end":1.0,"speaker":"me","start":0.5,"text":"привет"}])");
  EXPECT_TRUE(state_->notices().hints().empty());
  EXPECT_THAT(recognizer_->calls(), ElementsAre("mic.wav", "system.wav"));
  EXPECT_TRUE(handle_->run_posted_until(
      [&] { return handle_->items.texts().size() == 2; }));
  EXPECT_THAT(handle_->items.texts(),
              ElementsAre("Остановить запись", "Начать запись"));
  EXPECT_TRUE(log_->contains("INFO start recording: begin"));
  EXPECT_TRUE(log_->contains("INFO start recording: done"));
  EXPECT_TRUE(log_->contains("INFO stop recording: done"));
  {
    // Announcements are shown from a thread of their own, hence the lock around the list.
    std::lock_guard l(notes_mu_);
    EXPECT_TRUE(notifications_.empty());  // no announcement from the window
  }
}

// Only a missing or empty title is replaced; surrounding spaces are kept, in the current recording
// and in the stored session alike. Each round has to stop its recording, since a start is refused
// while one is current.
TEST_F(JobsTest, TitlesAreKeptAsGiven) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "Запись встречи"},
      {"", "Запись встречи"},
      {"  Планёрка  ", "  Планёрка  "},
  };
  for (const auto& [given, want] : cases) {
    start_recording(handle_, given);
    ASSERT_TRUE(settle());
    auto cur = state_->recording().current();
    ASSERT_TRUE(cur) << last_error();
    EXPECT_EQ(cur->title, want);
    EXPECT_EQ(sessions()[0].title, want);
    stop_recording(handle_);
    ASSERT_TRUE(settle());
  }
}

TEST_F(JobsTest, RequestsAreRefusedWhileBusyOrRecording) {
  recorder_.hold_start();
  start_recording(handle_, "first");
  ASSERT_TRUE(wait_until([&] { return recorder_.waiting(); }));
  // Read while the job is held: the request's own event is already counted, the closing one is
  // not.
  const int events = handle_->events();
  start_recording(handle_, "second");
  stop_recording(handle_);
  // Nothing is current yet, so the toggle goes the start way and is refused by the busy label like
  // the other two. All three return before they notify, which keeps the event count still.
  toggle_recording(handle_);
  EXPECT_EQ(state_->recording().busy(), Busy::kStarting);
  EXPECT_EQ(handle_->events(), events);
  recorder_.release_start();
  ASSERT_TRUE(quiet());
  EXPECT_EQ(handle_->events(), events + 1);  // the job's closing event
  ASSERT_TRUE(state_->recording().current());
  EXPECT_EQ(state_->recording().current()->title, "first");

  // With a recording current, a start changes nothing and sets no error.
  const int events2 = handle_->events();
  // Refused at the check for a current recording, before the label is taken or the last error is
  // cleared.
  start_recording(handle_, "third");
  EXPECT_FALSE(state_->recording().busy());
  EXPECT_EQ(handle_->events(), events2);
  EXPECT_EQ(last_error(), "<none>");
  EXPECT_EQ(recorder_.starts(), 1);
  EXPECT_EQ(sessions().size(), 1u);
}

// The request itself is accepted, because it looks only at the busy label. The job then fails on
// finding no current recording, which comes before the tray change, the recorder and the
// processing.
TEST_F(JobsTest, StopWithoutRecordingTouchesNothing) {
  stop_recording(handle_);
  ASSERT_TRUE(settle());
  EXPECT_EQ(last_error(), "запись не идёт");
  EXPECT_TRUE(log_->contains("ERROR stop recording: failed: запись не идёт"));
  EXPECT_FALSE(log_->contains("INFO recorder: stop requested"));
  EXPECT_EQ(handle_->run_posted(), 0);
  // The queue is opened on first use, and this job fails before anything asks for it.
  EXPECT_FALSE(fs::exists(data_ / "queue.sqlite"));
}

TEST_F(JobsTest, StartFailuresLeaveNoCapture) {
  // The capture refuses.
  recorder_.fail_start("nothing is recording: no device");
  start_recording(handle_, std::nullopt);
  ASSERT_TRUE(settle());
  EXPECT_EQ(last_error(),
            "Не удалось начать запись, подробности в журнале приложения");
  EXPECT_TRUE(log_->contains(
      "ERROR recorder: the capture did not start: nothing is recording: no "
      "device"));
  EXPECT_FALSE(state_->recording().current());
  // The tray is set only after the session has been created, so a failed start posts nothing.
  EXPECT_EQ(handle_->run_posted(), 0);
  recorder_.fail_start(std::nullopt);

  // The session row cannot be written: the capture is stopped and its
  // directory removed before the job fails.
  fs::create_directories(data_ / "queue.sqlite");
  // A directory in place of the database file makes the open fail. That happens after the capture
  // has started, so the job has to discard a running capture.
  start_recording(handle_, std::nullopt);
  ASSERT_TRUE(settle());
  EXPECT_EQ(last_error(),
            "Не удалось начать запись: её не удалось внести в список записей, "
            "подробности в журнале приложения");
  EXPECT_TRUE(
      log_->contains("ERROR start recording: unable to open database file"));
  EXPECT_FALSE(state_->recording().current());
  EXPECT_FALSE(recorder_.running());
  // Two starts were requested, but the refused one added no directory to the recorder's list.
  ASSERT_EQ(recorder_.dirs().size(), 1u);
  EXPECT_FALSE(fs::exists(recorder_.dirs()[0]));
  EXPECT_EQ(handle_->run_posted(), 0);  // the tray was not touched
  // Without this the next start would fail on the same open.
  fs::remove(data_ / "queue.sqlite");

  // The next start works: the recorder thread holds nothing.
  start_recording(handle_, std::nullopt);
  ASSERT_TRUE(settle());
  EXPECT_EQ(last_error(), "<none>");
  EXPECT_TRUE(state_->recording().current());
  stop_recording(handle_);
}

// The job gives up after 50 ms while the recorder is still held inside the start. When that start
// succeeds at last, nobody wants the capture, so it must be stopped and its directory removed.
TEST_F(JobsTest, StartTimeOutStopsTheLateCapture) {
  options_.start_timeout = std::chrono::milliseconds(50);
  create();
  recorder_.hold_start();
  start_recording(handle_, std::nullopt);
  // Waits for the label alone, since the recorder stays blocked until the release below.
  ASSERT_TRUE(wait_until([&] { return !state_->recording().busy(); }));
  EXPECT_EQ(last_error(), "Не удалось начать запись: устройство не отвечает");
  EXPECT_FALSE(state_->recording().current());
  recorder_.release_start();
  // The directory goes after the capture's stop has returned.
  ASSERT_TRUE(wait_until([&] {
    return recorder_.stops() == 1 && recorder_.dirs().size() == 1 &&
           !fs::exists(recorder_.dirs()[0]);
  }));
  EXPECT_FALSE(recorder_.running());
  // The session is written only after a start in time, so the time-out leaves no row.
  EXPECT_TRUE(sessions().empty());
}

TEST_F(JobsTest, LateStopReplyIsProcessedLikeAnInTimeOne) {
  options_.stop_timeout = std::chrono::milliseconds(50);
  recorder_.set_report(report_with(0.1f, 0.1f));
  create();
  start_recording(handle_, std::nullopt);
  ASSERT_TRUE(settle());
  // Copied now, because the stop job takes the current recording before it waits for the recorder.
  const std::string id = state_->recording().current()->id;
  recorder_.hold_stop();
  stop_recording(handle_);
  ASSERT_TRUE(wait_until([&] { return !state_->recording().busy(); }));
  EXPECT_EQ(last_error(),
            "Не удалось остановить запись вовремя: звук остался на диске");
  EXPECT_FALSE(state_->recording().current());
  // The time-out ends the job before the processing starts, so the row keeps its recording state
  // until the late result arrives.
  EXPECT_EQ(sessions()[0].state, "recording");
  recorder_.release_stop();
  ASSERT_TRUE(wait_until([&] { return sessions()[0].state == "queued"; }));
  ASSERT_TRUE(settle());
  // The fallback of -1 keeps a failed query apart from a count of zero.
  EXPECT_EQ(queue().parts_count(id).value_or(-1), 1);
  EXPECT_FALSE(fs::exists(data_ / "recordings" / id));
  // The audio is no longer on disk: the warning has ended.
  EXPECT_EQ(last_error(), "<none>");
}

TEST_F(JobsTest, ThreadThatCannotStartIsFatalAndFreesBusy) {
  // This style runs the test afresh in the child process instead of forking one that already has
  // threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit code tells which step went wrong: 99 threads could not be refused, 2 the direct spawn
  // did not fail as expected, 3 a wrong panic text or a label still held, 4 no panic at all.
  EXPECT_EXIT(
      {
        if (!::tessarine::testing::refuse_new_threads()) std::_Exit(99);
        auto direct = logging::spawn_owned(state_->workers.jobs, "test",
                                           [](std::stop_token) {});
        if (direct || direct.error() != "failed to spawn thread") std::_Exit(2);
        try {
          // The label is taken before the spawn fails, so no job frame exists to clear it; the
          // request must do so itself and then panic on this thread, where it can be caught.
          start_recording(handle_, std::nullopt);
        } catch (const logging::Panic& p) {
          const bool ok = std::string(p.what()) == "failed to spawn thread" &&
                          !state_->recording().busy();
          std::_Exit(ok ? 0 : 3);
        }
        std::_Exit(4);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(JobsTest, JobPanicIsAnInternalError) {
  // The frame is called without a request here, so the label it gives back is taken by hand.
  state_->recording().take_busy(Busy::kStarting);
  run_job(handle_, state_, "start recording",
          []() -> std::expected<void, std::string> { logging::panic("boom"); });
  EXPECT_EQ(last_error(), "Внутренняя ошибка: boom");
  EXPECT_FALSE(state_->recording().busy());
  EXPECT_TRUE(log_->contains("ERROR start recording: panic: boom"));
  // An ordinary exception is reported like a panic, with its text after the same prefix.
  run_job(handle_, state_, "stop recording",
          []() -> std::expected<void, std::string> {
            throw std::runtime_error("plain");
          });
  EXPECT_EQ(last_error(), "Внутренняя ошибка: plain");
}

TEST_F(JobsTest, TrayAndDetectionStartsAnnounce) {
  toggle_recording(handle_);
  ASSERT_TRUE(settle());
  ASSERT_TRUE(state_->recording().current());
  EXPECT_EQ(state_->recording().current()->title, "Запись встречи");
  // The announcement has its own thread, so the end of the start job does not mean it has been
  // shown.
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard l(notes_mu_);
    return notifications_.size() == 1;
  }));
  {
    std::lock_guard l(notes_mu_);
    // The fixture's entry holds title and body joined by a bar.
    EXPECT_EQ(notifications_[0],
              "Идёт запись встречи|Предупредите участников. Фразу для них "
              "можно скопировать в окне приложения.");
  }
  toggle_recording(handle_);  // now a stop
  ASSERT_TRUE(settle());
  EXPECT_FALSE(state_->recording().current());
  // One stop shows that the second toggle took the stop branch and did not try another start.
  EXPECT_EQ(recorder_.stops(), 1);
}

}  // namespace
}  // namespace tessarine::state::testing
