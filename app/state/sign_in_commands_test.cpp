// Signing in to the ERP system and out of it against the fake ERP server,
// and the uploader that delivers with the signed-in tokens.
#include "app/state/sign_in_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "app/state/session_commands.h"
#include "app/state/settings_commands.h"
#include "app/state/status.h"
#include "app/state/uploader.h"
#include "app/store/keychain_store.h"
#include "core/http/testing_seam.h"
#include "core/wav/wav_writer.h"
#include "testing/erp_server/erp_server.h"
#include "testing/require_service/require_service.h"
#include "testing/state_fixture/state_fixture.h"
#include "testing/tls/tls.h"

namespace tessarine::state::testing {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
namespace fake = ::tessarine::testing;
using namespace std::chrono_literals;

oauth::Tokens some_tokens() {
  return {"access",     "refresh", 4000000000, "https://erp.example.ru/token",
          std::nullopt, "cid",     "ivan"};
}

TEST_F(StateTest, LogoutClearsTheTokensAndKeepsTheClientId) {
  state_->settings().replace({"https://a.example", "", "cid", "", ""});
  ASSERT_TRUE(tokens_->save(some_tokens()));
  ASSERT_TRUE(logout(handle_, *state_));
  EXPECT_FALSE(tokens_->load());
  EXPECT_EQ(state_->settings().get().client_id, "cid");
  EXPECT_EQ(handle_->events(), 1);
}

// A change of address whose keyring clear fails: the old server's tokens
// are still in the keyring, and the state says so. The status shows them
// signed in, the uploader gets no address (so they never reach the new
// one), the user is told, and only a clear that succeeds lifts the mark.
TEST_F(StateTest, AFailedClearKeepsTheOldTokensFromTheNewAddress) {
  const std::string locked = "Couldn't access platform secure storage: locked";
  state_->settings().replace({"https://a.example", "", "cid", "", ""});
  ASSERT_TRUE(tokens_->save(some_tokens()));
  tokens_->fail_clears(locked);
  ASSERT_TRUE(save_settings(handle_, *state_, "https://b.example", "", {}, {}));
  EXPECT_EQ(get_settings(*state_).base_url, "https://b.example");
  EXPECT_EQ(tokens_->load(), some_tokens());
  EXPECT_TRUE(state_->settings().old_tokens());
  EXPECT_EQ(state_->settings().upload_address(), std::nullopt);
  EXPECT_EQ(get_status(*state_)["logged_in"], true);
  EXPECT_EQ(last_error(), locked);

  // A sign-out that fails as well changes nothing.
  EXPECT_EQ(logout(handle_, *state_).error(), locked);
  EXPECT_TRUE(state_->settings().old_tokens());
  EXPECT_EQ(state_->settings().upload_address(), std::nullopt);

  tokens_->fail_clears(std::nullopt);
  ASSERT_TRUE(logout(handle_, *state_));
  EXPECT_FALSE(tokens_->load());
  EXPECT_FALSE(state_->settings().old_tokens());
  EXPECT_EQ(state_->settings().upload_address(), "https://b.example");
  EXPECT_EQ(get_status(*state_)["logged_in"], false);
}

// --- sign-in
// -------------------------------------------------------------------

// A sign-in against the fake ERP server over https. The opener is the
// browser: it records the address and, while `follow_` is set, follows it
// the way a browser would.
class SignInTest : public StateTest {
 protected:
  void SetUp() override {
    defer_create_ = true;
    StateTest::SetUp();
    fs::create_directories(root_ / "tls");
    tls_ = fake::make_test_certificate((root_ / "tls").string());
    server_ = std::make_unique<fake::FakeErpServer>(tls_);
    http::testing::set_trust_file(tls_.cert_file);
    options_.platform.open =
        [this](std::string_view target) -> std::expected<void, std::string> {
      std::lock_guard l(mu_);
      opened_.emplace_back(target);
      if (follow_) {
        browsers_.push_back(
            std::async(std::launch::async, [url = std::string(target)] {
              return fake::follow_authorization(url);
            }));
      }
      return {};
    };
    options_.login_timeout = login_timeout_;
    customize();
    create();
    ASSERT_TRUE(
        save_settings(handle_, *state_, server_->base_url(), "Иван", {}, {}));
  }
  virtual void customize() {}
  void TearDown() override {
    EXPECT_TRUE(login_over());
    std::vector<std::future<std::string>> browsers;
    {
      std::lock_guard l(mu_);
      browsers.swap(browsers_);
    }
    for (auto& b : browsers) b.wait();
    http::testing::set_trust_file(std::nullopt);
    StateTest::TearDown();
    server_.reset();
  }
  bool login_over() {
    return wait_until([&] { return !state_->sign_in().pending(); });
  }
  std::vector<std::string> opened() {
    std::lock_guard l(mu_);
    return opened_;
  }
  void add_failed_session() {
    auto q = queue();
    ASSERT_TRUE(q.create_session("u", "T", "macos", 1));
    ASSERT_TRUE(q.close_session("u"));
    ASSERT_TRUE(q.record_failure("u", "login required", 9999999999, true));
  }

  fake::TlsFiles tls_;
  std::unique_ptr<fake::FakeErpServer> server_;
  std::chrono::milliseconds login_timeout_ = 60s;
  std::mutex mu_;
  bool follow_ = true;
  std::vector<std::string> opened_;
  std::vector<std::future<std::string>> browsers_;
};

TEST_F(SignInTest, TokensClientIdAndRetry) {
  add_failed_session();
  state_->notices().set_error("old");
  ASSERT_TRUE(login(handle_, state_));
  EXPECT_EQ(last_error(), "<none>");
  ASSERT_TRUE(login_over());
  EXPECT_EQ(last_error(), "<none>");
  auto tokens = tokens_->load();
  ASSERT_TRUE(tokens);
  EXPECT_EQ(tokens->access_token, server_->last_access_token());
  EXPECT_EQ(state_->settings().get().client_id, "registered-client");
  EXPECT_THAT(test_files::read_file(state_->settings().path()),
              HasSubstr(R"("client_id": "registered-client")"));
  EXPECT_EQ(queue().due(1)->size(), 1u);
  ASSERT_EQ(opened().size(), 1u);
  EXPECT_TRUE(opened()[0].starts_with(server_->base_url() + "/authorize?"));
  EXPECT_FALSE(state_->sign_in().running_flag());
  EXPECT_GE(handle_->events(), 3);  // settings, login, end of the sign-in
}

TEST_F(SignInTest, AClientIdThatCannotBeWrittenIsReported) {
  // A folder where settings.json goes: the file cannot be replaced.
  fs::remove(state_->settings().path());
  fs::create_directories(state_->settings().path() / "blocked");
  ASSERT_TRUE(login(handle_, state_));
  ASSERT_TRUE(login_over());
  // The sign-in stands; the lost write is the last error.
  EXPECT_TRUE(tokens_->load());
  EXPECT_EQ(state_->settings().get().client_id, "registered-client");
  EXPECT_EQ(last_error(), kClientIdNotSaved);
  EXPECT_THAT(log_->lines(),
              Contains(StartsWith(
                  "ERROR settings.json not written after sign-in: ")));
  fs::remove_all(state_->settings().path());
}

TEST_F(SignInTest, OneAtATimeAndCancel) {
  follow_ = false;
  ASSERT_TRUE(login(handle_, state_));
  EXPECT_EQ(login(handle_, state_).error(), kLoginRunning);
  ASSERT_TRUE(wait_until([&] { return !opened().empty(); }));
  EXPECT_TRUE(state_->sign_in().pending());
  cancel_login(*state_);
  ASSERT_TRUE(login_over());
  EXPECT_EQ(last_error(), "<none>");
  EXPECT_FALSE(tokens_->load());
  EXPECT_FALSE(state_->sign_in().running_flag());
}

TEST_F(SignInTest, NoAddressNoSignIn) {
  ASSERT_TRUE(save_settings(handle_, *state_, "", "", {}, {}));
  EXPECT_EQ(login(handle_, state_).error(), kNoAddressForLogin);
  EXPECT_FALSE(state_->sign_in().pending());
}

TEST_F(SignInTest, FailureTextGoesToTheLastError) {
  server_->set_authorize_error("access_denied");
  ASSERT_TRUE(login(handle_, state_));
  ASSERT_TRUE(login_over());
  EXPECT_EQ(last_error(),
            "Не удалось войти: authorization refused: access_denied");
  EXPECT_FALSE(tokens_->load());
}

TEST_F(SignInTest, AuthorizationAddressMustBeAWebAddress) {
  auto meta = server_->metadata();
  meta["authorization_endpoint"] = "ftp://127.0.0.1/authorize";
  server_->set_discovery(0, fake::Answer{200, meta.dump()});
  ASSERT_TRUE(login(handle_, state_));
  ASSERT_TRUE(login_over());
  EXPECT_THAT(opened(), IsEmpty());
  EXPECT_THAT(last_error(), HasSubstr("Не удалось войти: "));
  EXPECT_EQ(last_error(),
            std::string(kLoginFailed) + std::string(kBadAuthorizationAddress));
}

// Tokens that a failed clear left after a change of address: a sign-in to
// the new address clears them first, and fails with the keyring's text when
// it cannot.
TEST_F(SignInTest, ASignInFirstClearsTheTokensAFailedClearLeft) {
  const std::string locked = "Couldn't access platform secure storage: locked";
  ASSERT_TRUE(tokens_->save(some_tokens()));
  tokens_->fail_clears(locked);
  ASSERT_TRUE(
      save_settings(handle_, *state_, "https://other.example.ru", "", {}, {}));
  ASSERT_TRUE(save_settings(handle_, *state_, server_->base_url(), "", {}, {}));
  ASSERT_TRUE(state_->settings().old_tokens());

  ASSERT_TRUE(login(handle_, state_));
  ASSERT_TRUE(login_over());
  EXPECT_EQ(last_error(), std::string(kLoginFailed) + locked);
  EXPECT_EQ(tokens_->load(), some_tokens());
  EXPECT_TRUE(opened().empty());

  tokens_->fail_clears(std::nullopt);
  ASSERT_TRUE(login(handle_, state_));
  ASSERT_TRUE(login_over());
  EXPECT_EQ(last_error(), "<none>");
  ASSERT_TRUE(tokens_->load());
  EXPECT_EQ(tokens_->load()->access_token, server_->last_access_token());
  EXPECT_FALSE(state_->settings().old_tokens());
  EXPECT_EQ(state_->settings().upload_address(), server_->base_url());
}

// A recording whose transcription failed (its row "error", failed) when a
// sign-in completes: the retry that follows takes it up at once, as "retry
// all" does, and its row never reads "recording" meanwhile.
TEST_F(SignInTest, ASignInTakesUpARecordingThatFailedToProcess) {
  const std::string id = "0d9a3c8e-2f41-4b6a-9c1e-5a7b8c9d0e1f";
  const std::string failure = "распознавание: помощник не найден";
  {
    auto q = queue();
    ASSERT_TRUE(q.create_session(id, "Планёрка", "macos", 1'000));
    ASSERT_TRUE(q.record_failure(id, failure, 0, true));
  }
  const fs::path dir = state_->recordings_dir / id;
  fs::create_directories(dir);
  auto mic = wav::WavWriter::create(dir / "mic.wav", 16000);
  ASSERT_TRUE(mic);
  ASSERT_TRUE(mic->write(std::vector<float>(16000, 0.25f)));
  ASSERT_TRUE(mic->flush_header());
  recognizer_->answer(
      "mic.wav", std::vector<recognizer::Segment>{{"да", std::nullopt, 0, 1}});
  auto listed = [&] {
    auto rows = list_sessions(*state_);
    return rows && rows->size() == 1 ? (*rows)[0].state : "<unread>";
  };
  ASSERT_EQ(listed(), "error");

  // The window's poll, for the whole sign-in and processing.
  std::atomic<bool> over{false};
  std::set<std::string> seen;
  std::thread poll([&] {
    while (!over.load()) {
      seen.insert(listed());
      std::this_thread::yield();
    }
  });
  ASSERT_TRUE(login(handle_, state_));
  ASSERT_TRUE(login_over());
  EXPECT_EQ(last_error(), "<none>");
  EXPECT_TRUE(wait_until([&] { return listed() == "queued"; }));
  over = true;
  poll.join();
  EXPECT_FALSE(seen.contains("recording"));
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(queue().parts_count(id).value_or(-1), 1);
  EXPECT_EQ(recognizer_->calls(), std::vector<std::string>{"mic.wav"});
}

class SignInTimeoutTest : public SignInTest {
  void customize() override { options_.login_timeout = 300ms; }
};

TEST_F(SignInTimeoutTest, NobodyAnswersInTime) {
  follow_ = false;
  ASSERT_TRUE(login(handle_, state_));
  ASSERT_TRUE(login_over());
  EXPECT_EQ(last_error(), "Не удалось войти: login timed out");
  EXPECT_FALSE(tokens_->load());
}

// A renewal under way (the uploader's, say) when the address changes or the
// user signs out: the old server's renewed tokens are not written back, so
// they never reach the new address.
TEST_F(SignInTest, ARenewalUnderWayBringsNoTokensBack) {
  for (bool sign_out : {false, true}) {
    SCOPED_TRACE(sign_out ? "sign-out" : "address change");
    ASSERT_TRUE(
        save_settings(handle_, *state_, server_->base_url(), "", {}, {}));
    server_->set_refresh_token("refresh-1");
    ASSERT_TRUE(
        tokens_->save({"stale", "refresh-1", 1, server_->base_url() + "/token",
                       std::nullopt, "cid", "ivan"}));
    // The server holds its answer until the change is made.
    server_->set_token_delay(60s);
    std::size_t before = server_->requests_to("/token").size();
    auto renewed = std::async(std::launch::async,
                              [&] { return state_->auth->access_token(); });
    ASSERT_TRUE(wait_until(
        [&] { return server_->requests_to("/token").size() > before; }));
    if (sign_out) {
      ASSERT_TRUE(logout(handle_, *state_));
    } else {
      ASSERT_TRUE(save_settings(handle_, *state_, "https://other.example.ru",
                                "", {}, {}));
    }
    server_->set_token_delay(0ms);
    auto token = renewed.get();
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error(),
              oauth::AuthError::other(std::string(oauth::kTokensChanged)));
    EXPECT_FALSE(tokens_->load());
  }
  // A renewal with nothing changed meanwhile writes its tokens.
  ASSERT_TRUE(save_settings(handle_, *state_, server_->base_url(), "", {}, {}));
  server_->set_refresh_token("refresh-2");
  ASSERT_TRUE(
      tokens_->save({"stale", "refresh-2", 1, server_->base_url() + "/token",
                     std::nullopt, "cid", "ivan"}));
  auto token = state_->auth->access_token();
  ASSERT_TRUE(token);
  ASSERT_TRUE(tokens_->load());
  EXPECT_EQ(tokens_->load()->access_token, *token);
}

// A renewal waits for a slow token endpoint while the user signs out and in
// again to the same server: the first sign-in's renewed tokens never
// replace the second's.
TEST_F(SignInTest, ARenewalUnderWayLeavesANewSignInAlone) {
  ASSERT_TRUE(login(handle_, state_));
  ASSERT_TRUE(login_over());
  const std::optional<oauth::Tokens> first = tokens_->load();
  ASSERT_TRUE(first);
  server_->hold_refresh_answers(true);
  const std::size_t before = server_->requests_to("/token").size();
  auto renewed = std::async(std::launch::async, [&] {
    return state_->auth->refresh(first->access_token);
  });
  ASSERT_TRUE(wait_until(
      [&] { return server_->requests_to("/token").size() > before; }));
  ASSERT_TRUE(logout(handle_, *state_));
  ASSERT_TRUE(login(handle_, state_));
  ASSERT_TRUE(login_over());
  EXPECT_EQ(last_error(), "<none>");
  const std::optional<oauth::Tokens> second = tokens_->load();
  ASSERT_TRUE(second);
  ASSERT_NE(second->access_token, first->access_token);
  // Same server, same client: only the sign-in tells them apart.
  EXPECT_EQ(second->token_endpoint, first->token_endpoint);
  EXPECT_EQ(second->client_id, first->client_id);

  server_->hold_refresh_answers(false);
  auto token = renewed.get();
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error(),
            oauth::AuthError::other(std::string(oauth::kTokensChanged)));
  EXPECT_EQ(tokens_->load(), second);
}

// A keyring whose saves or clears, once armed, wait (as for an unlock
// prompt) until released.
class HeldStore : public oauth::MemoryTokenStore {
 public:
  std::expected<void, std::string> save(const oauth::Tokens& t) override {
    wait_if(hold_saves_);
    return MemoryTokenStore::save(t);
  }
  std::expected<void, std::string> clear() override {
    wait_if(hold_clears_);
    return MemoryTokenStore::clear();
  }
  void hold(bool saves, bool clears) {
    std::lock_guard l(mu_);
    hold_saves_ = saves;
    hold_clears_ = clears;
  }
  bool waiting() {
    std::lock_guard l(mu_);
    return waiting_;
  }
  void release() {
    {
      std::lock_guard l(mu_);
      hold_saves_ = hold_clears_ = false;
    }
    cv_.notify_all();
  }

 private:
  void wait_if(const bool& flag) {
    std::unique_lock l(mu_);
    waiting_ = flag;
    cv_.wait(l, [&] { return !flag; });
    waiting_ = false;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool waiting_ = false, hold_saves_ = false, hold_clears_ = false;
};

class HeldKeyringSignInTest : public SignInTest {
  void customize() override { options_.token_store = store_; }

 protected:
  void TearDown() override {
    store_->release();
    SignInTest::TearDown();
  }
  std::shared_ptr<HeldStore> store_ = std::make_shared<HeldStore>();
};

TEST_F(HeldKeyringSignInTest, AWaitingKeyringHoldsNoSettingsLock) {
  store_->hold(true, false);
  ASSERT_TRUE(login(handle_, state_));
  ASSERT_TRUE(wait_until([&] { return store_->waiting(); }));
  // The settings, the status and a save of the same address go on.
  auto done = std::async(std::launch::async, [&] {
    (void)get_status(*state_);
    return save_settings(handle_, *state_, server_->base_url(), "Пётр", {}, {});
  });
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(done.get());
  store_->release();
  ASSERT_TRUE(login_over());
  EXPECT_EQ(last_error(), "<none>");
  EXPECT_TRUE(store_->load());
  EXPECT_EQ(state_->settings().get().client_id, "registered-client");
  EXPECT_EQ(state_->settings().get().account_name, "Пётр");
}

TEST_F(HeldKeyringSignInTest, AddressChangeClearsTheKeyringWithoutTheLock) {
  ASSERT_TRUE(store_->save(some_tokens()));
  store_->hold(false, true);
  auto saved = std::async(std::launch::async, [&] {
    return save_settings(handle_, *state_, "https://other.example.ru", "", {},
                         {});
  });
  ASSERT_TRUE(wait_until([&] { return store_->waiting(); }));
  // The settings go on; the old tokens are marked until the keyring is
  // cleared (the uploader gets no address meanwhile).
  EXPECT_EQ(get_settings(*state_).base_url, "https://other.example.ru");
  EXPECT_TRUE(state_->settings().old_tokens());
  EXPECT_TRUE(store_->load());
  store_->release();
  ASSERT_EQ(saved.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(saved.get());
  EXPECT_FALSE(state_->settings().old_tokens());
  EXPECT_FALSE(store_->load());
}

// Where a sign-in is when the ERP address changes under it.
enum class Moment {
  kBrowser,       // waiting for the browser
  kCodeExchange,  // the server holds the token answer
  kKeyringSave,   // the keyring holds the save of the new tokens
};

class AddressChangeTest : public HeldKeyringSignInTest,
                          public ::testing::WithParamInterface<Moment> {};

// Whenever the address changes, the sign-in keeps nothing of the old
// server: no tokens (a save that got through is taken back out), no client
// id, no retry, and no error shown.
TEST_P(AddressChangeTest, TheSignInKeepsNothing) {
  const Moment at = GetParam();
  add_failed_session();
  follow_ = at != Moment::kBrowser;
  // The server holds the token answer until the address has changed.
  if (at == Moment::kCodeExchange) server_->set_token_delay(60s);
  if (at == Moment::kKeyringSave) store_->hold(true, false);
  ASSERT_TRUE(login(handle_, state_));
  ASSERT_TRUE(wait_until([&] {
    switch (at) {
      case Moment::kBrowser:
        return !opened().empty();
      case Moment::kCodeExchange:
        return !server_->requests_to("/token").empty();
      case Moment::kKeyringSave:
        return store_->waiting();
    }
    return false;
  }));
  // The change lands at once; its clear of the keyring comes after a save
  // that the keyring holds.
  auto saved = std::async(std::launch::async, [&] {
    return save_settings(handle_, *state_, "https://other.example.ru", "", {},
                         {});
  });
  ASSERT_TRUE(wait_until([&] {
    return get_settings(*state_).base_url == "https://other.example.ru";
  }));
  if (at == Moment::kKeyringSave) {
    EXPECT_EQ(state_->settings().upload_address(), std::nullopt);
  }
  server_->set_token_delay(0ms);
  store_->release();
  ASSERT_EQ(saved.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(saved.get());
  ASSERT_TRUE(login_over());
  EXPECT_EQ(last_error(), "<none>");
  EXPECT_FALSE(store_->load());
  EXPECT_EQ(store_->saves(), at == Moment::kKeyringSave ? 1 : 0);
  EXPECT_EQ(state_->settings().get().client_id, std::nullopt);
  EXPECT_THAT(test_files::read_file(state_->settings().path()),
              HasSubstr(R"("client_id": null)"));
  EXPECT_TRUE(queue().due(1)->empty());
}

INSTANTIATE_TEST_SUITE_P(SignIn, AddressChangeTest,
                         ::testing::Values(Moment::kBrowser,
                                           Moment::kCodeExchange,
                                           Moment::kKeyringSave),
                         [](const ::testing::TestParamInfo<Moment>& info) {
                           switch (info.param) {
                             case Moment::kBrowser:
                               return "WhileTheBrowserIsAwaited";
                             case Moment::kCodeExchange:
                               return "DuringTheCodeExchange";
                             case Moment::kKeyringSave:
                               return "WhileTheKeyringSaves";
                           }
                           return "Unknown";
                         });

// After the sign-in the uploader started for the state delivers a closed
// session to the address of the settings.
class SenderTest : public SignInTest {
  void customize() override { options_.sender_interval = 50ms; }
};

TEST_F(SenderTest, UploaderDeliversToTheSettingsAddress) {
  {
    auto q = queue();
    ASSERT_TRUE(q.create_session("u", "Планёрка", "macos", 1));
    ASSERT_TRUE(q.add_part(
        "u", 0,
        R"({"segments":[{"end":1.0,"speaker":"me","start":0.0,"text":"а"}]})"));
    ASSERT_TRUE(q.close_session("u"));
  }
  ASSERT_TRUE(login(handle_, state_));
  ASSERT_TRUE(login_over());
  start_sender(handle_);
  EXPECT_TRUE(wait_until([&] {
    auto rows = sessions();
    return !rows.empty() && rows[0].state == "done";
  }));
  EXPECT_EQ(state_->sign_in().link_state_cell()->load(), 1);
  EXPECT_FALSE(server_->requests_to("/mcp/desktop").empty());
  // The uploader runs until the process ends: with no address it leaves
  // the servers of later tests alone.
  ASSERT_TRUE(save_settings(handle_, *state_, "", "", {}, {}));
}

// The whole road with the real keyring of the test session bus.
class KeyringSignInTest : public SignInTest {
  void customize() override {
    if (std::getenv("TESSARINE_TEST_KEYRING") == nullptr) return;
    service_ = "ru.kvartsel.tessarine.signin-" + std::to_string(::getpid());
    keyring_ = std::make_shared<store::KeychainStore>(service_);
    options_.token_store = keyring_;
  }

 protected:
  void TearDown() override {
    if (keyring_) (void)keyring_->clear();
    SignInTest::TearDown();
  }
  std::string service_;
  std::shared_ptr<store::KeychainStore> keyring_;
};

TEST_F(KeyringSignInTest, FromLoginToTokensInTheKeyring) {
  TESS_REQUIRE_SERVICE("TESSARINE_TEST_KEYRING");
  add_failed_session();
  ASSERT_TRUE(login(handle_, state_));
  ASSERT_TRUE(login_over());
  EXPECT_EQ(last_error(), "<none>");
  auto stored = store::KeychainStore(service_).load();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->access_token, server_->last_access_token());
  EXPECT_EQ(stored->client_id, "registered-client");
  auto reread = read_settings_file(state_->settings().path());
  EXPECT_EQ(reread.client_id, "registered-client");
  EXPECT_EQ(reread.base_url, server_->base_url());
  EXPECT_EQ(queue().due(1)->size(), 1u);
  // Signing out clears the keyring item.
  ASSERT_TRUE(logout(handle_, *state_));
  EXPECT_FALSE(store::KeychainStore(service_).load());
}

}  // namespace
}  // namespace tessarine::state::testing
