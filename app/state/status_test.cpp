// The status object the window polls.
#include "app/state/status.h"

#include <gtest/gtest.h>

#include "testing/state_fixture/state_fixture.h"

namespace tessarine::state::testing {
namespace {

class StatusTest : public StateTest {};

TEST_F(StatusTest, StatusKeys) {
  // The JSON object yields its keys in sorted order, so this list must stay alphabetical; a
  // renamed, missing or added key then fails the comparison.
  const std::vector<std::string> keys = {
      "account",      "asr_ready", "base_url",      "busy",       "hints",
      "last_error",   "logged_in", "login_pending", "mic_denied", "models",
      "needs_login",  "offline",   "recording",     "started_ms", "title",
      "transcribing", "warnings"};
  auto idle = get_status(*state_);
  std::vector<std::string> got;
  for (const auto& [k, v] : idle.items()) got.push_back(k);
  EXPECT_EQ(got, keys);
  EXPECT_EQ(
      json::dump(idle),
      R"({"account":null,"asr_ready":true,"base_url":"","busy":null,"hints":[],"last_error":null,"logged_in":false,"login_pending":false,"mic_denied":false,"models":{"error":null,"percent":100,"state":"ready","step":"Модели готовы"},"needs_login":false,"offline":false,"recording":false,"started_ms":null,"title":null,"transcribing":[],"warnings":[]})");

  // Both sessions carry the same error, but the finished one must not count. That leaves `login`
  // alone to turn `needs_login` on, and finishing it in a later case turns the flag off.
  auto q = queue();
  ASSERT_TRUE(q.create_session("login", "T", "macos", 1));
  ASSERT_TRUE(q.record_failure("login", "login required", 0, false));
  ASSERT_TRUE(q.create_session("done", "T", "macos", 2));
  ASSERT_TRUE(q.record_failure("done", "login required", 0, false));
  ASSERT_TRUE(q.mark_finished("done"));
  oauth::Tokens tokens{.access_token = "a",
                       .token_endpoint = "https://t/token",
                       .client_id = "c"};

  struct Case {
    const char* name;
    std::function<void()> setup;
    json::Json want;  // the keys that matter here
  };
  // The order matters, because no setup is undone before the next. Tokens saved in the second case
  // are still stored in the third, which therefore expects `logged_in` to be true.
  const Case cases[] = {
      {"settings name without tokens",
       [&] {
         // No tokens are stored yet, so `needs_login` stays false although a session is waiting.
         state_->settings().replace({"", "Иван", {}, "", ""});
       },
       {{"account", "Иван"}, {"logged_in", false}, {"needs_login", false}}},
      {"tokens with empty account and a settings name",
       [&] {
         tokens.account = "";
         ASSERT_TRUE(tokens_->save(tokens));
       },
       {{"account", "Иван"}, {"logged_in", true}, {"needs_login", true}}},
      {"tokens with empty account and no name",
       [&] { state_->settings().replace({}); },
       {{"account", nullptr}, {"logged_in", true}}},
      {"tokens' account wins",
       [&] {
         tokens.account = "ivan@erp";
         ASSERT_TRUE(tokens_->save(tokens));
         state_->settings().replace({"", "Иван", {}, "", ""});
       },
       {{"account", "ivan@erp"}}},
      {"only a done session with login required",
       [&] { ASSERT_TRUE(q.mark_finished("login")); },
       {{"needs_login", false}}},
      {"offline needs an address",
       [&] { state_->sign_in().link_state_cell()->store(2); },
       {{"offline", false}}},
      {"offline with an address",
       [&] {
         // The link cell still holds the 2 from the previous case, so adding an address is enough
         // to turn `offline` on.
         state_->settings().replace({"https://erp", "", {}, "", ""});
       },
       {{"offline", true}, {"base_url", "https://erp"}}},
      {"busy, error, pending sign-in, transcribing",
       [&] {
         state_->recording().take_busy(Busy::kStopping);
         state_->notices().set_error("e");
         (void)state_->sign_in().begin();
         state_->recording().add_transcribing("u1");
         state_->models().set_recognizer(nullptr);
       },
       {{"busy", "stopping"},
        {"last_error", "e"},
        {"login_pending", true},
        {"transcribing", {"u1"}},
        {"asr_ready", false}}},
      {"a recording with a denied microphone",
       [&] {
         recorder::Notes notes;
         notes.started = recorder::Clock::now();
         // Both `mic_denied` and `warnings` are read only when this pointer is set; the denied
         // state then feeds both of them.
         notes.mic = std::make_shared<recorder::SharedMicState>();
         notes.mic->set(recorder::MicState::denied());
         state_->recording().set_current(Current{"id", "Встреча", notes, 1234});
       },
       {{"recording", true},
        {"title", "Встреча"},
        {"started_ms", 1234},
        {"mic_denied", true},
        {"warnings",
         {"Нет доступа к микрофону. Разрешите его в системных настройках"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    auto status = get_status(*state_);
    // Checked before the lookups below: `status[k]` on a mutable object inserts a null for a
    // missing key, which would match an expected null such as the account's.
    EXPECT_EQ(status.size(), 17u);
    for (const auto& [k, v] : c.want.items()) EXPECT_EQ(status[k], v) << k;
  }
  state_->recording().clear_busy();
  state_->recording().remove_transcribing("u1");
  (void)state_->recording().take_current();

  // An unreadable queue counts as no sign-in needed.
  fs::remove(data_ / "queue.sqlite");
  // A directory in place of the database file cannot be opened as one. The tokens are still
  // stored, so the status gets past its token check and does ask for the queue.
  fs::create_directories(data_ / "queue.sqlite");
  EXPECT_EQ(get_status(*state_)["needs_login"], false);
  fs::remove_all(data_ / "queue.sqlite");
}

// Three kinds of broken input are covered: bytes that never occur in UTF-8, a lead byte with
// nothing after it, and a lone continuation byte. Each bad byte becomes one U+FFFD, so `\xff\xfe`
// gives two.
TEST_F(StatusTest, OutsideBytesInTheStatusAreValidUtf8) {
  state_->notices().set_error("cannot open /tmp/\xff\xfe: No such file");
  recorder::Notes notes;
  state_->recording().set_current(Current{"id", "title \xc3", notes, 1});
  state_->recording().add_transcribing("dir-\x80");
  auto status = get_status(*state_);
  std::string text;
  EXPECT_NO_THROW(text = status.dump());  // nlohmann's own, strict writer
  EXPECT_EQ(status["last_error"],
            "cannot open /tmp/\xEF\xBF\xBD\xEF\xBF\xBD: No such file");
  EXPECT_EQ(status["title"], "title \xEF\xBF\xBD");
  EXPECT_EQ(status["transcribing"][0], "dir-\xEF\xBF\xBD");
  (void)state_->recording().take_current();
  // The raw id is needed here: `get_status` repairs only the text it puts out, not the id held by
  // the state.
  state_->recording().remove_transcribing("dir-\x80");
}

}  // namespace
}  // namespace tessarine::state::testing
