/*
 * Connects the qz_avmic C functions to a caller's closure through one bridge::Slot shared by the
 * whole process. Starting, stopping and the running check all go through that slot, while
 * on_audio, registered at start, forwards samples to bridge::deliver with the ctx it was given.
 * Integer access codes are also mapped to Access values here.
 */
#include "capture/avmic/avmic.h"

#include <fmt/format.h>

#include <utility>

#include "qztap/qztap.h"

namespace tessarine::avmic {
namespace {

bridge::Slot& slot() {
  static bridge::Slot* s = new bridge::Slot();  // lives as long as the path
  return *s;
}

}  // namespace

Access access_from_code(std::int32_t code) {
  switch (code) {
    case 0:
      return Access::NotDetermined;
    case 1:
      return Access::Restricted;
    case 2:
      return Access::Denied;
    case 3:
      return Access::Authorized;
    default:
      // Any code outside 0 to 3, such as -1 or 4, lands here.
      return Access::NoAnswer;
  }
}

std::string_view debug_name(Access access) {
  switch (access) {
    case Access::NotDetermined:
      return "NotDetermined";
    case Access::Restricted:
      return "Restricted";
    case Access::Denied:
      return "Denied";
    case Access::Authorized:
      return "Authorized";
    case Access::NoAnswer:
      return "NoAnswer";
  }
  return "NoAnswer";
}

std::expected<void, std::string> start(const std::optional<std::string>& uid,
                                       bridge::Closure closure) {
  std::optional<std::string> c_uid;
  if (uid && !uid->empty()) {
    // c_str() would end at an embedded nul and pass a shortened uid; "ab\0c" is refused with
    // position 2.
    if (auto pos = uid->find('\0'); pos != std::string::npos) {
      return std::unexpected(
          fmt::format("nul byte found in provided data at position: {}", pos));
    }
    c_uid = *uid;
  }
  return slot().start(
      std::move(closure),
      [&c_uid](void* ctx, char* err, std::int32_t len) {
        return qz_avmic_start(c_uid ? c_uid->c_str() : nullptr, &on_audio, ctx,
                              err, len);
      },
      [] { qz_avmic_stop(); }, kBusy);
}

void stop() {
  slot().stop([] { qz_avmic_stop(); });
}

bool running() { return slot().running(); }

// Being noexcept, an exception here terminates the process instead of unwinding into the calling
// code.
void on_audio(void* ctx, const float* samples, std::uint32_t frames,
              std::uint32_t channels, double rate) noexcept {
  bridge::deliver(ctx, samples, frames, channels, rate);
}

}  // namespace tessarine::avmic
