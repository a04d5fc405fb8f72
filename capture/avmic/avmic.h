// The second microphone path of the platform module (qz_avmic_*) as a
// capture: start with a device UID and a capture closure, stop, and the C
// audio callback. Also the microphone permission status of the platform
// module.
//
// One capture at a time: a start while one runs, or while another start is
// still in progress (for example one hung inside the platform module), fails
// at once without touching the platform module, so no live callback context
// is ever replaced or freed.
//
// Thread-safety: all functions may be called from any thread.
#ifndef TESSARINE_CAPTURE_AVMIC_AVMIC_H_
#define TESSARINE_CAPTURE_AVMIC_AVMIC_H_

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "capture/bridge/bridge.h"

namespace tessarine::avmic {

// Text of a start refused because a capture runs or is starting.
inline constexpr const char* kBusy =
    "the second microphone path is already running";

// Microphone permission as the platform module reports it.
enum class Access { NotDetermined, Restricted, Denied, Authorized, NoAnswer };

// 0..3 map to the first four variants; every other code to NoAnswer.
Access access_from_code(std::int32_t code);
// "NotDetermined", "Restricted", "Denied", "Authorized", "NoAnswer".
std::string_view debug_name(Access access);

// Starts the capture on the input named `uid` (none or empty: the default
// input). A UID holding a NUL byte fails before anything starts. Otherwise
// the error is the platform module's failure text, unchanged, or
// `bridge::kStoppedWhileStarting` when a `stop` came while the start was in
// progress.
std::expected<void, std::string> start(const std::optional<std::string>& uid,
                                       bridge::Closure closure);

// Stops the capture and then destroys its context, which drops the chunk
// sender inside the closure. Safe when nothing runs.
void stop();

// True while a capture's context is stored (from a successful start until
// its stop has taken it out).
bool running();

// The C audio callback given to the platform module.
void on_audio(void* ctx, const float* samples, std::uint32_t frames,
              std::uint32_t channels, double rate) noexcept;

}  // namespace tessarine::avmic

#endif  // TESSARINE_CAPTURE_AVMIC_AVMIC_H_
