// The command table over the program's own bodies and application state,
// with the real keyring of the test session bus: a keyring that stops
// answering holds up only the command that waits for it, never the main
// thread, and a sign-in asked for right after a change of address waits for
// that change to be done.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/commands/commands.h"
#include "app/main/setup.h"
#include "app/state/settings.h"
#include "app/state/shutdown.h"
#include "app/store/keychain_store.h"
#include "core/http/testing_seam.h"
#include "core/util/workers.h"
#include "testing/erp_server/erp_server.h"
#include "testing/require_service/require_service.h"
#include "testing/state_fixture/state_fixture.h"
#include "testing/tls/tls.h"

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
    customize();
    create();
    table_ = std::make_unique<commands::Table>(app_main::make_services(handle_),
                                               handle_);
  }
  void TearDown() override {
    table_.reset();
    if (keyring_) (void)keyring_->clear();
    if (state_) StateTest::TearDown();
  }

  // Sets more options before the state is made.
  virtual void customize() {}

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

// A sign-out whose revocation endpoint never answers, and the program's end
// in main's order (the commands, then the state's work): the tokens are gone
// from the keyring, and the end neither waits for the server nor leaves a
// thread behind. Quit while the revocation hangs, and quit right after the
// call, before the command has even run.
class SignOutAtTheEndTest : public KeyringTableTest,
                            public ::testing::WithParamInterface<bool> {};

TEST_P(SignOutAtTheEndTest, TheTokensAreGoneAndNothingIsLeftRunning) {
  const bool revocation_under_way = GetParam();
  ::tessarine::testing::FakeErpServer server;
  server.hold_revocations(true);
  const oauth::Tokens tokens{"access",
                             "refresh",
                             4000000000,
                             server.base_url() + "/token",
                             server.base_url() + "/revoke",
                             "cid",
                             "ivan"};
  state_->settings().replace({server.base_url(), "Иван", "cid", "", ""});
  ASSERT_TRUE(keyring_->save(tokens));
  const std::size_t abandoned_before = util::abandoned_threads();

  auto signed_out = call("logout", json::Json::object());
  if (revocation_under_way) {
    ASSERT_TRUE(wait_until(
        [&] { return !server.requests_to("/revoke").empty(); }, 30s));
  }
  const auto began = Clock::now();
  table_->finish();
  shutdown(handle_);
  // The revocation's own limit is 30 s; a stop is seen within a second.
  EXPECT_LT(Clock::now() - began, 20s);
  EXPECT_LE(util::abandoned_threads(), abandoned_before);
  EXPECT_FALSE(store::KeychainStore(service_).load());
  handle_->run_posted();
  ASSERT_EQ(signed_out->count, 1);
  EXPECT_TRUE(signed_out->result) << signed_out->result.error();
  server.hold_revocations(false);
}

INSTANTIATE_TEST_SUITE_P(Quit, SignOutAtTheEndTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "WhileTheServerIsTold"
                                             : "RightAfterTheCall";
                         });

// The table against the fake ERP server over https; the opener is the
// user's browser and follows the authorization address.
class KeyringSignInTableTest : public KeyringTableTest {
 protected:
  void customize() override {
    fs::create_directories(root_ / "tls");
    tls_ = tessarine::testing::make_test_certificate((root_ / "tls").string());
    server_ = std::make_unique<tessarine::testing::FakeErpServer>(tls_);
    tessarine::http::testing::set_trust_file(tls_.cert_file);
    options_.platform.open =
        [this](std::string_view target) -> std::expected<void, std::string> {
      std::lock_guard l(mu_);
      opened_.emplace_back(target);
      browsers_.push_back(
          std::async(std::launch::async, [url = std::string(target)] {
            return tessarine::testing::follow_authorization(url);
          }));
      return {};
    };
  }
  void TearDown() override {
    if (state_) {
      EXPECT_TRUE(wait_until([&] { return !state_->sign_in().pending(); }));
    }
    std::vector<std::future<std::string>> browsers;
    {
      std::lock_guard l(mu_);
      browsers.swap(browsers_);
    }
    for (auto& b : browsers) b.wait();
    KeyringTableTest::TearDown();
    tessarine::http::testing::set_trust_file(std::nullopt);
    server_.reset();
  }
  int opened() {
    std::lock_guard l(mu_);
    return static_cast<int>(opened_.size());
  }

  tessarine::testing::TlsFiles tls_;
  std::unique_ptr<tessarine::testing::FakeErpServer> server_;
  std::mutex mu_;
  std::vector<std::string> opened_;
  std::vector<std::future<std::string>> browsers_;
};

// The user saves the new address and at once asks to sign in. The save's
// keyring clear of the old tokens is held up; the sign-in, which is one to
// the new address, starts only once the save is done, so neither the save's
// cancel nor the old tokens' mark takes it for a sign-in to the old address,
// and it stands.
TEST_F(KeyringSignInTableTest, ASignInAskedForDuringAnAddressChangeStands) {
  const oauth::Tokens old{
      "old-access", "old-refresh", 4000000000, "https://a.example/token",
      std::nullopt, "cid",         "ivan"};
  state_->settings().replace({"https://a.example", "Иван", "cid", "", ""});
  ASSERT_TRUE(keyring_->save(old));
  auto daemon = keyring_daemon();
  ASSERT_TRUE(daemon) << daemon.error();

  StoppedDaemon stopped(*daemon);
  ASSERT_TRUE(stopped.stopped());
  const std::string address = server_->base_url();
  auto saved =
      call("save_settings", {{"baseUrl", address}, {"accountName", "Иван"}});
  ASSERT_TRUE(wait_until([&] {
    return read_settings_file(state_->settings().path()).base_url == address;
  }));
  auto login = call("login", json::Json::object());
  // While the save waits for the keyring, no sign-in runs.
  EXPECT_FALSE(handle_->run_posted_until(
      [&] {
        return login->count > 0 || opened() > 0 || state_->sign_in().pending();
      },
      1s));
  // Had one started, it would end here, before the keyring answers again.
  ASSERT_TRUE(wait_until([&] { return !state_->sign_in().pending(); }));

  stopped.resume();
  ASSERT_TRUE(handle_->run_posted_until(
      [&] {
        return saved->count > 0 && login->count > 0 &&
               !state_->sign_in().pending();
      },
      60s));
  ASSERT_TRUE(saved->result) << saved->result.error();
  ASSERT_TRUE(login->result) << login->result.error();
  EXPECT_EQ(last_error(), "<none>");
  EXPECT_EQ(opened(), 1);
  auto stored = store::KeychainStore(service_).load();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->access_token, server_->last_access_token());
  EXPECT_EQ(state_->settings().get().client_id, "registered-client");
  EXPECT_EQ(state_->settings().upload_address(), address);
}

}  // namespace
}  // namespace tessarine::state::testing
