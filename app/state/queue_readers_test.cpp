#include "app/state/queue_readers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/sqlite_rows/sqlite_rows.h"
#include "testing/test_files/test_files.h"
#include "testing/wait/wait.h"

namespace tessarine::state {
namespace {

namespace fs = std::filesystem;
using test_sqlite::raw_rows;

class QueueReadersTest : public ::testing::Test {
 protected:
  // The client UUIDs the list shows, read through `readers_`; "error: ..."
  // when the read failed.
  std::vector<std::string> listed() {
    std::vector<std::string> ids;
    auto ran = readers_.run(path_, [&](queue::Queue& q) {
      auto rows = q.list_sessions();
      if (!rows) return false;
      ids.clear();
      for (const auto& r : *rows) ids.push_back(r.client_uuid);
      return true;
    });
    if (!ran) return {"error: " + ran.error()};
    return ids;
  }

  void add_session(const fs::path& path, const std::string& id) {
    auto q = queue::Queue::open(path);
    ASSERT_TRUE(q) << q.error();
    ASSERT_TRUE(q->create_session(id, "t", "macos", 1));
  }

  // This process's open descriptors on a queue file that was deleted or
  // replaced since.
  int stale_descriptors() {
    int n = 0;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (fs::read_symlink(fd.path(), ec).string() ==
          path_.string() + " (deleted)") {
        ++n;
      }
    }
    return n;
  }

  const test_files::TempDir dir_{"queue_readers"};
  fs::path path_ = dir_ / "queue.sqlite";
  std::atomic<int> opens_{0};
  QueueReaders readers_{[this](const fs::path& path) {
    ++opens_;
    return queue::Queue::open(path);
  }};
};

TEST_F(QueueReadersTest, KeepsOneConnectionThatSeesOtherWriters) {
  add_session(path_, "a");
  EXPECT_EQ(listed(), std::vector<std::string>{"a"});
  add_session(path_, "b");
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(listed(), (std::vector<std::string>{"b", "a"}));
  }
  EXPECT_EQ(opens_, 1);
}

TEST_F(QueueReadersTest, FileDeletedOrReplacedIsOpenedAgain) {
  add_session(path_, "old");
  EXPECT_EQ(listed(), std::vector<std::string>{"old"});

  // Deleted (with its log): the read opens, and so creates, the file anew,
  // and the connection on the deleted file is closed.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    fs::remove(path_.string() + suffix);
  }
  EXPECT_EQ(listed(), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(path_));
  EXPECT_EQ(stale_descriptors(), 0);
  EXPECT_EQ(opens_, 2);

  // Replaced by another file renamed over it.
  EXPECT_EQ(listed(), std::vector<std::string>{});
  const fs::path other = dir_ / "other.sqlite";
  add_session(other, "new");
  fs::rename(other, path_);
  EXPECT_EQ(listed(), std::vector<std::string>{"new"});
  EXPECT_EQ(stale_descriptors(), 0);
  // The file created by the read above was new then: its connection was not
  // kept, the next read kept one, and the replacement needed one more.
  EXPECT_EQ(opens_, 4);
  EXPECT_EQ(listed(), std::vector<std::string>{"new"});
  EXPECT_EQ(opens_, 4);
}

TEST_F(QueueReadersTest, FailedReadRunsOnceMoreOnANewConnection) {
  add_session(path_, "a");
  EXPECT_EQ(listed(), std::vector<std::string>{"a"});  // kept
  int runs = 0;
  auto ran = readers_.run(path_, [&](queue::Queue&) { return ++runs > 1; });
  EXPECT_TRUE(ran);
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(opens_, 2);
  // A read that fails on the new connection too is not run a third time,
  // and neither connection is kept.
  runs = 0;
  ran = readers_.run(path_, [&](queue::Queue&) { return ++runs > 5; });
  EXPECT_TRUE(ran);
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(opens_, 3);
  EXPECT_EQ(listed(), std::vector<std::string>{"a"});
  EXPECT_EQ(opens_, 4);
}

TEST_F(QueueReadersTest, OpenFailureIsTheQueuesText) {
  path_ = dir_ / "missing" / "queue.sqlite";
  int runs = 0;
  auto ran = readers_.run(path_, [&](queue::Queue&) { return ++runs > 0; });
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error(), queue::Queue::open(path_).error());
  EXPECT_EQ(runs, 0);
}

TEST_F(QueueReadersTest, ThreadsReadAtOnceOnTheirOwnConnections) {
  add_session(path_, "a");
  const int threads = 2 * static_cast<int>(QueueReaders::kMaxKept);
  const int reads = 20;
  std::atomic<int> wrong{0};
  {
    std::vector<std::jthread> running;
    for (int t = 0; t < threads; ++t) {
      running.emplace_back([&] {
        for (int i = 0; i < reads; ++i) {
          auto ran = readers_.run(path_, [&](queue::Queue& q) {
            auto rows = q.list_sessions();
            if (!rows) return false;
            if (rows->size() != 1) ++wrong;
            return true;
          });
          if (!ran) ++wrong;
        }
      });
    }
  }
  EXPECT_EQ(wrong.load(), 0);
  // The first threads keep theirs; the others open one per read.
  EXPECT_LT(opens_, threads * reads);
  EXPECT_GE(opens_, threads);
}

// A restored backup renamed over the queue file while the status readers
// (two threads with kept connections), the uploader (one connection kept
// for its thread's life, marking parts sent) and the processing writes (a
// new connection per step) all run on it, with the old file's log not yet
// checkpointed. The readers come to list the backup's rows, everything
// recorded after the swap lands in the new file and is uploaded there, and
// once every connection is closed the file is sound and holds exactly the
// backup's rows and the new ones.
TEST_F(QueueReadersTest, FileRenamedOverWhileReadersUploaderAndWriterRun) {
  const fs::path backup = dir_ / "backup.sqlite";
  std::vector<std::string> expected;
  {
    auto b = queue::Queue::open(backup);
    ASSERT_TRUE(b) << b.error();
    for (int i = 0; i < 30; ++i) {
      std::string id = "backup-" + std::to_string(100 + i);
      ASSERT_TRUE(b->create_session(id, "T", "macos", 1000 + i));
      ASSERT_TRUE(b->add_part(id, 0, std::string(400, 'b')));
      expected.push_back(id);
    }
  }
  // A processing step: its own connection, dropped afterwards.
  auto record = [&](const std::string& id, std::int64_t started) {
    auto q = queue::Queue::open(path_);
    ASSERT_TRUE(q) << q.error();
    ASSERT_TRUE(q->create_session(id, "T", "macos", started));
    ASSERT_TRUE(q->add_part(id, 0, std::string(400, 'r')));
    ASSERT_TRUE(q->close_session(id));
  };

  std::optional<QueueReaders> readers(std::in_place);
  std::atomic<bool> stop{false};
  std::atomic<bool> saw_backup{false};
  std::atomic<int> uploaded{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      while (!stop) {
        (void)readers->run(path_, [&](queue::Queue& q) {
          auto rows = q.list_sessions();
          if (!rows) return false;
          if (std::any_of(rows->begin(), rows->end(), [](const auto& r) {
                return r.client_uuid.starts_with("backup-");
              })) {
            saw_backup = true;
          }
          return true;
        });
      }
    });
  }
  record("old-0", 1);  // the schema and a first row before the uploader
  threads.emplace_back([&] {
    auto q = queue::Queue::open(path_);
    ASSERT_TRUE(q) << q.error();
    while (!stop) {
      auto due = q->due(0);
      if (!due) continue;
      for (const auto& p : *due) {
        if (q->mark_part_sent(p.client_uuid, 0) &&
            q->mark_finished(p.client_uuid)) {
          ++uploaded;
        }
      }
    }
  });
  ASSERT_TRUE(testing::wait_until([&] { return uploaded >= 1; }));
  for (int i = 1; i < 4; ++i) record("old-" + std::to_string(i), i);
  ASSERT_GT(fs::file_size(path_.string() + "-wal"), 0u);

  fs::rename(backup, path_);
  for (int i = 0; i < 4; ++i) {
    std::string id = "after-" + std::to_string(i);
    record(id, 5000 + i);
    expected.push_back(id);
  }
  // Watched through the queue: a connection of another program would adopt
  // the old log itself.
  EXPECT_TRUE(testing::wait_until([&] {
    auto q = queue::Queue::open(path_);
    if (!q) return false;
    auto rows = q->list_sessions();
    return saw_backup && rows &&
           std::count_if(rows->begin(), rows->end(), [](const auto& r) {
             return r.client_uuid.starts_with("after-") && r.state == "done";
           }) == 4;
  }));
  stop = true;
  threads.clear();
  readers.reset();  // the program quits: every connection is closed

  EXPECT_EQ(raw_rows(path_, "PRAGMA integrity_check"),
            std::vector<std::string>{"ok"});
  EXPECT_EQ(raw_rows(path_,
                     "SELECT client_uuid FROM sessions ORDER BY started_at_ms"),
            expected);
  EXPECT_EQ(raw_rows(path_, "SELECT count(*) FROM parts"),
            std::vector<std::string>{"34"});
  EXPECT_EQ(stale_descriptors(), 0);
}

}  // namespace
}  // namespace tessarine::state
