#include "app/state/queue_readers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "testing/test_files/test_files.h"

namespace tessarine::state {
namespace {

namespace fs = std::filesystem;

class QueueReadersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test_files::fresh_dir("queue_readers");
    path_ = dir_ / "queue.sqlite";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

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

  fs::path dir_, path_;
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

}  // namespace
}  // namespace tessarine::state
