/*
 * Finds out which sound server the environment names, and runs private ones as child processes in
 * a temporary folder. The constructor prepares the folder and the environments and points
 * PULSE_SERVER at the private socket; start() then launches the processes for the chosen kind and
 * polls with pactl until they answer. All children are kept in processes_, through which signal()
 * and kill() reach them. After kill() the same object can be started again, with the same folder
 * and socket path.
 */
#include "testing/sound_server/sound_server.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "testing/wait/wait.h"

namespace tessarine::testing {
namespace {

using std::chrono::milliseconds;

// Polls `ready` every 25 ms for at most 10 s.
template <class F>
bool poll_for(F ready) {
  return wait_until(ready, std::chrono::seconds(10), milliseconds(25));
}

// A file that cannot be opened reads as an empty string, so callers can poll a log that does not
// exist yet.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

std::expected<ServerKind, std::string> server_kind() {
  char tmpl[] = "/tmp/sound-server-kind.XXXXXX";
  // Only the unique name is needed: the descriptor is closed and the child writes to the path
  // itself.
  int fd = ::mkstemp(tmpl);
  if (fd < 0) return std::unexpected(std::string("mkstemp failed"));
  ::close(fd);
  std::string out = tmpl;
  // No extra environment, so this asks the server that the process's own PULSE_SERVER names. rc
  // stays empty both when pactl cannot start and when it does not end in time.
  auto child = Child::start({"pactl", "info"}, {}, out);
  std::optional<int> rc;
  if (child) rc = child->wait_for(std::chrono::seconds(10));
  std::string text = read_file(out);
  std::filesystem::remove(out);
  if (!rc || *rc != 0) {
    return std::unexpected("pactl info failed: " + text);
  }
  return text.find("on PipeWire") != std::string::npos
             ? ServerKind::kPipeWire
             : ServerKind::kPulseAudio;
}

PrivateServer::PrivateServer(ServerKind kind) : kind_(kind) {
  const std::string root = dir_.path().string();
  dir_.make_dir("pulse");
  // This becomes XDG_RUNTIME_DIR below, which the XDG rules require to be accessible to its owner
  // alone.
  std::filesystem::permissions(dir_.make_dir("run"),
                               std::filesystem::perms::owner_all);
  std::string server = "unix:" + root + "/pulse/native";
  env_ = {"PULSE_SERVER=" + server, "PULSE_RUNTIME_PATH=" + root + "/pulse"};
  // Clients get only the two PULSE entries; the server's processes get these and the four folders
  // added below.
  server_env_ = env_;
  for (const char* dir : {"XDG_RUNTIME_DIR=/run", "XDG_CONFIG_HOME=/config",
                          "XDG_STATE_HOME=/state", "PULSE_STATE_PATH=/state"}) {
    // Puts the root between name and folder: with root "/tmp/x", "XDG_RUNTIME_DIR=/run" becomes
    // "XDG_RUNTIME_DIR=/tmp/x/run".
    std::string entry = dir;
    std::size_t eq = entry.find('=');
    server_env_.push_back(entry.substr(0, eq + 1) + root +
                          entry.substr(eq + 1));
  }
  // Copied before setenv(), which may invalidate the pointer. A variable that was not set leaves
  // old_server_ empty, and the destructor then unsets it instead of restoring an empty value.
  if (const char* old = std::getenv("PULSE_SERVER")) old_server_ = old;
  ::setenv("PULSE_SERVER", server.c_str(), 1);
}

PrivateServer::~PrivateServer() {
  kill();
  if (old_server_) {
    ::setenv("PULSE_SERVER", old_server_->c_str(), 1);
  } else {
    ::unsetenv("PULSE_SERVER");
  }
}

void PrivateServer::kill() {
  // Every process gets SIGKILL before the first is reaped. With clear() alone, each Child would
  // send SIGTERM and allow an orderly exit, which is no crash; SIGKILL also ends processes frozen
  // by SIGSTOP.
  for (auto& p : processes_) p.signal(SIGKILL);
  processes_.clear();  // reaps them
  // A killed server cannot remove its own socket file. Nothing happens when the file is absent.
  std::filesystem::remove(dir_ / "pulse/native");
}

void PrivateServer::signal(int sig) const {
  for (const auto& p : processes_) p.signal(sig);
}

// Returns -1 when pactl could not start or ran longer than 10 s, which no real exit status equals.
int PrivateServer::pactl(std::vector<std::string> args) const {
  args.insert(args.begin(), "pactl");
  auto rc = run(args, std::chrono::seconds(10), server_env_);
  return rc ? *rc : -1;
}

std::string PrivateServer::start() {
  return kind_ == ServerKind::kPipeWire ? start_pipewire() : start_pulseaudio();
}

std::string PrivateServer::start_pulseaudio() {
  // The temporary stream closes at the end of this statement, so the script is completely written
  // before the server reads it. "feed" is loaded before the source that uses its monitor.
  std::ofstream(dir_ / "test.pa")
      << "load-module module-native-protocol-unix auth-anonymous=1 socket="
      << (dir_ / "pulse/native").string() << "\n"
      << "load-module module-null-sink sink_name=speakers rate=48000 "
         "channels=2\n"
      << "load-module module-null-sink sink_name=feed rate=48000 channels=1\n"
      << "load-module module-remap-source source_name=mic "
         "master=feed.monitor channels=1\n"
      << "set-default-sink speakers\nset-default-source mic\n";
  // A server killed just before (by this test or the one before it) keeps
  // its session bus name until the bus has noticed its end; a new server
  // that asks for the name meanwhile gives up at once and is started again.
  const std::string log = (dir_ / "pulseaudio.log").string();
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    // Drops the log of the previous attempt, whose "already taken" would otherwise be read as the
    // answer of the new one.
    std::filesystem::remove(log);
    auto server = Child::start(
        {"pulseaudio", "-n", "-F", (dir_ / "test.pa").string(),
         "--daemonize=no", "--exit-idle-time=-1", "--log-target=stderr"},
        server_env_, log);
    if (!server) return "pulseaudio: " + server.error();
    processes_.push_back(std::move(*server));
    auto name_taken = [&] {
      return read_file(log).find("already taken") != std::string::npos;
    };
    // Stops early on either outcome; the pactl call after it tells which one it was.
    poll_for([&] { return pactl({"info"}) == 0 || name_taken(); });
    if (pactl({"info"}) == 0) break;
    // Only a taken name is worth another attempt; any other failure, or a taken name past the
    // deadline, is returned with the log.
    if (!name_taken() || std::chrono::steady_clock::now() > deadline)
      return "pulseaudio did not come up: " + read_file(log);
    kill();
    std::this_thread::sleep_for(milliseconds(50));
  }
  // These play silence. They join processes_, so signal() and kill() act on them as well; one that
  // fails to start is left out without an error.
  for (const char* sink : {"speakers", "feed"}) {
    auto keep = Child::start(
        {"pacat", "--latency-msec=20", "-d", sink, "--channels=1", "/dev/zero"},
        server_env_);
    if (keep) processes_.push_back(std::move(*keep));
  }
  return {};
}

std::string PrivateServer::start_pipewire() {
  auto pipewire =
      Child::start({"pipewire"}, server_env_, (dir_ / "pw.log").string());
  if (!pipewire) return "pipewire: " + pipewire.error();
  processes_.push_back(std::move(*pipewire));
  // The session manager and the pulse server are clients of this socket, so it must exist before
  // they start.
  if (!poll_for(
          [&] { return std::filesystem::exists(dir_ / "run/pipewire-0"); })) {
    return "pipewire did not come up: " + read_file((dir_ / "pw.log").string());
  }
  auto session =
      Child::start({"wireplumber"}, server_env_, (dir_ / "wp.log").string());
  if (!session) return "wireplumber: " + session.error();
  processes_.push_back(std::move(*session));
  auto pulse = Child::start({"pipewire-pulse"}, server_env_,
                            (dir_ / "pw-pulse.log").string());
  if (!pulse) return "pipewire-pulse: " + pulse.error();
  processes_.push_back(std::move(*pulse));
  if (!poll_for([&] { return pactl({"info"}) == 0; })) {
    return "pipewire-pulse did not come up: " +
           read_file((dir_ / "pw-pulse.log").string());
  }
  // Order matters: "mic" needs the monitor of "feed", and the defaults name devices that must
  // already exist.
  const std::vector<std::vector<std::string>> setup = {
      {"load-module", "module-null-sink", "sink_name=speakers", "rate=48000",
       "channels=2"},
      {"load-module", "module-null-sink", "sink_name=feed", "rate=48000",
       "channels=1"},
      {"load-module", "module-remap-source", "source_name=mic",
       "master=feed.monitor", "channels=1"},
      {"set-default-sink", "speakers"},
      {"set-default-source", "mic"},
  };
  for (const auto& args : setup) {
    // Each row has at least two elements, so args[1] exists.
    if (pactl(args) != 0) return "pactl " + args[0] + " " + args[1] + " failed";
  }
  // wireplumber keeps the defaults: they hold once it reports them.
  std::string out = (dir_ / "info.txt").string();
  // Runs pactl as a Child because the output is needed, not just the status. The newline in the
  // patterns keeps a longer name that merely begins with "mic" from matching.
  if (!poll_for([&] {
        auto c = Child::start({"pactl", "info"}, server_env_, out);
        return c && c->wait_for(std::chrono::seconds(10)) == 0 &&
               read_file(out).find("Default Source: mic\n") !=
                   std::string::npos &&
               read_file(out).find("Default Sink: speakers\n") !=
                   std::string::npos;
      })) {
    return "PipeWire's default devices did not hold: " + read_file(out);
  }
  return {};
}

}  // namespace tessarine::testing
