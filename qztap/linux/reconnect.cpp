#include "qztap/linux/reconnect.h"

#include <chrono>
#include <system_error>

#include "core/util/log.h"

namespace tessarine::qztap {
namespace {

// How often a client without its server tries to open again.
constexpr std::chrono::milliseconds kReconnectEvery{500};

}  // namespace

std::expected<void, std::string> Reconnector::start(Reopen reopen) {
  reopen_ = std::move(reopen);
  try {
    watcher_ = std::jthread([this](std::stop_token stop) { watch(stop); });
  } catch (const std::system_error&) {
    return std::unexpected(std::string("failed to spawn thread"));
  }
  return {};
}

void Reconnector::stop() {
  if (!watcher_.joinable()) return;
  watcher_.request_stop();
  cv_.notify_all();
  watcher_.join();
}

void Reconnector::lose(std::string why) {
  {
    std::lock_guard lock(mu_);
    lost_ = true;
    why_ = std::move(why);
    ++losses_;
  }
  cv_.notify_all();
}

std::optional<std::string> Reconnector::lost() const {
  std::lock_guard lock(mu_);
  if (!lost_) return std::nullopt;
  return why_;
}

void Reconnector::watch(std::stop_token stop) {
  for (;;) {
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait(lock, stop, [&] { return lost_; })) return;
    }
    std::expected<std::string, std::string> back =
        std::unexpected(std::string());
    std::uint64_t seen = 0;  // losses told before the reopen that worked
    while (!stop.stop_requested()) {
      {
        std::lock_guard lock(mu_);
        seen = losses_;
      }
      back = reopen_();
      if (back) break;
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, stop, kReconnectEvery, [] { return false; });
    }
    if (!back) return;  // stopped while the server was away
    {
      std::lock_guard lock(mu_);
      // Lost again while it reopened: the next round opens once more.
      if (losses_ != seen) continue;
      lost_ = false;
      why_.clear();
    }
    log::info("qztap", "{}: the sound server is back; recording {}", label_,
              *back);
  }
}

}  // namespace tessarine::qztap
