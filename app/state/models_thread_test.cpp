// The download thread of the speech models: progress, failure, a second
// request.
#include "app/state/models_thread.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "testing/state_fixture/state_fixture.h"

namespace tessarine::state::testing {
namespace {

class ModelsThreadTest : public StateTest {};

TEST_F(ModelsThreadTest, ModelsDownloadProgressAndFailure) {
  models_present_ = false;
  std::atomic<std::chrono::steady_clock::time_point> now{
      std::chrono::steady_clock::time_point(std::chrono::hours(1))};
  options_.steady_now = [&] { return now.load(); };
  // The download waits at its entry until `begin`, reports ten steps, then
  // waits until `go` and fails.
  std::mutex mu;
  std::condition_variable cv;
  bool begin = false, go = false;
  int events_at_entry = -1, events_during = -1;
  options_.download_models =
      [&](const fs::path&,
          const models::Progress& p) -> std::expected<void, std::string> {
    {
      std::unique_lock l(mu);
      events_at_entry = handle_->events();
      cv.notify_all();
      cv.wait(l, [&] { return begin; });
    }
    const int before = handle_->events();
    for (int i = 1; i <= 10; ++i) {
      p(static_cast<std::uint8_t>(i * 4), "шаг " + std::to_string(i));
      now = now.load() + std::chrono::milliseconds(50);
    }
    std::unique_lock l(mu);
    events_during = handle_->events() - before;
    cv.wait(l, [&] { return go; });
    return std::unexpected(std::string("не удалось загрузить x: HTTP 404"));
  };
  auto open = [&](bool& gate) {
    {
      std::lock_guard l(mu);
      gate = true;
    }
    cv.notify_all();
  };
  // However the test ends, the download is let go and done with these
  // locals before they go.
  struct AtExit {
    std::function<void()> f;
    ~AtExit() { f(); }
  } release{[&] {
    open(begin);
    open(go);
    EXPECT_TRUE(wait_until([&] {
      return !state_ ||
             state_->models().snapshot().phase != models::Phase::kDownloading;
    }));
  }};
  auto entered = [&] {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(20),
                       [&] { return events_at_entry >= 0; });
  };
  create();
  const int events = handle_->events();
  start_models_download(handle_);
  ASSERT_TRUE(entered());
  {
    std::lock_guard l(mu);
    EXPECT_EQ(events_at_entry, events + 1);  // the command's own event
  }
  open(begin);
  ASSERT_TRUE(
      wait_until([&] { return state_->models().snapshot().percent == 40; }));
  // While it runs, the command does nothing.
  download_models(handle_);
  auto m = state_->models().snapshot();
  EXPECT_EQ(m.phase, models::Phase::kDownloading);
  EXPECT_EQ(m.step, "шаг 10");
  open(go);
  ASSERT_TRUE(wait_until([&] {
    return state_->models().snapshot().phase == models::Phase::kError;
  }));
  {
    std::lock_guard l(mu);
    EXPECT_EQ(events_during, 1);  // the first report at once, then throttled
  }
  m = state_->models().snapshot();
  EXPECT_EQ(m.percent, 40);
  EXPECT_EQ(m.step, "Не удалось загрузить модели распознавания");
  EXPECT_EQ(m.error, "не удалось загрузить x: HTTP 404");
  EXPECT_TRUE(wait_until([&] {
    return log_->contains(
        "ERROR загрузка моделей: не удалось загрузить x: HTTP 404");
  }));
  EXPECT_EQ(state_->models().recognizer(), nullptr);

  // Asked again: back to the first step at 0 (read while the new download
  // waits at its entry).
  {
    std::lock_guard l(mu);
    begin = go = false;
    events_at_entry = -1;
  }
  download_models(handle_);
  m = state_->models().snapshot();
  EXPECT_EQ(m.phase, models::Phase::kDownloading);
  EXPECT_EQ(m.percent, 0);
  EXPECT_EQ(m.step, "Загрузка модели распознавания речи…");
  EXPECT_EQ(m.error, std::nullopt);
  ASSERT_TRUE(entered());
  open(begin);
  open(go);
  ASSERT_TRUE(wait_until([&] {
    return state_->models().snapshot().phase == models::Phase::kError;
  }));
}

}  // namespace
}  // namespace tessarine::state::testing
