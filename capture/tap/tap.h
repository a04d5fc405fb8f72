// The system-audio tap bridge: hands the platform module's tap a callback and
// a context, turns every delivered buffer into a `Chunk` for the system
// track's writer, and destroys the context (closing the writer's chunk
// channel) only after the tap has stopped.
//
// One tap at a time: a start while a tap runs, or while another start is
// still in progress, fails without touching the platform module.
//
// Thread-safety: all functions may be called from any thread; `stop` may
// block as long as the platform module's stop blocks.
#ifndef TESSARINE_CAPTURE_TAP_TAP_H_
#define TESSARINE_CAPTURE_TAP_TAP_H_

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "capture/bridge/bridge.h"
#include "capture/writer/chunk.h"
#include "core/util/channel.h"

namespace tessarine::tap {

// Text of a start refused because a tap runs or is starting.
inline constexpr const char* kBusy = "the system-audio tap is already running";

// Starts the tap with `closure` as its capture closure. The error is the
// platform module's failure text, unchanged, or `bridge::kStoppedWhileStarting`
// when a `stop` came while the start was in progress.
std::expected<void, std::string> start(bridge::Closure closure);

// Stops the tap (when none runs, only the platform module's stop is called)
// and then destroys the context.
void stop();

// True while a tap's context is stored (from a successful start until its
// stop has taken it out).
bool running();

// The sound server's error text while the running tap is without its server
// (it connects again on its own once the server is back); none while it
// records or when no tap runs.
std::optional<std::string> lost();

// The C audio callback given to the platform module.
void on_audio(void* ctx, const float* samples, std::uint32_t frames,
              std::uint32_t channels, double rate) noexcept;

// The recording's entry points: `start` with a capture closure that sends
// `Chunk`s with `at_ms` measured from `start_instant`; `stop`.
std::expected<void, std::string> tap_start(
    util::Sender<capture::Chunk> chunks,
    bridge::Clock::time_point start_instant);
void tap_stop();

}  // namespace tessarine::tap

#endif  // TESSARINE_CAPTURE_TAP_TAP_H_
