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

  // This process's open descriptors on the queue file: "open" for the file
  // at the path, "deleted" for a file removed or replaced since.
  std::vector<std::string> descriptors() {
    std::vector<std::string> out;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      std::string target = fs::read_symlink(fd.path(), ec).string();
      if (target == path_.string()) out.push_back("open");
      if (target == path_.string() + " (deleted)") out.push_back("deleted");
    }
    return out;
  }

  fs::path dir_, path_;
  QueueReaders readers_;
};

TEST_F(QueueReadersTest, KeepsOneConnectionThatSeesOtherWriters) {
  EXPECT_EQ(listed(), std::vector<std::string>{});
  EXPECT_EQ(descriptors(), std::vector<std::string>{"open"});
  add_session(path_, "a");
  EXPECT_EQ(listed(), std::vector<std::string>{"a"});
  add_session(path_, "b");
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(listed(), (std::vector<std::string>{"b", "a"}));
  }
  EXPECT_EQ(descriptors(), std::vector<std::string>{"open"});
}

TEST_F(QueueReadersTest, FileDeletedOrReplacedIsOpenedAgain) {
  add_session(path_, "old");
  EXPECT_EQ(listed(), std::vector<std::string>{"old"});

  // Deleted (with its log): the read opens, and so creates, the file anew.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    fs::remove(path_.string() + suffix);
  }
  EXPECT_EQ(listed(), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(path_));
  EXPECT_EQ(descriptors(), std::vector<std::string>{"open"});

  // Replaced by another file renamed over it.
  const fs::path other = dir_ / "other.sqlite";
  add_session(other, "new");
  fs::rename(other, path_);
  EXPECT_EQ(listed(), std::vector<std::string>{"new"});
  EXPECT_EQ(descriptors(), std::vector<std::string>{"open"});
}

TEST_F(QueueReadersTest, FailedReadRunsOnceMoreOnANewConnection) {
  EXPECT_EQ(listed(), std::vector<std::string>{});  // a connection is kept
  int runs = 0;
  auto ran = readers_.run(path_, [&](queue::Queue&) { return ++runs > 1; });
  EXPECT_TRUE(ran);
  EXPECT_EQ(runs, 2);
  // A read that fails on the new connection too is not run a third time,
  // and neither connection is kept.
  runs = 0;
  ran = readers_.run(path_, [&](queue::Queue&) { return ++runs > 5; });
  EXPECT_TRUE(ran);
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(descriptors(), std::vector<std::string>{});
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
  std::atomic<int> wrong{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 2 * static_cast<int>(QueueReaders::kMaxKept); ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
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
  threads.clear();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(descriptors().size(), QueueReaders::kMaxKept);
}

}  // namespace
}  // namespace tessarine::state
