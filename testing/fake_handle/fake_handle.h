// A fake application handle for tests of the application state: a data
// directory of the test's choice, counted "state-changed" events, tasks
// posted to a queue that the test runs as "the main thread", and a tray icon
// and tray items that record what was set on them.
//
// Thread-safety: every method may be called from any thread; the tray
// objects record under their own lock.
#ifndef TESSARINE_TESTING_FAKE_HANDLE_FAKE_HANDLE_H_
#define TESSARINE_TESTING_FAKE_HANDLE_FAKE_HANDLE_H_

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/state/app_handle.h"

namespace tessarine::state::testing {

// Waits until `pred` holds, checking every few milliseconds, at most
// `deadline`. True when it held.
bool wait_until(const std::function<bool()>& pred,
                std::chrono::milliseconds deadline = std::chrono::seconds(20));

class FakeTrayIcon : public TrayIcon {
 public:
  std::expected<void, std::string> set_image(TrayImage image) override;
  std::expected<void, std::string> set_template(bool is_template) override;
  std::expected<void, std::string> set_tooltip(std::string_view text) override;

  // Every call as text, in order: "image idle|recording|recording-dark",
  // "template 0|1", "tooltip <text>".
  std::vector<std::string> calls() const;
  // Makes every setter fail (after recording the call).
  void fail_setters(bool fail);

 private:
  std::expected<void, std::string> record(std::string call);
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  bool fail_ = false;
};

class FakeTrayItems : public TrayItems {
 public:
  std::expected<void, std::string> set_toggle_text(
      std::string_view text) override;
  std::vector<std::string> texts() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> texts_;
};

class FakeHandle : public AppHandle {
 public:
  // `data_dir` none: data_dir() fails with "no home directory".
  explicit FakeHandle(std::optional<std::filesystem::path> data_dir);

  std::expected<std::filesystem::path, std::string> data_dir() const override;
  void emit_state_changed() override;
  std::expected<void, std::string> post_main(
      std::function<void()> task) override;
  TrayIcon* tray_icon(std::string_view id) override;
  TrayItems* tray_items() override;
  std::shared_ptr<AppState> state() const override;
  void register_state(std::shared_ptr<AppState> state) override;

  // The number of "state-changed" events so far.
  int events() const;
  // Calls `watch` at every "state-changed" from now on, on the thread that
  // emits it, after it is counted (none: no longer). For a test that must see
  // what the window is told at that moment.
  void watch_events(std::function<void()> watch);
  // Runs the posted tasks in posting order on the calling thread; returns
  // how many ran.
  int run_posted();
  // Runs posted tasks until `pred` holds or `deadline` passes.
  bool run_posted_until(const std::function<bool()>& pred,
                        std::chrono::milliseconds deadline =
                            std::chrono::seconds(20));
  // Makes post_main fail with "event loop closed".
  void close_main_loop();
  // Removes the tray icon "main" or the tray items.
  void drop_tray_icon() { has_icon_ = false; }
  void drop_tray_items() { has_items_ = false; }

  FakeTrayIcon icon;
  FakeTrayItems items;

 private:
  std::optional<std::filesystem::path> data_dir_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int events_ = 0;
  std::function<void()> watch_;
  std::deque<std::function<void()>> posted_;
  bool closed_ = false;
  bool has_icon_ = true;
  bool has_items_ = true;
  std::shared_ptr<AppState> state_;
};

}  // namespace tessarine::state::testing

#endif  // TESSARINE_TESTING_FAKE_HANDLE_FAKE_HANDLE_H_
