// The sound server of a test: which kind the client settings name, and a
// private server of that kind that a test starts, takes away and brings back
// itself (a crash, a restart), sharing nothing with the other tests.
//
// Thread-safety: a PrivateServer is used by the test's own thread.
#ifndef TESSARINE_TESTING_SOUND_SERVER_SOUND_SERVER_H_
#define TESSARINE_TESTING_SOUND_SERVER_SOUND_SERVER_H_

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "testing/process/process.h"
#include "testing/test_files/test_files.h"

namespace tessarine::testing {

enum class ServerKind { kPulseAudio, kPipeWire };

// The kind of the server that PULSE_SERVER names, from its own answer
// ("PulseAudio (on PipeWire ...)" is PipeWire); an error when none answers.
std::expected<ServerKind, std::string> server_kind();

// A private server: sink "speakers" (48 kHz stereo, the default output),
// sink "feed" (48 kHz mono) and the remap source "mic" over its monitor (the
// default input). PulseAudio is one process (with silent keep-alive streams
// on both sinks, so they render in small blocks); PipeWire is pipewire,
// wireplumber (on the session bus of the environment) and pipewire-pulse,
// each in the server's own temporary folder. While the object lives,
// PULSE_SERVER names this server; the old value comes back at destruction,
// when the server is stopped and its folder removed.
class PrivateServer {
 public:
  explicit PrivateServer(ServerKind kind);
  ~PrivateServer();
  PrivateServer(const PrivateServer&) = delete;
  PrivateServer& operator=(const PrivateServer&) = delete;

  // Starts the server and its devices; waits at most 10 s for them. Empty
  // on success, else what failed.
  std::string start();
  // Kills the server's processes at once (SIGKILL, as a crash does): its
  // clients lose their connection.
  void kill();
  // Sends `sig` to every process of the server (SIGSTOP freezes it: it
  // keeps its clients but answers none until SIGCONT).
  void signal(int sig) const;
  // pactl against this server; its exit status, or -1.
  int pactl(std::vector<std::string> args) const;
  // The environment entries of this server's clients.
  const std::vector<std::string>& env() const { return env_; }

 private:
  std::string start_pulseaudio();
  std::string start_pipewire();

  ServerKind kind_;
  // Holds the server's sockets.
  const test_files::TempDir dir_ =
      test_files::TempDir::for_sockets("private-sound-server");
  std::vector<std::string> env_;
  std::vector<std::string> server_env_;
  std::optional<std::string> old_server_;
  std::vector<Child> processes_;
};

}  // namespace tessarine::testing

#endif  // TESSARINE_TESTING_SOUND_SERVER_SOUND_SERVER_H_
