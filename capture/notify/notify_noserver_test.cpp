// Notifications on a session bus where no notification server runs: this
// test starts its own bus, with no activatable services.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "capture/notify/notify.h"
#include "qztap/qztap.h"
#include "testing/process/process.h"
#include "testing/test_files/test_files.h"
#include "testing/wait/wait.h"

namespace tessarine::notify {
namespace {

// The bus's own answer to a call for a name that nobody owns and that it cannot start.
constexpr const char* kServiceUnknown =
    "GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: The name "
    "org.freedesktop.Notifications was not provided by any .service files";

// True when a UNIX socket at `path` accepts a connection.
bool accepts_connections(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must fit into sun_path with its zero byte; a longer one is cut and would name another
  // socket.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  // Fails both while the socket file is missing and while nobody listens on it, so the caller can
  // simply ask again.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

class NoServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string dir = dir_.path().string();
    // The temporary stream closes the file at the end of this statement, before the daemon reads
    // it. The configuration names no service directory, so the bus has nothing to start for the
    // notification name.
    std::ofstream(dir + "/bus.conf")
        << "<busconfig><type>session</type><listen>unix:path=" << dir
        << "/bus</listen><policy context=\"default\"><allow "
           "send_destination=\"*\" eavesdrop=\"true\"/><allow "
           "eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    // With --nofork the child is the bus itself, not a launcher that exits at once, so bus_ keeps
    // hold of the right process.
    auto child = tessarine::testing::Child::start(
        {"dbus-daemon", "--nofork", "--config-file=" + dir + "/bus.conf"});
    ASSERT_TRUE(child) << child.error();
    bus_ = std::move(*child);
    // The bus is up once it accepts a connection on its socket.
    ASSERT_TRUE(tessarine::testing::wait_until(
        [&] { return accepts_connections(dir + "/bus"); },
        std::chrono::seconds(10), std::chrono::milliseconds(10)));
    // Must come before the test's first notification, which would otherwise go to the session bus
    // of the surrounding environment.
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir + "/bus").c_str(),
           1);
  }
  // Ends the bus while the directory with its socket still exists.
  void TearDown() override { bus_.reset(); }

  // Holds the bus's socket.
  const test_files::TempDir dir_ =
      test_files::TempDir::for_sockets("notify-noserver-test");
  std::optional<tessarine::testing::Child> bus_;
};

TEST_F(NoServerTest, ShowFailsWithTheBusError) {
  std::array<char, 512> err{};
  // Checks the raw platform result first: code 2 with the bus's text. `show` must then wrap that
  // same text in its message for a rejected notification.
  EXPECT_EQ(qz_notify("t", "b", err.data(), 512), 2);
  EXPECT_STREQ(err.data(), kServiceUnknown);
  auto shown = show("Запись началась", "b");
  ASSERT_FALSE(shown.has_value());
  EXPECT_EQ(shown.error(), std::string("система отклонила уведомление (") +
                               kServiceUnknown + ")");
}

}  // namespace
}  // namespace tessarine::notify
