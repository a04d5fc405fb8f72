// Saving the settings and the rules of the ERP address.
#include "app/state/settings_commands.h"

#include <gtest/gtest.h>

#include "testing/state_fixture/state_fixture.h"

namespace tessarine::state::testing {
namespace {

// Tokens for the stored address, which a change of address must clear.
const oauth::Tokens kOldTokens{.access_token = "access",
                               .token_endpoint = "https://erp.example.ru/token",
                               .client_id = "cid"};

// --- save_settings -----------------------------------------------------------

TEST_F(StateTest, SaveSettingsTable) {
  // The address has no trailing "/" and no white space, so it equals its own cleaned form. A case
  // that gives it again is no change and must keep the client id and the tokens.
  const Settings before{"https://erp.example.ru", "Old", "cid", "auto", "ask"};
  // The refusals as the window shows them.
  const std::string needs_https = "Адрес системы должен начинаться с https://";
  const std::string blanks =
      "Адрес системы не должен содержать пробелов и управляющих символов";
  // One call of `save_settings`, starting from `before`. `after` is expected both in memory and in
  // settings.json.
  struct Case {
    // A full string, not a C string, so that a case can hold a NUL byte. That case gives its
    // length: 22 bytes of address, the NUL and 5 bytes after it make 28.
    std::string address;
    std::string name;
    // Not given and empty both keep the stored microphone.
    std::optional<std::string> mic;
    std::optional<std::string> mode;
    std::optional<std::string> error;
    Settings after;
    bool tokens_kept;
  } cases[] = {
      // The same address, trimmed and without any trailing "/".
      {"  https://erp.example.ru///\t", " Иван ", std::nullopt, std::nullopt,
       std::nullopt,
       {"https://erp.example.ru", "Иван", "cid", "auto", "ask"}, true},
      // Another address, or none: tokens and client id belong to the old one.
      {"https://erp.example.ru/other", "Old", std::nullopt, std::nullopt,
       std::nullopt,
       {"https://erp.example.ru/other", "Old", std::nullopt, "auto", "ask"},
       false},
      {"", "", std::nullopt, std::nullopt, std::nullopt,
       {"", "", std::nullopt, "auto", "ask"}, false},
      {"https://ERP.example.ru", "Old", std::nullopt, std::nullopt,
       std::nullopt,
       {"https://ERP.example.ru", "Old", std::nullopt, "auto", "ask"}, false},
      // Refused: nothing changes.
      {"https://", "X", "mic", "off", needs_https, before, true},
      {"http://erp.example.ru", "X", "mic", "off", needs_https,
       before, true},
      {"HTTPS://erp.example.ru", "X", std::nullopt, std::nullopt,
       needs_https, before, true},
      {"erp.example.ru", "X", std::nullopt, std::nullopt,
       needs_https, before, true},
      // Blanks and control characters inside the address: refused.
      {"https://erp.example.ru/a b", "X", std::nullopt, std::nullopt,
       blanks, before, true},
      {"https://erp.example.ru\r\nX-Evil: 1", "X", std::nullopt, std::nullopt,
       blanks, before, true},
      {std::string("https://erp.example.ru\0.evil", 28), "X", std::nullopt,
       std::nullopt, blanks, before, true},
      {"https://erp\t.example.ru", "X", std::nullopt, std::nullopt,
       blanks, before, true},
      {"https://erp.example.ru\x01", "X", std::nullopt, std::nullopt,
       blanks, before, true},
      {"https://erp.example.ru\x7f", "X", std::nullopt, std::nullopt,
       blanks, before, true},
      {"https://erp.\u00a0example.ru", "X", std::nullopt, std::nullopt,
       blanks, before, true},
      // White space and a line end around it are only trimmed.
      {"\n https://erp.example.ru/\r\n", "Old", std::nullopt, std::nullopt,
       std::nullopt, before, true},
      // Microphone: a non-empty value as it came; modes: only the three.
      {"https://erp.example.ru", "Old", " Гарнитура (USB) ", "off",
       std::nullopt,
       {"https://erp.example.ru", "Old", "cid", " Гарнитура (USB) ", "off"},
       true},
      {"https://erp.example.ru", "Old", "", "Auto", std::nullopt, before,
       true},
      {"https://erp.example.ru", "Old", "builtin", "", std::nullopt,
       {"https://erp.example.ru", "Old", "cid", "builtin", "ask"}, true},
      {"https://erp.example.ru", "Old", std::nullopt, "auto", std::nullopt,
       {"https://erp.example.ru", "Old", "cid", "auto", "auto"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address + " | " + c.mic.value_or("-") + " | " +
                 c.mode.value_or("-"));
    // Earlier cases change the memory, the file and the tokens, so all three are put back before
    // each case.
    state_->settings().replace(before);
    ASSERT_TRUE(write_settings_file(state_->settings().path(), before));
    ASSERT_TRUE(tokens_->save(kOldTokens));
    // The count runs on over the cases, so each one is measured against its own start.
    int events = handle_->events();
    auto r = save_settings(handle_, *state_, c.address, c.name, c.mic, c.mode);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
      EXPECT_EQ(handle_->events(), events);
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(handle_->events(), events + 1);
    }
    // Checked after refusals too, where `after` equals `before`: the address is tested before
    // anything is stored, so the name, microphone and mode given with it must not get in.
    EXPECT_EQ(state_->settings().get(), c.after);
    EXPECT_EQ(test_files::read_file(state_->settings().path()),
              settings_file_text(c.after));
    EXPECT_EQ(tokens_->load().has_value(), c.tokens_kept);
  }
}

TEST_F(StateTest, SaveSettingsWriteFailureKeepsTheNewValuesInMemory) {
  state_->settings().replace({"https://a.example", "A", "cid", "auto", "ask"});
  ASSERT_TRUE(tokens_->save(kOldTokens));
  // Makes the settings path a folder with something in it, so the rename of the finished temporary
  // file over it fails.
  fs::create_directories(state_->settings().path() / "blocked");
  auto r = save_settings(handle_, *state_, "https://b.example", "B", "m", "off");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  // The values are changed in memory before the file is written, and a failed write does not take
  // them back. The client id is gone because the address changed.
  EXPECT_EQ(state_->settings().get(),
            (Settings{"https://b.example", "B", std::nullopt, "m", "off"}));
  // The tokens are cleared before the write's result is returned, so a failed write cannot keep
  // the old address's tokens.
  EXPECT_FALSE(tokens_->load());
  // The write error returns before the emit.
  EXPECT_EQ(handle_->events(), 0);
}

}  // namespace
}  // namespace tessarine::state::testing
