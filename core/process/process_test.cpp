#include "core/process/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "testing/test_files/test_files.h"
#include "testing/wait/wait.h"

namespace tessarine::process {
namespace {

// The pids of our children, running or exited but not reaped yet.
std::vector<pid_t> children() {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* e = readdir(proc)) {
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...; comm may hold spaces, so parse after ')'.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    pid_t ppid = 0;
    char state = 0;
    rest >> state >> ppid;
    if (ppid == getpid()) found.push_back(std::stoi(e->d_name));
  }
  closedir(proc);
  return found;
}

TEST(ProcessTest, ArgumentsArriveLiterallyWithoutAShell) {
  const std::string tricky = "a \"b\" '$(touch pwned)' `id` ; | \\ \n <i>x</i>";
  auto out = run_collect({"printf", "[%s]", tricky, "second"});
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->exit_code, 0);
  EXPECT_EQ(out->out, "[" + tricky + "][second]");
  EXPECT_EQ(access("pwned", F_OK), -1);
}

TEST(ProcessTest, CollectsBothStreamsAndTheExitCode) {
  auto out =
      run_collect({"sh", "-c",
                   "head -c 1000000 /dev/zero; head -c 700000 /dev/zero >&2; "
                   "read line && echo got; exit 3"});
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->exit_code, 3);
  EXPECT_EQ(out->out.size(), 1000000u);  // empty input: `read` fails
  EXPECT_EQ(out->err.size(), 700000u);
}

TEST(ProcessTest, DrainsErrorWhileOutputIsStillSilent) {
  // 4 MiB on standard error before anything on standard output: a reader
  // that waited for standard output first would block for ever.
  auto out =
      run_collect({"sh", "-c",
                   "head -c 4194304 /dev/zero >&2; "
                   "head -c 4194304 /dev/zero; head -c 1000 /dev/zero >&2"});
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->exit_code, 0);
  EXPECT_EQ(out->out.size(), 4194304u);
  EXPECT_EQ(out->err.size(), 4195304u);
}

TEST(ProcessTest, KilledChildReportsMinusOne) {
  auto out = run_collect({"sh", "-c", "kill -9 $$"});
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->exit_code, -1);
}

TEST(ProcessTest, MissingToolGivesTheSystemText) {
  auto out = run_collect({"tessarine-no-such-tool"});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), "No such file or directory");
}

TEST(ProcessTest, OnPathFindsOnlyExecutables) {
  EXPECT_TRUE(on_path("sh"));
  EXPECT_FALSE(on_path("tessarine-no-such-tool"));
  EXPECT_FALSE(on_path("/bin/sh"));  // a path is not a name on PATH
  EXPECT_FALSE(on_path("passwd/.."));
}

TEST(ProcessTest, OurDescriptorsDoNotLeakIntoTheChild) {
  int leaky = open("/dev/null", O_RDONLY);  // deliberately without CLOEXEC
  ASSERT_GE(leaky, 3);
  auto out = run_collect({"sh", "-c", "ls /proc/$$/fd"});
  close(leaky);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->out, "0\n1\n2\n");
}

TEST(ProcessTest, StdinPipeFeedsTheChild) {
  auto child = spawn({"wc", "-c"}, {.in = Stdio::kPipe, .out = Stdio::kPipe});
  ASSERT_TRUE(child.has_value()) << child.error();
  ASSERT_TRUE(child->has_stdin());
  std::string big(3 * 1024 * 1024, 'x');  // far more than a pipe holds
  ASSERT_TRUE(child->write_stdin(big).has_value());
  auto out = child->wait();
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->out, std::to_string(big.size()) + "\n");
}

TEST(ProcessTest, WritingToAChildThatQuitIsAnErrorNotASignal) {
  auto child = spawn({"true"}, {.in = Stdio::kPipe});
  ASSERT_TRUE(child.has_value()) << child.error();
  std::string big(1024 * 1024, 'x');
  auto wrote = child->write_stdin(big);
  ASSERT_FALSE(wrote.has_value());
  EXPECT_EQ(wrote.error(), "Broken pipe");
  EXPECT_TRUE(child->wait().has_value());
}

TEST(ProcessTest, WaitForKillsAChildPastItsLimit) {
  struct Case {
    const char* script;
    bool ends;
  } cases[] = {
      {"echo done", true},
      {"exec sleep 60", false},                        // holds its output open
      {"exec >/dev/null 2>&1; exec sleep 60", false},  // closed its output
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto child = spawn({"sh", "-c", c.script},
                       {.in = Stdio::kNull, .out = Stdio::kPipe});
    ASSERT_TRUE(child.has_value()) << child.error();
    const pid_t pid = child->pid();
    auto started = std::chrono::steady_clock::now();
    auto out = child->wait_for(std::chrono::milliseconds(c.ends ? 30000 : 300));
    auto took = std::chrono::steady_clock::now() - started;
    if (c.ends) {
      ASSERT_TRUE(out.has_value()) << out.error();
      EXPECT_EQ(out->out, "done\n");
    } else {
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error(), "timed out after 300 ms");
      EXPECT_GE(took, std::chrono::milliseconds(300));
    }
    EXPECT_LT(took, std::chrono::seconds(20));
    EXPECT_EQ(kill(pid, 0), -1);  // killed and reaped: the pid is gone
  }
}

TEST(ProcessTest, AStopRequestKillsTheChildWaitedFor) {
  // A child that runs on until killed: holding its output open or not,
  // waited for without a limit or with one far away.
  struct Case {
    const char* script;
    bool limit;
  } cases[] = {
      {"exec sleep 60", false},
      {"exec >/dev/null 2>&1; exec sleep 60", false},
      {"exec sleep 60", true},
  };
  test_files::TempDir dir("process");
  const std::string marker = (dir.path() / "running").string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    unlink(marker.c_str());
    auto child =
        spawn({"sh", "-c", "touch \"$0\"; " + std::string(c.script), marker},
              {.in = Stdio::kNull, .out = Stdio::kPipe});
    ASSERT_TRUE(child.has_value()) << child.error();
    const pid_t pid = child->pid();
    std::stop_source stop;
    std::jthread stopper([&] {
      // Asked once the child runs, so that the wait is under way.
      tessarine::testing::wait_until(
          [&] { return access(marker.c_str(), F_OK) == 0; },
          std::chrono::seconds(20));
      stop.request_stop();
    });
    auto started = std::chrono::steady_clock::now();
    auto out = c.limit
                   ? child->wait_for(std::chrono::minutes(5), stop.get_token())
                   : child->wait(stop.get_token());
    auto took = std::chrono::steady_clock::now() - started;
    stopper.join();
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), "stopped");
    EXPECT_LT(took, std::chrono::seconds(30));
    EXPECT_EQ(kill(pid, 0), -1);  // killed and reaped: the pid is gone
  }
  unlink(marker.c_str());

  // A stop requested before: the tool is not even started.
  std::stop_source stopped;
  stopped.request_stop();
  auto out =
      run_collect({"sh", "-c", "touch \"$0\"", marker}, stopped.get_token());
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), "stopped");
  EXPECT_NE(access(marker.c_str(), F_OK), 0);

  // A token never asked changes nothing.
  std::stop_source idle;
  auto done = run_collect({"echo", "done"}, idle.get_token());
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(done->out, "done\n");
  EXPECT_EQ(done->exit_code, 0);
}

TEST(ProcessTest, DetachedChildrenAreReaped) {
  for (int i = 0; i < 3; ++i) {
    auto child = spawn({"true"});
    ASSERT_TRUE(child.has_value()) << child.error();
    if (i == 0) {
      child->detach();
    }  // the others detach when destroyed
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!children().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(children().empty());
}

}  // namespace
}  // namespace tessarine::process
