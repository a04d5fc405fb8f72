// The tray look, idle and recording.
#include "app/state/tray.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/state_fixture/state_fixture.h"

namespace tessarine::state::testing {
namespace {

using ::testing::ElementsAre;

class TrayTest : public StateTest {};

TEST_F(TrayTest, TrayLooks) {
  struct Case {
    bool recording, dark;
    std::vector<std::string> calls;
    std::string text;
  };
  const Case cases[] = {
      {true,
       false,
       {"image recording", "template 0", "tooltip Идёт запись встречи"},
       "Остановить запись"},
      {true,
       true,
       {"image recording-dark", "template 0", "tooltip Идёт запись встречи"},
       "Остановить запись"},
      {false,
       true,
       {"image idle", "template 1", "tooltip Кварцель Помощник"},
       "Начать запись"},
  };
  // The icon's call log keeps growing, so each case compares only the tail added since the last
  // one. Three calls per case bring this to 9 after the loop.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    // The last case sets dark while idle and still expects the plain idle image, since darkness
    // matters only when recording.
    dark_ = c.dark;
    apply_tray(handle_, c.recording);
    auto calls = handle_->icon.calls();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + seen, calls.end()),
              c.calls);
    seen = calls.size();
    EXPECT_EQ(handle_->items.texts().back(), c.text);
  }
  // Failing setters do not stop the next ones; a missing icon still
  // relabels the menu item.
  handle_->icon.fail_setters(true);
  apply_tray(handle_, false);
  EXPECT_EQ(handle_->icon.calls().size(), seen + 3);
  handle_->drop_tray_icon();
  apply_tray(handle_, true);
  EXPECT_EQ(handle_->icon.calls().size(), seen + 3);
  EXPECT_EQ(handle_->items.texts().back(), "Остановить запись");
  handle_->drop_tray_items();
  apply_tray(handle_, false);
  // Five texts: three cases, the failing setters and the missing icon. The last call finds no menu
  // items and adds none.
  EXPECT_EQ(handle_->items.texts().size(), 5u);
}

TEST_F(TrayTest, TrayUpdatesRunInPostingOrder) {
  for (bool r : {true, false, true, true, false})
    set_tray_recording(handle_, r);
  EXPECT_TRUE(handle_->items.texts().empty());  // nothing until the main loop
  // Updates are not merged: the two `true` values in a row give two tasks and two equal texts.
  EXPECT_EQ(handle_->run_posted(), 5);
  EXPECT_THAT(
      handle_->items.texts(),
      ElementsAre("Остановить запись", "Начать запись", "Остановить запись",
                  "Остановить запись", "Начать запись"));
  // Closing the loop makes the post fail while the state is not marked as closing, so the warning
  // is logged rather than suppressed.
  handle_->close_main_loop();
  set_tray_recording(handle_, true);
  EXPECT_TRUE(
      log_->contains("WARN tray update not scheduled: event loop closed"));
}

}  // namespace
}  // namespace tessarine::state::testing
