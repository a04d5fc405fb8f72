// What the window is told after the state's work: the last error (shown
// until the next start, sign-in or retry clears it) and the hints after a
// recording.
//
// Error texts carry outside bytes (paths, system messages); they are kept as
// valid UTF-8, so that the status reply can always be written.
//
// Locking: the last error and the hints each have their own lock; no member
// holds both. Setting either emits nothing: the caller emits
// "state-changed".
//
// Thread-safety: every member may be called from any thread.
#ifndef TESSARINE_APP_STATE_NOTICES_H_
#define TESSARINE_APP_STATE_NOTICES_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/state/guarded.h"
#include "core/util/json.h"

namespace tessarine::state {

// One piece of advice after a recording. JSON: {"pane": ..., "text": ...}.
struct Hint {
  std::string pane;  // "mic" or "system_audio"
  std::string text;

  bool operator==(const Hint&) const = default;
};
json::Json to_json(const Hint& hint);

class Notices {
 public:
  std::optional<std::string> last_error() const;
  // Replaces the last error (none clears it); invalid UTF-8 is decoded
  // lossily.
  void set_error(std::optional<std::string> text);
  // Clears the last error when it is exactly `text`.
  void clear_error_if(std::string_view text);

  std::vector<Hint> hints() const;
  void set_hints(std::vector<Hint> hints);

 private:
  Guarded<std::optional<std::string>> last_error_;
  Guarded<std::vector<Hint>> hints_;
};

}  // namespace tessarine::state

#endif  // TESSARINE_APP_STATE_NOTICES_H_
