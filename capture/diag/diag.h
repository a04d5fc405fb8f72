// The audio self test: writes what the machine offers for recording
// (permission, operating system, default devices, input devices), then tries
// every microphone backend with and without the system-audio tap on every
// input device and reports, per attempt, whether audio arrived, how fast the
// parts started and how loud the signal was. Nothing is written to a file.
//
// Every report line goes to the log (Info, target "capture::diag", message
// "diag: {}") and to standard error as "diag: {}\n".
//
// Thread-safety: `run` is meant for the program's main thread before anything
// else has started; each probe runs on a detached thread of its own.
#ifndef TESSARINE_CAPTURE_DIAG_DIAG_H_
#define TESSARINE_CAPTURE_DIAG_DIAG_H_

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "capture/devices/devices.h"
#include "capture/mic/mic.h"
#include "capture/writer/chunk.h"
#include "core/util/channel.h"

namespace tessarine::diag {

using Clock = std::chrono::steady_clock;

enum class TapMode { None, TapFirst, MicFirst };
// "None", "TapFirst", "MicFirst".
std::string_view debug_name(TapMode mode);

// What arrived on one stream of a probe.
struct ListenStats {
  std::uint64_t frames = 0;  // sum of samples / channels (0 channels as 1)
  double sum_sq = 0.0;       // sum of the squares of all samples
  std::uint64_t samples = 0;
  std::uint64_t channels = 0;  // of the last block
  std::uint32_t rate = 0;      // of the last block

  void add(const capture::Chunk& chunk);
  // "rate={} ch={} frames={} rms={:.5}"
  std::string text() const;
};

// The time budgets of a run. The defaults are the program's; tests shorten
// them.
struct Config {
  std::chrono::milliseconds probe_timeout{8000};  // answer of one probe
  std::chrono::milliseconds listen_time{2000};    // listening per probe
  std::chrono::milliseconds mic_slice{50};        // per pass, microphone
  std::chrono::milliseconds tap_slice{1};         // per pass, tap
  std::chrono::milliseconds after_hang{300};      // pause after a hung tap
  std::int32_t request_seconds = 8;               // permission request wait
  // Where the "diag: " lines go besides the log; standard error when empty.
  std::function<void(std::string_view line)> print;
};

// Runs the self test. 0 after a complete run; 2, after one line, while a
// recording holds the lock file.
int run();
int run_with(const Config& config);

// One probe: opens the microphone with `backend` on `device` (none: the
// default input) and, per `mode`, the tap; listens; closes them; returns the
// outcome text ("OK ..." / "NOFRAMES ..." / "ERR tap: ..." / "ERR mic: ...").
std::string combo(mic::MicBackend backend,
                  const std::optional<devices::InputInfo>& device, TapMode mode,
                  const Config& config);

// Adds what arrives on `blocks` within `budget` to `stats`; ends early when
// the channel closes. False when the stream is over (the channel closed and
// is drained), true when the budget ran out first.
bool listen(util::Receiver<capture::Chunk>& blocks, ListenStats& stats,
            Clock::duration budget);

// Starts the system-audio tap with `t0` as time origin: the receiver of its
// blocks, or the tap's error text.
std::expected<util::Receiver<capture::Chunk>, std::string> start_tap(
    Clock::time_point t0);

}  // namespace tessarine::diag

#endif  // TESSARINE_CAPTURE_DIAG_DIAG_H_
