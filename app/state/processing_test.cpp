// The processing after a stop, the hints, and the reprocessing of the
// recordings that waited for the speech models.
#include "app/state/processing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "app/state/jobs.h"
#include "app/state/models_thread.h"
#include "app/state/status.h"
#include "testing/state_fixture/state_fixture.h"

namespace tessarine::state::testing {
namespace {

using recognizer::Segment;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Each test scripts the fake recorder and recognizer first, then starts, reads the session id
// while the recording is still current, stops, and waits with settle() before it looks at the
// queue, the folder and the notices.
class ProcessingTest : public StateTest {};

TEST_F(ProcessingTest, ProcessingFailures) {
  recorder_.set_report(report_with(0.1f, 0.1f));
  state_->notices().set_hints({{"mic", "old"}});
  recognizer_->answer("mic.wav", std::unexpected(std::string("bad audio")));
  start_recording(handle_, std::nullopt);
  ASSERT_TRUE(settle());
  // Set a second time because starting a recording clears the hints. Only hints set after the
  // start can show that a failed processing leaves them alone.
  state_->notices().set_hints({{"mic", "old"}});
  const std::string id = state_->recording().current()->id;
  stop_recording(handle_);
  ASSERT_TRUE(settle());
  EXPECT_EQ(last_error(), "распознавание: bad audio");
  // The failure on the microphone track ends the processing, so system.wav is never passed to the
  // recognizer although the report has that track too.
  EXPECT_THAT(recognizer_->calls(), ElementsAre("mic.wav"));
  EXPECT_EQ(state_->notices().hints(), (std::vector<Hint>{{"mic", "old"}}));
  EXPECT_TRUE(fs::exists(data_ / "recordings" / id));
  // The folder stays but gets no report, unlike a recording that waits for the models.
  // Reprocessing reads report.json, so it does not pick this folder up.
  EXPECT_FALSE(fs::exists(data_ / "recordings" / id / "report.json"));
  auto list = sessions();
  EXPECT_EQ(list[0].state, "error");
  EXPECT_EQ(list[0].last_error, "распознавание: bad audio");
  // The fallback of -1 keeps a failed count query from passing as zero parts.
  EXPECT_EQ(queue().parts_count(id).value_or(-1), 0);

  // A stop answered with an error is recorded the same way.
  recorder_.fail_stop("collect failed");
  start_recording(handle_, std::nullopt);
  ASSERT_TRUE(settle());
  const std::string id2 = state_->recording().current()->id;
  stop_recording(handle_);
  ASSERT_TRUE(settle());
  EXPECT_EQ(last_error(), "collect failed");
  // The list puts the newest session first, so index 0 is now the second recording and no longer
  // the one checked above.
  EXPECT_EQ(sessions()[0].client_uuid, id2);
  EXPECT_EQ(sessions()[0].last_error, "collect failed");
  EXPECT_TRUE(log_->contains("INFO stop recording: done"));
}

TEST_F(ProcessingTest, EmptyTracksAreStoredWithoutTheRecognizer) {
  capture::SessionReport r = report_with(0.1f, 0.1f);
  // Two kinds of empty track are covered: the microphone has no track at all, while the system
  // track exists with zero samples.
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
  // An empty transcript is still stored as a part. That lets the session reach "queued" and its
  // folder be removed like that of any finished recording.
  EXPECT_EQ(q.unsent_parts(id).value()[0].payload, R"({"segments":[]})");
  EXPECT_EQ(sessions()[0].state, "queued");
  EXPECT_FALSE(fs::exists(data_ / "recordings" / id));
}

// The queue file replaced by another one while the recording ran (a restored
// backup): its transcript is stored nowhere, its folder stays on disk with
// the report, the window says so, and the old file keeps the session as it
// was.
TEST_F(ProcessingTest, ASessionNoLongerInTheQueueKeepsItsRecording) {
  recorder_.set_report(report_with(0.1f, 0.1f));
  start_recording(handle_, std::nullopt);
  ASSERT_TRUE(settle());
  const std::string id = state_->recording().current()->id;
  const fs::path path = state_->queue_path;
  const fs::path old = data_ / "old.sqlite";
  const fs::path backup = data_ / "backup.sqlite";
  // Opening creates an empty queue file at the backup path. The connection is a temporary, closed
  // before the file is renamed below.
  ASSERT_TRUE(queue::Queue::open(backup));
  // The hard link must come before the rename: it gives the old file a second name, so it survives
  // being replaced and can be opened again for the last checks.
  fs::create_hard_link(path, old);
  fs::rename(backup, path);
  stop_recording(handle_);
  ASSERT_TRUE(settle());
  const fs::path dir = data_ / "recordings" / id;
  EXPECT_EQ(last_error(), std::string(kNotInQueue) + dir.string());
  EXPECT_TRUE(fs::exists(dir / "report.json"));
  // This reads through the original path, which now names the empty backup. The stop must not have
  // created a session row there.
  EXPECT_TRUE(sessions().empty());
  EXPECT_EQ(queue().parts_count(id).value_or(-1), 0);
  auto kept = queue::Queue::open(old);
  ASSERT_TRUE(kept);
  auto rows = kept->list_sessions();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].state, "recording");
  EXPECT_EQ(kept->parts_count(id).value_or(-1), 0);
}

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
    // An unset level leaves the track out of the report, which is different from a level of 0.0f,
    // a track that is present but silent.
    std::optional<float> mic_rms, system_rms;  // none: no track
    std::vector<Hint> want;
  };
  // The limit is exclusive: a level of exactly 1e-5f gives no hint, while 9.99e-6f does. NaN gives
  // none either, as every ordered comparison with it is false. Warnings come first, in their given
  // order and under the "mic" pane even without a microphone track; then microphone silence, then
  // system silence.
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
      {"everything",
       {"w"},
       0.0f,
       0.0f,
       {{"mic", "w"}, {"mic", mic_text}, {"system_audio", sys_text}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture::SessionReport r;
    if (c.mic_rms)
      r.mic = capture::TrackReport{.file = "mic.wav", .rms = *c.mic_rms};
    if (c.system_rms) {
      r.system =
          capture::TrackReport{.file = "system.wav", .rms = *c.system_rms};
    }
    EXPECT_EQ(hints_for(c.warnings, r), c.want);
  }
  EXPECT_EQ(json::dump(to_json(Hint{"mic", "t"})),
            R"({"pane":"mic","text":"t"})");
}

TEST_F(ProcessingTest, HintsAfterProcessingAndDismiss) {
  recorder_.set_report(report_with(0.0f, 0.1f));
  recorder_.set_mic_state(recorder::MicState::denied());
  start_recording(handle_, std::nullopt);
  ASSERT_TRUE(settle());
  stop_recording(handle_);
  ASSERT_TRUE(quiet());
  auto hints = state_->notices().hints();
  ASSERT_EQ(hints.size(), 2u);
  EXPECT_EQ(hints[0].pane, "mic");
  EXPECT_THAT(hints[0].text, HasSubstr("Нет доступа к микрофону"));
  EXPECT_THAT(hints[1].text, HasSubstr("Микрофон записал тишину"));
  // Counted right before the dismissal, so that the check below sees exactly the one event it
  // emits.
  const int events = handle_->events();
  dismiss_hints(handle_, *state_);
  EXPECT_TRUE(state_->notices().hints().empty());
  EXPECT_EQ(handle_->events(), events + 1);
  // With no hints the status still carries the key, as an empty array and not as null.
  EXPECT_EQ(get_status(*state_)["hints"], json::Json::array());
  // A new start clears the hints and the error.
  state_->notices().set_hints({{"mic", "x"}});
  state_->notices().set_error("old");
  start_recording(handle_, std::nullopt);
  // Checked before settle() on purpose: the hints are already gone when start_recording returns,
  // not at some later point in the background work.
  EXPECT_TRUE(state_->notices().hints().empty());
  ASSERT_TRUE(settle());
  EXPECT_EQ(last_error(), "<none>");
  stop_recording(handle_);
}

TEST_F(ProcessingTest, WithoutModelsTheRecordingWaitsAndIsReprocessed) {
  models_present_ = false;
  recorder_.set_report(report_with(0.1f, 0.1f));
  recognizer_->answer("mic.wav",
                      std::vector<Segment>{{"раз", std::nullopt, 0.0, 1.0}});
  int downloads = 0;
  options_.download_models =
      [&](const fs::path& dir,
          const models::Progress& p) -> std::expected<void, std::string> {
    ++downloads;
    EXPECT_EQ(dir, data_ / "models");
    p(100, "Модели готовы");
    return {};
  };
  // Called after the options are filled in, so that the state is built with the download function
  // above.
  create();
  start_recording(handle_, std::nullopt);
  ASSERT_TRUE(settle());
  const std::string id = state_->recording().current()->id;
  stop_recording(handle_);
  ASSERT_TRUE(settle());
  const fs::path dir = data_ / "recordings" / id;
  EXPECT_EQ(last_error(),
            "модели распознавания ещё не загружены; запись сохранена на диске");
  // The saved report is what reprocessing later reads back, so it must hold the whole session
  // report in compact form.
  EXPECT_EQ(test_files::read_file(dir / "report.json"),
            capture::to_compact_text(report_with(0.1f, 0.1f)));
  auto list = sessions();
  EXPECT_EQ(list[0].state, "error");
  // Even at a time near the largest possible one nothing is due, so the uploader cannot take a
  // session that has no transcript yet.
  EXPECT_EQ(queue().due(std::numeric_limits<std::int64_t>::max() - 1)->size(),
            0u);

  start_models_download(handle_);
  // No further call is made for the recording: the finished download itself starts the
  // reprocessing, and the removed folder shows that it succeeded.
  ASSERT_TRUE(wait_until([&] { return !fs::exists(dir); }));
  ASSERT_TRUE(settle());
  EXPECT_EQ(downloads, 1);
  EXPECT_EQ(state_->models().recognizer(), recognizer_);
  EXPECT_EQ(state_->models().snapshot().phase, models::Phase::kReady);
  list = sessions();
  EXPECT_EQ(list[0].state, "queued");
  EXPECT_EQ(list[0].last_error, std::nullopt);
  auto due = queue().due(0);
  ASSERT_TRUE(due);
  ASSERT_EQ(due->size(), 1u);  // the uploader takes it without a retry
  EXPECT_EQ((*due)[0].client_uuid, id);
  // Ready: a second request does nothing.
  start_models_download(handle_);
  EXPECT_EQ(downloads, 1);
}

TEST_F(ProcessingTest, ReprocessingTakesOnlyWaitingRecordings) {
  const fs::path rec = data_ / "recordings";
  auto q = queue();
  // Builds what a waiting recording consists of: a session row in the queue and a folder of the
  // same name with a readable report.
  auto put = [&](const std::string& id, const capture::SessionReport& r) {
    ASSERT_TRUE(q.create_session(id, "T", "macos", 1));
    fs::create_directories(rec / id);
    ASSERT_TRUE(capture::write_compact(r, rec / id / "report.json"));
  };
  capture::SessionReport good = report_with(0.1f, 0.1f);
  capture::SessionReport escaping = good;
  escaping.mic->file = "../../secret.wav";
  // This path stays inside the recording's folder and is refused all the same: a track file has to
  // be a plain name without directories.
  escaping.system->file = "sub/system.wav";
  fs::create_directories(rec);
  put("good", good);
  put("escaping", escaping);
  put("running", good);
  put("busy", good);
  fs::create_directories(rec / "no-report");
  test_files::write_file(rec / "broken" / "report.json", "{");
  test_files::write_file(rec / "stray-file", "x");
  // "running" and "busy" have valid reports like "good"; only these two marks, as the current
  // recording and as one being transcribed, keep them from being taken.
  state_->recording().set_current(Current{"running", "T", {}, 1});
  state_->recording().add_transcribing("busy");

  reprocess_pending(handle_);
  // One pair of calls, from "good" alone. The checks follow without settle() because
  // reprocess_pending does its work before it returns.
  EXPECT_THAT(recognizer_->calls(), ElementsAre("mic.wav", "system.wav"));
  EXPECT_FALSE(fs::exists(rec / "good"));
  EXPECT_FALSE(fs::exists(rec / "escaping"));  // both tracks taken as missing
  EXPECT_EQ(q.unsent_parts("escaping").value()[0].payload,
            R"({"segments":[]})");
  EXPECT_TRUE(fs::exists(rec / "running" / "report.json"));
  EXPECT_TRUE(fs::exists(rec / "busy" / "report.json"));
  EXPECT_TRUE(fs::exists(rec / "no-report"));
  EXPECT_TRUE(fs::exists(rec / "broken"));
  EXPECT_EQ(state_->recording().transcribing(), std::set<std::string>{"busy"});
  (void)state_->recording().take_current();
  // With both marks removed, the two recordings count as waiting, and the next pass takes them.
  state_->recording().remove_transcribing("busy");

  // A failure is logged and recorded, without last_error.
  recognizer_->answer("mic.wav", std::unexpected(std::string("bad")));
  // The single scripted answer serves both recordings, and the failure of one does not keep the
  // other from being tried.
  reprocess_pending(handle_);
  EXPECT_TRUE(log_->contains(
      "ERROR повторное распознавание running: распознавание: bad"));
  EXPECT_TRUE(
      log_->contains("ERROR повторное распознавание busy: распознавание: bad"));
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

}  // namespace
}  // namespace tessarine::state::testing
