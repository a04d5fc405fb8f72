/*
 * Starts child processes with posix_spawnp and makes sure they are waited for. A Child owns one
 * pid, and -1 means there is nothing left to signal or reap; wait_for() sets that once the child
 * has ended, so a reused pid is not signalled later. Destruction and move assignment go through
 * stop(), and run() combines a start with a bounded wait.
 */
#include "testing/process/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <utility>

extern char** environ;

namespace tessarine::testing {
namespace {

// Follows the shell's convention: exit 3 gives 3, death by SIGKILL (9) gives 128 + 9 = 137.
int status_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

std::expected<Child, std::string> Child::start(
    const std::vector<std::string>& argv, const std::vector<std::string>& env,
    const std::string& log_path) {
  if (argv.empty()) return std::unexpected("empty command");
  std::vector<std::string> entries;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    bool overridden = false;
    // Names are compared up to the '=', so an env entry "HOME=/tmp/x" replaces the inherited HOME
    // instead of adding a second one.
    for (const auto& x : env) {
      if (x.substr(0, x.find('=')) == name) overridden = true;
    }
    if (!overridden) entries.push_back(std::move(entry));
  }
  for (const auto& x : env) entries.push_back(x);
  std::vector<char*> envp, args;
  // Pointers are taken once entries is complete, since a later push_back could move the strings
  // and leave them dangling.
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const char* out = log_path.empty() ? "/dev/null" : log_path.c_str();
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out,
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Standard error shares descriptor 1's open file, so both streams append to the same log.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  int rc =
      posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself, so errno is not consulted.
  if (rc != 0) {
    return std::unexpected("cannot start " + argv[0] + ": " +
                           std::strerror(rc));
  }
  return Child(pid);
}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    stop();
    pid_ = std::exchange(o.pid_, -1);
  }
  return *this;
}

Child::~Child() { stop(); }

void Child::signal(int sig) const {
  if (pid_ > 0) ::kill(pid_, sig);
}

std::optional<int> Child::wait_for(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      return status_code(status);
    }
    if (r < 0) {
      // The child cannot be waited for, so the pid is given up and -1 stands in for its exit code.
      pid_ = -1;
      return -1;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void Child::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGCONT);  // a stopped child cannot handle SIGTERM
  ::kill(pid_, SIGTERM);
  // An empty result means the child outlived the two seconds; SIGKILL cannot be caught, and the
  // second wait reaps it.
  if (!wait_for(std::chrono::seconds(2))) {
    ::kill(pid_, SIGKILL);
    wait_for(std::chrono::seconds(5));
  }
}

std::expected<int, std::string> run(const std::vector<std::string>& argv,
                                    std::chrono::milliseconds timeout,
                                    const std::vector<std::string>& env) {
  auto child = Child::start(argv, env);
  if (!child) return std::unexpected(child.error());
  if (auto code = child->wait_for(timeout)) return *code;
  // On this path the Child's destructor stops the process that is still running.
  return std::unexpected(argv[0] + " did not end in time");
}

}  // namespace tessarine::testing
