// What the window is told after the state's work: the hints after a
// recording.
#ifndef TESSARINE_APP_STATE_NOTICES_H_
#define TESSARINE_APP_STATE_NOTICES_H_

#include <string>

#include "core/util/json.h"

namespace tessarine::state {

// One piece of advice after a recording. JSON: {"pane": ..., "text": ...}.
struct Hint {
  std::string pane;  // "mic" or "system_audio"
  std::string text;

  bool operator==(const Hint&) const = default;
};
json::Json to_json(const Hint& hint);

}  // namespace tessarine::state

#endif  // TESSARINE_APP_STATE_NOTICES_H_
