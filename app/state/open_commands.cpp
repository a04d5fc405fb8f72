/*
 * Each command works out one target and returns the opener's answer unchanged; only the ERP
 * address can be refused before the opener is reached.
 */
#include "app/state/open_commands.h"

#include <filesystem>

#include "app/logging/logging.h"
#include "app/platform/platform.h"
#include "app/state/settings_commands.h"
#include "core/util/json.h"
#include "core/util/private_dir.h"

namespace tessarine::state {

std::expected<void, std::string> open_system(const AppState& state) {
  std::string address = state.settings().get().base_url;
  // Tested before the scheme, so that an unset address is reported as missing rather than as the
  // wrong kind.
  if (address.empty()) return std::unexpected(std::string(kNoAddress));
  if (!is_web_address(address))
    return std::unexpected(std::string(kNotWebAddress));
  return state.options().platform.open(address);
}

std::expected<void, std::string> open_logs(const AppState& state) {
  std::filesystem::path dir = logging::log_dir();
  (void)util::create_private_dirs(dir);
  return state.options().platform.open(json::utf8_lossy(dir.string()));
}

std::expected<void, std::string> open_privacy_settings(const AppState& state,
                                                       std::string_view pane) {
  // The match is exact and case-sensitive: "System_Audio" or an empty pane leads to the microphone
  // pane.
  return state.options().platform.open(pane == "system_audio"
                                           ? platform::kAudioCapturePane
                                           : platform::kMicrophonePane);
}

}  // namespace tessarine::state
