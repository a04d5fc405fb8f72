/*
 * Test doubles for the tray and the application handle, which log calls and stand in for the main
 * loop. Tasks given to post_main() wait in a queue until the test runs them on its own thread with
 * run_posted() or run_posted_until(). Shared state is guarded by mutexes, but tasks and the event
 * callback run with the handle's lock released, so they may call back into it.
 */
#include "testing/fake_handle/fake_handle.h"

#include <thread>
#include <utility>

namespace tessarine::state::testing {

bool wait_until(const std::function<bool()>& pred,
                std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!pred()) {
    // One last check, so that a condition met during the final sleep still counts. With a deadline
    // of zero the predicate is still tried.
    if (std::chrono::steady_clock::now() >= end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::expected<void, std::string> FakeTrayIcon::record(std::string call) {
  std::lock_guard lock(mu_);
  // Logged before the failure test, so calls() also shows setters that returned an error.
  calls_.push_back(std::move(call));
  if (fail_) return std::unexpected(std::string("setter failed"));
  return {};
}

std::expected<void, std::string> FakeTrayIcon::set_image(TrayImage image) {
  const char* name = image == TrayImage::kIdle        ? "idle"
                     : image == TrayImage::kRecording ? "recording"
                                                      : "recording-dark";
  return record(std::string("image ") + name);
}

std::expected<void, std::string> FakeTrayIcon::set_template(bool t) {
  return record(t ? "template 1" : "template 0");
}

std::expected<void, std::string> FakeTrayIcon::set_tooltip(
    std::string_view text) {
  return record("tooltip " + std::string(text));
}

std::vector<std::string> FakeTrayIcon::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

void FakeTrayIcon::fail_setters(bool fail) {
  std::lock_guard lock(mu_);
  fail_ = fail;
}

std::expected<void, std::string> FakeTrayItems::set_toggle_text(
    std::string_view text) {
  std::lock_guard lock(mu_);
  texts_.emplace_back(text);
  return {};
}

std::vector<std::string> FakeTrayItems::texts() const {
  std::lock_guard lock(mu_);
  return texts_;
}

FakeHandle::FakeHandle(std::optional<std::filesystem::path> data_dir)
    : data_dir_(std::move(data_dir)) {}

std::expected<std::filesystem::path, std::string> FakeHandle::data_dir()
    const {
  if (!data_dir_) return std::unexpected(std::string("no home directory"));
  return *data_dir_;
}

// The callback is copied under the lock and called after it, so it may itself call events() or
// watch_events(). The event is counted even when nobody watches.
void FakeHandle::emit_state_changed() {
  std::function<void()> watch;
  {
    std::lock_guard lock(mu_);
    ++events_;
    watch = watch_;
  }
  cv_.notify_all();
  if (watch) watch();
}

void FakeHandle::watch_events(std::function<void()> watch) {
  std::lock_guard lock(mu_);
  watch_ = std::move(watch);
}

std::expected<void, std::string> FakeHandle::post_main(
    std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    // Closing only refuses new tasks; those already queued can still be run.
    if (closed_) return std::unexpected(std::string("event loop closed"));
    posted_.push_back(std::move(task));
  }
  cv_.notify_all();
  return {};
}

TrayIcon* FakeHandle::tray_icon(std::string_view id) {
  // The pointer refers to a member, so it must not outlive this handle.
  return id == "main" && has_icon_ ? &icon : nullptr;
}

TrayItems* FakeHandle::tray_items() { return has_items_ ? &items : nullptr; }

std::shared_ptr<AppState> FakeHandle::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

void FakeHandle::register_state(std::shared_ptr<AppState> state) {
  std::lock_guard lock(mu_);
  // The first registration wins and later ones are ignored.
  if (!state_) state_ = std::move(state);
}

int FakeHandle::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

// Takes one task at a time, so a task posted by a running task is run in the same call: one that
// posts a second gives a result of 2. A task that always posts itself again would keep this from
// returning.
int FakeHandle::run_posted() {
  int n = 0;
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mu_);
      if (posted_.empty()) return n;
      task = std::move(posted_.front());
      posted_.pop_front();
    }
    task();
    ++n;
  }
}

bool FakeHandle::run_posted_until(const std::function<bool()>& pred,
                                  std::chrono::milliseconds deadline) {
  // The queue is emptied before each check, because the predicate may depend on a posted task that
  // nothing else would run.
  return wait_until(
      [&] {
        run_posted();
        return pred();
      },
      deadline);
}

void FakeHandle::close_main_loop() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

}  // namespace tessarine::state::testing
