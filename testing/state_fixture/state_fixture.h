// Shared pieces of the application-state tests: a scripted capture, a
// scripted recognizer, a log collector and a fixture that builds an
// AppState on the fake handle in a fresh data directory.
#ifndef TESSARINE_TESTING_STATE_FIXTURE_STATE_FIXTURE_H_
#define TESSARINE_TESTING_STATE_FIXTURE_STATE_FIXTURE_H_

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/state/app_state.h"
#include "core/oauth/memory_store.h"
#include "core/util/log.h"
#include "testing/fake_handle/fake_handle.h"
#include "testing/test_files/test_files.h"

namespace tessarine::state::testing {

namespace fs = std::filesystem;

// A capture whose start and stop the test controls. Thread-safe.
class FakeRecorder {
 public:
  // While set, start (stop) waits until `release_start` (`release_stop`).
  void hold_start() { std::lock_guard l(mu_); start_held_ = true; }
  void hold_stop() { std::lock_guard l(mu_); stop_held_ = true; }
  void release_start() { { std::lock_guard l(mu_); start_held_ = false; } cv_.notify_all(); }
  void release_stop() { { std::lock_guard l(mu_); stop_held_ = false; } cv_.notify_all(); }
  void fail_start(std::optional<std::string> e) { std::lock_guard l(mu_); start_error_ = std::move(e); }
  void fail_stop(std::optional<std::string> e) { std::lock_guard l(mu_); stop_error_ = std::move(e); }
  void set_report(capture::SessionReport r) { std::lock_guard l(mu_); report_ = std::move(r); }
  void set_mic_state(recorder::MicState s) { std::lock_guard l(mu_); mic_state_ = std::move(s); }
  // What the running capture's track_failure() answers from now on.
  void fail_track(std::optional<std::string> e) { std::lock_guard l(mu_); track_error_ = std::move(e); }
  // Files written into each new recording directory at start.
  void set_files(std::map<std::string, fs::path> files) { std::lock_guard l(mu_); files_ = std::move(files); }

  int starts() const { std::lock_guard l(mu_); return starts_; }
  int stops() const { std::lock_guard l(mu_); return stops_; }
  bool running() const { std::lock_guard l(mu_); return starts_ > stops_ + failed_starts_; }
  std::vector<fs::path> dirs() const { std::lock_guard l(mu_); return dirs_; }
  std::vector<std::string> mics() const { std::lock_guard l(mu_); return mics_; }
  // True while a start or stop waits for its release.
  bool waiting() const { std::lock_guard l(mu_); return waiting_; }

  CaptureFactory factory();

 private:
  class Running;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool start_held_ = false, stop_held_ = false, waiting_ = false;
  std::optional<std::string> start_error_, stop_error_, track_error_;
  capture::SessionReport report_;
  recorder::MicState mic_state_ = recorder::MicState::running();
  std::map<std::string, fs::path> files_;
  int starts_ = 0, stops_ = 0, failed_starts_ = 0;
  std::vector<fs::path> dirs_;
  std::vector<std::string> mics_;
};

// A recognizer that answers by file name; counts its calls. Thread-safe.
class FakeRecognizer : public recognizer::Recognizer {
 public:
  std::expected<std::vector<recognizer::Segment>, std::string> transcribe_file(
      const fs::path& path, std::stop_token stop) override;
  void answer(std::string file,
              std::expected<std::vector<recognizer::Segment>, std::string> a);
  std::vector<std::string> calls() const;
  // While held, a call waits (counted in `calls`) until `release`, or until
  // its stop is requested (then it fails, as the engine does).
  void hold() {
    std::lock_guard l(mu_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard l(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }

 private:
  std::condition_variable_any cv_;
  bool held_ = false;
  mutable std::mutex mu_;
  std::map<std::string,
           std::expected<std::vector<recognizer::Segment>, std::string>>
      answers_;
  std::vector<std::string> calls_;
};

// Collects log lines "LEVEL message" while alive.
class LogLines {
 public:
  LogLines();
  ~LogLines();
  std::vector<std::string> lines() const;
  bool contains(const std::string& line) const;

 private:
  struct Shared {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

class StateTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Builds the state with `options_` on a new fake handle and registers it
  // (called by SetUp unless `defer_create_` is set).
  void create();
  // Waits until no job runs and nothing is transcribed.
  bool settle(std::chrono::milliseconds deadline = std::chrono::seconds(20));
  // Waits until `settle` holds and no background thread holds the handle
  // any more: the finished work has emitted its last "state-changed" (jobs
  // and processing emit theirs after clearing busy or transcribing).
  bool quiet(std::chrono::milliseconds deadline = std::chrono::seconds(20));
  std::string last_error() const;
  queue::Queue queue() const;
  // The session rows as "uuid|state|last_error|closed".
  std::vector<queue::SessionInfo> sessions() const;
  capture::SessionReport report_with(float mic_rms, float system_rms) const;

  // The test's own folder, removed after everything below has ended.
  test_files::TempDir temp_{"state"};
  fs::path root_ = temp_.path();
  fs::path data_;
  std::shared_ptr<FakeHandle> handle_;
  FakeRecorder recorder_;
  std::shared_ptr<FakeRecognizer> recognizer_ =
      std::make_shared<FakeRecognizer>();
  std::shared_ptr<oauth::MemoryTokenStore> tokens_ =
      std::make_shared<oauth::MemoryTokenStore>();
  bool models_present_ = true;
  std::atomic<bool> dark_{false};
  std::mutex notes_mu_;
  std::vector<std::string> notifications_;
  Options options_;
  bool defer_create_ = false;
  State state_;
  std::unique_ptr<LogLines> log_;
};

}  // namespace tessarine::state::testing

#endif  // TESSARINE_TESTING_STATE_FIXTURE_STATE_FIXTURE_H_
