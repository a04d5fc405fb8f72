#include "qztap/linux/reconnect.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "testing/wait/wait.h"

namespace tessarine::qztap {
namespace {

using namespace std::chrono_literals;

// A client whose new connection fails while it is being opened (the server
// went away again at once): that loss is not wiped by the reopen's success,
// and the watcher opens once more.
TEST(ReconnectorTest, LossDuringAReopenOpensAgain) {
  Reconnector r("microphone");
  std::atomic<int> reopens{0};
  ASSERT_TRUE(r.start([&]() -> std::expected<std::string, std::string> {
    if (++reopens == 1) r.lose("Connection terminated");
    return "fakemic";
  }));
  r.lose("Connection refused");
  EXPECT_TRUE(testing::wait_until(
      [&] { return reopens.load() == 2 && !r.lost(); }, 10s, 5ms));
  EXPECT_EQ(reopens.load(), 2);
}

// A reopen that fails is tried again until it works; meanwhile `lost` says
// why the client has no server.
TEST(ReconnectorTest, RetriesUntilTheServerIsBack) {
  Reconnector r("system audio");
  std::atomic<int> reopens{0};
  ASSERT_TRUE(r.start([&]() -> std::expected<std::string, std::string> {
    if (++reopens < 3)
      return std::unexpected(std::string("Connection refused"));
    return "speakers";
  }));
  EXPECT_FALSE(r.lost());
  r.lose("Connection terminated");
  EXPECT_EQ(r.lost().value_or(""), "Connection terminated");
  EXPECT_TRUE(testing::wait_until([&] { return !r.lost(); }, 10s, 5ms));
  EXPECT_EQ(reopens.load(), 3);
  r.stop();
  r.stop();  // twice is safe
}

}  // namespace
}  // namespace tessarine::qztap
