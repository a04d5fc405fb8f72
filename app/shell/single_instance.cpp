/*
 * Lets one process hold a folder as the running instance and turns later launches into a request
 * to show it. An flock on instance.lock decides who is first. A launch that fails to get it
 * connects to instance.sock, sends "show" and waits for "ok". The holder binds that socket and
 * answers from a thread of its own, which polls a stop pipe, the listening socket and the open
 * connections. Destroying the guard stops the thread, removes the socket and then gives up the
 * lock.
 */
#include "app/shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "app/logging/logging.h"

namespace tessarine::shell {
namespace {

using Clock = std::chrono::steady_clock;

// Reads errno, so it must come before any call that may change it; where a close comes between,
// callers save the value and put it back.
std::string sys_error(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

std::expected<void, std::string> private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  // The error is not looked at here: if no folder came of it, lstat below fails and reports why.
  std::filesystem::create_directories(dir, ec);
  struct stat st {};
  // lstat does not follow a link at `dir` itself, so a link is refused as not a folder even when
  // it points to one.
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(sys_error(dir.string()));
  if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(dir.string() + ": not a folder");
  }
  if (st.st_uid != ::geteuid()) {
    return std::unexpected(dir.string() + ": owned by another user");
  }
  // Tests the group and other bits: 0755 & 0077 is 0055, so the mode is changed, while 0700 leaves
  // 0 and needs no chmod.
  if ((st.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return std::unexpected(sys_error(dir.string()));
  }
  return {};
}

std::expected<sockaddr_un, std::string> address(const std::filesystem::path& p) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string s = p.string();
  // The closing null must fit as well, so a path exactly as long as sun_path is refused.
  if (s.size() >= sizeof(addr.sun_path)) {
    return std::unexpected(s + ": socket path too long");
  }
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

// Waits for `fd` to be ready for `events` until `deadline`.
bool wait_fd(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Worked out again on each turn, so a wait broken by a signal does not start the full time
    // over.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

std::expected<HandedOver, std::string> hand_over(const std::filesystem::path& sock,
                                                 const InstanceOptions& o) {
  auto addr = address(sock);
  if (!addr) return std::unexpected(addr.error());
  // One deadline covers both the attempts to connect and the wait for the answer.
  auto deadline = Clock::now() + o.connect_wait;
  for (;;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(sys_error("socket"));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) == 0) {
      const char line[] = "show\n";
      std::string answer;
      // Sends five bytes, without the closing null. MSG_NOSIGNAL turns a connection closed by the
      // other side into an error instead of a SIGPIPE.
      if (::send(fd, line, sizeof(line) - 1, MSG_NOSIGNAL) == sizeof(line) - 1) {
        char buf[16];
        while (answer.find('\n') == std::string::npos &&
               wait_fd(fd, POLLIN, deadline)) {
          ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
          if (n <= 0) break;
          answer.append(buf, static_cast<std::size_t>(n));
        }
      }
      ::close(fd);
      if (answer == "ok\n") return HandedOver{};
      return std::unexpected("the running instance did not answer");
    }
    int err = errno;
    ::close(fd);
    // The running instance may still be binding its socket.
    if (Clock::now() >= deadline) {
      errno = err;
      return std::unexpected(sys_error("cannot reach the running instance"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

std::expected<Claim, std::string> claim_instance(
    const std::filesystem::path& dir, std::function<void()> on_show,
    InstanceOptions options) {
  if (auto ok = private_dir(dir); !ok) return std::unexpected(ok.error());
  std::filesystem::path lock_path = dir / "instance.lock";
  std::filesystem::path sock_path = dir / "instance.sock";
  // The file is left in place for good, so that every launch locks the same one. O_CLOEXEC matters
  // because a child program that inherited the descriptor would keep the lock held.
  int lock_fd = ::open(lock_path.c_str(),
                       O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return std::unexpected(sys_error(lock_path.string()));
  // Does not wait: EWOULDBLOCK means another instance holds the lock, and other errors are
  // reported as failures.
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(lock_fd);
    if (err != EWOULDBLOCK) {
      errno = err;
      return std::unexpected(sys_error(lock_path.string()));
    }
    auto handed = hand_over(sock_path, options);
    if (!handed) return std::unexpected(handed.error());
    return Claim(HandedOver{});
  }

  // From here the guard owns the lock descriptor, so each early return below releases what was
  // opened so far through the destructor.
  std::unique_ptr<InstanceGuard> guard(new InstanceGuard());
  InstanceGuard& g = *guard;
  g.lock_fd_ = lock_fd;
  g.socket_path_ = sock_path;
  g.on_show_ = std::move(on_show);
  g.peer_timeout_ = options.peer_timeout;
  auto addr = address(sock_path);
  if (!addr) return std::unexpected(addr.error());
  ::unlink(sock_path.c_str());  // stale: its owner released the lock
  g.listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (g.listen_fd_ < 0) return std::unexpected(sys_error("socket"));
  // Leaves 0777 & ~0177 = 0600, so the socket file is not open to others even between bind and
  // chmod. The mask belongs to the whole process and is put back right after bind.
  mode_t old = ::umask(0177);
  int bound = ::bind(g.listen_fd_, reinterpret_cast<const sockaddr*>(&*addr),
                     sizeof(*addr));
  ::umask(old);
  if (bound != 0) return std::unexpected(sys_error(sock_path.string()));
  if (::chmod(sock_path.c_str(), 0600) != 0 || ::listen(g.listen_fd_, 16) != 0) {
    return std::unexpected(sys_error(sock_path.string()));
  }
  if (::pipe2(g.stop_fds_, O_CLOEXEC) != 0) return std::unexpected(sys_error("pipe"));
  try {
    // The reference stays good after the guard is returned, because moving the unique_ptr does not
    // move the object.
    g.thread_ = std::thread([&g] {
      logging::set_thread_name("single-instance");
      (void)logging::catch_panic([&] { g.serve(); });
    });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("failed to spawn thread: ") + e.what());
  }
  return Claim(std::move(guard));
}

InstanceGuard::~InstanceGuard() {
  if (thread_.joinable()) {
    char c = 'x';
    (void)::write(stop_fds_[1], &c, 1);
    // Joined before the descriptors are closed, since serve() is still using them until it
    // returns.
    thread_.join();
  }
  for (int fd : {listen_fd_, stop_fds_[0], stop_fds_[1]}) {
    if (fd >= 0) ::close(fd);
  }
  // Removed while the lock is still held; after its release a new instance may have bound its own
  // socket under this path.
  if (listen_fd_ >= 0) ::unlink(socket_path_.c_str());
  if (lock_fd_ >= 0) ::close(lock_fd_);  // releases the lock
}

void InstanceGuard::serve() {
  struct Peer {
    int fd;
    Clock::time_point deadline;
    std::string line;
  };
  std::vector<Peer> peers;
  for (;;) {
    // The stop pipe is entry 0 and the listener entry 1, so peers[i] is found at fds[2 + i].
    std::vector<pollfd> fds{{stop_fds_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    auto now = Clock::now();
    // Without peers there is no deadline to keep, and poll waits until something happens.
    int timeout = -1;
    for (const Peer& p : peers) {
      fds.push_back({p.fd, POLLIN, 0});
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      p.deadline - now).count();
      // The cast rounds down, so one is added: with 0.4 ms left a timeout of 0 would make the loop
      // spin until the deadline passed.
      int ms = static_cast<int>(std::max<long>(0, left)) + 1;
      timeout = timeout < 0 ? ms : std::min(timeout, ms);
    }
    int r = ::poll(fds.data(), fds.size(), timeout);
    if (r < 0 && errno != EINTR) return;
    if (fds[0].revents != 0) break;
    if (fds[1].revents & POLLIN) {
      // Takes every waiting connection; the listener does not block, so accept4 fails once there
      // are none left.
      for (;;) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) break;
        ucred cred{};
        socklen_t len = sizeof(cred);
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
            cred.uid != ::geteuid()) {
          log::warn("shell", "a launch of another user was refused");
          ::close(fd);
          continue;
        }
        peers.push_back({fd, Clock::now() + peer_timeout_, {}});
      }
    }
    now = Clock::now();
    std::vector<Peer> kept;
    // With two peers polled and a third just accepted, fds has 4 entries and the third's index 2 +
    // 2 = 4 is past the end, so it counts as having no events.
    for (std::size_t i = 0; i < peers.size(); ++i) {
      Peer& p = peers[i];
      // Peers accepted in this round were not polled yet.
      short revents = 2 + i < fds.size() ? fds[2 + i].revents : 0;
      bool done = false;
      if (revents != 0) {
        char buf[64];
        ssize_t n = ::recv(p.fd, buf, sizeof(buf), 0);
        if (n > 0) {
          // A request may arrive in pieces, such as "sh" and then "ow\n", so the bytes are
          // gathered across rounds.
          p.line.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          done = true;
        }
      }
      if (p.line.find('\n') != std::string::npos) {
        // Must match in full: "show\nx" ends the connection without an answer.
        if (p.line == "show\n") {
          (void)::send(p.fd, "ok\n", 3, MSG_NOSIGNAL);
          // Called on this thread after the answer has been sent, so a slow callback does not keep
          // that launch waiting, though it does hold up the other peers.
          if (on_show_) on_show_();
        }
        done = true;
      } else if (p.line.size() > 64 || now >= p.deadline) {
        done = true;
      }
      if (done) {
        ::close(p.fd);
      } else {
        kept.push_back(std::move(p));
      }
    }
    peers = std::move(kept);
  }
  for (const Peer& p : peers) ::close(p.fd);
}

}  // namespace tessarine::shell
