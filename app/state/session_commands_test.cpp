/*
 * Runs the window's session commands against a queue database on disk and checks what they return,
 * store and emit. A test puts rows in through `queue()`, sets the recording state through `state_`
 * where it matters, calls the command, then reads the queue and the state back.
 * `handle_->events()` counts the emits since the test began and is not reset, so expected counts
 * are running totals. A queue failure is forced by putting a folder where the database file was.
 * The export tests also swap PATH, so that the save dialog is a script whose answer the test has
 * written beforehand.
 */
#include "app/state/session_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "testing/state_fixture/state_fixture.h"
#include "core/export/export.h"

namespace tessarine::state::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The later segment (3.0) comes first and its text has spaces at both ends. The transcript must
// therefore sort by start time, and it keeps the spaces, while the text export trims them.
const char* kPart =
    R"({"segments":[{"end":4.0,"speaker":"remote-1","start":3.0,"text":" да "},)"
    R"({"end":2.0,"speaker":"me","start":1.5,"text":"Привет"}]})";

class SessionCommandsTest : public StateTest {
 protected:
  // Leaves the session open, so the queue reads it as "recording" until a test closes it. A failed
  // ASSERT here ends only this helper, and the calling test runs on.
  void add_session(const std::string& id, const std::string& title,
                   std::int64_t started_ms, bool with_part = true) {
    auto q = queue();
    ASSERT_TRUE(q.create_session(id, title, "macos", started_ms));
    if (with_part) {
      ASSERT_TRUE(q.add_part(id, 0, kPart));
    }
  }
};

TEST_F(SessionCommandsTest, ListShowsTranscribingOverTheQueueState) {
  add_session("a", "A", 1000);
  add_session("b", "B", 2000);
  ASSERT_TRUE(queue().close_session("a"));
  // "b" is still open in the queue, so the list has to put "transcribing" over the stored
  // "recording". "b" started at 2000 and "a" at 1000, which makes "b" the first row.
  state_->recording().add_transcribing("b");
  auto rows = list_sessions(*state_);
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].client_uuid, "b");
  EXPECT_EQ((*rows)[0].state, "transcribing");
  EXPECT_EQ((*rows)[1].state, "queued");
  // The transcript keeps the queue's own state.
  auto t = get_transcript(*state_, "b");
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ((*t)["state"], "recording");
  EXPECT_EQ(handle_->events(), 0);
  state_->recording().remove_transcribing("b");
}

// An open session reads "recording" only while it is the running recording
// or a job is under way; otherwise nothing records it, and it reads "error"
// with its last error as stored.
TEST_F(SessionCommandsTest, ListShowsRecordingOnlyWhileItRecords) {
  add_session("open", "A", 1000, false);
  // This call and `retry_all` below leave a session that is open and yet has a stored error. The
  // list can then be seen to change the state while passing the error text through.
  ASSERT_TRUE(queue().record_failure("open", "распознавание: x", 0, false));
  // Lists afresh on each call. A failed or empty list gives a blank record, so the comparison
  // fails instead of reading a row that is not there.
  auto state_of = [&] {
    auto rows = list_sessions(*state_);
    EXPECT_TRUE(rows) << rows.error();
    return rows && !rows->empty() ? (*rows)[0] : queue::SessionInfo{};
  };
  ASSERT_TRUE(queue().retry_all());  // attempts 0: the queue reads it open
  EXPECT_EQ(sessions()[0].state, "recording");
  EXPECT_EQ(state_of().state, "error");
  EXPECT_EQ(state_of().last_error, "распознавание: x");

  // A start job alone is enough: no current recording is set yet. The busy mark is cleared before
  // the next step, so that there the current recording is the only reason to read "recording".
  ASSERT_TRUE(state_->recording().take_busy(Busy::kStarting));
  EXPECT_EQ(state_of().state, "recording");
  state_->recording().clear_busy();
  state_->recording().set_current(Current{"open", "A", {}, 1000});
  EXPECT_EQ(state_of().state, "recording");
  // With neither a job nor a current recording left, the same row turns back to "error", although
  // nothing in the queue has changed.
  ASSERT_TRUE(state_->recording().take_current());
  EXPECT_EQ(state_of().state, "error");
}

TEST_F(SessionCommandsTest, TranscriptRecordSortedAndComplete) {
  add_session("u1", "Планёрка", 1700000000123);
  // Part 1 holds the earliest segment (0.5), ahead of those of part 0 (1.5 and 3.0). The expected
  // order 0.5, 1.5, 3.0 therefore shows a sort over all parts together, not part by part.
  ASSERT_TRUE(queue().add_part(
      "u1", 1, R"({"segments":[{"end":1.0,"speaker":"me","start":0.5,"text":"x"}]})"));
  ASSERT_TRUE(queue().set_speakers("u1", {{"remote-1", "Ольга"}}));
  auto t = get_transcript(*state_, "u1");
  ASSERT_TRUE(t) << t.error();
  // Comparing the dumped text also pins the key order and the number format, which a comparison of
  // JSON values would let pass.
  EXPECT_EQ(
      json::dump(*t),
      R"({"parts":2,"segments":[{"end":1.0,"speaker":"me","start":0.5,"text":"x"},)"
      R"({"end":2.0,"speaker":"me","start":1.5,"text":"Привет"},)"
      R"({"end":4.0,"speaker":"remote-1","start":3.0,"text":" да "}],)"
      R"("speakers":{"remote-1":"Ольга"},"started_at_ms":1700000000123,)"
      R"("state":"recording","title":"Планёрка"})");
  // No names stored: an empty object.
  add_session("u2", "", 5);
  EXPECT_EQ((*get_transcript(*state_, "u2"))["speakers"], json::Json::object());
}

TEST_F(SessionCommandsTest, OnlyTheNewest200AreFound) {
  // Makes 201 sessions, one more than the limit. "s0" has the smallest start (1000) and just drops
  // out, while "s1" (1001) is the 200th newest and must still be found.
  for (int i = 0; i <= 200; ++i)
    add_session("s" + std::to_string(i), "T", 1000 + i, false);
  EXPECT_EQ(get_transcript(*state_, "s0").error(), kSessionNotFound);
  EXPECT_EQ(export_transcript(*state_, "s0", "x").error(), kSessionNotFound);
  EXPECT_EQ(save_session_labels(handle_, *state_, "s0", "T", {}).error(),
            kSessionNotFound);
  EXPECT_TRUE(get_transcript(*state_, "s1"));
  EXPECT_TRUE(save_session_labels(handle_, *state_, "s1", "T", {}));
  EXPECT_EQ(get_transcript(*state_, "nobody").error(), kSessionNotFound);
}

TEST_F(SessionCommandsTest, QueueFailuresAreReturned) {
  fs::remove(state_->queue_path);
  // A folder at the database path cannot be opened as a database, so every queue operation fails
  // from here on.
  fs::create_directories(state_->queue_path);
  auto rows = list_sessions(*state_);
  ASSERT_FALSE(rows);
  EXPECT_FALSE(rows.error().empty());
  EXPECT_EQ(get_transcript(*state_, "x").error(), rows.error());
  EXPECT_EQ(save_session_labels(handle_, *state_, "x", "t", {}).error(),
            rows.error());
  EXPECT_EQ(handle_->events(), 0);
}

TEST_F(SessionCommandsTest, CurrentTitle) {
  // No recording: nothing happens.
  EXPECT_TRUE(set_current_title(handle_, *state_, "Новое"));
  EXPECT_EQ(handle_->events(), 0);

  add_session("rec", "Запись встречи", 1, false);
  state_->recording().set_current(Current{"rec", "Запись встречи", {}, 1});
  struct Case {
    std::string given;
    std::string stored;
    // Total after the case, not per case: the two blank titles leave it at 0, then each stored
    // title adds one.
    int events;
  } cases[] = {
      {"   ", "Запись встречи", 0},
      {"", "Запись встречи", 0},
      {"  Планёрка \t", "Планёрка", 1},
      {"Ретро", "Ретро", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_TRUE(set_current_title(handle_, *state_, c.given));
    EXPECT_EQ(state_->recording().current()->title, c.stored);
    EXPECT_EQ(sessions()[0].title, c.stored);
    EXPECT_EQ(handle_->events(), c.events);
  }
  // A queue failure leaves the title alone.
  fs::remove(state_->queue_path);
  fs::create_directories(state_->queue_path);
  // The new title reaches memory only after the queue has taken it, so "Ретро" and the count of 2
  // stay from the last case.
  EXPECT_FALSE(set_current_title(handle_, *state_, "Другое"));
  EXPECT_EQ(state_->recording().current()->title, "Ретро");
  EXPECT_EQ(handle_->events(), 2);
  (void)state_->recording().take_current();
}

TEST_F(SessionCommandsTest, SessionLabels) {
  add_session("u", "Старое", 1);
  // The blank title keeps "Старое". Of the names, " Я " is trimmed and stored, and the blank one
  // for "remote-1" is dropped.
  ASSERT_TRUE(save_session_labels(handle_, *state_, "u", "  ",
                                  {{"me", " Я "}, {"remote-1", "  "}}));
  EXPECT_EQ(sessions()[0].title, "Старое");
  EXPECT_EQ(*queue().speakers("u"), (queue::SpeakerMap{{"me", "Я"}}));
  EXPECT_EQ(handle_->events(), 1);
  // The speaker map replaces the stored names as a whole: an empty map removes "Я" instead of
  // leaving it.
  ASSERT_TRUE(save_session_labels(handle_, *state_, "u", " Новое ", {}));
  EXPECT_EQ(sessions()[0].title, "Новое");
  EXPECT_TRUE(queue().speakers("u")->empty());
  // An unknown session is refused: nothing stored, nothing emitted.
  EXPECT_EQ(save_session_labels(handle_, *state_, "nobody", "T", {{"me", "Я"}})
                .error(),
            kSessionNotFound);
  EXPECT_TRUE(queue().speakers("nobody")->empty());
  EXPECT_EQ(sessions()[0].title, "Новое");
  EXPECT_EQ(handle_->events(), 2);
}

// The save dialog is a stand-in zenity, the only program on PATH: it prints
// the path in <dir>/zenity.out and ends with the status in <dir>/zenity.exit,
// and records that it ran.
class ExportTest : public SessionCommandsTest {
 protected:
  void SetUp() override {
    SessionCommandsTest::SetUp();
    bin_ = root_ / "bin";
    fs::create_directories(bin_);
    std::ofstream script(bin_ / "zenity");
    // PATH will hold only `bin_`, so the script calls /bin/cat by its full path and otherwise uses
    // shell built-ins. Without a zenity.exit file the status is 0, and without zenity.out nothing
    // is printed.
    script << "#!/bin/sh\n"
           << "d='" << root_.string() << "'\n"
           << "echo ran >> \"$d/zenity.ran\"\n"
           << "[ -f \"$d/zenity.out\" ] && /bin/cat \"$d/zenity.out\"\n"
           << "exit $(/bin/cat \"$d/zenity.exit\" 2>/dev/null || echo 0)\n";
    // Closed before it is run: the text may still sit in the stream's buffer, and Linux refuses to
    // execute a file that is open for writing.
    script.close();
    fs::permissions(bin_ / "zenity", fs::perms::owner_all);
    // The value is copied into `saved_path_`, because the `setenv` below may make the pointer from
    // `getenv` invalid.
    const char* path = getenv("PATH");
    saved_path_ = path ? path : "";
    setenv("PATH", bin_.c_str(), 1);
    add_session("u", "Планёрка: итоги", 1);
    ASSERT_TRUE(queue().set_speakers("u", {{"remote-1", "Ольга"}}));
  }
  void TearDown() override {
    setenv("PATH", saved_path_.c_str(), 1);
    SessionCommandsTest::TearDown();
  }
  // The path ends with a newline, as zenity prints it. The export must cut it off, since the tests
  // compare the returned path without it.
  void dialog_answers(const fs::path& path, int status) {
    test_files::write_file(root_ / "zenity.out", path.string() + "\n");
    test_files::write_file(root_ / "zenity.exit", std::to_string(status));
  }
  bool dialog_ran() { return fs::exists(root_ / "zenity.ran"); }
  // Uses the same renderer as the export, so it shows that the right inputs were passed, not that
  // the format is right. The literal line in the first export test covers the format.
  std::string expected_text() {
    auto q = queue();
    return exporting::render_text("Планёрка: итоги", "12 марта, 10:00",
                                  *q.transcript("u"), *q.speakers("u"));
  }

  fs::path bin_;
  std::string saved_path_;
};

TEST_F(ExportTest, WritesTheRenderedTextWhereTheUserChose) {
  fs::path out_dir = root_ / "out";
  fs::create_directories(out_dir);
  fs::path target = out_dir / "итоги.txt";
  // An older, longer file under that name is replaced as a whole.
  test_files::write_file(target, std::string(10000, 'x'));
  dialog_answers(target, 0);
  auto saved = export_transcript(*state_, "u", "12 марта, 10:00");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, target.string());
  std::string text = test_files::read_file(target);
  EXPECT_EQ(text, expected_text());
  // Traces the segment at 3.0: the start becomes 00:00:03, "remote-1" becomes its stored name and
  // " да " loses its spaces.
  EXPECT_THAT(text, HasSubstr("[00:00:03] Ольга: да\n"));
  EXPECT_FALSE(text.starts_with("\xEF\xBB\xBF"));
  EXPECT_THAT(test_files::names_in(out_dir), ElementsAre("итоги.txt"));
  EXPECT_EQ(handle_->events(), 0);
}

TEST_F(ExportTest, CancelWritesNothing) {
  // The script prints a bare newline and ends with 1, which the export takes as a cancel: success
  // without a path.
  dialog_answers("", 1);
  auto saved = export_transcript(*state_, "u", "x");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, std::nullopt);
  EXPECT_TRUE(dialog_ran());
}

TEST_F(ExportTest, FailedWriteLeavesNoFileBehind) {
  // The first case fails before any text is written, because the folder that should hold the
  // temporary file does not exist.
  struct Case {
    fs::path target;
    std::string error;
  } cases[] = {
      {root_ / "missing" / "a.txt",
       "не удалось сохранить файл: No such file or directory"},
      // The chosen name is a folder: the rename fails after the write.
      {root_ / "folder", "не удалось сохранить файл: Is a directory"},
  };
  fs::create_directories(root_ / "folder");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    dialog_answers(c.target, 0);
    auto saved = export_transcript(*state_, "u", "x");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), c.error);
  }
  EXPECT_TRUE(test_files::names_in(root_ / "folder").empty());
  EXPECT_FALSE(fs::exists(root_ / "missing"));
  // No temporary file is left beside the folder either.
  for (const auto& name : test_files::names_in(root_))
    EXPECT_FALSE(name.ends_with(".tmp")) << name;
}

TEST_F(ExportTest, NoSegmentsNoDialog) {
  add_session("empty", "Пусто", 2, false);
  // The session has a part but no segments, so it is found and the refusal is about the missing
  // text, not about an unknown session.
  ASSERT_TRUE(queue().add_part("empty", 0, R"({"segments":[]})"));
  EXPECT_EQ(export_transcript(*state_, "empty", "x").error(), kNothingToExport);
  EXPECT_FALSE(dialog_ran());
}

TEST_F(ExportTest, DialogFailureIsReturned) {
  // Status 255 with nothing printed counts as a failed dialog, unlike the 1 of a cancel.
  test_files::write_file(root_ / "zenity.exit", "255");
  auto saved = export_transcript(*state_, "u", "x");
  ASSERT_FALSE(saved);
  EXPECT_TRUE(dialog_ran());
}

// --- retry all ---------------------------------------------------------------

TEST_F(SessionCommandsTest, RetryAllMakesFailedSessionsDue) {
  {
    auto q = queue();
    ASSERT_TRUE(q.create_session("u", "T", "macos", 1));
    ASSERT_TRUE(q.close_session("u"));
    // The failure is stored with 9999999999, while the check below asks for `due(1)`, so the
    // session can only show up there because `retry_all` made it due.
    ASSERT_TRUE(q.record_failure("u", "login required", 9999999999, true));
  }
  state_->notices().set_error("old");
  ASSERT_TRUE(retry_all(handle_, *state_));
  EXPECT_EQ(queue().due(1)->size(), 1u);
  EXPECT_EQ(last_error(), "<none>");
  EXPECT_EQ(handle_->events(), 1);

  // A fresh error shows that a failed retry returns before it clears the last error or emits.
  state_->notices().set_error("kept");
  fs::remove(state_->queue_path);
  fs::create_directories(state_->queue_path);
  EXPECT_FALSE(retry_all(handle_, *state_));
  EXPECT_EQ(last_error(), "kept");
  EXPECT_EQ(handle_->events(), 1);
}

}  // namespace
}  // namespace tessarine::state::testing
