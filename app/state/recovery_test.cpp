// Interrupted recordings taken up at the next start, and recordings whose
// track writers failed (a full disk).
#include "app/state/recovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "app/state/guarded.h"
#include "app/state/jobs.h"
#include "app/state/processing.h"
#include "app/state/recording_folder.h"
#include "app/state/session_commands.h"
#include "core/wav/wav_writer.h"
#include "testing/state_fixture/state_fixture.h"

namespace tessarine::state::testing {
namespace {

using recognizer::Segment;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// A track as a killed writer leaves it: `samples` of a steady level on
// disk, the header counting only the first `flushed`.
void killed_track(const fs::path& path, std::size_t samples,
                  std::size_t flushed, float level = 0.25f) {
  fs::create_directories(path.parent_path());
  std::vector<float> s(samples, level);
  auto w = wav::WavWriter::create(path, 16000);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->write(std::span(s).first(flushed)));
  ASSERT_TRUE(w->flush_header());
  ASSERT_TRUE(w->write(std::span(s).subspan(flushed)));
}

// The data size the header of a WAV file states.
std::uint32_t header_samples(const fs::path& p) {
  const std::string b = test_files::read_file(p);
  std::uint32_t n = 0;
  if (b.size() >= 44) std::memcpy(&n, b.data() + 40, 4);
  return n / 4;
}

// Runs SQL on the queue file through a connection of its own.
void exec_sql(const fs::path& db_path, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &error), SQLITE_OK)
      << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

std::optional<queue::SessionInfo> row(
    const std::vector<queue::SessionInfo>& rows, const std::string& id) {
  for (const auto& r : rows) {
    if (r.client_uuid == id) return r;
  }
  return std::nullopt;
}

class RecoveryTest : public StateTest {
 protected:
  RecoveryTest() { defer_create_ = true; }
  fs::path dir(const std::string& id) const {
    return data_ / "recordings" / id;
  }
  // An open session row, as a run that did not end its recording leaves it.
  void open_session(const std::string& id, std::int64_t started) {
    fs::create_directories(data_);
    auto q = queue::Queue::open(data_ / "queue.sqlite");
    ASSERT_TRUE(q);
    ASSERT_TRUE(q->create_session(id, "Планёрка " + id, "macos", started));
  }
  // Starts the program again on the same data folder once this run's
  // background work has ended, and takes up the interrupted recordings;
  // false when this run did not come to rest.
  bool restart() {
    if (!quiet()) return false;
    create();
    recover_interrupted(handle_);
    return true;
  }
  // The kept recordings taken up again: by a retry with the program still
  // running, or by the next start.
  bool take_up_again(bool without_restart) {
    return without_restart ? retry_all(handle_, *state_).has_value()
                           : restart();
  }
  int info_lines_about(const std::string& id) const {
    int n = 0;
    for (const auto& l : log_->lines()) {
      if (l.starts_with("INFO recovered interrupted recording " + id)) ++n;
    }
    return n;
  }
};

TEST_F(RecoveryTest, WithoutModelsTheFinishedRecordingsWaitForThem) {
  models_present_ = false;
  // Killed while recording: 3 s on disk, headers as of the last refresh.
  open_session("killed", 1'000);
  killed_track(dir("killed") / "mic.wav", 48000, 16000);
  killed_track(dir("killed") / "system.wav", 40000, 0, 0.0f);
  // Its folder is gone.
  open_session("gone", 2'000);
  // Quit in time: the files and report.json were finished by the stop.
  open_session("quit", 3'000);
  killed_track(dir("quit") / "mic.wav", 16000, 16000);
  capture::SessionReport quit_report = report_with(0.1f, 0.1f);
  quit_report.system.reset();
  ASSERT_TRUE(capture::write_compact(quit_report, dir("quit") / "report.json"));
  const std::string quit_text =
      test_files::read_file(dir("quit") / "report.json");
  // Held by a capture that still runs (here: this test).
  open_session("live", 4'000);
  killed_track(dir("live") / "mic.wav", 16000, 0);
  auto live = DirHold::take(dir("live"));
  ASSERT_TRUE(live);
  // Closed sessions are not interrupted ones.
  open_session("closed", 5'000);
  fs::create_directories(dir("closed"));
  ASSERT_TRUE(
      queue::Queue::open(data_ / "queue.sqlite")->close_session("closed"));

  create();
  // What the window is told: the taken-up recordings shown as transcribed.
  // Their background work may end before `recover_interrupted` returns, so
  // the set is read at each "state-changed", not afterwards.
  auto told = std::make_shared<Guarded<std::vector<std::set<std::string>>>>();
  handle_->watch_events([told, h = handle_.get()] {
    if (auto s = h->state()) {
      std::set<std::string> now = s->recording().transcribing();
      told->with([&](auto& sets) { sets.push_back(std::move(now)); });
    }
  });
  recover_interrupted(handle_);
  ASSERT_TRUE(settle());
  EXPECT_THAT(told->get(), Contains(UnorderedElementsAre("killed", "quit")));

  // The killed recording: finished files and a report from them.
  EXPECT_EQ(header_samples(dir("killed") / "mic.wav"), 48000u);
  EXPECT_EQ(header_samples(dir("killed") / "system.wav"), 40000u);
  auto report = capture::read_report(dir("killed") / "report.json");
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->started_unix_ms, 1'000u);
  ASSERT_TRUE(report->mic);
  EXPECT_EQ(report->mic->file, "mic.wav");
  EXPECT_EQ(report->mic->samples, 48000u);
  EXPECT_DOUBLE_EQ(report->mic->duration_s, 3.0);
  EXPECT_FLOAT_EQ(report->mic->rms, 0.25f);
  EXPECT_FLOAT_EQ(report->mic->peak, 0.25f);
  ASSERT_TRUE(report->system);
  EXPECT_EQ(report->system->samples, 40000u);
  EXPECT_EQ(report->system->rms, 0.0f);
  EXPECT_THAT(report->errors, ElementsAre(std::string(kInterruptedNote)));
  // report.json of the quit path is taken as it stands.
  EXPECT_EQ(test_files::read_file(dir("quit") / "report.json"), quit_text);

  auto rows = sessions();
  for (const char* id : {"killed", "quit"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(row(rows, id)->state, "error");
    EXPECT_EQ(row(rows, id)->last_error, std::string(kNoModels));
    EXPECT_TRUE(fs::exists(dir(id) / "report.json"));
    EXPECT_EQ(info_lines_about(id), 1);
  }
  EXPECT_EQ(row(rows, "gone")->state, "error");
  EXPECT_EQ(row(rows, "gone")->last_error, std::string(kRecordingLost));
  EXPECT_EQ(row(rows, "live")->state, "recording");
  EXPECT_FALSE(fs::exists(dir("live") / "report.json"));
  EXPECT_EQ(header_samples(dir("live") / "mic.wav"), 0u);
  EXPECT_EQ(info_lines_about("live"), 0);
  EXPECT_EQ(row(rows, "closed")->state, "queued");
  EXPECT_TRUE(fs::exists(dir("closed")));
  EXPECT_EQ(last_error(), "<none>");

  // Once the models are there the waiting ones are transcribed.
  state_->models().set_recognizer(recognizer_);
  reprocess_pending(handle_);
  ASSERT_TRUE(settle());
  EXPECT_FALSE(fs::exists(dir("killed")));
  EXPECT_FALSE(fs::exists(dir("quit")));
  EXPECT_EQ(row(sessions(), "killed")->state, "queued");
  // The live one is still left to its owner.
  EXPECT_TRUE(fs::exists(dir("live") / "mic.wav"));
}

TEST_F(RecoveryTest, WithARecognizerTheyAreTranscribedAndClosed) {
  recognizer_->answer("mic.wav",
                      std::vector<Segment>{{"да", std::nullopt, 0.0, 1.0}});
  recognizer_->answer("system.wav",
                      std::vector<Segment>{{"нет", std::nullopt, 0.0, 1.0}});
  // Killed while recording.
  open_session("killed", 1'000);
  killed_track(dir("killed") / "mic.wav", 32000, 0);
  // Killed while its tracks were transcribed: the stop had written
  // session.json, whose offsets place the tracks.
  open_session("transcribing", 2'000);
  killed_track(dir("transcribing") / "mic.wav", 16000, 16000);
  killed_track(dir("transcribing") / "system.wav", 16000, 16000);
  capture::SessionReport stopped = report_with(0.1f, 0.1f);
  stopped.system->offset_ms = 2'000;
  ASSERT_TRUE(
      capture::write_pretty(stopped, dir("transcribing") / "session.json"));

  create();
  recover_interrupted(handle_);
  ASSERT_TRUE(settle());
  for (const char* id : {"killed", "transcribing"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(fs::exists(dir(id)));
    EXPECT_EQ(row(sessions(), id)->state, "queued");
    EXPECT_EQ(info_lines_about(id), 1);
  }
  EXPECT_EQ(json::dump(json::Json(*queue().transcript("killed"))),
            R"([{"end":1.0,"speaker":"me","start":0.0,"text":"да"}])");
  EXPECT_EQ(
      json::dump(json::Json(*queue().transcript("transcribing"))),
      R"([{"end":1.0,"speaker":"me","start":0.0,"text":"да"},{"end":3.0,"speaker":"remote-0","start":2.0,"text":"нет"}])");
  EXPECT_THAT(recognizer_->calls(),
              ElementsAre("mic.wav", "mic.wav", "system.wav"));
  EXPECT_TRUE(state_->notices().hints().empty());
  EXPECT_EQ(last_error(), "<none>");
}

// The disk is full when the transcript and the failure are written: the
// recording is kept, shown stopped, and taken up again by the next start
// or by "retry all", each delivering it once.
class KeptRecordingTest : public RecoveryTest,
                          public ::testing::WithParamInterface<bool> {};

TEST_P(KeptRecordingTest, AQueueThatCouldNotBeWrittenIsTriedAgain) {
  const bool retry_without_restart = GetParam();
  recorder_.set_report(report_with(0.1f, 0.1f));
  create();
  start_recording(handle_, std::nullopt);
  ASSERT_TRUE(settle());
  const std::string id = state_->recording().current()->id;
  killed_track(dir(id) / "mic.wav", 16000, 16000);
  killed_track(dir(id) / "system.wav", 16000, 16000);
  exec_sql(state_->queue_path,
           "CREATE TRIGGER full_parts BEFORE INSERT ON parts BEGIN SELECT "
           "RAISE(FAIL, 'database or disk is full'); END;"
           "CREATE TRIGGER full_rows BEFORE UPDATE ON sessions BEGIN SELECT "
           "RAISE(FAIL, 'database or disk is full'); END;");
  stop_recording(handle_);
  ASSERT_TRUE(settle());
  // The window's text; the queue's own is in the log.
  const std::string kept =
      "Не удалось записать расшифровку на диск, запись сохранена и будет "
      "обработана снова";
  EXPECT_EQ(last_error(), kept);
  EXPECT_TRUE(log_->contains("ERROR processing " + id +
                             ": transcript not stored: database or disk is "
                             "full"));
  // The row could not be written, yet the list shows it stopped.
  EXPECT_EQ(row(sessions(), id)->state, "recording");
  auto listed = list_sessions(*state_);
  ASSERT_TRUE(listed);
  EXPECT_EQ(row(*listed, id)->state, "error");
  EXPECT_EQ(row(*listed, id)->last_error, kept);
  // The recording waits with its report for the next try.
  EXPECT_TRUE(fs::exists(dir(id) / "mic.wav"));
  EXPECT_TRUE(fs::exists(dir(id) / "report.json"));
  EXPECT_TRUE(log_->contains("ERROR processing " + id +
                             ": failure not recorded: database or disk is "
                             "full"));

  // Still full at the next start: tried, kept again, never failed for
  // good (the failure is written once the rows take updates).
  exec_sql(state_->queue_path, "DROP TRIGGER full_rows;");
  ASSERT_TRUE(restart());
  ASSERT_TRUE(settle());
  EXPECT_EQ(row(sessions(), id)->state, "error");
  EXPECT_EQ(row(sessions(), id)->last_error, kept);
  ASSERT_TRUE(queue().open_sessions());
  EXPECT_EQ(queue().open_sessions()->size(), 1u);
  EXPECT_EQ(last_error(), "<none>");
  EXPECT_THAT(recognizer_->calls(),
              ElementsAre("mic.wav", "system.wav", "mic.wav", "system.wav"));

  // Space again.
  exec_sql(state_->queue_path, "DROP TRIGGER full_parts;");
  ASSERT_TRUE(take_up_again(retry_without_restart));
  ASSERT_TRUE(settle());
  EXPECT_EQ(row(sessions(), id)->state, "queued");
  EXPECT_EQ(row(sessions(), id)->last_error, std::nullopt);
  EXPECT_EQ(row(*list_sessions(*state_), id)->state, "queued");
  EXPECT_EQ(queue().parts_count(id).value_or(-1), 1);
  EXPECT_FALSE(fs::exists(dir(id)));
  EXPECT_EQ(recognizer_->calls().size(), 6u);

  // Taken up once: another retry or start finds nothing left.
  ASSERT_TRUE(retry_all(handle_, *state_));
  ASSERT_TRUE(restart());
  ASSERT_TRUE(settle());
  EXPECT_EQ(recognizer_->calls().size(), 6u);
  EXPECT_EQ(info_lines_about(id), 2);
}

INSTANTIATE_TEST_SUITE_P(RetryOrRestart, KeptRecordingTest, ::testing::Bool());

// A report written before its tracks reached the disk names samples they
// lack: the tracks are measured again, the writer's offsets kept.
TEST_F(RecoveryTest, AReportIsCheckedAgainstItsTracks) {
  models_present_ = false;
  open_session("cut", 1'000);
  killed_track(dir("cut") / "mic.wav", 16000, 16000);
  capture::SessionReport stale = report_with(0.1f, 0.1f);
  stale.mic->samples = 48000;
  stale.mic->offset_ms = 700;
  stale.system.reset();
  ASSERT_TRUE(capture::write_compact(stale, dir("cut") / "report.json"));
  // One whose tracks hold what it names is taken as it stands.
  open_session("whole", 2'000);
  killed_track(dir("whole") / "mic.wav", 16000, 16000);
  capture::SessionReport whole = report_with(0.1f, 0.1f);
  whole.mic->samples = 16000;
  whole.system.reset();
  ASSERT_TRUE(capture::write_compact(whole, dir("whole") / "report.json"));
  const std::string whole_text =
      test_files::read_file(dir("whole") / "report.json");

  create();
  recover_interrupted(handle_);
  ASSERT_TRUE(settle());
  auto cut = capture::read_report(dir("cut") / "report.json");
  ASSERT_TRUE(cut) << cut.error();
  ASSERT_TRUE(cut->mic);
  EXPECT_EQ(cut->mic->samples, 16000u);
  EXPECT_EQ(cut->mic->offset_ms, 700u);
  EXPECT_FLOAT_EQ(cut->mic->rms, 0.25f);
  EXPECT_FALSE(cut->system);
  EXPECT_THAT(cut->errors, ElementsAre(std::string(kInterruptedNote)));
  EXPECT_EQ(test_files::read_file(dir("whole") / "report.json"), whole_text);
}

TEST(TracksHold, SamplesOnDiskAgainstTheReport) {
  const test_files::TempDir d("tracks_hold");
  killed_track(d / "mic.wav", 100, 100);
  test_files::write_file(d / "short.wav", "RIFF");
  struct Case {
    const char* name;
    std::string file;
    std::uint64_t samples;
    bool holds;
  };
  for (const Case& c : std::vector<Case>{
           {"exactly", "mic.wav", 100, true},
           {"fewer named", "mic.wav", 99, true},
           {"one more named", "mic.wav", 101, false},
           {"none named", "missing.wav", 0, true},
           {"missing file", "missing.wav", 1, false},
           {"shorter than a header", "short.wav", 1, false},
           {"outside the folder", "../mic.wav", 1, false},
       }) {
    SCOPED_TRACE(c.name);
    capture::SessionReport r;
    r.system = capture::TrackReport{};
    r.system->file = c.file;
    r.system->samples = c.samples;
    EXPECT_EQ(tracks_hold(d.path(), r), c.holds);
  }
}

// A track the report does not name is taken from its file when the capture
// kept one; a named track stays as the report gives it.
TEST(AddKeptTracks, UnnamedTracksComeFromTheirFiles) {
  const test_files::TempDir d("kept_tracks");
  killed_track(d / "mic.wav", 32000, 0);
  killed_track(d / "system.wav", 16000, 16000);
  capture::SessionReport named;
  named.system = capture::TrackReport{.file = "system.wav", .samples = 5};
  add_kept_tracks(d.path(), named);
  ASSERT_TRUE(named.mic);
  EXPECT_EQ(named.mic->samples, 32000u);  // the header said none
  EXPECT_EQ(header_samples(d / "mic.wav"), 32000u);
  EXPECT_EQ(named.system->samples, 5u);

  fs::remove(d / "mic.wav");
  capture::SessionReport none;
  add_kept_tracks(d.path(), none);
  EXPECT_FALSE(none.mic);
  ASSERT_TRUE(none.system);
  EXPECT_EQ(none.system->samples, 16000u);
}

// The hold on a recording folder tells a folder held elsewhere from one the
// system refuses.
TEST(DirHold, RefusalsAreTyped) {
  const test_files::TempDir d("hold");
  auto first = DirHold::take(d.path());
  ASSERT_TRUE(first);
  auto second = DirHold::take(d.path());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().refusal, HoldRefusal::kHeld);
  auto missing = DirHold::take(d / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().refusal, HoldRefusal::kFailed);
  EXPECT_EQ(missing.error().text, "No such file or directory");
  { auto released = std::move(*first); }
  EXPECT_TRUE(DirHold::take(d.path()));
}

// Fills the file system of `path` to the last byte with that file.
void fill_disk(const fs::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::setvbuf(f, nullptr, _IONBF, 0);
  const std::vector<char> block(4096, 'x');
  while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
  }
  while (std::fwrite(block.data(), 1, 1, f) == 1) {
  }
  std::fclose(f);
}

// On a small disk of its own (a tmpfs that full_disk_test.sh mounts and
// names in TESS_SMALL_DISK): the disk fills during a recording, the program
// is started again while it is still full, then space comes back and
// "retry all" (true) or another start (false) delivers the meeting, once.
class FullDiskTest : public RecoveryTest,
                     public ::testing::WithParamInterface<bool> {};

TEST_P(FullDiskTest, TheRecordingIsKeptUntilSpaceIsBack) {
  const char* disk = std::getenv("TESS_SMALL_DISK");
  if (disk == nullptr) GTEST_SKIP() << "runs from full_disk_test.sh";
  const bool retry_without_restart = GetParam();
  const fs::path filler = fs::path(disk) / "filler";
  fs::remove(filler);
  data_ = fs::path(disk) / (retry_without_restart ? "retry" : "restart");
  recognizer_->answer("mic.wav",
                      std::vector<Segment>{{"да", std::nullopt, 0.0, 1.0}});
  create();
  start_recording(handle_, std::nullopt);
  ASSERT_TRUE(settle());
  const std::string id = state_->recording().current()->id;
  killed_track(dir(id) / "mic.wav", 32000, 16000);
  killed_track(dir(id) / "system.wav", 32000, 16000);
  capture::SessionReport r = report_with(0.1f, 0.1f);
  r.mic->samples = r.system->samples = 32000;
  recorder_.set_report(r);
  // The queue's log and its index are on the disk from before it fills.
  ASSERT_TRUE(list_sessions(*state_));
  fill_disk(filler);

  // The writer gives up: the recording stops, and its transcript finds no
  // room either.
  recorder_.fail_track("No space left on device");
  ASSERT_TRUE(wait_until([&] { return recorder_.stops() == 1; },
                         std::chrono::seconds(5)));
  ASSERT_TRUE(settle());
  EXPECT_EQ(last_error(), kNotStored);
  auto listed = list_sessions(*state_);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(row(*listed, id)->state, "error");
  EXPECT_TRUE(fs::exists(dir(id) / "mic.wav"));

  // Started again on the still full disk: tried, and kept.
  ASSERT_TRUE(restart());
  ASSERT_TRUE(settle());
  EXPECT_TRUE(fs::exists(dir(id) / "mic.wav"));
  EXPECT_EQ(info_lines_about(id), 1);
  EXPECT_THAT(log_->lines(), ::testing::Contains(::testing::StartsWith(
                                 "ERROR interrupted recording " + id + ": " +
                                 std::string(kNotStored))));

  fs::remove(filler);
  ASSERT_TRUE(take_up_again(retry_without_restart));
  ASSERT_TRUE(settle());
  EXPECT_EQ(row(sessions(), id)->state, "queued");
  EXPECT_EQ(row(*list_sessions(*state_), id)->state, "queued");
  EXPECT_EQ(json::dump(json::Json(*queue().transcript(id))),
            R"([{"end":1.0,"speaker":"me","start":0.0,"text":"да"}])");
  EXPECT_FALSE(fs::exists(dir(id)));
  const std::size_t calls = recognizer_->calls().size();

  // Delivered once: nothing is left for another retry or start.
  ASSERT_TRUE(retry_all(handle_, *state_));
  ASSERT_TRUE(restart());
  ASSERT_TRUE(settle());
  EXPECT_EQ(recognizer_->calls().size(), calls);
  EXPECT_EQ(queue().parts_count(id).value_or(-1), 1);
}

INSTANTIATE_TEST_SUITE_P(RetryOrRestart, FullDiskTest, ::testing::Bool());

// --- failed track writers ---------------------------------------------------

TEST_F(RecoveryTest, AFailedWriterStopsTheRecordingAndWhatItWroteIsKept) {
  recognizer_->answer(
      "mic.wav", std::vector<Segment>{{"до сбоя", std::nullopt, 0.0, 1.0}});
  // At the stop the microphone writer is reported failed; its file holds
  // 2 s, its header none of them.
  capture::SessionReport r = report_with(0.1f, 0.1f);
  r.mic.reset();
  r.system->samples = 0;
  r.errors = {"mic writer: No space left on device"};
  recorder_.set_report(r);
  create();
  start_recording(handle_, std::nullopt);
  ASSERT_TRUE(settle());
  const std::string id = state_->recording().current()->id;
  killed_track(dir(id) / "mic.wav", 32000, 0);

  recorder_.fail_track("No space left on device");
  ASSERT_TRUE(wait_until([&] { return recorder_.stops() == 1; },
                         std::chrono::seconds(5)));
  ASSERT_TRUE(settle());
  EXPECT_FALSE(state_->recording().current());
  EXPECT_EQ(last_error(),
            "Запись остановлена: не удалось записать звук на диск");
  EXPECT_TRUE(
      log_->contains("ERROR recorder: a track writer failed, stopping: No "
                     "space left on device"));
  EXPECT_THAT(recognizer_->calls(), ElementsAre("mic.wav"));
  EXPECT_EQ(json::dump(json::Json(*queue().transcript(id))),
            R"([{"end":1.0,"speaker":"me","start":0.0,"text":"до сбоя"}])");
  EXPECT_FALSE(fs::exists(dir(id)));
}

TEST_F(RecoveryTest, NoAudioBecauseOfErrorsIsAFailureThatKeepsTheFolder) {
  capture::SessionReport r = report_with(0.1f, 0.1f);
  r.mic.reset();
  r.system.reset();
  r.errors = {"system writer: No space left on device",
              "cannot write session.json: No space left on device"};
  recorder_.set_report(r);
  create();
  start_recording(handle_, std::nullopt);
  ASSERT_TRUE(settle());
  const std::string id = state_->recording().current()->id;
  test_files::write_file(dir(id) / "system.wav", "");  // nothing reached it
  stop_recording(handle_);
  ASSERT_TRUE(settle());
  // The window's text; what the capture says is in the log.
  const std::string want =
      "распознавание: запись не сохранила звук, подробности в журнале "
      "приложения";
  EXPECT_EQ(last_error(), want);
  EXPECT_EQ(row(sessions(), id)->last_error, want);
  EXPECT_TRUE(log_->contains(
      "ERROR processing " + id +
      ": the recording holds no audio: system writer: No space left on "
      "device; cannot write session.json: No space left on device"));
  EXPECT_EQ(queue().parts_count(id).value_or(-1), 0);
  EXPECT_TRUE(recognizer_->calls().empty());
  EXPECT_TRUE(fs::exists(dir(id) / "system.wav"));
}

}  // namespace
}  // namespace tessarine::state::testing
