// Child processes without a shell: the program is found on the search path
// (posix_spawnp), the arguments go in as separate entries of the argument
// vector, every descriptor of ours other than the three standard ones is
// closed in the child, and every child is reaped (waited for, or by the
// module's reaper thread when nobody waits).
//
// Thread-safety: the free functions may be called from any thread. One
// `Child` is used by one thread at a time.
#ifndef TESSARINE_CORE_PROCESS_PROCESS_H_
#define TESSARINE_CORE_PROCESS_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace tessarine::process {

// What a standard stream of the child is connected to.
enum class Stdio {
  kInherit,  // the program's own stream
  kNull,     // /dev/null
  kPipe,     // a pipe whose other end the `Child` holds
};

struct SpawnOptions {
  Stdio in = Stdio::kInherit;
  Stdio out = Stdio::kInherit;
  Stdio err = Stdio::kInherit;
};

// A finished child.
struct Output {
  int exit_code = 0;  // the exit status, or -1 when a signal ended it
  std::string out;    // what it wrote to a piped standard output (raw bytes)
  std::string err;    // what it wrote to a piped standard error (raw bytes)
};

// A started child process. Move-only. Destroying a `Child` that was neither
// waited for nor detached closes its pipes and detaches it.
class Child {
 public:
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  bool has_stdin() const { return in_ >= 0; }

  // Writes all of `data` to the child's standard-input pipe. A child that has
  // closed its input gives an error (EPIPE), never a SIGPIPE for the program.
  // Error: the operating system's message.
  std::expected<void, std::string> write_stdin(std::string_view data);

  // Closes the standard-input pipe, so the child sees the end of its input.
  void close_stdin();

  // Reads the piped standard output and error to their ends (both at once, so
  // a chatty child cannot block), then waits for the child to exit. Closes
  // standard input first. A stop requested through `stop` during the wait
  // kills the child (SIGKILL, through a pidfd, so never another process that
  // took its id; a kernel without pidfds, before Linux 5.3, does not see the
  // stop); it is reaped and the error is "stopped" (the caller tells a stop
  // by its token). Error otherwise: the operating system's message.
  std::expected<Output, std::string> wait(std::stop_token stop = {});

  // As wait(), but when the child has not ended `limit` after the call it is
  // killed (SIGKILL), reaped, and the error is "timed out after <ms> ms"
  // (whatever it wrote is dropped). A child whose output cannot be read is
  // killed too, so the call never waits much past the limit.
  std::expected<Output, std::string> wait_for(std::chrono::milliseconds limit,
                                              std::stop_token stop = {});

  // Gives up the child: it runs on and is reaped by the module's one reaper
  // thread, which the program's end stops and joins (a child still running
  // then is left to the system).
  void detach();

 private:
  friend std::expected<Child, std::string> spawn(
      const std::vector<std::string>& argv, const SpawnOptions& options);
  Child() = default;
  void close_all();
  std::expected<Output, std::string> finish(
      std::optional<std::chrono::milliseconds> limit, std::stop_token stop);

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
};

// Starts `argv[0]`, looked up on PATH, with `argv` as its argument vector and
// the program's environment. Error: the operating system's message (for
// example "No such file or directory" when the tool is not installed).
std::expected<Child, std::string> spawn(const std::vector<std::string>& argv,
                                        const SpawnOptions& options = {});

// True when `name` is an executable file in a folder of PATH (what
// posix_spawnp would start).
bool on_path(std::string_view name);

// Runs a tool to its end with an empty standard input and both outputs
// captured. A stop requested through `stop` ends it as `Child::wait` says;
// requested before, the tool is not started (error "stopped").
std::expected<Output, std::string> run_collect(
    const std::vector<std::string>& argv, std::stop_token stop = {});

}  // namespace tessarine::process

#endif  // TESSARINE_CORE_PROCESS_PROCESS_H_
