/*
 * Exercises the session queue through its public calls and checks the outcome twice, by what those
 * calls return and by what a separate SQLite connection finds in the file. The fixture ties the
 * two together: open() and raw() both go by the current path_, so a test that reassigns path_
 * moves both to another file. The earlier tests pin the schema, the row updates, the derived
 * states and the ordering of lists. The later ones let other connections, renames, threads and a
 * killed process act on the file, then look for committed rows and run an integrity check.
 * Assertions often depend on earlier steps of the same test, so the order of calls within a test
 * matters.
 */
#include "core/queue/queue.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/sqlite_rows/sqlite_rows.h"
#include "testing/test_files/test_files.h"
#include "testing/wait/wait.h"

namespace tessarine::queue {
namespace {

namespace fs = std::filesystem;
using json::Json;

// A fresh temporary directory per test, with `queue.sqlite` in it, and a raw
// connection for setting up and inspecting rows behind the queue's back.
class QueueTest : public ::testing::Test {
 protected:
  // Reads path_ at the time of the call, so tests can point it at a new file first. A failed open
  // aborts the whole run, because this function returns a Queue by value and has none to return,
  // and ASSERT macros work only in functions returning void.
  Queue open() {
    auto q = Queue::open(path_);
    EXPECT_TRUE(q.has_value()) << q.error();
    if (!q) std::abort();
    return std::move(*q);
  }

  // Runs `sql` on a separate connection and returns the rows, one string
  // per row with the columns joined by "|" (NULL as "NULL").
  std::vector<std::string> raw(const std::string& sql) {
    // Opens by path, so after a rename it sees the file that is now at path_, not the one a Queue
    // was first opened on.
    return test_sqlite::raw_rows(path_, sql);
  }

  // Must stay declared before path_, whose initializer uses it; members are initialized in the
  // order of declaration.
  test_files::TempDir dir_{"queue"};
  fs::path path_ = dir_ / "queue.sqlite";
};

TEST_F(QueueTest, OpenCreatesTablesInWalMode) {
  Queue q = open();
  EXPECT_EQ(raw("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  // Each row is index, name, type, not-null flag, default and position in the primary key. For
  // example "5|closed|INTEGER|1|0|0" is a required integer that defaults to 0 and is outside the
  // key. A column added, reordered or given another default shows up here.
  std::vector<std::string> sessions = {
      "0|client_uuid|TEXT|0|NULL|1", "1|title|TEXT|1|NULL|0",
      "2|source|TEXT|1|NULL|0",      "3|started_at_ms|INTEGER|1|NULL|0",
      "4|server_id|TEXT|0|NULL|0",   "5|closed|INTEGER|1|0|0",
      "6|finished|INTEGER|1|0|0",    "7|failed|INTEGER|1|0|0",
      "8|attempts|INTEGER|1|0|0",    "9|next_try|INTEGER|1|0|0",
      "10|last_error|TEXT|0|NULL|0", "11|speakers|TEXT|1|'{}'|0"};
  EXPECT_EQ(raw("PRAGMA table_info(sessions)"), sessions);
  // The last field is 1 for client_uuid and 2 for n, so the key is the pair: a part number may
  // repeat across sessions but not within one.
  std::vector<std::string> parts = {
      "0|client_uuid|TEXT|1|NULL|1", "1|n|INTEGER|1|NULL|2",
      "2|payload|TEXT|1|NULL|0", "3|sent|INTEGER|1|0|0"};
  EXPECT_EQ(raw("PRAGMA table_info(parts)"), parts);
}

TEST_F(QueueTest, OpenFailsCleanly) {
  // The NUL is added as a counted string because a plain literal would end at it. Passed on as a C
  // string, this path would be cut to the one ending in "a" and a different file would be opened.
  std::string with_nul = (dir_ / "a").string() + std::string(1, '\0') + "b";
  auto q = Queue::open(fs::path(with_nul));
  ASSERT_FALSE(q.has_value());
  EXPECT_NE(q.error().find("NUL"), std::string::npos);

  // SQLite itself accepts an empty name and gives a private temporary database, where rows would
  // vanish on close, so the queue has to refuse it before SQLite sees it.
  auto empty = Queue::open("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), "the queue path is empty");

  // Parent directories are not created on the way; a path below a missing directory is an error.
  auto missing_dir = Queue::open(dir_ / "no" / "such" / "queue.sqlite");
  ASSERT_FALSE(missing_dir.has_value());
  EXPECT_FALSE(missing_dir.error().empty());

  // The file needs some content, since SQLite takes a zero-length file for a valid empty database.
  // Closing it before the open makes sure the text has reached the file.
  std::FILE* f = std::fopen(path_.c_str(), "w");
  std::fputs(
      "this is not a database file, just some text that is long "
      "enough to fill a header",
      f);
  std::fclose(f);
  auto garbage = Queue::open(path_);
  ASSERT_FALSE(garbage.has_value());
  EXPECT_FALSE(garbage.error().empty());
}

TEST_F(QueueTest, UriFileNamesNameTheFile) {
  auto q = Queue::open("file:" + path_.string() + "?mode=rwc");
  ASSERT_TRUE(q.has_value()) << q.error();
  ASSERT_TRUE(q->create_session("u", "T", "macos", 1));
  EXPECT_EQ(q->list_sessions().value().size(), 1u);
  // Reading through the plain path proves that the URI was interpreted. Had it been taken
  // literally, the row would be in a file whose name starts with "file:".
  EXPECT_EQ(raw("SELECT client_uuid FROM sessions"),
            std::vector<std::string>{"u"});
}

TEST_F(QueueTest, MigratesOldLayoutAndSecondOpenChangesNothing) {
  // The table as it was without the speakers column, holding one row with attempts 2, so that both
  // the added column and the preservation of old values can be checked.
  raw("CREATE TABLE sessions (client_uuid TEXT PRIMARY KEY, title TEXT NOT "
      "NULL, source TEXT NOT NULL, started_at_ms INTEGER NOT NULL, server_id "
      "TEXT, closed INTEGER NOT NULL DEFAULT 0, finished INTEGER NOT NULL "
      "DEFAULT 0, failed INTEGER NOT NULL DEFAULT 0, attempts INTEGER NOT "
      "NULL DEFAULT 0, next_try INTEGER NOT NULL DEFAULT 0, last_error TEXT);"
      "INSERT INTO sessions (client_uuid, title, source, started_at_ms, "
      "attempts) VALUES ('old', 'Old', 'macos', 5, 2);");
  {
    Queue q = open();
    // The existing row reads as an empty map because the added column is filled with '{}', not
    // with null.
    EXPECT_EQ(q.speakers("old").value(), SpeakerMap{});
    EXPECT_EQ(q.attempts("old").value(), 2);
  }
  EXPECT_EQ(raw("SELECT speakers FROM sessions"),
            std::vector<std::string>{"{}"});
  // Taken after the first open has migrated the table, so it is the baseline that later opens must
  // leave alone.
  auto schema = raw("SELECT sql FROM sqlite_schema ORDER BY name");
  auto rows = raw("SELECT * FROM sessions");
  {
    Queue q = open();
    // A value other than the default is stored before the next open; a migration that ran again
    // and reset the column would be noticed by it.
    ASSERT_TRUE(q.set_speakers("old", {{"me", "Аня"}}));
  }
  { Queue q = open(); }
  EXPECT_EQ(raw("SELECT sql FROM sqlite_schema ORDER BY name"), schema);
  EXPECT_EQ(raw("SELECT speakers FROM sessions"),
            std::vector<std::string>{"{\"me\":\"Аня\"}"});
}

TEST_F(QueueTest, DuplicateInsertsKeepTheFirstRow) {
  Queue q = open();
  ASSERT_TRUE(q.create_session("u1", "First", "macos", 100));
  // A repeated key reports success but writes nothing, so a caller may repeat the call after an
  // unclear outcome. The title, source and start time of the first call all stay.
  ASSERT_TRUE(q.create_session("u1", "Second", "other", 200));
  ASSERT_TRUE(q.add_part("u1", 0, "{\"segments\":[]}"));
  // The same rule holds for the pair of session and part number: the first payload wins, even over
  // a different one.
  ASSERT_TRUE(q.add_part("u1", 0, "replaced"));
  EXPECT_EQ(
      raw("SELECT client_uuid, title, source, started_at_ms, server_id, "
          "closed, finished, failed, attempts, next_try, last_error, "
          "speakers FROM sessions"),
      std::vector<std::string>{"u1|First|macos|100|NULL|0|0|0|0|0|NULL|{}"});
  EXPECT_EQ(raw("SELECT * FROM parts"),
            std::vector<std::string>{"u1|0|{\"segments\":[]}|0"});
  EXPECT_EQ(q.parts_count("u1").value(), 1);
}

TEST_F(QueueTest, EmptyTextsAreStoredAsEmptyNotNull) {
  Queue q = open();
  // Default-constructed views have no data pointer at all.
  ASSERT_TRUE(q.create_session("u", std::string_view(), "macos", 1));
  ASSERT_TRUE(q.add_part("u", 0, std::string_view()));
  ASSERT_TRUE(q.set_title("u", std::string_view()));
  ASSERT_TRUE(q.record_failure("u", std::string_view(), 5, false));
  // quote() writes an empty text as '' and a null as NULL, so the two cannot be mistaken for each
  // other in the joined row.
  EXPECT_EQ(raw("SELECT quote(title), quote(last_error) FROM sessions"),
            std::vector<std::string>{"''|''"});
  EXPECT_EQ(raw("SELECT quote(payload) FROM parts"),
            std::vector<std::string>{"''"});
}

TEST_F(QueueTest, UnknownSessionsAreNotErrors) {
  Queue q = open();
  // Reads on a missing session give the neutral value of their type: empty map, 0 or empty list.
  // Callers that need to know whether the row exists cannot tell from these.
  EXPECT_EQ(q.speakers("nope").value(), SpeakerMap{});
  EXPECT_EQ(q.attempts("nope").value(), 0);
  EXPECT_EQ(q.parts_count("nope").value(), 0);
  EXPECT_TRUE(q.transcript("nope").value().empty());
  EXPECT_TRUE(q.unsent_parts("nope").value().empty());
  // An update that matches no row still counts as success, and the final query confirms that none
  // of these calls created the session on the side.
  EXPECT_TRUE(q.close_session("nope"));
  EXPECT_TRUE(q.set_title("nope", "x"));
  EXPECT_TRUE(q.set_speakers("nope", {{"me", "x"}}));
  EXPECT_TRUE(q.mark_part_sent("nope", 0));
  EXPECT_TRUE(q.record_failure("nope", "x", 1, true));
  EXPECT_TRUE(q.store_server_id("nope", "s"));
  EXPECT_TRUE(q.mark_finished("nope"));
  EXPECT_TRUE(raw("SELECT * FROM sessions").empty());
}

TEST_F(QueueTest, SpeakersAreCleanedAndUnreadableMapsReadEmpty) {
  Queue q = open();
  ASSERT_TRUE(q.create_session("u", "T", "macos", 1));
  // Names are trimmed, including the no-break space U+00A0 and the tab, and entries whose name is
  // then empty are dropped. Keys are left exactly as given, so " me " keeps its spaces and stays
  // distinct from "me".
  ASSERT_TRUE(q.set_speakers("u", {{"remote-1", "   "},
                                   {" me ", "\u00A0 Аня Петрова\t"},
                                   {"remote-2", "Bob"},
                                   {"remote-3", ""}}));
  EXPECT_EQ(raw("SELECT speakers FROM sessions"),
            std::vector<std::string>{
                "{\" me \":\"Аня Петрова\",\"remote-2\":\"Bob\"}"});
  SpeakerMap want = {{" me ", "Аня Петрова"}, {"remote-2", "Bob"}};
  EXPECT_EQ(q.speakers("u").value(), want);

  // The map is replaced as a whole.
  ASSERT_TRUE(q.set_speakers("u", {{"me", "A"}}));
  EXPECT_EQ(q.speakers("u").value(), (SpeakerMap{{"me", "A"}}));
  ASSERT_TRUE(q.set_speakers("u", {}));
  EXPECT_EQ(raw("SELECT speakers FROM sessions"),
            std::vector<std::string>{"{}"});

  // Values that set_speakers would not write: broken JSON, a wrong top-level type, names that are
  // not strings and invalid UTF-8. In the fourth one "me" is fine but "x" is null, and the whole
  // map still reads as empty, so nothing is salvaged entry by entry.
  for (const char* stored :
       {"not json", "[\"a\"]", "{\"me\":1}", "{\"me\":\"a\",\"x\":null}",
        "\"text\"", "{\"me\":\"\xFF\"}"}) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    // Bound as a parameter so that the quotes and the invalid byte reach the column unchanged,
    // without SQL quoting.
    sqlite3_prepare_v2(db, "UPDATE sessions SET speakers = ?1", -1, &st,
                       nullptr);
    sqlite3_bind_text(st, 1, stored, -1, SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
    sqlite3_close(db);
    auto names = q.speakers("u");
    // An unreadable map is an empty result and not an error, so one bad column does not stop a
    // caller from using the session.
    ASSERT_TRUE(names.has_value()) << stored;
    EXPECT_TRUE(names->empty()) << stored;
  }
}

TEST_F(QueueTest, DerivedStateFirstMatchWins) {
  // The rows pin the order in which conditions are tried. Finished gives "done", the failed flag
  // beats a login error, the "network:" prefix beats a session that is not closed, and an exact
  // "login required" beats the general "error" for attempts above 0. Both texts are matched
  // strictly: a trailing space or a capital N falls through to the later rules.
  struct Case {
    const char* name;
    int closed, finished, failed, attempts;
    const char* last_error;  // nullptr for NULL
    int parts, sent;
    const char* want;
  } cases[] = {
      {"finished beats network", 1, 1, 0, 3, "network: down", 1, 0, "done"},
      {"failed beats login", 1, 0, 1, 1, "login required", 1, 0, "error"},
      {"network with no attempts", 1, 0, 0, 0, "network: timeout", 1, 0,
       "offline"},
      {"network beats not closed", 0, 0, 0, 2, "network:", 0, 0, "offline"},
      {"login exactly", 1, 0, 0, 1, "login required", 1, 0, "login"},
      {"login with a trailing space", 1, 0, 0, 1, "login required ", 1, 0,
       "error"},
      {"Network in capitals", 1, 0, 0, 0, "Network: x", 1, 0, "queued"},
      {"attempts without text", 1, 0, 0, 1, nullptr, 1, 0, "error"},
      {"not closed", 0, 0, 0, 0, nullptr, 0, 0, "recording"},
      {"not closed with a part sent", 0, 0, 0, 0, nullptr, 2, 1, "recording"},
      {"one of two sent", 1, 0, 0, 0, nullptr, 2, 1, "sending"},
      {"closed, nothing sent", 1, 0, 0, 0, nullptr, 2, 0, "queued"},
      {"closed without parts", 1, 0, 0, 0, nullptr, 0, 0, "queued"},
  };
  Queue q = open();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    std::string id = "s" + std::to_string(i);
    // Start times fall from 1000 for case 0 to 988 for case 12. The list is newest first, so entry
    // i of the list is case i and the check below can compare by index.
    ASSERT_TRUE(q.create_session(id, c.name, "macos",
                                 static_cast<std::int64_t>(1000 - i)));
    for (int n = 0; n < c.parts; ++n) ASSERT_TRUE(q.add_part(id, n, "{}"));
    // Parts are numbered from 0, so n < sent marks exactly that many: with 2 parts and sent 1,
    // only part 0 is marked. mark_part_sent is avoided because it also resets the failure columns.
    raw("UPDATE parts SET sent = 1 WHERE client_uuid = '" + id + "' AND n < " +
        std::to_string(c.sent));
    // Written directly because the queue's own calls change several of these columns at once,
    // which would rule out some of the combinations in the table.
    raw("UPDATE sessions SET closed = " + std::to_string(c.closed) +
        ", finished = " + std::to_string(c.finished) +
        ", failed = " + std::to_string(c.failed) +
        ", attempts = " + std::to_string(c.attempts) + ", last_error = " +
        (c.last_error ? "'" + std::string(c.last_error) + "'" : "NULL") +
        " WHERE client_uuid = '" + id + "'");
  }
  auto list = q.list_sessions();
  ASSERT_TRUE(list.has_value()) << list.error();
  ASSERT_EQ(list->size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const SessionInfo& s = (*list)[i];
    EXPECT_EQ(s.title, cases[i].name);
    EXPECT_EQ(s.state, cases[i].want) << cases[i].name;
    EXPECT_EQ(s.parts_total, cases[i].parts) << cases[i].name;
    EXPECT_EQ(s.parts_sent, cases[i].sent) << cases[i].name;
  }
}

TEST_F(QueueTest, DueAtTheBoundaryAndOnlyForWaitingClosedRows) {
  Queue q = open();
  // id, started, closed, finished, failed, next_try
  ASSERT_TRUE(q.create_session("late", "T", "macos", 30));
  ASSERT_TRUE(q.create_session("early", "T", "macos", 10));
  ASSERT_TRUE(q.create_session("open", "T", "macos", 5));
  ASSERT_TRUE(q.create_session("failed", "T", "macos", 6));
  ASSERT_TRUE(q.create_session("finished", "T", "macos", 7));
  // "open" is left out on purpose: it has no failure and nothing to wait for, so only its closed
  // flag keeps it from being due.
  for (const char* id : {"late", "early", "failed", "finished"}) {
    ASSERT_TRUE(q.close_session(id));
  }
  // Sets the next try to 1000, the boundary that the calls with 999 and 1000 probe from both
  // sides.
  ASSERT_TRUE(q.record_failure("late", "network: x", 1000, false));
  ASSERT_TRUE(q.record_failure("failed", "bad", 0, true));
  ASSERT_TRUE(q.mark_finished("finished"));
  ASSERT_TRUE(q.store_server_id("early", "srv-1"));

  auto at = [&](std::int64_t now) {
    std::vector<std::string> ids;
    auto due = q.due(now).value();
    for (const Pending& p : due) ids.push_back(p.client_uuid);
    return ids;
  };
  // A row is due once next_try <= now, so at 999 "late" still waits and at 1000 it is included.
  EXPECT_EQ(at(999), std::vector<std::string>{"early"});
  EXPECT_EQ(at(1000), (std::vector<std::string>{"early", "late"}));
  auto due = q.due(1000).value();
  // The last field tells whether the row is closed. The server id is present only for "early", and
  // a missing one comes back as an empty optional, not as an empty string.
  EXPECT_EQ(due[0], (Pending{"early", "T", "macos", 10, "srv-1", true}));
  EXPECT_EQ(due[1], (Pending{"late", "T", "macos", 30, std::nullopt, true}));
  // Even at the largest possible time the open, failed and finished rows stay out, which shows
  // that they are excluded by their flags and not by their next try.
  EXPECT_EQ(at(std::numeric_limits<std::int64_t>::max()),
            (std::vector<std::string>{"early", "late"}));
}

TEST_F(QueueTest, OpenSessionsAreTheUnclosedUnfailedOnes) {
  Queue q = open();
  ASSERT_TRUE(q.create_session("later", "B", "macos", 20));
  ASSERT_TRUE(q.create_session("earlier", "A", "macos", 10));
  ASSERT_TRUE(q.create_session("closed", "T", "macos", 1));
  ASSERT_TRUE(q.create_session("failed", "T", "macos", 2));
  ASSERT_TRUE(q.create_session("finished", "T", "macos", 3));
  ASSERT_TRUE(q.close_session("closed"));
  ASSERT_TRUE(q.record_failure("failed", "распознавание: x", 9, true));
  // Set directly so that closed stays 0 and the finished flag alone has to keep this row out.
  raw("UPDATE sessions SET finished = 1 WHERE client_uuid = 'finished'");
  auto open_rows = q.open_sessions();
  ASSERT_TRUE(open_rows) << open_rows.error();
  EXPECT_EQ(*open_rows, (std::vector<Pending>{
                            {"earlier", "A", "macos", 10, std::nullopt, false},
                            {"later", "B", "macos", 20, std::nullopt, false}}));
  // A failure forgotten by a retry makes the row open again.
  ASSERT_TRUE(q.retry_all());
  EXPECT_EQ(q.open_sessions()->size(), 3u);
}

TEST_F(QueueTest, WakeAndRetryAllScopes) {
  Queue q = open();
  const std::int64_t kNever = std::numeric_limits<std::int64_t>::max();
  // All four rows start with next_try 500 and attempts 1, and only "failed" has the failed flag.
  // Differences after each call therefore come from that call and the flags set below.
  for (const char* id : {"waiting", "open", "failed", "finished"}) {
    ASSERT_TRUE(q.create_session(id, "T", "macos", 1));
    ASSERT_TRUE(q.record_failure(id, std::string("network: ") + id, 500,
                                 std::string(id) == "failed"));
  }
  ASSERT_TRUE(q.close_session("waiting"));
  ASSERT_TRUE(q.close_session("failed"));
  ASSERT_TRUE(q.close_session("finished"));
  // The largest value stands in next_try so that a call which wrongly touched the finished row
  // would visibly change it.
  raw("UPDATE sessions SET finished = 1, next_try = " + std::to_string(kNever) +
      " WHERE client_uuid = 'finished'");

  // wake only moves next_try to 0, for rows neither failed nor finished, whether closed or not.
  // The attempts count survives, so waking a session does not wipe its failure history.
  ASSERT_TRUE(q.wake());
  EXPECT_EQ(raw("SELECT client_uuid, next_try, failed, attempts FROM sessions "
                "ORDER BY client_uuid"),
            (std::vector<std::string>{
                "failed|500|1|1", "finished|" + std::to_string(kNever) + "|0|1",
                "open|0|0|1", "waiting|0|0|1"}));

  // retry_all reaches further than wake: it also clears the failed flag and the attempts of
  // unfinished rows, failed ones included. It keeps last_error, while clear_failure erases it.
  ASSERT_TRUE(q.retry_all());
  EXPECT_EQ(raw("SELECT client_uuid, next_try, failed, attempts, last_error "
                "FROM sessions ORDER BY client_uuid"),
            (std::vector<std::string>{
                "failed|0|0|0|network: failed",
                "finished|" + std::to_string(kNever) + "|0|1|network: finished",
                "open|0|0|0|network: open", "waiting|0|0|0|network: waiting"}));
  // The kept network error still shows as offline, with no attempts left.
  auto list = q.list_sessions().value();
  for (const SessionInfo& s : list) {
    EXPECT_EQ(s.state, s.client_uuid == "finished" ? "done" : "offline");
  }
}

TEST_F(QueueTest, ClearFailureForgetsOneSessionsFailure) {
  Queue q = open();
  const std::int64_t kNever = std::numeric_limits<std::int64_t>::max();
  for (const char* id : {"target", "other", "finished"}) {
    ASSERT_TRUE(q.create_session(id, "T", "macos", 1));
    // Failed for good and with the largest next_try, so "target" can become due again only if both
    // columns are reset.
    ASSERT_TRUE(q.record_failure(id, "models missing", kNever, true));
    ASSERT_TRUE(q.close_session(id));
  }
  // Set directly because mark_finished would clear attempts and last_error, and then nothing would
  // be left to show that clear_failure spares finished rows.
  raw("UPDATE sessions SET finished = 1 WHERE client_uuid = 'finished'");
  ASSERT_TRUE(q.clear_failure("target"));
  ASSERT_TRUE(q.clear_failure("finished"));
  ASSERT_TRUE(q.clear_failure("unknown"));
  EXPECT_EQ(
      raw("SELECT client_uuid, next_try, failed, attempts, "
          "coalesce(last_error, 'NULL') FROM sessions ORDER BY client_uuid"),
      (std::vector<std::string>{
          "finished|" + std::to_string(kNever) + "|1|1|models missing",
          "other|" + std::to_string(kNever) + "|1|1|models missing",
          "target|0|0|0|NULL"}));
  // next_try is back at 0, so the session is due even at time 0; "other" remains failed and
  // "finished" remains finished.
  auto due = q.due(0).value();
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].client_uuid, "target");
}

TEST_F(QueueTest, SendingBookkeeping) {
  Queue q = open();
  ASSERT_TRUE(q.create_session("u", "T", "macos", 1));
  // Added in the order 2, 0, 1, so that a result sorted by part number cannot come from insertion
  // order.
  ASSERT_TRUE(q.add_part("u", 2, "two"));
  ASSERT_TRUE(q.add_part("u", 0, "zero"));
  ASSERT_TRUE(q.add_part("u", 1, "one"));
  ASSERT_TRUE(q.close_session("u"));
  // Each failure adds one to attempts, while next_try and last_error hold only the latest call:
  // after these two the row has 2 attempts, next try 88 and "boom".
  ASSERT_TRUE(q.record_failure("u", "network: down", 77, false));
  ASSERT_TRUE(q.record_failure("u", "boom", 88, false));
  EXPECT_EQ(q.attempts("u").value(), 2);
  EXPECT_EQ(q.unsent_parts("u").value(),
            (std::vector<UnsentPart>{{0, "zero"}, {1, "one"}, {2, "two"}}));

  // A part that got through counts as progress, so attempts, next_try and last_error are all
  // reset. The part itself stays in the table: parts_count remains 3 while unsent_parts drops to
  // 2.
  ASSERT_TRUE(q.mark_part_sent("u", 1));
  EXPECT_EQ(raw("SELECT attempts, next_try, last_error FROM sessions"),
            std::vector<std::string>{"0|0|NULL"});
  EXPECT_EQ(q.unsent_parts("u").value(),
            (std::vector<UnsentPart>{{0, "zero"}, {2, "two"}}));
  EXPECT_EQ(q.parts_count("u").value(), 3);

  ASSERT_TRUE(q.record_failure("u", "x", 9, false));
  // Storing the server id clears attempts and last_error but leaves next_try at 9, unlike
  // mark_part_sent, which resets it too.
  ASSERT_TRUE(q.store_server_id("u", "srv"));
  EXPECT_EQ(raw("SELECT server_id, attempts, next_try, last_error FROM "
                "sessions"),
            std::vector<std::string>{"srv|0|9|NULL"});
  ASSERT_TRUE(q.record_failure("u", "x", 9, true));
  // Finishing clears attempts and last_error but not the failed flag. That is harmless to the
  // shown state, since finished is tested before failed.
  ASSERT_TRUE(q.mark_finished("u"));
  EXPECT_EQ(raw("SELECT finished, failed, attempts, last_error FROM sessions"),
            std::vector<std::string>{"1|1|0|NULL"});
  ASSERT_TRUE(q.set_title("u", "Новое"));
  EXPECT_EQ(q.list_sessions().value().at(0).title, "Новое");
}

TEST_F(QueueTest, ListsTheNewest200WithKeysInOrder) {
  Queue q = open();
  for (int i = 0; i < 201; ++i) {
    // Insert out of order so that the list order comes from the start time.
    int start = (i * 37) % 201;
    ASSERT_TRUE(
        q.create_session("u" + std::to_string(start), "T", "macos", start));
  }
  auto list = q.list_sessions().value();
  ASSERT_EQ(list.size(), 200u);
  for (int i = 0; i < 200; ++i) {
    // Of the starts 0 to 200 the oldest, 0, falls off the end, which leaves 200 down to 1.
    EXPECT_EQ(list[i].started_at_ms, 200 - i);
  }
  // Compared as text because the order of the keys is part of what is checked. Absent values are
  // written as null and their keys are not left out.
  EXPECT_EQ(json::dump(list[0].to_json()),
            "{\"client_uuid\":\"u200\",\"title\":\"T\",\"source\":\"macos\","
            "\"started_at_ms\":200,\"server_id\":null,\"state\":\"recording\","
            "\"parts_total\":0,\"parts_sent\":0,\"last_error\":null}");
  EXPECT_EQ(to_json(list).size(), 200u);
}

TEST_F(QueueTest, ListPicksTheNewestWhateverTheOrderOfCreation) {
  // Starts by the order of creation; the expected list is every session by
  // start, newest first, the later-created first on equal starts.
  struct Case {
    const char* name;
    int count;
    // Gives the start time of the session created as number i. The shapes defeat shortcuts: in
    // "late old rows" the first ten created are the newest, so taking the last rows inserted would
    // miss them. In "equal starts" 150 sessions share start 2, so the 200 listed are those plus
    // the 50 latest created with start 1, ending at s301.
    std::function<std::int64_t(int)> start;
  } cases[] = {
      {"empty", 0, [](int i) { return i; }},
      {"one", 1, [](int i) { return i; }},
      {"ascending", 450, [](int i) { return 1000 + i; }},
      {"descending", 450, [](int i) { return 1000 - i; }},
      {"shuffled", 450, [](int i) { return (i * 37) % 450; }},
      {"late old rows", 450, [](int i) { return i < 10 ? 5000 + i : i; }},
      {"equal starts", 450, [](int i) { return i % 3; }},
      {"exactly the limit", 200, [](int i) { return (i * 7) % 200; }},
      {"one above", 201, [](int i) { return 201 - i; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A separate file per case, since rows left by an earlier one would mix into the expected
    // list.
    const fs::path file = dir_ / (std::string(c.name) + ".sqlite");
    auto q = Queue::open(file);
    ASSERT_TRUE(q) << q.error();
    std::vector<std::pair<std::int64_t, int>> expected;  // (start, created)
    for (int i = 0; i < c.count; ++i) {
      ASSERT_TRUE(
          q->create_session("s" + std::to_string(i), "T", "macos", c.start(i)));
      expected.push_back({c.start(i), i});
    }
    // Pairs compare by start and then by creation number, so descending order gives the newest
    // first and, on equal starts, the later created first.
    std::sort(expected.begin(), expected.end(),
              [](const auto& a, const auto& b) { return a > b; });
    if (expected.size() > 200) expected.resize(200);
    auto list = q->list_sessions();
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ((*list)[i].client_uuid,
                "s" + std::to_string(expected[i].second))
          << i;
      EXPECT_EQ((*list)[i].started_at_ms, expected[i].first) << i;
    }
  }
}

TEST_F(QueueTest, LoginRequiredLooksAtTheListedUnfinishedSessions) {
  // Each case adds to the same queue; the answer always agrees with the
  // list: a listed session, not done, whose last error is "login required".
  Queue q = open();
  // A second, slower way to the same answer, built on the list alone. If login_required and the
  // list came to differ in their limit or their conditions, the two checks at the end would
  // disagree.
  auto from_list = [&] {
    auto list = q.list_sessions().value();
    for (const auto& s : list) {
      if (s.last_error == "login required" && s.state != "done") return true;
    }
    return false;
  };
  struct Case {
    const char* name;
    std::function<void()> change;
    bool want;
  } cases[] = {
      {"empty", [] {}, false},
      {"another error",
       [&] {
         ASSERT_TRUE(q.create_session("a", "T", "macos", 10));
         // The trailing space makes this a different error, so it must not count as a request to
         // sign in.
         ASSERT_TRUE(q.record_failure("a", "login required ", 0, false));
       },
       false},
      {"waiting for a sign-in",
       [&] {
         ASSERT_TRUE(q.create_session("b", "T", "macos", 20));
         ASSERT_TRUE(q.record_failure("b", "login required", 0, false));
       },
       true},
      {"finished", [&] { ASSERT_TRUE(q.mark_finished("b")); }, false},
      {"failed for good",
       [&] {
         ASSERT_TRUE(q.create_session("c", "T", "macos", 30));
         // Failed for good gives the state "error", yet the session still counts, because only
         // finished ones are exempt.
         ASSERT_TRUE(q.record_failure("c", "login required", 0, true));
       },
       true},
      {"pushed out of the list by 200 newer sessions",
       [&] {
         // Starts run from 100 upwards, all above the 10, 20 and 30 used before, so these sessions
         // fill the list completely and push "c" out although its row is unchanged.
         for (int i = 0; i < kListLimit; ++i) {
           ASSERT_TRUE(q.create_session("n" + std::to_string(i), "T", "macos",
                                        100 + i));
         }
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases build on each other, so they cannot be reordered or run alone. An ASSERT failing
    // inside the lambda only leaves the lambda, and the checks below still run.
    c.change();
    EXPECT_EQ(q.login_required().value(), c.want);
    EXPECT_EQ(from_list(), c.want);
  }
}

TEST_F(QueueTest, BadStoredTextNeverBreaksTheList) {
  Queue q = open();
  // Neither byte is valid here: 0xFF never occurs in UTF-8 and 0xC3 lacks its second byte. Each
  // becomes one replacement character, hence two in the title.
  ASSERT_TRUE(q.create_session("u", "T\xFF\xC3", "macos", 1));
  // 0xE2 0x82 is the start of a three-byte character without its end, and the pair becomes a
  // single replacement character. The "network:" prefix is intact, so the state is still
  // "offline".
  ASSERT_TRUE(q.record_failure("u", "network:\xE2\x82 lost", 1, false));
  auto list = q.list_sessions();
  ASSERT_TRUE(list.has_value()) << list.error();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].title, "T\uFFFD\uFFFD");
  EXPECT_EQ((*list)[0].last_error, "network:\uFFFD lost");
  EXPECT_EQ((*list)[0].state, "offline");
  // The whole list can be written as JSON.
  EXPECT_NE(json::dump(to_json(*list)).find("T\uFFFD\uFFFD"),
            std::string::npos);
}

TEST_F(QueueTest, TranscriptMergesPartsAndSortsByStart) {
  Queue q = open();
  ASSERT_TRUE(q.create_session("u", "T", "macos", 1));
  ASSERT_TRUE(q.create_session("other", "T", "macos", 1));
  // Carries a start that would sort between the expected entries and has no text, so a leak from
  // the other session would appear as "?".
  ASSERT_TRUE(q.add_part("other", 0, R"({"segments":[{"start":0.1}]})"));
  ASSERT_TRUE(q.add_part(
      "u", 0,
      R"({"segments":[{"start":5,"text":"five"},{"start":1,"text":"one"},)"
      R"({"text":"no start a"},{"start":-1,"text":"minus"}]})"));
  ASSERT_TRUE(q.add_part("u", 1, "not json at all"));
  ASSERT_TRUE(q.add_part("u", 2,
                         R"({"segments":[{"start":3,"text":"three"},)"
                         R"({"start":0.5,"text":"half"},)"
                         R"({"start":"7","text":"string start"},)"
                         R"(42,{"start":-0.0,"text":"minus zero"}]})"));
  // The invalid UTF-8 byte makes the whole part unreadable. Such a part is skipped without an
  // error, as are the ones whose segments are not an array or whose top level is not an object.
  ASSERT_TRUE(q.add_part("u", 3, "{\"segments\":[{\"text\":\"\xFF\"}]}"));
  ASSERT_TRUE(q.add_part("u", 4, R"({"segments":{"start":2}})"));
  ASSERT_TRUE(q.add_part("u", 5, R"([{"start":2}])"));
  ASSERT_TRUE(q.add_part("u", 6, R"({"segments":[{"start":2,"text":"two"}]})"));
  // Sent parts still belong to the transcript; the flag matters only for uploading.
  ASSERT_TRUE(q.mark_part_sent("u", 0));

  auto segments = q.transcript("u");
  ASSERT_TRUE(segments.has_value()) << segments.error();
  std::vector<std::string> got;
  for (const Json& s : *segments) {
    // Entries of a segments array that are not objects are kept, so the bare 42 is written out as
    // JSON to be comparable.
    got.push_back(s.is_object() ? s.value("text", std::string("?"))
                                : json::dump(s));
  }
  // A missing or non-numeric start counts as 0, and equal starts keep the order of parts and of
  // entries within them: "no start a", "string start", "42". "minus zero" comes from a later part
  // than "no start a" yet precedes it, so -0.0 must sort below 0, which a plain less-than would
  // not do.
  std::vector<std::string> want = {
      "minus", "minus zero", "no start a", "string start", "42",
      "half",  "one",        "two",        "three",        "five"};
  EXPECT_EQ(got, want);
}

TEST_F(QueueTest, TwoConnectionsWorkSideBySide) {
  Queue writer = open();
  Queue reader = open();
  ASSERT_TRUE(writer.create_session("u", "T", "macos", 1));
  EXPECT_EQ(reader.list_sessions().value().size(), 1u);
  // The moved-to queue goes on working on the same file, while the source must answer with an
  // error rather than crash.
  Queue moved = std::move(reader);
  EXPECT_EQ(moved.attempts("u").value(), 0);
  // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from queue fails.
  EXPECT_FALSE(reader.list_sessions().has_value());
}

// A raw connection of another program (a backup tool, the sqlite3 shell)
// that holds a read transaction, so that the queue's log cannot be emptied
// and keeps the rows written meanwhile.
class OutsideReader {
 public:
  // BEGIN alone takes no snapshot in SQLite; the SELECT starts the read, so both are needed to
  // hold the log. EXPECT is used because ASSERT cannot return from a constructor.
  explicit OutsideReader(const fs::path& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db_, "BEGIN; SELECT count(*) FROM sessions;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db_);
  }
  ~OutsideReader() {
    // Ending the transaction lets go of the snapshot, after which the log can be emptied again.
    // Tests choose that moment by resetting the optional that holds this object.
    sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
  }

 private:
  sqlite3* db_ = nullptr;
};

// A queue file of its own at `path` with one session.
void make_file(const fs::path& path, const std::string& id,
               std::int64_t started) {
  // An ASSERT failing here returns only from this helper, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE. They then move the main file alone, so the row has to be in it, not
  // in a log beside it, once this returns.
  auto q = Queue::open(path);
  ASSERT_TRUE(q) << q.error();
  ASSERT_TRUE(q->create_session(id, "T", "macos", started));
}

// Sorted by id and not by time, for comparison with sorted lists. It goes through list_sessions
// and so returns at most the listed number of sessions.
std::vector<std::string> ids(Queue& q) {
  std::vector<std::string> out;
  auto list = q.list_sessions();
  EXPECT_TRUE(list) << list.error();
  if (list) {
    for (const auto& s : *list) out.push_back(s.client_uuid);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Ordinary things other programs do to the file while the program runs
// change nothing: every row committed stays, also the rows that only the log
// holds while another program reads the file, and the file stays sound.
TEST_F(QueueTest, OutsideEventsKeepEveryRow) {
  struct Event {
    const char* name;
    std::function<void(const fs::path&)> run;
  } events[] = {{"times set (touch)",
                 [](const fs::path& p) {
                   // Access and modification time are both set to 1,000,000 seconds after the
                   // epoch, far in the past, so the file suddenly looks much older than the
                   // queue's last write.
                   const timespec times[2] = {{1'000'000, 0}, {1'000'000, 0}};
                   ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
                 }},
                {"the same contents copied over it in place",
                 [](const fs::path& p) {
                   test_files::write_file(p, test_files::read_file(p));
                 }},
                {"an outside checkpoint",
                 [](const fs::path& p) {
                   // TRUNCATE moves the log into the main file and cuts the log to zero length, so
                   // rows the queue wrote into the log must now be found in the main file.
                   test_sqlite::raw_rows(p, "PRAGMA wal_checkpoint(TRUNCATE)");
                 }},
                {"an outside write",
                 [](const fs::path& p) {
                   test_sqlite::raw_rows(
                       p,
                       "INSERT OR IGNORE INTO sessions (client_uuid, "
                       "title, source, started_at_ms) VALUES "
                       "('outside', "
                       "'T', 'x', 1)");
                 }},
                {"an outside read", [](const fs::path& p) {
                   test_sqlite::raw_rows(p, "SELECT * FROM sessions");
                 }}};
  for (bool reader : {false, true}) {
    for (const Event& event : events) {
      SCOPED_TRACE(std::string(event.name) +
                   (reader ? ", another program reading" : ""));
      const fs::path dir =
          dir_.make_dir(std::string(reader ? "r-" : "") + event.name);
      path_ = dir / "queue.sqlite";
      Queue q = open();
      // Optional so that the reader exists only in half of the runs and can be ended at a chosen
      // point before the test is over.
      std::optional<OutsideReader> outside;
      if (reader) outside.emplace(path_);
      std::vector<std::string> want;
      // Two rounds, so that rows are written both before and after the event; a queue confused by
      // the event would lose or misplace the second batch.
      for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 3; ++i) {
          std::string id = "s" + std::to_string(round) + std::to_string(i);
          ASSERT_TRUE(q.create_session(id, "T", "macos", i));
          ASSERT_TRUE(q.add_part(id, 0, std::string(2000, 'p')));
          want.push_back(id);
        }
        if (reader) {
          // Proves the premise of this variant: rows are in the log when the event strikes.
          ASSERT_GT(fs::file_size(path_.string() + "-wal"), 0u);
        }
        event.run(path_);
      }
      if (std::string_view(event.name) == "an outside write") {
        want.push_back("outside");
      }
      std::sort(want.begin(), want.end());
      EXPECT_EQ(ids(q), want);
      // With the reader gone the log can be folded into the main file, so the rows are read once
      // more to show that this loses none.
      outside.reset();
      EXPECT_EQ(ids(q), want);
      EXPECT_EQ(raw("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
      // Two rounds of three sessions with one part each; the session inserted from outside has no
      // part.
      EXPECT_EQ(raw("SELECT count(*) FROM parts"),
                std::vector<std::string>{"6"});
    }
  }
}

// Another queue file renamed over the path (a restored backup, a sync tool)
// or the file deleted, between two operations: the next operation uses the
// file now at the path (a new one, prepared, when it was deleted) and never
// the old file's log; the old file keeps every row committed to it.
TEST_F(QueueTest, FileRenamedOverOrDeletedBetweenOperations) {
  for (bool deleted : {false, true}) {
    SCOPED_TRACE(deleted ? "deleted" : "renamed over");
    const fs::path dir = dir_.make_dir(deleted ? "deleted" : "renamed");
    path_ = dir / "queue.sqlite";
    const fs::path backup = dir / "backup.sqlite";
    const fs::path kept = dir / "old.sqlite";
    ASSERT_NO_FATAL_FAILURE(make_file(backup, "backup", 1));
    Queue q = open();
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(
          q.create_session("old-" + std::to_string(i), "T", "macos", 10 + i));
    }
    // A second name for the same file, which keeps its contents reachable after the path is
    // replaced or removed. SQLite looks for a log by the file's name, so through this name only
    // rows already in the main file are visible.
    fs::create_hard_link(path_, kept);  // the old file lives on there
    if (deleted) {
      fs::remove(path_);
    } else {
      fs::rename(backup, path_);
    }
    // After the deletion this call meets an empty place at the path, so it has to create the
    // tables again before it can insert.
    ASSERT_TRUE(q.create_session("after", "T", "macos", 100));
    const std::vector<std::string> want =
        deleted ? std::vector<std::string>{"after"}
                : std::vector<std::string>{"after", "backup"};
    EXPECT_EQ(ids(q), want);
    EXPECT_EQ(raw("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    EXPECT_EQ(test_sqlite::raw_rows(kept, "PRAGMA integrity_check"),
              std::vector<std::string>{"ok"});
    EXPECT_EQ(test_sqlite::raw_rows(
                  kept, "SELECT client_uuid FROM sessions ORDER BY 1"),
              (std::vector<std::string>{"old-0", "old-1", "old-2"}));
  }
}

// The number of this process's open descriptors on `path`.
int open_descriptors(const fs::path& path) {
  int n = 0;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    // A descriptor can be closed between the listing and this call. With an error code the result
    // is then an empty path that matches nothing, instead of an exception.
    std::error_code ec;
    // Compares the text of the link under /proc, so the path must be absolute and spelled as the
    // system resolves it.
    if (fs::read_symlink(fd.path(), ec) == path) ++n;
  }
  return n;
}

// A file renamed over the path while an operation runs (its connection open
// on the old file, waiting for another program's write lock): the operation
// completes in the old file, which keeps it and stays sound; the new file
// never sees the old log, and the next operation uses it.
TEST_F(QueueTest, FileRenamedOverDuringAnOperation) {
  const fs::path backup = dir_ / "backup.sqlite";
  const fs::path kept = dir_ / "old.sqlite";
  ASSERT_NO_FATAL_FAILURE(make_file(backup, "backup", 1));
  Queue q = open();
  ASSERT_TRUE(q.create_session("old", "T", "macos", 2));
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &writer), SQLITE_OK);
  // Takes the write lock at once without changing anything. Other connections can still open and
  // read the file, but the next writer has to wait.
  ASSERT_EQ(sqlite3_exec(writer, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr),
            SQLITE_OK);
  const fs::path log = path_.string() + "-wal";
  // The only descriptor on the log is the writer's own, so the queue keeps no connection open
  // between operations. The wait for a count of 2 below relies on that.
  ASSERT_EQ(open_descriptors(log), 1);
  // Written by the thread and read only after join(), which is the synchronization it needs; q is
  // likewise left alone here until then.
  std::optional<Status> during;
  std::thread op([&] { during = q.create_session("during", "T", "macos", 3); });
  // The operation's connection has the old file and its log open.
  ASSERT_TRUE(::tessarine::testing::wait_until(
      [&] { return open_descriptors(log) == 2; }));
  // Both steps come while the operation still waits for the lock. The link must be made first,
  // since after the rename no name would lead to the old file.
  fs::create_hard_link(path_, kept);
  fs::rename(backup, path_);
  // Frees the write lock, which lets the waiting insert go through on the connection it already
  // has.
  sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(writer);
  op.join();
  ASSERT_TRUE(during.has_value());
  EXPECT_TRUE(*during) << during->error();
  EXPECT_EQ(test_sqlite::raw_rows(kept, "PRAGMA integrity_check"),
            std::vector<std::string>{"ok"});
  // "during" is in the old file although its path already led elsewhere by the time it was
  // committed.
  EXPECT_EQ(test_sqlite::raw_rows(
                kept, "SELECT client_uuid FROM sessions ORDER BY 1"),
            (std::vector<std::string>{"during", "old"}));
  EXPECT_EQ(ids(q), std::vector<std::string>{"backup"});
  ASSERT_TRUE(q.create_session("next", "T", "macos", 4));
  EXPECT_EQ(ids(q), (std::vector<std::string>{"backup", "next"}));
  EXPECT_EQ(raw("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

// Files renamed over the path again and again while writers and readers on
// several threads work: every row a writer was told is stored is in exactly
// one of the files, each file keeps the rows it came with, and every file is
// sound.
TEST_F(QueueTest, FilesSwappedUnderBusyThreads) {
  constexpr int kWriters = 3, kRows = 25, kSwaps = 8;
  { Queue first = open(); }
  // Sized before the threads start, and each writer appends only to its own entry, so no lock is
  // needed.
  std::vector<std::vector<std::string>> stored(kWriters);
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      Queue q = open();
      for (int i = 0; i < kRows; ++i) {
        std::string id = "w" + std::to_string(w) + "-" + std::to_string(i);
        // Only rows reported as stored are remembered; an insert that fails in the middle of a
        // swap is allowed and simply not expected later.
        if (q.create_session(id, "T", "macos", i)) stored[w].push_back(id);
      }
    });
  }
  std::thread reader([&] {
    Queue q = open();
    while (!done.load()) EXPECT_TRUE(q.list_sessions());
  });
  std::vector<fs::path> files;
  for (int k = 0; k < kSwaps; ++k) {
    const fs::path next = dir_ / ("swap-" + std::to_string(k) + ".sqlite");
    auto b = Queue::open(next);
    EXPECT_TRUE(b &&
                b->create_session("marker-" + std::to_string(k), "T", "x", -1));
    // Swap k keeps the file it replaces. kept-0 is therefore the first file, without a marker, and
    // kept-1 is the one that arrived with marker-0.
    const fs::path kept = dir_ / ("kept-" + std::to_string(k) + ".sqlite");
    // The overloads with an error code do not throw, and EXPECT does not return. Leaving this
    // function early would destroy threads that are still joinable, which ends the process.
    std::error_code linked, renamed;
    fs::create_hard_link(path_, kept, linked);
    fs::rename(next, path_, renamed);
    EXPECT_FALSE(linked || renamed) << linked.message() << renamed.message();
    files.push_back(kept);
    std::this_thread::yield();
  }
  for (auto& t : threads) t.join();
  // Set only after the writers have ended, so the reader keeps listing through all of their work.
  done = true;
  reader.join();
  // The last file swapped in is still at the path. With the 8 kept ones this makes 9 files to
  // search.
  files.push_back(path_);
  std::map<std::string, int> seen;
  for (std::size_t f = 0; f < files.size(); ++f) {
    SCOPED_TRACE(files[f].filename().string());
    EXPECT_EQ(test_sqlite::raw_rows(files[f], "PRAGMA integrity_check"),
              std::vector<std::string>{"ok"});
    for (const auto& id :
         test_sqlite::raw_rows(files[f], "SELECT client_uuid FROM sessions")) {
      ++seen[id];
    }
    // The first file was made by open() and has no marker; each later one came with exactly one
    // and must still have it.
    if (f > 0) {
      EXPECT_EQ(test_sqlite::raw_rows(files[f],
                                      "SELECT count(*) FROM "
                                      "sessions WHERE client_uuid "
                                      "LIKE 'marker-%'"),
                std::vector<std::string>{"1"});
    }
  }
  for (const auto& rows : stored) {
    // A count of 0 would be a row lost after it was confirmed, and 2 a row that ended up in two
    // files.
    for (const auto& id : rows) EXPECT_EQ(seen[id], 1) << id;
  }
}

TEST_F(QueueTest, StoreTranscriptNeedsTheSessionRow) {
  Queue q = open();
  ASSERT_TRUE(q.create_session("u", "T", "macos", 1));
  // Stores the part and closes the session in one call. The result tells whether the session
  // exists, not whether the text was written: the second call is also true, though the first
  // payload stays.
  EXPECT_EQ(q.store_transcript("u", 0, "{}").value(), true);
  EXPECT_EQ(q.store_transcript("u", 0, "second").value(), true);
  EXPECT_EQ(raw("SELECT client_uuid, n, payload, sent FROM parts"),
            std::vector<std::string>{"u|0|{}|0"});
  EXPECT_EQ(raw("SELECT closed FROM sessions"), std::vector<std::string>{"1"});
  // A missing session gives false and not an error, and no part is left behind without its
  // session.
  EXPECT_EQ(q.store_transcript("gone", 0, "{}").value(), false);
  EXPECT_EQ(raw("SELECT count(*) FROM parts WHERE client_uuid = 'gone'"),
            std::vector<std::string>{"0"});
}

TEST_F(QueueTest, PendingIsTheRowTheUploaderMayWorkOn) {
  Queue q = open();
  ASSERT_TRUE(q.create_session("open", "T", "macos", 1));
  ASSERT_TRUE(q.create_session("closed", "Встреча", "macos", 2));
  ASSERT_TRUE(q.close_session("closed"));
  ASSERT_TRUE(q.store_server_id("closed", "m-1"));
  // The next try lies at 1,000,000, yet pending still returns the row: unlike due it takes no time
  // and does not look at the waiting period.
  ASSERT_TRUE(q.record_failure("closed", "network: x", 1'000'000, false));
  ASSERT_TRUE(q.create_session("failed", "T", "macos", 3));
  ASSERT_TRUE(q.close_session("failed"));
  ASSERT_TRUE(q.record_failure("failed", "bad", 0, true));
  ASSERT_TRUE(q.create_session("done", "T", "macos", 4));
  ASSERT_TRUE(q.close_session("done"));
  ASSERT_TRUE(q.mark_finished("done"));
  EXPECT_EQ(q.pending("closed").value(),
            (Pending{"closed", "Встреча", "macos", 2, "m-1", true}));
  // Not closed, failed, finished and unknown all give the same empty result, so the caller cannot
  // tell from it which one applied.
  for (const char* id : {"open", "failed", "done", "unknown"}) {
    EXPECT_EQ(q.pending(id).value(), std::nullopt) << id;
  }
}

// A writer process killed with SIGKILL in the middle of a burst of writes
// loses none of the writes it had completed, and the file stays sound.
TEST_F(QueueTest, SurvivesAWriterKilledMidBurst) {
  {
    // Closed again before the fork, since a SQLite connection must not be carried over into a
    // child process.
    Queue q = open();  // the schema exists before the child starts
  }
  int acks[2];
  ASSERT_EQ(pipe(acks), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child leaves only through _exit or the signal. Returning from the test instead would run
  // the fixture's cleanup a second time and delete the directory under the parent.
  if (child == 0) {
    close(acks[0]);
    auto q = Queue::open(path_);
    if (!q) _exit(2);
    std::string payload(4000, 'x');  // spans overflow pages
    for (std::int32_t i = 0;; ++i) {
      // The order within a round decides what the parent expects. mark_part_sent resets attempts
      // and record_failure comes after it, so each session ends with attempts 1, next_try i and
      // only part 0 unsent.
      std::string id = "c" + std::to_string(i);
      if (!q->create_session(id, "T", "macos", i) ||
          !q->add_part(id, 0, payload + std::to_string(i)) ||
          !q->add_part(id, 1, payload) || !q->mark_part_sent(id, 1) ||
          !q->record_failure(id, "network: x", i, false) ||
          !q->close_session(id)) {
        _exit(3);
      }
      // Acknowledged only after every write of this round returned.
      if (write(acks[1], &i, sizeof i) != sizeof i) _exit(4);
    }
  }
  // The parent must drop its own writing end, or the reads would never see the end of the pipe
  // once the child is dead and the later loop would hang.
  close(acks[1]);
  std::int32_t last = -1, value = 0;
  // Waits for 151 finished rounds, numbered 0 to 150, so that the kill lands in a running burst.
  // If the child quits early, read returns 0 and the loop ends.
  while (last < 150 && read(acks[0], &value, sizeof value) == sizeof value) {
    last = value;
  }
  ASSERT_EQ(kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Tells a child killed by the signal from one that left by itself with code 2, 3 or 4 after a
  // failed call.
  ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << status;
  // Acknowledgements written before the kill are still in the pipe.
  while (read(acks[0], &value, sizeof value) == sizeof value) last = value;
  close(acks[0]);
  ASSERT_GE(last, 150);

  Queue q = open();
  EXPECT_EQ(raw("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  for (std::int32_t i = 0; i <= last; ++i) {
    std::string id = "c" + std::to_string(i);
    auto unsent = q.unsent_parts(id).value();
    // Part 1 was marked as sent, so only part 0 remains; its payload ends in the session's number,
    // which would expose contents swapped between sessions.
    ASSERT_EQ(unsent.size(), 1u) << id;
    EXPECT_EQ(unsent[0].payload, std::string(4000, 'x') + std::to_string(i));
    EXPECT_EQ(q.parts_count(id).value(), 2);
    EXPECT_EQ(q.attempts(id).value(), 1) << id;
  }
  // Sessions 0 to last are closed with next tries 0 to last, so all of them are due at this time:
  // at least 151 rows when last is 150.
  auto due = q.due(last).value();
  EXPECT_GE(due.size(), static_cast<std::size_t>(last) + 1);
  // The file keeps working for writes after the crash.
  EXPECT_TRUE(q.create_session("after", "T", "macos", 0));
}

}  // namespace
}  // namespace tessarine::queue
