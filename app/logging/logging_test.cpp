/*
 * Checks the layout of a log line, writing to the file with its mirror and rotation, the choice of
 * log folder, and how escaped exceptions become panic records. The file tests share a fixture with
 * a fresh temporary folder, a clock that stands still and a mirror descriptor opened on an
 * ordinary file, so what reaches both outputs can be compared exactly. Tests that change
 * environment variables hold an EnvGuard, as the environment belongs to the whole process. The
 * start-up tests run init in a child process and read the log it leaves.
 */
#include "app/logging/logging.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/log_capture/log_capture.h"
#include "testing/test_files/test_files.h"

namespace tessarine::logging {
namespace {

namespace fs = std::filesystem;
using test_files::read_file;
using test_files::write_file;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> lines;
  std::istringstream in(read_file(p));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Restores an environment variable when the test ends.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    // The value is copied because the pointer from getenv may go stale once the test calls setenv.
    // An unset variable leaves old_ without a value, which is not the same as one set to nothing.
    const char* v = getenv(name);
    if (v) old_ = v;
  }
  ~EnvGuard() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(LoggingTest, LineLayout) {
  struct Case {
    std::int64_t seconds;
    log::Level level;
    std::string expected;
  };
  // Levels are padded to five letters, so with a four-digit year the message starts at byte 27. A
  // time before the epoch is shown as the epoch itself. The year 2000 has a 29 February and 2100
  // has none; a five-digit year makes the line longer.
  const Case cases[] = {
      {1772701623, log::Level::kInfo,
       "2026-03-05 09:07:03Z INFO  tessarine 0.1.0 started"},
      {1772701623, log::Level::kWarn, "2026-03-05 09:07:03Z WARN  w"},
      {1772701623, log::Level::kError, "2026-03-05 09:07:03Z ERROR e"},
      {0, log::Level::kInfo, "1970-01-01 00:00:00Z INFO  epoch"},
      {-5, log::Level::kInfo, "1970-01-01 00:00:00Z INFO  before 1970"},
      {951868799, log::Level::kInfo, "2000-02-29 23:59:59Z INFO  leap day"},
      {4107542400, log::Level::kInfo, "2100-03-01 00:00:00Z INFO  no leap"},
      {946641600, log::Level::kInfo, "1999-12-31 12:00:00Z INFO  noon"},
      {253402300800, log::Level::kInfo, "10000-01-01 00:00:00Z INFO  y10k"},
  };
  for (const Case& c : cases) {
    // From the Z on, the prefix is 8 bytes: the Z, a space, five letters of level and a space.
    // This holds for a year of any width, but only while no message contains "Z " itself, as rfind
    // takes the last one.
    std::string message = c.expected.substr(c.expected.rfind("Z ") + 8);
    EXPECT_EQ(format_line(c.seconds, c.level, message), c.expected);
  }
}

class FileLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mirror_ = ::open(mirror_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(mirror_, 0);
  }
  void TearDown() override { ::close(mirror_); }
  // The clock always gives 1772701623, so every line written through this logger starts with
  // 2026-03-05 09:07:03Z.
  FileLogger make(const fs::path& path) {
    return FileLogger(
        path, [] { return std::int64_t{1772701623}; }, mirror_);
  }

  test_files::TempDir dir_{"logging"};
  fs::path mirror_path_ = dir_ / "stderr.txt";
  int mirror_ = -1;
};

TEST_F(FileLoggerTest, WritesFileAndMirrorAndDropsDebug) {
  FileLogger logger = make(dir_ / "tessarine.log");
  EXPECT_FALSE(fs::exists(dir_ / "tessarine.log"));  // opened lazily
  logger.log(log::Level::kInfo, "один");
  logger.log(log::Level::kDebug, "debug is dropped");
  logger.log(log::Level::kError, "два");
  const std::vector<std::string> expected{"2026-03-05 09:07:03Z INFO  один",
                                          "2026-03-05 09:07:03Z ERROR два"};
  EXPECT_EQ(lines_of(dir_ / "tessarine.log"), expected);
  EXPECT_EQ(lines_of(mirror_path_), expected);
}

TEST_F(FileLoggerTest, UnopenableFileStillMirrors) {
  // A regular file stands where the parent folder should be, so the open fails whatever rights the
  // user has. The second line logged shows that the mirror goes on after a first failure.
  std::ofstream(dir_ / "not_a_dir") << "x";
  FileLogger logger = make(dir_ / "not_a_dir" / "tessarine.log");
  logger.log(log::Level::kWarn, "a");
  logger.log(log::Level::kWarn, "b");
  EXPECT_EQ(lines_of(mirror_path_),
            (std::vector<std::string>{"2026-03-05 09:07:03Z WARN  a",
                                      "2026-03-05 09:07:03Z WARN  b"}));
}

TEST_F(FileLoggerTest, LargeFileTakesOneLineThenRotates) {
  // A logger's first line goes to the file it finds, even one already above the threshold; the
  // size is acted on before the next line. The 33 bytes are 27 of prefix, 5 of "first" and the
  // newline. The rotation replaces the old tessarine.log.1 and keeps no second predecessor.
  const fs::path log = dir_ / "tessarine.log";
  std::ofstream(log) << std::string(2'000'000, 'x');
  std::ofstream(dir_ / "tessarine.log.1") << "old predecessor";
  FileLogger logger = make(log);
  logger.log(log::Level::kInfo, "first");  // appended to the large file
  EXPECT_EQ(fs::file_size(log), 2'000'000u + 33u);
  logger.log(log::Level::kInfo, "second");  // rotates first
  EXPECT_EQ(fs::file_size(dir_ / "tessarine.log.1"), 2'000'000u + 33u);
  EXPECT_EQ(lines_of(log),
            std::vector<std::string>{"2026-03-05 09:07:03Z INFO  second"});
  EXPECT_FALSE(fs::exists(dir_ / "tessarine.log.2"));
}

TEST_F(FileLoggerTest, AFailedRotationLosesNoLine) {
  // tessarine.log.1 is a folder that holds something: the rename fails every
  // time, and every line still lands in the large file.
  const fs::path log = dir_ / "tessarine.log";
  // The newline makes the filler a line of its own, lines[0]; without it "one" would be joined to
  // the filler. At 1,500,001 bytes the file is already above the threshold.
  std::ofstream(log) << std::string(FileLogger::kRotateAbove, 'x') << "\n";
  write_file(dir_ / "tessarine.log.1" / "blocker", "");
  FileLogger logger = make(log);
  for (const char* m : {"one", "two", "three"}) {
    logger.log(log::Level::kInfo, m);
  }
  auto lines = lines_of(log);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "2026-03-05 09:07:03Z INFO  one");
  EXPECT_EQ(lines[3], "2026-03-05 09:07:03Z INFO  three");
  EXPECT_EQ(lines_of(mirror_path_).size(), 3u);
}

TEST_F(FileLoggerTest, ExactlyTheThresholdDoesNotRotate) {
  const fs::path log = dir_ / "tessarine.log";
  const std::string line = "2026-03-05 09:07:03Z INFO  m\n";  // 29 bytes
  // The filler leaves room for exactly two lines: 1,500,000 - 58 = 1,499,942 bytes. The size is
  // checked before a write and must be more than the threshold, so the third line still goes in at
  // exactly 1,500,000, and the fourth finds 1,500,029 and rotates.
  std::ofstream(log) << std::string(FileLogger::kRotateAbove - 2 * line.size(),
                                    'x');
  FileLogger logger = make(log);
  logger.log(log::Level::kInfo, "m");
  logger.log(log::Level::kInfo, "m");  // count is now exactly 1,500,000
  EXPECT_EQ(fs::file_size(log), FileLogger::kRotateAbove);
  logger.log(log::Level::kInfo, "m");  // no rotation: 1,500,029
  EXPECT_FALSE(fs::exists(dir_ / "tessarine.log.1"));
  logger.log(log::Level::kInfo, "m");  // above: rotates first
  EXPECT_EQ(fs::file_size(dir_ / "tessarine.log.1"),
            FileLogger::kRotateAbove + line.size());
  EXPECT_EQ(fs::file_size(log), line.size());
}

TEST_F(FileLoggerTest, ThreadsNeverInterleaveLinesAcrossARotation) {
  // 4 x 1000 lines of 428 bytes: about 1.7 MB, so one rotation happens while
  // the threads write.
  FileLogger logger = make(dir_ / "tessarine.log");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < 1000; ++i) {
        logger.log(log::Level::kInfo,
                   std::string(400, static_cast<char>('a' + t)));
      }
    });
  }
  for (auto& t : threads) t.join();
  // Read only after the joins, when both files are final. A line is 27 + 400 + 1 = 428 bytes, so
  // the first file is closed after 3505 lines, at 1,500,140 bytes, and the other 495 lines go to
  // the new one.
  const std::string before = read_file(dir_ / "tessarine.log.1");
  const std::string after = read_file(dir_ / "tessarine.log");
  EXPECT_GT(before.size(), FileLogger::kRotateAbove);
  EXPECT_LE(before.size(), FileLogger::kRotateAbove + 428);
  std::map<char, int> per_thread;
  for (const fs::path& p : {dir_ / "tessarine.log.1", dir_ / "tessarine.log"}) {
    for (const auto& l : lines_of(p)) {
      ASSERT_THAT(l, MatchesRegex("2026-03-05 09:07:03Z INFO  (a+|b+|c+|d+)"));
      ASSERT_EQ(l.size(), 27u + 400u);
      ++per_thread[l.back()];
    }
  }
  EXPECT_EQ(per_thread,
            (std::map<char, int>{
                {'a', 1000}, {'b', 1000}, {'c', 1000}, {'d', 1000}}));
  // Every line reached the mirror in the same order.
  EXPECT_EQ(read_file(mirror_path_), before + after);
}

TEST(LogDirTest, FollowsXdgStateHomeThenHome) {
  EnvGuard state("XDG_STATE_HOME");
  EnvGuard home("HOME");
  setenv("XDG_STATE_HOME", "/s/state", 1);
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(log_dir(), fs::path("/s/state/ru.kvartsel.tessarine"));
  setenv("XDG_STATE_HOME", "relative/ignored", 1);
  EXPECT_EQ(log_dir(), fs::path("/home/u/.local/state/ru.kvartsel.tessarine"));
  unsetenv("XDG_STATE_HOME");
  EXPECT_EQ(log_dir(), fs::path("/home/u/.local/state/ru.kvartsel.tessarine"));
  unsetenv("HOME");
  EXPECT_EQ(log_dir(), fs::path(".local/state/ru.kvartsel.tessarine"));
}

TEST(PanicTest, MessageOfEveryKindOfPayload) {
  // Throws its argument with its own type; a literal arrives here as a const char*. The message is
  // taken inside the handler, because current_exception is null outside one.
  auto of = [](auto thrown) {
    try {
      throw thrown;
    } catch (...) {
      return panic_message(std::current_exception());
    }
  };
  EXPECT_EQ(of(std::runtime_error("разрыв")), "разрыв");
  EXPECT_EQ(of(std::string("owned")), "owned");
  EXPECT_EQ(of("slice"), "slice");
  EXPECT_EQ(of(42), "unknown panic");
  EXPECT_EQ(panic_message(nullptr), "unknown panic");
}

TEST(PanicTest, CatchPanicLogsAndReturnsTheMessage) {
  testing::LogCapture sink(testing::LogCapture::Format::kLevelMessage);
  auto ok = catch_panic([] { return 7; });
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, 7);

  // Counted from __LINE__, so the layout matters: the panic call has to stay on the very next
  // line, with nothing put in between. job_line and models_line below depend on their places in
  // the same way.
  const int line = __LINE__ + 1;
  auto failed = catch_panic([] { panic("сломалось"); });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "сломалось");

  // An exception without a location of its own is placed at the job that
  // caught it.
  const int job_line = __LINE__ + 2;
  std::thread([] {
    (void)catch_panic([] { throw std::runtime_error("in a thread"); });
  }).join();
  // Three lines down is the catch_panic call, past the line that names the thread. The int it
  // throws carries no text, hence "unknown panic".
  const int models_line = __LINE__ + 3;
  std::thread([] {
    set_thread_name("models");
    (void)catch_panic([] { throw 5; });
  }).join();
  log_panic(std::make_exception_ptr(std::runtime_error("no place")));

  // File names are relative to the source root, never a build machine's
  // absolute path.
  const std::string file = "app/logging/logging_test.cpp";
  EXPECT_EQ(std::source_location::current().file_name(), file);
  EXPECT_THAT(sink.lines(),
              ElementsAre("ERROR PANIC in thread 'main' at " + file + ":" +
                              std::to_string(line) + ": сломалось",
                          "ERROR PANIC in thread '<unnamed>' at " + file + ":" +
                              std::to_string(job_line) + ": in a thread",
                          "ERROR PANIC in thread 'models' at " + file + ":" +
                              std::to_string(models_line) + ": unknown panic",
                          "ERROR PANIC in thread 'main' at <unknown>: "
                          "no place"));
}

// The whole start-up in a child process: init, the first line, and an
// exception escaping a thread, which ends the process with status 101.
TEST(PanicDeathTest, EscapedExceptionIsLoggedAndEndsWith101) {
  // This process makes the folder and sets the variable, so the child inherits them and the log is
  // still there to read after the child has ended.
  const test_files::TempDir state("logging");
  EnvGuard guard("XDG_STATE_HOME");
  setenv("XDG_STATE_HOME", state.path().c_str(), 1);
  EXPECT_EXIT(
      {
        init();
        log::warn("test", "before the panic");
        std::thread([] { panic("boom"); }).join();
      },
      ::testing::ExitedWithCode(101),
      "PANIC in thread '<unnamed>' at .*logging_test.cpp:[0-9]+: boom");
  auto lines = lines_of(state / "ru.kvartsel.tessarine" / "tessarine.log");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} "
                                     "[0-9]{2}:[0-9]{2}:[0-9]{2}Z INFO  "
                                     "tessarine 0\\.1\\.0 started"));
  EXPECT_THAT(lines[1], MatchesRegex(".*Z WARN  before the panic"));
  EXPECT_THAT(lines[2], MatchesRegex(".*Z ERROR PANIC in thread '<unnamed>' "
                                     "at .*logging_test.cpp:[0-9]+: boom"));
}

// Standard error whose reader has gone away (a closed terminal, a pager that
// quit): writing the mirror fails, and the program goes on logging to the
// file.
TEST(InitDeathTest, ABrokenStandardErrorDoesNotEndTheProgram) {
  const test_files::TempDir state("logging");
  EnvGuard guard("XDG_STATE_HOME");
  setenv("XDG_STATE_HOME", state.path().c_str(), 1);
  // The read end is closed and the write end put in place of descriptor 2 before init, so even the
  // start-up line meets the broken pipe. Such a write raises SIGPIPE, which by default ends a
  // process; status 0 shows that it did not. Status 3 keeps a failed pipe call from passing as
  // success.
  EXPECT_EXIT(
      {
        int fds[2];
        if (::pipe(fds) != 0) std::_Exit(3);
        ::close(fds[0]);
        ::dup2(fds[1], 2);
        init();
        log::warn("test", "after standard error broke");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  auto lines = lines_of(state / "ru.kvartsel.tessarine" / "tessarine.log");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[1], MatchesRegex(".*Z WARN  after standard error broke"));
  // The log names meetings and people: its folder is the user's alone.
  EXPECT_EQ(fs::status(state / "ru.kvartsel.tessarine").permissions() &
                fs::perms::mask,
            fs::perms::owner_all);
}

}  // namespace
}  // namespace tessarine::logging
