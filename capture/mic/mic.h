// Microphone input: the permission check, the choice of the input device
// from the user's microphone setting, and opening it through one of two
// backends:
//  - `CoreAudio` (the default): a record stream of the sound server on the
//    chosen or default input (the platform module's record streams,
//    qztap/sound.h);
//  - `AvEngine`: the platform module's second microphone path (capture/avmic).
// Both deliver `Chunk`s to the microphone track's writer over the given
// sender and return a guard whose destruction ends the capture and drops the
// sender, which lets the writer finish.
//
// Thread-safety: the functions may be called from any thread; they block
// while they talk to the sound server (and `ensure_mic_access` up to its
// request wait).
#ifndef TESSARINE_CAPTURE_MIC_MIC_H_
#define TESSARINE_CAPTURE_MIC_MIC_H_

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "capture/devices/devices.h"
#include "capture/writer/chunk.h"
#include "core/util/channel.h"

namespace tessarine::mic {

using Clock = std::chrono::steady_clock;

enum class MicBackend { CoreAudio, AvEngine };
// "CoreAudio", "AvEngine".
std::string_view debug_name(MicBackend backend);

// The text of a refused permission.
inline constexpr const char* kAccessDeniedText =
    "microphone access is not granted";

// An error of the microphone. `access_denied` marks a refused permission
// (`AccessDenied`); callers tell it apart by this flag, not by the text.
struct MicError {
  bool access_denied = false;
  std::string message;
};

// How long `ensure_mic_access` waits for an answer to the permission request.
inline constexpr std::int32_t kAccessRequestSeconds = 120;

// Reads the permission status (Info log "microphone access: {}"); only when
// it is not determined yet, asks for it and waits at most `request_seconds`
// (Info log "microphone access after request: {}"). Restricted or denied
// gives the AccessDenied error; every other final status lets the caller go
// on.
std::expected<void, MicError> ensure_mic_access(
    std::int32_t request_seconds = kAccessRequestSeconds);

// The device to open for the microphone setting ("", "auto", "builtin" or a
// device name); none means the system default input.
std::optional<devices::InputInfo> choose_input(std::string_view setting);

// An open microphone capture; destroying it ends the capture.
class Guard {
 public:
  virtual ~Guard() = default;
  // The sound server's error text while the capture is without its server
  // (it comes back on its own when the server does); none otherwise.
  virtual std::optional<std::string> lost() const { return std::nullopt; }
};

// Opens the microphone with `backend` on `device` (none: the default input).
// `chunks` moves into the capture; every chunk's `at_ms` is measured from
// `start`. Errors:
//  - CoreAudio: "no input device (microphone)" when there is no input at
//    all; otherwise the sound server's error text. A server that cannot be
//    reached (stopped, swapped out, not started yet) is no error: the capture starts without
//    it (`Guard::lost` says so) and records its default input once it
//    answers. Destroying the guard first hands on what the server still
//    holds for the capture (at most 1 s of waiting);
//  - AvEngine: the platform module's text, or the text-conversion error of a
//    UID holding a NUL byte.
std::expected<std::unique_ptr<Guard>, MicError> open_mic(
    MicBackend backend, const std::optional<devices::InputInfo>& device,
    util::Sender<capture::Chunk> chunks, Clock::time_point start);

// Sample conversions of the default backend.
inline float i16_to_f32(std::int16_t x) { return float(x) * (1.0f / 32768.0f); }
inline float u16_to_f32(std::uint16_t x) {
  return float(int(x) - 32768) * (1.0f / 32768.0f);
}

}  // namespace tessarine::mic

#endif  // TESSARINE_CAPTURE_MIC_MIC_H_
