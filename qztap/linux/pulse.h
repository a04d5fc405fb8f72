// A short-lived or long-lived connection to the PulseAudio server over a
// threaded main loop, with bounded waits, plus the few queries the platform
// module needs (server defaults, sinks, sources, playing and recording
// streams).
//
// Every wait on the server (connecting, each query, each stream operation)
// has its own limit of `server_timeout()` from the moment it begins, however
// old the connection is, and ends early when the optional cancel flag is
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
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qztap/sound.h"

namespace tessarine::qztap {

// How long one wait on the server may take. Default 5 s; tests shorten it.
std::chrono::milliseconds server_timeout();
void set_server_timeout(std::chrono::milliseconds timeout);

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
  // The properties of the stream's client (the program's connection), read
  // only for a stream whose own properties name no process: programs that
  // talk to PipeWire directly put application.process.id and .binary there.
  Props client_props;
  // Recording streams only. `on_monitor`: the stream records the monitor of
  // an output (what is being played), not an input device. `level_meter`:
  // the stream only measures the level (peak detection, as the volume
  // meters of mixers and sound panels open it): the server resamples it
  // with "peaks", its rate is below `kMeterRateBelow`, or it is marked
  // stream.monitor=true.
  bool on_monitor = false;
  bool level_meter = false;
};

// Record streams slower than this are level meters (mixers ask for 25 Hz);
// no recording of speech runs below it.
inline constexpr std::uint32_t kMeterRateBelow = 1000;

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

  // `hook` runs once, on the loop thread with the loop locked, when the
  // connection fails after it was made (the server went away or broke it
  // off); set it with the loop locked. Never called for a failed connect.
  void set_failure_hook(std::function<void()> hook) {
    failure_hook_ = std::move(hook);
  }
  // Runs the failure hook the first time the context has failed.
  void on_state_locked();

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }

  std::expected<ServerDefaults, std::string> defaults();
  std::expected<SinkInfo, std::string> sink(const std::string& name);
  std::expected<SourceInfo, std::string> source(const std::string& name);
  std::expected<std::vector<SourceInfo>, std::string> sources();
  // Sink-inputs first, then source-outputs, each in the server's order,
  // with `on_monitor` and `level_meter` of the recording streams filled in
  // (the sources are asked for which of them are monitors, when there are
  // recording streams) and `client_props` of the streams whose own
  // properties have no application.process.id (the clients are asked, when
  // there are such streams).
  std::expected<std::vector<StreamInfo>, std::string> streams();

  // Waits, with the loop locked by the caller, at most `server_timeout()`
  // until `done()` holds. Returns an empty text on success, else why it
  // ended: the context's error, "Timeout" or "cancelled".
  template <class Done>
  std::string wait_locked(Done done) {
    return wait_locked(done,
                       std::chrono::steady_clock::now() + server_timeout());
  }
  // The same with a deadline of the caller's.
  template <class Done>
  std::string wait_locked(Done done,
                          std::chrono::steady_clock::time_point deadline) {
    ++waiters_;
    tick_locked();
    std::string why;
    while (!done()) {
      why = check_locked(deadline);
      if (!why.empty()) break;
      pa_threaded_mainloop_wait(loop_);
    }
    --waiters_;
    return why;
  }

  // The ticker's event, on the loop thread: wakes the waiters and runs on
  // while there are any (an idle connection is not woken at all).
  void on_tick_locked();

  // The context's last error as the server's text.
  std::string context_error() const;

 private:
  Pulse() = default;
  // Empty while waiting may go on; else the reason to stop waiting.
  std::string check_locked(
      std::chrono::steady_clock::time_point deadline) const;
  // Starts the ticker unless it runs.
  void tick_locked();
  // Runs `op` (which returns the operation) under the lock and waits for the
  // callback to set `*done`.
  template <class Start>
  std::string run_locked(Start start, bool* done);

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_time_event* ticker_ = nullptr;
  bool ticking_ = false;  // `ticker_` is armed
  int waiters_ = 0;       // threads inside wait_locked
  const std::atomic<bool>* cancel_ = nullptr;
  bool started_ = false;
  std::function<void()> failure_hook_;
};

// The server's text for an error code.
std::string pulse_error(int code);

// How far a record stream has been read, for reading the audio its server
// still holds before a stop (what it recorded while this process did not
// read: after a stall, seconds of it). The stream's read callback adds what
// it read to `read_bytes` and, on a threaded loop while `draining`, signals
// the loop. Touched on the loop thread or with the loop locked.
struct RecordBacklog {
  std::uint64_t read_bytes = 0;  // read from the stream so far
  bool draining = false;         // drain_record_stream waits for the backlog
};

// Waits, with the loop of `p` locked by the caller and `stream` ready, at
// most one second until `stream` has read all that its server held for it
// at the call, or it is no longer ready. A server that does not take the
// question is not waited for. Returns an empty text, else why the wait
// stopped short (the context's error, "Timeout" or "cancelled").
std::string drain_record_stream(Pulse& p, pa_stream* stream,
                                RecordBacklog& backlog);

// Runs a plain main loop of the caller's own (not a Pulse connection's) on
// the calling thread until `done()` holds: an empty text, else why it
// stopped short (the loop's own texts; "Timeout" once `deadline` passes).
using RunLoopUntil =
    std::function<std::string(const std::function<bool()>& done,
                              std::chrono::steady_clock::time_point deadline)>;

// The same drain for a `stream` on such a loop, run by `run` on the loop's
// own thread; the stream's read callback need not signal anything.
std::string drain_record_stream(pa_stream* stream, RecordBacklog& backlog,
                                const RunLoopUntil& run);

}  // namespace tessarine::qztap

#endif  // TESSARINE_QZTAP_LINUX_PULSE_H_
