/*
 * Implements the fakes and the fixture for tests of AppState. SetUp() fills the options with hooks
 * that lead to a fake recorder, a fake recognizer and recorded notifications, and create() builds
 * the state from them. The fakes read their settings under a mutex when called, and can be held so
 * that a test observes a call in progress. TearDown() lets the work settle, shuts the state down
 * and releases the log sink last.
 */
#include "testing/state_fixture/state_fixture.h"

#include <fstream>

#include "app/state/shutdown.h"

namespace tessarine::state::testing {

// The capture that the factory hands out. It keeps a reference to the recorder, which must outlive
// it, and reads the settings at each call, so a test can change the outcome of stop() while it
// records.
class FakeRecorder::Running : public Capture {
 public:
  Running(FakeRecorder& owner, recorder::Notes notes)
      : owner_(owner), notes_(std::move(notes)) {}
  const recorder::Notes& notes() const override { return notes_; }
  std::expected<capture::SessionReport, std::string> stop() override {
    std::unique_lock l(owner_.mu_);
    // True only if the stop is about to block. The wait releases mu_, so a test can see the flag
    // and lift the hold; stops_ is counted only after that.
    owner_.waiting_ = owner_.stop_held_;
    owner_.cv_.wait(l, [&] { return !owner_.stop_held_; });
    owner_.waiting_ = false;
    ++owner_.stops_;
    if (owner_.stop_error_) return std::unexpected(*owner_.stop_error_);
    return owner_.report_;
  }
  std::optional<std::string> track_failure() override {
    std::lock_guard l(owner_.mu_);
    return owner_.track_error_;
  }

 private:
  FakeRecorder& owner_;
  recorder::Notes notes_;
};

// The returned function captures `this`, so the recorder must outlive every use of it.
CaptureFactory FakeRecorder::factory() {
  return [this](const fs::path& dir, const std::string& mic)
             -> std::expected<std::unique_ptr<Capture>, std::string> {
    std::unique_lock l(mu_);
    // Counted before the hold and the error check, so blocked and failed starts are included.
    ++starts_;
    mics_.push_back(mic);
    waiting_ = start_held_;
    cv_.wait(l, [&] { return !start_held_; });
    waiting_ = false;
    // Read after the hold, so a test may set the error while the start is blocked. A failed start
    // creates no folder and adds nothing to dirs_.
    if (start_error_) {
      ++failed_starts_;
      return std::unexpected(*start_error_);
    }
    fs::create_directories(dir);
    // copy_file() throws when the target exists, so `dir` must not already hold a file of the same
    // name.
    for (const auto& [name, source] : files_) fs::copy_file(source, dir / name);
    dirs_.push_back(dir);
    recorder::Notes notes;
    notes.started = recorder::Clock::now();
    notes.mic = std::make_shared<recorder::SharedMicState>();
    notes.mic->set(mic_state_);
    notes.system = true;
    return std::make_unique<Running>(*this, std::move(notes));
  };
}

std::expected<std::vector<recognizer::Segment>, std::string>
FakeRecognizer::transcribe_file(const fs::path& path, std::stop_token stop) {
  std::unique_lock l(mu_);
  // Recorded before the hold, so a test can see the call while it blocks. Only the file name
  // counts: "a/mic.wav" and "b/mic.wav" share one answer.
  calls_.push_back(path.filename().string());
  // Gives the value of the predicate: false only when a stop is requested while the recognizer is
  // held. When it is not held, the call goes on even if a stop was already requested.
  if (!cv_.wait(l, stop, [&] { return !held_; })) {
    return std::unexpected(std::string("the transcription was stopped"));
  }
  auto it = answers_.find(path.filename().string());
  // A file without a prepared answer succeeds with no segments.
  if (it == answers_.end()) return std::vector<recognizer::Segment>{};
  return it->second;
}

void FakeRecognizer::answer(
    std::string file,
    std::expected<std::vector<recognizer::Segment>, std::string> a) {
  std::lock_guard l(mu_);
  answers_.insert_or_assign(std::move(file), std::move(a));
}

std::vector<std::string> FakeRecognizer::calls() const {
  std::lock_guard l(mu_);
  return calls_;
}

LogLines::LogLines() {
  // The sink owns a share of the storage instead of pointing to this object, so the lines stay
  // valid for as long as the sink exists.
  log::set_sink([shared = shared_](const log::Record& r) {
    std::lock_guard l(shared->mu);
    shared->lines.push_back(std::string(log::level_name(r.level)) + " " +
                            std::string(r.message));
  });
}
LogLines::~LogLines() { log::set_sink(nullptr); }
std::vector<std::string> LogLines::lines() const {
  std::lock_guard l(shared_->mu);
  return shared_->lines;
}
bool LogLines::contains(const std::string& line) const {
  // Iterates over a copy, so the lock is not held during the comparison. The whole line must
  // match, level name included.
  for (const auto& l : lines()) {
    if (l == line) return true;
  }
  return false;
}

void StateTest::SetUp() {
  // Installed before the state is created, so that the lines logged by its creation are caught
  // too.
  log_ = std::make_unique<LogLines>();
  data_ = root_ / "data";
  options_.start_capture = recorder_.factory();
  options_.select_recognizer = [this](const fs::path&) {
    return std::static_pointer_cast<recognizer::Recognizer>(recognizer_);
  };
  options_.models_present = [this](const fs::path&) { return models_present_; };
  options_.download_models = [](const fs::path&, const models::Progress&)
      -> std::expected<void, std::string> {
    return std::unexpected(std::string("no download in this test"));
  };
  options_.token_store = tokens_;
  options_.notify = [this](std::string_view t, std::string_view b)
      -> std::expected<void, std::string> {
    // Guards the list against notifications from other threads; title and text "a" and "b" are
    // stored as "a|b".
    std::lock_guard l(notes_mu_);
    notifications_.push_back(std::string(t) + "|" + std::string(b));
    return {};
  };
  options_.platform.tray_is_dark = [this] { return dark_.load(); };
  options_.start_timeout = std::chrono::seconds(15);
  options_.stop_timeout = std::chrono::seconds(60);
  // With defer_create_ set, a test can still change options_ and then calls create() itself.
  if (!defer_create_) create();
}

void StateTest::create() {
  handle_ = std::make_shared<FakeHandle>(data_);
  auto s = AppState::create(handle_, options_);
  // A failure returns from create() only and leaves state_ empty, which TearDown() checks for.
  ASSERT_TRUE(s) << s.error();
  state_ = *s;
  handle_->register_state(state_);
}

void StateTest::TearDown() {
  if (state_) {
    // EXPECT, not ASSERT: the shutdown must run even when the work did not settle.
    EXPECT_TRUE(settle());
    // The program's way out: every thread of the state stopped and joined.
    shutdown(handle_);
  }
  // Last, so that lines logged during the shutdown are still caught.
  log_.reset();
}

bool StateTest::settle(std::chrono::milliseconds deadline) {
  return wait_until(
      [&] {
        return !state_->recording().busy() &&
               state_->recording().transcribing().empty();
      },
      deadline);
}

// Stricter than settle(): the fixture's own reference to the handle must also be the only one
// left, so nothing else still owns it.
bool StateTest::quiet(std::chrono::milliseconds deadline) {
  return wait_until(
      [&] {
        return !state_->recording().busy() &&
               state_->recording().transcribing().empty() &&
               handle_.use_count() == 1;
      },
      deadline);
}

std::string StateTest::last_error() const {
  return state_->notices().last_error().value_or("<none>");
}

queue::Queue StateTest::queue() const {
  auto q = state_->queue();
  EXPECT_TRUE(q) << q.error();
  return std::move(*q);
}

std::vector<queue::SessionInfo> StateTest::sessions() const {
  // A failed listing marks the test as failed and continues with an empty list.
  auto list = queue().list_sessions();
  EXPECT_TRUE(list);
  return list.value_or(std::vector<queue::SessionInfo>{});
}

// Only the two levels vary; all other values are fixed, so tests can compare against them.
capture::SessionReport StateTest::report_with(float mic_rms,
                                              float system_rms) const {
  capture::SessionReport r;
  r.started_unix_ms = 1'700'000'000'000;
  r.mic = capture::TrackReport{"mic.wav", 0, 16000, 1.0, mic_rms, 0.5f, 16000, 1.0};
  r.system = capture::TrackReport{"system.wav", 250, 16000, 1.0, system_rms,
                                  0.5f, 48000, 1.0};
  return r;
}

}  // namespace tessarine::state::testing
