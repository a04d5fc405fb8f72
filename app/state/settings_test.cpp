#include "app/state/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "app/state/settings_store.h"
#include "testing/test_files/test_files.h"

namespace tessarine::state {
namespace {

namespace fs = std::filesystem;

struct ReadCase {
  const char* name;
  std::string text;
  std::optional<Settings> want;  // none: the empty settings
};

TEST(Settings, ReadingRules) {
  const Settings empty{};
  const ReadCase cases[] = {
      {"only the two required keys, empty",
       R"({"base_url":"","account_name":""})",
       Settings{"", "", std::nullopt, "auto", "ask"}},
      {"all keys",
       R"({"base_url":"https://erp","account_name":"Аня","client_id":"c1","mic_device":"builtin","auto_detect":"off"})",
       Settings{"https://erp", "Аня", "c1", "builtin", "off"}},
      {"client_id null",
       R"({"base_url":"a","account_name":"b","client_id":null})",
       Settings{"a", "b", std::nullopt, "auto", "ask"}},
      {"extra key ignored",
       R"({"base_url":"a","account_name":"b","theme":[1,2]})",
       Settings{"a", "b", std::nullopt, "auto", "ask"}},
      {"account_name missing", R"({"base_url":"a"})", empty},
      {"base_url twice",
       R"({"base_url":"a","account_name":"b","base_url":"c"})", empty},
      {"null mic_device",
       R"({"base_url":"a","account_name":"b","mic_device":null})", empty},
      {"null base_url", R"({"base_url":null,"account_name":"b"})", empty},
      {"number for a text", R"({"base_url":1,"account_name":"b"})", empty},
      {"not an object", R"(["base_url"])", empty},
      {"not JSON", "{", empty},
      {"trailing text", R"({"base_url":"a","account_name":"b"} x)", empty},
      {"empty file", "", empty},
      {"invalid UTF-8", "{\"base_url\":\"a\",\"account_name\":\"\xff\"}",
       empty},
      {"byte-order mark",
       "\xEF\xBB\xBF{\"base_url\":\"a\",\"account_name\":\"b\"}", empty},
      {"UTF-8 text", "{\"base_url\":\"a\",\"account_name\":\"Аня\"}",
       Settings{"a", "Аня", std::nullopt, "auto", "ask"}},
  };
  const test_files::TempDir dir("settings");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_files::write_file(dir / "settings.json", c.text);
    EXPECT_EQ(read_settings_file(dir / "settings.json"), c.want.value_or(empty));
  }
  EXPECT_EQ(read_settings_file(dir / "missing.json"), empty);
  // A folder where the file should be is unreadable too.
  fs::create_directories(dir / "folder.json");
  EXPECT_EQ(read_settings_file(dir / "folder.json"), empty);
}

TEST(Settings, FileAndReplyTexts) {
  Settings s{"https://erp.example", "Иван", std::nullopt, "auto", "ask"};
  EXPECT_EQ(settings_file_text(s),
            "{\n  \"base_url\": \"https://erp.example\",\n  \"account_name\": "
            "\"Иван\",\n  \"client_id\": null,\n  \"mic_device\": \"auto\",\n "
            " \"auto_detect\": \"ask\"\n}");
  s.client_id = "cid";
  EXPECT_EQ(settings_reply_text(s),
            R"({"base_url":"https://erp.example","account_name":"Иван","client_id":"cid","mic_device":"auto","auto_detect":"ask"})");
}

TEST(Settings, WriteReplacesTheFileAtomically) {
  const test_files::TempDir dir("settings_write");
  const fs::path path = dir / "settings.json";
  Settings first{"https://a", "A", "c", "builtin", "off"};
  const mode_t old_mask = ::umask(0);
  ASSERT_TRUE(write_settings_file(path, first));
  ::umask(old_mask);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Settings second{"", "", std::nullopt, "", ""};
  ASSERT_TRUE(write_settings_file(path, second));
  EXPECT_EQ(test_files::read_file(path), settings_file_text(second));
  EXPECT_EQ(read_settings_file(path), second);
  // Nothing but the file itself is left in the folder.
  int entries = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().filename(), "settings.json");
    ++entries;
  }
  EXPECT_EQ(entries, 1);

  // A folder that cannot be written keeps the old file whole.
  if (geteuid() != 0) {
    fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
    auto r = write_settings_file(path, first);
    fs::permissions(dir.path(), fs::perms::owner_all);
    ASSERT_FALSE(r);
    EXPECT_EQ(read_settings_file(path), second);
  }
  // A missing folder is an error with the system's text.
  auto r = write_settings_file(dir / "no" / "settings.json", first);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory");
}

// A change of address leaves old tokens behind until the keyring is cleared
// for that very change, and a sign-in keeps its client id only while the
// address it checked has not changed since.
TEST(SettingsStore, AddressChangesGuardTheTokens) {
  const test_files::TempDir dir("settings_store");
  SettingsStore store(dir / "settings.json");
  EXPECT_EQ(store.get(), Settings{});
  EXPECT_EQ(store.address_check(""), 0u);

  auto set_address = [&](std::string address) {
    return store.update([&](Settings& s) { s.base_url = address; });
  };
  auto first = set_address("https://a");
  ASSERT_TRUE(first.written);
  ASSERT_EQ(first.address_change, 1u);
  EXPECT_TRUE(store.old_tokens());
  EXPECT_EQ(store.upload_address(), std::nullopt);
  EXPECT_EQ(store.address_check("https://a"), std::nullopt);
  store.old_tokens_cleared(1);
  EXPECT_EQ(store.upload_address(), "https://a");
  ASSERT_EQ(store.address_check("https://a"), 1u);
  EXPECT_EQ(store.address_check("https://b"), std::nullopt);

  // The address changes between a sign-in's check and its store.
  auto second = set_address("https://b");
  ASSERT_EQ(second.address_change, 2u);
  EXPECT_FALSE(store.keep_client_id(1, "cid-a").kept);
  store.old_tokens_cleared(1);  // a late report of the earlier change
  EXPECT_TRUE(store.old_tokens());
  store.old_tokens_cleared(2);
  ASSERT_EQ(store.address_check("https://b"), 2u);
  auto kept = store.keep_client_id(2, "cid-b");
  EXPECT_TRUE(kept.kept);
  EXPECT_TRUE(kept.written);
  EXPECT_EQ(read_settings_file(store.path()).client_id, "cid-b");

  // Saving the same address again keeps the client id; a new one drops it.
  EXPECT_FALSE(set_address("https://b").address_change);
  EXPECT_EQ(store.get().client_id, "cid-b");
  EXPECT_EQ(set_address("https://c").address_change, 3u);
  EXPECT_EQ(read_settings_file(store.path()).client_id, std::nullopt);
}

// A write that fails is reported to its caller, whichever member wrote; the
// values stay in memory and the next good write puts them in the file.
TEST(SettingsStore, FailedWritesAreReported) {
  const test_files::TempDir dir("settings_store_fail");
  SettingsStore store(dir / "settings.json");
  ASSERT_TRUE(
      store.update([](Settings& s) { s.base_url = "https://a"; }).written);
  store.old_tokens_cleared(1);
  // A folder where the file goes cannot be replaced by a file.
  fs::remove(store.path());
  fs::create_directories(store.path() / "blocked");
  auto edited = store.update([](Settings& s) { s.account_name = "Иван"; });
  EXPECT_FALSE(edited.written);
  auto kept = store.keep_client_id(1, "cid");
  EXPECT_TRUE(kept.kept);
  ASSERT_FALSE(kept.written);
  EXPECT_FALSE(kept.written.error().empty());
  EXPECT_EQ(store.get(), (Settings{"https://a", "Иван", "cid", "", ""}));
  fs::remove_all(store.path());
  ASSERT_TRUE(store.update([](Settings&) {}).written);
  EXPECT_EQ(read_settings_file(store.path()), store.get());
}

}  // namespace
}  // namespace tessarine::state
