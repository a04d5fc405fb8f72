// The machine's audio input devices as `InputInfo` rows, and the choice of
// the input for a recording from the user's microphone setting.
//
// On Linux a device is a PulseAudio source that is not the monitor of an
// output: its name is the source's description, its uid the source's name.
//
// Thread-safety: every function holds no state and may be called from any
// thread, concurrently.
#ifndef TESSARINE_CAPTURE_DEVICES_DEVICES_H_
#define TESSARINE_CAPTURE_DEVICES_DEVICES_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/json.h"
#include "qztap/sound.h"

namespace tessarine::devices {

enum class Transport { BuiltIn, Bluetooth, Other };

// "builtin", "bluetooth", "other".
std::string_view json_value(Transport t);
// "BuiltIn", "Bluetooth", "Other": the form used in log and self-test lines.
std::string_view debug_name(Transport t);

struct InputInfo {
  std::string name;
  std::string uid;  // empty when it cannot be read
  Transport transport = Transport::Other;

  bool operator==(const InputInfo&) const = default;
};

// {"name": ..., "uid": ..., "transport": ...} in this order; rows as an array
// in list order.
json::OrderedJson to_json(const InputInfo& info);
json::OrderedJson to_json(const std::vector<InputInfo>& rows);

// Every input device, in the sound server's order. Never fails: when the
// server cannot be asked the list is empty.
std::vector<InputInfo> list_inputs();

// The device name to record from for `setting` ("auto" or empty, "builtin",
// or a device name), given the listed rows and the default input's name; none
// means the default input.
std::optional<std::string> pick_input(
    const std::vector<InputInfo>& rows,
    const std::optional<std::string>& default_name, std::string_view setting);

namespace pulse {

// Bluetooth when device.bus is "bluetooth" or device.api begins with "bluez";
// built-in when the form factor (device.form_factor or device.form-factor) is
// "internal", or when there is none and device.bus is "pci" or "platform";
// otherwise Other.
Transport classify(const qztap::Props& props);

// The row of one source; none for a monitor or an unreadable name (empty, not
// UTF-8, or 256 bytes or more). A uid of 256 bytes or more, or not UTF-8,
// gives the empty uid.
std::optional<InputInfo> info(const qztap::Device& source);

// Rows of every source that passes `info`, in the server's order; empty when
// the server cannot be asked.
std::vector<InputInfo> list_inputs();

// The row of the server's default source; none when there is none, it is a
// monitor (no microphone), or the server cannot be asked.
std::optional<InputInfo> default_input();

}  // namespace pulse
}  // namespace tessarine::devices

#endif  // TESSARINE_CAPTURE_DEVICES_DEVICES_H_
