#include "core/util/private_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testing/test_files/test_files.h"

namespace tessarine::util {
namespace {

namespace fs = std::filesystem;

using test_files::mode_of;

TEST(PrivateDir, NewAndWideFoldersEndUpOwnerOnly) {
  const test_files::TempDir root("private_dir");
  const mode_t old_mask = ::umask(022);
  // New folders, parents included, whatever the umask allows.
  ASSERT_TRUE(create_private_dirs(root / "a" / "b"));
  EXPECT_EQ(mode_of(root / "a"), 0700u);
  EXPECT_EQ(mode_of(root / "a" / "b"), 0700u);
  // An existing folder readable by others is narrowed; a second call
  // changes nothing.
  fs::create_directories(root / "wide");
  ::chmod((root / "wide").c_str(), 0755);
  ASSERT_TRUE(create_private_dirs(root / "wide"));
  EXPECT_EQ(mode_of(root / "wide"), 0700u);
  ASSERT_TRUE(create_private_dirs(root / "wide"));
  EXPECT_EQ(mode_of(root / "wide"), 0700u);
  ::umask(old_mask);

  // A file in the way is an error.
  test_files::write_file(root / "file", "x");
  auto r = create_private_dirs(root / "file");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "not a folder");
  r = create_private_dirs(root / "file" / "below");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Not a directory");
}

}  // namespace
}  // namespace tessarine::util
