// The bridge between a native audio path of the platform module (the
// system-audio tap, the second microphone path) and a capture closure.
//
// A running native path holds an opaque `ctx` pointer that it passes back in
// every audio callback. Here that pointer is a heap `Context` owning the
// capture closure. A `Slot` keeps the context of the one running capture of a
// path and destroys it only after the native stop function has returned, so
// the native side never calls back into freed memory.
//
// A slot also refuses a start while another start of the same path is still
// in progress (for example one hung inside the native module) or a capture
// runs: the second start would otherwise hand the native module a second
// context while the first may still become live, and a later stop could free
// a context that is still in use.
//
// Thread-safety: all functions may be called from any thread; `deliver` runs
// on the native audio thread and takes no lock.
#ifndef TESSARINE_CAPTURE_BRIDGE_BRIDGE_H_
#define TESSARINE_CAPTURE_BRIDGE_BRIDGE_H_

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "capture/writer/chunk.h"
#include "core/util/channel.h"

namespace tessarine::bridge {

using Clock = std::chrono::steady_clock;

// Called on the audio thread with the copied samples, the channel count and
// the rate in whole Hz. Must not block.
using Closure = std::function<void(std::vector<float> samples,
                                   std::uint32_t channels, std::uint32_t rate)>;

struct Context {
  Closure closure;
};

// Whole milliseconds elapsed since `start` (seconds * 1000 + nanoseconds /
// 1,000,000 of a monotonic clock); 0 when `start` lies in the future.
std::uint64_t elapsed_ms(Clock::time_point start);

// The rate of a native callback as whole Hz: truncated toward zero; negative
// values and NaN give 0, values above 4294967295 give 4294967295.
std::uint32_t rate_to_hz(double rate);

// The capture closure of a track: sends every block as a `Chunk` whose
// `at_ms` is `elapsed_ms(start)` at the moment of the call; a failed send is
// ignored. Owns `chunks`: destroying the closure drops the sender.
Closure chunk_closure(util::Sender<capture::Chunk> chunks,
                      Clock::time_point start);

// The body of a native audio callback: with a null `ctx` or `samples` it does
// nothing; otherwise it copies frames * channels floats (computed in 64 bits)
// and calls the context's closure. An exception escaping the closure ends the
// process (nothing may unwind into the native caller).
void deliver(void* ctx, const float* samples, std::uint32_t frames,
             std::uint32_t channels, double rate) noexcept;

// The error of a start that a stop overtook.
inline constexpr const char* kStoppedWhileStarting =
    "the capture was stopped while it started";

// The context of the running capture of one native path.
class Slot {
 public:
  // Starts a capture: reserves the slot, moves `closure` into a new context
  // and calls `native_start(ctx, err, err_len)` with a zeroed 256-byte error
  // buffer. Result 0 stores the context; any other result destroys it at once
  // and fails with the buffer's text (read up to its first zero byte, invalid
  // UTF-8 replaced). While a capture runs or another start is in progress the
  // call fails with `busy_text` and the native function is not called.
  //
  // A `stop` that lands while the start is in progress (or is still under way
  // when it begins) wins: after a successful native start this call stops the
  // capture again through `stop(native_stop)`, which destroys the context,
  // and fails with `kStoppedWhileStarting`.
  std::expected<void, std::string> start(
      Closure closure,
      const std::function<std::int32_t(void*, char*, std::int32_t)>&
          native_start,
      const std::function<void()>& native_stop, std::string_view busy_text);

  // Ends the capture: calls `native_stop` (which returns only when no
  // callback can run any more), then takes the stored context out and
  // destroys it. With nothing stored, only `native_stop` runs. A start that
  // is still in progress keeps its own context. While several stops run at
  // once, the last one to return from `native_stop` destroys the context, so
  // that a stop finding nothing to stop cannot free a context still in use.
  void stop(const std::function<void()>& native_stop);

  // True while a context is stored.
  bool running() const;

 private:
  mutable std::mutex mu_;
  std::unique_ptr<Context> ctx_;
  bool starting_ = false;
  std::uint64_t stops_begun_ = 0;  // every stop counts here as it begins
  int stops_running_ = 0;          // stops inside their native stop
};

}  // namespace tessarine::bridge

#endif  // TESSARINE_CAPTURE_BRIDGE_BRIDGE_H_
