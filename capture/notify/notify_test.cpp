/*
 * Covers result codes, zero bytes and clicks in one process, where a click handler can be set only
 * once. The order of the tests therefore matters: the first clicks with no handler, a later one
 * registers it, and the last one triggers it through a real notification server. The tests of
 * codes and zero bytes use fake_notify instead of the platform function.
 */
#include "capture/notify/notify.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <string>

#include "testing/notify_server/client.h"
#include "testing/require_service/require_service.h"
#include "testing/wait/wait.h"

namespace tessarine::notify {
namespace {

namespace server = tessarine::testing::notify_server;

// First in this binary: nothing is registered yet.
TEST(Notify, ClickBeforeAnyRegistrationDoesNothing) { click_trampoline(); }

// fake_notify is passed as a plain function pointer and cannot capture, so its answer and its call
// count live in globals.
int32_t g_code = 0;
const char* g_text = "";
int g_calls = 0;

int32_t fake_notify(const char*, const char*, char* err, int32_t len) {
  ++g_calls;
  EXPECT_EQ(len, 512);
  for (int i = 0; i < len; ++i) EXPECT_EQ(err[i], 0);  // zeroed beforehand
  // Copies at most 511 bytes into the zeroed buffer, so the text stays terminated.
  std::strncpy(err, g_text, len - 1);
  return g_code;
}

TEST(Notify, ResultCodesBecomeRussianMessages) {
  struct Case {
    int32_t code;
    const char* text;
    const char* message;  // null: success
  } cases[] = {
      {0, "", nullptr},
      {1, "status=2 alert=0 ",
       "уведомления для приложения выключены в настройках системы "
       "(status=2 alert=0 )"},
      {2, "no server", "система отклонила уведомление (no server)"},
      {2, "bad \xff", "система отклонила уведомление (bad \xEF\xBF\xBD)"},
      {3, "", "приложение запущено не из пакета .app"},
      {4, "", "система не ответила"},
      {-1, "", "система не ответила"},
      {7, "x", "система не ответила"},
  };
  for (const auto& c : cases) {
    g_code = c.code;
    g_text = c.text;
    auto r = detail::show_with(fake_notify, "t", "b");
    if (!c.message) {
      EXPECT_TRUE(r.has_value()) << c.code;
    } else {
      ASSERT_FALSE(r.has_value()) << c.code;
      EXPECT_EQ(r.error(), c.message);
    }
  }
}

TEST(Notify, ZeroByteFailsBeforeAnythingIsShown) {
  g_calls = 0;
  using namespace std::string_view_literals;
  // The sv suffix keeps the length past the zero byte; a plain literal would arrive as "abc" and
  // pass.
  auto r = detail::show_with(fake_notify, "abc\0def"sv, "b");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "nul byte found in provided data at position: 3");
  r = detail::show_with(fake_notify, "t", "\0"sv);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "nul byte found in provided data at position: 0");
  EXPECT_EQ(g_calls, 0);
}

// Global because the registered handler outlives its test, and atomic because it may run on
// another thread.
std::atomic<int> g_first{0};
std::atomic<int> g_second{0};

TEST(Notify, FirstClickHandlerWins) {
  on_click([] { ++g_first; });
  on_click([] { ++g_second; });
  click_trampoline();
  EXPECT_EQ(g_first.load(), 1);
  EXPECT_EQ(g_second.load(), 0);
}

TEST(Notify, ShowAndClickThroughTheNotificationServer) {
  TESS_REQUIRE_SERVICE("DBUS_SESSION_BUS_ADDRESS");
  TESS_REQUIRE_SERVICE("TESSARINE_NOTIFY_SERVER");
  ASSERT_TRUE(server::clear());
  auto shown = show("Запись началась", "Кварцель записывает встречу");
  ASSERT_TRUE(shown.has_value()) << shown.error();
  auto records = server::list();
  ASSERT_TRUE(records && records->size() == 1u);
  EXPECT_EQ((*records)[0]["summary"], "Запись началась");
  EXPECT_EQ((*records)[0]["body"], "Кварцель записывает встречу");

  // The handler comes from FirstClickHandlerWins, which must have run in this process and has
  // already counted, so the difference is checked.
  int before = g_first.load();
  ASSERT_TRUE(server::invoke((*records)[0]["id"].get<uint32_t>(), "default"));
  // A time-out is not checked here; the comparison below reports it, and also a click that was
  // counted twice.
  tessarine::testing::wait_until([&] { return g_first.load() != before; },
                                 std::chrono::seconds(10));
  EXPECT_EQ(g_first.load(), before + 1);
  EXPECT_EQ(g_second.load(), 0);
}

}  // namespace
}  // namespace tessarine::notify
