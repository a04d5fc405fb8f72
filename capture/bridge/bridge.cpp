#include "capture/bridge/bridge.h"

#include <array>
#include <cmath>
#include <cstring>
#include <exception>
#include <utility>

#include "core/util/json.h"

namespace tessarine::bridge {

std::uint64_t elapsed_ms(Clock::time_point start) {
  auto d = Clock::now() - start;
  if (d.count() < 0) return 0;
  return std::uint64_t(
      std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::uint32_t rate_to_hz(double rate) {
  if (!(rate > 0.0)) return 0;  // negative, zero and NaN
  if (rate >= 4294967295.0) return 4294967295u;
  return std::uint32_t(std::trunc(rate));
}

Closure chunk_closure(util::Sender<capture::Chunk> chunks,
                      Clock::time_point start) {
  auto sender =
      std::make_shared<util::Sender<capture::Chunk>>(std::move(chunks));
  return [sender, start](std::vector<float> samples, std::uint32_t channels,
                         std::uint32_t rate) {
    capture::Chunk c;
    c.samples = std::move(samples);
    c.channels = channels;
    c.at_ms = elapsed_ms(start);
    c.rate = rate;
    sender->send(std::move(c));
  };
}

void deliver(void* ctx, const float* samples, std::uint32_t frames,
             std::uint32_t channels, double rate) noexcept {
  if (ctx == nullptr || samples == nullptr) return;
  std::uint64_t n = std::uint64_t(frames) * std::uint64_t(channels);
  std::vector<float> copy(samples, samples + n);
  // An exception here reaches the noexcept boundary and terminates.
  static_cast<Context*>(ctx)->closure(std::move(copy), channels,
                                      rate_to_hz(rate));
}

std::expected<void, std::string> Slot::start(
    Closure closure,
    const std::function<std::int32_t(void*, char*, std::int32_t)>& native_start,
    const std::function<void()>& native_stop, std::string_view busy_text) {
  std::uint64_t stops_before;
  bool stop_running;
  {
    std::lock_guard lock(mu_);
    if (starting_ || ctx_) return std::unexpected(std::string(busy_text));
    starting_ = true;
    stops_before = stops_begun_;
    // A stop still under way may reach the native path after this start.
    stop_running = stops_running_ > 0;
  }
  auto ctx = std::make_unique<Context>(Context{std::move(closure)});
  std::array<char, 256> err{};
  std::int32_t rc = native_start(ctx.get(), err.data(), err.size());
  bool overtaken;
  {
    std::lock_guard lock(mu_);
    starting_ = false;
    if (rc != 0) {
      ctx.reset();
      return std::unexpected(json::utf8_lossy(
          std::string_view(err.data(), strnlen(err.data(), err.size()))));
    }
    ctx_ = std::move(ctx);
    overtaken = stop_running || stops_begun_ != stops_before;
  }
  if (!overtaken) return {};
  // The stop may have run before the native start began (the capture runs)
  // or before the context was stored (it found nothing to take): stop again,
  // which destroys the context once every native stop has returned.
  stop(native_stop);
  return std::unexpected(std::string(kStoppedWhileStarting));
}

void Slot::stop(const std::function<void()>& native_stop) {
  {
    std::lock_guard lock(mu_);
    ++stops_begun_;
    ++stops_running_;
  }
  native_stop();
  std::unique_ptr<Context> ctx;
  {
    std::lock_guard lock(mu_);
    if (--stops_running_ == 0) ctx = std::move(ctx_);
  }
  // Destroyed outside the lock: dropping the closure drops its chunk sender.
}

bool Slot::running() const {
  std::lock_guard lock(mu_);
  return ctx_ != nullptr;
}

}  // namespace tessarine::bridge
