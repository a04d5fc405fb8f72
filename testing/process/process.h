// Child processes for tests: started from an argument vector (never through
// a shell), with extra environment entries, stopped and reaped by process id.
//
// Thread-safety: a Child is used by one thread at a time.
#ifndef TESSARINE_TESTING_PROCESS_PROCESS_H_
#define TESSARINE_TESTING_PROCESS_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace tessarine::testing {

class Child {
 public:
  // Starts argv[0] (looked up in PATH) with the current environment plus
  // `env` ("NAME=value" entries override). Standard output and error go to
  // `log_path`, or to /dev/null when it is empty.
  static std::expected<Child, std::string> start(
      const std::vector<std::string>& argv,
      const std::vector<std::string>& env = {},
      const std::string& log_path = {});

  Child(Child&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  Child& operator=(Child&& o) noexcept;
  // Stops the child (SIGTERM, then SIGKILL after 2 s) and reaps it.
  ~Child();

  pid_t pid() const { return pid_; }
  // Sends `sig` to the child.
  void signal(int sig) const;
  // Waits at most `timeout` for the child to end; its exit status (the
  // signal number + 128 for a signal) or none when it still runs.
  std::optional<int> wait_for(std::chrono::milliseconds timeout);
  // Stops and reaps the child now (as the destructor does).
  void stop();

 private:
  explicit Child(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
};

// Runs a command to its end; its exit status, or an error when it could not
// start or did not end within `timeout` (it is then killed).
std::expected<int, std::string> run(
    const std::vector<std::string>& argv,
    std::chrono::milliseconds timeout = std::chrono::seconds(30),
    const std::vector<std::string>& env = {});

}  // namespace tessarine::testing

#endif  // TESSARINE_TESTING_PROCESS_PROCESS_H_
