#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>

#include "app/models/models.h"
#include "testing/release_server/release_server.h"
#include "testing/test_files/test_files.h"

namespace tessarine::models {
namespace {

namespace fs = std::filesystem;
using release_server::Entry;
using release_server::make_tar_bz2;
using test_files::read_file;
using test_files::write_file;
using Type = Entry::Type;

class UnpackTest : public ::testing::Test {
 protected:
  fs::path put_archive(const std::vector<Entry>& entries) {
    fs::path archive = dir_ / "pack.tar.bz2";
    write_file(archive, make_tar_bz2(entries));
    return archive;
  }

  // The models directory's parent: nothing may land here.
  test_files::TempDir root_{"unpack"};
  const fs::path dir_ = root_.make_dir("models");
};

TEST_F(UnpackTest, MovesEntriesIntoPlaceAndCleansUp) {
  fs::create_directories(dir_ / "model");
  write_file(dir_ / "model" / "stale.onnx", "old");
  write_file(dir_ / "keep.txt", "untouched");
  auto archive = put_archive({{Type::kDir, "model", ""},
                              {Type::kFile, "model/a.onnx", "AAAA"},
                              {Type::kFile, "./model/sub/b.txt", "B"},
                              {Type::kFile, "top.onnx", "T"}});
  auto done = unpack(dir_, archive);
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(read_file(dir_ / "model" / "a.onnx"), "AAAA");
  EXPECT_EQ(read_file(dir_ / "model" / "sub" / "b.txt"), "B");
  EXPECT_EQ(read_file(dir_ / "top.onnx"), "T");
  EXPECT_FALSE(fs::exists(dir_ / "model" / "stale.onnx"));  // dir replaced
  EXPECT_EQ(read_file(dir_ / "keep.txt"), "untouched");
  EXPECT_FALSE(fs::exists(archive));
  EXPECT_FALSE(fs::exists(dir_ / ".extract"));
  // Modification times come from the archive.
  struct stat st;
  ASSERT_EQ(stat((dir_ / "top.onnx").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1700000000);
}

TEST_F(UnpackTest, AModelsDirectoryNamedThroughDotDotWorks) {
  // The models directory may be given as any path, "../models" included.
  fs::create_directories(root_ / "elsewhere");
  const fs::path via = root_ / "elsewhere" / ".." / "models";
  auto archive = put_archive({{Type::kFile, "model/a.onnx", "A"}});
  auto done = unpack(via, archive);
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(read_file(dir_ / "model" / "a.onnx"), "A");
  EXPECT_FALSE(fs::exists(archive));
}

TEST_F(UnpackTest, DotDotEntriesAreSkippedAndAbsoluteOnesStayInside) {
  const std::string abs_dir = "/tessarine-abs-" + std::to_string(getpid());
  auto archive = put_archive({{Type::kFile, "model/a.onnx", "A"},
                              {Type::kFile, "../escape.txt", "x"},
                              {Type::kFile, "model/../../escape2.txt", "x"},
                              {Type::kFile, "model/../ok-looking.txt", "x"},
                              {Type::kFile, abs_dir + "/abs.txt", "abs"}});
  auto done = unpack(dir_, archive);
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(read_file(dir_ / "model" / "a.onnx"), "A");
  EXPECT_FALSE(fs::exists(root_ / "escape.txt"));
  EXPECT_FALSE(fs::exists(root_ / "escape2.txt"));
  EXPECT_FALSE(fs::exists(dir_ / "ok-looking.txt"));
  EXPECT_FALSE(fs::exists(abs_dir));
  EXPECT_EQ(read_file(dir_ / abs_dir.substr(1) / "abs.txt"), "abs");
}

TEST_F(UnpackTest, LinksThatCouldLeadOutsideAreSkipped) {
  write_file(root_ / "victim", "secret");
  auto archive = put_archive({
      {Type::kFile, "model/a.onnx", "A"},
      {Type::kSymlink, "abs-link", "/etc/passwd"},
      {Type::kSymlink, "up-link", "../victim"},
      {Type::kSymlink, "model/round-trip", "../model/a.onnx"},
      // The classic: a link to the parent, then a file written through it.
      {Type::kSymlink, "esc", ".."},
      {Type::kFile, "esc/pwned.txt", "x"},
      {Type::kHardlink, "hard-out", "../victim"},
      {Type::kHardlink, "hard-in", "model/a.onnx"},
      {Type::kSymlink, "inner", "model/a.onnx"},
  });
  auto done = unpack(dir_, archive);
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "abs-link")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "up-link")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "model" / "round-trip")));
  EXPECT_FALSE(fs::exists(root_ / "pwned.txt"));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir_ / "esc")));
  EXPECT_EQ(read_file(dir_ / "esc" / "pwned.txt"), "x");  // stayed inside
  EXPECT_FALSE(fs::exists(dir_ / "hard-out"));
  EXPECT_EQ(read_file(root_ / "victim"), "secret");
  EXPECT_TRUE(fs::equivalent(dir_ / "hard-in", dir_ / "model" / "a.onnx"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "inner"));
  EXPECT_EQ(read_file(dir_ / "inner"), "A");
}

TEST_F(UnpackTest, BrokenArchiveLeavesEverythingForTheNextTry) {
  fs::path archive = dir_ / "pack.tar.bz2";
  write_file(archive, "this is not bzip2 at all");
  auto done = unpack(dir_, archive);
  ASSERT_FALSE(done.has_value());
  EXPECT_FALSE(done.error().empty());
  EXPECT_TRUE(fs::exists(archive));
  EXPECT_TRUE(fs::is_directory(dir_ / ".extract"));

  // A truncated archive fails in the middle of an entry.
  std::mt19937 random(7);
  std::string noise(200000, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  std::string good = make_tar_bz2({{Type::kFile, "model/a.onnx", noise}});
  write_file(archive, good.substr(0, good.size() / 2));
  done = unpack(dir_, archive);
  ASSERT_FALSE(done.has_value());
  EXPECT_TRUE(fs::exists(archive));

  done = unpack(dir_, dir_ / "no-such.tar.bz2");
  ASSERT_FALSE(done.has_value());
  EXPECT_NE(done.error().find("no-such.tar.bz2"), std::string::npos)
      << done.error();
}

// Runs `scenario` in a child process and returns its failure text ("" for
// success). When the test runs as root, the child first becomes the
// unprivileged user "nobody" (uid and gid 65534) and `root` is handed to it:
// root ignores permission bits, so the faults below would not show.
std::string run_unprivileged(const fs::path& root,
                             const std::function<std::string()>& scenario) {
  const bool as_root = ::geteuid() == 0;
  constexpr unsigned kNobody = 65534;
  if (as_root) {
    if (::lchown(root.c_str(), kNobody, kNobody) != 0) return "chown failed";
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (::lchown(e.path().c_str(), kNobody, kNobody) != 0) {
        return "chown failed";
      }
    }
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string error;
    if (as_root && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 ||
                    ::setuid(kNobody) != 0)) {
      error = "cannot become nobody";
    } else if (as_root && ::access(root.c_str(), W_OK) != 0) {
      error = "nobody cannot write the test folder";
    } else {
      error = scenario();
    }
    (void)!::write(fds[1], error.data(), error.size());
    ::_exit(error.empty() ? 0 : 1);
  }
  ::close(fds[1]);
  std::string out;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      out = "the child did not finish within 60 s";
      break;
    }
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[512];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (out.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    out = "the child failed without a text";
  }
  return out;
}

fs::perms perms_of(const fs::path& p) {
  return fs::symlink_status(p).permissions() & fs::perms::mask;
}

TEST_F(UnpackTest, ReadOnlyFoldersNeverBlockLaterUnpacks) {
  const std::vector<Entry> entries = {
      {Type::kDir, "model", "", 0500},
      {Type::kFile, "model/a.onnx", "AAAA", 0400},
      {Type::kDir, "model/sub", "", 0500},
      {Type::kFile, "model/sub/b.txt", "B"},
  };
  const std::string archive_bytes = make_tar_bz2(entries);
  const fs::path dir = dir_;
  const fs::path root = root_.path();
  const std::string result = run_unprivileged(root, [&]() -> std::string {
    // A read-only folder from the archive is moved into place, and the
    // same archive unpacked again replaces it.
    for (int round = 1; round <= 2; ++round) {
      const fs::path archive = dir / "pack.tar.bz2";
      write_file(archive, archive_bytes);
      auto done = unpack(dir, archive);
      if (!done) return "round " + std::to_string(round) + ": " + done.error();
      if (read_file(dir / "model" / "sub" / "b.txt") != "B") {
        return "round " + std::to_string(round) + ": model/sub/b.txt missing";
      }
      if (fs::exists(dir / ".extract")) return "an .extract stayed";
    }
    // A ".extract" left with a read-only folder holding files (an unpack
    // that ended half-way) is cleared by the next unpack.
    write_file(dir / ".extract" / "old" / "inner" / "x", "x");
    fs::permissions(dir / ".extract" / "old" / "inner", fs::perms(0500));
    fs::permissions(dir / ".extract" / "old", fs::perms(0500));
    const fs::path archive = dir / "pack.tar.bz2";
    write_file(archive, archive_bytes);
    if (auto done = unpack(dir, archive); !done) {
      return "after a left-over tree: " + done.error();
    }
    if (fs::exists(dir / ".extract")) return "the left-over tree stayed";

    // A left-over tree that cannot be removed (its parent is read-only) is
    // reported, not extracted over.
    write_file(dir / ".extract" / "old" / "x", "x");
    write_file(archive, archive_bytes);
    fs::permissions(dir, fs::perms(0500));
    auto blocked = unpack(dir, archive);
    fs::permissions(dir, fs::perms(0755));
    if (blocked) return "a tree that cannot be removed was not reported";
    if (blocked.error().find("cannot remove") == std::string::npos ||
        blocked.error().find(".extract") == std::string::npos) {
      return "unexpected text: " + blocked.error();
    }
    if (auto done = unpack(dir, archive); !done) {
      return "after the parent is writable again: " + done.error();
    }
    return "";
  });
  EXPECT_EQ(result, "");
  // Moved folders keep the archive's bits plus the owner's full access.
  EXPECT_EQ(perms_of(dir_ / "model"), fs::perms(0700));
  EXPECT_EQ(perms_of(dir_ / "model" / "a.onnx"), fs::perms(0400));
}

}  // namespace
}  // namespace tessarine::models
