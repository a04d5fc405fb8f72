#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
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
  void SetUp() override {
    root_ = test_files::fresh_dir("unpack");
    dir_ = root_ / "models";
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path put_archive(const std::vector<Entry>& entries) {
    fs::path archive = dir_ / "pack.tar.bz2";
    write_file(archive, make_tar_bz2(entries));
    return archive;
  }

  fs::path root_;  // the models directory's parent: nothing may land here
  fs::path dir_;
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

}  // namespace
}  // namespace tessarine::models
