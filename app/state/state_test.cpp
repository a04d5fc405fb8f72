/*
 * Drives the application state through its public commands, with a fake handle, recorder and
 * recognizer in place of the devices, and checks what is left in the queue, the notices, the tray,
 * the log and on disk. Commands return before their work is done, so a test waits for the
 * background job before it reads results. Gates in the recorder hold a start or a stop half way,
 * which makes the states in between observable. Options and the settings file are read when the
 * state is created, so a test that changes either calls create() again before its first command.
 * Tray updates are posted to a main loop that the test must run itself.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/logging/logging.h"
#include "app/logging/owned_thread.h"
#include "testing/state_fixture/state_fixture.h"
#include "app/state/jobs.h"
#include "app/state/processing.h"
#include "app/state/status.h"
#include "app/state/tray.h"
#include "app/state/models_thread.h"
#include "testing/no_threads/no_threads.h"

namespace tessarine::state::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using recognizer::Segment;

// True for the canonical lower-case text form of a version 4 UUID. The length is checked first,
// which keeps the fixed indexes below in range.
bool is_uuid_v4(const std::string& s) {
  if (s.size() != 36) return false;
  // The hyphens must stand at 8, 13, 18 and 23, and the other places must hold hex digits that are
  // not upper case. The casts matter because the character functions are undefined for negative
  // char values.
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(s[i])) ||
               std::isupper(static_cast<unsigned char>(s[i]))) {
      return false;
    }
  }
  // Index 14, the first character of the third group, is the version digit. Index 19, the first of
  // the fourth group, carries the variant bits and so can be 8, 9, a or b.
  return s[14] == '4' && std::string("89ab").find(s[19]) != std::string::npos;
}

// --- creation --------------------------------------------------------------

TEST(AppStateCreate, DataDirectoryFailures) {
  // A handle without a home directory leaves no place for the data, and create returns that as an
  // error value instead of throwing.
  auto no_home = std::make_shared<FakeHandle>(std::nullopt);
  auto r = AppState::create(no_home, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no home directory");

  const fs::path root = test_files::fresh_dir("create");
  test_files::write_file(root / "file", "x");
  // The data directory is asked for below a regular file, so making it fails whatever rights the
  // test runs with. A directory without write permission would not stop a privileged user.
  auto blocked = std::make_shared<FakeHandle>(root / "file" / "data");
  r = AppState::create(blocked, {});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), HasSubstr("Not a directory"));
}

// The fixture has already created a state with the models present, and the first half checks that
// one. The second half changes the settings file, the models and the environment option, then
// creates again to see each of them picked up.
TEST_F(StateTest, CreateFillsTheFields) {
  EXPECT_TRUE(fs::is_directory(data_));
  // Private to the user, whatever the umask.
  EXPECT_EQ(fs::status(data_).permissions() & fs::perms::mask,
            fs::perms::owner_all);
  // Creation works out the recordings path but does not make the folder, so code that lists
  // recordings has to cope with its absence.
  EXPECT_FALSE(fs::exists(data_ / "recordings"));
  EXPECT_EQ(state_->queue_path, data_ / "queue.sqlite");
  EXPECT_EQ(state_->settings().path(), data_ / "settings.json");
  EXPECT_EQ(state_->recordings_dir, data_ / "recordings");
  EXPECT_EQ(state_->models().dir(), data_ / "models");
  EXPECT_EQ(state_->models().recognizer(), recognizer_);
  EXPECT_EQ(
      models::to_json(state_->models().snapshot()),
      json::Json::parse(
          R"({"error":null,"percent":100,"state":"ready","step":"Модели готовы"})"));
  EXPECT_EQ(state_->settings().get(), Settings{});
  EXPECT_FALSE(state_->sign_in().pending());
  EXPECT_EQ(state_->sign_in().link_state_cell()->load(), 0);

  // Settings on disk, models missing, the models folder from the variable.
  test_files::write_file(data_ / "settings.json",
                         R"({"base_url":"https://x","account_name":"A"})");
  // With the models absent, no recognizer may be installed and the phase must stay missing,
  // although the fixture still has a fake recognizer to hand.
  models_present_ = false;
  options_.models_env = root_ / "env-models";
  create();
  EXPECT_EQ(state_->models().dir(), root_ / "env-models");
  EXPECT_EQ(state_->models().recognizer(), nullptr);
  EXPECT_EQ(
      models::to_json(state_->models().snapshot()),
      json::Json::parse(
          R"({"error":null,"percent":0,"state":"missing","step":"Модели распознавания не загружены"})"));
  // The file names two keys. The others take their defaults, here no client id, "auto" for the
  // microphone and "ask" for detection.
  EXPECT_EQ(state_->settings().get(),
            (Settings{"https://x", "A", std::nullopt, "auto", "ask"}));
  EXPECT_EQ(settings_reply_text(get_settings(*state_)),
            R"({"base_url":"https://x","account_name":"A","client_id":null,"mic_device":"auto","auto_detect":"ask"})");
}

// --- the recorder thread ----------------------------------------------------

TEST_F(StateTest, RecorderThreadReplies) {
  // Commands go straight to the recorder thread, past the start and stop jobs, so its own replies
  // can be checked. Each command carries the sending end of a fresh slot, and the test waits on
  // the other end.
  auto send = [&](Cmd cmd) { return state_->recording().send(std::move(cmd)); };
  {
    // A stop with nothing running must still be answered. If it were dropped, the requester would
    // wait for its whole timeout.
    auto [tx, rx] = make_reply_slot<StopReply>();
    ASSERT_TRUE(send(StopCmd{std::move(tx), false}));
    auto reply = rx.wait(std::chrono::seconds(20));
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, std::unexpected(std::string("запись не идёт")));
  }
  // Set before the first start, because the denied microphone is expected to produce a warning for
  // each capture that does start.
  recorder_.set_mic_state(recorder::MicState::denied());
  {
    auto [tx, rx] = make_reply_slot<StartReply>();
    ASSERT_TRUE(send(StartCmd{"one", root_ / "one", "builtin", std::move(tx)}));
    auto reply = rx.wait(std::chrono::seconds(20));
    ASSERT_TRUE(reply && *reply);
  }
  {
    // The second start is refused while the first capture goes on. The recorder's single start and
    // its one microphone, "builtin", show that the refused command never reached the device.
    auto [tx, rx] = make_reply_slot<StartReply>();
    ASSERT_TRUE(send(StartCmd{"two", root_ / "two", "auto", std::move(tx)}));
    auto reply = rx.wait(std::chrono::seconds(20));
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, std::unexpected(std::string("запись уже идёт")));
  }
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
    // The receiving end is destroyed before the command is sent, so the recorder thread cannot
    // hand over its reply. It then has to stop the capture it has just started, since nobody else
    // knows of it.
    auto [tx, rx] = make_reply_slot<StartReply>();
    { auto gave_up = std::move(rx); }
    ASSERT_TRUE(send(StartCmd{"three", root_ / "three", "auto", std::move(tx)}));
  }
  // The recorder thread removes the directory after the capture's stop
  // has returned.
  EXPECT_TRUE(wait_until([&] {
    return recorder_.stops() == 2 && !fs::exists(root_ / "three");
  }));
  EXPECT_FALSE(recorder_.running());
  auto lines = log_->lines();
  // Three start commands were sent, and the refused one is logged too. The microphone warning
  // below appears twice, not three times, because the refused start opened no capture.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "INFO recorder: start requested"), 3);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "INFO recorder: stop requested"), 2);
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "WARN recorder warning: Нет доступа к микрофону — "
                       "записывается только звук системы. Разрешите его в "
                       "системных настройках"),
            2);
}

// An exception out of the capture ends the recorder thread, and requests must then fail promptly
// with a channel error instead of hanging. The two starts below meet the dead thread at different
// points.
TEST_F(StateTest, RecorderThreadThatDiesClosesItsChannels) {
  options_.start_capture = [](const fs::path&, const std::string&)
      -> std::expected<std::unique_ptr<Capture>, std::string> {
    throw std::runtime_error("capture exploded");
  };
  // The throwing capture is an option, so the state is made again to use it.
  create();
  start_recording(handle_, std::nullopt);
  ASSERT_TRUE(settle());
  // The first command was accepted, and its reply slot was destroyed as the thread unwound. The
  // requester therefore sees a closed slot, not a timeout.
  EXPECT_EQ(last_error(), "channel is empty and sending half is closed");
  // The log is polled because the requester may wake before the panic line has been written.
  EXPECT_TRUE(wait_until([&] {
    for (const auto& l : log_->lines()) {
      if (l.find("PANIC in thread") != std::string::npos &&
          l.find("capture exploded") != std::string::npos) {
        return true;
      }
    }
    return false;
  }));
  // By now the thread's command channel is closed, so this start fails while sending and never
  // gets as far as waiting for a reply.
  start_recording(handle_, std::nullopt);
  ASSERT_TRUE(settle());
  EXPECT_EQ(last_error(), "sending on a closed channel");
  EXPECT_FALSE(state_->recording().current());
}

// A slot carries at most one value and ends in one of three ways: delivered, timed out, or closed
// by a sender that went away. Both ends must agree on which it was, because a refused sender has
// to clean up what it made.
TEST(ReplySlot, LateReplyIsRefusedOnceTheRequesterGaveUp) {
  auto [tx, rx] = make_reply_slot<int>();
  // Nobody sends, so the wait runs out after a millisecond. From then on the slot refuses
  // delivery, even though the receiving end still exists.
  auto r = rx.wait(std::chrono::milliseconds(1));
  EXPECT_EQ(r, std::unexpected(ReplyError::kTimeout));
  EXPECT_FALSE(tx.deliver(1));

  auto [tx2, rx2] = make_reply_slot<int>();
  EXPECT_TRUE(tx2.deliver(7));
  // A value that is already there is taken even with a wait of zero, so an expired deadline does
  // not discard a reply that was in time.
  EXPECT_EQ(rx2.wait(std::chrono::milliseconds(0)), 7);

  // Destroying the sender without a delivery ends the wait with kClosed, which the requester can
  // tell apart from a slow reply.
  auto [tx3, rx3] = make_reply_slot<int>();
  { auto gone = std::move(tx3); }
  EXPECT_EQ(rx3.wait(std::chrono::seconds(5)),
            std::unexpected(ReplyError::kClosed));

  // Racing a delivery against the deadline: the value is either taken by
  // the requester or refused to the sender, never lost in between.
  for (int i = 0; i < 200; ++i) {
    auto [t, r2] = make_reply_slot<int>();
    std::atomic<bool> delivered{false};
    std::thread server([&, t = std::move(t)]() mutable {
      delivered = t.deliver(i);
    });
    // The wait is about as short as starting a thread takes, so over 200 rounds either side may
    // win.
    auto got = r2.wait(std::chrono::microseconds(50));
    // Joining first makes sure the server has stored its result. Without it, the comparison could
    // read the initial false while a delivery was still under way.
    server.join();
    EXPECT_EQ(got.has_value(), delivered.load()) << i;
  }
}

// --- start and stop ---------------------------------------------------------

TEST_F(StateTest, StartThenStopStoresTheTranscript) {
  // The recognizer's answers are given by file name, one for each track, so the stored transcript
  // can be checked for speaker and time.
  recognizer_->answer("mic.wav", std::vector<Segment>{{"привет", std::nullopt, 0.5, 1.0}});
  recognizer_->answer("system.wav",
                      std::vector<Segment>{{"здравствуйте", std::nullopt, 0.0, 2.0}});
  // Both levels are well above the silence threshold, which is why no hints are expected at the
  // end.
  recorder_.set_report(report_with(0.1f, 0.1f));
  // The file must exist before create() reads it. Its microphone, "USB", is later expected in the
  // recorder's list of microphones.
  test_files::write_file(data_ / "settings.json",
                         R"({"base_url":"","account_name":"","mic_device":"USB"})");
  create();

  const int events_before = handle_->events();
  // The held start keeps the job unfinished, so busy can be seen both right after the command
  // returns and once the recorder is really waiting.
  recorder_.hold_start();
  start_recording(handle_, std::nullopt);
  EXPECT_EQ(state_->recording().busy(), Busy::kStarting);
  ASSERT_TRUE(wait_until([&] { return recorder_.waiting(); }));
  EXPECT_EQ(state_->recording().busy(), Busy::kStarting);
  recorder_.release_start();
  ASSERT_TRUE(settle());
  EXPECT_GE(handle_->events(), events_before + 2);
  EXPECT_EQ(last_error(), "<none>");
  auto cur = state_->recording().current();
  ASSERT_TRUE(cur);
  EXPECT_TRUE(is_uuid_v4(cur->id)) << cur->id;
  EXPECT_EQ(cur->title, "Запись встречи");
  EXPECT_EQ(recorder_.mics(), std::vector<std::string>{"USB"});
  // The capture's directory is named after the recording's id. The same id is the key of the
  // session row, which ties the audio on disk to its place in the queue.
  EXPECT_EQ(recorder_.dirs(), std::vector<fs::path>{data_ / "recordings" / cur->id});
  auto list = sessions();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].client_uuid, cur->id);
  EXPECT_EQ(list[0].source, "macos");
  EXPECT_EQ(list[0].state, "recording");
  EXPECT_EQ(list[0].started_at_ms, cur->started_ms);
  // The tray update waits in the main loop's queue, so the icon has no calls to show until the
  // test runs what was posted.
  EXPECT_TRUE(handle_->run_posted_until(
      [&] { return handle_->items.texts().size() == 1; }));
  EXPECT_THAT(handle_->icon.calls(),
              ElementsAre("image recording", "template 0",
                          "tooltip Идёт запись встречи"));

  stop_recording(handle_);
  ASSERT_TRUE(settle());
  EXPECT_EQ(last_error(), "<none>");
  EXPECT_FALSE(state_->recording().current());
  // Once the transcript is stored the audio is no longer needed, and the whole recording directory
  // goes. The existing row moves from recording to queued, so there is still one session.
  EXPECT_FALSE(fs::exists(data_ / "recordings" / cur->id));
  list = sessions();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].state, "queued");
  auto transcript = queue().transcript(cur->id);
  ASSERT_TRUE(transcript);
  // The segments of both tracks are merged in order of start time. The system segment was
  // recognised at 0.0 to 2.0 and is stored at 0.25 to 2.25, shifted onto the common time line,
  // while the microphone segment keeps 0.5 to 1.0.
  EXPECT_EQ(json::dump(json::Json(*transcript)),
            R"([{"end":2.25,"speaker":"remote-0","start":0.25,"text":"здравствуйте"},{"end":1.0,"speaker":"me","start":0.5,"text":"привет"}])");
  EXPECT_TRUE(state_->notices().hints().empty());
  EXPECT_THAT(recognizer_->calls(), ElementsAre("mic.wav", "system.wav"));
  EXPECT_TRUE(handle_->run_posted_until(
      [&] { return handle_->items.texts().size() == 2; }));
  // The menu item names what a click will do next, so it offers to stop while recording and to
  // start once stopped.
  EXPECT_THAT(handle_->items.texts(),
              ElementsAre("Остановить запись", "Начать запись"));
  EXPECT_TRUE(log_->contains("INFO start recording: begin"));
  EXPECT_TRUE(log_->contains("INFO start recording: done"));
  EXPECT_TRUE(log_->contains("INFO stop recording: done"));
  {
    std::lock_guard l(notes_mu_);
    EXPECT_TRUE(notifications_.empty());  // no announcement from the window
  }
}

// No title and an empty one both give the default. Other text is stored unchanged, and the spaces
// around it in the last case show that nothing is trimmed.
TEST_F(StateTest, TitlesAreKeptAsGiven) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "Запись встречи"},
      {"", "Запись встречи"},
      {"  Планёрка  ", "  Планёрка  "},
  };
  // Each round stops its recording and waits for that, because a start is ignored while another
  // recording is current.
  for (const auto& [given, want] : cases) {
    start_recording(handle_, given);
    ASSERT_TRUE(settle());
    auto cur = state_->recording().current();
    ASSERT_TRUE(cur) << last_error();
    EXPECT_EQ(cur->title, want);
    // The newest session comes first in the list, so index 0 is the one this round has made.
    EXPECT_EQ(sessions()[0].title, want);
    stop_recording(handle_);
    ASSERT_TRUE(settle());
  }
}

// A refused request must be silent: no event, no error and no second capture. Refusal is tested
// first while a start is in progress and then with a recording current.
TEST_F(StateTest, RequestsAreRefusedWhileBusyOrRecording) {
  recorder_.hold_start();
  start_recording(handle_, "first");
  ASSERT_TRUE(wait_until([&] { return recorder_.waiting(); }));
  const int events = handle_->events();
  // The job is held inside the recorder, so busy is still set and all three kinds of request have
  // to turn back. The unchanged event count shows that none of them started a job.
  start_recording(handle_, "second");
  stop_recording(handle_);
  toggle_recording(handle_);
  EXPECT_EQ(state_->recording().busy(), Busy::kStarting);
  EXPECT_EQ(handle_->events(), events);
  recorder_.release_start();
  // The event count is compared next, so the first job must have finished completely. The title
  // then proves that none of the refused requests was merely postponed.
  ASSERT_TRUE(quiet());
  EXPECT_EQ(handle_->events(), events + 1);  // the job's closing event
  ASSERT_TRUE(state_->recording().current());
  EXPECT_EQ(state_->recording().current()->title, "first");

  // With a recording current, a start changes nothing and sets no error.
  const int events2 = handle_->events();
  start_recording(handle_, "third");
  // Checked without waiting, because the refusal is decided inside the call and no job takes busy
  // even for a moment.
  EXPECT_FALSE(state_->recording().busy());
  EXPECT_EQ(handle_->events(), events2);
  EXPECT_EQ(last_error(), "<none>");
  EXPECT_EQ(recorder_.starts(), 1);
  EXPECT_EQ(sessions().size(), 1u);
}

// The stop fails before it reaches the recorder, the tray or the queue. Even the database file is
// not created, so refusing costs nothing on disk.
TEST_F(StateTest, StopWithoutRecordingTouchesNothing) {
  stop_recording(handle_);
  ASSERT_TRUE(settle());
  EXPECT_EQ(last_error(), "запись не идёт");
  EXPECT_TRUE(log_->contains("ERROR stop recording: failed: запись не идёт"));
  EXPECT_FALSE(log_->contains("INFO recorder: stop requested"));
  EXPECT_EQ(handle_->run_posted(), 0);
  EXPECT_FALSE(fs::exists(data_ / "queue.sqlite"));
}

TEST_F(StateTest, StartFailuresLeaveNoCapture) {
  // The capture refuses.
  recorder_.fail_start("nothing is recording: no device");
  start_recording(handle_, std::nullopt);
  ASSERT_TRUE(settle());
  EXPECT_EQ(last_error(), "nothing is recording: no device");
  EXPECT_FALSE(state_->recording().current());
  EXPECT_EQ(handle_->run_posted(), 0);
  recorder_.fail_start(std::nullopt);

  // The session row cannot be written: the capture is stopped and its
  // directory removed before the job fails.
  fs::create_directories(data_ / "queue.sqlite");
  start_recording(handle_, std::nullopt);
  ASSERT_TRUE(settle());
  EXPECT_THAT(last_error(), HasSubstr("unable to open database file"));
  EXPECT_FALSE(state_->recording().current());
  EXPECT_FALSE(recorder_.running());
  // The recorder lists one directory, that of the second attempt, since the first never started a
  // capture. It must be gone although the capture did start.
  ASSERT_EQ(recorder_.dirs().size(), 1u);
  EXPECT_FALSE(fs::exists(recorder_.dirs()[0]));
  EXPECT_EQ(handle_->run_posted(), 0);  // the tray was not touched
  fs::remove(data_ / "queue.sqlite");

  // The next start works: the recorder thread holds nothing.
  start_recording(handle_, std::nullopt);
  ASSERT_TRUE(settle());
  EXPECT_EQ(last_error(), "<none>");
  EXPECT_TRUE(state_->recording().current());
  stop_recording(handle_);
}

// When the start's deadline passes, the requester gives up while the recorder is still opening the
// device. The capture that comes up later belongs to nobody, so the recorder thread has to stop
// it.
TEST_F(StateTest, StartTimeOutStopsTheLateCapture) {
  options_.start_timeout = std::chrono::milliseconds(50);
  create();
  recorder_.hold_start();
  start_recording(handle_, std::nullopt);
  // Busy clears after about 50 ms, while the recorder is still held. The user can see the error
  // then, without waiting for the device.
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
  // The session row is written after the recorder has confirmed the start, so a start that timed
  // out leaves none behind.
  EXPECT_TRUE(sessions().empty());
}

// A stop that takes too long gives busy back and reports a warning, but the recording is not given
// up. When the recorder answers at last, its report goes through the usual processing.
TEST_F(StateTest, LateStopReplyIsProcessedLikeAnInTimeOne) {
  options_.stop_timeout = std::chrono::milliseconds(50);
  recorder_.set_report(report_with(0.1f, 0.1f));
  create();
  start_recording(handle_, std::nullopt);
  ASSERT_TRUE(settle());
  const std::string id = state_->recording().current()->id;
  recorder_.hold_stop();
  stop_recording(handle_);
  ASSERT_TRUE(wait_until([&] { return !state_->recording().busy(); }));
  EXPECT_EQ(last_error(),
            "Не удалось остановить запись вовремя: звук остался на диске");
  EXPECT_FALSE(state_->recording().current());
  // Between the timeout and the late reply the row still says recording, although no recording is
  // current any more.
  EXPECT_EQ(sessions()[0].state, "recording");
  recorder_.release_stop();
  ASSERT_TRUE(wait_until([&] { return sessions()[0].state == "queued"; }));
  ASSERT_TRUE(settle());
  // One transcript part is stored, so the late reply has been processed once and not a second
  // time.
  EXPECT_EQ(queue().parts_count(id).value_or(-1), 1);
  EXPECT_FALSE(fs::exists(data_ / "recordings" / id));
  // The audio is no longer on disk: the warning has ended.
  EXPECT_EQ(last_error(), "<none>");
}

TEST_F(StateTest, ThreadThatCannotStartIsFatalAndFreesBusy) {
  // The thread-safe style runs the test program again for the child process, because forking a
  // process that already has other threads can leave locks held for good.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!::tessarine::testing::refuse_new_threads()) std::_Exit(99);
        auto direct =
            logging::spawn_owned(state_->workers.jobs, "test", [](std::stop_token) {});
        if (direct || direct.error() != "failed to spawn thread") std::_Exit(2);
        try {
          start_recording(handle_, std::nullopt);
        } catch (const logging::Panic& p) {
          // Busy was taken before the spawn was tried, so the failing path has to release it as
          // well as raise the panic.
          const bool ok = std::string(p.what()) == "failed to spawn thread" &&
                          !state_->recording().busy();
          std::_Exit(ok ? 0 : 3);
        }
        std::_Exit(4);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(StateTest, JobPanicIsAnInternalError) {
  // Busy is taken by hand, as a start would do, because run_job is called directly here. It runs
  // on the test's own thread, so its results can be read as soon as it returns.
  state_->recording().take_busy(Busy::kStarting);
  run_job(handle_, state_, "start recording",
          []() -> std::expected<void, std::string> {
            logging::panic("boom");
          });
  // A panic does not leave run_job. It becomes the last error behind a fixed prefix, and busy is
  // released just as after an ordinary end.
  EXPECT_EQ(last_error(), "Внутренняя ошибка: boom");
  EXPECT_FALSE(state_->recording().busy());
  EXPECT_TRUE(log_->contains("ERROR start recording: panic: boom"));
  // A plain exception gets the same treatment as a panic, and the newer message replaces the older
  // one.
  run_job(handle_, state_, "stop recording",
          []() -> std::expected<void, std::string> {
            throw std::runtime_error("plain");
          });
  EXPECT_EQ(last_error(), "Внутренняя ошибка: plain");
}

// A start from the tray happens without the window in view, so it also sends a notification. The
// same start from the window is shown above to send none.
TEST_F(StateTest, TrayAndDetectionStartsAnnounce) {
  toggle_recording(handle_);
  ASSERT_TRUE(settle());
  ASSERT_TRUE(state_->recording().current());
  EXPECT_EQ(state_->recording().current()->title, "Запись встречи");
  // The wait is separate because the notification need not have arrived when the job settles. The
  // list is read under its mutex, as it may be filled from another thread.
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard l(notes_mu_);
    return notifications_.size() == 1;
  }));
  {
    std::lock_guard l(notes_mu_);
    EXPECT_EQ(notifications_[0],
              "Идёт запись встречи|Предупредите участников. Фразу для них "
              "можно скопировать в окне приложения.");
  }
  // The toggle decides by whether a recording is current, so the second call ends what the first
  // one began.
  toggle_recording(handle_);  // now a stop
  ASSERT_TRUE(settle());
  EXPECT_FALSE(state_->recording().current());
  EXPECT_EQ(recorder_.stops(), 1);
}

// --- processing -------------------------------------------------------------

TEST_F(StateTest, ProcessingFailures) {
  // With normal levels, whatever goes wrong here comes from recognition or from the stop, not from
  // the tracks.
  recorder_.set_report(report_with(0.1f, 0.1f));
  state_->notices().set_hints({{"mic", "old"}});
  recognizer_->answer("mic.wav", std::unexpected(std::string("bad audio")));
  start_recording(handle_, std::nullopt);
  ASSERT_TRUE(settle());
  // The start has cleared the hints set above, so they are set again. Otherwise the check below
  // could not show that a failed processing leaves hints alone.
  state_->notices().set_hints({{"mic", "old"}});
  const std::string id = state_->recording().current()->id;
  stop_recording(handle_);
  ASSERT_TRUE(settle());
  EXPECT_EQ(last_error(), "распознавание: bad audio");
  // The microphone track is recognised first. Its failure ends the processing, and the system
  // track is not tried.
  EXPECT_THAT(recognizer_->calls(), ElementsAre("mic.wav"));
  EXPECT_EQ(state_->notices().hints(), (std::vector<Hint>{{"mic", "old"}}));
  // The audio stays on disk, but no report is written next to it. Reprocessing needs that report,
  // so it will not pick up a recording whose recognition has failed here.
  EXPECT_TRUE(fs::exists(data_ / "recordings" / id));
  EXPECT_FALSE(fs::exists(data_ / "recordings" / id / "report.json"));
  auto list = sessions();
  EXPECT_EQ(list[0].state, "error");
  EXPECT_EQ(list[0].last_error, "распознавание: bad audio");
  // No part has been stored, so there is no half-finished transcript that could be sent.
  EXPECT_EQ(queue().parts_count(id).value_or(-1), 0);

  // A stop answered with an error is recorded the same way.
  recorder_.fail_stop("collect failed");
  start_recording(handle_, std::nullopt);
  ASSERT_TRUE(settle());
  const std::string id2 = state_->recording().current()->id;
  stop_recording(handle_);
  ASSERT_TRUE(settle());
  EXPECT_EQ(last_error(), "collect failed");
  EXPECT_EQ(sessions()[0].client_uuid, id2);
  EXPECT_EQ(sessions()[0].last_error, "collect failed");
  // Both stops in this test ended in a failure, and yet the job is logged as done. The failure
  // belongs to the session and is recorded there, while the stop itself was carried out.
  EXPECT_TRUE(log_->contains("INFO stop recording: done"));
}

TEST_F(StateTest, EmptyTracksAreStoredWithoutTheRecognizer) {
  capture::SessionReport r = report_with(0.1f, 0.1f);
  // Two ways for a track to be empty: the microphone has no track at all, and the system track
  // exists with zero samples. Both must be handled before the recognizer is asked.
  r.mic.reset();
  r.system->samples = 0;
  recorder_.set_report(r);
  start_recording(handle_, std::nullopt);
  ASSERT_TRUE(settle());
  const std::string id = state_->recording().current()->id;
  stop_recording(handle_);
  ASSERT_TRUE(settle());
  EXPECT_TRUE(recognizer_->calls().empty());
  auto q = queue();
  // The empty result is stored as a part with no segments, so the session still goes on to be
  // queued and its directory is removed.
  EXPECT_EQ(q.unsent_parts(id).value()[0].payload, R"({"segments":[]})");
  EXPECT_EQ(sessions()[0].state, "queued");
  EXPECT_FALSE(fs::exists(data_ / "recordings" / id));
}

// Warnings come first in the order given, then microphone silence, then system silence. A level
// counts as silent when it is strictly below 1e-5, so 1e-5 itself gives no hint and 9.99e-6 does.
TEST(Hints, OrderAndThreshold) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::string mic_text =
      "Микрофон записал тишину: вас в записи не слышно. Проверьте разрешение "
      "«Микрофон» и выбранное устройство в настройках приложения.";
  const std::string sys_text =
      "В записи не слышно собеседников. Если шёл звонок, проверьте, что его "
      "звук идёт на устройство вывода по умолчанию: настройки звука системы, "
      "«Вывод».";
  struct Case {
    const char* name;
    std::vector<std::string> warnings;
    std::optional<float> mic_rms, system_rms;  // none: no track
    std::vector<Hint> want;
  };
  // NaN gives no hint because a comparison with it is false. A missing track gives none either,
  // since there is no level to judge.
  const Case cases[] = {
      {"normal levels", {}, 0.1f, 0.1f, {}},
      {"mic at the threshold", {}, 1e-5f, 0.1f, {}},
      {"mic silent", {}, 0.0f, 0.1f, {{"mic", mic_text}}},
      {"mic NaN", {}, nan, nan, {}},
      {"system just below", {}, 0.1f, 9.99e-6f, {{"system_audio", sys_text}}},
      {"no tracks", {}, std::nullopt, std::nullopt, {}},
      {"two warnings and silent system",
       {"w1", "w2"},
       std::nullopt,
       0.0f,
       {{"mic", "w1"}, {"mic", "w2"}, {"system_audio", sys_text}}},
      {"everything", {"w"}, 0.0f, 0.0f,
       {{"mic", "w"}, {"mic", mic_text}, {"system_audio", sys_text}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture::SessionReport r;
    // A track is added to the report if the case gives a level for it. Without one the optional
    // stays empty, which is different from a track with level zero.
    if (c.mic_rms) r.mic = capture::TrackReport{.file = "mic.wav", .rms = *c.mic_rms};
    if (c.system_rms) {
      r.system = capture::TrackReport{.file = "system.wav", .rms = *c.system_rms};
    }
    EXPECT_EQ(hints_for(c.warnings, r), c.want);
  }
  EXPECT_EQ(json::dump(to_json(Hint{"mic", "t"})), R"({"pane":"mic","text":"t"})");
}

TEST_F(StateTest, HintsAfterProcessingAndDismiss) {
  // The microphone is both denied and silent. The two facts give separate hints, the warning ahead
  // of the one drawn from the level.
  recorder_.set_report(report_with(0.0f, 0.1f));
  recorder_.set_mic_state(recorder::MicState::denied());
  start_recording(handle_, std::nullopt);
  ASSERT_TRUE(settle());
  stop_recording(handle_);
  // The number of events is compared around the dismissal, so no event of the stop may still be on
  // its way.
  ASSERT_TRUE(quiet());
  auto hints = state_->notices().hints();
  ASSERT_EQ(hints.size(), 2u);
  EXPECT_EQ(hints[0].pane, "mic");
  EXPECT_THAT(hints[0].text, HasSubstr("Нет доступа к микрофону"));
  EXPECT_THAT(hints[1].text, HasSubstr("Микрофон записал тишину"));
  const int events = handle_->events();
  // Dismissing sends one event, which tells the window to read the status again.
  dismiss_hints(handle_, *state_);
  EXPECT_TRUE(state_->notices().hints().empty());
  EXPECT_EQ(handle_->events(), events + 1);
  EXPECT_EQ(get_status(*state_)["hints"], json::Json::array());
  // A new start clears the hints and the error.
  state_->notices().set_hints({{"mic", "x"}});
  state_->notices().set_error("old");
  start_recording(handle_, std::nullopt);
  // Checked before the job has settled, because the start clears old hints within the call and not
  // at the end of the job.
  EXPECT_TRUE(state_->notices().hints().empty());
  ASSERT_TRUE(settle());
  EXPECT_EQ(last_error(), "<none>");
  stop_recording(handle_);
}

TEST_F(StateTest, WithoutModelsTheRecordingWaitsAndIsReprocessed) {
  // Without models a stop cannot recognise anything. The recording has to survive on disk until a
  // download is done and then pass through the queue as if nothing had happened.
  models_present_ = false;
  recorder_.set_report(report_with(0.1f, 0.1f));
  recognizer_->answer("mic.wav", std::vector<Segment>{{"раз", std::nullopt, 0.0, 1.0}});
  int downloads = 0;
  // The fake download reports its last step and succeeds at once. It counts its calls, so a
  // repeated request can be told from an ignored one.
  options_.download_models = [&](const fs::path& dir, const models::Progress& p)
      -> std::expected<void, std::string> {
    ++downloads;
    EXPECT_EQ(dir, data_ / "models");
    p(100, "Модели готовы");
    return {};
  };
  create();
  start_recording(handle_, std::nullopt);
  ASSERT_TRUE(settle());
  const std::string id = state_->recording().current()->id;
  stop_recording(handle_);
  ASSERT_TRUE(settle());
  const fs::path dir = data_ / "recordings" / id;
  EXPECT_EQ(last_error(),
            "модели распознавания ещё не загружены; запись сохранена на диске");
  // The report is what makes later processing possible, as it holds the track data that only the
  // stop reply carried. It is written in the compact form, byte for byte.
  EXPECT_EQ(test_files::read_file(dir / "report.json"),
            capture::to_compact_text(report_with(0.1f, 0.1f)));
  auto list = sessions();
  EXPECT_EQ(list[0].state, "error");
  // Even a time far in the future finds nothing due, so the uploader cannot take a session that
  // has no transcript yet.
  EXPECT_EQ(queue().due(std::numeric_limits<std::int64_t>::max() - 1)->size(), 0u);

  // A finished download installs the recognizer, marks the models ready and then processes the
  // waiting recordings. The directory's removal is the visible end of that chain.
  start_models_download(handle_);
  ASSERT_TRUE(wait_until([&] { return !fs::exists(dir); }));
  ASSERT_TRUE(settle());
  EXPECT_EQ(downloads, 1);
  EXPECT_EQ(state_->models().recognizer(), recognizer_);
  EXPECT_EQ(state_->models().snapshot().phase, models::Phase::kReady);
  list = sessions();
  EXPECT_EQ(list[0].state, "queued");
  EXPECT_EQ(list[0].last_error, std::nullopt);
  // Asking at time 0 shows that the earlier error has left no delay on the session.
  auto due = queue().due(0);
  ASSERT_TRUE(due);
  ASSERT_EQ(due->size(), 1u);  // the uploader takes it without a retry
  EXPECT_EQ((*due)[0].client_uuid, id);
  // Ready: a second request does nothing.
  start_models_download(handle_);
  EXPECT_EQ(downloads, 1);
}

TEST_F(StateTest, ReprocessingTakesOnlyWaitingRecordings) {
  const fs::path rec = data_ / "recordings";
  auto q = queue();
  // Makes a recording as a stop without models would leave it: a session row and a directory of
  // the same name with its report inside.
  auto put = [&](const std::string& id, const capture::SessionReport& r) {
    ASSERT_TRUE(q.create_session(id, "T", "macos", 1));
    fs::create_directories(rec / id);
    ASSERT_TRUE(capture::write_compact(r, rec / id / "report.json"));
  };
  capture::SessionReport good = report_with(0.1f, 0.1f);
  capture::SessionReport escaping = good;
  // Track files must be plain names inside the recording's own directory. One name here climbs out
  // of it and the other goes down into a subfolder.
  escaping.mic->file = "../../secret.wav";
  escaping.system->file = "sub/system.wav";
  fs::create_directories(rec);
  put("good", good);
  put("escaping", escaping);
  put("running", good);
  put("busy", good);
  // Three things that are not waiting recordings: a directory without a report, one whose report
  // is not valid JSON, and a file that is not a directory.
  fs::create_directories(rec / "no-report");
  test_files::write_file(rec / "broken" / "report.json", "{");
  test_files::write_file(rec / "stray-file", "x");
  // These two have complete reports but are in use, one as the current recording and the other as
  // already being transcribed. Taking either would process it twice or remove audio still being
  // written.
  state_->recording().set_current(Current{"running", "T", {}, 1});
  state_->recording().add_transcribing("busy");

  reprocess_pending(handle_);
  // Two calls in all, the two tracks of "good". No other entry in the folder has reached the
  // recognizer.
  EXPECT_THAT(recognizer_->calls(), ElementsAre("mic.wav", "system.wav"));
  EXPECT_FALSE(fs::exists(rec / "good"));
  EXPECT_FALSE(fs::exists(rec / "escaping"));  // both tracks taken as missing
  EXPECT_EQ(q.unsent_parts("escaping").value()[0].payload, R"({"segments":[]})");
  EXPECT_TRUE(fs::exists(rec / "running" / "report.json"));
  EXPECT_TRUE(fs::exists(rec / "busy" / "report.json"));
  EXPECT_TRUE(fs::exists(rec / "no-report"));
  EXPECT_TRUE(fs::exists(rec / "broken"));
  // Reprocessing marks a recording as transcribing while it works on it. The set must be back to
  // what the test put there.
  EXPECT_EQ(state_->recording().transcribing(), std::set<std::string>{"busy"});
  (void)state_->recording().take_current();
  // With both marks gone, "running" and "busy" count as waiting, and the next pass takes them.
  state_->recording().remove_transcribing("busy");

  // A failure is logged and recorded, without last_error.
  recognizer_->answer("mic.wav", std::unexpected(std::string("bad")));
  // One failing recording does not end the pass, as the two log lines show. The user asked for
  // nothing here, so the failure goes to the log and the session row but not to the status.
  reprocess_pending(handle_);
  EXPECT_TRUE(log_->contains("ERROR повторное распознавание running: распознавание: bad"));
  EXPECT_TRUE(log_->contains("ERROR повторное распознавание busy: распознавание: bad"));
  EXPECT_EQ(last_error(), "<none>");
  for (const auto& s : sessions()) {
    if (s.client_uuid == "running" || s.client_uuid == "busy") {
      EXPECT_EQ(s.state, "error");
      EXPECT_EQ(s.last_error, "распознавание: bad");
    }
  }
  // Without a recordings folder nothing happens.
  fs::remove_all(rec);
  reprocess_pending(handle_);
}

// --- status -----------------------------------------------------------------

TEST_F(StateTest, StatusKeys) {
  // The window relies on this set of keys, so they must be present even when they have no value.
  // The list is in alphabetical order because the JSON object keeps its keys sorted.
  const std::vector<std::string> keys = {
      "account", "asr_ready", "base_url", "busy", "hints", "last_error",
      "logged_in", "login_pending", "mic_denied", "models", "needs_login",
      "offline", "recording", "started_ms", "title", "transcribing",
      "warnings"};
  auto idle = get_status(*state_);
  std::vector<std::string> got;
  for (const auto& [k, v] : idle.items()) got.push_back(k);
  EXPECT_EQ(got, keys);
  // The exact text also fixes how absent values look: null for a title or an error, and an empty
  // array for hints and warnings.
  EXPECT_EQ(json::dump(idle),
            R"({"account":null,"asr_ready":true,"base_url":"","busy":null,"hints":[],"last_error":null,"logged_in":false,"login_pending":false,"mic_denied":false,"models":{"error":null,"percent":100,"state":"ready","step":"Модели готовы"},"needs_login":false,"offline":false,"recording":false,"started_ms":null,"title":null,"transcribing":[],"warnings":[]})");

  auto q = queue();
  // Two sessions have failed for want of a login, and one of them is then marked finished. This
  // lets the cases below tell an open failure from a settled one.
  ASSERT_TRUE(q.create_session("login", "T", "macos", 1));
  ASSERT_TRUE(q.record_failure("login", "login required", 0, false));
  ASSERT_TRUE(q.create_session("done", "T", "macos", 2));
  ASSERT_TRUE(q.record_failure("done", "login required", 0, false));
  ASSERT_TRUE(q.mark_finished("done"));
  oauth::Tokens tokens{.access_token = "a", .token_endpoint = "https://t/token",
                       .client_id = "c"};

  struct Case {
    const char* name;
    std::function<void()> setup;
    json::Json want;  // the keys that matter here
  };
  // The cases run in order and build on one another. Tokens saved in one are still there in the
  // next, so moving or removing a case changes what the later ones mean.
  const Case cases[] = {
      {"settings name without tokens",
       [&] {
         // The account name can come from the settings alone. The open session that wants a login
         // does not yet set needs_login, because no tokens are stored.
         state_->settings().replace({"", "Иван", {}, "", ""});
       },
       {{"account", "Иван"}, {"logged_in", false}, {"needs_login", false}}},
      {"tokens with empty account and a settings name",
       [&] {
         // An empty account in the tokens falls back to the name in the settings. With tokens
         // stored, the open session now makes needs_login true.
         tokens.account = "";
         ASSERT_TRUE(tokens_->save(tokens));
       },
       {{"account", "Иван"}, {"logged_in", true}, {"needs_login", true}}},
      {"tokens with empty account and no name",
       [&] { state_->settings().replace({}); },
       {{"account", nullptr}, {"logged_in", true}}},
      {"tokens' account wins",
       [&] {
         // Once the tokens name an account, it is shown even though the settings hold another
         // name.
         tokens.account = "ivan@erp";
         ASSERT_TRUE(tokens_->save(tokens));
         state_->settings().replace({"", "Иван", {}, "", ""});
       },
       {{"account", "ivan@erp"}}},
      {"only a done session with login required",
       [&] { ASSERT_TRUE(q.mark_finished("login")); },
       {{"needs_login", false}}},
      {"offline needs an address",
       [&] { state_->sign_in().link_state_cell()->store(2); },
       {{"offline", false}}},
      {"offline with an address",
       [&] {
         // The link state was already set by the case before, where the address was empty and
         // offline stayed false. Adding the address is what turns it to true.
         state_->settings().replace({"https://erp", "", {}, "", ""});
       },
       {{"offline", true}, {"base_url", "https://erp"}}},
      {"busy, error, pending sign-in, transcribing",
       [&] {
         // Several independent parts are changed at once, and each has to appear under its own
         // key. Removing the recognizer is enough to make asr_ready false, although the models'
         // phase is still ready.
         state_->recording().take_busy(Busy::kStopping);
         state_->notices().set_error("e");
         (void)state_->sign_in().begin();
         state_->recording().add_transcribing("u1");
         state_->models().set_recognizer(nullptr);
       },
       {{"busy", "stopping"},
        {"last_error", "e"},
        {"login_pending", true},
        {"transcribing", {"u1"}},
        {"asr_ready", false}}},
      {"a recording with a denied microphone",
       [&] {
         recorder::Notes notes;
         notes.started = recorder::Clock::now();
         // The microphone state is shared by pointer, so the status reads its present value and
         // not the one at the start. A denial gives both the flag and the warning text.
         notes.mic = std::make_shared<recorder::SharedMicState>();
         notes.mic->set(recorder::MicState::denied());
         state_->recording().set_current(Current{"id", "Встреча", notes, 1234});
       },
       {{"recording", true},
        {"title", "Встреча"},
        {"started_ms", 1234},
        {"mic_denied", true},
        {"warnings",
         {"Нет доступа к микрофону. Разрешите его в системных настройках"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    auto status = get_status(*state_);
    // The number of keys is checked in each case, because the cases compare just the keys they
    // name and would miss one added or dropped.
    EXPECT_EQ(status.size(), 17u);
    for (const auto& [k, v] : c.want.items()) EXPECT_EQ(status[k], v) << k;
  }
  state_->recording().clear_busy();
  state_->recording().remove_transcribing("u1");
  (void)state_->recording().take_current();

  // An unreadable queue counts as no sign-in needed.
  fs::remove(data_ / "queue.sqlite");
  // A directory in the database's place makes the queue unreadable. The status is still returned,
  // as the window needs the rest of it.
  fs::create_directories(data_ / "queue.sqlite");
  EXPECT_EQ(get_status(*state_)["needs_login"], false);
  fs::remove_all(data_ / "queue.sqlite");
}

TEST_F(StateTest, OutsideBytesInTheStatusAreValidUtf8) {
  // Error texts, titles and directory names can hold bytes from outside that are not UTF-8. The
  // status replaces them, because the JSON writer throws on invalid text and the window would then
  // get no status.
  state_->notices().set_error("cannot open /tmp/\xff\xfe: No such file");
  recorder::Notes notes;
  state_->recording().set_current(Current{"id", "title \xc3", notes, 1});
  state_->recording().add_transcribing("dir-\x80");
  auto status = get_status(*state_);
  std::string text;
  EXPECT_NO_THROW(text = status.dump());  // nlohmann's own, strict writer
  // Each bad byte becomes one replacement character, EF BF BD. The two bytes FF FE give two of
  // them, while the lone lead byte C3 and the stray byte 80 give one each.
  EXPECT_EQ(status["last_error"],
            "cannot open /tmp/\xEF\xBF\xBD\xEF\xBF\xBD: No such file");
  EXPECT_EQ(status["title"], "title \xEF\xBF\xBD");
  EXPECT_EQ(status["transcribing"][0], "dir-\xEF\xBF\xBD");
  (void)state_->recording().take_current();
  state_->recording().remove_transcribing("dir-\x80");
}

// --- tray -------------------------------------------------------------------

TEST_F(StateTest, TrayLooks) {
  // The image depends on both flags, while the tooltip and the menu text follow the recording
  // flag. The idle icon is a template image, which macOS colours to suit the menu bar, and the
  // recording icons are not.
  struct Case {
    bool recording, dark;
    std::vector<std::string> calls;
    std::string text;
  };
  const Case cases[] = {
      {true, false,
       {"image recording", "template 0", "tooltip Идёт запись встречи"},
       "Остановить запись"},
      {true, true,
       {"image recording-dark", "template 0", "tooltip Идёт запись встречи"},
       "Остановить запись"},
      {false, true,
       {"image idle", "template 1", "tooltip Кварцель Помощник"},
       "Начать запись"},
  };
  // The fake icon keeps its calls from one case to the next, so this marks where the current case
  // begins.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    dark_ = c.dark;
    apply_tray(handle_, c.recording);
    auto calls = handle_->icon.calls();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + seen, calls.end()), c.calls);
    seen = calls.size();
    EXPECT_EQ(handle_->items.texts().back(), c.text);
  }
  // Failing setters do not stop the next ones; a missing icon still
  // relabels the menu item.
  handle_->icon.fail_setters(true);
  apply_tray(handle_, false);
  // All three setters were called although each one failed. Stopping at the first failure would
  // have left an old tooltip beside a new image.
  EXPECT_EQ(handle_->icon.calls().size(), seen + 3);
  handle_->drop_tray_icon();
  // Without an icon the number of icon calls stays the same, but the menu text must still change.
  apply_tray(handle_, true);
  EXPECT_EQ(handle_->icon.calls().size(), seen + 3);
  EXPECT_EQ(handle_->items.texts().back(), "Остановить запись");
  handle_->drop_tray_items();
  apply_tray(handle_, false);
  // Five texts so far: three from the cases, one with failing setters and one without an icon. The
  // last call adds none, as its menu items are gone.
  EXPECT_EQ(handle_->items.texts().size(), 5u);
}

TEST_F(StateTest, TrayUpdatesRunInPostingOrder) {
  // The repeated value is posted again and not merged. Five requests therefore give five updates,
  // and the last one decides what the tray shows.
  for (bool r : {true, false, true, true, false}) set_tray_recording(handle_, r);
  EXPECT_TRUE(handle_->items.texts().empty());  // nothing until the main loop
  EXPECT_EQ(handle_->run_posted(), 5);
  EXPECT_THAT(handle_->items.texts(),
              ElementsAre("Остановить запись", "Начать запись",
                          "Остановить запись", "Остановить запись",
                          "Начать запись"));
  // After the main loop has closed, posting fails. That is logged as a warning and not raised,
  // since it can happen while the application is quitting.
  handle_->close_main_loop();
  set_tray_recording(handle_, true);
  EXPECT_TRUE(log_->contains("WARN tray update not scheduled: event loop closed"));
}

// --- models -----------------------------------------------------------------

TEST_F(StateTest, ModelsDownloadProgressAndFailure) {
  models_present_ = false;
  // The throttling of progress events reads this clock, so the test decides how much time passes.
  // It is atomic because threads other than the test's may use it.
  std::atomic<std::chrono::steady_clock::time_point> now{
      std::chrono::steady_clock::time_point(std::chrono::hours(1))};
  options_.steady_now = [&] { return now.load(); };
  // The download waits at its entry until `begin`, reports ten steps, then
  // waits until `go` and fails.
  std::mutex mu;
  std::condition_variable cv;
  bool begin = false, go = false;
  // -1 means that the download has not been entered yet. A real count is zero or more, which is
  // what entered() waits for.
  int events_at_entry = -1, events_during = -1;
  options_.download_models = [&](const fs::path&, const models::Progress& p)
      -> std::expected<void, std::string> {
    {
      std::unique_lock l(mu);
      // Taken before any progress is reported, so it counts just the event sent by the command
      // itself.
      events_at_entry = handle_->events();
      cv.notify_all();
      cv.wait(l, [&] { return begin; });
    }
    const int before = handle_->events();
    for (int i = 1; i <= 10; ++i) {
      // The steps report 4, 8 and so on up to 40 percent, and the clock moves 50 ms after each.
      // The ten reports thus fall between 0 and 450 ms, too close together for a second event.
      p(static_cast<std::uint8_t>(i * 4), "шаг " + std::to_string(i));
      now = now.load() + std::chrono::milliseconds(50);
    }
    std::unique_lock l(mu);
    events_during = handle_->events() - before;
    // Held here with its progress reported, so the test can look at a running download before it
    // fails.
    cv.wait(l, [&] { return go; });
    return std::unexpected(std::string("не удалось загрузить x: HTTP 404"));
  };
  auto open = [&](bool& gate) {
    {
      // The gate is changed under the mutex, so the download cannot check it and then miss the
      // notification before it starts to wait.
      std::lock_guard l(mu);
      gate = true;
    }
    cv.notify_all();
  };
  // However the test ends, the download is let go and done with these
  // locals before they go.
  struct AtExit {
    // A failed ASSERT returns from the test at once, with the download perhaps still waiting on
    // these locals. This object is declared after them and so is destroyed first, which opens the
    // gates and waits for the download to finish.
    std::function<void()> f;
    ~AtExit() { f(); }
  } release{[&] {
    open(begin);
    open(go);
    EXPECT_TRUE(wait_until([&] {
      // The state may not exist if creation failed, and then no download can be running.
      return !state_ ||
             state_->models().snapshot().phase != models::Phase::kDownloading;
    }));
  }};
  auto entered = [&] {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(20),
                       [&] { return events_at_entry >= 0; });
  };
  create();
  const int events = handle_->events();
  start_models_download(handle_);
  ASSERT_TRUE(entered());
  {
    std::lock_guard l(mu);
    EXPECT_EQ(events_at_entry, events + 1);  // the command's own event
  }
  open(begin);
  // The state takes every report, including those for which no event was sent. Throttling limits
  // the events, not what a snapshot shows.
  ASSERT_TRUE(
      wait_until([&] { return state_->models().snapshot().percent == 40; }));
  // While it runs, the command does nothing.
  download_models(handle_);
  auto m = state_->models().snapshot();
  EXPECT_EQ(m.phase, models::Phase::kDownloading);
  EXPECT_EQ(m.step, "шаг 10");
  open(go);
  ASSERT_TRUE(wait_until([&] {
    return state_->models().snapshot().phase == models::Phase::kError;
  }));
  {
    std::lock_guard l(mu);
    EXPECT_EQ(events_during, 1);  // the first report at once, then throttled
  }
  m = state_->models().snapshot();
  // A failure keeps the percent reached, 40, but replaces the last step with the failure text.
  EXPECT_EQ(m.percent, 40);
  EXPECT_EQ(m.step, "Не удалось загрузить модели распознавания");
  EXPECT_EQ(m.error, "не удалось загрузить x: HTTP 404");
  // Polled because the phase may change before the log line is written.
  EXPECT_TRUE(wait_until([&] {
    return log_->contains("ERROR загрузка моделей: не удалось загрузить x: HTTP 404");
  }));
  EXPECT_EQ(state_->models().recognizer(), nullptr);

  // Asked again: back to the first step at 0 (read while the new download
  // waits at its entry).
  {
    std::lock_guard l(mu);
    // Both gates are closed and the entry mark is reset before the second request. Otherwise the
    // new download would run straight through, and entered() would return on the old value.
    begin = go = false;
    events_at_entry = -1;
  }
  download_models(handle_);
  // Read without waiting, because the command resets the state before it returns. The old error
  // must be gone by then, or the window would show it beside the new progress.
  m = state_->models().snapshot();
  EXPECT_EQ(m.phase, models::Phase::kDownloading);
  EXPECT_EQ(m.percent, 0);
  EXPECT_EQ(m.step, "Загрузка модели распознавания речи…");
  EXPECT_EQ(m.error, std::nullopt);
  ASSERT_TRUE(entered());
  open(begin);
  open(go);
  // The second download fails in the same way. Waiting for it here ends the test with no download
  // using its locals.
  ASSERT_TRUE(wait_until([&] {
    return state_->models().snapshot().phase == models::Phase::kError;
  }));
}

}  // namespace
}  // namespace tessarine::state::testing
