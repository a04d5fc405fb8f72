// The single-instance guard: one running instance per user; a later launch
// hands over to it and ends.
//
// In a private folder (created 0700, refused when another user owns it):
// "instance.lock", held with flock by the running instance for its whole
// life, and "instance.sock", a UNIX socket (mode 0600) it listens on. A later
// launch finds the lock taken, connects, sends "show\n" and reads "ok\n". The
// running instance admits only peers of its own user id (SO_PEERCRED), reads
// each peer with its own deadline (a peer that connects and sends nothing
// stalls nobody) and calls `on_show` for each hand-over.
//
// Thread-safety: `claim` from one thread; `on_show` runs on the guard's
// listener thread.
#ifndef TESSARINE_APP_SHELL_SINGLE_INSTANCE_H_
#define TESSARINE_APP_SHELL_SINGLE_INSTANCE_H_

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <variant>

namespace tessarine::shell {

struct HandedOver {};  // another instance runs and was told to show itself

struct InstanceOptions {
  // How long a peer may take to send its line, and how long a later launch
  // waits for the running instance's answer.
  std::chrono::milliseconds peer_timeout{2000};
  std::chrono::milliseconds connect_wait{2000};
};

class InstanceGuard;
using Claim = std::variant<std::unique_ptr<InstanceGuard>, HandedOver>;

// The running instance's side: listens until destroyed.
class InstanceGuard {
 public:
  ~InstanceGuard();
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;

  const std::filesystem::path& socket_path() const { return socket_path_; }

 private:
  friend std::expected<Claim, std::string> claim_instance(
      const std::filesystem::path& dir, std::function<void()> on_show,
      InstanceOptions options);
  InstanceGuard() = default;
  void serve();

  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int stop_fds_[2] = {-1, -1};
  std::filesystem::path socket_path_;
  std::function<void()> on_show_;
  std::chrono::milliseconds peer_timeout_{2000};
  std::thread thread_;
};

// The outcome of a launch: this process is the running instance (the guard),
// or it handed over. Error text when the folder or lock cannot be used (the
// caller then runs without the guard) or when the running instance cannot be
// reached.
std::expected<Claim, std::string> claim_instance(
    const std::filesystem::path& dir, std::function<void()> on_show,
    InstanceOptions options = {});

}  // namespace tessarine::shell

#endif  // TESSARINE_APP_SHELL_SINGLE_INSTANCE_H_
