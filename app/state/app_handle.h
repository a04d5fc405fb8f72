// The application handle: the few services of the desktop shell that the
// application state, its jobs and commands use. The shell implements it over
// GTK; tests use a fake. A handle is shared (`Handle`) and may be copied to
// any thread; it lives as long as its last copy.
#ifndef TESSARINE_APP_STATE_APP_HANDLE_H_
#define TESSARINE_APP_STATE_APP_HANDLE_H_

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tessarine::state {

class AppState;

// The three tray images: idle (shown as a template image), recording on a
// light panel, recording on a dark panel.
enum class TrayImage { kIdle, kRecording, kRecordingDark };

// The tray icon "main". Main thread only. Each setter is independent: a
// failure of one leaves the others to be made.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  // Shows `image`. Error text when the image cannot be decoded or set.
  virtual std::expected<void, std::string> set_image(TrayImage image) = 0;
  // Marks the shown image as a template (monochrome) image or not.
  virtual std::expected<void, std::string> set_template(bool is_template) = 0;
  virtual std::expected<void, std::string> set_tooltip(std::string_view text) = 0;
};

// The registered tray menu items; holds the item "toggle". Main thread only.
class TrayItems {
 public:
  virtual ~TrayItems() = default;
  virtual std::expected<void, std::string> set_toggle_text(std::string_view text) = 0;
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // The application's data directory ($XDG_DATA_HOME/<identifier>), not
  // created here. Error text when it cannot be resolved. Any thread.
  virtual std::expected<std::filesystem::path, std::string> data_dir() const = 0;

  // Emits "state-changed" (payload null) to the page. Any thread; never
  // blocks, takes no lock of the application state, and does nothing once
  // the main loop has ended.
  virtual void emit_state_changed() = 0;

  // Runs `task` on the main thread, after every task posted before it.
  // Error text when it cannot be posted (the main loop has ended). Any thread.
  virtual std::expected<void, std::string> post_main(std::function<void()> task) = 0;

  // The tray icon with this id, or null when there is none. Main thread only.
  virtual TrayIcon* tray_icon(std::string_view id) = 0;

  // The registered tray items, or null when none are registered. Main thread
  // only.
  virtual TrayItems* tray_items() = 0;

  // The registered application state, or null before it is registered. Any
  // thread. Registration happens once; a second one is ignored.
  virtual std::shared_ptr<AppState> state() const = 0;
  virtual void register_state(std::shared_ptr<AppState> state) = 0;
};

using Handle = std::shared_ptr<AppHandle>;

}  // namespace tessarine::state

#endif  // TESSARINE_APP_STATE_APP_HANDLE_H_
