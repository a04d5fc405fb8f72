// File helpers for tests. Not thread-safe beyond what the file system gives.
#ifndef TESSARINE_TESTING_TEST_FILES_TEST_FILES_H_
#define TESSARINE_TESTING_TEST_FILES_TEST_FILES_H_

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessarine::test_files {

// The whole file as bytes ("" when it cannot be read).
std::string read_file(const std::filesystem::path& path);

// Replaces the file with `bytes`, creating missing parent folders.
void write_file(const std::filesystem::path& path, std::string_view bytes);

// The names of the entries of `dir`, sorted (none when it cannot be read).
std::vector<std::string> names_in(const std::filesystem::path& dir);

// The permission bits (mode & 0777) of `path`; a failed stat fails the
// running test and gives 0.
mode_t mode_of(const std::filesystem::path& path);

// An empty folder private to the running test (named after `prefix`, the
// process and the test), under the test temporary folder.
std::filesystem::path fresh_dir(std::string_view prefix);

// A fresh_dir() that a test or fixture owns: made empty when constructed,
// removed with everything in it when destroyed (errors ignored: a test that
// left a file busy must not fail in its tear-down). Not copyable or movable,
// so the folder has exactly one owner.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix) : path_(fresh_dir(prefix)) {}
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // A new folder "/tmp/{prefix}.XXXXXX" (mkdtemp), whatever the test's name
  // and TMPDIR: for a folder that holds UNIX sockets, whose path may not be
  // longer than 107 bytes. A failure fails the running test and leaves the
  // path empty.
  static TempDir for_sockets(std::string_view prefix);

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& p) const {
    return path_ / p;
  }
  // Makes the folder `p` inside this one (with its parents) and returns its
  // path.
  std::filesystem::path make_dir(const std::filesystem::path& p) const;

 private:
  struct Made {};
  TempDir(std::filesystem::path path, Made) : path_(std::move(path)) {}

  std::filesystem::path path_;
};

}  // namespace tessarine::test_files

#endif  // TESSARINE_TESTING_TEST_FILES_TEST_FILES_H_
