/*
 * Gives tests their files and scratch folders, and clears those folders away again. `fresh_dir`
 * builds a repeatable name and empties what it finds there, while `for_sockets` lets mkdtemp pick
 * an unused name; either path can end up in a `TempDir`, whose destructor removes the tree. A
 * failed stat or mkdtemp is reported to the running test through ADD_FAILURE, and the call still
 * returns, so the caller goes on with 0 or an empty path.
 */
#include "testing/test_files/test_files.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

namespace tessarine::test_files {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& path, std::string_view bytes) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // An error in opening or in a later increment sets `ec` and ends the loop, keeping the names
  // found so far.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    ADD_FAILURE() << "stat " << path << ": " << std::strerror(errno);
    return 0;
  }
  return st.st_mode & 0777;
}

fs::path fresh_dir(std::string_view prefix) {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(prefix) + "_" + std::to_string(getpid());
  // Null when no test is running, as in SetUpTestSuite; the name then ends at the process id.
  if (test != nullptr) name += std::string("_") + test->name();
  // Parameterised tests are named "Case/0": one folder, not two.
  std::replace(name.begin(), name.end(), '/', '_');
  fs::path dir = fs::path(::testing::TempDir()) / name;
  // The same prefix in the same test gives the same path, so a second call empties the first one's
  // folder.
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

TempDir TempDir::for_sockets(std::string_view prefix) {
  std::string name = "/tmp/" + std::string(prefix) + ".XXXXXX";
  // mkdtemp replaces the X's in place, so `name` holds the real path afterwards.
  if (::mkdtemp(name.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << name << ": " << std::strerror(errno);
    return TempDir(fs::path(), Made{});
  }
  return TempDir(name, Made{});
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

fs::path TempDir::make_dir(const fs::path& p) const {
  fs::path dir = path_ / p;
  fs::create_directories(dir);
  return dir;
}

}  // namespace tessarine::test_files
