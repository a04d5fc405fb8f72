// A short-lived or long-lived connection to the PulseAudio server over a
// threaded main loop, with bounded waits, plus the few queries the platform
// module needs (server defaults, sinks, sources, playing and recording
// streams).
//
// Every wait is bounded by the connection's deadline (set when it connects,
// `server_timeout()` later) and ends early when the optional cancel flag is
// raised, so a silent or stopped server never hangs a caller.
//
// Thread-safety: one Pulse object is used by one thread at a time; the
// process-wide timeout may be changed from any thread.
#ifndef TESSARINE_QZTAP_LINUX_PULSE_H_
#define TESSARINE_QZTAP_LINUX_PULSE_H_

#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessarine::qztap {

// How long one connection may take for connecting and all its queries
// together. Default 5 s; tests shorten it.
std::chrono::milliseconds server_timeout();
void set_server_timeout(std::chrono::milliseconds timeout);

using Props = std::map<std::string, std::string>;

// All entries of a property list (values as the server holds them).
Props props_of(const pa_proplist* list);

struct ServerDefaults {
  std::string default_sink;    // empty when the server names none
  std::string default_source;  // empty when the server names none
};

struct SinkInfo {
  std::string name;
  std::string monitor_source;  // empty when the sink has none
  pa_sample_spec sample_format{};
  pa_channel_map map{};
};

struct SourceInfo {
  std::string name;
  std::string description;
  bool is_monitor = false;  // the source is the monitor of a sink
  pa_sample_spec sample_format{};
  pa_channel_map map{};
  Props props;
};

// One playing (sink-input) or recording (source-output) stream.
struct StreamInfo {
  bool is_input = false;    // a recording stream
  bool has_client = false;  // false for streams that modules create
  bool corked = false;
  Props props;
};

class Pulse {
 public:
  // Connects to the server that $PULSE_SERVER (or the default runtime path)
  // names, without autospawning. `app_name` becomes application.name.
  // `cancel`, when given, must outlive the object; raising it ends every wait
  // with the text "cancelled". Errors are the server's own texts
  // ("Connection refused", "Timeout", ...).
  static std::expected<std::unique_ptr<Pulse>, std::string> connect(
      const char* app_name, const std::atomic<bool>* cancel = nullptr);

  // Stops the loop thread (no callback of this connection runs afterwards)
  // and disconnects. Never call it from the loop thread.
  ~Pulse();
  Pulse(const Pulse&) = delete;
  Pulse& operator=(const Pulse&) = delete;

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }

  std::expected<ServerDefaults, std::string> defaults();
  std::expected<SinkInfo, std::string> sink(const std::string& name);
  std::expected<SourceInfo, std::string> source(const std::string& name);
  std::expected<std::vector<SourceInfo>, std::string> sources();
  // Sink-inputs first, then source-outputs, each in the server's order.
  std::expected<std::vector<StreamInfo>, std::string> streams();

  // Waits, with the loop locked by the caller, until `done()` holds. Returns
  // an empty text on success, else why it ended: the context's error, the
  // timeout or the cancel flag.
  template <class Done>
  std::string wait_locked(Done done) {
    while (!done()) {
      if (std::string why = check_locked(); !why.empty()) return why;
      pa_threaded_mainloop_wait(loop_);
    }
    return {};
  }

  // The context's last error as the server's text.
  std::string context_error() const;

 private:
  Pulse() = default;
  // Empty while waiting may go on; else the reason to stop waiting.
  std::string check_locked() const;
  // Runs `op` (which returns the operation) under the lock and waits for the
  // callback to set `*done`.
  template <class Start>
  std::string run_locked(Start start, bool* done);

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_time_event* ticker_ = nullptr;
  const std::atomic<bool>* cancel_ = nullptr;
  std::chrono::steady_clock::time_point deadline_;
  bool started_ = false;
};

// The server's text for an error code.
std::string pulse_error(int code);

}  // namespace tessarine::qztap

#endif  // TESSARINE_QZTAP_LINUX_PULSE_H_
