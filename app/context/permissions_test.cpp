#include "app/context/permissions.h"

#include <gtest/gtest.h>

namespace tessarine::context {
namespace {

TEST(Permissions, GrantTable) {
  struct Case {
    std::string_view window;
    std::string_view url;
    std::string_view operation;
    bool command;
    bool admitted;
  };
  const Case cases[] = {
      // Application commands: local content, any window.
      {"main", "tessarine://app/index.html", "get_status", true, true},
      {"other", "tessarine://app/index.html", "get_status", true, true},
      {"main", "tessarine://app", "logout", true, true},
      // Remote or foreign content gets nothing.
      {"main", "https://example.com/", "get_status", true, false},
      {"main", "tessarine://app.example/index.html", "get_status", true, false},
      {"main", "tessarine://evil/index.html", "event:listen", false, false},
      {"main", "file:///tmp/x.html", "get_status", true, false},
      {"main", "", "get_status", true, false},
      // Shell operations: granted list, window "main" only.
      {"main", "tessarine://app/index.html", "event:listen", false, true},
      {"main", "tessarine://app/index.html", "event:unlisten", false, true},
      {"other", "tessarine://app/index.html", "event:listen", false, false},
      {"mainx", "tessarine://app/index.html", "event:listen", false, false},
      {"main", "tessarine://app/index.html", "window:hide", false, false},
      {"main", "tessarine://app/index.html", "window:close", false, false},
      {"main", "tessarine://app/index.html", "window:set_size", false, false},
      {"main", "tessarine://app/index.html", "app:exit", false, false},
      {"main", "tessarine://app/index.html", "app:hide", false, false},
  };
  for (const Case& c : cases) {
    auto r = check({c.window, c.url}, c.operation, c.command);
    EXPECT_EQ(r.has_value(), c.admitted)
        << c.window << " " << c.url << " " << c.operation;
    if (!r) {
      EXPECT_NE(r.error().find(std::string(c.operation)), std::string::npos)
          << r.error();
    }
  }
}

}  // namespace
}  // namespace tessarine::context
