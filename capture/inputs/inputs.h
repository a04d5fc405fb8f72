// The processes that use audio right now, for call detection.
//
// Thread-safety: the functions hold no state and may be called from any
// thread.
#ifndef TESSARINE_CAPTURE_INPUTS_INPUTS_H_
#define TESSARINE_CAPTURE_INPUTS_INPUTS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessarine::inputs {

struct InputProcess {
  std::string bundle_id;  // empty when the process has none
  int32_t pid = 0;
  bool input = false;   // runs audio input
  bool output = false;  // runs audio output

  bool operator==(const InputProcess&) const = default;
};

// The rows of the platform module's process list, in line order. Never
// fails: every problem gives fewer rows or none.
std::vector<InputProcess> audio_processes();

// One line "pid\tbundle\tinput\toutput" (without its line feed); none when
// the pid is not a signed 32-bit decimal or no tab follows it.
std::optional<InputProcess> parse_line(std::string_view line);

// Every line of `text` that parses, in order.
std::vector<InputProcess> parse_list(std::string_view text);

}  // namespace tessarine::inputs

#endif  // TESSARINE_CAPTURE_INPUTS_INPUTS_H_
