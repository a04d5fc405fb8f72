/*
 * Connects the qz_tap C functions to one process-wide bridge::Slot: start hands it the closure and
 * the calls that start and stop the tap, and on_audio passes each callback's samples on to
 * bridge::deliver.
 */
#include "capture/tap/tap.h"

#include <array>
#include <utility>

#include "qztap/qztap.h"

namespace tessarine::tap {
namespace {

bridge::Slot& slot() {
  // Never deleted, so no destructor runs for it at process exit.
  static bridge::Slot* s = new bridge::Slot();  // lives as long as the tap
  return *s;
}

}  // namespace

std::expected<void, std::string> start(bridge::Closure closure) {
  return slot().start(
      std::move(closure),
      [](void* ctx, char* err, std::int32_t len) {
        return qz_tap_start(&on_audio, ctx, err, len);
      },
      [] { qz_tap_stop(); }, kBusy);
}

void stop() {
  slot().stop([] { qz_tap_stop(); });
}

bool running() { return slot().running(); }

std::optional<std::string> lost() {
  std::array<char, 256> err{};
  // Only a return of 1 counts as lost; err then holds the text.
  if (qz_tap_lost(err.data(), std::int32_t(err.size())) != 1)
    return std::nullopt;
  return std::string(err.data());
}

void on_audio(void* ctx, const float* samples, std::uint32_t frames,
              std::uint32_t channels, double rate) noexcept {
  bridge::deliver(ctx, samples, frames, channels, rate);
}

std::expected<void, std::string> tap_start(
    util::Sender<capture::Chunk> chunks,
    bridge::Clock::time_point start_instant) {
  return start(bridge::chunk_closure(std::move(chunks), start_instant));
}

void tap_stop() { stop(); }

}  // namespace tessarine::tap
