#include "capture/recorder/lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

namespace tessarine::recorder {
namespace {

std::filesystem::path temp_dir() {
  for (const char* var : {"TMPDIR", "XDG_RUNTIME_DIR"}) {
    const char* v = std::getenv(var);
    if (v != nullptr && *v != '\0') return v;
  }
  return "/tmp";
}

// Opens the lock file without following a symbolic link and without blocking
// on a special file; only a regular file is accepted.
int open_regular(const std::filesystem::path& p, int flags, mode_t mode) {
  int fd = ::open(p.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' ||
         c == '\f';
}

}  // namespace

std::filesystem::path lock_path() {
  return temp_dir() / std::string(kLockFileName);
}

std::expected<void, std::string> write_lock() {
  std::filesystem::path p = lock_path();
  int fd = open_regular(p, O_WRONLY | O_CREAT, 0600);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  std::string text = std::to_string(::getpid());
  bool ok = ::fchmod(fd, 0600) == 0 && ::ftruncate(fd, 0) == 0 &&
            ::write(fd, text.data(), text.size()) == ssize_t(text.size());
  int err = errno;
  ::close(fd);
  if (!ok) return std::unexpected(std::string(std::strerror(err)));
  return {};
}

void remove_lock() {
  std::error_code ec;
  std::filesystem::remove(lock_path(), ec);
}

std::optional<pid_t> parse_lock_pid(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned long long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + unsigned(c - '0');
    if (v > 4294967295ull) return std::nullopt;  // not an unsigned 32-bit
  }
  if (v == 0 || v > static_cast<unsigned long long>(INT_MAX))
    return std::nullopt;
  return static_cast<pid_t>(v);
}

bool recording_active() {
  int fd = open_regular(lock_path(), O_RDONLY, 0);
  if (fd < 0) return false;
  // The whole file is read (white space around the id may make it long), up
  // to a limit no lock file of ours comes near; a larger file is no lock.
  std::string text;
  char buf[4096];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || text.size() + std::size_t(n) > kMaxLockFileBytes) {
      ok = false;
      break;
    }
    if (n == 0) break;
    text.append(buf, std::size_t(n));
  }
  ::close(fd);
  if (!ok) return false;
  auto pid = parse_lock_pid(text);
  return pid && ::kill(*pid, 0) == 0;
}

}  // namespace tessarine::recorder
