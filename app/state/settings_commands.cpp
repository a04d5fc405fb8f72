#include "app/state/settings_commands.h"

#include "app/state/sign_in_commands.h"
#include "core/util/ascii.h"
#include "core/util/log.h"
#include "core/util/white_space.h"

namespace tessarine::state {

bool is_web_address(std::string_view address) {
  return text::starts_with_ignoring_ascii_case(address, "http://") ||
         text::starts_with_ignoring_ascii_case(address, "https://");
}

std::string clean_address(std::string_view address) {
  std::string_view a = text::trim_white_space(address);
  while (!a.empty() && a.back() == '/') a.remove_suffix(1);
  return std::string(a);
}

bool has_blank_or_control(std::string_view address) {
  for (unsigned char c : address) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return text::split_white_space(address).size() > 1;
}

std::expected<void, std::string> save_settings(
    const Handle& handle, AppState& state, std::string_view base_url,
    std::string_view account_name, const std::optional<std::string>& mic_device,
    const std::optional<std::string>& auto_detect) {
  std::string address = clean_address(base_url);
  if (!address.empty() && !address.starts_with("https://"))
    return std::unexpected(std::string(kNeedsHttps));
  if (has_blank_or_control(address))
    return std::unexpected(std::string(kAddressHasBlanks));
  auto [written, changed] = state.settings().update([&](Settings& s) {
    s.base_url = address;
    s.account_name = std::string(text::trim_white_space(account_name));
    if (mic_device && !mic_device->empty()) s.mic_device = *mic_device;
    if (auto_detect && (*auto_detect == "auto" || *auto_detect == "ask" ||
                        *auto_detect == "off"))
      s.auto_detect = *auto_detect;
  });
  // The tokens and a sign-in under way belong to the old address. The
  // keyring is cleared outside the settings lock (it may wait for an unlock
  // prompt): until then the uploader gets no address, and no sign-in stores
  // tokens; one that stored them before the change had them stored before
  // this clear.
  if (changed) {
    state.sign_in().cancel();
    // A clear that failed leaves the old tokens marked: the uploader sends
    // nothing until a sign-out or the next sign-in clears them, and the user
    // is told why.
    if (auto cleared = clear_tokens(state); !cleared) {
      log::warn("settings", "the old address's tokens were not cleared: {}",
                cleared.error());
      state.notices().set_error(cleared.error());
    }
  }
  if (!written) return written;
  notify(handle);
  return {};
}

}  // namespace tessarine::state
