#include "core/process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "core/util/os_error.h"
#include "core/util/workers.h"

extern char** environ;

namespace tessarine::process {
namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Moves a descriptor above the standard three, keeping close-on-exec, so a
// dup2 onto 0, 1 or 2 in the child never meets the same number.
int above_stdio(int fd) {
  if (fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

// One pipe for a standard stream: `ours` is kept, `theirs` is the end the
// child receives.
struct PipeEnds {
  int ours = -1;
  int theirs = -1;
};

std::expected<PipeEnds, std::string> make_pipe(bool child_reads) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return std::unexpected(util::os_error(errno));
  fds[0] = above_stdio(fds[0]);
  fds[1] = above_stdio(fds[1]);
  if (fds[0] < 0 || fds[1] < 0) {
    int err = errno;
    if (fds[0] >= 0) ::close(fds[0]);
    if (fds[1] >= 0) ::close(fds[1]);
    return std::unexpected(util::os_error(err));
  }
  return child_reads ? PipeEnds{fds[1], fds[0]} : PipeEnds{fds[0], fds[1]};
}

// The children given up by their owners, waited for by one reaper thread
// that the first of them starts. The thread belongs to the reaper, which
// lives until the program's static objects go and then stops and joins it;
// children still running then are left to the system.
class Reaper {
 public:
  void add(pid_t pid) {
    {
      std::lock_guard lock(mu_);
      pids_.push_back(pid);
      if (!started_) {
        // No thread: the child stays a zombie until we exit.
        started_ =
            thread_.spawn("reaper", [this](std::stop_token stop) { run(stop); })
                .has_value();
      }
    }
    cv_.notify_all();
  }

 private:
  void run(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      std::erase_if(pids_, [](pid_t pid) {
        pid_t r = ::waitpid(pid, nullptr, WNOHANG);
        return r == pid || (r < 0 && errno == ECHILD);
      });
      if (pids_.empty()) {
        cv_.wait(lock, stop, [&] { return !pids_.empty(); });
      } else {
        // Looked at again a little later, or at once for a new child.
        const std::size_t known = pids_.size();
        cv_.wait_for(lock, stop, std::chrono::milliseconds(100),
                     [&] { return pids_.size() != known; });
      }
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<pid_t> pids_;
  bool started_ = false;
  util::WorkerGroup thread_;  // last: stopped and joined first
};

void reap_in_background(pid_t pid) {
  static Reaper reaper;
  reaper.add(pid);
}

}  // namespace

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      in_(std::exchange(other.in_, -1)),
      out_(std::exchange(other.out_, -1)),
      err_(std::exchange(other.err_, -1)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    detach();
    pid_ = std::exchange(other.pid_, -1);
    in_ = std::exchange(other.in_, -1);
    out_ = std::exchange(other.out_, -1);
    err_ = std::exchange(other.err_, -1);
  }
  return *this;
}

Child::~Child() { detach(); }

void Child::close_all() {
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
}

void Child::close_stdin() { close_fd(in_); }

void Child::detach() {
  close_all();
  if (pid_ > 0) reap_in_background(pid_);
  pid_ = -1;
}

std::expected<void, std::string> Child::write_stdin(std::string_view data) {
  if (in_ < 0) return std::unexpected(util::os_error(EBADF));
  // A child that stops reading makes the write fail with EPIPE; the SIGPIPE
  // that comes with it is blocked on this thread and taken back afterwards,
  // so it never ends the program.
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  int err = 0;
  while (!data.empty()) {
    ssize_t n = ::write(in_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (err == EPIPE && !was_pending) {
    timespec zero{};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  if (err != 0) return std::unexpected(util::os_error(err));
  return {};
}

std::expected<Output, std::string> Child::wait(std::stop_token stop) {
  return finish({}, std::move(stop));
}

std::expected<Output, std::string> Child::wait_for(
    std::chrono::milliseconds limit, std::stop_token stop) {
  return finish(limit, std::move(stop));
}

namespace {

// Kills the child through its pidfd when a stop is requested: a pidfd names
// that one process even after it was reaped, so the kill never reaches
// another process that took its id.
struct KillOnStop {
  int pidfd;
  std::atomic<bool>* fired;
  void operator()() const noexcept {
    fired->store(true);
    ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
  }
};

}  // namespace

std::expected<Output, std::string> Child::finish(
    std::optional<std::chrono::milliseconds> limit, std::stop_token stop) {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (limit) deadline = std::chrono::steady_clock::now() + *limit;
  Output result;
  close_stdin();
  // With a deadline the child's own exit is watched too (a pidfd turns
  // readable when it ends), so a child that closed its outputs and runs on
  // is still caught by the limit. The same pidfd serves a stop request,
  // which stays armed until the child is reaped.
  int pidfd = -1;
  if ((deadline || stop.stop_possible()) && pid_ > 0) {
    pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  }
  std::atomic<bool> stopped{false};
  std::optional<std::stop_callback<KillOnStop>> on_stop;
  if (pidfd >= 0 && stop.stop_possible()) {
    on_stop.emplace(stop, KillOnStop{pidfd, &stopped});
  }
  const int exit_fd = deadline ? pidfd : -1;
  std::array<pollfd, 3> fds{pollfd{out_, POLLIN, 0}, pollfd{err_, POLLIN, 0},
                            pollfd{exit_fd, POLLIN, 0}};
  std::array<std::string*, 2> sinks{&result.out, &result.err};
  int read_error = 0;
  bool timed_out = false;
  char buf[65536];
  while (fds[0].fd >= 0 || fds[1].fd >= 0 || fds[2].fd >= 0) {
    int wait_ms = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(
                      *deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0) {
        timed_out = true;
        break;
      }
      wait_ms = left > INT_MAX ? INT_MAX : static_cast<int>(left);
    }
    int ready = ::poll(fds.data(), fds.size(), wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      read_error = errno;
      break;
    }
    if (fds[2].fd >= 0 && fds[2].revents != 0) fds[2].fd = -1;  // it ended
    for (size_t i = 0; i < sinks.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        if (n < 0) read_error = errno;
        fds[i].fd = -1;
      }
    }
  }
  const bool watched_exit = exit_fd >= 0;
  close_all();
  // Disarmed (waiting for a callback under way) before the pidfd goes.
  auto release = [&] {
    on_stop.reset();
    if (pidfd >= 0) ::close(pidfd);
    pidfd = -1;
  };
  if (pid_ <= 0) {
    release();
    return std::unexpected(util::os_error(ECHILD));
  }
  int status = 0;
  pid_t got = 0;
  if (deadline && !watched_exit && !timed_out && read_error == 0) {
    // No pidfd (an old kernel): look for the exit every 10 ms until the
    // deadline.
    while ((got = ::waitpid(pid_, &status, WNOHANG)) == 0 ||
           (got < 0 && errno == EINTR)) {
      if (std::chrono::steady_clock::now() >= *deadline) {
        timed_out = true;
        break;
      }
      timespec pause{0, 10'000'000};
      ::nanosleep(&pause, nullptr);
    }
  }
  // Not reaped yet, so the pid is still this child's.
  if (timed_out || (deadline && read_error != 0)) ::kill(pid_, SIGKILL);
  while (got <= 0 && (got = ::waitpid(pid_, &status, 0)) < 0 &&
         errno == EINTR) {
  }
  int wait_error = got < 0 ? errno : 0;
  pid_ = -1;
  release();
  if (wait_error != 0) return std::unexpected(util::os_error(wait_error));
  if (stopped.load()) return std::unexpected(std::string("stopped"));
  if (timed_out) {
    return std::unexpected("timed out after " + std::to_string(limit->count()) +
                           " ms");
  }
  if (read_error != 0) return std::unexpected(util::os_error(read_error));
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::expected<Child, std::string> spawn(const std::vector<std::string>& argv,
                                        const SpawnOptions& options) {
  if (argv.empty()) return std::unexpected(util::os_error(EINVAL));
  Child child;
  std::array<PipeEnds, 3> ends;
  const std::array<Stdio, 3> modes{options.in, options.out, options.err};
  for (int fd = 0; fd < 3; ++fd) {
    if (modes[fd] != Stdio::kPipe) continue;
    auto made = make_pipe(fd == 0);
    if (!made) {
      for (auto& e : ends) {
        close_fd(e.ours);
        close_fd(e.theirs);
      }
      return std::unexpected(made.error());
    }
    ends[fd] = *made;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd < 3; ++fd) {
    if (modes[fd] == Stdio::kPipe) {
      posix_spawn_file_actions_adddup2(&actions, ends[fd].theirs, fd);
    } else if (modes[fd] == Stdio::kNull) {
      posix_spawn_file_actions_addopen(&actions, fd, "/dev/null",
                                       fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  // Descriptors opened elsewhere without close-on-exec stay out of the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t no_signals, default_signals;
  sigemptyset(&no_signals);
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &no_signals);
  posix_spawnattr_setsigdefault(&attr, &default_signals);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  for (auto& e : ends) close_fd(e.theirs);
  if (rc != 0) {
    for (auto& e : ends) close_fd(e.ours);
    return std::unexpected(util::os_error(rc));
  }
  child.pid_ = pid;
  child.in_ = ends[0].ours;
  child.out_ = ends[1].ours;
  child.err_ = ends[2].ours;
  return child;
}

bool on_path(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) return false;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/bin:/usr/bin";
  while (true) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    std::string candidate = std::string(dir.empty() ? "." : dir) + "/";
    candidate += name;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return true;
    }
    if (colon == std::string_view::npos) return false;
    dirs.remove_prefix(colon + 1);
  }
}

std::expected<Output, std::string> run_collect(
    const std::vector<std::string>& argv, std::stop_token stop) {
  if (stop.stop_requested()) return std::unexpected(std::string("stopped"));
  auto child = spawn(
      argv, {.in = Stdio::kNull, .out = Stdio::kPipe, .err = Stdio::kPipe});
  if (!child) return std::unexpected(child.error());
  return child->wait(std::move(stop));
}

}  // namespace tessarine::process
