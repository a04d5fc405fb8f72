/*
 * Runs the guard on real sockets and files in a temporary folder, with the first launch and the
 * later ones made inside one process. That works because flock ties a lock to the open file, so a
 * second open of the lock file conflicts even within the same process. Hand-overs are counted in
 * Shows on the listener thread and awaited on the test thread. raw_connect stands in for peers
 * that claim_instance would not produce: silent ones and one of another user.
 */
#include "app/shell/single_instance.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "testing/test_files/test_files.h"

namespace tessarine::shell {
namespace {

namespace fs = std::filesystem;

using test_files::TempDir;

// The callback keeps a pointer to this object, so it has to outlive the guard: the tests declare
// it before the claim and so destroy it after.
struct Shows {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
  std::function<void()> callback() {
    return [this] {
      std::lock_guard lock(mu);
      count++;
      cv.notify_all();
    };
  }
  // Compares the count, so a show that came before the wait is not missed. False when ten seconds
  // pass without the nth show.
  bool wait_for(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return count >= n; });
  }
};

int raw_connect(const fs::path& sock) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, sock.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(SingleInstance, ALaterLaunchHandsOverAndTheRunningOneShows) {
  const TempDir dir = TempDir::for_sockets("tess-instance");
  Shows shows;
  auto first = claim_instance(dir / "app", shows.callback());
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<InstanceGuard>>(*first));
  // Pass i needs a total of at least i shows, so the third succeeds only if none of the three
  // hand-overs was lost.
  for (int i = 1; i <= 3; ++i) {
    auto later = claim_instance(dir / "app", [] { FAIL(); });
    ASSERT_TRUE(later.has_value()) << later.error();
    EXPECT_TRUE(std::holds_alternative<HandedOver>(*later));
    EXPECT_TRUE(shows.wait_for(i));
  }
  // The private folder and the socket are for this user only.
  struct stat st {};
  ASSERT_EQ(::stat((dir / "app").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir / "app/instance.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "app/instance.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SingleInstance, ASilentPeerStallsNobody) {
  const TempDir dir = TempDir::for_sockets("tess-instance");
  Shows shows;
  InstanceOptions slow;
  // Far above the five seconds allowed below: were peers read one after another, the launch would
  // be held up behind the silent ones and the test would fail.
  slow.peer_timeout = std::chrono::seconds(30);
  auto first = claim_instance(dir / "app", shows.callback(), slow);
  ASSERT_TRUE(first.has_value());
  auto& guard = std::get<std::unique_ptr<InstanceGuard>>(*first);
  // Two peers connect and say nothing; a real launch is still served at once.
  int silent1 = raw_connect(guard->socket_path());
  int silent2 = raw_connect(guard->socket_path());
  ASSERT_GE(silent1, 0);
  ASSERT_GE(silent2, 0);
  auto start = std::chrono::steady_clock::now();
  auto later = claim_instance(dir / "app", [] {});
  ASSERT_TRUE(later.has_value()) << later.error();
  EXPECT_TRUE(std::holds_alternative<HandedOver>(*later));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(shows.wait_for(1));
  ::close(silent1);
  ::close(silent2);
}

TEST(SingleInstance, ASilentPeerIsDroppedAfterItsDeadline) {
  const TempDir dir = TempDir::for_sockets("tess-instance");
  InstanceOptions quick;
  quick.peer_timeout = std::chrono::milliseconds(200);
  auto first = claim_instance(dir / "app", [] {}, quick);
  ASSERT_TRUE(first.has_value());
  auto& guard = std::get<std::unique_ptr<InstanceGuard>>(*first);
  int fd = raw_connect(guard->socket_path());
  ASSERT_GE(fd, 0);
  // The instance closes the connection: a read sees the end, within bounds.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  // 0 means that the other side closed. If it does not, the receive timeout gives -1 after ten
  // seconds, so the test fails instead of hanging.
  char c;
  EXPECT_EQ(::recv(fd, &c, 1, 0), 0);
  ::close(fd);
}

TEST(SingleInstance, AfterTheRunningOneEndsTheNextLaunchRuns) {
  const TempDir dir = TempDir::for_sockets("tess-instance");
  {
    // The guard ends with this scope; were it still alive, the second claim would hand over
    // instead.
    auto first = claim_instance(dir / "app", [] {});
    ASSERT_TRUE(first.has_value());
  }
  // The socket file of a gone instance is stale; the next one replaces it.
  auto next = claim_instance(dir / "app", [] {});
  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<InstanceGuard>>(*next));
}

TEST(SingleInstance, AFolderOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make another user's folder";
  const TempDir dir = TempDir::for_sockets("tess-instance");
  fs::create_directory(dir / "app");
  ASSERT_EQ(::chown((dir / "app").c_str(), 65534, 65534), 0);
  auto claim = claim_instance(dir / "app", [] {});
  ASSERT_FALSE(claim.has_value());
  // The text tells this refusal from other failures to use the folder.
  EXPECT_NE(claim.error().find("owned by another user"), std::string::npos);
}

TEST(SingleInstance, APeerOfAnotherUserIsNotServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const TempDir dir = TempDir::for_sockets("tess-instance");
  Shows shows;
  auto first = claim_instance(dir / "app", shows.callback());
  ASSERT_TRUE(first.has_value());
  auto& guard = std::get<std::unique_ptr<InstanceGuard>>(*first);
  // Open the folder and socket so that only the peer check stands.
  ::chmod(dir.path().c_str(), 0755);
  ::chmod((dir / "app").c_str(), 0777);
  ::chmod(guard->socket_path().c_str(), 0666);
  // fork copies only the calling thread, so the child has no listener and the parent's answers it.
  // The child leaves by _exit, which runs no destructors on its copies of the guard and the
  // folder.
  pid_t pid = ::fork();
  if (pid == 0) {
    // Group first: once setuid has given up root, setgid would be refused.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    int fd = raw_connect(guard->socket_path());
    if (fd < 0) ::_exit(4);
    (void)::send(fd, "show\n", 5, MSG_NOSIGNAL);
    char buf[8];
    // A connection reset gives -1 and counts as closed, like the 0 of a plain end.
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    ::_exit(n > 0 ? 1 : 0);  // 0: closed without an answer
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // A launch of our own user is still served afterwards.
  auto later = claim_instance(dir / "app", [] {});
  ASSERT_TRUE(later.has_value());
  EXPECT_TRUE(shows.wait_for(1));
  // wait_for would also accept a show caused by the other user's peer; with the launch's own that
  // would make two here.
  std::lock_guard lock(shows.mu);
  EXPECT_EQ(shows.count, 1);
}

}  // namespace
}  // namespace tessarine::shell
