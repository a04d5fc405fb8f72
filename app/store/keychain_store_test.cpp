/*
 * Runs KeychainStore against a real Secret Service and checks it from outside: libsecret helpers
 * read, write and count the same item by its two attributes, past the store. The fixture gives
 * each test its own service name and clears that item afterwards, so the tests share no stored
 * tokens. Changes made behind a store's back come from a second store on the same name or from raw
 * text. The error test uses no fixture and no keyring: a child process with an unreachable bus
 * reports through its exit code.
 */
#include "app/store/keychain_store.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "testing/require_service/require_service.h"

namespace tessarine::store {
namespace {

// Static, so the returned pointer stays valid. The zeroed schema leaves the attribute after
// "account" without a name, which is how libsecret finds the end of the list.
const SecretSchema* test_schema() {
  static const SecretSchema s = [] {
    SecretSchema v{};
    v.name = "org.freedesktop.Secret.Generic";
    v.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    v.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return v;
  }();
  return &s;
}

class KeychainStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TESS_REQUIRE_SERVICE("TESSARINE_TEST_KEYRING");
    // The process id separates test programs running side by side, the counter the tests within
    // one.
    static std::atomic<int> n{0};
    service_ = "ru.kvartsel.tessarine.test-" + std::to_string(::getpid()) +
               "-" + std::to_string(n++);
  }
  void TearDown() override {
    // The name is still empty when SetUp stopped before giving one; there is then no item to
    // clear.
    if (!service_.empty()) (void)KeychainStore(service_).clear();
  }

  // The raw text of the item, read past the store.
  std::optional<std::string> raw() {
    // With no error pointer passed, a failed lookup also returns null and reads as no item.
    gchar* s = secret_password_lookup_sync(test_schema(), nullptr, nullptr,
                                           "service", service_.c_str(),
                                           "account", "oauth-tokens", nullptr);
    if (!s) return std::nullopt;
    std::string out(s);
    secret_password_free(s);
    return out;
  }
  void put_raw(const std::string& text) {
    ASSERT_TRUE(secret_password_store_sync(
        test_schema(), SECRET_COLLECTION_DEFAULT, "test", text.c_str(), nullptr,
        nullptr, "service", service_.c_str(), "account", "oauth-tokens",
        nullptr));
  }
  int items() {
    // Without SECRET_SEARCH_ALL the search stops at one match, and a duplicate item would go
    // unnoticed.
    GList* found = secret_password_search_sync(
        test_schema(), SECRET_SEARCH_ALL, nullptr, nullptr, "service",
        service_.c_str(), "account", "oauth-tokens", nullptr);
    int count = static_cast<int>(g_list_length(found));
    g_list_free_full(found, g_object_unref);
    return count;
  }

  std::string service_;
};

oauth::Tokens full() {
  return {"at",  "rt",  1'700'000'000, "https://e/token", "https://e/revoke",
          "cid", "user"};
}

TEST_F(KeychainStoreTest, SavesReplacesLoadsAndClears) {
  KeychainStore store(service_);
  EXPECT_EQ(store.load(), std::nullopt);
  EXPECT_TRUE(store.clear());

  ASSERT_TRUE(store.save(full()));
  EXPECT_EQ(store.load(), full());
  EXPECT_EQ(raw(), oauth::to_json(full()));

  // All optional fields are empty here, so a value left over from full() would show that save
  // merged instead of replaced.
  oauth::Tokens bare{"at2",        std::nullopt, std::nullopt, "t",
                     std::nullopt, "c",          std::nullopt};
  ASSERT_TRUE(store.save(bare));
  EXPECT_EQ(store.load(), bare);
  EXPECT_EQ(items(), 1);
  // A second store on the same service sees the same item.
  EXPECT_EQ(KeychainStore(service_).load(), bare);

  ASSERT_TRUE(store.clear());
  EXPECT_EQ(store.load(), std::nullopt);
  EXPECT_EQ(items(), 0);
}

TEST_F(KeychainStoreTest, ReadWithoutUnlockSeesWhatLoadSees) {
  KeychainStore store(service_);
  // The keyring answers within the limit however busy the machine.
  const std::chrono::milliseconds limit = std::chrono::seconds(30);
  EXPECT_EQ(store.load_if_unlocked(limit), std::nullopt);
  ASSERT_TRUE(store.save(full()));
  EXPECT_EQ(store.load_if_unlocked(limit), full());
  put_raw("not json");
  EXPECT_EQ(store.load_if_unlocked(limit), std::nullopt);
  ASSERT_TRUE(store.clear());
  EXPECT_EQ(store.load_if_unlocked(limit), std::nullopt);
}

TEST_F(KeychainStoreTest,
       PeekKeepsTheKeyringsAnswerForAMinuteUnlessThisStoreWrites) {
  // Atomic because the store may ask this clock from its reading thread; declared before the
  // store, so it outlives that thread.
  std::atomic<std::chrono::steady_clock::time_point> now{
      std::chrono::steady_clock::now()};
  KeychainStore store(service_, std::chrono::seconds(30),
                      [&] { return now.load(); });
  KeychainStore other(service_);
  // The answer of the read a peek started, once it is in.
  auto read_answer = [&] {
    // Timed by the real clock, since the store's clock stands still until the test moves it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (store.peek_reading() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(store.peek_reading());
    return store.peek();
  };
  ASSERT_TRUE(other.save(full()));
  // Nothing kept yet: none at once, the keyring's answer after the read.
  EXPECT_EQ(store.peek(), std::nullopt);
  EXPECT_EQ(read_answer(), full());
  ASSERT_TRUE(other.clear());
  // Written past the store: seen once the kept answer is a minute old.
  EXPECT_EQ(store.peek(), full());
  EXPECT_FALSE(store.peek_reading());
  // The kept answer is now 59 seconds old and still good; one more second makes it exactly
  // kPeekAge old, and that already starts a read.
  now = now.load() + kPeekAge - std::chrono::seconds(1);
  EXPECT_EQ(store.peek(), full());
  now = now.load() + std::chrono::seconds(1);
  EXPECT_EQ(store.peek(), full());  // the kept answer while the read runs
  EXPECT_EQ(read_answer(), std::nullopt);
  ASSERT_TRUE(other.save(full()));
  // None is kept like any other answer: the item just saved by the other store stays unseen.
  EXPECT_EQ(store.peek(), std::nullopt);
  // Writes and reads through the store show at once.
  ASSERT_TRUE(store.save(full()));
  EXPECT_EQ(store.peek(), full());
  ASSERT_TRUE(store.clear());
  EXPECT_EQ(store.peek(), std::nullopt);
  ASSERT_TRUE(other.save(full()));
  EXPECT_EQ(store.load(), full());
  EXPECT_EQ(store.peek(), full());
  EXPECT_FALSE(store.peek_reading());
}

TEST_F(KeychainStoreTest, UnreadableItemsLoadAsNothingAndAreKept) {
  KeychainStore store(service_);
  // Malformed JSON, then a missing client_id, then a fractional expires_at: each makes the whole
  // item unreadable.
  for (std::string text :
       {std::string("not json"),
        std::string(R"({"access_token":"a","token_endpoint":"t"})"),
        std::string(R"({"access_token":"a","token_endpoint":"t",)"
                    R"("client_id":"c","expires_at":1.5})")}) {
    put_raw(text);
    EXPECT_EQ(store.load(), std::nullopt) << text;
    EXPECT_EQ(raw(), text);  // never deleted by the store
  }
  put_raw(R"({"access_token":"a","token_endpoint":"t","client_id":"c",)"
          R"("scope":"meetings"})");
  auto t = store.load();
  ASSERT_TRUE(t);
  ASSERT_TRUE(store.save(*t));
  // Saving rewrites the item in full: the unknown "scope" is gone, and the fields that were absent
  // are written as null.
  EXPECT_EQ(raw(),
            R"({"access_token":"a","refresh_token":null,"expires_at":null,)"
            R"("token_endpoint":"t","revocation_endpoint":null,)"
            R"("client_id":"c","account":null})");
}

TEST(KeychainStoreErrors, UnreachableServiceIsAnAccessError) {
  // In a freshly started child process, so that no bus connection is cached.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child turns all its checks into one exit code. The search for "at" in quotes makes sure
  // the error text does not carry the access token.
  EXPECT_EXIT(
      {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
        KeychainStore store("ru.kvartsel.tessarine.unreachable",
                            std::chrono::seconds(5));
        auto saved = store.save(full());
        auto cleared = store.clear();
        bool ok = !saved && !cleared &&
                  saved.error().starts_with(
                      "Couldn't access platform secure storage: ") &&
                  cleared.error().starts_with(
                      "Couldn't access platform secure storage: ") &&
                  saved.error().find("\"at\"") == std::string::npos &&
                  !store.load();
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tessarine::store
