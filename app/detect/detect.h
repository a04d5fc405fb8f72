// Call detection: watches which other programs use audio and reacts to calls.
// When a program has used audio input for 4 whole seconds while nothing is
// recorded, it asks whether to record (mode "ask", and any mode other than
// "auto" and "off") or starts the recording at once ("auto"); when the call
// program has been gone for 5 whole seconds, it stops a recording during
// which a call was seen. Mode "off" does nothing.
//
// The decisions live in `Detector`, which reads the outside world only
// through its `Env` and the time it is given, so it runs without a sound
// server, dialogs or a clock of its own. `run` is the polling loop; `start`
// (detect_start.h) wires both to the application state.
//
// Thread-safety: the free functions are pure and thread-safe. A `Detector`
// belongs to one thread.
#ifndef TESSARINE_APP_DETECT_DETECT_H_
#define TESSARINE_APP_DETECT_DETECT_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/inputs/inputs.h"

namespace tessarine::detect {

// The log target of every line written here.
inline constexpr std::string_view kLogTarget = "tessarine::detect";

// The pause before every poll.
inline constexpr std::chrono::seconds kPollInterval{2};
// A call seen this many whole seconds in a row starts (or asks).
inline constexpr std::chrono::seconds kSeenFor{4};
// A call missing this many whole seconds in a row has ended.
inline constexpr std::chrono::seconds kGoneFor{5};

// True for a bundle identifier that is never a call: the empty one, and any
// whose lower-case form begins with the lower-case form of one of: the
// application identifier, "com.apple.assistant", "com.apple.siri",
// "com.apple.speech", "com.apple.VoiceMemos", "com.apple.QuickTimePlayerX",
// "com.apple.voicememod", "com.apple.corespeechd", "com.apple.audio",
// "tessarine.exe", "microsoft.windows.cortana",
// "microsoft.windowssoundrecorder".
bool ignored(std::string_view bundle_id);

// The display name of a call program: the name of the first row of the known
// table whose prefix the identifier starts with (exactly or in lower case);
// else, for an identifier ending in ".exe" in any case, the identifier less
// those four characters; else the text after its last "." (all of it without
// a "."; nothing when it ends in ".").
std::string app_name(std::string_view bundle_id);

// Unicode lower case of UTF-8 text, as far as prefix tests against ASCII
// prefixes need it: ASCII letters, and the two characters whose lower case is
// ASCII (KELVIN SIGN to "k", LATIN CAPITAL LETTER I WITH DOT ABOVE to "i"
// followed by COMBINING DOT ABOVE). Every other byte is kept.
std::string lower(std::string_view text);

// The call among `processes`: those with another pid than `own_pid` and an
// identifier that is not ignored are kept. When `tracked` is given and a kept
// process (input or only output) has it as its display name, `tracked`;
// otherwise the display name of the first kept process with running input;
// none when there is none.
std::optional<std::string> current_call(
    const std::vector<inputs::InputProcess>& processes, std::uint32_t own_pid,
    const std::optional<std::string>& tracked);

// The same over the sound server's process list of this moment.
std::optional<std::string> current_call(
    std::uint32_t own_pid, const std::optional<std::string>& tracked);

// What the detector reads and does. Each reader takes the lock of its own
// field for a copy and releases it before returning; none is called while
// another is running, so no two locks are ever held together.
struct Env {
  // The processes that use audio (the sound server's list by default).
  std::function<std::vector<inputs::InputProcess>()> processes =
      inputs::audio_processes;
  // The detection mode as stored in the settings.
  std::function<std::string()> mode;
  // Whether a recording is current.
  std::function<bool()> recording;
  // Whether a start or stop job runs.
  std::function<bool()> busy;
  // The record question; true when the user chose to record. May block.
  std::function<bool(const std::string& message)> ask;
  // Starts a recording with this title and the recording notification.
  std::function<void(const std::string& title)> start;
  // Stops the running recording.
  std::function<void()> stop;
};

class Detector {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // `own_pid` is this program's process id: its processes are never a call.
  Detector(std::uint32_t own_pid, Env env);

  // One poll at monotonic time `now` (at most one question, start or stop).
  void poll(TimePoint now);

  // The call program the running recording follows, if any.
  const std::optional<std::string>& tracked() const { return tracked_; }
  // A call was seen during the running recording: its end stops it.
  bool armed_stop() const { return armed_stop_; }
  // The question was asked for the present call and not answered "record".
  bool asked() const { return asked_; }

 private:
  std::uint32_t own_pid_;
  Env env_;
  std::optional<std::string> tracked_;
  std::optional<TimePoint> seen_since_;
  std::optional<TimePoint> gone_since_;
  bool asked_ = false;
  bool armed_stop_ = false;
};

// The monotonic clock the loop reads after each pause.
using Now = std::function<Detector::TimePoint()>;
// Pauses for the given time; false ends the loop (the program's loop never
// ends; tests and the benchmark end theirs).
using Pause = std::function<bool(std::chrono::milliseconds)>;

// The detection loop: pause kPollInterval, poll at `now()`, forever (until
// `pause` answers false). The first poll comes one interval after the call.
void run(Detector& detector, const Now& now, const Pause& pause);

}  // namespace tessarine::detect

#endif  // TESSARINE_APP_DETECT_DETECT_H_
