// Notifications against the test notification server on the private session
// bus of scripts/test.
#include "qztap/linux/notify.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "qztap/qztap.h"
#include "testing/no_threads/no_threads.h"
#include "testing/notify_server/client.h"
#include "testing/require_service/require_service.h"
#include "testing/wait/wait.h"

namespace tessarine::qztap {
namespace {

namespace server = tessarine::testing::notify_server;
using std::chrono::milliseconds;

std::atomic<int> g_clicks{0};
std::atomic<std::thread::id> g_click_thread;

void count_click() {
  g_click_thread.store(std::this_thread::get_id());
  ++g_clicks;
}

class NotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TESS_REQUIRE_SERVICE("DBUS_SESSION_BUS_ADDRESS");
    TESS_REQUIRE_SERVICE("TESSARINE_NOTIFY_SERVER");
    ASSERT_TRUE(server::clear());
  }

  // Shows one notification and returns the server's record of it.
  static json::Json show(const char* title, const char* body) {
    std::array<char, 512> err;
    err.fill('x');
    EXPECT_EQ(qz_notify(title, body, err.data(), 512), 0);
    EXPECT_EQ(err[0], 'x');  // success leaves the buffer alone
    auto records = server::list();
    EXPECT_TRUE(records && !records->empty());
    return records && !records->empty() ? records->back() : json::Json();
  }

  static bool wait_clicks(int n) {
    return tessarine::testing::wait_until([&] { return g_clicks.load() >= n; },
                                          milliseconds(10000),
                                          milliseconds(10));
  }
};

// Exits with the code of a qz_notify call made while no thread can start,
// after writing its error text to standard error.
[[noreturn]] void notify_without_threads() {
  if (!tessarine::testing::refuse_new_threads()) std::_Exit(99);
  std::array<char, 256> err{};
  qz_notify_set_click_handler(count_click);
  int32_t code = qz_notify("Идёт запись", "тело", err.data(), 256);
  std::fputs(err.data(), stderr);
  std::_Exit(code);
}

// Needs no server: the call fails before it talks to one.
TEST(NotifyThreadTest, ThreadThatCannotStartIsAnError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(notify_without_threads(), ::testing::ExitedWithCode(2),
              "cannot start the notification thread: ");
}

TEST_F(NotifyTest, ShownNotificationReachesTheServer) {
  json::Json n = show("Идёт запись", "Запись встречи началась");
  EXPECT_EQ(n["summary"], "Идёт запись");
  EXPECT_EQ(n["body"], "Запись встречи началась");
  EXPECT_EQ(n["app_name"], "Кварцель Помощник");
  EXPECT_EQ(n["actions"], json::Json({"default", "Открыть окно"}));
  EXPECT_EQ(n["hints"]["desktop-entry"], "ru.kvartsel.tessarine");

  // Text that is not UTF-8 is shown with replacement characters.
  json::Json bad = show("a\xff", "b\xc3");
  EXPECT_EQ(bad["summary"], "a\xEF\xBF\xBD");
  EXPECT_EQ(bad["body"], "b\xEF\xBF\xBD");
}

TEST_F(NotifyTest, DefaultActionReachesTheClickHandler) {
  // Before a handler is registered a click does nothing. The click comes
  // on the module's loop some time after the server sent it, and is handed
  // to the main loop's context, which this thread owns meanwhile: once it
  // has run here, the click is over.
  ASSERT_TRUE(g_main_context_acquire(nullptr));
  json::Json early = show("t", "b");
  ASSERT_TRUE(server::invoke(early["id"].get<uint32_t>(), "default"));
  EXPECT_TRUE(tessarine::testing::wait_until(
      [] { return g_main_context_iteration(nullptr, FALSE) == TRUE; },
      milliseconds(10000), milliseconds(10)));
  g_main_context_release(nullptr);
  EXPECT_EQ(g_clicks.load(), 0);

  qz_notify_set_click_handler(count_click);
  // A click ends with the notification closed, so each case has its own.
  json::Json other = show("t", "b");
  ASSERT_TRUE(server::invoke(other["id"].get<uint32_t>(), "other"));
  json::Json n = show("t", "b");
  ASSERT_TRUE(server::invoke(n["id"].get<uint32_t>(), "default"));
  ASSERT_TRUE(wait_clicks(1));
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(g_clicks.load(), 1);  // neither the early nor the other action
  EXPECT_NE(g_click_thread.load(), std::this_thread::get_id());

  // While the application's main loop owns the default context, the handler
  // runs on that loop's thread.
  ASSERT_TRUE(g_main_context_acquire(nullptr));
  json::Json m = show("t", "b");
  ASSERT_TRUE(server::invoke(m["id"].get<uint32_t>(), "default"));
  EXPECT_TRUE(tessarine::testing::wait_until(
      [] {
        g_main_context_iteration(nullptr, FALSE);
        return g_clicks.load() >= 2;
      },
      milliseconds(10000), milliseconds(10)));
  g_main_context_release(nullptr);
  EXPECT_EQ(g_clicks.load(), 2);
  EXPECT_EQ(g_click_thread.load(), std::this_thread::get_id());
}

// Last in this binary: it leaves the module's loop busy until the server
// answers again.
TEST_F(NotifyTest, ServerThatDoesNotAnswerGivesCodeFour) {
  ASSERT_TRUE(server::set_silent(true));
  std::array<char, 512> err;
  err.fill('x');
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(notify_with_timeout("t", "b", err.data(), 512, milliseconds(300)),
            4);
  // The caller's wait, not the server's silence, ends the call.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, milliseconds(10000));
  EXPECT_EQ(err[0], 'x');
  // The late answer changes nothing the caller sees; later calls work.
  ASSERT_TRUE(server::set_silent(false));
  EXPECT_EQ(qz_notify("t", "b", err.data(), 512), 0);
  EXPECT_EQ(err[0], 'x');
}

}  // namespace
}  // namespace tessarine::qztap
