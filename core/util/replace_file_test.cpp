/*
 * Checks replace_file against real files in temporary folders: contents, permission bits, failures
 * and concurrent readers. The tests also list the folder afterwards, so a temporary file left
 * behind makes them fail even when the target is right.
 */
#include "core/util/replace_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/test_files/test_files.h"

namespace tessarine::util {
namespace {

namespace fs = std::filesystem;

using test_files::mode_of;
using test_files::names_in;

TEST(ReplaceFile, ReplacesTheWholeFileAndLeavesNothingElse) {
  for (Durability d : {Durability::kCached, Durability::kSynced}) {
    SCOPED_TRACE(static_cast<int>(d));
    const test_files::TempDir dir("replace_file");
    const fs::path path = dir / "data.bin";
    // The length is explicit, 3 + 1 + 5 = 9, because construction from the bare literal would stop
    // at the NUL and keep only "new".
    const std::string bytes("new\0bytes", 9);
    // Created when missing, then replaced over an older, longer file.
    ASSERT_TRUE(replace_file(path, "first", d));
    EXPECT_EQ(test_files::read_file(path), "first");
    test_files::write_file(path, std::string(10000, 'x'));
    ASSERT_TRUE(replace_file(path, bytes, d));
    EXPECT_EQ(test_files::read_file(path), bytes);
    ASSERT_TRUE(replace_file(path, "", d));
    EXPECT_EQ(test_files::read_file(path), "");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"data.bin"});
  }
}

TEST(ReplaceFile, ModeIsExactWhenGivenAndFollowsTheUmaskOtherwise) {
  const test_files::TempDir dir("replace_file_mode");
  const fs::path path = dir / "f";
  // Under umask 077 opening with 0640 yields only 0600, so the second row needs the later fchmod.
  // Without a mode, 0666 becomes 0644 under 022 and 0600 under 077.
  struct Case {
    mode_t umask;
    std::optional<mode_t> mode;
    mode_t want;
  } cases[] = {
      {0, 0600, 0600},
      {077, 0640, 0640},
      {022, std::nullopt, 0644},
      {077, std::nullopt, 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::oct << c.umask << " " << c.want);
    // The umask belongs to the whole process, so it is put back before any assertion can leave the
    // test.
    const mode_t old_mask = ::umask(c.umask);
    auto r = replace_file(path, "x", Durability::kCached, c.mode);
    ::umask(old_mask);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(mode_of(path), c.want);
  }
}

TEST(ReplaceFile, FailureKeepsTheOldFileAndRemovesTheTemporaryOne) {
  const test_files::TempDir dir("replace_file_fail");
  const fs::path path = dir / "keep";
  test_files::write_file(path, "old");
  fs::create_directories(dir / "folder");
  // The first target fails when the temporary file is opened, the second only at the rename, so
  // both the early return and the cleanup path are run.
  struct Case {
    fs::path target;
    std::string error;
  } cases[] = {
      {dir / "missing" / "f", "No such file or directory"},
      // The rename fails after the bytes were written.
      {dir / "folder", "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = replace_file(c.target, "new", Durability::kSynced);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // A folder that cannot be written keeps the old file whole.
  if (::geteuid() != 0) {
    // Without write permission on the folder no temporary file can be created. Root is exempt from
    // that check, hence the condition above.
    fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
    auto r = replace_file(path, "new", Durability::kSynced);
    // Restored before the assertions, so an early return cannot skip it.
    fs::permissions(dir.path(), fs::perms::owner_all);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Permission denied");
  }
  EXPECT_EQ(test_files::read_file(path), "old");
  EXPECT_TRUE(names_in(dir / "folder").empty());
  // The temporary file for the target "folder" was made here, beside it, so a leftover would show
  // in this list.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"folder", "keep"}));
}

// Readers that open the file while it is being replaced see one whole
// version or the other, never a truncated or mixed one.
TEST(ReplaceFile, ReadersSeeTheOldOrTheNewFile) {
  const test_files::TempDir dir("replace_file_readers");
  const fs::path path = dir / "f";
  // The two versions differ in both length and letter, so a truncated or mixed read equals
  // neither.
  const std::string a(64 * 1024, 'a');
  const std::string b(32 * 1024, 'b');
  ASSERT_TRUE(replace_file(path, a, Durability::kCached));
  // Declared before the reader, like the path and both strings, so the thread is joined before
  // anything it refers to is destroyed.
  std::atomic<int> bad{0};
  // Stopped and joined when it goes, also when a check below returns early.
  std::jthread reader([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      const std::string seen = test_files::read_file(path);
      if (seen != a && seen != b) ++bad;
    }
  });
  for (int i = 0; i < 300; ++i) {
    // Round 0 writes b over the a already in place, so each round changes the contents.
    ASSERT_TRUE(replace_file(path, i % 2 ? a : b, Durability::kCached));
  }
  reader.request_stop();
  // After the join no read is still in progress, so the count is final.
  reader.join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"f"});
}

}  // namespace
}  // namespace tessarine::util
