#include "app/shell/tray_registration.h"

#include <gtest/gtest.h>

namespace tessarine::shell {
namespace {

TEST(TrayRegistration, ItemPathFollowsTheIndicatorId) {
  EXPECT_EQ(tray_item_path("tessarine"),
            "/org/ayatana/NotificationItem/tessarine");
  EXPECT_EQ(tray_item_path("ru.kvartsel-app 2"),
            "/org/ayatana/NotificationItem/ru_kvartsel_app_2");
}

TEST(TrayRegistration, ItemIsFoundOnlyUnderItsOwnConnection) {
  const std::string path = "/org/ayatana/NotificationItem/tessarine";
  struct Case {
    std::vector<std::string> registered;
    bool listed;
  } cases[] = {
      {{}, false},
      {{":1.23/org/ayatana/NotificationItem/tessarine"}, true},
      // A watcher that keeps only the bus name.
      {{":1.5/org/x", ":1.23"}, true},
      // Items of other connections whose names share a prefix with ours.
      {{":1.234/org/ayatana/NotificationItem/tessarine", ":1.2"}, false},
      {{":1.2/org/ayatana/NotificationItem/tessarine"}, false},
      // Another item of ours.
      {{":1.23/org/ayatana/NotificationItem/other"}, false},
      {{":1.23/org/ayatana/NotificationItem/tessarine/Menu"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tray_item_listed(c.registered, ":1.23", path), c.listed)
        << (c.registered.empty() ? "(none)" : c.registered.back());
  }
}

}  // namespace
}  // namespace tessarine::shell
