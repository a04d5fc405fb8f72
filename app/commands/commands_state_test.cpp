// The command table over the program's own bodies and application state,
// with the real keyring of the test session bus: a keyring that stops
// answering holds up only the command that waits for it, never the main
// thread.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "app/commands/commands.h"
#include "app/main/setup.h"
#include "app/state/settings.h"
#include "app/store/keychain_store.h"
#include "testing/require_service/require_service.h"
#include "testing/state_fixture/state_fixture.h"

namespace tessarine::state::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The process that owns org.freedesktop.secrets on the session bus; the
// error text when it cannot be had.
std::expected<pid_t, std::string> keyring_daemon() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::string text = error->message;
    g_error_free(error);
    return std::unexpected(text);
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
      "org.freedesktop.DBus", "GetConnectionUnixProcessID",
      g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    std::string text = error->message;
    g_error_free(error);
    return std::unexpected(text);
  }
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  return static_cast<pid_t>(pid);
}

// Stops the keyring daemon while alive; it runs again when this goes, also
// when a test fails half-way.
class StoppedDaemon {
 public:
  explicit StoppedDaemon(pid_t pid) : pid_(pid) {
    stopped_ = ::kill(pid_, SIGSTOP) == 0;
  }
  ~StoppedDaemon() { resume(); }
  StoppedDaemon(const StoppedDaemon&) = delete;
  StoppedDaemon& operator=(const StoppedDaemon&) = delete;
  bool stopped() const { return stopped_; }
  void resume() {
    if (stopped_) ::kill(pid_, SIGCONT);
    stopped_ = false;
  }

 private:
  pid_t pid_;
  bool stopped_ = false;
};

struct Answer {
  int count = 0;
  commands::Result result;
};

class KeyringTableTest : public StateTest {
 protected:
  void SetUp() override {
    TESS_REQUIRE_SERVICE("TESSARINE_TEST_KEYRING");
    defer_create_ = true;
    StateTest::SetUp();
    service_ = "ru.kvartsel.tessarine.table-" + std::to_string(::getpid());
    // The status' kept answer ages on the test's word.
    keyring_ = std::make_shared<store::KeychainStore>(
        service_, std::chrono::seconds(30),
        [this] { return Clock::now() + aged_.load(); });
    options_.token_store = keyring_;
    // As the program reads the keyring for the status.
    options_.peek_tokens = [k = keyring_] { return k->peek(); };
    create();
    table_ = std::make_unique<commands::Table>(app_main::make_services(handle_),
                                               handle_);
  }
  void TearDown() override {
    table_.reset();
    if (keyring_) (void)keyring_->clear();
    if (state_) StateTest::TearDown();
  }

  std::shared_ptr<Answer> call(std::string_view name, json::Json args) {
    auto answer = std::make_shared<Answer>();
    table_->dispatch(
        name, args,
        commands::Reply(std::string(name), [answer](commands::Result r) {
          answer->count++;
          answer->result = std::move(r);
        }));
    return answer;
  }

  std::string service_;
  std::atomic<std::chrono::seconds> aged_{std::chrono::seconds(0)};
  std::shared_ptr<store::KeychainStore> keyring_;
  std::unique_ptr<commands::Table> table_;
};

TEST_F(KeyringTableTest, AHangingKeyringHoldsUpOnlyTheAddressChange) {
  const oauth::Tokens tokens{
      "access",     "refresh", 4000000000, "https://a.example/token",
      std::nullopt, "cid",     "ivan"};
  state_->settings().replace({"https://a.example", "Иван", "cid", "", ""});
  ASSERT_TRUE(keyring_->save(tokens));
  auto daemon = keyring_daemon();
  ASSERT_TRUE(daemon) << daemon.error();

  StoppedDaemon stopped(*daemon);
  ASSERT_TRUE(stopped.stopped());
  auto saved = call("save_settings", {{"baseUrl", "https://b.example"},
                                      {"accountName", "Иван"}});
  // The change itself is made at once: the file holds the new address and
  // the old tokens are marked, so the uploader gets no address; the reply
  // waits for the keyring.
  ASSERT_TRUE(wait_until([&] {
    return read_settings_file(state_->settings().path()).base_url ==
           "https://b.example";
  }));
  EXPECT_EQ(state_->settings().upload_address(), std::nullopt);
  EXPECT_EQ(state_->settings().address_check("https://b.example"),
            std::nullopt);

  // The main thread answers the readers while the save waits, before and
  // after a second of waiting: far sooner than the keyring's 30 s time-out
  // (with seconds of room for a busy machine).
  auto readers_answer_at_once = [&] {
    auto began = Clock::now();
    auto settings = call("get_settings", json::Json::object());
    auto status = call("get_status", json::Json::object());
    auto sessions = call("list_sessions", json::Json::object());
    EXPECT_LT(Clock::now() - began, 10s);
    ASSERT_EQ(settings->count, 1);
    ASSERT_TRUE(settings->result);
    EXPECT_EQ((*settings->result)["base_url"], "https://b.example");
    EXPECT_EQ((*settings->result)["client_id"], nullptr);
    EXPECT_EQ(status->count, 1);
    EXPECT_EQ(sessions->count, 1);
  };
  readers_answer_at_once();
  EXPECT_FALSE(handle_->run_posted_until([&] { return saved->count > 0; }, 1s));
  // Once the status' kept answer is old, its keyring read runs on the
  // store's thread: the status has answered while that read still waits for
  // the stopped keyring.
  aged_ = store::kPeekAge;
  readers_answer_at_once();
  EXPECT_TRUE(keyring_->peek_reading());
  EXPECT_EQ(saved->count, 0);

  stopped.resume();
  ASSERT_TRUE(handle_->run_posted_until([&] { return saved->count > 0; }, 40s));
  EXPECT_EQ(saved->count, 1);
  ASSERT_TRUE(saved->result) << saved->result.error();
  EXPECT_FALSE(store::KeychainStore(service_).load());
  EXPECT_FALSE(state_->settings().old_tokens());
  EXPECT_EQ(state_->settings().upload_address(), "https://b.example");
}

}  // namespace
}  // namespace tessarine::state::testing
